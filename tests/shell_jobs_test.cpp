// The built program as a job of a real interactive bash on a pseudo-terminal, job control on:
// bg, fg, kill -TSTP and -STOP, signals during a suspend, loops, and output written in order.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/poll_until.h"
#include "support/program_with_usb_brick.h"

namespace {

using namespace end_to_end;

constexpr const char* kPrompt = "READY> ";

// The text of a file of /proc/PID/, or nothing once the process is gone: a read of it then fails
// with ESRCH, which the standard library's file streams throw as an exception.
std::string procFile(pid_t pid, const char* name) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (ssize_t count; (count = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(count));
  close(fd);
  return text;
}

// A field of /proc/PID/stat: 3 is the state, 4 the parent.
std::string statField(pid_t pid, int field) {
  const std::string text = procFile(pid, "stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string value;
  for (int i = 3; i <= field && rest >> value; ++i) {
  }
  return value;
}

// How often the process has run and given way: it grows whenever the process ran at all.
long contextSwitches(pid_t pid) {
  std::istringstream file(procFile(pid, "status"));
  long total = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

std::string commandName(pid_t pid) {
  std::istringstream file(procFile(pid, "comm"));
  std::string name;
  std::getline(file, name);
  return name;
}

class ShellJob : public ProgramWithUsbBrick {
 protected:
  void SetUp() override {
    plugIn();
    ProgramOnTerminal::Options options;
    options.arguments = {"--norc", "--noprofile", "-i"};
    options.stderrOnTerminal = true;
    shell = std::make_unique<ProgramOnTerminal>(
        "/bin/bash",
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent", std::string("PS1=") + kPrompt,
                                 "HISTFILE=/dev/null", "TERM=dumb", std::string("NXT_DRIVE=") + NXT_DRIVE_PATH},
        options);
    ASSERT_TRUE(shell->started());
    ASSERT_TRUE(waitForPrompts(1));
    atPrompt = shell->terminalSettings();
  }

  void TearDown() override {
    if (shell) shell->sendSignal(SIGKILL);
  }

  std::size_t prompts() const {
    const std::string text = shell->terminalOutput();
    std::size_t count = 0;
    for (std::size_t at = text.find(kPrompt); at != std::string::npos; at = text.find(kPrompt, at + 1)) ++count;
    return count;
  }
  bool waitForPrompts(std::size_t count) {
    return test_support::pollUntil([&] { return prompts() >= count; }, kPatience);
  }

  // Types a command line at the prompt; the shell takes it as a line, with its own Enter.
  void command(const std::string& line) { shell->type(line + "\r"); }

  // The program the shell started, once it runs.
  pid_t job() {
    pid_t found = -1;
    test_support::pollUntil(
        [&] {
          DIR* proc = opendir("/proc");
          if (proc == nullptr) return false;
          while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
            if (pid > 0 && statField(pid, 4) == std::to_string(shell->pid()) && commandName(pid) == "nxt-drive") found = pid;
          }
          closedir(proc);
          return found > 0;
        },
        kPatience);
    return found;
  }

  // A job that stops by itself from the background: the shell hears of it from its SIGCHLD, a
  // while after the kernel stopped the job, and a bg or fg typed before that finds the job still
  // running and does not continue it. Asks the shell until it lists the job as stopped.
  bool waitForTheShellToSeeTheJobStopped() {
    return test_support::pollUntil(
        [&] {
          const std::size_t from = shell->terminalOutput().size();
          const std::size_t before = prompts();
          command("jobs -s");
          return waitForPrompts(before + 1) && shell->terminalOutput().find("Stopped", from) != std::string::npos;
        },
        kPatience, milliseconds(20));
  }

  bool waitForState(pid_t pid, const std::string& state) {
    return test_support::pollUntil([&] { return statField(pid, 3) == state; }, kPatience);
  }

  bool waitForRaw() {
    return shell->waitForTerminalSettings([](const termios& t) { return (t.c_lflag & ECHO) == 0 && (t.c_lflag & ICANON) == 0 && t.c_cc[VSUSP] == _POSIX_VDISABLE; }, kPatience);
  }

  // Starts the program in the foreground and waits until it reads keys.
  pid_t startInFront(const std::string& redirection = "") {
    command("\"$NXT_DRIVE\"" + redirection);
    EXPECT_TRUE(brick.waitForClaim(kPatience));
    EXPECT_TRUE(shell->waitForTerminalOutput(kStartMessage, kPatience));
    EXPECT_TRUE(waitForRaw());
    return job();
  }

  // Types keys at the program and waits until `pairs` more pairs reached the brick.
  void drive(const std::string& keys, std::size_t pairs) {
    const std::size_t before = brick.telegrams().size();
    shell->type(keys);
    ASSERT_TRUE(brick.waitForTelegrams(before + 2 * pairs, kPatience)) << shell->terminalOutput();
  }

  // The status the shell saw for the last job, printed at its prompt.
  std::string lastStatus() {
    const std::size_t before = prompts();
    command("echo \"STATUS=$?\"");
    EXPECT_TRUE(waitForPrompts(before + 1));
    const std::string text = shell->terminalOutput();
    const std::size_t at = text.rfind("STATUS=");
    return at == std::string::npos ? "" : text.substr(at + 7, text.find('\n', at) - at - 7);
  }

  std::unique_ptr<ProgramOnTerminal> shell;
  termios atPrompt{};
};

TEST_F(ShellJob, SuspendedThenBgStaysStoppedWithTheVehicleStoppedAndFgDrivesAgain) {
  const pid_t program = startInFront();
  drive("8", 1);
  kill(program, SIGTSTP);
  ASSERT_TRUE(waitForPrompts(2)) << shell->terminalOutput();
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));

  for (std::size_t bg = 1; bg <= 2; ++bg) {
    SCOPED_TRACE("bg number " + std::to_string(bg));
    const long ranBefore = contextSwitches(program);
    const std::size_t before = prompts();
    command("bg");
    ASSERT_TRUE(waitForPrompts(before + 1));
    // It ran again, and it stopped itself again.
    ASSERT_TRUE(test_support::pollUntil(
        [&] { return contextSwitches(program) > ranBefore && statField(program, 3) == "T"; }, kPatience))
        << "bg must leave the job stopped";
    ASSERT_TRUE(waitForTheShellToSeeTheJobStopped()) << shell->terminalOutput();
  }
  EXPECT_EQ(brick.telegrams().size(), 4u) << "nothing sent from the background but the stop";

  command("fg");
  ASSERT_TRUE(waitForRaw()) << "raw mode did not come back after fg";
  drive("6", 1);
  const std::size_t before = prompts();
  shell->type("\r");
  ASSERT_TRUE(waitForPrompts(before + 1));
  EXPECT_EQ(lastStatus(), "0");
  EXPECT_EQ(brick.telegrams().back(), usbFrames({{0, 0}}).back());
  EXPECT_TRUE(sameSettings(shell->terminalSettings(), atPrompt));
}

