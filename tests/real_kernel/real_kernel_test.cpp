// The built program inside the guest, on the real USB stack (a gadget on dummy_hcd, usbfs, udevd,
// libusb's udev backend) and the real Bluetooth stack (bluetoothd, kernel RFCOMM, btvirt).
#include <errno.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "real_kernel/bluez_control.h"
#include "real_kernel/rfcomm_brick.h"
#include "real_kernel/uinput_pad.h"
#include "real_kernel/usb_gadget_brick.h"
#include "support/expected_frames.h"
#include "support/poll_until.h"
#include "support/program_on_terminal.h"

namespace {

using namespace std::chrono_literals;
using real_kernel::RfcommBrick;
using real_kernel::Telegram;
using real_kernel::UsbGadgetBrick;
using test_support::BluetoothPeer;
using test_support::Bytes;
using test_support::ProgramOnTerminal;
using test_support::usbFrames;

// The guest's CPU is emulated and slow: bounds to give up at, never what a passing run waits for.
constexpr std::chrono::milliseconds kPatience = 60s;
// A loss seen at once is reported well within this; one seen only at the next keep-alive comes
// 30 s after the open, which is later.
constexpr std::chrono::milliseconds kNoticeBound = 15s;

constexpr const char* kStartMessage = "Communication start with NXT...\n";
constexpr const char* kLostPrefix = "nxt-drive: lost the brick (";
constexpr const char* kBackLine = "nxt-drive: the brick is back; it was stopped; press a key to drive it\n";
constexpr const char* kStopNotDelivered = "nxt-drive: the stop did not reach the brick, its motors may still be running";

std::string environmentOr(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr ? value : fallback;
}

// What a command printed on stdout, run through the shell.
std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    pclose(pipe);
  }
  return output;
}

// One property's value in `udevadm info --query=property` output; empty where there is none.
std::string propertyValue(const std::string& properties, const std::string& name) {
  const std::string text = "\n" + properties;
  const std::string key = "\n" + name + "=";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return text.substr(start, text.find('\n', start) - start);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// The program on a terminal, with what each scenario asks of it.
class ProgramUnderTest {
 public:
  void start(const std::vector<std::string>& arguments = {}) {
    program = std::make_unique<ProgramOnTerminal>(
        environmentOr("NXT_DRIVE_PATH", "nxt-drive"), std::vector<std::string>{},
        ProgramOnTerminal::Options{ProgramOnTerminal::Input::Terminal, {}, false, false, arguments});
    ASSERT_TRUE(program->started());
  }

  // Starts the program and waits until it holds the brick (`brickTaken` says so) with its
  // terminal raw. The program drops the keys typed so far just after it prints its start line, so
  // a key typed right after the line can be lost; once the brick is taken, that drop is behind it.
  void startDriving(const std::function<bool()>& brickTaken, const std::vector<std::string>& arguments = {}) {
    ASSERT_NO_FATAL_FAILURE(start(arguments));
    ASSERT_TRUE(program->waitForTerminalOutput(kStartMessage, kPatience)) << program->errorOutput();
    ASSERT_TRUE(program->waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ECHO) == 0; }, kPatience));
    ASSERT_TRUE(test_support::pollUntil(brickTaken, kPatience, 10ms)) << "the brick was not taken" << program->errorOutput();
  }

  // Types keys one at a time, each once the brick took the pair before.
  template <typename Brick>
  void typeEachAfterThePairBefore(const Brick& brick, const std::string& keys) {
    const std::size_t before = brick.telegrams().size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      program->type(keys.substr(i, 1));
      ASSERT_TRUE(brick.waitForTelegrams(before + 2 * (i + 1), kPatience)) << "key " << i << program->errorOutput();
    }
  }

  int exitStatus() {
    std::optional<int> status = program->waitForExit(kPatience);
    EXPECT_TRUE(status.has_value()) << "still running";
    return status.value_or(-1);
  }

  std::unique_ptr<ProgramOnTerminal> program;
};

