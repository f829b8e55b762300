// Times the built program against the emulated USB brick, beside a minimal client that does only
// what any program must (the floor), and prints medians and ratios; then the Bluetooth replies'
// parser and a flood, in this process. A measurement, not a test.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_library/bluetooth_brick.h"
#include "device_library/telegram_stream.h"
#include "drive_console/drive_console.h"
#include "fakes/fake_console.h"
#include "fakes/socket_pair_bricks.h"
#include "nxt_link/real_device_library.h"
#include "support/bluetooth_peer.h"
#include "support/expected_frames.h"
#include "support/flapping_brick.h"
#include "support/mocked_bluez.h"
#include "support/poll_until.h"
#include "support/program_on_terminal.h"
#include "virtual_brick/emulated_usb_brick.h"
#include "virtual_gamepad/emulated_gamepad.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ProgramOnTerminal;

constexpr std::chrono::seconds kPatience{20};
constexpr const char* kNoSystemBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent";

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

struct DriveTimes {
  double toClaim = 0;
  double toStartMessage = 0;
  double oneKey = 0;
  long idleTicks = 0;
};

// One run: start, wait for the claim, one key, optionally a 2 s idle wait, then Enter.
std::optional<DriveTimes> timeDriving(const std::string& path, bool printsStartMessage, bool measureIdle) {
  emulated_brick::EmulatedUsbBrick brick;
  std::string error;
  if (!brick.plugIn(error)) return std::nullopt;
  DriveTimes times;
  const Clock::time_point started = Clock::now();
  ProgramOnTerminal program(path, {kNoSystemBus});
  if (!brick.waitForClaim(kPatience)) return std::nullopt;
  times.toClaim = milliseconds(brick.claimTime() - started);
  if (printsStartMessage) {
    if (!program.waitForTerminalOutput("Communication start with NXT...\n", kPatience)) return std::nullopt;
    times.toStartMessage = milliseconds(Clock::now() - started);
  }
  if (!program.waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ICANON) == 0; }, kPatience)) {
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it settle into the key read
  const Clock::time_point typed = Clock::now();
  program.type("8");
  if (!brick.waitForTelegrams(2, kPatience)) return std::nullopt;
  times.oneKey = milliseconds(brick.telegramTimes()[1] - typed);
  if (measureIdle) {
    const long before = cpuTicks(program.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    times.idleTicks = cpuTicks(program.pid()) - before;
  }
  program.type("\r");
  if (!program.waitForExit(kPatience)) return std::nullopt;
  return times;
}

// --hold: from the key let go to the stop's second frame on the wire. With the protocol, the
// terminal (this test) answers the queries and sends the release of 8; by repeat gap, it answers
// without the protocol, and the key is let go right after its last repeat, 40 ms after the one
// before, as a held key repeats.
std::optional<double> timeHoldRelease(bool protocol) {
  emulated_brick::EmulatedUsbBrick brick;
  std::string error;
  if (!brick.plugIn(error)) return std::nullopt;
  ProgramOnTerminal::Options options;
  options.arguments = {"--hold"};
  ProgramOnTerminal program(NXT_DRIVE_PATH, {kNoSystemBus}, options);
  const std::string esc = "\x1b";
  if (!brick.waitForClaim(kPatience) || !program.waitForTerminalOutput(esc + "[?u" + esc + "[c", kPatience)) {
    return std::nullopt;
  }
  if (protocol) {
    program.type(esc + "[?0u" + esc + "[?62c");
    if (!program.waitForTerminalOutput(esc + "[>3u" + esc + "[?1004h" + esc + "[?u", kPatience)) return std::nullopt;
    program.type(esc + "[?3u");
    if (!program.waitForErrorOutput("released by the terminal", kPatience)) return std::nullopt;
  } else {
    program.type(esc + "[?62c");
    if (!program.waitForErrorOutput("released by key repeat", kPatience)) return std::nullopt;
  }
  program.type("8");
  if (!brick.waitForTelegrams(2, kPatience)) return std::nullopt;
  std::size_t frames = 2;
  if (!protocol) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    program.type("8");  // the last repeat: let go right after it
    frames = 4;
  }
  const Clock::time_point letGo = Clock::now();
  if (protocol) program.type(esc + "[56;1:3u");
  if (!brick.waitForTelegrams(frames + 2, kPatience)) return std::nullopt;
  const double toStop = milliseconds(brick.telegramTimes()[frames + 1] - letGo);
  program.type("\r");
  if (!program.waitForExit(kPatience)) return std::nullopt;
  return toStop;
}

// Plugs the brick in, starts the program on it and waits until it reads keys. Returns null when
// any of that failed.
std::unique_ptr<ProgramOnTerminal> startReadingKeys(emulated_brick::EmulatedUsbBrick& brick) {
  std::string error;
  if (!brick.plugIn(error)) return nullptr;
  auto program = std::make_unique<ProgramOnTerminal>(NXT_DRIVE_PATH, std::vector<std::string>{kNoSystemBus});
  if (!brick.waitForClaim(kPatience) ||
      !program->waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ICANON) == 0; }, kPatience)) {
    return nullptr;
  }
  return program;
}

