// Telegrams over Bluetooth on a plain socket pair: length header, whole writes, replies, a lost peer,
// replies out of step and a flood.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "device_library/bluetooth_brick.h"
#include "device_library/socket_stream.h"
#include "device_library/telegram_stream.h"
#include "nxt_link/output_command_frame.h"
#include "support/expected_frames.h"

namespace {

using test_support::Bytes;

std::chrono::steady_clock::time_point inSeconds(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// The fixture holds the brick at one end of a socket pair and plays the device at the other, so
// what arrives at `peer` is exactly what would go out over the link. Each telegram travels behind
// two length bytes, low byte first. The tests either run a whole command with sendDirectCommand,
// or split it into startDirectCommand and repeated finishDirectCommand calls to control what is
// queued between passes.
class BluetoothFraming : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The brick owns this end from here on. The fixture keeps the bare number for the FIONREAD
    // query and must not close it.
    brick = nFANTOM100::makeBluetoothBrickOnSocket(common::UniqueFd(fds[0]), "00:16:53:00:00:01");
    brickFd = fds[0];
    peer = fds[1];
  }
  // Both members are checked because SetUp may stop before either is set, and because a test that
  // closes the peer itself leaves -1 behind.
  void TearDown() override {
    if (brick != nullptr) nFANTOM100::iNXT::destroyNXT(brick);
    if (peer >= 0) close(peer);
  }

  // Waits up to five seconds for exactly `length` bytes. EXPECT is used because a gtest ASSERT
  // cannot return from a function with a result; on a failure the caller still gets a buffer of
  // full length.
  Bytes readFromPeer(std::size_t length) {
    Bytes bytes(length);
    nFANTOM100::tStatus readStatus;
    EXPECT_TRUE(nFANTOM100::readWhole(peer, bytes.data(), length, inSeconds(5), readStatus)) << readStatus.getText();
    return bytes;
  }