// ---- USB: a gadget on dummy_hcd behind the real USB core, usbfs and udevd.

class UsbBrick : public testing::Test, protected ProgramUnderTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(brick.setupError(), "");
    plugIn();
  }
  // The program goes before the brick: a program that still runs is killed while its brick is there.
  void TearDown() override { program.reset(); }

  void plugIn() {
    std::string error;
    ASSERT_TRUE(brick.plugIn(error)) << error;
  }
  void unplug() {
    std::string error;
    ASSERT_TRUE(brick.unplug(error)) << error;
  }

  void startDriving(const std::vector<std::string>& arguments = {}) {
    ProgramUnderTest::startDriving([this] { return brick.interfaceClaimed(); }, arguments);
  }
  void typeEachAfterThePairBefore(const std::string& keys) { ProgramUnderTest::typeEachAfterThePairBefore(brick, keys); }

  UsbGadgetBrick brick;
};

TEST_F(UsbBrick, DrivesFromKeysAndStopsOnEnterAtTheEndpointsTheControllerGave) {
  // The gadget asked for OUT 0x01 and IN 0x82, as the brick has them; dummy_hcd gives others.
  const std::vector<std::uint8_t> endpoints = brick.hostEndpointAddresses();
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_NE(endpoints, (std::vector<std::uint8_t>{0x01, 0x82})) << "the controller kept the brick's own addresses";
  std::printf("endpoints on the real stack: 0x%02x 0x%02x\n", endpoints[0], endpoints[1]);

  startDriving();
  typeEachAfterThePairBefore("8465\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {-30, 30}, {30, -30}, {0, 0}, {0, 0}}));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nTurn Left\nTurn Right\nStop\nStop\n");
  EXPECT_EQ(program->errorOutput(), "");
}

TEST_F(UsbBrick, ListShowsItsPortNameBatteryAndSerialAndSendsNoMotorCommand) {
  const std::string port = brick.portPath();
  start({"--list"});
  EXPECT_EQ(exitStatus(), 0);
  const std::string output = program->terminalOutput();
  EXPECT_EQ(output.substr(0, output.find('\n') + 1), "usb " + port + "  NXT  7.40 V  serial 001653000001\n") << output;
  EXPECT_TRUE(brick.telegrams().empty()) << "a motor command was sent";
}

// Unplugged and plugged in again: the loss is reported, the same brick is taken back and gets
// the stop, with no key; a key after the line drives it.
TEST_F(UsbBrick, UnplugWithNoKeyIsReportedAndTheReplugGetsTheStopWithNoKey) {
  startDriving();
  typeEachAfterThePairBefore("8");
  unplug();
  ASSERT_TRUE(program->waitForErrorOutput(kLostPrefix, kNoticeBound))
      << "no loss reported while no key was typed: " << program->errorOutput();
  plugIn();
  ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience)) << "the brick back got no stop";
  typeEachAfterThePairBefore("6");
  typeEachAfterThePairBefore("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {30, -30}, {0, 0}}));
}

// The key typed while the brick was away never reaches it: it may have been switched off and on.
TEST_F(UsbBrick, UnplugWithAKeyTypedWhileAwayThenReplugGetsTheStop) {
  startDriving();
  typeEachAfterThePairBefore("8");
  unplug();
  program->type("4");
  ASSERT_TRUE(program->waitForTerminalOutput("Turn Left\n", kPatience));
  ASSERT_TRUE(program->waitForErrorOutput(kLostPrefix, kPatience)) << program->errorOutput();
  plugIn();
  ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience)) << "the brick back got no stop";
  typeEachAfterThePairBefore("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {0, 0}}));
  const std::string errors = program->errorOutput();
  EXPECT_EQ(count(errors, kLostPrefix), 1u) << errors;
  EXPECT_LT(errors.find(kLostPrefix), errors.find(kBackLine)) << errors;
}

