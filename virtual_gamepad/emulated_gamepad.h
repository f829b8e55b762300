// A gamepad on an emulated input bus: answers the program's evdev ioctls and feeds it events.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace emulated_gamepad {

struct AxisDescription {
  std::uint16_t code;  // ABS_X, ABS_Y, ABS_HAT0X, …
  int minimum;
  int maximum;
  int flat;
  int value;  // where it stands when plugged in
};

// What tells one emulated pad from another, and what it has.
struct GamepadDescription {
  int number = 20;  // /dev/input/event20, input20 in sysfs
  std::string name = "Test Pad";
  std::string uniq;                                // empty for none, as on most USB pads
  std::string phys = "usb-0000:00:14.0-3/input0";  // empty for none
  std::string usbPort = "1-3";
  std::uint16_t vendor = 0x045e;
  std::uint16_t product = 0x028e;
  std::uint16_t version = 0x0110;
  std::vector<AxisDescription> axes;
  std::vector<std::uint16_t> buttons;  // BTN_SOUTH, BTN_START, …
  bool joystick = true;                // udev's ID_INPUT_JOYSTICK; a keyboard has not
};

// A pad whose sticks report −32768..32767 with flat 128, with a hat, D-pad buttons, BTN_SOUTH, BTN_EAST
// and BTN_START.
GamepadDescription padWithSignedAxes(int number = 20, const std::string& name = "Test Pad");
// A joystick whose axes report 0..255 with flat 15, centred at 128, with BTN_TRIGGER and BTN_START.
GamepadDescription padWithByteAxes(int number = 21, const std::string& name = "Byte Stick");

struct Event {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
};

// One pad. It shares the testbed of the emulated bricks (an emulated /sys and /dev for this
// process and the programs it starts).
class EmulatedGamepad {
 public:
  explicit EmulatedGamepad(GamepadDescription description);
  ~EmulatedGamepad();
  EmulatedGamepad(const EmulatedGamepad&) = delete;
  EmulatedGamepad& operator=(const EmulatedGamepad&) = delete;

  // Puts the pad on the bus and announces it. Returns false with the reason in `error`.
  bool plugIn(std::string& error);
  // Takes it off: the node hangs up, and the device's removal is announced.
  void unplug();
  // The same pad again as a new device, with a new node number.
  bool replug(int newNumber, std::string& error);

  std::string path() const;  // /dev/input/eventN
  // A link to the node, as udev makes them in /dev/input/by-id and by-path.
  void addLink(const std::string& linkPath);
  // Nobody may open the node (the program under test cannot override file permissions).
  void setAccessible(bool accessible);
  // From now on, grabbing the pad fails with this errno (0: succeeds).
  void setGrabError(int errorNumber);

  // Sends the events as one frame, SYN_REPORT added, as whole records.
  void send(const std::vector<Event>& events);
  // Sends many frames at once, each ending in SYN_REPORT; blocks while the reader lags behind.
  void sendFrames(const std::vector<std::vector<Event>>& frames);
  // The state changes without an event, as when the kernel's buffer overflowed; then SYN_DROPPED.
  void dropEvents(const std::vector<Event>& changes);

  bool grabbed() const;
  bool waitForGrab(std::chrono::milliseconds timeout) const;
  // Waits until the program has read every event sent so far.
  bool waitUntilRead(std::chrono::milliseconds timeout) const;

 private:
  static int handleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  static void onClientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  void answer(UMockdevIoctlClient* client);
  void apply(const Event& event);  // with mutex_ held
  void write(const std::vector<Event>& records);
  std::string sysPath() const;
  std::string parentSysPath() const;
  std::string nodeInTestbed() const;

  GamepadDescription description_;
  std::shared_ptr<UMockdevTestbed> testbed_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::string attachedNode_;
  int fifo_ = -1;  // the node: records written here reach the reader whole
  bool plugged_ = false;
  std::vector<std::string> links_;

  mutable std::mutex mutex_;
  std::map<std::uint16_t, AxisDescription> axes_;
  std::set<std::uint16_t> pressed_;
  bool grabbed_ = false;
  const UMockdevIoctlClient* grabber_ = nullptr;  // compared only, never used
  int grabError_ = 0;
};

}  // namespace emulated_gamepad
