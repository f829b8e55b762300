// Text for umockdev's device records, which the emulated devices describe themselves in.
#pragma once

#include <string>

namespace emulated_brick {

// An attribute's value for an "A:" line, which umockdev reads with C escapes: every byte but
// printable ASCII (and the backslash) as \ooo, so that a name or serial may hold any byte but NUL.
inline std::string recordAttributeValue(const std::string& value) {
  std::string escaped;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      escaped += static_cast<char>(c);
      continue;
    }
    escaped += '\\';
    escaped += static_cast<char>('0' + ((c >> 6) & 7));
    escaped += static_cast<char>('0' + ((c >> 3) & 7));
    escaped += static_cast<char>('0' + (c & 7));
  }
  return escaped;
}

}  // namespace emulated_brick