// When the second frame of the first stop pair submitted after `after` reached the brick.
std::optional<Clock::time_point> stopPairOnWire(const emulated_brick::EmulatedUsbBrick& brick, Clock::time_point after) {
  std::optional<Clock::time_point> found;
  test_support::pollUntil(
      [&] {
        const auto telegrams = brick.telegrams();
        const auto times = brick.telegramTimes();
        for (std::size_t i = 1; i < telegrams.size(); ++i) {
          if (times[i - 1] >= after && telegrams[i - 1] == test_support::usbFrame(test_support::kPortA, 0) &&
              telegrams[i] == test_support::usbFrame(test_support::kPortC, 0)) {
            found = times[i];
            return true;
          }
        }
        return false;
      },
      kPatience);
  return found;
}

struct LagTimes {
  double stop = 0;     // the stop key to the stop pair on the wire, or Enter to exit
  double onePair = 0;  // the first key to its second frame
};

// A slow brick: key 8 repeated at `keysPerSecond` for `holdFor`, then `stopKey`. With
// `untilExit`, measures the stop key to the program's exit instead of to the stop on the wire.
std::optional<LagTimes> timeStopUnderLag(std::chrono::milliseconds perTransfer, bool stalled, int keysPerSecond,
                                         std::chrono::milliseconds holdFor, int pastedKeys, bool untilExit,
                                         const char* stopKey) {
  emulated_brick::EmulatedUsbBrick brick;
  const std::unique_ptr<ProgramOnTerminal> started = startReadingKeys(brick);
  if (!started) return std::nullopt;
  ProgramOnTerminal& program = *started;
  brick.setTransferDelay(perTransfer);
  brick.setStalled(stalled);
  LagTimes times;
  const Clock::time_point first = Clock::now();
  if (pastedKeys > 0) program.type(std::string(static_cast<std::size_t>(pastedKeys), '8'));
  const auto keyInterval = std::chrono::microseconds(1000000 / std::max(keysPerSecond, 1));
  for (Clock::time_point next = first; keysPerSecond > 0 && next - first < holdFor; next += keyInterval) {
    std::this_thread::sleep_until(next);
    program.type("8");
  }
  const Clock::time_point stopTyped = Clock::now();
  program.type(stopKey);
  if (untilExit) {
    if (!program.waitForExit(kPatience)) return std::nullopt;
    times.stop = milliseconds(Clock::now() - stopTyped);
  } else {
    const std::optional<Clock::time_point> onWire = stopPairOnWire(brick, stopTyped);
    if (!onWire) return std::nullopt;
    times.stop = milliseconds(*onWire - stopTyped);
    if (brick.telegramTimes().size() >= 2) times.onePair = milliseconds(brick.telegramTimes()[1] - first);
    program.type("\r");
    if (!program.waitForExit(kPatience)) return std::nullopt;
  }
  return times;
}

// The program reading keys, with 8's pair on the brick.
std::unique_ptr<ProgramOnTerminal> startDrivingAhead(emulated_brick::EmulatedUsbBrick& brick) {
  std::unique_ptr<ProgramOnTerminal> program = startReadingKeys(brick);
  if (!program) return nullptr;
  program->type("8");
  if (!brick.waitForTelegrams(2, kPatience)) return nullptr;
  return program;
}

struct ReplugTimes {
  double toLossLine = 0;   // the unplug, with no key typed, to the loss line
  double toStop = 0;       // the re-plug to the stop it gets on the wire
  double enterToStop = 0;  // Enter right after a re-plug to the stop's second frame on the wire
};

// Unplugged while driving, then plugged in again, with no key typed; or Enter right after the
// re-plug.
std::optional<double> timeReplug(bool enterAtOnce, double& toLossLine) {
  emulated_brick::EmulatedUsbBrick brick;
  const std::unique_ptr<ProgramOnTerminal> started = startDrivingAhead(brick);
  if (!started) return std::nullopt;
  ProgramOnTerminal& program = *started;
  const Clock::time_point unplugged = Clock::now();
  brick.unplug();
  if (!program.waitForErrorOutput("lost the brick", kPatience)) return std::nullopt;
  toLossLine = milliseconds(Clock::now() - unplugged);
  std::string error;
  if (!brick.replug(3, error)) return std::nullopt;
  const Clock::time_point replugged = Clock::now();
  if (enterAtOnce) program.type("\r");
  if (!brick.waitForTelegrams(4, kPatience)) return std::nullopt;
  const double took = milliseconds(brick.telegramTimes()[3] - replugged);
  if (!enterAtOnce) program.type("\r");
  if (!program.waitForExit(kPatience)) return std::nullopt;
  return took;
}

std::optional<ReplugTimes> timeReplugs() {
  ReplugTimes times;
  double ignored = 0;
  const std::optional<double> toStop = timeReplug(false, times.toLossLine);
  const std::optional<double> enterToStop = timeReplug(true, ignored);
  if (!toStop || !enterToStop) return std::nullopt;
  times.toStop = *toStop;
  times.enterToStop = *enterToStop;
  return times;
}

// A brick that is back at every look and gone again at its first frame: Enter, once it came back
// once, to the end of the program, which the stop's second bounds.
std::optional<double> timeEnterWithAFlappingBrick() {
  emulated_brick::EmulatedUsbBrick brick;
  const std::unique_ptr<ProgramOnTerminal> started = startDrivingAhead(brick);
  if (!started) return std::nullopt;
  ProgramOnTerminal& program = *started;
  test_support::FlappingBrick flapping(brick);
  if (!program.waitForErrorOutput("the brick is back", kPatience)) return std::nullopt;
  const Clock::time_point enter = Clock::now();
  program.type("\r");
  if (!program.waitForExit(kPatience)) return std::nullopt;
  return milliseconds(Clock::now() - enter);
}

