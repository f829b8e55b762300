// The built program on a pseudo-terminal of its own, driving a brick behind a serial port that is
// another pseudo-terminal, with a scripted brick on its master side.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/bluetooth_peer.h"
#include "support/expected_frames.h"
#include "support/poll_until.h"
#include "support/program_on_terminal.h"

namespace {

using test_support::BluetoothPeer;
using test_support::Bytes;
using test_support::ProgramOnTerminal;
using testing::HasSubstr;

// The bytes a process has read so far, from any descriptor (the kernel's rchar).
long long bytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string field;
  long long count = -1;
  while (io >> field >> count) {
    if (field == "rchar:") return count;
  }
  return -1;
}

constexpr std::chrono::milliseconds kPatience{10000};
constexpr std::chrono::milliseconds kHangUpPatience{2000};
constexpr const char* kCannotHangUp =
    "SKIPPED: hanging up a pseudo-terminal (TIOCVHANGUP) needs CAP_SYS_ADMIN; run as root for this test";
const Bytes kAddress = {0x00, 0x16, 0x53, 0x0A, 0x0B, 0x0C};
const Bytes kOtherAddress = {0x00, 0x16, 0x53, 0x0D, 0x0E, 0x0F};
const Bytes kGetDeviceInfo = {0x01, 0x9B};

Bytes telegram(std::uint8_t port, std::int8_t power, bool replyWanted) {
  Bytes bytes = test_support::outputCommand(port, power);
  bytes.insert(bytes.begin(), replyWanted ? 0x00 : 0x80);
  return bytes;
}

// A pair as the brick receives it: port A's frame asks for no reply, port C's for one.
std::vector<Bytes> pair(std::int8_t a, std::int8_t c) {
  return {telegram(test_support::kPortA, a, false), telegram(test_support::kPortC, c, true)};
}

// The final stop as the brick gets it after `before`: the stop pair; or, when it was typed while
// the reply to the pair before was still on its way (a pseudo-terminal passes the reply on a
// moment after the brick wrote it), the pair asking no reply, then the powers asked for on A and C.
std::vector<Bytes> withTheFinalStop(std::vector<Bytes> before, const std::vector<Bytes>& seen) {
  const std::vector<Bytes> askingNone = {telegram(test_support::kPortA, 0, false),
                                         telegram(test_support::kPortC, 0, false),
                                         {0x00, 0x06, test_support::kPortA},
                                         {0x00, 0x06, test_support::kPortC}};
  const bool whileOwed = seen.size() == before.size() + askingNone.size() &&
                         std::equal(askingNone.begin(), askingNone.end(), seen.begin() + before.size());
  const std::vector<Bytes> stop = whileOwed ? askingNone : pair(0, 0);
  before.insert(before.end(), stop.begin(), stop.end());
  return before;
}

