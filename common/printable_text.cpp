// The escaping of outside text before it is printed.
#include "common/printable_text.h"

#include <cstdint>

namespace common {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `text` (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing past U+10FFFF), and its
// code point; 0 when the first byte starts none.
std::size_t wellFormedSequence(std::string_view text, std::uint32_t& codePoint) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;  // else overlong
    if (lead == 0xED) secondHigh = 0x9F;  // else a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;  // else overlong
    if (lead == 0xF4) secondHigh = 0x8F;  // else past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const unsigned char second = byteAt(1);
  if (second < secondLow || second > secondHigh) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byteAt(i))) return 0;
    codePoint = (codePoint << 6) | (byteAt(i) & 0x3F);
  }
  return length;
}

bool isHiddenControl(std::uint32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) ||      // C1 controls
         (codePoint >= 0x202A && codePoint <= 0x202E) ||  // bidirectional embeddings and overrides
         (codePoint >= 0x2066 && codePoint <= 0x2069);    // bidirectional isolates
}

}  // namespace

std::string printableText(std::string_view text, OutputCharset charset) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\\') {
        out += "\\\\";
      } else if (byte < 0x20 || byte == 0x7F) {
        appendEscaped(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = charset == OutputCharset::Utf8 ? wellFormedSequence(text.substr(i), codePoint) : 0;
    if (length == 0) {
      appendEscaped(out, byte);  // the next byte starts afresh
      ++i;
      continue;
    }
    if (isHiddenControl(codePoint)) {
      for (std::size_t k = 0; k < length; ++k) appendEscaped(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace common