// Each key to its line on the terminal, 8 keys 0.1 s apart: with the brick there, or while it is
// away and a brick without a serial plugged in meanwhile is being asked who it is and never
// answers (only the keys typed while it is still being asked count).
std::optional<std::vector<double>> timeKeyToLine(bool awayWithSilentStranger) {
  emulated_brick::BrickDescription lost;
  lost.serial.clear();  // known by the address it reports, so that a brick without a serial is asked
  emulated_brick::EmulatedUsbBrick brick(lost);
  const std::unique_ptr<ProgramOnTerminal> started = startReadingKeys(brick);
  if (!started) return std::nullopt;
  ProgramOnTerminal& program = *started;
  std::string lines = "Communication start with NXT...\n";
  std::optional<emulated_brick::EmulatedUsbBrick> stranger;
  if (awayWithSilentStranger) {
    // Once the open is done (a pair went out), so that the brick is known by its address.
    program.type("8");
    lines += "Foward\n";
    if (!brick.waitForTelegrams(2, kPatience)) return std::nullopt;
    brick.unplug();
    if (!program.waitForErrorOutput("lost the brick", kPatience)) return std::nullopt;
    emulated_brick::BrickDescription silent = lost;
    silent.deviceNumber = 5;
    silent.portPath = "1-2";
    silent.address[5] = 0x09;
    stranger.emplace(silent);
    stranger->setAnswering(false);
    std::string error;
    if (!stranger->plugIn(error) || !stranger->waitForClaim(kPatience)) return std::nullopt;
  }
  std::vector<double> samples;
  for (int key = 0; key < 8; ++key) {
    const Clock::time_point typed = Clock::now();
    program.type(key % 2 == 0 ? "4" : "6");
    lines += key % 2 == 0 ? "Turn Left\n" : "Turn Right\n";
    if (!program.waitForTerminalOutput(lines, kPatience)) return std::nullopt;
    const double took = milliseconds(Clock::now() - typed);
    if (stranger && !stranger->interfaceClaimed()) break;  // its deadline passed
    samples.push_back(took);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  program.type("\r");
  if (!program.waitForExit(kPatience)) return std::nullopt;
  return samples;
}

struct PadTimes {
  double oneEvent = 0;     // a stick event written to its pair's second frame on the wire
  long jitterTicks = 0;  // CPU while 1,000 stick events a second inside the dead zone arrive for 2 s
  long streamTicks = 0;  // the same with events that each change the powers
};

std::vector<emulated_gamepad::Event> stickAhead(int y) { return {{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, y}}; }

// The program with --gamepad on the emulated pad: one stick event, then, with `stream`, 2 s of
// 1,000 events a second of jitter in the dead zone, and 2 s of events that each change the powers.
std::optional<PadTimes> timeGamepad(bool stream) {
  emulated_brick::EmulatedUsbBrick brick;
  emulated_gamepad::EmulatedGamepad pad(emulated_gamepad::padWithSignedAxes());
  std::string error;
  if (!brick.plugIn(error) || !pad.plugIn(error)) return std::nullopt;
  ProgramOnTerminal program(NXT_DRIVE_PATH, {kNoSystemBus},
                            ProgramOnTerminal::Options{ProgramOnTerminal::Input::Terminal, {}, false, false, {"--gamepad"}});
  if (!brick.waitForClaim(kPatience) || !pad.waitForGrab(kPatience) ||
      !program.waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ICANON) == 0; }, kPatience)) {
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it settle into its poll
  PadTimes times;
  const Clock::time_point sent = Clock::now();
  pad.send(stickAhead(-32768));
  if (!brick.waitForTelegrams(2, kPatience)) return std::nullopt;
  times.oneEvent = milliseconds(brick.telegramTimes()[1] - sent);
  const auto ticksWhileStreaming = [&](int oneY, int otherY) {
    const long before = cpuTicks(program.pid());
    const Clock::time_point first = Clock::now();
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_until(first + std::chrono::microseconds(1000 * i));
      pad.send(stickAhead(i % 2 == 0 ? oneY : otherY));
    }
    return cpuTicks(program.pid()) - before;
  };
  if (stream) {
    // Let go first, so that the jitter is seen centred and changes nothing.
    pad.send(stickAhead(0));
    if (!brick.waitForTelegrams(4, kPatience)) return std::nullopt;
    times.jitterTicks = ticksWhileStreaming(-1000, 1000);
    // Each changes the powers: the emulated brick keeps up, so each gets its pair.
    times.streamTicks = ticksWhileStreaming(-20000, -32768);
  }
  program.type("\r");
  if (!program.waitForExit(kPatience)) return std::nullopt;
  return times;
}

// Exec to exit of the program with no USB brick, with the system bus given.
std::optional<double> timeSearch(const std::string& path, const std::string& systemBus) {
  emulated_brick::EmulatedUsbBrick noBrick;
  const Clock::time_point started = Clock::now();
  ProgramOnTerminal program(path, {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus});
  if (!program.waitForExit(std::chrono::seconds(60))) return std::nullopt;
  return milliseconds(Clock::now() - started);
}

