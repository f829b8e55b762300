// Telegrams out of a byte stream that puts a 2-byte length before each, as Bluetooth does: pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_library/telegram.h"

namespace nFANTOM100 {

constexpr std::size_t kLengthHeaderSize = 2;

class TelegramStream {
 public:
  // Takes the bytes of one read and hands each whole telegram they complete to `each` (as a
  // pointer and a length, without the header), in order; the start of a telegram that is not
  // complete yet waits for the next read. A length of 0, or more than a telegram can hold, means
  // the stream is out of step: nothing after it can be trusted to start a telegram, so the rest is
  // dropped, now and until reset. The cost is linear in the bytes taken: one pass, one erase.
  template <typename Each>
  void take(const std::uint8_t* bytes, std::size_t count, Each&& each) {
    if (outOfStep_) return;
    pending_.insert(pending_.end(), bytes, bytes + count);
    std::size_t offset = 0;
    while (pending_.size() - offset >= kLengthHeaderSize) {
      const std::size_t length = pending_[offset] | (pending_[offset + 1] << 8);
      if (length == 0 || length > kMaxTelegramLength) {
        outOfStep_ = true;
        badLength_ = length;
        pending_.clear();
        return;
      }
      if (pending_.size() - offset < kLengthHeaderSize + length) break;
      each(pending_.data() + offset + kLengthHeaderSize, length);
      offset += kLengthHeaderSize + length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  bool outOfStep() const { return outOfStep_; }
  // The length that put the stream out of step.
  std::size_t badLength() const { return badLength_; }
  // A new connection: a new stream.
  void reset() { *this = TelegramStream(); }

 private:
  std::vector<std::uint8_t> pending_;
  bool outOfStep_ = false;
  std::size_t badLength_ = 0;
};

}  // namespace nFANTOM100
