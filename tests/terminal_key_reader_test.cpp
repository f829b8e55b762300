// The key reader on a real pseudo-terminal and on a pipe.
#include "drive_console/terminal_key_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Until the terminal has bytes for its reader: a write to the master side arrives on its own time.
bool waitReadable(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 5000) == 1;
}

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

namespace {

using drive_console::KeyRead;
using drive_console::TerminalKeyReader;

// A stop from elsewhere marks what was typed so far: those keys come as older reads, whole
// sequences included; what is typed after comes as usual.
TEST(KeysTypedBeforeAStop, ComeAsOlderReadsOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    TerminalKeyReader reader(slave);
    ASSERT_EQ(write(master, "6\x1b[A5", 5), 5);
    ASSERT_TRUE(waitReadable(slave));
    reader.markTypedAsOlder();
    ASSERT_EQ(write(master, "8", 1), 1);
    std::vector<std::pair<int, bool>> reads;
    for (int i = 0; i < 4; ++i) {
      const KeyRead read = reader.readKey();
      ASSERT_EQ(read.kind, KeyRead::Kind::Key);
      reads.emplace_back(read.code, read.older);
    }
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0], std::make_pair(int{'6'}, true));
    EXPECT_TRUE(reads[1].second) << "the arrow typed before the stop";
    EXPECT_EQ(reads[2], std::make_pair(int{'5'}, true));
    EXPECT_EQ(reads[3], std::make_pair(int{'8'}, false));
    // Typed and never read: dropped with the reader, before the terminal is handed back.
    ASSERT_EQ(write(master, "echo x\n", 7), 7);
    ASSERT_TRUE(waitReadable(slave));
  }
  int unread = -1;
  ASSERT_EQ(ioctl(slave, FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 0);
  close(master);
  close(slave);
}

TEST(KeysTypedBeforeAStop, FromAPipeAreNeverOlder) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  TerminalKeyReader reader(ends[0]);
  ASSERT_EQ(write(ends[1], "68", 2), 2);
  reader.markTypedAsOlder();
  for (int expected : {int{'6'}, int{'8'}}) {
    const KeyRead read = reader.readKey();
    EXPECT_EQ(read.code, expected);
    EXPECT_FALSE(read.older);
  }
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