std::vector<Bytes> concat(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (const std::vector<Bytes>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each telegram with its 2-byte length in front, low byte first, as the wire carries it.
Bytes framed(const std::vector<Bytes>& telegrams) {
  Bytes wire;
  for (const Bytes& t : telegrams) {
    wire.push_back(static_cast<std::uint8_t>(t.size() & 0xFF));
    wire.push_back(static_cast<std::uint8_t>(t.size() >> 8));
    wire.insert(wire.end(), t.begin(), t.end());
  }
  return wire;
}

bool isStopEnd(const Bytes& t) { return t == telegram(test_support::kPortC, 0, true); }

// A pseudo-terminal as the serial port: the program opens its slave by its path; the test holds the
// slave open too, to read its settings and to hang it up as rfcomm does when the link ends.
class PtyPort {
 public:
  PtyPort() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    // Neither end goes to the program: it opens the port by its path, as a user's program does.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    master_.reset(master);
    held_.reset(slave);
    path_ = ttyname(slave);
    // A port that echoes nothing, as a serial line does, but cooked otherwise: while nobody has it
    // raw (around a hang-up) a reply on its way must not come back to the brick as an echo.
    tcgetattr(slave, &settings_);
    settings_.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
    tcsetattr(slave, TCSANOW, &settings_);
  }
  const std::string& path() const { return path_; }
  common::UniqueFd takeMaster() { return std::move(master_); }

  // TIOCVHANGUP: every open file of the port is hung up, the program's too; the test's own is
  // opened again at once, so the master never sees the port unopened.
  // A hang-up discards what the port holds unread, so the brick's bytes written before it are
  // read first, as on a link whose last bytes arrived before it closed. They reach the port a moment
  // after they are written: first seen waiting there, then read (or read before they were seen, and
  // long gone once the patience is over). A pseudo-terminal's settings go back to the kernel's at a
  // hang-up: the test's own are set again.
  void hangUp() {
    bool seen = false;
    test_support::pollUntil(
        [&] {
          const int waiting = unread();
          seen = seen || waiting > 0;
          return seen && waiting == 0;
        },
        kHangUpPatience);
    std::lock_guard<std::mutex> lock(mutex_);
    hungUp_ = ioctl(held_.get(), TIOCVHANGUP) == 0;
    held_.reset(open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    tcsetattr(held_.get(), TCSANOW, &settings_);
  }
  // Whether the last hang-up was made (the ioctl needs CAP_SYS_ADMIN).
  bool hungUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hungUp_;
  }
  // Whether this process may hang a pseudo-terminal up: tried on one of its own.
  static bool canHangUp() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    const bool made = ioctl(slave, TIOCVHANGUP) == 0;
    close(slave);
    close(master);
    return made;
  }
  termios settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    termios t{};
    tcgetattr(held_.get(), &t);
    return t;
  }
  // The bytes the port holds that its reader has not read yet.
  int unread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    ioctl(held_.get(), FIONREAD, &count);
    return count;
  }

 private:
  mutable std::mutex mutex_;
  common::UniqueFd master_, held_;
  std::string path_;
  termios settings_{};
  bool hungUp_ = false;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

BluetoothPeer::Answer atOnce(const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; }

class SerialPortBrick : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(port.path().empty()) << "no pseudo-terminal: " << std::strerror(errno);
    before = port.settings();
  }

  std::unique_ptr<BluetoothPeer> brick(BluetoothPeer::Policy policy = atOnce, const Bytes& address = kAddress) {
    auto peer = std::make_unique<BluetoothPeer>(port.takeMaster(), std::move(policy));
    if (!address.empty()) peer->answersDeviceInfo("NXT", address);
    peer->hangsUpWith([this] { port.hangUp(); });
    return peer;
  }

  std::unique_ptr<ProgramOnTerminal> start(std::vector<std::string> arguments = {}) {
    ProgramOnTerminal::Options options;
    options.arguments = arguments.empty() ? std::vector<std::string>{"--brick", port.path()} : arguments;
    // No bluetoothd to ask: the port is the only way to the brick.
    return std::make_unique<ProgramOnTerminal>(NXT_DRIVE_PATH, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"},
                                               options);
  }

  // Waits for the brick to have `count` telegrams, and for the program to wait for what comes next.
  void waitFor(BluetoothPeer& peer, std::size_t count) {
    ASSERT_TRUE(peer.waitForTelegrams(count, kPatience)) << "telegrams so far: " << peer.telegrams().size();
  }

  PtyPort port;
  termios before{};
};

TEST_F(SerialPortBrick, DrivesTheBrickBehindThePortAndGivesItsSettingsBack) {
  auto peer = brick();
  auto program = start();
  waitFor(*peer, 1);
  EXPECT_FALSE(sameSettings(port.settings(), before)) << "the port is raw while the program has it";
  program->type("8");
  waitFor(*peer, 3);
  program->type("4");
  waitFor(*peer, 5);
  program->type("\r");
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(0));
  const std::vector<Bytes> expected =
      withTheFinalStop(concat({{kGetDeviceInfo}, pair(-30, -30), pair(-30, 30)}), peer->telegrams());
  EXPECT_EQ(peer->telegrams(), expected);
  EXPECT_EQ(peer->received(), framed(expected)) << "every frame byte for byte, with its length header";
  EXPECT_EQ(program->errorOutput(), "");
  EXPECT_THAT(program->terminalOutput(), HasSubstr("Communication start with NXT...\nFoward\nTurn Left\nStop\n"));
  EXPECT_TRUE(sameSettings(port.settings(), before)) << "the port's settings as they were";
}

