// The environment's LC_CTYPE charset, through a locale object of its own.
#include "common/locale_charset.h"

#include <langinfo.h>
#include <locale.h>
#include <string.h>

namespace common {

OutputCharset localeCharset() {
  static const OutputCharset charset = [] {
    const locale_t own = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (own == static_cast<locale_t>(0)) return OutputCharset::NotUtf8;
    const char* codeset = nl_langinfo_l(CODESET, own);
    const bool utf8 = codeset != nullptr && (strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "utf8") == 0);
    freelocale(own);
    return utf8 ? OutputCharset::Utf8 : OutputCharset::NotUtf8;
  }();
  return charset;
}

std::string shownText(std::string_view text) { return printableText(text, localeCharset()); }

}  // namespace common
