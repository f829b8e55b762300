// The environment's LC_CTYPE charset, through a locale object of its own.
#include "common/locale_charset.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <strings.h>

#include <string>

namespace common {
namespace {

bool namesUtf8(const char* codeset) {
  return codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

// The locale the environment names for LC_CTYPE, as the C library picks it: LC_ALL, LC_CTYPE, LANG.
std::string environmentLocale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

}  // namespace

OutputCharset localeCharset() {
  static const OutputCharset charset = [] {
    const locale_t own = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (own != static_cast<locale_t>(0)) {
      const bool utf8 = namesUtf8(nl_langinfo_l(CODESET, own));
      freelocale(own);
      return utf8 ? OutputCharset::Utf8 : OutputCharset::NotUtf8;
    }
    // A locale that is named but not installed ("en_US.UTF-8" on a minimal system): the
    // terminal still reads what its name says.
    const std::string name = environmentLocale();
    const std::size_t dot = name.find('.');
    const std::string codeset = dot == std::string::npos ? "" : name.substr(dot + 1, name.find('@', dot) - dot - 1);
    return namesUtf8(codeset.c_str()) ? OutputCharset::Utf8 : OutputCharset::NotUtf8;
  }();
  return charset;
}

std::string shownText(std::string_view text) { return printableText(text, localeCharset()); }

}  // namespace common
