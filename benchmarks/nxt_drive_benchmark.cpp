// Times the built program against the emulated USB brick, beside a minimal client that does only
// what any program must (the floor), and prints medians and ratios. A measurement, not a test.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_frames.h"
#include "support/mocked_bluez.h"
#include "support/poll_until.h"
#include "support/program_on_terminal.h"
#include "virtual_brick/emulated_usb_brick.h"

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

struct ReplugTimes {
  double toLossLine = 0;   // the unplug, with no key typed, to the loss line
  double toState = 0;      // the re-plug to the current state on the wire
  double enterToStop = 0;  // Enter right after a re-plug to the stop's second frame on the wire
};

// Unplugged while driving, then plugged in again, with no key typed; or Enter right after the
// re-plug.
std::optional<double> timeReplug(bool enterAtOnce, double& toLossLine) {
  emulated_brick::EmulatedUsbBrick brick;
  const std::unique_ptr<ProgramOnTerminal> started = startReadingKeys(brick);
  if (!started) return std::nullopt;
  ProgramOnTerminal& program = *started;
  program.type("8");
  if (!brick.waitForTelegrams(2, kPatience)) return std::nullopt;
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
  const std::optional<double> toState = timeReplug(false, times.toLossLine);
  const std::optional<double> enterToStop = timeReplug(true, ignored);
  if (!toState || !enterToStop) return std::nullopt;
  times.toState = *toState;
  times.enterToStop = *enterToStop;
  return times;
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

// Exec to exit of the program with no USB brick, with the system bus given.
std::optional<double> timeSearch(const std::string& path, const std::string& systemBus) {
  emulated_brick::EmulatedUsbBrick noBrick;
  const Clock::time_point started = Clock::now();
  ProgramOnTerminal program(path, {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus});
  if (!program.waitForExit(std::chrono::seconds(60))) return std::nullopt;
  return milliseconds(Clock::now() - started);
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
  std::vector<double> slowStop, slowPair, verySlowStop, stalledExit, keyToLine, keyToLineAway;
  std::vector<double> lossLine, replug, enterAfterReplug;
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
      replug.push_back(t->toState);
      enterAfterReplug.push_back(t->enterToStop);
    }
    if (const auto t = timeKeyToLine(false)) keyToLine.insert(keyToLine.end(), t->begin(), t->end());
    if (const auto t = timeKeyToLine(true)) keyToLineAway.insert(keyToLineAway.end(), t->begin(), t->end());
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
  std::printf("  %-42s %9.3f ms\n", "search, no brick, Bluetooth unavailable", median(noBluetooth));
  std::printf("stop latency under lag: medians of %d runs\n", lagRuns);
  std::printf("  %-42s %9.3f ms  one pair %9.3f ms  ratio %.2f\n", "20 ms a transfer, 8 at 30/s for 3 s: 5 to stop",
              median(slowStop), median(slowPair), median(slowStop) / median(slowPair));
  std::printf("  %-42s %9.3f ms\n", "0.9 s a transfer, 8 held 0.5 s: Enter to stop", median(verySlowStop));
  std::printf("  %-42s %9.3f ms\n", "stalled brick, 200 keys pasted: Enter to exit", median(stalledExit));
  std::printf("  %-42s %9.3f ms\n", "unplug, no key: to the loss line", median(lossLine));
  std::printf("  %-42s %9.3f ms  (looked for once a second)\n", "re-plug, no key: to the state re-sent", median(replug));
  std::printf("  %-42s %9.3f ms\n", "Enter right after a re-plug: to the stop", median(enterAfterReplug));
  std::printf("  %-42s %9.3f ms  max %9.3f ms  (%zu keys)\n", "one key: key byte to its line", median(keyToLine),
              keyToLine.empty() ? 0.0 : *std::max_element(keyToLine.begin(), keyToLine.end()), keyToLine.size());
  std::printf("  %-42s %9.3f ms  max %9.3f ms  (%zu keys)\n", "brick away, a stranger silent: key to line",
              median(keyToLineAway),
              keyToLineAway.empty() ? 0.0 : *std::max_element(keyToLineAway.begin(), keyToLineAway.end()),
              keyToLineAway.size());
  if (mockedBluez.empty()) {
    std::printf("  %-42s skipped: %s\n", "search, no brick, mocked BlueZ",
                withBluez ? bluez.whyNotReady().c_str() : "--usb-only");
  } else {
    std::printf("  %-42s %9.3f ms  (time-out 5000 ms, ratio %.3f)\n", "search, no brick, mocked BlueZ finds none",
                median(mockedBluez), median(mockedBluez) / 5000.0);
  }
  return 0;
}