TEST_F(ShellJob, StartedInTheBackgroundStopsBeforeItsSearchAndDrivesAfterFg) {
  command("\"$NXT_DRIVE\" &");
  const pid_t program = job();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(waitForState(program, "T")) << shell->terminalOutput();
  EXPECT_FALSE(brick.interfaceClaimed()) << "it searched from the background";
  EXPECT_EQ(shell->terminalOutput().find(kStartMessage), std::string::npos);
  ASSERT_TRUE(waitForTheShellToSeeTheJobStopped()) << shell->terminalOutput();

  command("fg");
  ASSERT_TRUE(brick.waitForClaim(kPatience));
  ASSERT_TRUE(waitForRaw());
  drive("8", 1);
  const std::size_t before = prompts();
  shell->type("\r");
  ASSERT_TRUE(waitForPrompts(before + 1));
  EXPECT_EQ(lastStatus(), "0");
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
}

TEST_F(ShellJob, StoppedBySigstopThenFgStopsTheMotorsAndReadsRawKeysAgain) {
  const pid_t program = startInFront();
  drive("8", 1);
  kill(program, SIGSTOP);
  ASSERT_TRUE(waitForPrompts(2));
  command("fg");
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience)) << "the stop goes out first after a stop it did not see coming";
  ASSERT_TRUE(waitForRaw());
  drive("5", 1);
  shell->type("\r");
  ASSERT_TRUE(waitForPrompts(3));
  EXPECT_EQ(lastStatus(), "0");
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {0, 0}, {0, 0}}));
  const std::string text = shell->terminalOutput();
  EXPECT_NE(text.find("Foward\n"), std::string::npos);
  EXPECT_EQ(text.find("5"), std::string::npos) << "the 5 echoed";
}

// A slow brick makes the suspend's stop take a while: what happens meanwhile.
class ShellJobOnASlowBrick : public ShellJob {
 protected:
  pid_t driveThenSuspend() {
    const pid_t program = startInFront();
    drive("8", 1);
    brick.setTransferDelay(milliseconds(300));
    kill(program, SIGTSTP);
    return program;
  }
};

