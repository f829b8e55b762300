// A brick on the real USB stack: a configfs gadget on the kernel's dummy_hcd with one FunctionFS
// function, answered by this process as the emulated brick answers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "virtual_brick/brick_answers.h"

namespace real_kernel {

using emulated_brick::Telegram;

class UsbGadgetBrick {
 public:
  // Creates the gadget with the brick's ids and serial and starts answering; it is not plugged in.
  explicit UsbGadgetBrick(emulated_brick::BrickDescription description = {});
  // Unplugs it and removes the gadget.
  ~UsbGadgetBrick();
  UsbGadgetBrick(const UsbGadgetBrick&) = delete;
  UsbGadgetBrick& operator=(const UsbGadgetBrick&) = delete;

  // Empty once the gadget is set up, else what went wrong.
  const std::string& setupError() const { return setupError_; }

  // Binds the gadget to the dummy controller and waits until the host configured the device and
  // udevd handled it. Fails with `error` set.
  bool plugIn(std::string& error);
  // Unbinds it and waits until the host removed the device and udevd handled that.
  bool unplug(std::string& error);

  // Once `count` motor commands are in (counted over the brick's life), nothing more is read:
  // the host's transfers wait until they time out.
  void stallAfter(std::size_t count);
  // Once `count` motor commands are in, the OUT endpoint is halted (a write to its file does that).
  void haltAfter(std::size_t count);
  bool waitForHalted(std::chrono::milliseconds timeout) const;

  // The motor commands (SETOUTPUTSTATE) received, and every other telegram.
  std::vector<Telegram> telegrams() const;
  std::vector<Telegram> otherTelegrams() const;
  bool waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const;

  // The device the host sees while it is plugged in: "/dev/bus/usb/BBB/DDD", and its endpoint
  // addresses as the host's descriptors give them, and its port path ("1-1"). Empty while unplugged.
  std::string deviceNode() const;
  std::string portPath() const;
  // Whether a program holds the brick's interface (usbfs is then its driver).
  bool interfaceClaimed() const;
  std::vector<std::uint8_t> hostEndpointAddresses() const;

 private:
  bool setUp();
  void readTelegrams();
  void handleEvents();
  bool waitForHostDevice(bool present, std::string& error) const;
  std::string hostDevicePath() const;

  emulated_brick::BrickDescription description_;
  std::string setupError_;
  std::string gadgetDir_;
  std::string functionFsDir_;
  bool mounted_ = false;
  common::UniqueFd control_;   // ep0
  common::UniqueFd outFile_;   // ep1: the host's bulk OUT
  common::UniqueFd inFile_;    // ep2: the host's bulk IN
  common::UniqueFd stopRead_, stopWrite_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Telegram> telegrams_;
  std::vector<Telegram> others_;
  std::size_t stallAfter_ = SIZE_MAX;
  std::size_t haltAfter_ = SIZE_MAX;
  bool halted_ = false;
  int enables_ = 0;  // ENABLE events: the host set a configuration

  std::thread reader_;
  std::thread events_;
};

}  // namespace real_kernel
