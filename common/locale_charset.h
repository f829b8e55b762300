// Whether the user's locale reads output as UTF-8.
#pragma once

#include "common/printable_text.h"

namespace common {

// The charset of LC_CTYPE as the environment sets it (LC_ALL, LC_CTYPE, LANG), read once without
// changing the program's own locale. A locale that is not installed counts as not UTF-8.
OutputCharset localeCharset();

// printableText in the locale's charset: how the program shows outside text.
std::string shownText(std::string_view text);

}  // namespace common
