// Outside text made safe to print, by a table: what each kind of byte becomes in either charset.
#include "common/printable_text.h"

#include <gtest/gtest.h>

namespace {

using common::OutputCharset;
using common::printableText;

// Compares printableText's result with a table, once for each charset, and then sweeps all 256
// byte values. A byte that may not be shown becomes \x and two small hex digits, and a backslash
// is doubled so that an escape cannot be forged. With UTF-8, well-formed characters pass, apart
// from C1 controls and the bidi controls; without it, each byte above ASCII is escaped.
TEST(PrintableText, EscapesWhatCouldReachTheTerminalAndKeepsTheRest) {
  struct Case {
    const char* name;
    // A std::string, so that a row can hold a NUL by giving its length. Some literals are split in
    // two because a hex escape takes all the hex digits that follow: "\x1b" joined to "er" would
    // read the e as a digit.
    std::string text;
    // Validity is judged by sequence: 0xC0 0x9B would decode to 0x1B, which is ESC, but is
    // overlong and so stays escaped byte by byte. After a broken sequence, decoding picks up again
    // at the next lead byte.
    std::string utf8;     // shown where the locale is UTF-8
    std::string notUtf8;  // shown where it is not
  };
  const Case cases[] = {
      {"plain", "Rover 2", "Rover 2", "Rover 2"},
      {"empty", "", "", ""},
      {"ESC", "Rov\x1b" "er", "Rov\\x1ber", "Rov\\x1ber"},
      {"CSI that clears the screen", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"OSC that sets the title, ended by BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},
      {"C0: NUL, tab, newline, carriage return", std::string("a\0b\tc\nd\re", 9), "a\\x00b\\x09c\\x0ad\\x0de",
       "a\\x00b\\x09c\\x0ad\\x0de"},
      {"DEL", "a\x7f", "a\\x7f", "a\\x7f"},
      {"a backslash, so that no name can pass for an escape", "a\\x1b\\", "a\\\\x1b\\\\", "a\\\\x1b\\\\"},
      {"C1 as a raw byte (8-bit CSI)", "\x9b" "2J", "\\x9b2J", "\\x9b2J"},
      {"C1 in UTF-8: U+0080, U+009B, U+009F", "\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f",
       "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
      {"U+00A0 and U+00E9 are printable", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\\xc2\\xa0\\xc3\\xa9"},
      {"bidi: U+202A to U+202E", "\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
      {"bidi isolates: U+2066 to U+2069", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9",
       "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"next to bidi: U+2029, U+202F, U+2065, U+206A stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\\xe2\\x80\\xa9\\xe2\\x80\\xaf\\xe2\\x81\\xa5\\xe2\\x81\\xaa"},
      {"four bytes: U+1F916", "\xf0\x9f\xa4\x96", "\xf0\x9f\xa4\x96", "\\xf0\\x9f\\xa4\\x96"},
      {"a lone continuation byte", "a\x80z", "a\\x80z", "a\\x80z"},
      {"a lead byte cut short by ASCII", "\xc3(", "\\xc3(", "\\xc3("},
      {"a lead byte at the end", "ab\xe2\x80", "ab\\xe2\\x80", "ab\\xe2\\x80"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"an overlong ESC", "\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {"bytes that are never UTF-8", "\xfe\xff", "\\xfe\\xff", "\\xfe\\xff"},
      {"a broken sequence before a good one", "\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac",
       "\\xe2\\x82\\xe2\\x82\\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printableText(c.text, OutputCharset::Utf8), c.utf8);
    EXPECT_EQ(printableText(c.text, OutputCharset::NotUtf8), c.notUtf8);
  }
}

// Whatever the bytes, what is shown is printable ASCII (UTF-8 text aside).
TEST(PrintableText, EveryByteComesOutPrintable) {
  std::string everyByte;
  // The counter is an int because an unsigned char could not reach 256 and the loop would not end.
  // In rising order no lead byte is followed by a continuation byte, so no valid multi-byte
  // character arises and even the UTF-8 result must be ASCII.
  for (int byte = 0; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  for (OutputCharset charset : {OutputCharset::Utf8, OutputCharset::NotUtf8}) {
    SCOPED_TRACE(charset == OutputCharset::Utf8 ? "UTF-8" : "not UTF-8");
    const std::string shown = printableText(everyByte, charset);
    for (char c : shown) {
      // A plain char may be signed, and 0x9B would then be reported as -101 instead of 155.
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int(byte) << " left in " << shown;
    }
  }
}

}  // namespace
