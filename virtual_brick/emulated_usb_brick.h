// A brick on an emulated USB bus: answers the program's usbdevfs ioctls and records its telegrams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "virtual_brick/brick_answers.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
struct usbdevfs_urb;

namespace emulated_brick {


// The testbed every emulated device of the process shares (umockdev_testbed_new points
// UMOCKDEV_DIR at its own, so there can be only one at a time).
std::shared_ptr<UMockdevTestbed> sharedTestbed();

// The emulation only works in a process that runs under the preload library. Re-executes the
// current program under it when it is not; returns only when it already is.
void runUnderUsbEmulation(char** argv);

// One brick on an emulated USB bus. Every brick of a process shares one testbed (an emulated
// /sys and /dev for this process and its children); programs started after the first brick was
// made inherit it.
class EmulatedUsbBrick {
 public:
  explicit EmulatedUsbBrick(BrickDescription description = {});
  ~EmulatedUsbBrick();
  EmulatedUsbBrick(const EmulatedUsbBrick&) = delete;
  EmulatedUsbBrick& operator=(const EmulatedUsbBrick&) = delete;

  // Puts the brick on the bus. Returns false with the reason in `error`.
  bool plugIn(std::string& error);
  // How a program hears of an unplug. The kernel does both: a uevent, which libusb's hotplug
  // monitor reads (through udevd, so not on a machine without it), and usbfs's report on the open
  // device node (poll returns POLLERR | POLLHUP; here the node turns readable for libusb instead).
  enum class Notice { UeventAndNode, NodeOnly, UeventOnly };
  // Takes it off again: the device vanishes, transfers in flight finish with -ESHUTDOWN, and every
  // later request but a reap of what finished fails with ENODEV, as usbfs answers on the
  // descriptor of a device that is gone.
  void unplug(Notice notice = Notice::UeventAndNode);
  // Plugs the same brick in again as a new device, as a re-plug does: a new device number, the
  // same serial and, unless given another, the same port. Unannounced, no "add" uevent goes out: a
  // program sees the device only when it enumerates the bus.
  bool replug(int newDeviceNumber, std::string& error, bool announced = true);
  void setBatteryMillivolts(int millivolts);
  // Whether the device node may be opened at all (a user without the rule's access: false).
  void setAccessible(bool accessible);

  // From now on, claiming the interface fails with this errno (0: succeeds).
  void setClaimError(int errorNumber);

  // Replies: each comes this long after its request (late: the next read may get it, or a later
  // request's read); or, not answering, never.
  void setReplyDelay(std::chrono::milliseconds delay);
  void setAnswering(bool answering);
  // Flooding: every IN read that finds no reply due gets a stray one at once (a KEEPALIVE reply
  // nobody asked for), as a brick that answers every read does.
  void setFloodingStrayReplies(bool flooding);
  // The IN reads the program submitted so far.
  int inReads() const;

  // Misbehaviour. Stalled: OUT transfers are taken but never finish (until completeStalled or
  // until the program gives up and discards them). Delay: each OUT transfer finishes this long
  // after it was submitted. Halt: the next OUT transfers fail with a stall (EPIPE), and are not
  // taken, until the program clears the halt.
  void setStalled(bool stalled);
  void completeStalled();
  void setTransferDelay(std::chrono::milliseconds delay);
  // Not clearable: the program's clears succeed but the endpoint stays halted until clearHaltNow.
  // A clear comes either as the kernel's own (USBDEVFS_CLEAR_HALT, which resets the host's data
  // toggle too) or as a CLEAR_FEATURE(ENDPOINT_HALT) control transfer; after that one the device
  // starts again from DATA0 while the host does not until USBDEVFS_RESETEP, so the next frame
  // before a reset is taken for a repeat: acknowledged and dropped, as a real device does.
  void haltOutEndpoint(bool clearable = true);
  void clearHaltNow();
  // The program's clear of a halt then takes this long to complete, as the kernel's may.
  void setClearHaltDelay(std::chrono::milliseconds delay);
  int clearHaltCount() const;  // both kinds
  int blockingClearCount() const;  // USBDEVFS_CLEAR_HALT only
  int toggleResetCount() const;    // USBDEVFS_RESETEP of the OUT endpoint
  int framesDroppedAsRepeats() const;
  // A clear the program asked for has not finished yet.
  bool clearUnderWay() const;
  // Every telegram that is not a motor frame (KEEPALIVE, GET DEVICE INFO, …), which telegrams()
  // leaves out.
  std::vector<Telegram> otherTelegrams() const;

  // Called on the emulation's thread for every telegram written to the bulk OUT endpoint.
  void setTelegramObserver(std::function<void(const Telegram&)> observer);

