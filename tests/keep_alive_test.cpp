// Keep-alives on an open link: after each period of quiet, never ahead of a stop or a pair.
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "fakes/recording_device_library.h"
#include "fakes/socket_pair_bricks.h"
#include "nxt_link/nxt_link.h"
#include "support/bluetooth_peer.h"

namespace {

using std::chrono::milliseconds;
using test_support::BluetoothPeer;
using test_support::Bytes;

const Bytes kKeepAlive = {0x0D};

// Runs the link as the key loop does, waiting in poll with the link's own time-out, `turns` times.
void runLink(nxt_link::NxtLink& link, int turns) {
  std::vector<pollfd> watched;
  for (int turn = 0; turn < turns; ++turn) {
    link.startFrames();
    watched.clear();
    int timeoutMs = -1;
    link.addPollDescriptors(watched, timeoutMs);
    ASSERT_GE(timeoutMs, 0) << "an open link always has a keep-alive to wake up for";
    poll(watched.data(), watched.size(), timeoutMs);
    link.finishFrames();
  }
}

std::size_t keepAlivesIn(const fakes::CallLog& log) {
  std::size_t count = 0;
  for (const fakes::RecordedSend& send : log.sends) count += send.command == kKeepAlive;
  return count;
}

TEST(KeepAlive, GoesOutAfterEachPeriodOfQuietAndNotBefore) {
  fakes::RecordingDeviceLibrary library;
  nxt_link::NxtLink link(library, milliseconds(5));
  ASSERT_FALSE(link.search());
  ASSERT_FALSE(link.open());
  link.startFrames();
  EXPECT_EQ(keepAlivesIn(library.log), 0u) << "sent before its period passed";

  runLink(link, 6);
  EXPECT_GE(keepAlivesIn(library.log), 3u);
  for (const fakes::RecordedSend& send : library.log.sends) {
    EXPECT_EQ(send.command, kKeepAlive);
    EXPECT_TRUE(send.requireResponse) << "confirmed: how a loss shows while nobody types";
  }
}

TEST(KeepAlive, NoneWhileThePeriodHasNotPassed) {
  fakes::RecordingDeviceLibrary library;
  nxt_link::NxtLink link(library, std::chrono::hours(1));
  ASSERT_FALSE(link.search());
  ASSERT_FALSE(link.open());
  link.drive({-30, -30});
  for (int turn = 0; turn < 5; ++turn) {
    link.startFrames();
    link.finishFrames();
  }
  EXPECT_EQ(keepAlivesIn(library.log), 0u);
  EXPECT_EQ(library.log.sends.size(), 2u);
}

TEST(KeepAlive, AFailedOneIsReportedLikeAFailedSend) {
  fakes::RecordingDeviceLibrary library;
  library.log.failingSends = {0};
  nxt_link::NxtLink link(library, milliseconds(1));
  ASSERT_FALSE(link.search());
  ASSERT_FALSE(link.open());
  std::this_thread::sleep_for(milliseconds(2));
  const std::vector<nxt_link::PairOutcome> outcomes = link.startFrames();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].event == nxt_link::PairOutcome::Event::KeepAlive);
  ASSERT_TRUE(outcomes[0].failure);
  EXPECT_EQ(outcomes[0].failure->kind, nxt_link::LinkFailure::Kind::Other);
}

TEST(KeepAlive, AStopPassesAKeepAliveTheBrickDoesNotAnswer) {
  fakes::SocketPairBricks library;
  BluetoothPeer peer(library.queueConnection(), [](const Bytes& t, std::size_t) {
    return t.at(1) == 0x0D ? BluetoothPeer::Answer::Never : BluetoothPeer::Answer::AtOnce;
  });
  nxt_link::NxtLink link(library, milliseconds(5));
  ASSERT_FALSE(link.search());
  ASSERT_FALSE(link.open());
  runLink(link, 2);
  ASSERT_TRUE(peer.waitForTelegrams(1, milliseconds(5000)));
  ASSERT_EQ(peer.telegrams().at(0), (Bytes{0x00, 0x0D}));

  link.stop();  // while the keep-alive still waits for its reply
  std::optional<nxt_link::PairOutcome> stop;
  std::vector<pollfd> watched;
  for (int turn = 0; turn < 100 && !stop; ++turn) {
    for (const nxt_link::PairOutcome& outcome : link.startFrames()) {
      if (outcome.event == nxt_link::PairOutcome::Event::Pair) stop = outcome;
    }
    watched.clear();
    int timeoutMs = -1;
    link.addPollDescriptors(watched, timeoutMs);
    poll(watched.data(), watched.size(), timeoutMs);
    for (const nxt_link::PairOutcome& outcome : link.finishFrames()) {
      if (outcome.event == nxt_link::PairOutcome::Event::Pair) stop = outcome;
    }
  }
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(stop->isStop);
  EXPECT_FALSE(stop->failure) << "the stop's own reply confirms it, the keep-alive's still owed";
  const std::vector<Bytes> telegrams = peer.telegrams();
  ASSERT_GE(telegrams.size(), 3u);
  EXPECT_EQ(telegrams[1], (Bytes{0x80, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}))
      << "the stop is the next telegram after the unanswered keep-alive";
  EXPECT_EQ(telegrams[2], (Bytes{0x00, 0x04, 0x02, 0x00, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}));
}

}  // namespace
