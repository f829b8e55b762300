// nxt-drive-virtual-brick: runs nxt-drive on this terminal against a brick on an emulated USB bus
// and shows on stderr what the brick's motors do.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "virtual_brick/emulated_usb_brick.h"
#include "virtual_brick/motor_report.h"

namespace {

// The terminal's Ctrl-C reaches both processes; this one outlives the program so that the
// program's stop frames still find the brick.
void outliveTheProgram(int) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH-TO-NXT-DRIVE\n", argv[0]);
    return 2;
  }
  emulated_brick::runUnderUsbEmulation(argv);

  emulated_brick::EmulatedUsbBrick brick;
  std::string error;
  if (!brick.plugIn(error)) {
    fprintf(stderr, "nxt-drive-virtual-brick: cannot emulate the brick: %s\n", error.c_str());
    return 1;
  }
  virtual_brick::MotorReport report;
  std::mutex reportMutex;
  brick.setTelegramObserver([&](const emulated_brick::Telegram& telegram) {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (const auto line = report.onTelegram(telegram)) fprintf(stderr, "%s\n", line->c_str());
  });
  fprintf(stderr, "virtual brick on an emulated USB bus; starting %s\n", argv[1]);

  struct sigaction action {};
  action.sa_handler = outliveTheProgram;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);

  const pid_t program = fork();
  if (program == 0) {
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    perror(argv[1]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
