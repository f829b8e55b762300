// The program's link to one brick: search, open, send frames, close.
#pragma once

#include "device_library/device_library.h"
#include "nxt_link/output_command_frame.h"

namespace nxt_link {

// Search over Bluetooth too, waiting for it at most this long.
constexpr unsigned short kSearchBluetooth = 1;
constexpr unsigned long kBluetoothSearchTimeoutSeconds = 5;

// The device library's static operations, behind an interface so that tests can record them.
class DeviceLibrary {
 public:
  virtual ~DeviceLibrary() = default;
  virtual nFANTOM100::iNXTIterator* createNXTIterator(unsigned short searchBluetooth,
                                                      unsigned long bluetoothSearchTimeoutSeconds,
                                                      nFANTOM100::tStatus& status) = 0;
  virtual void destroyNXTIterator(nFANTOM100::iNXTIterator* iterator) = 0;
  virtual void destroyNXT(nFANTOM100::iNXT* nxt) = 0;
};

// The library that talks to real bricks.
DeviceLibrary& realDeviceLibrary();

class NxtLink {
 public:
  explicit NxtLink(DeviceLibrary& library) : library_(library) {}
  ~NxtLink();  // releases whatever is still held
  NxtLink(const NxtLink&) = delete;
  NxtLink& operator=(const NxtLink&) = delete;

  // Returns false when the search found no brick (a fatal status).
  bool search();

  // Opens the brick the search found and releases the search either way. Returns false when
  // there is no brick to drive.
  bool open();

  // Sends one frame, asking for no reply. Returns false when the status after it is fatal.
  bool send(const OutputCommandFrame& frame);

  // Releases the brick.
  void close();

  // The outcome of the last operation, with its cause.
  const nFANTOM100::tStatus& status() const { return status_; }

 private:
  DeviceLibrary& library_;
  nFANTOM100::tStatus status_;
  nFANTOM100::iNXTIterator* iterator_ = nullptr;
  nFANTOM100::iNXT* brick_ = nullptr;
};

}  // namespace nxt_link
