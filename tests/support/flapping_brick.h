// A brick on an emulated USB bus that keeps coming back and going again: what the end-to-end
// tests and the benchmark share.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/poll_until.h"
#include "virtual_brick/emulated_usb_brick.h"

namespace test_support {

// A brick on a loose cable: each time it is back it goes again at its first frame, which never
// finishes, until the test is over. Its unplug is announced before that frame fails: the program
// may end on the failed frame, and umockdev aborts the test when a uevent is being sent to a
// program that ends. Its coming back is not announced, for the same reason: the program's looks
// enumerate the bus in a session of their own and find the device all the same.
class FlappingBrick {
 public:
  explicit FlappingBrick(emulated_brick::EmulatedUsbBrick& brick) : brick_(brick) {
    brick_.setStalled(true);
    flapper_ = std::thread([this] { flap(); });
  }
  ~FlappingBrick() {
    done_ = true;
    flapper_.join();
  }

 private:
  void flap() {
    int deviceNumber = 10;
    std::size_t seen = brick_.telegrams().size();
    for (;;) {
      brick_.unplug(emulated_brick::EmulatedUsbBrick::Notice::UeventThenNode);
      std::string error;
      if (!brick_.replug(++deviceNumber, error, false)) return;
      if (!test_support::pollUntil([&] { return done_ || brick_.telegrams().size() > seen; }, std::chrono::milliseconds(60000)) ||
          done_) {
        return;
      }
      seen = brick_.telegrams().size();
    }
  }

  emulated_brick::EmulatedUsbBrick& brick_;
  std::atomic<bool> done_{false};
  std::thread flapper_;
};

}  // namespace test_support