TEST_F(UsbBrick, EnterJustAfterAReplugPutsTheStopOnTheRepluggedBrick) {
  startDriving();
  typeEachAfterThePairBefore("8");
  unplug();
  plugIn();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0) << program->errorOutput();
  const std::vector<Telegram> telegrams = brick.telegrams();
  ASSERT_GE(telegrams.size(), 4u);
  EXPECT_EQ(std::vector<Telegram>(telegrams.end() - 2, telegrams.end()), usbFrames({{0, 0}}))
      << "the stop did not reach the re-plugged brick";
}

// Faults of the endpoint itself.
TEST_F(UsbBrick, StalledEndpointEndsWithinTheStopsTimeOutSayingTheMotorsMayRun) {
  startDriving();
  brick.stallAfter(2);
  typeEachAfterThePairBefore("8");
  program->type("\r");
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}}));
  EXPECT_NE(program->errorOutput().find(kStopNotDelivered), std::string::npos) << program->errorOutput();
}

// What usbfs does for programs, as its snoop writes it to the kernel's log (usbfs_snoop), from
// the moment this was made until it goes.
class UsbfsRequests {
 public:
  UsbfsRequests() : log_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (log_ >= 0) lseek(log_, 0, SEEK_END);
    snoop(true);
  }
  ~UsbfsRequests() {
    snoop(false);
    if (log_ >= 0) close(log_);
  }
  UsbfsRequests(const UsbfsRequests&) = delete;
  UsbfsRequests& operator=(const UsbfsRequests&) = delete;

  // The log's records since the last call, one a line.
  std::string read() {
    char record[8192];
    ssize_t length = 0;
    while (log_ >= 0 && ((length = ::read(log_, record, sizeof record)) > 0 || (length < 0 && errno == EPIPE))) {
      if (length > 0) text_.append(record, static_cast<std::size_t>(length));
    }
    return text_;
  }

 private:
  static void snoop(bool on) {
    if (FILE* parameter = fopen("/sys/module/usbcore/parameters/usbfs_snoop", "w")) {
      fputs(on ? "1" : "0", parameter);
      fclose(parameter);
    }
  }
  int log_;
  std::string text_;
};