// Stray replies (GETBATTERYLEVEL's, asked for by nobody), as a flooding brick sends them.
const test_support::Bytes kStrayReply = {0x05, 0x00, 0x02, 0x0B, 0x00, 0x1C, 0x1D};

test_support::Bytes strayReplies(std::size_t bytes) {
  test_support::Bytes stream;
  while (stream.size() + kStrayReply.size() <= bytes) stream.insert(stream.end(), kStrayReply.begin(), kStrayReply.end());
  return stream;
}

// The parser alone: `kilobytes` of stray replies taken in the reads the brick makes, 4 KB each.
double timeParsing(std::size_t kilobytes) {
  const test_support::Bytes stream = strayReplies(kilobytes * 1024);
  nFANTOM100::TelegramStream parser;
  std::size_t telegrams = 0;
  const Clock::time_point started = Clock::now();
  for (std::size_t offset = 0; offset < stream.size(); offset += 4096) {
    parser.take(stream.data() + offset, std::min<std::size_t>(4096, stream.size() - offset),
                [&](const std::uint8_t*, std::size_t) { ++telegrams; });
  }
  const double took = milliseconds(Clock::now() - started);
  if (telegrams != stream.size() / kStrayReply.size()) std::fprintf(stderr, "the parser lost telegrams\n");
  return took;
}

struct QueuedLook {
  double oneLook = 0;  // one idle look at the connection, the flood queued in the socket
  double allRead = 0;  // every queued byte read and parsed, look after look
  std::size_t queued = 0;
};

// The real brick on a socket pair whose other end queued `kilobytes` of stray replies.
std::optional<QueuedLook> timeIdleLooks(std::size_t kilobytes) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return std::nullopt;
  common::UniqueFd peer(ends[1]);
  const int room = 1 << 20;  // the kernel caps it, and doubles what it allows
  setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  const int brickFd = ends[0];
  nFANTOM100::iNXT* brick = nFANTOM100::makeBluetoothBrickOnSocket(common::UniqueFd(ends[0]), "00:16:53:00:00:01");
  const test_support::Bytes flood = strayReplies(kilobytes * 1024);
  for (std::size_t sent = 0; sent < flood.size();) {
    const ssize_t count = send(peer.get(), flood.data() + sent, flood.size() - sent, MSG_DONTWAIT);
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  QueuedLook look;
  int queued = 0;
  ioctl(brickFd, FIONREAD, &queued);
  look.queued = static_cast<std::size_t>(queued);
  nFANTOM100::tStatus status;
  const Clock::time_point started = Clock::now();
  brick->checkConnection(status);
  look.oneLook = milliseconds(Clock::now() - started);
  while (ioctl(brickFd, FIONREAD, &queued) == 0 && queued > 0 && brick->checkConnection(status)) {
  }
  look.allRead = milliseconds(Clock::now() - started);
  nFANTOM100::iNXT::destroyNXT(brick);
  return look;
}

struct FloodTimes {
  double cpu = 0;          // the key loop's own CPU time over kFloodIdle
  double enterToExit = 0;  // Enter to the end of the run, the stop confirmed
};

constexpr std::chrono::seconds kFloodIdle{2};