TEST_F(ShellJobOnASlowBrick, TextTypedDuringTheSuspendNeverReachesTheShell) {
  driveThenSuspend();
  // A line feed, not Enter: the program would end on Enter; the shell runs the line on either.
  shell->type("echo LEAKED\n");
  ASSERT_TRUE(waitForPrompts(2));
  command("fg");
  ASSERT_TRUE(waitForRaw());
  shell->type("\r");
  ASSERT_TRUE(waitForPrompts(3));
  EXPECT_EQ(shell->terminalOutput().find("LEAKED"), std::string::npos) << shell->terminalOutput();
}

TEST_F(ShellJobOnASlowBrick, InterruptDuringTheSuspendsStopEndsTheProgram) {
  const pid_t program = driveThenSuspend();
  kill(program, SIGINT);
  ASSERT_TRUE(waitForPrompts(2));
  EXPECT_EQ(lastStatus(), "130");
  EXPECT_EQ(shell->terminalOutput().find("Stopped"), std::string::npos) << "it suspended instead";
  // The suspend's stop and the interrupt's: one pair, or two when the first was done before the
  // interrupt came; nothing but stops after 8's pair either way.
  const std::vector<Telegram> sent = brick.telegrams();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(std::vector<Telegram>(sent.begin(), sent.begin() + 2), usbFrames({{-30, -30}}));
  for (std::size_t frame = 2; frame + 1 < sent.size(); frame += 2) {
    EXPECT_EQ(std::vector<Telegram>(sent.begin() + frame, sent.begin() + frame + 2), usbFrames({{0, 0}}));
  }
  EXPECT_EQ(sent.size() % 2, 0u);
}

TEST_F(ShellJobOnASlowBrick, TwoSuspendRequestsMakeOneSuspend) {
  const pid_t program = driveThenSuspend();
  kill(program, SIGTSTP);
  ASSERT_TRUE(waitForPrompts(2));
  brick.setTransferDelay(milliseconds(0));
  command("fg");
  ASSERT_TRUE(waitForRaw());
  drive("6", 1);  // it drives: it did not stop again after fg
  EXPECT_EQ(statField(program, 3) == "T", false);
  shell->type("\r");
  ASSERT_TRUE(waitForPrompts(3));
  EXPECT_EQ(lastStatus(), "0");
}

TEST_F(ShellJob, LinesOnOneTerminalComeOutInTheOrderTheyWereMade) {
  startInFront();  // stdout and stderr both on the terminal
  drive("8", 1);
  ASSERT_TRUE(shell->waitForTerminalOutput("Foward\n", kPatience));
  // Another brick, which the look for the lost one reads the serial of: only once it is lost.
  emulated_brick::EmulatedUsbBrick other(brickAt(5, "1-2", "001653000002", "Rover"));
  std::string error;
  ASSERT_TRUE(other.plugIn(error)) << error;
  shell->suspendOutput(true);
  // 4's line, then the loss line, then 6's line: while the output is held.
  shell->type("4");
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience));  // after 4's line
  brick.unplug();
  // The program looks for the lost brick: its loss line was made before.
  ASSERT_TRUE(test_support::pollUntil([&] { return other.sysfsSerialReads() > 0; }, kPatience));
  shell->type("6");
  ASSERT_TRUE(shell->waitForKeysRead(kPatience));
  shell->suspendOutput(false);
  ASSERT_TRUE(shell->waitForTerminalOutput("Turn Right\n", kPatience));
  const std::string text = shell->terminalOutput();
  const std::size_t left = text.find("Turn Left\n"), lost = text.find("nxt-drive: lost the brick"),
                    right = text.find("Turn Right\n");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_LT(left, lost);
  EXPECT_LT(lost, right) << text;
  shell->type("\r");
  ASSERT_TRUE(waitForPrompts(2));
}

TEST_F(ShellJob, OutputThatCannotBeWrittenFailsHelpVersionAndList) {
  for (const char* option : {"--help", "--version", "--list"}) {
    SCOPED_TRACE(option);
    const std::size_t before = prompts();
    command("\"$NXT_DRIVE\" " + std::string(option) + " > /dev/full");
    ASSERT_TRUE(waitForPrompts(before + 1));
    EXPECT_EQ(lastStatus(), "1");
  }
  EXPECT_FALSE(brick.interfaceClaimed());
}