  // A single blocking write, so the bytes are queued together before the brick reads again. Where
  // nothing reads at the same time, they must fit in the socket buffer or the call would not
  // return.
  void writeFromPeer(const Bytes& bytes) {
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Polls the brick as the link does until the command in flight has finished.
  void finishCommand() {
    std::vector<pollfd> watched;
    for (int pass = 0; pass < 100000; ++pass) {
      // Asked before the first poll, since the reply may be queued already. The result of the
      // finished command is left in `status`.
      if (brick->finishDirectCommand(status)) return;
      watched.clear();
      int timeoutMs = -1;
      brick->getPollDescriptors(watched, timeoutMs);
      poll(watched.data(), watched.size(), timeoutMs);
    }
    FAIL() << "the command never finished";
  }

  // Asks for the battery level, waiting for the reply, while the brick's side reads the request
  // and then sends what `answer` writes; the reply's data must be kBatteryReply's.
  void expectBatteryLevelWhile(const std::function<void()>& answer) {
    const Bytes getBatteryLevel = {0x0B};
    // sendDirectCommand blocks this thread until the reply is in, so the device's part needs a
    // thread of its own. The request is a header of 2, then 0x00 for "reply wanted" and the opcode
    // 0x0B.
    std::thread brickSide([&] {
      EXPECT_EQ(readFromPeer(4), (Bytes{0x02, 0x00, 0x00, 0x0B}));
      answer();
    });
    std::uint8_t response[8] = {};
    const std::uint32_t copied =
        brick->sendDirectCommand(true, getBatteryLevel.data(), 1, response, sizeof response, status);
    // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
    // process.
    brickSide.join();
    EXPECT_TRUE(status.isNotFatal()) << status.getText();
    ASSERT_EQ(copied, 4u);
    // The header and the leading 0x02 are not handed out: of the 7 bytes in kBatteryReply, the 4
    // from the opcode on remain. The level is the last two, low byte first: 0x1D1C = 7452.
    EXPECT_EQ(Bytes(response, response + 4), (Bytes{0x0B, 0x00, 0x1C, 0x1D}));
  }

  // Starts the stop pair's second frame, which asks for a reply, and reads it at the peer.
  void startConfirmedFrame() {
    nxt_link::OutputCommandFrame frame = nxt_link::buildOutputCommandFrame();
    nxt_link::addressOutputCommandFrame(frame, 2, 0);
    brick->startDirectCommand(true, frame.data(), frame.size(), status);
    ASSERT_TRUE(status.isNotFatal()) << status.getText();
    // Nothing has been written at the peer yet, so a first pass that reports the command finished
    // has not waited for the reply.
    ASSERT_FALSE(brick->finishDirectCommand(status)) << "finished before its reply";
    // Bytes 0 and 1 are the length header, so index 2 is the telegram's first byte, the one that
    // tells whether a reply is wanted.
    Bytes expected = test_support::bluetoothFrame(2, 0);
    expected[2] = 0x00;  // reply wanted
    EXPECT_EQ(readFromPeer(expected.size()), expected);
  }

  nFANTOM100::iNXT* brick = nullptr;
  int brickFd = -1;  // owned by the brick
  int peer = -1;
  nFANTOM100::tStatus status;
};

// Length 3, then 0x02 for a reply, the opcode 0x04 it answers and status 0.
const Bytes kStopReply = {0x03, 0x00, 0x02, 0x04, 0x00};
const Bytes kBatteryReply = {0x05, 0x00, 0x02, 0x0B, 0x00, 0x1C, 0x1D};  // 7452 mV

TEST_F(BluetoothFraming, FramesOfAKeyScriptCarryTheLengthHeader) {
  nxt_link::OutputCommandFrame frame = nxt_link::buildOutputCommandFrame();
  const std::pair<std::uint8_t, std::int8_t> sends[] = {{0, -30}, {2, -30}, {0, 0}, {2, 0}};  // 8, then Enter
  for (auto [port, power] : sends) {
    nxt_link::addressOutputCommandFrame(frame, port, power);
    // Without a reply to wait for, all four frames can be sent before anything is read at the
    // peer.
    brick->sendDirectCommand(false, frame.data(), frame.size(), nullptr, 0, status);
    ASSERT_TRUE(status.isNotFatal()) << status.getText();
  }
  Bytes expected;
  for (auto [port, power] : sends) {
    const Bytes packet = test_support::bluetoothFrame(port, power);
    expected.insert(expected.end(), packet.begin(), packet.end());
  }
  EXPECT_EQ(readFromPeer(expected.size()), expected);
}

TEST_F(BluetoothFraming, ReplyArrivingInPiecesIsReadWithItsOwnHeader) {
  expectBatteryLevelWhile([&] {
    // Seven separate writes, so even the two header bytes arrive apart and the reader has to keep
    // a partial header as well as a partial telegram.
    for (std::uint8_t byte : kBatteryReply) {
      ASSERT_EQ(write(peer, &byte, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

TEST(SocketStream, ShortWritesAreCarriedOn) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Far more than a socket buffer holds, so the kernel takes it in many short writes.
  Bytes data(4 << 20);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
  // 1792 + 1, which is 1 in eight bits. A block of 256 lost or sent twice therefore shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes received(data.size());
  bool readWhole = false;
  nFANTOM100::tStatus readStatus, writeStatus;
  // The reader has to run alongside the write: with nobody emptying the socket, writeWhole would
  // stall on a full buffer until its deadline.
  std::thread reader([&] {
    readWhole = nFANTOM100::readWhole(fds[1], received.data(), received.size(), inSeconds(30), readStatus);
  });
  EXPECT_TRUE(nFANTOM100::writeWhole(fds[0], data.data(), data.size(), inSeconds(30), writeStatus))
      << writeStatus.getText();
  // Joined before the descriptors are closed and before `readWhole` and `received` are looked at,
  // as the thread uses them all.
  reader.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(readWhole) << readStatus.getText();
  EXPECT_TRUE(received == data);
}

TEST_F(BluetoothFraming, PeerThatClosesFailsTheSend) {
  close(peer);
  // Keeps TearDown from closing the same number twice, when it might already belong to another
  // descriptor.
  peer = -1;
  const nxt_link::OutputCommandFrame frame = nxt_link::buildOutputCommandFrame();
  brick->sendDirectCommand(false, frame.data(), frame.size(), nullptr, 0, status);
  EXPECT_EQ(status.getCode(), nFANTOM100::kStatusBrickGone);
  // The send fails with EPIPE; the loss is named by its cause, the end of the connection.
  EXPECT_EQ(status.getText(),
            "bluetooth: read replies from 00:16:53:00:00:01: the brick closed the connection (end of file)");
}

TEST_F(BluetoothFraming, BrickThatNeverRepliesTimesOut) {
  const Bytes getBatteryLevel = {0x0B};
  std::uint8_t response[8];
  brick->sendDirectCommand(true, getBatteryLevel.data(), 1, response, sizeof response, status);
  EXPECT_EQ(status.getCode(), nFANTOM100::kStatusTimedOut);
  // The request did go out: it still waits in the peer's buffer after the time-out.
  EXPECT_EQ(readFromPeer(4), (Bytes{0x02, 0x00, 0x00, 0x0B}));
}

TEST(TelegramStream, ParsesWholeTelegramsAcrossReadsAndStopsAtABadLength) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> telegrams;
    bool outOfStep;
  };
  Bytes longest = {64, 0, 0x02, 0x9B, 0x00};
  // Keeps the five bytes above and pads with 0x41 to 66: two of header and 64 of telegram.
  longest.resize(2 + 64, 0x41);
  const Case cases[] = {
      {"two telegrams in one read", {{3, 0, 2, 4, 0, 3, 0, 2, 4, 1}}, {{2, 4, 0}, {2, 4, 1}}, false},
      {"one telegram a byte at a time", {{3}, {0}, {2}, {4}, {0}}, {{2, 4, 0}}, false},
      {"a header apart from its telegram, the next one begun in the same read",
       {{3, 0}, {2, 4, 0, 5}, {0, 2, 0x0B, 0, 0x1C, 0x1D}},
       {{2, 4, 0}, {2, 0x0B, 0, 0x1C, 0x1D}},
       false},
      {"64 bytes, the most a telegram holds", {longest}, {Bytes(longest.begin() + 2, longest.end())}, false},
      {"a length of 0: nothing after it counts, the valid reply included", {{0, 0, 3, 0, 2, 4, 0}}, {}, true},
      {"a length of 65", {{65, 0, 2, 4, 0}}, {}, true},
      {"a telegram before the bad length counts, nothing after it, in later reads neither",
       {{3, 0, 2, 4, 0, 0, 0}, {3, 0, 2, 4, 0}},
       {{2, 4, 0}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream for each case, because being out of step outlasts the read that caused it.
    nFANTOM100::TelegramStream stream;
    std::vector<Bytes> parsed;
    // Each inner list is one take() call. In the third case the first read leaves a length of 3,
    // the second completes {2, 4, 0} and begins a header with 5, and the third supplies that
    // header's high byte and the five bytes.
    for (const Bytes& read : c.reads) {
      stream.take(read.data(), read.size(),
                  [&](const std::uint8_t* telegram, std::size_t length) { parsed.emplace_back(telegram, telegram + length); });
    }
    EXPECT_EQ(parsed, c.telegrams);
    EXPECT_EQ(stream.outOfStep(), c.outOfStep);
  }
}

TEST_F(BluetoothFraming, AReplyAndTheEndOfTheConnectionInOneReadConfirmTheCommand) {
  startConfirmedFrame();
  writeFromPeer(kStopReply);
  close(peer);
  peer = -1;
  finishCommand();
  EXPECT_TRUE(status.isNotFatal()) << status.getText();
  nFANTOM100::tStatus idle;
  EXPECT_FALSE(brick->checkConnection(idle)) << "the end of the connection is noticed after the reply";
  EXPECT_EQ(idle.getCode(), nFANTOM100::kStatusBrickGone);
}

TEST_F(BluetoothFraming, ABadLengthPutsTheRepliesOutOfStepAndTheReplyAfterItNeverCounts) {
  struct Case {
    Bytes badHeader;
    const char* text;
  };
  const Case cases[] = {
      {{0x00, 0x00}, "bluetooth: replies from 00:16:53:00:00:01 out of step (a length of 0)"},
      {{0x41, 0x00}, "bluetooth: replies from 00:16:53:00:00:01 out of step (a length of 65)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The state lasts as long as the connection, so the second case needs a new socket pair and
    // brick. The last pair is left to gtest's own TearDown.
    TearDown();
    SetUp();
    startConfirmedFrame();
    Bytes bytes = c.badHeader;
    // A valid reply directly behind the bad header: a parser that skipped the header and went on
    // would confirm the command.
    bytes.insert(bytes.end(), kStopReply.begin(), kStopReply.end());
    writeFromPeer(bytes);
    finishCommand();
    EXPECT_EQ(status.getCode(), nFANTOM100::kStatusOutOfStep);
    EXPECT_EQ(status.getText(), c.text);
    writeFromPeer(kStopReply);
    nFANTOM100::tStatus idle;
    EXPECT_FALSE(brick->checkConnection(idle));
    EXPECT_EQ(idle.getCode(), nFANTOM100::kStatusOutOfStep) << "until the connection is opened again";
  }
}

TEST_F(BluetoothFraming, AReplyNamingAnotherOpcodeAnswersNothing) {
  // Both strays come before the true reply, so a brick that took the first telegram, or matched
  // the opcode without looking at the type byte, would return the wrong data.
  expectBatteryLevelWhile([&] {
    writeFromPeer(kStopReply);                      // a reply, but to SETOUTPUTSTATE
    writeFromPeer({0x03, 0x00, 0x80, 0x0B, 0x00});  // not a reply at all
    writeFromPeer(kBatteryReply);
  });
}

TEST_F(BluetoothFraming, AFloodIsReadABoundedAmountAPassAndTheReplyBehindItStillCounts) {
  startConfirmedFrame();
  Bytes flood;
  // 65536 / 7 gives 9362 battery replies, 65534 bytes, and the stop reply behind them makes 65539.
  // Each one is a valid telegram, but for an opcode the command in flight did not send.
  for (std::size_t i = 0; i < 64 * 1024 / kBatteryReply.size(); ++i) {
    flood.insert(flood.end(), kBatteryReply.begin(), kBatteryReply.end());
  }
  flood.insert(flood.end(), kStopReply.begin(), kStopReply.end());
  writeFromPeer(flood);
  EXPECT_FALSE(brick->finishDirectCommand(status)) << "the reply behind 64 KB was reached in one pass";
  int queued = 0;
  // FIONREAD gives the bytes still unread on the brick's side, which shows that the pass stopped
  // at a limit of its own and not for want of data.
  ASSERT_EQ(ioctl(brickFd, FIONREAD, &queued), 0);
  EXPECT_GT(queued, 0) << "one pass read the whole flood";
  finishCommand();
  EXPECT_TRUE(status.isNotFatal()) << status.getText();
}

TEST(SocketErrors, AConnectionThatEndsIsABrickGone) {
  struct Case {
    int errorNumber;
    std::int32_t code;
  };
  const Case cases[] = {
      {ECONNABORTED, nFANTOM100::kStatusBrickGone},  // the adapter went away
      {ECONNRESET, nFANTOM100::kStatusBrickGone},
      {EPIPE, nFANTOM100::kStatusBrickGone},
      {EHOSTDOWN, nFANTOM100::kStatusBrickUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strerror(c.errorNumber));
    nFANTOM100::tStatus status;
    nFANTOM100::setSocketError(status, c.errorNumber);
    EXPECT_EQ(status.getCode(), c.code);
  }
}

}  // namespace