// The key loop and the link over the real Bluetooth brick, on a socket pair whose other end
// floods 350 KB a second of stray replies: one key, a quiet while, then Enter.
std::optional<FloodTimes> timeUnderFlood() {
  fakes::SocketPairBricks bricks;
  int keys[2];
  if (pipe2(keys, O_CLOEXEC) < 0) return std::nullopt;
  common::UniqueFd keysRead(keys[0]), keysWrite(keys[1]);
  // Declared before the loop's thread, which writes them.
  std::atomic<int> exitStatus{-1};
  Clock::time_point exited;
  fakes::RecordingConsole console;
  test_support::BluetoothPeer peer(bricks.queueConnection(), [](const test_support::Bytes&, std::size_t) {
    return test_support::BluetoothPeer::Answer::AtOnce;
  });
  peer.flood(kStrayReply, 350 * 1024);
  std::thread loop([&] {
    nxt_link::NxtLink link(bricks);
    exitStatus = drive_console::runDriveConsole(
        link, [&] { return std::make_unique<fakes::PipeKeySource>(keysRead.get()); }, console);
    exited = Clock::now();
  });
  clockid_t loopClock;
  pthread_getcpuclockid(loop.native_handle(), &loopClock);
  const auto cpuNow = [&] {
    timespec now{};
    clock_gettime(loopClock, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  };
  FloodTimes times;
  bool ok = write(keysWrite.get(), "8", 1) == 1 && peer.waitForTelegrams(2, kPatience);
  if (ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 8's reply found among the flood
    const double before = cpuNow();
    std::this_thread::sleep_for(kFloodIdle);
    times.cpu = cpuNow() - before;
  }
  const Clock::time_point enter = Clock::now();
  ok = write(keysWrite.get(), "\r", 1) == 1 && ok;
  loop.join();
  times.enterToExit = milliseconds(exited - enter);
  if (!ok || exitStatus != 0) return std::nullopt;
  return times;
}

// The program's CPU while a brick without a serial answers every IN read at once with a stray
// reply through the open's 3 s identity read; and how many reads it made.
struct StrayFloodCost {
  long ticks = 0;
  int reads = 0;
};

std::optional<StrayFloodCost> timeStrayFloodAtTheOpen() {
  emulated_brick::BrickDescription description;
  description.serial.clear();
  emulated_brick::EmulatedUsbBrick brick(description);
  brick.setAnswering(false);
  brick.setFloodingStrayReplies(true);
  std::string error;
  if (!brick.plugIn(error)) return std::nullopt;
  ProgramOnTerminal program(NXT_DRIVE_PATH, {kNoSystemBus});
  if (!brick.waitForClaim(kPatience)) return std::nullopt;
  const long before = cpuTicks(program.pid());
  if (!program.waitForErrorOutput("known only by its USB socket", kPatience)) return std::nullopt;
  StrayFloodCost cost{cpuTicks(program.pid()) - before, brick.inReads()};
  program.type("\r");
  if (!program.waitForExit(kPatience)) return std::nullopt;
  return cost;
}

// Lines as they are printed, with when, from the key loop's thread.
class TimedConsole : public fakes::RecordingConsole {
 public:
  void printMessage(const char* message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    printed_.emplace_back(message, Clock::now());
  }
  void printError(const std::string&) override {}
  std::optional<Clock::time_point> printedAt(std::size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (printed_.size() < count) return std::nullopt;
    return printed_[count - 1].second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> printed_;
};

// The key loop over the real Bluetooth brick: the brick goes out of range and the look's connect
// hangs; keys typed meanwhile, each to its line. Only keys whose line came while the connect was
// still under way count.
std::optional<std::vector<double>> timeKeyToLineWhileTheConnectHangs() {
  fakes::SocketPairBricks bricks;
  int keys[2];
  if (pipe2(keys, O_CLOEXEC) < 0) return std::nullopt;
  common::UniqueFd keysRead(keys[0]), keysWrite(keys[1]);
  auto peer = std::make_unique<test_support::BluetoothPeer>(
      bricks.queueConnection(),
      [](const test_support::Bytes&, std::size_t) { return test_support::BluetoothPeer::Answer::AtOnce; });
  bricks.queueHangingConnect();
  TimedConsole console;
  std::thread loop([&] {
    nxt_link::NxtLink link(bricks);
    drive_console::runDriveConsole(link, [&] { return std::make_unique<fakes::PipeKeySource>(keysRead.get()); },
                                   console);
  });
  std::vector<double> samples;
  std::size_t lines = 1;  // the start line
  bool ok = write(keysWrite.get(), "8", 1) == 1 && peer->waitForTelegrams(2, kPatience);
  lines += 1;
  if (ok) {
    peer.reset();  // out of range
    ok = test_support::pollUntil([&] { return bricks.hangingConnects() == 1; }, kPatience);
  }
  for (int key = 0; ok && key < 8 && bricks.hangingConnectPending(); ++key) {
    const Clock::time_point typed = Clock::now();
    ok = write(keysWrite.get(), key % 2 == 0 ? "4" : "6", 1) == 1;
    ++lines;
    std::optional<Clock::time_point> printed;
    ok = ok && test_support::pollUntil([&] { return (printed = console.printedAt(lines)).has_value(); }, kPatience,
                                       std::chrono::milliseconds(0));
    if (ok && bricks.hangingConnectPending()) samples.push_back(milliseconds(*printed - typed));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ok = write(keysWrite.get(), "\r", 1) == 1 && ok;
  loop.join();
  if (!ok) return std::nullopt;
  return samples;
}

// The brick's endpoint halts and its clear takes 4.5 s (nearly the 5 s the kernel gives one):
// keys typed meanwhile, each to its line. Only keys whose line came while the clear was still
// under way count.
std::optional<std::vector<double>> timeKeyToLineWhileAClearIsSlow() {
  emulated_brick::EmulatedUsbBrick brick;
  const std::unique_ptr<ProgramOnTerminal> started = startReadingKeys(brick);
  if (!started) return std::nullopt;
  ProgramOnTerminal& program = *started;
  brick.haltOutEndpoint();
  brick.setClearHaltDelay(std::chrono::milliseconds(4500));
  program.type("8");
  std::string lines = "Communication start with NXT...\nFoward\n";
  if (!test_support::pollUntil([&] { return brick.clearUnderWay(); }, kPatience)) return std::nullopt;
  std::vector<double> samples;
  for (int key = 0; key < 8 && brick.clearUnderWay(); ++key) {
    const Clock::time_point typed = Clock::now();
    program.type(key % 2 == 0 ? "4" : "6");
    lines += key % 2 == 0 ? "Turn Left\n" : "Turn Right\n";
    if (!program.waitForTerminalOutput(lines, std::chrono::seconds(10))) return std::nullopt;
    const double took = milliseconds(Clock::now() - typed);
    if (brick.clearUnderWay()) samples.push_back(took);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  program.type("\r");
  if (!program.waitForExit(std::chrono::seconds(10))) return std::nullopt;
  return samples;
}

// The key loop and the link over the stream brick in this process: a key's byte to both its frames
// at the brick, through a pseudo-terminal as the serial port (`--brick PATH`), or through a socket
// pair as an RFCOMM connection; each key once the pair before is confirmed and the brick's
// turn-around after its reply is over.
std::optional<std::vector<double>> timeKeyToFrames(bool throughPort, int keyCount) {
  std::unique_ptr<fakes::SocketPairBricks> bricks;
  common::UniqueFd brickEnd, held;
  std::string portPath;
  if (throughPort) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::nullopt;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    brickEnd.reset(master);
    held.reset(slave);
    portPath = ttyname(slave);
  } else {
    bricks = std::make_unique<fakes::SocketPairBricks>();
    brickEnd = bricks->queueConnection();
  }
  int keys[2];
  if (pipe2(keys, O_CLOEXEC) < 0) return std::nullopt;
  common::UniqueFd keysRead(keys[0]), keysWrite(keys[1]);
  std::mutex mutex;
  std::vector<Clock::time_point> pairsAt;  // each pair's second frame read by the brick
  std::atomic<int> exitStatus{-1};
  fakes::RecordingConsole console;
  test_support::BluetoothPeer peer(std::move(brickEnd), [](const test_support::Bytes&, std::size_t) {
    return test_support::BluetoothPeer::Answer::AtOnce;
  });
  peer.answersDeviceInfo("NXT", {0x00, 0x16, 0x53, 0x00, 0x00, 0x01});
  peer.onTelegram([&](const test_support::Bytes& t) {
    if (t.size() < 2 || t[0] != 0x00 || t[1] != 0x04) return;
    std::lock_guard<std::mutex> lock(mutex);
    pairsAt.push_back(Clock::now());
  });
  std::thread loop([&] {
    nxt_link::NxtLink link(throughPort ? nxt_link::realDeviceLibrary() : *bricks);
    drive_console::DriveOptions options;
    if (throughPort) options.brick = portPath;
    exitStatus = drive_console::runDriveConsole(
        link, [&] { return std::make_unique<fakes::PipeKeySource>(keysRead.get()); }, console, options);
  });
  const auto pairs = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pairsAt.size();
  };
  std::vector<double> times;
  bool ok = true;
  // The first key opens nothing new, but is not counted: the link's first pair warms it up.
  for (int key = 0; key <= keyCount && ok; ++key) {
    // Past the brick's turn-around after the reply before, which holds back the next frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t before = pairs();
    const Clock::time_point typed = Clock::now();
    ok = write(keysWrite.get(), key % 2 == 0 ? "8" : "4", 1) == 1 &&
         test_support::pollUntil([&] { return pairs() > before; }, kPatience);
    if (ok && key > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      times.push_back(milliseconds(pairsAt[before] - typed));
    }
  }
  ok = write(keysWrite.get(), "\r", 1) == 1 && ok;
  loop.join();
  if (!ok || exitStatus != 0) return std::nullopt;
  return times;
}

void line(const char* what, double program, double floor) {
  std::printf("  %-42s %9.3f ms  floor %9.3f ms  ratio %.2f\n", what, program, floor, program / floor);
}

}  // namespace

int main(int argc, char** argv) {
  emulated_brick::runUnderUsbEmulation(argv);
  int runs = 20;
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  const bool withBluez = !(argc > 2 && std::strcmp(argv[2], "--usb-only") == 0);

  std::vector<double> claim, message, key, floorClaim, floorKey, noBluetooth, mockedBluez;
  std::vector<double> idle;
  for (int run = 0; run < runs; ++run) {
    // Side by side in the same run, so that both see the same machine, taking turns going first.
    std::optional<DriveTimes> program, floor;
    if (run % 2 == 0) {
      program = timeDriving(NXT_DRIVE_PATH, true, true);
      floor = timeDriving(FLOOR_CLIENT_PATH, false, false);
    } else {
      floor = timeDriving(FLOOR_CLIENT_PATH, false, false);
      program = timeDriving(NXT_DRIVE_PATH, true, true);
    }
    if (!program || !floor) {
      std::fprintf(stderr, "run %d failed\n", run);
      return 1;
    }
    claim.push_back(program->toClaim);
    message.push_back(program->toStartMessage);
    key.push_back(program->oneKey);
    idle.push_back(static_cast<double>(program->idleTicks));
    floorClaim.push_back(floor->toClaim);
    floorKey.push_back(floor->oneKey);
    if (const auto t = timeSearch(NXT_DRIVE_PATH, "unix:path=/nonexistent")) noBluetooth.push_back(*t);
  }

  // The lag figures take seconds a run: a quarter as many runs.
  const int lagRuns = std::max(1, runs / 4);
  std::vector<double> stickEvent, jitterTicks, streamTicks;
  for (int run = 0; run < runs; ++run) {
    if (const auto t = timeGamepad(run < lagRuns)) {
      stickEvent.push_back(t->oneEvent);
      if (run < lagRuns) {
        jitterTicks.push_back(static_cast<double>(t->jitterTicks));
        streamTicks.push_back(static_cast<double>(t->streamTicks));
      }
    }
  }
  std::vector<double> slowStop, slowPair, verySlowStop, stalledExit, keyToLine, keyToLineAway;
  std::vector<double> lossLine, replug, enterAfterReplug, flappingExit;
  for (int run = 0; run < lagRuns; ++run) {
    using std::chrono::milliseconds;
    if (const auto t = timeStopUnderLag(milliseconds(20), false, 30, milliseconds(3000), 0, false, "5")) {
      slowStop.push_back(t->stop);
      slowPair.push_back(t->onePair);
    }
    if (const auto t = timeStopUnderLag(milliseconds(900), false, 30, milliseconds(500), 0, false, "\r")) {
      verySlowStop.push_back(t->stop);
    }
    if (const auto t = timeStopUnderLag(milliseconds(0), true, 0, milliseconds(0), 200, true, "\r")) {
      stalledExit.push_back(t->stop);
    }
    if (const auto t = timeReplugs()) {
      lossLine.push_back(t->toLossLine);
      replug.push_back(t->toStop);
      enterAfterReplug.push_back(t->enterToStop);
    }
    if (const auto t = timeEnterWithAFlappingBrick()) flappingExit.push_back(*t);
    if (const auto t = timeKeyToLine(false)) keyToLine.insert(keyToLine.end(), t->begin(), t->end());
    if (const auto t = timeKeyToLine(true)) keyToLineAway.insert(keyToLineAway.end(), t->begin(), t->end());
  }

  // Bluetooth replies: the parser's cost for what is queued, one idle look, and a flood.
  const std::size_t queuedKilobytes[] = {16, 64, 200};
  std::vector<double> parse[3], oneLook[3], allRead[3];
  std::size_t queued[3] = {};
  std::vector<double> floodCpu, floodExit;
  for (int run = 0; run < runs; ++run) {
    for (std::size_t size = 0; size < 3; ++size) {
      parse[size].push_back(timeParsing(queuedKilobytes[size]));
      if (const auto look = timeIdleLooks(queuedKilobytes[size])) {
        oneLook[size].push_back(look->oneLook);
        allRead[size].push_back(look->allRead);
        queued[size] = look->queued;
      }
    }
  }
  for (int run = 0; run < lagRuns; ++run) {
    if (const auto t = timeUnderFlood()) {
      floodCpu.push_back(t->cpu);
      floodExit.push_back(t->enterToExit);
    } else {
      std::fprintf(stderr, "flood run %d failed\n", run);
    }
  }

  std::vector<double> holdByTerminal, holdByRepeat;
  for (int run = 0; run < lagRuns; ++run) {
    if (const auto t = timeHoldRelease(true)) holdByTerminal.push_back(*t);
    if (const auto t = timeHoldRelease(false)) holdByRepeat.push_back(*t);
  }

  std::vector<double> strayTicks, strayReads, hangKeyToLine, clearKeyToLine;
  for (int run = 0; run < lagRuns; ++run) {
    if (const auto t = timeStrayFloodAtTheOpen()) {
      strayTicks.push_back(static_cast<double>(t->ticks));
      strayReads.push_back(t->reads);
    }
    if (const auto t = timeKeyToLineWhileTheConnectHangs()) {
      hangKeyToLine.insert(hangKeyToLine.end(), t->begin(), t->end());
    }
    if (const auto t = timeKeyToLineWhileAClearIsSlow()) {
      clearKeyToLine.insert(clearKeyToLine.end(), t->begin(), t->end());
    } else {
      std::fprintf(stderr, "slow clear run %d failed\n", run);
    }
  }

  std::vector<double> portKeyToFrames, socketKeyToFrames;
  for (int run = 0; run < lagRuns; ++run) {
    if (const auto t = timeKeyToFrames(true, 20)) portKeyToFrames.insert(portKeyToFrames.end(), t->begin(), t->end());
    if (const auto t = timeKeyToFrames(false, 20)) {
      socketKeyToFrames.insert(socketKeyToFrames.end(), t->begin(), t->end());
    }
  }

  test_support::MockedBluez bluez(withBluez ? test_support::MockedBluez::Daemon::Bluez
                                            : test_support::MockedBluez::Daemon::None);
  if (withBluez && bluez.ready()) {
    bluez.addAdapter();
    bluez.addDevice("10:20:30:40:50:60", "Phone", 5898764, true);
    for (int run = 0; run < runs; ++run) {
      if (const auto t = timeSearch(NXT_DRIVE_PATH, bluez.busAddress())) mockedBluez.push_back(*t);
    }
  }

  std::printf("nxt-drive against the emulated USB brick: medians of %d runs\n", runs);
  line("start-up: exec to interface claimed", median(claim), median(floorClaim));
  std::printf("  %-42s %9.3f ms\n", "start-up: exec to start message", median(message));
  line("one key: key byte to second frame", median(key), median(floorKey));
  std::printf("  %-42s %9.0f ticks (of %ld a second), max %.0f\n", "idle: CPU used while waiting 2 s for a key",
              median(idle), sysconf(_SC_CLK_TCK), *std::max_element(idle.begin(), idle.end()));
  std::printf("  %-42s %9.3f ms  key   %9.3f ms  ratio %.2f\n", "one stick event: event to second frame",
              median(stickEvent), median(key), median(stickEvent) / median(key));
  const auto streamLine = [](const char* what, const std::vector<double>& ticks) {
    if (ticks.empty()) return;
    const double perSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("  %-42s %9.0f ticks in 2 s (%.1f%% of a core), max %.0f, %zu runs\n", what, median(ticks),
                100.0 * median(ticks) / (2.0 * perSecond), *std::max_element(ticks.begin(), ticks.end()),
                ticks.size());
  };
  streamLine("stick: CPU at 1,000 events/s, no pair", jitterTicks);
  streamLine("stick: CPU at 1,000 events/s, a pair each", streamTicks);
  std::printf("  %-42s %9.3f ms\n", "search, no brick, Bluetooth unavailable", median(noBluetooth));
  std::printf("stop latency under lag: medians of %d runs\n", lagRuns);
  std::printf("  %-42s %9.3f ms  one pair %9.3f ms  ratio %.2f\n", "20 ms a transfer, 8 at 30/s for 3 s: 5 to stop",
              median(slowStop), median(slowPair), median(slowStop) / median(slowPair));
  std::printf("  %-42s %9.3f ms\n", "0.9 s a transfer, 8 held 0.5 s: Enter to stop", median(verySlowStop));
  std::printf("  %-42s %9.3f ms\n", "stalled brick, 200 keys pasted: Enter to exit", median(stalledExit));
  std::printf("  %-42s %9.3f ms\n", "unplug, no key: to the loss line", median(lossLine));
  std::printf("  %-42s %9.3f ms  (looked for once a second)\n", "re-plug, no key: to the stop it gets", median(replug));
  std::printf("  %-42s %9.3f ms\n", "Enter right after a re-plug: to the stop", median(enterAfterReplug));
  std::printf("  %-42s %9.3f ms  (target 1200 ms)\n", "flapping brick: Enter to the end", median(flappingExit));
  std::printf("  %-42s %9.3f ms  max %9.3f ms  (%zu keys)\n", "one key: key byte to its line", median(keyToLine),
              keyToLine.empty() ? 0.0 : *std::max_element(keyToLine.begin(), keyToLine.end()), keyToLine.size());
  std::printf("  %-42s %9.3f ms  max %9.3f ms  (%zu keys)\n", "brick away, a stranger silent: key to line",
              median(keyToLineAway),
              keyToLineAway.empty() ? 0.0 : *std::max_element(keyToLineAway.begin(), keyToLineAway.end()),
              keyToLineAway.size());
  std::printf("  %-42s %9.3f ms  (%zu runs)\n", "--hold, the protocol: release to the stop", median(holdByTerminal),
              holdByTerminal.size());
  std::printf("  %-42s %9.3f ms  (gap 150 ms, %zu runs)\n", "--hold, key repeat: last repeat to the stop",
              median(holdByRepeat), holdByRepeat.size());
  std::printf("bluetooth replies: medians of %d runs (flood: %d)\n", runs, lagRuns);
  for (std::size_t size = 0; size < 3; ++size) {
    const double kilobytes = static_cast<double>(queuedKilobytes[size]);
    std::printf("  parse %3zu KB of stray replies %20.3f ms  %6.2f us per KB\n", queuedKilobytes[size],
                median(parse[size]), 1000 * median(parse[size]) / kilobytes);
  }
  for (std::size_t size = 0; size < 3; ++size) {
    const double kilobytes = static_cast<double>(queued[size]) / 1024;
    std::printf("  %3zu KB queued (%5.1f KB in the socket): one idle look %8.3f ms, all read %8.3f ms, %6.2f us per KB\n",
                queuedKilobytes[size], kilobytes, median(oneLook[size]), median(allRead[size]),
                kilobytes > 0 ? 1000 * median(allRead[size]) / kilobytes : 0.0);
  }
  std::printf("  %-42s %9.3f ms of CPU in %lld s (%.1f %%)\n", "flood of 350 KB/s, key loop idle", median(floodCpu),
              static_cast<long long>(kFloodIdle.count()), median(floodCpu) / 10.0 / kFloodIdle.count());
  std::printf("  %-42s %9.3f ms\n", "flood of 350 KB/s: Enter to exit", median(floodExit));
  std::printf("  %-42s %9.3f ms  max %9.3f ms  (%zu keys)\n", "look's connect hanging: key to its line",
              median(hangKeyToLine),
              hangKeyToLine.empty() ? 0.0 : *std::max_element(hangKeyToLine.begin(), hangKeyToLine.end()),
              hangKeyToLine.size());
  std::printf("  %-42s %9.3f ms  max %9.3f ms  (%zu keys, target 50 ms)\n", "usb halt, 4.5 s clear: key to its line",
              median(clearKeyToLine),
              clearKeyToLine.empty() ? 0.0 : *std::max_element(clearKeyToLine.begin(), clearKeyToLine.end()),
              clearKeyToLine.size());
  std::printf("  %-42s %9.3f ms  socket pair %9.3f ms  ratio %.2f  (%zu, %zu keys)\n",
              "one key to both frames: pty port", median(portKeyToFrames), median(socketKeyToFrames),
              median(portKeyToFrames) / median(socketKeyToFrames), portKeyToFrames.size(), socketKeyToFrames.size());
  std::printf("usb stray replies at the open (a brick answering every read at once): medians of %d runs\n", lagRuns);
  std::printf("  %-42s %9.0f ticks in 3 s (%.1f%% of a core), %.0f reads\n", "CPU through the identity read",
              median(strayTicks), median(strayTicks) / 3.0, median(strayReads));
  if (mockedBluez.empty()) {
    std::printf("  %-42s skipped: %s\n", "search, no brick, mocked BlueZ",
                withBluez ? bluez.whyNotReady().c_str() : "--usb-only");
  } else {
    std::printf("  %-42s %9.3f ms  (time-out 5000 ms, ratio %.3f)\n", "search, no brick, mocked BlueZ finds none",
                median(mockedBluez), median(mockedBluez) / 5000.0);
  }
  return 0;
}