TEST_F(ShellJob, CtrlCEndsALoopThatRunsTheProgram) {
  command("while true; do \"$NXT_DRIVE\"; done; echo LOOP-ENDED");
  ASSERT_TRUE(brick.waitForClaim(kPatience));
  ASSERT_TRUE(waitForRaw());
  drive("8", 1);
  shell->type("\x03");  // Ctrl-C, from the terminal to the job in front
  ASSERT_TRUE(shell->waitForTerminalOutput("LOOP-ENDED", kPatience)) << shell->terminalOutput();
  ASSERT_TRUE(waitForPrompts(2));
  const std::string text = shell->terminalOutput();
  EXPECT_EQ(text.find(kStartMessage), text.rfind(kStartMessage)) << "the loop started it again";
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
  EXPECT_TRUE(sameSettings(shell->terminalSettings(), atPrompt));
}

}  // namespace

namespace {

using namespace end_to_end;

std::string processState(pid_t pid) { return statField(pid, 3); }

// Someone else stops the program (SIGSTOP, no shell between) and continues it: of what was typed
// meanwhile only Enter and 5 act; the 6 never drives.
TEST_F(ProgramWithUsbBrick, KeysTypedWhileStoppedBySomeoneElseOnlyStopOrEndOnTheContinue) {
  startDriving();
  program->type("8");
  ASSERT_TRUE(brick.waitForTelegrams(2, kPatience));
  kill(program->pid(), SIGSTOP);
  ASSERT_TRUE(test_support::pollUntil([&] { return processState(program->pid()) == "T"; }, kPatience));
  program->type("6");
  kill(program->pid(), SIGCONT);
  ASSERT_TRUE(brick.waitForTelegrams(4, kPatience)) << "the stop after a stop it did not see coming";
  ASSERT_TRUE(program->waitForKeysRead(kPatience));
  program->type("4");
  ASSERT_TRUE(brick.waitForTelegrams(6, kPatience));
  program->type("\r");

  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}, {-30, 30}, {0, 0}})) << "the 6 typed while stopped drove";
  EXPECT_EQ(program->terminalOutput(), std::string(kStartMessage) + "Foward\nTurn Left\nStop\n");
}

// Text typed or pasted after the Enter that ends the program, while its stop is on the way, is
// neither the program's nor the shell's.
TEST_F(ShellJob, TextTypedAfterEnterIsDroppedNotRunByTheShell) {
  startInFront();
  drive("8", 1);
  brick.setTransferDelay(milliseconds(300));  // the stop takes a while: the rest arrives meanwhile
  shell->type("\r");
  ASSERT_TRUE(shell->waitForKeysRead(kPatience));
  shell->type("echo LEAKED\n");
  ASSERT_TRUE(waitForPrompts(2));
  EXPECT_EQ(lastStatus(), "0");
  EXPECT_EQ(shell->terminalOutput().find("LEAKED"), std::string::npos) << shell->terminalOutput();
  EXPECT_EQ(brick.telegrams(), usbFrames({{-30, -30}, {0, 0}}));
}

// Before the brick is open no motor command went out: a suspend stops the program at once, with
// the terminal given back, and it goes on where it was after fg.
TEST_F(ShellJob, SuspendDuringTheSearchStopsAtOnceAndTheSearchGoesOnAfterFg) {
  emulated_brick::EmulatedUsbBrick waiting(brickAt(4, "1-3", "", "Waiter"));
  std::string error;
  ASSERT_TRUE(waiting.plugIn(error)) << error;
  waiting.setStalled(true);  // asked for its name, it keeps the search waiting
  command("\"$NXT_DRIVE\" --brick Waiter");
  ASSERT_TRUE(test_support::pollUntil([&] { return !waiting.otherTelegrams().empty(); }, kPatience));
  const pid_t program = job();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(waitForRaw());
  kill(program, SIGTSTP);
  ASSERT_TRUE(waitForState(program, "T")) << "it did not suspend during the search";
  ASSERT_TRUE(waitForPrompts(2));
  EXPECT_TRUE(sameSettings(shell->terminalSettings(), atPrompt));
  EXPECT_EQ(shell->terminalOutput().find(kStartMessage), std::string::npos);

  command("fg");
  ASSERT_TRUE(waitForRaw());
  waiting.setStalled(false);
  waiting.completeStalled();
  ASSERT_TRUE(shell->waitForTerminalOutput(kStartMessage, kPatience)) << shell->terminalOutput();
  ASSERT_TRUE(waiting.waitForClaim(kPatience));
  const std::size_t before = waiting.telegrams().size();
  shell->type("8");
  ASSERT_TRUE(waiting.waitForTelegrams(before + 2, kPatience)) << shell->terminalOutput();
  shell->type("\r");
  ASSERT_TRUE(waitForPrompts(3));
  EXPECT_EQ(lastStatus(), "0");
  EXPECT_EQ(waiting.telegrams(), usbFrames({{-30, -30}, {0, 0}})) << "nothing but the keys' pairs";
}

}  // namespace
