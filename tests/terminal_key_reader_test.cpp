// The key reader on a real pseudo-terminal and on a pipe.
#include "drive_console/terminal_key_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using drive_console::KeyRead;
using drive_console::TerminalKeyReader;

class OnPseudoTerminal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
  }
  void TearDown() override {
    close(master);
    close(slave);
  }
  termios now() {
    termios settings{};
    tcgetattr(slave, &settings);
    return settings;
  }
  int master = -1, slave = -1;
  termios before{};
};

TEST_F(OnPseudoTerminal, RawWhileReadingAndGivenBackAfter) {
  {
    TerminalKeyReader reader(slave);
    const termios raw = now();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u) << "Ctrl-C must still interrupt";
    EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
    EXPECT_EQ(raw.c_cc[VSUSP], _POSIX_VDISABLE);
    EXPECT_EQ(raw.c_cc[VQUIT], _POSIX_VDISABLE);

    // One key per read, no Enter needed, Enter as 13; Ctrl-Z is a plain key.
    ASSERT_EQ(write(master, "8\r\x1a", 3), 3);
    for (int expected : {int{'8'}, 13, 0x1a}) {
      const KeyRead read = reader.readKey();
      EXPECT_EQ(read.kind, KeyRead::Kind::Key);
      EXPECT_EQ(read.code, expected);
    }
  }
  const termios after = now();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

TEST(OnAPipe, BytesAsTheyComeThenTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "4\xff", 2), 2);
  close(fds[1]);
  TerminalKeyReader reader(fds[0]);
  EXPECT_EQ(reader.readKey().code, '4');
  EXPECT_EQ(reader.readKey().code, 0xff);
  EXPECT_EQ(reader.readKey().kind, KeyRead::Kind::EndOfInput);
  close(fds[0]);
}

TEST(ReadFailure, ReportsTheReadsOwnError) {
  // poll finds a directory readable, and read fails on it with its own errno.
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  {
    TerminalKeyReader reader(directory);
    const KeyRead read = reader.readKey();
    EXPECT_EQ(read.kind, KeyRead::Kind::Failed);
    EXPECT_EQ(read.error, std::string("read a key: ") + strerror(EISDIR));
  }
  close(directory);
}

TEST(EndingSignals, OneThatArrivesBetweenReadsIsNotLost) {
  for (int signalNumber : drive_console::kEndingSignals) {
    SCOPED_TRACE(strsignal(signalNumber));
    // Whatever the test was started with (nohup, a background job of a script), the reader must
    // put it back.
    struct sigaction inherited {};
    sigaction(signalNumber, nullptr, &inherited);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
      TerminalKeyReader reader(fds[0]);
      reader.beginDriving();
      ASSERT_EQ(write(fds[1], "8", 1), 1);
      EXPECT_EQ(reader.readKey().code, '8');
      raise(signalNumber);  // while the caller is busy sending, say
      const KeyRead read = reader.readKey();
      EXPECT_EQ(read.kind, KeyRead::Kind::Interrupted);
      EXPECT_EQ(read.signalNumber, signalNumber);
    }
    struct sigaction restored {};
    sigaction(signalNumber, nullptr, &restored);
    EXPECT_EQ(restored.sa_handler, inherited.sa_handler) << "the handler outlived the reader";
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