  // The motor frames (SETOUTPUTSTATE) written to the bulk OUT endpoint, in order.
  std::vector<Telegram> telegrams() const;
  // When each telegram arrived, and when the interface was last claimed.
  std::vector<std::chrono::steady_clock::time_point> telegramTimes() const;
  std::chrono::steady_clock::time_point claimTime() const;
  bool interfaceClaimed() const;
  int releaseCount() const;
  // Every claim of the interface, as usbfs counts them: a CLAIMINTERFACE, and the implicit claim
  // usbfs makes when a bulk transfer is submitted on a descriptor that has not claimed it.
  int claimCount() const;
  // How often the program opened the serial attribute in sysfs (a read that touches no device).
  int sysfsSerialReads() const;
  // How many of the program's requests were refused with ENODEV since the unplug: it has seen
  // that the device is gone.
  int requestsRefusedAsGone() const;

  // Wait until the condition holds or the time is up; return whether it holds.
  bool waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForClaim(std::chrono::milliseconds timeout) const;
  bool waitForClaimCount(int count, std::chrono::milliseconds timeout) const;
  bool waitForRelease(std::chrono::milliseconds timeout) const;  // until no descriptor holds the interface

 private:
  struct Urb {
    UMockdevIoctlData* data;  // the client's struct usbdevfs_urb, kept until reaped
    std::uintptr_t clientAddress;
    std::chrono::steady_clock::time_point due;  // for delayed OUT transfers
    UMockdevIoctlData* buffer = nullptr;        // its data, for IN transfers that get a reply
  };

  static int handleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  void answer(UMockdevIoctlClient* client);
  void submitUrb(UMockdevIoctlClient* client);
  void reapUrb(UMockdevIoctlClient* client);
  void discardUrb(UMockdevIoctlClient* client);
  void replaceNodeWithFifo();
  std::string deviceNode() const;
  std::string sysPath() const;
  // Whether the control URB finished at once; a slow clear finishes later.
  bool answerControl(usbdevfs_urb* urb, UMockdevIoctlData* buffer);  // with mutex_ held
  void clearHalt(bool hostToggleToo);                                  // with mutex_ held
  void resetEndpoint(UMockdevIoctlClient* client);
  void queueReplyTo(const Telegram& telegram);                       // with mutex_ held
  void deliverReplies();                                             // with mutex_ held
  // Whether this client may use the interface, claiming it for it if nobody holds it.
  bool claimFor(UMockdevIoctlClient* client);                        // with mutex_ held
  void watchSerialAttribute();
  void updateReadiness();  // with mutex_ held
  void finishDueTransfers();

  int fifo_ = -1;  // the device node: full while nothing can be reaped, so libusb's poll waits
  std::thread timer_;
  bool stopping_ = false;

  BrickDescription description_;
  std::shared_ptr<UMockdevTestbed> testbed_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::string attachedNode_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool plugged_ = false;
  bool nodeNotices_ = true;  // an unplug wakes libusb's poll on the device node
  int refusedAsGone_ = 0;
  // usbfs claims per open descriptor; umockdev keeps one client per descriptor.
  UMockdevIoctlClient* claimHolder_ = nullptr;
  int claimError_ = 0;
  int releaseCount_ = 0;
  int claimCount_ = 0;
  int serialWatch_ = -1;  // inotify on the serial attribute
  mutable int serialReads_ = 0;  // counted as the inotify events are read
  std::vector<Telegram> telegrams_;
  std::vector<std::chrono::steady_clock::time_point> telegramTimes_;
  std::chrono::steady_clock::time_point claimTime_;
  std::deque<Urb> reapable_;
  std::deque<Urb> waitingIn_;  // IN transfers: the emulated brick never replies unasked
  std::deque<Urb> waitingOut_;  // OUT transfers that are stalled or delayed
  struct Reply {
    Telegram telegram;
    std::chrono::steady_clock::time_point due;
  };
  std::deque<Reply> replies_;  // for the next IN transfers
  std::chrono::milliseconds replyDelay_{0};
  bool answering_ = true;
  bool flooding_ = false;
  int inReads_ = 0;
  bool stalled_ = false;
  std::chrono::milliseconds delay_{0};
  bool halted_ = false;
  bool haltClearable_ = true;
  std::chrono::milliseconds clearHaltDelay_{0};
  struct PendingClear {
    UMockdevIoctlClient* client;
    std::chrono::steady_clock::time_point due;
  };
  std::deque<PendingClear> pendingClears_;
  std::deque<Urb> waitingClears_;  // CLEAR_FEATURE control transfers, finished when due
  int clearHaltCount_ = 0;
  int blockingClearCount_ = 0;
  int toggleResetCount_ = 0;
  bool hostToggleStale_ = false;
  int droppedAsRepeats_ = 0;
  std::vector<Telegram> otherTelegrams_;
  std::function<void(const Telegram&)> observer_;
};

}  // namespace emulated_brick
