// Whether the user's locale reads output as UTF-8.
#pragma once

#include "common/printable_text.h"

namespace common {

// The charset of LC_CTYPE as the environment sets it (LC_ALL, LC_CTYPE, LANG), read once without
// changing the program's own locale; for a locale that is not installed, the charset its name
// gives ("en_US.UTF-8"), else not UTF-8.
OutputCharset localeCharset();

// printableText in the locale's charset: how the program shows outside text.
std::string shownText(std::string_view text);

}  // namespace common
