// The PIN agent and the calls to bluetoothd, with sd-bus.
#include "real_kernel/bluez_control.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/poll_until.h"

namespace real_kernel {
namespace {

using namespace std::chrono_literals;

// Talks to bluetoothd over the system bus in two ways. PinAgent publishes an object that answers
// pairing requests, and serves it on its own connection and thread. The free functions open a
// connection for each call and mostly report failures through `error`. pairDevice needs a PinAgent
// alive elsewhere in the process when the pairing asks for a PIN, because its own connection
// answers no requests.
constexpr const char* kBluez = "org.bluez";
constexpr const char* kAgentPath = "/nxt_drive/pin_agent";
constexpr const char* kBrickPin = "1234";
// The same PIN as a number, since RequestPasskey has to return an integer and RequestPinCode a
// string.
constexpr std::uint32_t kBrickPasskey = 1234;
// Bounds for bluetoothd, far above what it takes.
constexpr std::uint64_t kCallMicroseconds = 60'000'000;
constexpr auto kDiscoveryPatience = 60s;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// A call's outcome: empty on success, else bluetoothd's error or the errno's text.
class Call {
 public:
  Call() = default;
  ~Call() { sd_bus_error_free(&error_); }
  // A copy would free the same error strings a second time.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  sd_bus_error* error() { return &error_; }
  // sd-bus returns a negative errno on failure. The error's own name and message say more, so they
  // are preferred; without them the errno's text is used.
  std::string describe(int result) const {
    if (result >= 0) return "";
    if (error_.message != nullptr) return std::string(error_.name) + ": " + error_.message;
    return strerror(-result);
  }