TEST_F(SerialPortBrick, ASignalStopsTheBrickAndGivesThePortItsSettingsBack) {
  auto peer = brick();
  auto program = start();
  waitFor(*peer, 1);
  program->type("8");
  waitFor(*peer, 3);
  program->sendSignal(SIGTERM);
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(128 + SIGTERM));
  EXPECT_EQ(peer->telegrams(), withTheFinalStop(concat({{kGetDeviceInfo}, pair(-30, -30)}), peer->telegrams()));
  EXPECT_TRUE(sameSettings(port.settings(), before)) << "the port's settings as they were";
}

TEST_F(SerialPortBrick, AStopTheBrickNeverConfirmsIsOneLineAndStatusOne) {
  auto peer = brick([](const Bytes& t, std::size_t) {
    return isStopEnd(t) ? BluetoothPeer::Answer::Never : BluetoothPeer::Answer::AtOnce;
  });
  auto program = start();
  waitFor(*peer, 1);
  program->type("\r");
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(1));
  EXPECT_EQ(peer->telegrams(), concat({{kGetDeviceInfo}, pair(0, 0)}));
  EXPECT_EQ(program->errorOutput(),
            "nxt-drive: the stop did not reach the brick, its motors may still be running: the brick did not answer "
            "in time (serial: " + port.path() + " is not answering: no reply within 1 s)\n");
  EXPECT_TRUE(sameSettings(port.settings(), before));
}

TEST_F(SerialPortBrick, AReplySplitByteByByteConfirmsItsPair) {
  auto peer = brick([](const Bytes& t, std::size_t) {
    return t == telegram(test_support::kPortC, -30, true) ? BluetoothPeer::Answer::Never
                                                          : BluetoothPeer::Answer::AtOnce;
  });
  auto program = start();
  waitFor(*peer, 1);
  program->type("8");
  waitFor(*peer, 3);
  // Each byte on its own, once the program has read the one before. A byte written to the
  // pseudo-terminal reaches the port a moment later, so an empty port alone does not tell that it
  // was read: the program's own count of bytes read does.
  for (std::uint8_t byte : Bytes{0x03, 0x00, 0x02, 0x04, 0x00}) {
    const long long before = bytesReadBy(program->pid());
    ASSERT_GE(before, 0) << "no /proc/PID/io";
    peer->sendRaw({byte});
    ASSERT_TRUE(test_support::pollUntil(
        [&] { return bytesReadBy(program->pid()) > before && port.unread() == 0; }, kPatience));
  }
  program->type("\r");
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(0));
  // Had the reply not counted, the stop would go out while one is owed, checked by GETOUTPUTSTATE.
  EXPECT_EQ(peer->telegrams(), concat({{kGetDeviceInfo}, pair(-30, -30), pair(0, 0)}));
  EXPECT_EQ(program->errorOutput(), "");
}

TEST_F(SerialPortBrick, TheFinalStopsReplyThenAHangUpEndsZero) {
  auto peer = brick([](const Bytes& t, std::size_t) {
    return isStopEnd(t) ? BluetoothPeer::Answer::AndHangUp : BluetoothPeer::Answer::AtOnce;
  });
  auto program = start();
  waitFor(*peer, 1);
  program->type("\r");
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(0));
  EXPECT_EQ(peer->telegrams(), concat({{kGetDeviceInfo}, pair(0, 0)}));
  EXPECT_EQ(program->errorOutput(), "");
}

