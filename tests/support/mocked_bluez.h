// A private D-Bus with a mocked bluetoothd on it, to point the program's system bus at.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

typedef struct sd_bus sd_bus;

namespace test_support {

class MockedBluez {
 public:
  // Bluez: the mock runs. None: nothing provides org.bluez, as without the bluez package.
  // Activatable: a service file names org.bluez, but starting it fails, as with bluez installed and
  // bluetoothd stopped.
  enum class Daemon { Bluez, None, Activatable };

  // Starts a bus daemon and, with Daemon::Bluez, the mock on it. ready() tells whether it worked.
  explicit MockedBluez(Daemon daemon = Daemon::Bluez);
  ~MockedBluez();
  MockedBluez(const MockedBluez&) = delete;
  MockedBluez& operator=(const MockedBluez&) = delete;

  bool ready() const { return whyNotReady_.empty(); }
  const std::string& whyNotReady() const { return whyNotReady_; }

  // For DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& busAddress() const { return busAddress_; }

  // Returns the adapter's object path ("/org/bluez/hci0").
  std::string addAdapter(const std::string& name = "hci0");
  // Adds a device BlueZ knows; returns its object path.
  std::string addDevice(const std::string& address, const std::string& name, std::uint32_t classOfDevice,
                        bool paired, const std::string& adapter = "hci0");
  void setAdapterPowered(bool powered, const std::string& adapter = "hci0");
  // Gives the adapter a PowerState ("off-blocked": rfkill holds it off), which the template lacks.
  void setAdapterPowerState(const std::string& state, const std::string& adapter = "hci0");
  // From now on the adapter's method fails with this D-Bus error and text.
  void failAdapterMethod(const std::string& method, const std::string& inSignature, const std::string& errorName,
                         const std::string& text, const std::string& adapter = "hci0");
  // Gives a device's property a string value, whatever type BlueZ would give it.
  void setDevicePropertyAsText(const std::string& devicePath, const std::string& property, const std::string& text);

  // Waits until the adapter is discovering; returns whether it is.
  bool waitForDiscovery(std::chrono::milliseconds timeout, const std::string& adapter = "hci0");
  // How often a method of the mocked object was called.
  int callCount(const std::string& method, const std::string& objectPath = "/org/bluez/hci0");

 private:
  bool call(const char* path, const char* interface, const char* member, const char* types, ...);

  std::string directory_;
  std::string busAddress_;
  std::string whyNotReady_;
  pid_t busDaemon_ = -1;
  pid_t mock_ = -1;
  sd_bus* bus_ = nullptr;
};

}  // namespace test_support