// The halt is cleared without the kernel's blocking clear (USBDEVFS_CLEAR_HALT): a CLEAR_FEATURE
// control transfer, then the host's data toggle reset (USBDEVFS_RESETEP); the frame after the
// clear arrives once.
TEST_F(UsbBrick, HaltedEndpointIsClearedByAControlTransferAndDrivingGoesOn) {
  startDriving();
  UsbfsRequests usbfs;
  brick.haltAfter(2);
  typeEachAfterThePairBefore("8");
  ASSERT_TRUE(brick.waitForHalted(kPatience)) << "FunctionFS did not halt the endpoint";
  typeEachAfterThePairBefore("4\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {-30, 30}, {0, 0}}));
  EXPECT_EQ(program->errorOutput(), "");
  const std::string requests = usbfs.read();
  ASSERT_NE(requests.find("SUBMITURB"), std::string::npos) << "usbfs snooped nothing:\n" << requests;
  EXPECT_EQ(requests.find("CLEAR_HALT"), std::string::npos) << requests;
  EXPECT_EQ(count(requests, "RESETEP"), 1u) << requests;
}

// The project's rule, and only it, tags the brick's USB device for the user at the seat; its
// interface, which has no node to open, is not tagged.
TEST_F(UsbBrick, UdevRuleTagsTheBricksDeviceForTheSeat) {
  const std::string rule = environmentOr("NXT_UDEV_RULE", "/etc/udev/rules.d/70-nxt-brick.rules");
  const std::string aside = rule + ".aside";
  const auto expectTagged = [&](bool tagged) {
    ASSERT_EQ(system("udevadm control --reload"), 0);
    unplug();
    plugIn();
    const std::string node = brick.deviceNode();
    const std::string device = commandOutput("udevadm info --query=property --name=" + node);
    ASSERT_EQ(propertyValue(device, "DEVNAME"), node) << device;
    EXPECT_EQ(propertyValue(device, "DEVTYPE"), "usb_device") << device;
    EXPECT_EQ(propertyValue(device, "CURRENT_TAGS").find(":uaccess:") != std::string::npos, tagged) << device;
    const std::string interface =
        commandOutput("udevadm info --query=property --path=/sys/bus/usb/devices/" + brick.portPath() + ":1.0");
    ASSERT_EQ(propertyValue(interface, "DEVTYPE"), "usb_interface") << interface;
    EXPECT_EQ(propertyValue(interface, "CURRENT_TAGS").find(":uaccess:"), std::string::npos) << interface;
  };
  {
    SCOPED_TRACE("with the rule");
    expectTagged(true);
  }
  ASSERT_EQ(rename(rule.c_str(), aside.c_str()), 0);
  {
    SCOPED_TRACE("without the rule");
    expectTagged(false);
  }
  ASSERT_EQ(rename(aside.c_str(), rule.c_str()), 0);
  ASSERT_EQ(system("udevadm control --reload"), 0);
}

// ---- A gamepad made through uinput, behind the real input core, evdev and udevd, beside the USB brick.

class PadOnTheRealInputCore : public UsbBrick {
 protected:
  // A pad plugged in, once udevd has processed it (the program takes pads udev marks as such).
  std::unique_ptr<real_kernel::UinputPad> plugInPad(const real_kernel::UinputPadModel& model) {
    auto pad = std::make_unique<real_kernel::UinputPad>(model);
    EXPECT_EQ(pad->setupError(), "");
    EXPECT_TRUE(test_support::pollUntil([&] { return !pad->eventNode().empty(); }, kPatience, 10ms));
    EXPECT_EQ(system("udevadm settle --timeout=30"), 0);
    return pad;
  }
  static std::vector<real_kernel::UinputEvent> stick(int x, int y) { return {{EV_ABS, ABS_X, x}, {EV_ABS, ABS_Y, y}}; }
};

// 300 keys of 8, the stick pushed right while the program is busy with them, then 5: the stick's
// event, read after the 5, is older than the stop and never undoes it.
TEST_F(PadOnTheRealInputCore, AStickEventQueuedBeforeAStopNeverUndoesIt) {
  std::unique_ptr<real_kernel::UinputPad> pad = plugInPad({});
  startDriving({"--gamepad"});
  program->type(std::string(300, '8'));
  ASSERT_TRUE(pad->send(stick(32767, 0)));
  program->type("5");
  ASSERT_TRUE(program->waitForTerminalOutput("Foward\nStop\n", kPatience));
  ASSERT_TRUE(program->waitForKeysRead(kPatience));
  // The 5's stop on the brick, so that x's pair cannot be merged into it.
  ASSERT_TRUE(test_support::pollUntil(
      [&] {
        const std::vector<Telegram> frames = brick.telegrams();
        return frames.size() >= 2 && std::vector<Telegram>(frames.end() - 2, frames.end()) == usbFrames({{0, 0}});
      },
      kPatience, 10ms));
  ASSERT_TRUE(pad->send(stick(32767, -200)));  // still held right
  const std::size_t before = brick.telegrams().size();
  program->type("x");  // re-sends the state it has: the stop, after any stick pair
  ASSERT_TRUE(brick.waitForTelegrams(before + 2, kPatience));
  program->type("\r");
  EXPECT_EQ(exitStatus(), 0);
  const std::vector<Telegram> frames = brick.telegrams();
  ASSERT_GE(frames.size(), 6u);
  EXPECT_EQ(std::vector<Telegram>(frames.end() - 6, frames.end()), usbFrames({{0, 0}, {0, 0}, {0, 0}}));
  for (const Telegram& frame : frames) EXPECT_NE(frame, usbFrames({{30, -30}})[0]) << "the stick drove after the 5";
}

// Wired pads have no unique id: another model plugged into the lost pad's port has its physical
// path, and is another pad all the same.
TEST_F(PadOnTheRealInputCore, AnotherModelOnTheLostPadsPortIsAnotherPad) {
  std::unique_ptr<real_kernel::UinputPad> pad = plugInPad({});
  startDriving({"--gamepad"});
  pad.reset();
  ASSERT_TRUE(program->waitForErrorOutput("nxt-drive: lost the gamepad Uinput Pad", kPatience)) << program->errorOutput();
  real_kernel::UinputPadModel otherModel;
  otherModel.name = "Other Model";
  otherModel.product = 0x02ea;
  std::unique_ptr<real_kernel::UinputPad> other = plugInPad(otherModel);
  ASSERT_TRUE(program->waitForErrorOutput("nxt-drive: another gamepad ignored: Other Model (", kPatience))
      << program->errorOutput();
  ASSERT_TRUE(other->send(stick(32767, 0)));
  typeEachAfterThePairBefore("4");
  typeEachAfterThePairBefore("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{0, 0}, {-30, 30}, {0, 0}}));
  EXPECT_EQ(program->errorOutput().find("gamepad back"), std::string::npos) << program->errorOutput();
}

// ---- Bluetooth: the brick's controller (hci1 of btvirt) behind the real bluetoothd and RFCOMM.

constexpr const char* kComputerController = "hci0";
constexpr const char* kBrickController = "hci1";

// The packets of a run of pairs as the brick reads them, without the length header: the first
// port's frame without a reply, then the second port's with one.
std::vector<Bytes> bluetoothPairsOn(std::uint8_t first, std::uint8_t second,
                                    std::initializer_list<std::pair<std::int8_t, std::int8_t>> powers) {
  std::vector<Bytes> all;
  for (auto [one, other] : powers) {
    all.push_back(test_support::usbFrame(first, one));
    Bytes confirmed = test_support::usbFrame(second, other);
    confirmed[0] = 0x00;  // direct command, reply wanted
    all.push_back(confirmed);
  }
  return all;
}

// Port A's frame, then port C's.
std::vector<Bytes> bluetoothPairs(std::initializer_list<std::pair<std::int8_t, std::int8_t>> powersAC) {
  return bluetoothPairsOn(test_support::kPortA, test_support::kPortC, powersAC);
}

bool isStop(const Bytes& telegram) { return telegram.size() > 3 && telegram[1] == 0x04 && telegram[3] == 0; }
// GETOUTPUTSTATE: a stop sent while an earlier reply is owed is confirmed by it instead.
bool asksForState(const Bytes& telegram) { return telegram.size() > 1 && telegram[1] == 0x06; }

// Whether a frame asks for a reply depends on whether the reply to the pair before had reached the
// program when the next key came: if not, the frame asks for none and GETOUTPUTSTATE confirms it.
// The brick's having the frames is all the scenarios can wait for on the real stack, so frames are
// compared without that flag; the socket-pair tests pin both ways down.
std::vector<Bytes> withoutReplyFlag(std::vector<Bytes> telegrams) {
  for (Bytes& telegram : telegrams) telegram.at(0) |= 0x80;
  return telegrams;
}

std::string firstLineOf(const std::string& text) { return text.substr(0, text.find('\n')); }

class BluetoothBrick : public testing::Test, protected ProgramUnderTest {
 protected:
  static void SetUpTestSuite() { agent = new real_kernel::PinAgent; }
  static void TearDownTestSuite() {
    delete agent;
    agent = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(agent->setupError(), "");
    // The guest makes the virtual controllers again when the tool behind them ended; it says so.
    ASSERT_TRUE(test_support::pollUntil([] { return access("/run/controllers-up", F_OK) == 0; },
                                        std::chrono::seconds(120), std::chrono::milliseconds(100)))
        << "the guest's virtual Bluetooth controllers did not come back";
    std::string error;
    address = real_kernel::controllerAddress(kBrickController, error);
    ASSERT_FALSE(address.empty()) << error;
    brick = std::make_unique<RfcommBrick>(address, [this](const Bytes& telegram, std::size_t number) {
      if (replies == Replies::CloseAtTheSecond && number == 1) return BluetoothPeer::Answer::Close;
      const bool answer = replies == Replies::All || replies == Replies::CloseAtTheSecond ||
                          (replies == Replies::AllButTheStop && !isStop(telegram) && !asksForState(telegram)) ||
                          (replies == Replies::AllButTheFirstPair && number != kFirstPairsEnd);
      return answer ? BluetoothPeer::Answer::AtOnce : BluetoothPeer::Answer::Never;
    });
    ASSERT_EQ(brick->setupError(), "");
  }
  void TearDown() override {
    program.reset();
    brick.reset();
  }

  void startDriving(const std::vector<std::string>& arguments = {}) {
    const std::size_t connections = brick->connections();
    ProgramUnderTest::startDriving([this, connections] { return brick->connections() > connections; }, arguments);
  }
  void typeEachAfterThePairBefore(const std::string& keys) { ProgramUnderTest::typeEachAfterThePairBefore(*brick, keys); }

  static real_kernel::PinAgent* agent;
  // Which telegrams that want a reply get one.
  // CloseAtTheSecond: every connection is closed at its second telegram instead of an answer.
  enum class Replies { All, AllButTheStop, AllButTheFirstPair, None, CloseAtTheSecond };
  static constexpr std::size_t kFirstPairsEnd = 1;  // port C's frame of the first pair
  std::atomic<Replies> replies{Replies::All};
  std::string address;
  std::unique_ptr<RfcommBrick> brick;
};

real_kernel::PinAgent* BluetoothBrick::agent = nullptr;

TEST_F(BluetoothBrick, FoundByADiscoveryAndDrivenOverRfcomm) {
  std::string error;
  ASSERT_TRUE(real_kernel::forgetDevice(kComputerController, address, error)) << error;
  startDriving();
  typeEachAfterThePairBefore("8\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairs({{-30, -30}, {0, 0}})));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nStop\n");
  EXPECT_EQ(program->errorOutput(), "");
  EXPECT_EQ(real_kernel::devicePaired(kComputerController, address), false) << "bluetoothd does not know the brick";
}

TEST_F(BluetoothBrick, PairedWithThePinIsListedAsPairedAndDriven) {
  std::string error;
  ASSERT_TRUE(real_kernel::forgetDevice(kComputerController, address, error)) << error;
  const int pinRequestsBefore = agent->pinRequests();
  ASSERT_TRUE(real_kernel::pairDevice(kComputerController, address, error)) << error;
  ASSERT_EQ(real_kernel::devicePaired(kComputerController, address), true);
  EXPECT_GT(agent->pinRequests(), pinRequestsBefore) << "paired without a PIN: the brick's controller has SSP on";

  start({"--list"});
  EXPECT_EQ(exitStatus(), 0);
  const std::string listed = program->terminalOutput();
  const std::size_t line = listed.find("bluetooth " + address + " ");
  ASSERT_NE(line, std::string::npos) << listed;
  const std::string entry = firstLineOf(listed.substr(line));
  EXPECT_TRUE(entry.size() > 6 && entry.compare(entry.size() - 6, 6, "paired") == 0) << listed;

  startDriving();
  typeEachAfterThePairBefore("8\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairs({{-30, -30}, {0, 0}})));
  EXPECT_EQ(program->errorOutput(), "");
}

TEST_F(BluetoothBrick, UnconfirmedStopSaysTheMotorsMayStillRun) {
  replies = Replies::AllButTheStop;
  startDriving();
  typeEachAfterThePairBefore("8");
  program->type("\r");
  ASSERT_TRUE(brick->waitForTelegrams(4, kPatience));
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairs({{-30, -30}, {0, 0}})));
  EXPECT_NE(program->errorOutput().find(kStopNotDelivered), std::string::npos) << program->errorOutput();
}

// Motors on B and C mounted backwards: B's frame, then C's asking for the reply that confirms the
// pair; the stop is confirmed by C's reply, or not at all.
TEST_F(BluetoothBrick, MotorsOnOtherPortsAreDrivenAndTheStopConfirmedByTheSecondPortsReply) {
  const std::vector<std::string> options = {"--motors", "BC", "--reverse"};
  startDriving(options);
  typeEachAfterThePairBefore("8\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairsOn(test_support::kPortB, test_support::kPortC, {{30, 30}, {0, 0}})));
  EXPECT_EQ(program->errorOutput(), "");

  replies = Replies::AllButTheStop;
  startDriving(options);
  typeEachAfterThePairBefore("4");
  program->type("\r");
  ASSERT_TRUE(brick->waitForTelegrams(8, kPatience));
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairsOn(test_support::kPortB, test_support::kPortC, {{30, 30}, {0, 0}, {30, -30}, {0, 0}})));
  EXPECT_NE(program->errorOutput().find(kStopNotDelivered), std::string::npos) << program->errorOutput();
}

