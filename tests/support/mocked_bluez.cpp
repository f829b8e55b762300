// Starts dbus-daemon and python-dbusmock's bluez5 template, and steers the mock over sd-bus.
#include "mocked_bluez.h"

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "poll_until.h"

namespace test_support {
namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has python3-dbusmock
constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";

// Starts a program with its output discarded and returns the child's pid, or -1 when fork fails,
// which stop ignores. execv does not search PATH, so the first word must be a full path.
pid_t spawn(const std::vector<std::string>& command, const std::string& systemBus) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The environment is changed in the child only, so the test program's own system bus address
    // stays as it was.
    if (!systemBus.empty()) setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.c_str(), 1);
    unsetenv("LD_PRELOAD");  // the bus and the mock run outside any USB emulation
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test program, which exit
    // would run and flush a second time.
    _exit(127);
  }
  return pid;
}

bool writeFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = fputs(text.c_str(), file) >= 0;
  // fclose comes first so that the file is closed even after a failed fputs. Its result counts
  // because buffered text may reach the disk only then.
  return fclose(file) == 0 && written;
}

// Bytes as a Python expression that gives them back as a string, whatever they are.
std::string pythonText(const std::string& text) {
  // Hex digits cannot end the Python literal as a quote or a newline would: the two characters A'
  // become 4127.
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // With a signed char, bytes from 0x80 up would give a negative index into kHex.
  for (unsigned char c : text) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return "bytes.fromhex('" + hex + "').decode('utf-8')";
}

void stop(pid_t pid) {
  // To kill, 0 means the whole process group and -1 every process it may signal, so a child that
  // was never started must not get that far.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Waiting reaps the child and makes sure it is gone before the next step of the teardown.
  waitpid(pid, nullptr, 0);
}

}  // namespace

// Brings things up in the order they depend on each other: the bus daemon, a connection to it,
// then the mock. Each failure leaves its reason in whyNotReady_, and what was started by then is
// left to the destructor.
MockedBluez::MockedBluez(Daemon daemon) {
  if (access(kBusDaemon, X_OK) != 0) {
    whyNotReady_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
    return;
  }
  // Only the Bluez case runs the mock, so only it needs the module; a trial import shows whether
  // Python can load it.
  if (daemon == Daemon::Bluez && system((std::string(kPython) + " -c 'import dbusmock' 2>/dev/null").c_str()) != 0) {
    whyNotReady_ = "python-dbusmock is not installed (Debian package python3-dbusmock)";
    return;
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char directory[] = "/tmp/nxt-drive-bus-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    whyNotReady_ = "mkdtemp failed";
    return;
  }
  directory_ = directory;
  const std::string socket = directory_ + "/bus";
  busAddress_ = "unix:path=" + socket;
  std::vector<std::string> busCommand = {kBusDaemon, "--session", "--nofork", "--nopidfile", "--address=" + busAddress_};
  if (daemon == Daemon::Activatable) {
    // The session bus's own rules, and a service folder where org.bluez is named but cannot start.
    const std::string services = directory_ + "/services";
    mkdir(services.c_str(), 0700);
    const bool written =
        writeFile(services + "/org.bluez.service", "[D-BUS Service]\nName=org.bluez\nExec=/bin/false\n") &&
        writeFile(directory_ + "/bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
                  "<servicedir>" + services + "</servicedir></busconfig>\n");
    if (!written) {
      whyNotReady_ = "cannot write the bus's configuration";
      return;
    }
    // This takes the place of --session; the file includes the session rules itself and adds the
    // service folder.
    busCommand[1] = "--config-file=" + directory_ + "/bus.conf";
  }
  busDaemon_ = spawn(busCommand, "");
  struct stat info;
  // The daemon creates its socket file on starting, so the file's appearance is the sign that a
  // connection can be tried.
  if (!pollUntil([&] { return stat(socket.c_str(), &info) == 0; }, std::chrono::seconds(10), std::chrono::milliseconds(10))) {
    whyNotReady_ = "dbus-daemon did not start";
    return;
  }
  // An address set by hand does not say that a message bus is at the other end.
  // sd_bus_set_bus_client does, so that sd-bus says Hello, which a bus wants before any other
  // call.
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, busAddress_.c_str()) < 0 ||
      sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
    whyNotReady_ = "cannot connect to the test bus";
    return;
  }
  if (daemon != Daemon::Bluez) return;

  // --system sends the mock to the system bus, and the address given to spawn makes that the
  // private test bus.
  mock_ = spawn({kPython, "-m", "dbusmock", "--system", "--template", "bluez5"}, busAddress_);
  const bool owned = pollUntil(
      [&] {
        sd_bus_message* reply = nullptr;
        // sd-bus reads a D-Bus boolean into an int, not a bool. The question goes to the bus
        // itself, which answers whether or not anyone owns the name yet.
        int hasOwner = 0;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", "org.bluez") >= 0) {
          sd_bus_message_read(reply, "b", &hasOwner);
        }
        sd_bus_message_unref(reply);
        return hasOwner != 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
  if (!owned) whyNotReady_ = "the BlueZ mock did not come up";
}

MockedBluez::~MockedBluez() {
  // The connection closes while its daemon still runs, and the mock stops before the bus it is
  // connected to.
  sd_bus_flush_close_unref(bus_);
  stop(mock_);
  stop(busDaemon_);
  if (!directory_.empty()) {
    // rmdir removes only an empty directory, so the socket file has to go first.
    unlink((directory_ + "/bus").c_str());
    rmdir(directory_.c_str());
  }
}

