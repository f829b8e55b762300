// A silent bluetoothd over sd-bus: a filter sees every method call, answers the chosen ones and
// leaves the others without a reply.
#include "support/scripted_bluez.h"

#include <string.h>
#include <systemd/sd-bus.h>

namespace test_support {
namespace {

int onMessage(sd_bus_message* message, void* self, sd_bus_error*) {
  return static_cast<ScriptedBluez*>(self)->take(message);
}

}  // namespace

ScriptedBluez::ScriptedBluez(const std::string& busAddress, std::set<std::string> answered)
    : answered_(std::move(answered)) {
  ready_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, busAddress.c_str()) >= 0 &&
           sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
           sd_bus_request_name(bus_, "org.bluez", 0) >= 0 && sd_bus_add_filter(bus_, nullptr, onMessage, this) >= 0;
  if (ready_) thread_ = std::thread([this] { run(); });
}

ScriptedBluez::~ScriptedBluez() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  sd_bus_flush_close_unref(bus_);
}

std::vector<std::string> ScriptedBluez::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int ScriptedBluez::take(sd_bus_message* message) {
  ScriptedBluez& bluez = *this;
  if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
  const char* member = sd_bus_message_get_member(message);
  {
    std::lock_guard<std::mutex> lock(bluez.mutex_);
    bluez.calls_.emplace_back(member);
  }
  if (bluez.answered_.count(member) == 0) return 1;  // handled: no reply, not even an error
  sd_bus_message* reply = nullptr;
  int result = sd_bus_message_new_method_return(message, &reply);
  if (result >= 0 && strcmp(member, "GetManagedObjects") == 0) {
    result = sd_bus_message_append(reply, "a{oa{sa{sv}}}", 1, "/org/bluez/hci0", 1, "org.bluez.Adapter1", 2, "Powered",
                                   "b", 1, "Address", "s", "00:00:00:00:00:01");
  }
  if (result >= 0) sd_bus_send(bluez.bus_, reply, nullptr);
  sd_bus_message_unref(reply);
  return 1;
}

// Handles what comes, looking now and then whether it should stop.
void ScriptedBluez::run() {
  while (!stopping_) {
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) return;
    if (result == 0) sd_bus_wait(bus_, 20000);
  }
}

}  // namespace test_support
