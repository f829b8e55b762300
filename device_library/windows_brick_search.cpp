// SetupAPI's device lists: the brick's USB devices and the serial port profile's COM ports.
#include "device_library/windows_brick_search.h"

#include <windows.h>
#include <setupapi.h>

#include <map>
#include <vector>

#include "device_library/bluetooth_port_instance.h"

namespace nFANTOM100 {
namespace {

constexpr std::uint16_t kBrickVendor = 0x0694;  // as on Linux, device_library/usb_brick.h
constexpr std::uint16_t kBrickProduct = 0x0002;

// The classes and the interface, as devguid.h and usbiodef.h give them.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kBluetoothClass = {0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};
constexpr GUID kUsbDeviceInterface = {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  }
  return text;
}

// A device list that is destroyed with it.
class DeviceList {
 public:
  DeviceList(const GUID& guid, DWORD flags) : info_(SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags)) {}
  ~DeviceList() {
    if (valid()) SetupDiDestroyDeviceInfoList(info_);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  bool valid() const { return info_ != INVALID_HANDLE_VALUE; }
  HDEVINFO get() const { return info_; }

 private:
  HDEVINFO info_;
};

std::string instanceId(HDEVINFO info, SP_DEVINFO_DATA& device) {
  std::vector<wchar_t> buffer(512);
  DWORD needed = 0;
  if (!SetupDiGetDeviceInstanceIdW(info, &device, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return {};
  return utf8(buffer.data());
}

std::string stringProperty(HDEVINFO info, SP_DEVINFO_DATA& device, DWORD property) {
  std::vector<BYTE> buffer(1024);
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(info, &device, property, &type, buffer.data(),
                                         static_cast<DWORD>(buffer.size() - sizeof(wchar_t)), nullptr) ||
      type != REG_SZ) {
    return {};
  }
  return utf8(reinterpret_cast<const wchar_t*>(buffer.data()));
}

// The port's name, from the device's own registry key (Device Parameters\PortName).
std::string portName(HDEVINFO info, SP_DEVINFO_DATA& device) {
  const HKEY key = SetupDiOpenDevRegKey(info, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t name[64] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  const bool read = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                    ERROR_SUCCESS && type == REG_SZ;
  RegCloseKey(key);
  return read ? utf8(name) : std::string();
}

bool sameNoCase(const std::string& a, const char* b) { return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b, -1) == CSTR_EQUAL; }

std::vector<tWindowsUsbBrick> findUsbBricks() {
  std::vector<tWindowsUsbBrick> bricks;
  const DeviceList list(kUsbDeviceInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (!list.valid()) return bricks;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof entry;
    if (!SetupDiEnumDeviceInterfaces(list.get(), nullptr, &kUsbDeviceInterface, index, &entry)) break;
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailW(list.get(), &entry, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<BYTE> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(list.get(), &entry, detail, needed, nullptr, &device)) continue;
    tWindowsUsbBrick brick;
    brick.path = utf8(detail->DevicePath);
    const std::optional<tUsbDevicePathIds> ids = parseUsbDevicePath(brick.path);
    if (!ids || ids->vendor != kBrickVendor || ids->product != kBrickProduct) continue;
    brick.ids = *ids;
    brick.service = stringProperty(list.get(), device, SPDRP_SERVICE);
    brick.boundToWinUsb = sameNoCase(brick.service, "WinUSB");
    bricks.push_back(brick);
  }
  return bricks;
}

// The names of paired devices by address, from their own nodes in the Bluetooth class.
std::map<std::string, std::string> pairedNames() {
  std::map<std::string, std::string> names;
  const DeviceList list(kBluetoothClass, 0);
  if (!list.valid()) return names;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(list.get(), index, &device)) break;
    if (const auto address = parseBluetoothDeviceInstance(instanceId(list.get(), device))) {
      names[*address] = stringProperty(list.get(), device, SPDRP_FRIENDLYNAME);
    }
  }
  return names;
}

std::vector<tPairedPort> findPairedPorts() {
  std::vector<tPairedPort> ports;
  // Present or not: a paired brick that is switched off still has its port, and opening it connects.
  const DeviceList list(kPortsClass, 0);
  if (!list.valid()) return ports;
  std::map<std::string, std::string> names;
  bool namesRead = false;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(list.get(), index, &device)) break;
    const auto instance = parseBluetoothPortInstance(instanceId(list.get(), device));
    if (!instance || !instance->outgoing) continue;
    tPairedPort port;
    port.port = portName(list.get(), device);
    if (port.port.empty()) continue;
    port.address = instance->address;
    if (!namesRead) {
      names = pairedNames();
      namesRead = true;
    }
    port.name = names[port.address];
    ports.push_back(port);
  }
  return ports;
}

}  // namespace

tWindowsBricks findWindowsBricks() { return {findUsbBricks(), findPairedPorts()}; }

std::string describeNotBoundToWinUsb(const tWindowsUsbBrick& brick) {
  return "usb: the brick at " + brick.ids.instance + " has the driver '" +
         (brick.service.empty() ? std::string("none") : brick.service) +
         "', not WinUSB: in Device Manager choose it, Update driver, Browse my computer, Let me pick, "
         "Universal Serial Bus devices, WinUsb Device (the software that came with the brick then no "
         "longer sees it on USB until Roll Back Driver)";
}

}  // namespace nFANTOM100