// Sends one call to org.bluez and waits for the reply; an error reply gives false. The arguments
// after types must match that signature exactly in number and C type, since nothing checks them at
// compile time.
bool MockedBluez::call(const char* path, const char* interface, const char* member, const char* types, ...) {
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  va_list arguments;
  va_start(arguments, types);
  // result carries the first failure along: later steps are skipped, but va_end and both unrefs
  // still run.
  int result = sd_bus_message_new_method_call(bus_, &message, "org.bluez", path, interface, member);
  if (result >= 0) result = sd_bus_message_appendv(message, types, arguments);
  va_end(arguments);
  // A timeout of 0 means sd-bus's default.
  if (result >= 0) result = sd_bus_call(bus_, message, 0, nullptr, &reply);
  sd_bus_message_unref(message);
  sd_bus_message_unref(reply);
  return result >= 0;
}

std::string MockedBluez::addAdapter(const std::string& name) {
  call("/", "org.bluez.Mock", "AddAdapter", "ss", name.c_str(), "test-host");
  // The path is put together here, not read from the reply, so it is returned even when the call
  // fails.
  return "/org/bluez/" + name;
}

std::string MockedBluez::addDevice(const std::string& address, const std::string& name, std::uint32_t classOfDevice,
                                   bool paired, const std::string& adapter) {
  call("/", "org.bluez.Mock", "AddDevice", "sss", adapter.c_str(), address.c_str(), name.c_str());
  std::string path = "/org/bluez/" + adapter + "/dev_" + address;
  // BlueZ writes a device's address into its path with underscores, since a colon is not allowed
  // there: 00:16 becomes 00_16.
  for (char& c : path) {
    if (c == ':') c = '_';
  }
  if (paired) call("/", "org.bluez.Mock", "PairDevice", "ssi", adapter.c_str(), address.c_str(), 0);
  // The template leaves the class at 0 whatever it is told.
  call(path.c_str(), "org.freedesktop.DBus.Mock", "UpdateProperties", "sa{sv}", "org.bluez.Device1", 1, "Class", "u",
       classOfDevice);
  return path;
}

void MockedBluez::setAdapterPowered(bool powered, const std::string& adapter) {
  // For sa{sv} the arguments are the interface, the number of entries (1), then the entry's name,
  // its variant's type and its value. The boolean is passed as an int, as sd-bus expects.
  call(("/org/bluez/" + adapter).c_str(), "org.freedesktop.DBus.Mock", "UpdateProperties", "sa{sv}",
       "org.bluez.Adapter1", 1, "Powered", "b", powered ? 1 : 0);
}

void MockedBluez::setAdapterPowerState(const std::string& state, const std::string& adapter) {
  call(("/org/bluez/" + adapter).c_str(), "org.freedesktop.DBus.Mock", "AddProperty", "ssv", "org.bluez.Adapter1",
       "PowerState", "s", state.c_str());
}

void MockedBluez::failAdapterMethod(const std::string& method, const std::string& inSignature,
                                    const std::string& errorName, const std::string& text,
                                    const std::string& adapter) {
  // The mock runs this Python line whenever the method is called, so the caller gets a D-Bus error
  // of that name. The text may hold any characters thanks to pythonText, but errorName is pasted
  // in as it is and must not contain a quote.
  const std::string code =
      "raise dbus.exceptions.DBusException(" + pythonText(text) + ", name='" + errorName + "')";
  call(("/org/bluez/" + adapter).c_str(), "org.freedesktop.DBus.Mock", "AddMethod", "sssss", "org.bluez.Adapter1",
       method.c_str(), inSignature.c_str(), "", code.c_str());
}

void MockedBluez::setDevicePropertyAsText(const std::string& devicePath, const std::string& property,
                                          const std::string& text) {
  // The variant is marked as a string whatever the property normally holds: Class, which addDevice
  // sets as a number, would become text.
  call(devicePath.c_str(), "org.freedesktop.DBus.Mock", "UpdateProperties", "sa{sv}", "org.bluez.Device1", 1,
       property.c_str(), "s", text.c_str());
}

bool MockedBluez::waitForDiscovery(std::chrono::milliseconds timeout, const std::string& adapter) {
  const std::string path = "/org/bluez/" + adapter;
  return pollUntil(
      [&] {
        // A failed read leaves this 0, so it counts as not discovering yet and is tried again
        // until the timeout.
        int discovering = 0;
        sd_bus_get_property_trivial(bus_, "org.bluez", path.c_str(), "org.bluez.Adapter1", "Discovering", nullptr,
                                    'b', &discovering);
        return discovering != 0;
      },
      timeout, std::chrono::milliseconds(10));
}

int MockedBluez::callCount(const std::string& method, const std::string& objectPath) {
  sd_bus_message* reply = nullptr;
  // -1 stands for a failed query, which a test can tell from a method that was called 0 times.
  int count = -1;
  if (sd_bus_call_method(bus_, "org.bluez", objectPath.c_str(), "org.freedesktop.DBus.Mock",
                         "GetMethodCalls", nullptr, &reply, "s", method.c_str()) >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(tav)") >= 0) {
    // Each array element is one recorded call; skipping them counts the calls without reading
    // their arguments.
    count = 0;
    while (sd_bus_message_skip(reply, "(tav)") > 0) ++count;
  }
  sd_bus_message_unref(reply);
  return count;
}

}  // namespace test_support
