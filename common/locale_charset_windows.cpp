// The console's output code page stands for the locale on Windows: UTF-8 only where it is 65001.
#include <windows.h>

#include "common/locale_charset.h"

namespace common {

OutputCharset localeCharset() {
  static const OutputCharset charset = GetConsoleOutputCP() == CP_UTF8 ? OutputCharset::Utf8 : OutputCharset::NotUtf8;
  return charset;
}

std::string shownText(std::string_view text) { return printableText(text, localeCharset()); }

}  // namespace common
