// Text from outside the program (device names, serials, other programs' errors, the user's own
// words) made safe to print: pure, no I/O.
#pragma once

#include <string>
#include <string_view>

namespace common {

// What the output's reader (the terminal, through the locale) takes the bytes to be.
enum class OutputCharset { Utf8, NotUtf8 };

// The text with every byte that could move the cursor, change the terminal or reorder what is
// shown written as \xHH, and a backslash as \\: C0 controls and DEL; C1 controls, as raw bytes
// and as UTF-8 (U+0080 to U+009F); the bidirectional embeddings, overrides and isolates (U+202A
// to U+202E, U+2066 to U+2069); bytes that are not well-formed UTF-8; and, where the charset is
// not UTF-8, every byte from 0x80 up. Printable text, UTF-8 letters included, stays as it is.
std::string printableText(std::string_view text, OutputCharset charset);

}  // namespace common
