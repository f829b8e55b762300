// Asks bluetoothd for known bricks, and for a discovery when it knows none; when it cannot, finds
// out why (no bus, no bluez, bluetoothd stopped, no adapter, one switched off or blocked).
#include "device_library/bluetooth_discovery.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <map>
#include <vector>

namespace nFANTOM100 {
namespace {

constexpr std::uint32_t kClassOfDeviceMask = 0x1FFC;  // major and minor device class
constexpr std::uint32_t kClassToyRobot = 0x0804;
constexpr const char* kBrickDefaultName = "NXT";

constexpr const char* kBluez = "org.bluez";
constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// sd-bus waits 25 s for a reply by default, and 90 s for its own authentication: an absent or
// stuck bluetoothd, or a bus that accepts and never answers, must cost far less. Each step gets at
// most this, and never more than what is left of the search's time.
constexpr std::chrono::milliseconds kStepTimeout{1000};
constexpr const char* kSystemBusAddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char* kDefaultSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// An sd_bus_error that frees itself.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;

  sd_bus_error* get() { return &error_; }

 private:
  sd_bus_error error_ = {};  // SD_BUS_ERROR_NULL
};

struct BusObject {
  bool malformed = false;  // a property of an unexpected type: not trusted to be a brick
  bool isDevice = false;
  bool isAdapter = false;
  std::string address;
  std::string name;
  std::uint32_t classOfDevice = 0;
  bool paired = false;
  bool powered = false;
  std::string powerState;  // Adapter1.PowerState: "off-blocked" when rfkill holds it off
};

struct SearchState {
  std::map<std::string, BusObject> objects;  // by object path
  std::optional<BluetoothBrickAddress> found;
  bool collectAll = false;  // discover until the deadline, not until the first brick
};

bool isBrick(const BusObject& object) {
  return object.isDevice && !object.malformed && !object.address.empty() && looksLikeBrick(object.classOfDevice, object.name);
}

// The error's name, and its text where the sender gave one other than sd-bus's own for an errno.
std::string describeError(int result, const sd_bus_error* error) {
  if (error == nullptr || !sd_bus_error_is_set(error)) return strerror(-result);
  std::string text = error->name;
  if (error->message != nullptr && *error->message != '\0' && strcmp(error->message, strerror(-result)) != 0) {
    text += std::string(": ") + error->message;
  }
  return text;
}

// Bluetooth that cannot be asked means no brick there, with the reason.
void setBusError(tStatus& status, const char* what, int result, const sd_bus_error* error = nullptr) {
  status.set(kStatusNoBrickFound, std::string("bluetooth: ") + what + ": " + describeError(result, error), -result);
}

// The signature a known property must have.
const char* expectedSignature(const char* property) {
  if (strcmp(property, "Address") == 0 || strcmp(property, "Name") == 0) return "s";
  if (strcmp(property, "Class") == 0) return "u";
  if (strcmp(property, "Paired") == 0 || strcmp(property, "Powered") == 0) return "b";
  if (strcmp(property, "PowerState") == 0) return "s";
  return nullptr;
}

// Reads an a{sv} of Device1 or Adapter1 properties into `object`, skipping the rest. A known
// property of another type marks the object malformed instead of failing the whole search.
int readProperties(sd_bus_message* message, BusObject& object) {
  int result = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (result < 0) return result;
  while ((result = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* property = nullptr;
    if ((result = sd_bus_message_read(message, "s", &property)) < 0) return result;
    const char* expected = expectedSignature(property);
    char type = 0;
    const char* contents = nullptr;
    if (expected != nullptr && (result = sd_bus_message_peek_type(message, &type, &contents)) < 0) return result;
    const bool asExpected = expected != nullptr && type == 'v' && contents != nullptr && strcmp(contents, expected) == 0;
    if (expected != nullptr && !asExpected) object.malformed = true;
    const char* text = nullptr;
    int flag = 0;
    if (!asExpected) {
      result = sd_bus_message_skip(message, "v");
    } else if (strcmp(property, "Address") == 0 && (result = sd_bus_message_read(message, "v", "s", &text)) >= 0) {
      object.address = text;
    } else if (strcmp(property, "Name") == 0 && (result = sd_bus_message_read(message, "v", "s", &text)) >= 0) {
      object.name = text;
    } else if (strcmp(property, "Class") == 0) {
      result = sd_bus_message_read(message, "v", "u", &object.classOfDevice);
    } else if (strcmp(property, "Paired") == 0 && (result = sd_bus_message_read(message, "v", "b", &flag)) >= 0) {
      object.paired = flag != 0;
    } else if (strcmp(property, "Powered") == 0 && (result = sd_bus_message_read(message, "v", "b", &flag)) >= 0) {
      object.powered = flag != 0;
    } else if (strcmp(property, "PowerState") == 0 && (result = sd_bus_message_read(message, "v", "s", &text)) >= 0) {
      object.powerState = text;
    }
    if (result < 0) return result;
    if ((result = sd_bus_message_exit_container(message)) < 0) return result;
  }
  if (result < 0) return result;
  return sd_bus_message_exit_container(message);
}

// Reads an a{sa{sv}} (interfaces and their properties) of the object at `path`.
int readInterfaces(sd_bus_message* message, const std::string& path, SearchState& state) {
  int result = sd_bus_message_enter_container(message, 'a', "{sa{sv}}");
  if (result < 0) return result;
  while ((result = sd_bus_message_enter_container(message, 'e', "sa{sv}")) > 0) {
    const char* interface = nullptr;
    if ((result = sd_bus_message_read(message, "s", &interface)) < 0) return result;
    const bool isDevice = strcmp(interface, kDeviceInterface) == 0;
    const bool isAdapter = strcmp(interface, kAdapterInterface) == 0;
    if (isDevice || isAdapter) {
      BusObject& object = state.objects[path];
      object.isDevice |= isDevice;
      object.isAdapter |= isAdapter;
      result = readProperties(message, object);
    } else {
      result = sd_bus_message_skip(message, "a{sv}");
    }
    if (result < 0) return result;
    if ((result = sd_bus_message_exit_container(message)) < 0) return result;
  }
  if (result < 0) return result;
  return sd_bus_message_exit_container(message);
}

BluetoothBrickAddress addressOf(const BusObject& brick) { return {brick.address, brick.name, brick.paired}; }

void noteIfBrick(const std::string& path, SearchState& state) {
  const auto it = state.objects.find(path);
  if (!state.found && it != state.objects.end() && isBrick(it->second)) state.found = addressOf(it->second);
}

// sd-bus calls the two handlers below from C: no exception may leave them.
int onInterfacesAdded(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
  try {
    auto& state = *static_cast<SearchState*>(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read(message, "o", &path) < 0) return 0;
    if (readInterfaces(message, path, state) >= 0) noteIfBrick(path, state);
  } catch (...) {
    // Out of memory for one device's properties: that device is missed, the search goes on.
  }
  return 0;
}

// A discovered device often gets its name or class only after it appeared.
int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
  try {
    auto& state = *static_cast<SearchState*>(userdata);
    const char* interface = nullptr;
    const char* path = sd_bus_message_get_path(message);
    if (path == nullptr || sd_bus_message_read(message, "s", &interface) < 0) return 0;
    if (strcmp(interface, kDeviceInterface) != 0) return 0;
    BusObject& object = state.objects[path];
    object.isDevice = true;
    if (readProperties(message, object) >= 0) noteIfBrick(path, state);
  } catch (...) {
    // As above.
  }
  return 0;
}

int readManagedObjects(sd_bus_message* reply, SearchState& state) {
  int result = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
  if (result < 0) return result;
  while ((result = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if ((result = sd_bus_message_read(reply, "o", &path)) < 0) return result;
    if ((result = readInterfaces(reply, path, state)) < 0) return result;
    if ((result = sd_bus_message_exit_container(reply)) < 0) return result;
  }
  if (result < 0) return result;
  return sd_bus_message_exit_container(reply);
}

// Paired bricks first, then the ones BlueZ merely remembers; in object path order otherwise.
std::optional<BluetoothBrickAddress> bestKnownBrick(const SearchState& state) {
  std::vector<const BusObject*> bricks;
  for (const auto& [path, object] : state.objects) {
    if (isBrick(object)) bricks.push_back(&object);
  }
  std::stable_sort(bricks.begin(), bricks.end(),
                   [](const BusObject* a, const BusObject* b) { return a->paired && !b->paired; });
  if (bricks.empty()) return std::nullopt;
  return addressOf(*bricks.front());
}

std::string firstPoweredAdapter(const SearchState& state) {
  for (const auto& [path, object] : state.objects) {
    if (object.isAdapter && object.powered) return path;
  }
  return {};
}

// Why no adapter can discover: there is none, or each is off; an adapter rfkill holds off says so
// first, as switching it on would fail until it is unblocked.
std::string whyNoPoweredAdapter(const SearchState& state) {
  std::string off;
  for (const auto& [path, object] : state.objects) {
    if (!object.isAdapter) continue;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (object.powerState == "off-blocked") {
      return "bluetooth: the adapter " + name + " is blocked by rfkill: rfkill unblock bluetooth";
    }
    if (off.empty()) off = "bluetooth: the adapter " + name + " is off: switch Bluetooth on: bluetoothctl power on";
  }
  return off.empty() ? "bluetooth: bluetoothd sees no Bluetooth adapter on this machine" : off;
}

// The bus daemon's answer when nobody owns the name a call went to, or the name could not be
// started: its errors, and those of systemd starting it.
bool nobodyOwnsTheName(const sd_bus_error* error) {
  if (!sd_bus_error_is_set(error)) return false;
  const std::string name = error->name;
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0 || name.rfind("org.freedesktop.systemd1.", 0) == 0;
}

using Deadline = std::chrono::steady_clock::time_point;

SearchStepObserver& stepObserver() {
  static SearchStepObserver observer;
  return observer;
}

std::uint64_t microsecondsUntil(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

// The search's own end, and the moment its calls to the bus and bluetoothd must end by: the same,
// except that a search for the bricks BlueZ knows, given no time for a discovery, gets one step's
// time for them.
struct SearchDeadlines {
  explicit SearchDeadlines(Deadline search) : search(search), calls(search) {
    const Deadline now = std::chrono::steady_clock::now();
    if (search <= now) calls = now + kStepTimeout;
  }

  // What the next step that waits may wait for.
  Deadline forStep(const char* step) const {
    const Deadline deadline = std::min(calls, std::chrono::steady_clock::now() + kStepTimeout);
    if (stepObserver()) stepObserver()(step, deadline);
    return deadline;
  }

  Deadline search;
  Deadline calls;
};

class SystemBus {
 public:
  SystemBus() = default;
  ~SystemBus() {
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
    // No flush: on a bus that never answered it would wait for the answer. Every call made was
    // waited for already, or was sent wanting no answer.
    sd_bus_close(bus_);
    sd_bus_unref(bus_);
  }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // Connects and authenticates by the deadline. Returns a negative errno on failure.
  int open(Deadline deadline) {
    int result = sd_bus_new(&bus_);
    if (result < 0) return result;
    const char* address = getenv(kSystemBusAddressVariable);
    address_ = address != nullptr && *address != '\0' ? address : kDefaultSystemBusAddress;
    if ((result = sd_bus_set_address(bus_, address_.c_str())) < 0 ||
        (result = sd_bus_set_bus_client(bus_, 1)) < 0 ||  // else no Hello, and the daemon drops us
        (result = sd_bus_start(bus_)) < 0) {
      return result;
    }
    while ((result = sd_bus_is_ready(bus_)) == 0) {
      const std::uint64_t left = microsecondsUntil(deadline);
      if (left == 0) return -ETIMEDOUT;
      if ((result = sd_bus_process(bus_, nullptr)) < 0) return result;
      if (result == 0 && (result = sd_bus_wait(bus_, left)) < 0) return result;
    }
    return result < 0 ? result : 0;
  }
  sd_bus* get() const { return bus_; }
  const std::string& address() const { return address_; }
  // The match goes to the bus daemon ahead of any call made after it; its reply is not waited for.
  int watch(const char* path, const char* interface, const char* member, sd_bus_message_handler_t handler,
            void* userdata) {
    sd_bus_slot* slot = nullptr;
    const int result = sd_bus_match_signal_async(bus_, &slot, kBluez, path, interface, member, handler, nullptr, userdata);
    if (result >= 0) slots_.push_back(slot);
    return result;
  }

  // Calls a method of bluetoothd and waits for its reply until the deadline at the latest.
  int call(const char* path, const char* interface, const char* member, Deadline deadline, sd_bus_error* error,
           sd_bus_message** reply, const char* types, ...) {
    sd_bus_message* message = nullptr;
    int result = sd_bus_message_new_method_call(bus_, &message, kBluez, path, interface, member);
    va_list arguments;
    va_start(arguments, types);
    if (result >= 0) result = sd_bus_message_appendv(message, types, arguments);
    va_end(arguments);
    return send(message, result, deadline, error, reply);
  }

  // Whether the bus can start `name` on demand (a .service file names it), whether or not it runs.
  // Returns a negative errno when the bus daemon does not say by the deadline.
  int activatable(const char* name, Deadline deadline) {
    BusError error;
    sd_bus_message* reply = nullptr;
    sd_bus_message* message = nullptr;
    int result = sd_bus_message_new_method_call(bus_, &message, kBusDaemon, kBusDaemonPath, kBusDaemon,
                                                "ListActivatableNames");
    result = send(message, result, deadline, error.get(), &reply);
    bool found = false;
    if (result >= 0) result = sd_bus_message_enter_container(reply, 'a', "s");
    const char* listed = nullptr;
    while (result > 0 && (result = sd_bus_message_read(reply, "s", &listed)) > 0) found = found || strcmp(listed, name) == 0;
    sd_bus_message_unref(reply);
    return result < 0 ? result : found ? 1 : 0;
  }

  // Sends a method call that wants no reply.
  int callWithoutReply(const char* path, const char* interface, const char* member) {
    sd_bus_message* message = nullptr;
    int result = sd_bus_message_new_method_call(bus_, &message, kBluez, path, interface, member);
    if (result >= 0) result = sd_bus_message_set_expect_reply(message, 0);
    if (result >= 0) result = sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
    return result;
  }

 private:
  // Sends the call made so far (`result`: how making it went) and waits for its reply until the
  // deadline at the latest; unrefs the message.
  int send(sd_bus_message* message, int result, Deadline deadline, sd_bus_error* error, sd_bus_message** reply) {
    const std::uint64_t left = microsecondsUntil(deadline);
    // 0 would mean sd-bus's own default of 25 s.
    if (result >= 0) result = left == 0 ? -ETIMEDOUT : sd_bus_call(bus_, message, left, error, reply);
    sd_bus_message_unref(message);
    return result;
  }

  sd_bus* bus_ = nullptr;
  std::string address_;
  std::vector<sd_bus_slot*> slots_;
};

// Runs a discovery on `adapter` until a brick turns up or the search's time is up.
void discover(SystemBus& bus, const std::string& adapter, const SearchDeadlines& deadlines, SearchState& state,
              tStatus& status) {
  // Bricks are classic Bluetooth only; the filter also keeps low-energy noise out.
  BusError filterError;
  int result = bus.call(adapter.c_str(), kAdapterInterface, "SetDiscoveryFilter",
                        deadlines.forStep("SetDiscoveryFilter"), filterError.get(), nullptr, "a{sv}", 1, "Transport",
                        "s", "bredr");
  if (result < 0) {
    setBusError(status, "set discovery filter", result, filterError.get());
    return;
  }
  BusError startError;
  result = bus.call(adapter.c_str(), kAdapterInterface, "StartDiscovery", deadlines.forStep("StartDiscovery"),
                    startError.get(), nullptr, "");
  if (result < 0) {
    setBusError(status, "start discovery", result, startError.get());
    return;
  }
  // The deadline holds even while messages keep coming.
  if (stepObserver()) stepObserver()("discover", deadlines.search);
  for (std::uint64_t left = microsecondsUntil(deadlines.search); (!state.found || state.collectAll) && left > 0;
       left = microsecondsUntil(deadlines.search)) {
    result = sd_bus_process(bus.get(), nullptr);
    if (result < 0) break;
    if (result == 0 && sd_bus_wait(bus.get(), left) < 0) break;
  }
  // Not waited for: bluetoothd ends a client's discovery anyway when the client leaves the bus.
  bus.callWithoutReply(adapter.c_str(), kAdapterInterface, "StopDiscovery");
  if (!state.found) status.set(kStatusNoBrickFound, "bluetooth: no brick in range");
}

}  // namespace

void setSearchStepObserver(SearchStepObserver observer) { stepObserver() = std::move(observer); }

bool looksLikeBrick(std::uint32_t classOfDevice, const std::string& name) {
  return (classOfDevice & kClassOfDeviceMask) == kClassToyRobot || name == kBrickDefaultName;
}

namespace {

enum class Wanted { FirstBrick, EveryBrick };

// Asks bluetoothd for the bricks it knows and, when it knows none (or every brick is wanted),
// discovers until `deadline` (or, for the first brick, until one turns up). Returns false with
// the reason in status when Bluetooth cannot be asked at all.
bool searchBluez(std::chrono::steady_clock::time_point deadline, Wanted wanted, SearchState& state,
                 tStatus& status) {
  const SearchDeadlines deadlines(deadline);
  SystemBus bus;
  int result = bus.open(deadlines.forStep("connect to the system bus"));
  if (result == -ENOENT || result == -ECONNREFUSED) {
    status.set(kStatusNoBrickFound,
               "bluetooth: no system bus at " + bus.address() + " (" + strerror(-result) +
                   "), so bluetoothd cannot be asked: is dbus installed and running?",
               -result);
    return false;
  }
  if (result < 0) {
    setBusError(status, "system bus", result);
    return false;
  }
  state.collectAll = wanted == Wanted::EveryBrick;
  // Watch before asking, so that nothing that turns up in between is missed.
  if ((result = bus.watch("/", kObjectManagerInterface, "InterfacesAdded", onInterfacesAdded, &state)) < 0 ||
      (result = bus.watch(nullptr, kPropertiesInterface, "PropertiesChanged", onPropertiesChanged, &state)) < 0) {
    setBusError(status, "watch for devices", result);
    return false;
  }
  BusError error;
  sd_bus_message* reply = nullptr;
  result = bus.call("/", kObjectManagerInterface, "GetManagedObjects", deadlines.forStep("GetManagedObjects"),
                    error.get(), &reply, "");
  if (result >= 0) result = readManagedObjects(reply, state);
  sd_bus_message_unref(reply);
  if (result < 0 && nobodyOwnsTheName(error.get())) {
    // Not running, and the bus could not start it: not installed at all, or stopped.
    const int installed = bus.activatable(kBluez, deadlines.forStep("ListActivatableNames"));
    if (installed == 0) {
      status.set(kStatusNoBrickFound,
                 "bluetooth: bluez is not installed (nothing provides org.bluez on the system bus): Bluetooth "
                 "needs the bluez package",
                 -result);
    } else {
      status.set(kStatusNoBrickFound,
                 "bluetooth: bluetoothd is not running (" + describeError(result, error.get()) +
                     "): start it with 'sudo systemctl start bluetooth'",
                 -result);
    }
    return false;
  }
  if (result < 0) {
    setBusError(status, "ask bluetoothd", result, error.get());
    return false;
  }
  if (wanted == Wanted::FirstBrick && bestKnownBrick(state)) return true;

  const std::string adapter = firstPoweredAdapter(state);
  if (adapter.empty()) {
    // The bricks it knows are listed all the same; the cause stays for when there are none.
    status.set(kStatusNoBrickFound, whyNoPoweredAdapter(state));
    return wanted == Wanted::EveryBrick;
  }
  if (microsecondsUntil(deadline) == 0) return true;  // only the bricks it knows were wanted
  discover(bus, adapter, deadlines, state, status);
  return true;
}

}  // namespace

std::optional<BluetoothBrickAddress> findBluetoothBrick(std::chrono::steady_clock::time_point deadline,
                                                        tStatus& status) {
  SearchState state;
  if (!searchBluez(deadline, Wanted::FirstBrick, state, status)) return std::nullopt;
  std::optional<BluetoothBrickAddress> brick = bestKnownBrick(state);
  if (!brick) brick = state.found;
  if (brick) {
    status.setSuccess();
  } else if (status.isNotFatal()) {
    status.set(kStatusNoBrickFound, "bluetooth: no brick in range");
  }
  return brick;
}

std::vector<BluetoothBrickAddress> listBluetoothBricks(std::chrono::steady_clock::time_point deadline,
                                                       tStatus& status) {
  SearchState state;
  std::vector<BluetoothBrickAddress> bricks;
  if (!searchBluez(deadline, Wanted::EveryBrick, state, status)) return bricks;
  for (const auto& [path, object] : state.objects) {
    if (isBrick(object)) bricks.push_back(addressOf(object));
  }
  std::stable_sort(bricks.begin(), bricks.end(),
                   [](const BluetoothBrickAddress& a, const BluetoothBrickAddress& b) { return a.paired && !b.paired; });
  if (bricks.empty()) {
    if (status.isNotFatal()) status.set(kStatusNoBrickFound, "bluetooth: no brick in range");
  } else {
    status.setSuccess();
  }
  return bricks;
}

}  // namespace nFANTOM100