 private:
  sd_bus_error error_{};  // all empty, as SD_BUS_ERROR_NULL, without C's compound literal
};

// Returns null with `error` set on failure; on success `error` is left as it was.
Bus systemBus(std::string& error) {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_system(&bus);
  if (result < 0) {
    error = "cannot connect to the system bus: " + std::string(strerror(-result));
    return nullptr;
  }
  return Bus(bus);
}

std::string adapterPath(const std::string& adapter) { return "/org/bluez/" + adapter; }

std::string devicePath(const std::string& adapter, std::string address) {
  // A D-Bus object path cannot hold a colon, so "AA:BB" becomes "AA_BB". The address is taken by
  // value, so the caller's text stays unchanged.
  std::replace(address.begin(), address.end(), ':', '_');
  return adapterPath(adapter) + "/dev_" + address;
}

// Reads a property only to see whether the device's object exists. Any failure counts as not
// known, also one of the bus itself.
bool deviceKnown(sd_bus* bus, const std::string& path) {
  Call call;
  char* address = nullptr;
  const int result = sd_bus_get_property_string(bus, kBluez, path.c_str(), "org.bluez.Device1", "Address",
                                                call.error(), &address);
  // The string is the caller's to free; on failure the pointer is still null, which free()
  // accepts.
  free(address);
  return result >= 0;
}

// A method call without arguments or reply, within kCallMicroseconds.
int callPlain(sd_bus* bus, const std::string& path, const char* interface, const char* member, Call& call) {
  sd_bus_message* message = nullptr;
  int result = sd_bus_message_new_method_call(bus, &message, kBluez, path.c_str(), interface, member);
  if (result < 0) return result;
  // Gives its own time limit, 60 s, because Pair returns only when the whole pairing is over, with
  // the PIN exchange inside it.
  result = sd_bus_call(bus, message, kCallMicroseconds, call.error(), nullptr);
  sd_bus_message_unref(message);
  return result;
}

int onPinCode(sd_bus_message* message, void* agent, sd_bus_error*) {
  // `agent` is the address of pinRequests_, given when the table was registered. This runs on the
  // agent's thread while a test reads the count, hence the atomic. Counting before the reply means
  // that a finished pairing has already been counted.
  ++*static_cast<std::atomic<int>*>(agent);
  return sd_bus_reply_method_return(message, "s", kBrickPin);
}
int onPasskey(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "u", kBrickPasskey);
}
// For a request for consent, an empty reply means yes; an error reply would refuse it.
int onAccept(sd_bus_message* message, void*, sd_bus_error*) { return sd_bus_reply_method_return(message, ""); }

const sd_bus_vtable kAgentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Release", "", "", onAccept, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestPinCode", "o", "s", onPinCode, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisplayPinCode", "os", "", onAccept, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestPasskey", "o", "u", onPasskey, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisplayPasskey", "ouq", "", onAccept, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestConfirmation", "ou", "", onAccept, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestAuthorization", "o", "", onAccept, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AuthorizeService", "os", "", onAccept, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Cancel", "", "", onAccept, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

// The object is added before bluetoothd hears of it, so it can be called as soon as RegisterAgent
// succeeds. On any failure the local Bus closes the connection, bus_ stays null and no thread
// starts, which the destructor allows for.
PinAgent::PinAgent() {
  Bus bus = systemBus(setupError_);
  if (!bus) return;
  int result = sd_bus_add_object_vtable(bus.get(), nullptr, kAgentPath, "org.bluez.Agent1", kAgentVtable, &pinRequests_);
  // One Call serves both requests: the second is made only if the first succeeded, so the error is
  // still empty then.
  Call registration;
  if (result >= 0) {
    result = sd_bus_call_method(bus.get(), kBluez, "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent",
                                registration.error(), nullptr, "os", kAgentPath, "KeyboardDisplay");
  }
  if (result >= 0) {
    result = sd_bus_call_method(bus.get(), kBluez, "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent",
                                registration.error(), nullptr, "o", kAgentPath);
  }
  if (result < 0) {
    setupError_ = "cannot register the PIN agent: " + registration.describe(result);
    return;
  }
  // Ownership moves to bus_ before the thread starts. From then until the join only serve() may
  // use the connection, as sd-bus connections are not thread-safe.
  bus_ = bus.release();
  thread_ = std::thread([this] { serve(); });
}

PinAgent::~PinAgent() {
  // The order matters: the flag ends the loop, the join waits for it, and only then is the
  // connection closed, so serve() never touches a closed bus.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

// Answers bluetoothd's requests; looks at the stop flag a few times a second.
void PinAgent::serve() {
  while (!stopping_) {
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) return;
    // A positive result means something was handled and more may be queued, so the loop waits only
    // on 0. The wait is at most 0.1 s, which also bounds how long the destructor is held up.
    if (result == 0) sd_bus_wait(bus_, 100'000);
  }
}

std::string controllerAddress(const std::string& adapter, std::string& error) {
  Bus bus = systemBus(error);
  if (!bus) return "";
  Call call;
  char* address = nullptr;
  const int result = sd_bus_get_property_string(bus.get(), kBluez, adapterPath(adapter).c_str(), "org.bluez.Adapter1",
                                                "Address", call.error(), &address);
  if (result < 0) {
    error = "no address for " + adapter + ": " + call.describe(result);
    return "";
  }
  // Copied first, because the text from sd-bus has to be freed here.
  std::string text = address;
  free(address);
  return text;
}

bool forgetDevice(const std::string& adapter, const std::string& address, std::string& error) {
  Bus bus = systemBus(error);
  if (!bus) return false;
  const std::string path = devicePath(adapter, address);
  // An unknown device is already forgotten. RemoveDevice would answer with an error for it.
  if (!deviceKnown(bus.get(), path)) return true;
  Call call;
  const int result = sd_bus_call_method(bus.get(), kBluez, adapterPath(adapter).c_str(), "org.bluez.Adapter1",
                                        "RemoveDevice", call.error(), nullptr, "o", path.c_str());
  if (result < 0) error = "RemoveDevice " + path + ": " + call.describe(result);
  return result >= 0;
}

bool pairDevice(const std::string& adapter, const std::string& address, std::string& error) {
  Bus bus = systemBus(error);
  if (!bus) return false;
  const std::string path = devicePath(adapter, address);
  // Pair is called on the device's own object, which exists only once bluetoothd knows the device,
  // so an unknown one is first looked for by a discovery.
  if (!deviceKnown(bus.get(), path)) {
    Call discovery;
    int result = callPlain(bus.get(), adapterPath(adapter), "org.bluez.Adapter1", "StartDiscovery", discovery);
    if (result < 0) {
      error = "StartDiscovery: " + discovery.describe(result);
      return false;
    }
    const bool found = test_support::pollUntil([&] { return deviceKnown(bus.get(), path); }, kDiscoveryPatience, 100ms);
    Call stop;
    // Stopped on the connection that started it, whether or not the device was found, and before
    // pairing begins. Its result is ignored, since the search has already given its answer.
    callPlain(bus.get(), adapterPath(adapter), "org.bluez.Adapter1", "StopDiscovery", stop);
    if (!found) {
      error = "a discovery on " + adapter + " did not find " + address;
      return false;
    }
  }
  // The comparison with true also lets an empty answer through to Pair; only a device known to be
  // paired skips it, as pairing it again would fail.
  if (devicePaired(adapter, address) != true) {
    Call pairing;
    const int result = callPlain(bus.get(), path, "org.bluez.Device1", "Pair", pairing);
    if (result < 0) {
      error = "Pair " + address + ": " + pairing.describe(result);
      return false;
    }
  }
  Call trust;
  // Set also when the device was paired before, so a success always ends with a trusted device.
  const int result = sd_bus_set_property(bus.get(), kBluez, path.c_str(), "org.bluez.Device1", "Trusted", trust.error(),
                                         "b", 1);
  if (result < 0) error = "Trusted " + address + ": " + trust.describe(result);
  return result >= 0;
}

std::optional<bool> devicePaired(const std::string& adapter, const std::string& address) {
  std::string error;
  Bus bus = systemBus(error);
  if (!bus) return std::nullopt;
  Call call;
  // An int, not a bool: sd-bus writes a whole int for type 'b', which would overrun a one-byte
  // bool.
  int paired = 0;
  const int result = sd_bus_get_property_trivial(bus.get(), kBluez, devicePath(adapter, address).c_str(),
                                                 "org.bluez.Device1", "Paired", call.error(), 'b', &paired);
  // An empty result covers each failure, from no bus to an unknown device; the reason is dropped.
  if (result < 0) return std::nullopt;
  return paired != 0;
}

}  // namespace real_kernel