// The brick leaves out the first pair's reply: that pair alone is reported; the next one goes with
// its frames asking for no reply and is confirmed by the powers the brick reports for A and C.
TEST_F(BluetoothBrick, OneReplyLeftOutCostsOnlyItsOwnPair) {
  replies = Replies::AllButTheFirstPair;
  startDriving();
  typeEachAfterThePairBefore("864\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()),
            withoutReplyFlag(bluetoothPairs({{-30, -30}, {30, -30}, {-30, 30}, {0, 0}})));
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: sending to the brick failed: the brick did not answer in time (bluetooth: " + address +
                " is not answering: no reply within 1 s)\n");
}

// The brick closes the connection: the program says so, connects again and sends the stop.
struct Closing {
  const char* name;
  bool replyOwed;  // the brick took a pair and closes instead of answering it
};

class BluetoothBrickClosing : public BluetoothBrick, public testing::WithParamInterface<Closing> {};

TEST_P(BluetoothBrickClosing, FirstLineNamesTheClose) {
  startDriving();
  typeEachAfterThePairBefore("8");
  if (GetParam().replyOwed) {
    replies = Replies::None;
    typeEachAfterThePairBefore("4");
  }
  brick->closeConnection();
  ASSERT_TRUE(program->waitForErrorOutput("\n", kPatience));
  const std::string first = firstLineOf(program->errorOutput());
  EXPECT_EQ(first.rfind(kLostPrefix, 0), 0u) << program->errorOutput();
  EXPECT_EQ(first.find("did not answer in time"), std::string::npos) << program->errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Moments, BluetoothBrickClosing,
                         testing::Values(Closing{"Idle", false}, Closing{"WithAReplyOwed", true}),
                         [](const testing::TestParamInfo<Closing>& info) { return std::string(info.param.name); });

