// nxt-drive-virtual-brick: runs nxt-drive on this terminal against a brick on an emulated USB bus
// and shows on stderr what the brick's motors do.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "virtual_brick/emulated_usb_brick.h"
#include "virtual_brick/motor_report.h"

namespace {

// The terminal's Ctrl-C reaches both processes; this one outlives the program so that the
// program's stop frames still find the brick.
void outliveTheProgram(int) {}

constexpr int kMotors = 'm', kReverse = 'r';
const option kOptions[] = {
    {"motors", required_argument, nullptr, kMotors},
    {"reverse", no_argument, nullptr, kReverse},
    {nullptr, 0, nullptr, 0},
};

// The vehicle the report names, from the options nxt-drive is given too. Returns false for any
// other word but the program's path at the end.
bool parseOptions(int argc, char** argv, nxt_link::Vehicle& vehicle, std::vector<std::string>& forwarded) {
  opterr = 0;
  for (int code; (code = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1;) {
    if (code == kReverse) {
      vehicle.reversed = true;
      forwarded.push_back("--reverse");
      continue;
    }
    if (code != kMotors) return false;
    const std::optional<nxt_link::MotorPorts> ports = nxt_link::parseMotorPorts(optarg);
    if (!ports) return false;
    vehicle.ports = *ports;
    forwarded.insert(forwarded.end(), {"--motors", optarg});
  }
  return optind == argc - 1;
}

}  // namespace

int main(int argc, char** argv) {
  nxt_link::Vehicle vehicle;
  std::vector<std::string> options;
  if (!parseOptions(argc, argv, vehicle, options)) {
    fprintf(stderr, "usage: %s [--motors XY] [--reverse] PATH-TO-NXT-DRIVE\n", argv[0]);
    return 2;
  }
  const char* programPath = argv[argc - 1];
  emulated_brick::runUnderUsbEmulation(argv);

  emulated_brick::EmulatedUsbBrick brick;
  std::string error;
  if (!brick.plugIn(error)) {
    fprintf(stderr, "nxt-drive-virtual-brick: cannot emulate the brick: %s\n", error.c_str());
    return 1;
  }
  virtual_brick::MotorReport report(vehicle);
  std::mutex reportMutex;
  brick.setTelegramObserver([&](const emulated_brick::Telegram& telegram) {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (const auto line = report.onTelegram(telegram)) fprintf(stderr, "%s\n", line->c_str());
  });
  fprintf(stderr, "virtual brick on an emulated USB bus; starting %s\n", programPath);

  struct sigaction action {};
  action.sa_handler = outliveTheProgram;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);

  const pid_t program = fork();
  if (program == 0) {
    std::vector<char*> programArgv = {const_cast<char*>(programPath)};
    for (std::string& option : options) programArgv.push_back(option.data());
    programArgv.push_back(nullptr);
    execv(programPath, programArgv.data());
    perror(programPath);
    _exit(127);
  }
  int status = 0;
  while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
