// What the Bluetooth scenarios ask of the real bluetoothd over the system bus: a PIN agent, the
// controllers' addresses, pairing a device and forgetting it.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

struct sd_bus;

namespace real_kernel {

// bluetoothd's default agent, on a bus connection and a thread of its own: every PIN request, for
// either controller, gets the brick's PIN, 1234. Other requests are accepted.
class PinAgent {
 public:
  PinAgent();
  ~PinAgent();
  PinAgent(const PinAgent&) = delete;
  PinAgent& operator=(const PinAgent&) = delete;

  // Empty once it is bluetoothd's default agent, else what went wrong.
  const std::string& setupError() const { return setupError_; }
  int pinRequests() const { return pinRequests_; }

 private:
  void serve();

  sd_bus* bus_ = nullptr;
  std::string setupError_;
  std::atomic<int> pinRequests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The address of controller `adapter` ("hci1"), or empty with `error` set.
std::string controllerAddress(const std::string& adapter, std::string& error);
// Makes `adapter` forget the device with `address`, paired or not; true also when it knew none.
bool forgetDevice(const std::string& adapter, const std::string& address, std::string& error);
// Finds the device with a discovery on `adapter`, pairs with it (the agent gives the PIN) and trusts it.
bool pairDevice(const std::string& adapter, const std::string& address, std::string& error);
// Whether `adapter` has the device paired; nothing when it does not know it.
std::optional<bool> devicePaired(const std::string& adapter, const std::string& address);

}  // namespace real_kernel