TEST_F(BluetoothBrick, ClosedConnectionIsConnectedAgainAndGetsTheStop) {
  startDriving();
  typeEachAfterThePairBefore("8");
  brick->closeConnection();
  ASSERT_TRUE(program->waitForErrorOutput(kLostPrefix, kPatience)) << program->errorOutput();
  ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
  ASSERT_TRUE(brick->waitForConnections(2, kPatience));
  ASSERT_TRUE(brick->waitForTelegrams(4, kPatience)) << "the brick back got no stop";
  typeEachAfterThePairBefore("6");
  typeEachAfterThePairBefore("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})));
}

// ---- The kernel's RFCOMM TTY: `rfcomm bind` makes /dev/rfcomm0 for the brick, and the program
// drives it through that port; the kernel connects at the open.

class SerialPortBrick : public BluetoothBrick {
 protected:
  void SetUp() override {
    if (std::system("command -v rfcomm > /dev/null") != 0) GTEST_SKIP() << "rfcomm (from bluez) is not installed";
    ASSERT_NO_FATAL_FAILURE(BluetoothBrick::SetUp());
    brick->answersDeviceInfo();
    ASSERT_EQ(std::system(("rfcomm bind 0 " + address + " 1").c_str()), 0) << "rfcomm bind";
    ASSERT_TRUE(test_support::pollUntil([] { return access(kPort, F_OK) == 0; }, kPatience, 10ms))
        << kPort << " did not appear";
  }
  void TearDown() override {
    BluetoothBrick::TearDown();
    if (access(kPort, F_OK) == 0) {
      EXPECT_EQ(std::system("rfcomm release 0"), 0);
    }
  }
  static constexpr const char* kPort = "/dev/rfcomm0";
};

TEST_F(SerialPortBrick, RfcommBindThenDrivenThroughTheKernelsTty) {
  startDriving({"--brick", kPort});
  typeEachAfterThePairBefore("8\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairs({{-30, -30}, {0, 0}})));
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nStop\n");
  EXPECT_EQ(program->errorOutput(), "");
}

TEST_F(SerialPortBrick, TheBrickClosingTheLinkHangsThePortUpAndTheBrickBackGetsTheStop) {
  startDriving({"--brick", kPort});
  typeEachAfterThePairBefore("8");
  brick->closeConnection();
  const std::string lost = "nxt-drive: lost the brick (serial: read replies from " + std::string(kPort) +
                           ": the port hung up (the Bluetooth link closed or could not be made))";
  ASSERT_TRUE(program->waitForErrorOutput(lost, kPatience)) << program->errorOutput();
  ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
  ASSERT_TRUE(brick->waitForTelegrams(4, kPatience)) << "the brick back got no stop";
  typeEachAfterThePairBefore("6");
  typeEachAfterThePairBefore("\r");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(withoutReplyFlag(brick->telegrams()), withoutReplyFlag(bluetoothPairs({{-30, -30}, {0, 0}, {30, -30}, {0, 0}})));
}

// The port opens without the brick, which is off: the program does not count it as open, and
// sends it nothing to drive.
TEST_F(SerialPortBrick, TheBrickOffAtTheStartIsNotOpen) {
  brick.reset();
  start({"--brick", kPort});
  EXPECT_EQ(exitStatus(), 1);
  const std::string errors = program->errorOutput();
  EXPECT_EQ(errors.rfind("nxt-drive: cannot open the brick: ", 0), 0u) << errors;
  EXPECT_NE(errors.find("(serial: "), std::string::npos) << errors;
  EXPECT_EQ(count(errors, "\n"), 1u) << errors;
}

// A brick at the edge of range that accepts every connection and closes it at its second
// telegram: Enter ends the program after the stop's second, saying the stop did not reach it.
TEST_F(BluetoothBrick, ABrickThatClosesEveryConnectionLetsEnterEndTheProgram) {
  startDriving();
  replies = Replies::CloseAtTheSecond;
  program->type("8");
  ASSERT_TRUE(program->waitForErrorOutput(kLostPrefix, kPatience)) << program->errorOutput();
  ASSERT_TRUE(program->waitForErrorOutput(kBackLine, kPatience)) << program->errorOutput();
  program->type("\r");
  EXPECT_EQ(exitStatus(), 1);
  const std::string errors = program->errorOutput();
  EXPECT_LE(brick->connections(), 15u) << errors;
  EXPECT_LE(count(errors, kLostPrefix) + count(errors, "is back"), 3u) << errors;
  EXPECT_NE(errors.find(kStopNotDelivered), std::string::npos) << errors;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