TEST_F(SerialPortBrick, ABadLengthThenAReplySendsTheStopAgainAndItsReplyEndsZero) {
  bool garbled = false;
  std::unique_ptr<BluetoothPeer> peer;
  peer = brick([&](const Bytes& t, std::size_t) {
    if (!isStopEnd(t) || garbled) return BluetoothPeer::Answer::AtOnce;
    garbled = true;
    return BluetoothPeer::Answer::Never;
  });
  peer->onTelegram([&](const Bytes& t) {
    // A length of 0, then a valid reply, in one write: the reply must not count.
    if (isStopEnd(t) && peer->telegrams().size() == 3) peer->sendRaw({0x00, 0x00, 0x03, 0x00, 0x02, 0x04, 0x00});
  });
  auto program = start();
  waitFor(*peer, 1);
  program->type("\r");
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(0));
  EXPECT_EQ(peer->telegrams(), concat({{kGetDeviceInfo}, pair(0, 0), pair(0, 0)}));
  EXPECT_EQ(program->errorOutput(), "");
  EXPECT_TRUE(sameSettings(port.settings(), before));
}

TEST_F(SerialPortBrick, AHangUpWhileDrivingIsALossAndTheBrickBackGetsTheStopThenAKeyDrives) {
  if (!PtyPort::canHangUp()) GTEST_SKIP() << kCannotHangUp;
  auto peer = brick();
  auto program = start();
  waitFor(*peer, 1);
  program->type("8");
  waitFor(*peer, 3);
  port.hangUp();
  ASSERT_TRUE(port.hungUp());
  const std::string lossLine = "nxt-drive: lost the brick (serial: read replies from " + port.path() +
                               ": the port hung up (the Bluetooth link closed or could not be made)); waiting for "
                               "it to come back; Enter quits\n";
  ASSERT_TRUE(program->waitForErrorOutput(lossLine, kPatience)) << program->errorOutput();
  const std::string backLine = "nxt-drive: the brick is back; it was stopped; press a key to drive it\n";
  ASSERT_TRUE(program->waitForErrorOutput(backLine, kPatience)) << program->errorOutput();
  waitFor(*peer, 6);
  program->type("6");
  waitFor(*peer, 8);
  program->type("\r");
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(0));
  EXPECT_EQ(peer->telegrams(),
            withTheFinalStop(concat({{kGetDeviceInfo}, pair(-30, -30), {kGetDeviceInfo}, pair(0, 0), pair(30, -30)}),
                             peer->telegrams()));
  EXPECT_EQ(program->errorOutput(), lossLine + backLine);
  EXPECT_TRUE(sameSettings(port.settings(), before));
}

TEST_F(SerialPortBrick, ABrickWithAnotherAddressAfterAHangUpIsNotDriven) {
  if (!PtyPort::canHangUp()) GTEST_SKIP() << kCannotHangUp;
  auto peer = brick();
  auto program = start();
  waitFor(*peer, 1);
  program->type("8");
  waitFor(*peer, 3);
  peer->answersDeviceInfo("NXT", kOtherAddress);
  port.hangUp();
  ASSERT_TRUE(port.hungUp());
  // Asked twice more: looked at, and not taken.
  waitFor(*peer, 5);
  program->type("8");
  program->type("\r");
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(1));
  const std::vector<Bytes> telegrams = peer->telegrams();
  for (std::size_t i = 3; i < telegrams.size(); ++i) {
    EXPECT_EQ(telegrams[i], kGetDeviceInfo) << "telegram " << i << " after the hang-up";
  }
  EXPECT_THAT(program->errorOutput(), HasSubstr("the stop did not reach the brick, its motors may still be running"));
  EXPECT_THAT(program->errorOutput(), testing::Not(HasSubstr("is back")));
}

