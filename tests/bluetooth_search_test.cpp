// The Bluetooth search against a mocked bluetoothd on a private bus.
#include "device_library/bluetooth_discovery.h"

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mocked_bluez.h"
#include "support/poll_until.h"
#include "support/scripted_bluez.h"

namespace {

using nFANTOM100::findBluetoothBrick;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::MockedBluez;
using testing::HasSubstr;

// The major class is bits 8 to 12 and the minor class bits 2 to 7: 0x804 gives major 8 and minor
// 1.
constexpr std::uint32_t kBrickClass = 0x000804;    // Toy, Robot
// In hex 0x5A020C, so the major class is 2, a phone; the higher bits are service bits.
constexpr std::uint32_t kPhoneClass = 5898764;     // what the template gives a phone
constexpr std::uint32_t kHeadsetClass = 0x240404;  // Audio/Video, wearable headset

TEST(LooksLikeBrick, ByClassOrDefaultName) {
  struct Case {
    std::uint32_t classOfDevice;
    const char* name;
    bool brick;
  };
  // 0x200804 differs from the brick's class in a service bit alone, 0x000808 has minor class 2 and
  // 0x000904 major class 9. With class 0 the name decides, and it must match in case: "NXT"
  // counts, "nxt" does not.
  const Case cases[] = {
      {kBrickClass, "Rover", true},    {0x200804, "", true},  // service bits do not matter
      {0x000808, "", false},           {0x000904, "", false}, // another toy, another major class
      {0, "NXT", true},                {0, "nxt", false},      {kPhoneClass, "Phone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.classOfDevice) + " " + c.name);
    EXPECT_EQ(nFANTOM100::looksLikeBrick(c.classOfDevice, c.name), c.brick);
  }
}

// Runs the search against a mock of bluetoothd that belongs to the one test: gtest builds a new
// fixture for each, so devices and call counts start from nothing. The tests fill the mock with
// adapters and devices, call search(), and then check the brick found and which discovery calls
// reached the mock.
class BluetoothSearch : public testing::Test {
 protected:
  void SetUp() override {
    if (!bluez.ready()) GTEST_SKIP() << "no mocked BlueZ: " << bluez.whyNotReady();
    // The search finds its bus through this variable, so it has to be set before search() is
    // called; otherwise the machine's own system bus would be asked.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez.busAddress().c_str(), 1);
  }
  // The variable belongs to the whole process, and the private bus goes away with the fixture, so
  // a later test must not inherit its address.
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  std::optional<nFANTOM100::BluetoothBrickAddress> search(std::chrono::steady_clock::duration timeout) {
    return findBluetoothBrick(std::chrono::steady_clock::now() + timeout, status);
  }

  MockedBluez bluez;
  nFANTOM100::tStatus status;
};

TEST_F(BluetoothSearch, PairedBrickIsTakenFirstAndWithoutDiscovery) {
  bluez.addAdapter();
  // The unpaired brick is added first and has the lower address, so neither the order of adding
  // nor that of the addresses would lead to the expected one. The phone shows that being paired is
  // not enough.
  bluez.addDevice("00:16:53:00:00:01", "NXT", 0, false);
  bluez.addDevice("00:16:53:00:00:02", "Rover", kBrickClass, true);
  bluez.addDevice("10:20:30:40:50:60", "Phone", kPhoneClass, true);

  const auto brick = search(seconds(5));
  ASSERT_TRUE(brick.has_value()) << status.getText();
  EXPECT_EQ(brick->address, "00:16:53:00:00:02");
  EXPECT_TRUE(brick->paired);
  EXPECT_EQ(bluez.callCount("StartDiscovery"), 0);
}

TEST_F(BluetoothSearch, DeviceWithAPropertyOfAnUnexpectedTypeIsSkippedTheOthersCount) {
  bluez.addAdapter();
  // First in path order, paired and named like a brick, but its class is a string.
  const std::string odd = bluez.addDevice("00:16:53:00:00:00", "NXT", kBrickClass, true);
  // The Class property is a number in BlueZ's interface. As text it cannot be read as one, and if
  // that failed the whole listing, the good brick behind it would be lost too.
  bluez.setDevicePropertyAsText(odd, "Class", "0x000804");
  bluez.addDevice("00:16:53:00:00:01", "NXT", kBrickClass, true);
  const auto brick = search(seconds(2));
  ASSERT_TRUE(brick.has_value()) << status.getText();
  EXPECT_EQ(brick->address, "00:16:53:00:00:01");
}

TEST_F(BluetoothSearch, KnownUnpairedBrickIsTakenWhenNoneIsPaired) {
  bluez.addAdapter();
  bluez.addDevice("10:20:30:40:50:60", "Phone", kPhoneClass, true);
  // Class 0 says nothing about the device, so the default name is what identifies it.
  bluez.addDevice("00:16:53:00:00:01", "NXT", 0, false);

  const auto brick = search(seconds(5));
  ASSERT_TRUE(brick.has_value()) << status.getText();
  EXPECT_EQ(brick->address, "00:16:53:00:00:01");
  EXPECT_FALSE(brick->paired);
  EXPECT_EQ(bluez.callCount("StartDiscovery"), 0);
}

TEST_F(BluetoothSearch, BrickThatTurnsUpDuringDiscoveryIsFoundAndDiscoveryStops) {
  bluez.addAdapter();
  // search() blocks, so it runs on another thread while this one changes the mock. `status` is
  // written over there and may be read here only after get() has returned. Should the ASSERT below
  // fail, the future's destructor still waits for the search before the fixture goes.
  auto searching = std::async(std::launch::async, [&] { return search(seconds(30)); });
  // The devices must not appear earlier: a brick known beforehand is taken from the listing, and
  // discovery would not start at all.
  ASSERT_TRUE(bluez.waitForDiscovery(milliseconds(10000)));
  // A device that is no brick turns up first and must not end the search.
  bluez.addDevice("20:30:40:50:60:70", "Headset", kHeadsetClass, false);
  // Named otherwise, with its class arriving after it appeared: found by the class.
  bluez.addDevice("00:16:53:00:00:03", "Rover", kBrickClass, false);

  const auto brick = searching.get();
  ASSERT_TRUE(brick.has_value()) << status.getText();
  EXPECT_EQ(brick->address, "00:16:53:00:00:03");
  EXPECT_EQ(bluez.callCount("SetDiscoveryFilter"), 1);
  EXPECT_EQ(bluez.callCount("StartDiscovery"), 1);
  // Sent without waiting for its answer: it may reach the mock a moment after the search ended.
  EXPECT_TRUE(test_support::pollUntil([&] { return bluez.callCount("StopDiscovery") >= 1; }, milliseconds(5000)));
  // The poll above waits for at least one call; this then rules out a second one made by that
  // time.
  EXPECT_EQ(bluez.callCount("StopDiscovery"), 1);
}

TEST_F(BluetoothSearch, NothingFoundWithinTheTimeOutStopsDiscovery) {
  bluez.addAdapter();
  // A known, paired device that is no brick must neither be returned nor keep discovery from
  // starting.
  bluez.addDevice("10:20:30:40:50:60", "Phone", kPhoneClass, true);

  EXPECT_FALSE(search(seconds(1)).has_value());
  EXPECT_THAT(status.getText(), HasSubstr("no brick in range"));
  EXPECT_EQ(status.getCode(), nFANTOM100::kStatusNoBrickFound);
  EXPECT_EQ(bluez.callCount("StartDiscovery"), 1);
  // Sent without waiting for its answer: it may reach the mock a moment after the search ended.
  EXPECT_TRUE(test_support::pollUntil([&] { return bluez.callCount("StopDiscovery") >= 1; }, milliseconds(5000)));
  EXPECT_EQ(bluez.callCount("StopDiscovery"), 1);
}

// Each reason Bluetooth cannot be asked, or cannot discover, is named as it is, and only when it
// is so; the search for one brick and the listing of every brick say the same.
TEST(BluetoothUnavailable, EachCauseIsTheTrueOneWithWhatToDo) {
  struct Case {
    const char* name;
    MockedBluez::Daemon daemon;
    std::function<void(MockedBluez&)> setUp;  // on the mock, before the search
    std::string cause;                        // empty: no bus at all (at an address nobody listens on)
  };
  // An adapter that is not powered, in this PowerState.
  const auto adapterOff = [](const char* powerState) {
    // Captures the pointer by value, as the returned function is called after adapterOff has
    // returned; the string literals it points to last for the whole program.
    return [powerState](MockedBluez& bluez) {
      bluez.addAdapter();
      bluez.setAdapterPowered(false);
      bluez.setAdapterPowerState(powerState);
    };
  };
  // Only the beginning of the message: the bus daemon's own text follows, then the advice. The
  // loop below recognises this case by comparing with this string and checks both ends instead of
  // the whole.
  const std::string notRunning = "bluetooth: bluetoothd is not running (org.freedesktop.DBus.Error.Spawn.ChildExited: ";
  const Case cases[] = {
      {"no system bus", MockedBluez::Daemon::None, nullptr, ""},
      {"a bus without bluez's service", MockedBluez::Daemon::None, nullptr,
       "bluetooth: bluez is not installed (nothing provides org.bluez on the system bus): Bluetooth needs the bluez "
       "package"},
      {"bluez's service there, bluetoothd stopped", MockedBluez::Daemon::Activatable, nullptr, notRunning},
      {"no adapter", MockedBluez::Daemon::Bluez, nullptr,
       "bluetooth: bluetoothd sees no Bluetooth adapter on this machine"},
      {"the adapter switched off", MockedBluez::Daemon::Bluez, adapterOff("off"),
       "bluetooth: the adapter hci0 is off: switch Bluetooth on: bluetoothctl power on"},
      {"the adapter blocked by rfkill", MockedBluez::Daemon::Bluez, adapterOff("off-blocked"),
       "bluetooth: the adapter hci0 is blocked by rfkill: rfkill unblock bluetooth"},
      {"bluetoothd refuses the discovery, in its own words", MockedBluez::Daemon::Bluez,
       [](MockedBluez& bluez) {
         bluez.addAdapter();
         bluez.failAdapterMethod("StartDiscovery", "", "org.bluez.Error.NotReady", "Resource Not Ready");
       },
       "bluetooth: start discovery: org.bluez.Error.NotReady: Resource Not Ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What kind of daemon is on the bus is settled when the mock is built, so each case builds its
    // own.
    MockedBluez bluez(c.daemon);
    if (!bluez.ready()) GTEST_SKIP() << "no test bus or mock: " << bluez.whyNotReady();
    // Cases without preparation hold nullptr, which makes an empty function; calling that would
    // throw.
    if (c.setUp) c.setUp(bluez);
    // The first two cases both run without a daemon. The empty cause tells them apart: it swaps
    // the address for a socket path that does not exist, so connecting itself fails.
    const bool noBus = c.cause.empty();
    const std::string address = noBus ? "unix:path=/nonexistent/bus" : bluez.busAddress();
    const std::string cause =
        noBus ? "bluetooth: no system bus at unix:path=/nonexistent/bus (No such file or directory), so bluetoothd "
                "cannot be asked: is dbus installed and running?"
              : c.cause;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    nFANTOM100::tStatus found;
    EXPECT_FALSE(findBluetoothBrick(std::chrono::steady_clock::now() + seconds(2), found).has_value());
    nFANTOM100::tStatus listed;
    EXPECT_TRUE(nFANTOM100::listBluetoothBricks(std::chrono::steady_clock::now() + seconds(1), listed).empty());
    // The search and the listing each had a status of their own, so a message left by one cannot
    // pass for the other's.
    for (const nFANTOM100::tStatus* status : {&found, &listed}) {
      SCOPED_TRACE(status == &found ? "search" : "listing");
      if (cause == notRunning) {
        // The spawn error's text is the bus daemon's own.
        EXPECT_THAT(status->getText(), testing::StartsWith(cause));
        EXPECT_THAT(status->getText(), testing::EndsWith("): start it with 'sudo systemctl start bluetooth'"));
      } else {
        EXPECT_EQ(status->getText(), cause);
      }
      EXPECT_TRUE(status->isFatal());
    }
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Every wait of the search ends by the search's own deadline, whichever call bluetoothd leaves
// unanswered: checked on the deadlines each step was given, not on a clock.
TEST(BluetoothSearchDeadlines, ABluetoothdThatNeverAnswersIsNoBrickWithinTheSearchsOwnTime) {
  // A bare bus without a bluetoothd; ScriptedBluez plays that part below and answers just the
  // calls named in the case.
  MockedBluez bus(MockedBluez::Daemon::None);
  if (!bus.ready()) GTEST_SKIP() << "no test bus: " << bus.whyNotReady();
  struct Case {
    const char* name;
    std::set<std::string> answered;
    std::vector<std::string> steps;
    const char* cause;
  };
  const std::vector<std::string> toTheListing = {"connect to the system bus", "GetManagedObjects"};
  const auto and_ = [](std::vector<std::string> steps, std::initializer_list<const char*> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // Each case answers one call more than the one before, so the search gets one step further: the
  // listing alone gives two steps, with the filter three, with StartDiscovery four, and then comes
  // "discover". StopDiscovery is not among the steps, because no wait belongs to it.
  const Case cases[] = {
      {"no call answered", {}, toTheListing, "bluetooth: ask bluetoothd: org.freedesktop.DBus.Error.Timeout"},
      {"the listing answered, the filter not", {"GetManagedObjects"}, and_(toTheListing, {"SetDiscoveryFilter"}),
       "bluetooth: set discovery filter: org.freedesktop.DBus.Error.Timeout"},
      {"StartDiscovery not answered", {"GetManagedObjects", "SetDiscoveryFilter"},
       and_(toTheListing, {"SetDiscoveryFilter", "StartDiscovery"}),
       "bluetooth: start discovery: org.freedesktop.DBus.Error.Timeout"},
      {"StopDiscovery not answered, nor waited for", {"GetManagedObjects", "SetDiscoveryFilter", "StartDiscovery"},
       and_(toTheListing, {"SetDiscoveryFilter", "StartDiscovery", "discover"}),
       "bluetooth: no brick in range"},
  };
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.busAddress().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScriptedBluez bluez(bus.busAddress(), c.answered);
    ASSERT_TRUE(bluez.ready());
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> steps;
    // The observer is given each step's name and the moment its wait would end. It holds a
    // reference to the local `steps`.
    nFANTOM100::setSearchStepObserver(
        [&](const std::string& step, std::chrono::steady_clock::time_point deadline) { steps.emplace_back(step, deadline); });
    // Less than one step's own time, so that each wait must be cut to what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(600);
    nFANTOM100::tStatus status;
    EXPECT_FALSE(findBluetoothBrick(deadline, status).has_value());
    // Removed before `steps` goes out of scope, or a later search would write through a dangling
    // reference.
    nFANTOM100::setSearchStepObserver(nullptr);

    // A call left unanswered has the same code as an empty search; the text alone names the call
    // that got no answer.
    EXPECT_EQ(status.getCode(), nFANTOM100::kStatusNoBrickFound);
    EXPECT_EQ(status.getText(), c.cause);
    std::vector<std::string> names;
    for (const auto& [step, stepDeadline] : steps) {
      names.push_back(step);
      EXPECT_LE(stepDeadline, deadline) << step << " may wait past the search's end";
    }
    EXPECT_EQ(names, c.steps);
    ASSERT_FALSE(steps.empty());
    // The last step is the one that used up the time. Equality shows it was given the search's own
    // end: an earlier moment would give up too soon, a later one would overrun.
    EXPECT_EQ(steps.back().second, deadline) << steps.back().first << " gets all that is left, and no more";
    // Discovery was started in the last case alone, so only there is a StopDiscovery due. It may
    // still be on its way when the search returns, hence the polling.
    if (names.back() == "discover") {
      EXPECT_TRUE(test_support::pollUntil(
          [&] {
            const std::vector<std::string> calls = bluez.calls();
            return std::find(calls.begin(), calls.end(), "StopDiscovery") != calls.end();
          },
          milliseconds(5000)))
          << "StopDiscovery, sent without waiting for its answer, never reached bluetoothd";
    }
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
