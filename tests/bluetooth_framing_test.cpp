// Telegrams over Bluetooth on a plain socket pair: length header, whole writes, replies, a lost peer.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "device_library/bluetooth_brick.h"
#include "device_library/socket_stream.h"
#include "nxt_link/output_command_frame.h"
#include "support/expected_frames.h"

namespace {

using test_support::Bytes;

std::chrono::steady_clock::time_point inSeconds(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

class BluetoothFraming : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    brick = nFANTOM100::makeBluetoothBrickOnSocket(common::UniqueFd(fds[0]), "00:16:53:00:00:01");
    peer = fds[1];
  }
  void TearDown() override {
    if (brick != nullptr) nFANTOM100::iNXT::destroyNXT(brick);
    if (peer >= 0) close(peer);
  }

  Bytes readFromPeer(std::size_t length) {
    Bytes bytes(length);
    nFANTOM100::tStatus readStatus;
    EXPECT_TRUE(nFANTOM100::readWhole(peer, bytes.data(), length, inSeconds(5), readStatus)) << readStatus.getText();
    return bytes;
  }

  nFANTOM100::iNXT* brick = nullptr;
  int peer = -1;
  nFANTOM100::tStatus status;
};

TEST_F(BluetoothFraming, FramesOfAKeyScriptCarryTheLengthHeader) {
  nxt_link::OutputCommandFrame frame = nxt_link::buildOutputCommandFrame();
  const std::pair<std::uint8_t, std::int8_t> sends[] = {{0, -30}, {2, -30}, {0, 0}, {2, 0}};  // 8, then Enter
  for (auto [port, power] : sends) {
    nxt_link::addressOutputCommandFrame(frame, port, power);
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
  const Bytes getBatteryLevel = {0x0B};
  std::thread brickSide([&] {
    EXPECT_EQ(readFromPeer(4), (Bytes{0x02, 0x00, 0x00, 0x0B}));
    const Bytes reply = {0x05, 0x00, 0x02, 0x0B, 0x00, 0x1C, 0x1D};  // 7452 mV
    for (std::uint8_t byte : reply) {
      ASSERT_EQ(write(peer, &byte, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::uint8_t response[8] = {};
  const std::uint32_t copied = brick->sendDirectCommand(true, getBatteryLevel.data(), 1, response, sizeof response, status);
  brickSide.join();
  EXPECT_TRUE(status.isNotFatal()) << status.getText();
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(Bytes(response, response + 4), (Bytes{0x0B, 0x00, 0x1C, 0x1D}));
}

TEST(SocketStream, ShortWritesAreCarriedOn) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Far more than a socket buffer holds, so the kernel takes it in many short writes.
  Bytes data(4 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes received(data.size());
  bool readWhole = false;
  nFANTOM100::tStatus readStatus, writeStatus;
  std::thread reader([&] {
    readWhole = nFANTOM100::readWhole(fds[1], received.data(), received.size(), inSeconds(30), readStatus);
  });
  EXPECT_TRUE(nFANTOM100::writeWhole(fds[0], data.data(), data.size(), inSeconds(30), writeStatus))
      << writeStatus.getText();
  reader.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(readWhole) << readStatus.getText();
  EXPECT_TRUE(received == data);
}

TEST_F(BluetoothFraming, PeerThatClosesFailsTheSend) {
  close(peer);
  peer = -1;
  const nxt_link::OutputCommandFrame frame = nxt_link::buildOutputCommandFrame();
  brick->sendDirectCommand(false, frame.data(), frame.size(), nullptr, 0, status);
  EXPECT_EQ(status.getCode(), nFANTOM100::kStatusBrickGone);
  EXPECT_EQ(status.getText(), "bluetooth: send to 00:16:53:00:00:01: Broken pipe");
}

TEST_F(BluetoothFraming, BrickThatNeverRepliesTimesOut) {
  const Bytes getBatteryLevel = {0x0B};
  std::uint8_t response[8];
  brick->sendDirectCommand(true, getBatteryLevel.data(), 1, response, sizeof response, status);
  EXPECT_EQ(status.getCode(), nFANTOM100::kStatusTimedOut);
  EXPECT_EQ(readFromPeer(4), (Bytes{0x02, 0x00, 0x00, 0x0B}));
}

}  // namespace