TEST_F(SerialPortBrick, ASecondProgramOnTheSamePortIsBusyAndWritesNothing) {
  auto peer = brick();
  auto first = start();
  waitFor(*peer, 1);
  auto second = start();
  EXPECT_EQ(second->waitForExit(kPatience), std::optional<int>(1));
  EXPECT_EQ(second->errorOutput(), "nxt-drive: cannot open the brick: the brick is busy: another program holds it; "
                                   "close that program and try again (serial: open " + port.path() +
                                       ": another program has it open)\n");
  first->type("\r");
  EXPECT_EQ(first->waitForExit(kPatience), std::optional<int>(0));
  EXPECT_EQ(peer->telegrams(), concat({{kGetDeviceInfo}, pair(0, 0)}));
  EXPECT_TRUE(sameSettings(port.settings(), before));
}

TEST_F(SerialPortBrick, ABrickThatNeverAnswersAtTheOpenIsNotOpen) {
  auto peer = brick(atOnce, {});
  auto program = start();
  EXPECT_EQ(program->waitForExit(kPatience), std::optional<int>(1));
  EXPECT_EQ(peer->telegrams(), std::vector<Bytes>{kGetDeviceInfo});
  EXPECT_EQ(program->errorOutput(), "nxt-drive: cannot open the brick: the brick did not answer in time (serial: " +
                                        port.path() + " is not answering: no reply within 3 s)\n");
  EXPECT_TRUE(sameSettings(port.settings(), before));
}

TEST_F(SerialPortBrick, APortThisUserMayNotOpenSaysWhatGivesAccess) {
  auto peer = brick();
  ASSERT_EQ(chmod(port.path().c_str(), 0), 0);
  ProgramOnTerminal::Options options;
  options.arguments = {"--brick", port.path()};
  options.withoutPermissionOverride = true;
  ProgramOnTerminal program(NXT_DRIVE_PATH, {}, options);
  EXPECT_EQ(program.waitForExit(kPatience), std::optional<int>(1));
  EXPECT_EQ(program.errorOutput(),
            "nxt-drive: cannot open the brick: permission denied on the serial port: /dev/rfcomm* belongs to the "
            "group dialout, which opens every serial port and modem; install the udev rule that gives rfcomm ports "
            "to the user at the seat (see man nxt-drive), then bind the port again (serial: open " +
                port.path() + ": Permission denied)\n");
  EXPECT_EQ(peer->telegrams(), std::vector<Bytes>{});
}

TEST(SerialPortPath, APathThatIsNoSerialPortIsOneLineAndStatusOneWithNothingWritten) {
  char directory[] = "/tmp/nxt-drive-serial-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string base = directory;
  const std::string file = base + "/file", fifo = base + "/fifo", missing = base + "/missing";
  std::ofstream(file) << "";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {file, file + " is a regular file, not a serial port such as /dev/rfcomm0"},
      {base, base + " is a directory, not a serial port such as /dev/rfcomm0"},
      {fifo, fifo + " is a FIFO, not a serial port such as /dev/rfcomm0"},
      {"/dev/null", "/dev/null is a character device that is not a terminal, not a serial port such as /dev/rfcomm0"},
      {missing, missing + ": No such file or directory (not a serial port such as /dev/rfcomm0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProgramOnTerminal::Options options;
    options.arguments = {"--brick", c.path};
    ProgramOnTerminal program(NXT_DRIVE_PATH, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"}, options);
    EXPECT_EQ(program.waitForExit(kPatience), std::optional<int>(1));
    EXPECT_EQ(program.errorOutput(), "nxt-drive: cannot open the brick: not a serial port (serial: " + c.why + ")\n");
    EXPECT_THAT(program.terminalOutput(), testing::Not(HasSubstr("Communication start")));
  }
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0) << "nothing written to the file";
  EXPECT_NE(stat(missing.c_str(), &info), 0) << "nothing made where the path was missing";
  // Nothing waits in the FIFO: a reader opened now finds it empty.
  common::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  char byte;
  EXPECT_LE(read(reader.get(), &byte, 1), 0);
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(base.c_str());
}

}  // namespace
