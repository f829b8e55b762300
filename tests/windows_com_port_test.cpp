// The COM port edge against a scripted peer on a pseudo-terminal that Wine maps to the port
// (tests/windows_com_port_peer.py runs it): bytes both ways, a read that times out, a missing port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "device_library/com_port_name.h"
#include "device_library/windows_com_port.h"
#include "device_library/windows_com_port_traffic.h"

namespace {

using nFANTOM100::WindowsComPort;

constexpr std::chrono::milliseconds kPatience{20000};

std::optional<nFANTOM100::tComPort> portUnderTest() {
  const char* which = std::getenv("NXT_TEST_COM_PORT");
  return which != nullptr ? nFANTOM100::parseComPort(which) : std::nullopt;
}

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<nFANTOM100::tComPort> port = portUnderTest();
    if (!port) GTEST_SKIP() << "NXT_TEST_COM_PORT names no port: run through tests/windows_com_port_peer.py";
    std::uint32_t error = 0;
    port_ = WindowsComPort::open(*port, error);
    ASSERT_TRUE(port_) << nFANTOM100::describeComPortOpenError(*port, error);
  }
  std::unique_ptr<WindowsComPort> port_;
};

// The peer sends back what it gets. A telegram's bytes, a 0 among them, go out and come back whole.
TEST_F(ComPort, BytesGoBothWays) {
  const std::vector<std::uint8_t> telegram = {0x0D, 0x00, 0x80, 0x04, 0x00, 0xE2, 0x07, 0x00, 0x00, 0x20, 0x00, 0x00,
                                              0x00, 0x00, 0x00};
  std::uint32_t error = 0;
  ASSERT_TRUE(port_->write(telegram.data(), telegram.size(), kPatience, error)) << "error " << error;
  std::vector<std::uint8_t> back;
  while (back.size() < telegram.size()) {
    std::uint8_t buffer[64];
    const std::size_t got = port_->read(buffer, sizeof buffer, kPatience, error);
    ASSERT_EQ(error, 0u);
    ASSERT_GT(got, 0u) << "the peer sent nothing back";
    back.insert(back.end(), buffer, buffer + got);
  }
  EXPECT_EQ(back, telegram);
}

// Nothing sent, nothing comes: the read ends when its patience does, with no error, and the port
// still works after it.
TEST_F(ComPort, AReadThatGetsNothingEndsWithoutAnError) {
  std::uint8_t buffer[8];
  std::uint32_t error = 1;
  EXPECT_EQ(port_->read(buffer, sizeof buffer, std::chrono::milliseconds(50), error), 0u);
  EXPECT_EQ(error, 0u);
  const std::uint8_t ping = 0x42;
  ASSERT_TRUE(port_->write(&ping, 1, kPatience, error)) << "error " << error;
  EXPECT_EQ(port_->read(buffer, sizeof buffer, kPatience, error), 1u);
  EXPECT_EQ(buffer[0], ping);
}

// The threads carry the bytes: a write is queued at once, whole, and what comes back is signalled
// and taken without waiting; nothing else comes.
TEST_F(ComPort, TrafficTakesBytesAtOnceAndSignalsWhatCameBack) {
  nFANTOM100::ComPortTraffic traffic(std::move(port_));
  const std::vector<std::uint8_t> pair = {0x0C, 0x00, 0x80, 0x04, 0x00, 0xE2, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00,
                                          0x0C, 0x00, 0x00, 0x04, 0x02, 0xE2, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00};
  std::uint32_t error = 0;
  ASSERT_EQ(traffic.give(pair.data(), pair.size(), error), static_cast<long>(pair.size()));
  std::vector<std::uint8_t> back;
  while (back.size() < pair.size()) {
    ASSERT_EQ(WaitForSingleObject(traffic.arrivedHandle(), static_cast<DWORD>(kPatience.count())), WAIT_OBJECT_0)
        << "nothing came back";
    std::uint8_t buffer[64];
    const long got = traffic.take(buffer, sizeof buffer, error);
    ASSERT_GE(got, 0) << "error " << error;
    back.insert(back.end(), buffer, buffer + got);
  }
  EXPECT_EQ(back, pair);
  std::uint8_t buffer[8];
  EXPECT_EQ(traffic.take(buffer, sizeof buffer, error), 0);
  EXPECT_EQ(WaitForSingleObject(traffic.arrivedHandle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// The queue takes what fits, no more: the rest waits for room.
TEST_F(ComPort, TrafficQueueTakesWhatFits) {
  nFANTOM100::ComPortTraffic traffic(std::move(port_));
  const std::vector<std::uint8_t> many(nFANTOM100::kComPortQueueLimit * 2, 0x55);
  std::uint32_t error = 0;
  const long taken = traffic.give(many.data(), many.size(), error);
  EXPECT_GT(taken, 0);
  EXPECT_LE(taken, static_cast<long>(nFANTOM100::kComPortQueueLimit));
}

// The open on a thread of its own: its end is signalled; a missing port gives its error.
TEST(ComPortOpener, OpensOffTheCallersThread) {
  const std::optional<nFANTOM100::tComPort> port = portUnderTest();
  if (!port) GTEST_SKIP() << "NXT_TEST_COM_PORT names no port: run through tests/windows_com_port_peer.py";
  for (const auto& [which, opens] : {std::pair{*port, true}, std::pair{*nFANTOM100::parseComPort("COM200"), false}}) {
    nFANTOM100::ComPortOpener opener(which);
    ASSERT_EQ(WaitForSingleObject(opener.doneHandle(), static_cast<DWORD>(kPatience.count())), WAIT_OBJECT_0);
    EXPECT_TRUE(opener.done());
    std::uint32_t error = 0;
    EXPECT_EQ(opener.take(error) != nullptr, opens) << which.name;
    EXPECT_EQ(error, opens ? 0u : nFANTOM100::kErrorFileNotFound) << which.name;
  }
}

TEST(ComPortOpen, AMissingPortIsNamed) {
  const nFANTOM100::tComPort missing = *nFANTOM100::parseComPort("COM200");
  std::uint32_t error = 0;
  EXPECT_FALSE(WindowsComPort::open(missing, error));
  EXPECT_EQ(nFANTOM100::describeComPortOpenError(missing, error),
            "COM200 does not exist: Device Manager, Ports (COM & LPT), shows the brick's outgoing port");
}

}  // namespace
