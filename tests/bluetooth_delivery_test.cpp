// The key loop and the link over the real Bluetooth transport, against a brick on a socket pair
// that confirms, confirms late, or never: only a reply proves that the brick got the stop; a
// keep-alive asks for none.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_library/bluetooth_brick.h"
#include "drive_console/drive_console.h"
#include "drive_console/key_table.h"
#include "fakes/fake_console.h"
#include "fakes/fake_link_clock.h"
#include "fakes/socket_pair_bricks.h"
#include "nxt_link/device_library_seam.h"
#include "support/bluetooth_peer.h"
#include "support/poll_until.h"

namespace {

using drive_console::KeyRead;
using test_support::BluetoothPeer;
using test_support::Bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// A telegram as the brick receives it, asking for a reply (the pair's second frame) or not.
Bytes telegram(std::uint8_t port, std::int8_t power, bool replyWanted) {
  Bytes bytes = test_support::outputCommand(port, power);
  bytes.insert(bytes.begin(), replyWanted ? 0x00 : 0x80);
  return bytes;
}

// Port A's frame asks for no reply, port C's for one.
Bytes telegram(std::uint8_t port, std::int8_t power) { return telegram(port, power, port == test_support::kPortC); }

// Pairs on the motors' two ports: `first`'s frame, then `second`'s, which asks for the reply.
std::vector<Bytes> pairsOn(std::uint8_t first, std::uint8_t second,
                           std::initializer_list<std::pair<std::int8_t, std::int8_t>> powers) {
  std::vector<Bytes> all;
  for (auto [one, other] : powers) {
    all.push_back(telegram(first, one, false));
    all.push_back(telegram(second, other, true));
  }
  return all;
}

std::vector<Bytes> pairs(std::initializer_list<std::pair<std::int8_t, std::int8_t>> powersAC) {
  return pairsOn(test_support::kPortA, test_support::kPortC, powersAC);
}

bool isStopEnd(const Bytes& t) { return t == telegram(test_support::kPortC, 0); }

// GETOUTPUTSTATE for one port, asking for its reply.
Bytes askForState(std::uint8_t port) { return {0x00, 0x06, port}; }

// A pair sent while an earlier reply is still owed: both frames ask for no reply, then the brick is
// asked what each port was told, A first.
std::vector<Bytes> checkedPair(std::int8_t a, std::int8_t c) {
  Bytes second = telegram(test_support::kPortC, c);
  second[0] = 0x80;
  return {telegram(test_support::kPortA, a), second, askForState(test_support::kPortA),
          askForState(test_support::kPortC)};
}

constexpr const char* kLostByTheClose =
    "lost the brick (bluetooth: read replies from 00:16:53:00:00:01: the brick closed the connection (end of "
    "file)); waiting for it to come back; Enter quits";

// Not a key: SIGTERM, read where a key would be.
constexpr int kTerminated = -1;

// Scripted reads (keys, or a signal), each let through by one byte on a pipe: by the test, or by
// the peer once it confirmed a pair, so that a key comes only after the brick has the pair before.
class GatedKeySource : public drive_console::KeySource {
 public:
  GatedKeySource(int gate, std::deque<KeyRead> reads) : gate_(gate), reads_(std::move(reads)) {}
  GatedKeySource(int gate, const std::deque<int>& keys) : gate_(gate) {
    for (int code : keys) {
      reads_.push_back(code == kTerminated ? KeyRead{KeyRead::Kind::Interrupted, 0, SIGTERM, {}}
                                           : KeyRead{KeyRead::Kind::Key, code, 0, {}});
    }
  }
  void addPollDescriptors(std::vector<pollfd>& descriptors) override { descriptors.push_back({gate_, POLLIN, 0}); }
  std::optional<KeyRead> readReady() override {
    pollfd ready = {gate_, POLLIN, 0};
    char byte = 0;
    if (poll(&ready, 1, 0) != 1 || read(gate_, &byte, 1) != 1) return std::nullopt;
    if (reads_.empty()) return KeyRead{KeyRead::Kind::EndOfInput, 0, 0, {}};
    const KeyRead next = reads_.front();
    reads_.pop_front();
    return next;
  }

 private:
  int gate_;
  std::deque<KeyRead> reads_;
};

class BluetoothDelivery : public testing::Test {
 protected:
  void SetUp() override {
    bricks = std::make_unique<fakes::SocketPairBricks>();
    brickEnd = bricks->queueConnection();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    gateRead.reset(fds[0]);
    gateWrite.reset(fds[1]);
  }

  void openGate(std::size_t keys = 1) {
    const std::string bytes(keys, 'k');
    ASSERT_EQ(write(gateWrite.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int drive(std::deque<int> keys) {
    nxt_link::NxtLink link(*bricks, vehicle);
    return drive_console::runDriveConsole(
        link, [&] { return std::make_unique<GatedKeySource>(gateRead.get(), keys); }, console);
  }

  std::unique_ptr<fakes::SocketPairBricks> bricks;
  common::UniqueFd brickEnd, gateRead, gateWrite;
  fakes::RecordingConsole console;
  nxt_link::Vehicle vehicle;
};

constexpr int kEnter = drive_console::kKeyEnter;

// A thread that a peer's observer starts, on the peer's own thread, and the test joins: the
// handle is shared by the two threads, so it is locked.
class LaterThread {
 public:
  ~LaterThread() { join(); }
  template <typename Work>
  void start(Work work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread(std::move(work));
  }
  // Joins outside the lock: the work may wait for a thread that is about to call start().
  void join() {
    std::thread started;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started = std::move(thread_);
    }
    if (started.joinable()) started.join();
  }

 private:
  std::mutex mutex_;
  std::thread thread_;
};

TEST_F(BluetoothDelivery, PeerThatConfirmsEachPairGetsEveryKeysPair) {
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; });
  peer.onTelegram([&](const Bytes& t) {
    if (t.at(0) == 0x00) openGate();  // the next key once the brick confirmed the pair
  });
  openGate();
  EXPECT_EQ(drive({'8', '4', 'x', kEnter}), 0);
  EXPECT_EQ(peer.telegrams(), pairs({{-30, -30}, {-30, 30}, {-30, 30}, {0, 0}}));
  EXPECT_THAT(console.errors, IsEmpty());
}

TEST_F(BluetoothDelivery, KeysThatOutrunThePeerSendTheNewestStateNext) {
  // Declared before the peer: its thread writes the counter until the peer is destroyed.
  std::atomic<int> pairsEnded{0};
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; });
  peer.onTelegram([&](const Bytes& t) {
    if (t.at(0) == 0x00 && ++pairsEnded == 2) openGate();  // Enter once the second pair is there
  });
  openGate(3);  // 8, 4, 6 all at once: 4 is overtaken while 8's pair waits for its reply
  EXPECT_EQ(drive({'8', '4', '6', kEnter}), 0);
  EXPECT_EQ(peer.telegrams(), pairs({{-30, -30}, {30, -30}, {0, 0}}));
  EXPECT_THAT(console.errors, IsEmpty());
}

TEST_F(BluetoothDelivery, PeerThatNeverConfirmsTheStopMeansTheMotorsMayRun) {
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes& t, std::size_t) {
    return isStopEnd(t) ? BluetoothPeer::Answer::Never : BluetoothPeer::Answer::AtOnce;
  });
  peer.onTelegram([&](const Bytes& t) {
    if (t.at(0) == 0x00 && !isStopEnd(t)) openGate();
  });
  openGate();
  EXPECT_EQ(drive({'8', kEnter}), 1);
  EXPECT_EQ(peer.telegrams(), pairs({{-30, -30}, {0, 0}}));
  EXPECT_THAT(console.errors,
              ElementsAre("the stop did not reach the brick, its motors may still be running: the brick did not "
                          "answer in time (bluetooth: 00:16:53:00:00:01 is not answering: no reply within 1 s)"));
}

// On another vehicle the pair's second frame, to the second port, asks for the reply that confirms
// it; the stop counts as confirmed only by its own.
TEST_F(BluetoothDelivery, OnTheChosenPortsTheSecondPortsReplyConfirmsThePairAndTheStop) {
  using test_support::kPortA;
  using test_support::kPortB;
  using test_support::kPortC;
  struct Case {
    const char* name;
    nxt_link::Vehicle vehicle;
    bool stopAnswered;
    int exitStatus;
    std::vector<Bytes> sent;
  };
  const Case cases[] = {
      {"B and C backwards, the stop answered", {{kPortB, kPortC}, true}, true, 0,
       pairsOn(kPortB, kPortC, {{30, 30}, {0, 0}})},
      {"B and C backwards, the stop never answered", {{kPortB, kPortC}, true}, false, 1,
       pairsOn(kPortB, kPortC, {{30, 30}, {0, 0}})},
      {"C and A: port A's frame asks for the reply", {{kPortC, kPortA}, false}, true, 0,
       pairsOn(kPortC, kPortA, {{-30, -30}, {0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bricks.reset();
    SetUp();
    console = {};
    vehicle = c.vehicle;
    const Bytes stopEnd = telegram(c.vehicle.ports.second, 0, true);
    BluetoothPeer peer(std::move(brickEnd), [&](const Bytes& t, std::size_t) {
      return t == stopEnd && !c.stopAnswered ? BluetoothPeer::Answer::Never : BluetoothPeer::Answer::AtOnce;
    });
    peer.onTelegram([&](const Bytes& t) {
      if (t.at(0) == 0x00 && t != stopEnd) openGate();  // Enter once the drive pair is confirmed
    });
    openGate();
    EXPECT_EQ(drive({'8', kEnter}), c.exitStatus);
    EXPECT_EQ(peer.telegrams(), c.sent);
    if (c.stopAnswered) {
      EXPECT_THAT(console.errors, IsEmpty());
    } else {
      EXPECT_THAT(console.errors,
                  ElementsAre(HasSubstr("the stop did not reach the brick, its motors may still be running")));
    }
  }
}

// A SETOUTPUTSTATE reply names no pair: a stop that goes while an earlier pair's reply is still
// owed is confirmed by what the brick reports for each port, never by a late reply to that pair.
TEST_F(BluetoothDelivery, AStopWhileAReplyIsOwedIsConfirmedByThePowersTheBrickReports) {
  struct Case {
    const char* name;
    BluetoothPeer::Answer drivePair;  // the reply to 8's pair
    bool reportsPowers;               // the brick answers GETOUTPUTSTATE
    int exitStatus;
  };
  const Case cases[] = {
      {"the drive pair's reply never comes; both ports reported at 0", BluetoothPeer::Answer::Never, true, 0},
      {"the drive pair's reply comes late, in order; then both ports at 0", BluetoothPeer::Answer::Late, true, 0},
      {"only the late reply to the drive pair comes: it confirms nothing", BluetoothPeer::Answer::Withhold, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bricks.reset();
    SetUp();
    BluetoothPeer peer(std::move(brickEnd), [&c](const Bytes& t, std::size_t) {
      if (t == telegram(test_support::kPortC, -30)) return c.drivePair;
      return c.reportsPowers ? BluetoothPeer::Answer::AtOnce : BluetoothPeer::Answer::Never;
    });
    peer.onTelegram([&](const Bytes& t) {
      if (t == telegram(test_support::kPortC, -30)) openGate();  // Enter while 8's reply is owed
      if (t == askForState(test_support::kPortA)) {
        // The drive pair's reply, out of turn, after the stop's frames.
        if (c.drivePair == BluetoothPeer::Answer::Late) peer.releaseLate();
        if (c.drivePair == BluetoothPeer::Answer::Withhold) peer.releaseWithheld(1);
      }
    });
    openGate();
    console = {};
    EXPECT_EQ(drive({'8', kEnter}), c.exitStatus);
    std::vector<Bytes> expected = pairs({{-30, -30}});
    for (const Bytes& t : checkedPair(0, 0)) expected.push_back(t);
    if (!c.reportsPowers) expected.pop_back();  // port C is asked for once port A's reply came
    EXPECT_EQ(peer.telegrams(), expected) << "the stop's frames ask for no reply, then each port is asked for";
    if (c.exitStatus == 1) {
      EXPECT_THAT(console.errors, ElementsAre(HasSubstr("motors may still be running")));
    } else {
      EXPECT_THAT(console.errors, IsEmpty());
    }
  }
}

// On motors B and C the powers asked for are those of B and C, the ports the frames drove.
TEST_F(BluetoothDelivery, AStopWhileAReplyIsOwedAsksForTheDrivenPortsOnAnotherVehicle) {
  using test_support::kPortB;
  using test_support::kPortC;
  vehicle = {{kPortB, kPortC}, true};
  const Bytes drivePairEnd = telegram(kPortC, 30, true);
  BluetoothPeer peer(std::move(brickEnd), [&](const Bytes& t, std::size_t) {
    return t == drivePairEnd ? BluetoothPeer::Answer::Never : BluetoothPeer::Answer::AtOnce;
  });
  peer.onTelegram([&](const Bytes& t) {
    if (t == drivePairEnd) openGate();  // Enter while 8's reply is owed
  });
  openGate();
  EXPECT_EQ(drive({'8', kEnter}), 0);
  std::vector<Bytes> expected = pairsOn(kPortB, kPortC, {{30, 30}});
  for (const Bytes& t : {telegram(kPortB, 0, false), telegram(kPortC, 0, false), askForState(kPortB),
                         askForState(kPortC)}) {
    expected.push_back(t);
  }
  EXPECT_EQ(peer.telegrams(), expected);
  EXPECT_THAT(console.errors, IsEmpty());
}

// The brick leaves out one pair's reply, or sends it late: that pair alone is reported, and the
// pairs after it are confirmed, the first of them by the powers the brick reports.
TEST_F(BluetoothDelivery, OneMissingOrLateReplyCostsOnlyItsOwnPair) {
  struct Case {
    const char* name;
    BluetoothPeer::Answer drivePair;
  };
  const Case cases[] = {{"the reply never comes", BluetoothPeer::Answer::Never},
                        {"the reply comes after its second, before the next pair's", BluetoothPeer::Answer::Late}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bricks.reset();
    SetUp();
    BluetoothPeer peer(std::move(brickEnd), [&c](const Bytes& t, std::size_t) {
      return t == telegram(test_support::kPortC, -30) ? c.drivePair : BluetoothPeer::Answer::AtOnce;
    });
    peer.onTelegram([&](const Bytes& t) {
      // 6 at once, while 8's reply is owed: it waits for that reply's second. 4 once 6 is
      // confirmed, Enter once 4 is.
      if (t == telegram(test_support::kPortC, -30)) openGate();
      // The late reply once the program has given up on it and sends the next pair.
      if (t == checkedPair(30, -30).front() && c.drivePair == BluetoothPeer::Answer::Late) peer.releaseLate();
      if (t == askForState(test_support::kPortC)) openGate();
      if (t == telegram(test_support::kPortC, 30)) openGate();
    });
    openGate();
    console = {};
    EXPECT_EQ(drive({'8', '6', '4', kEnter}), 0);
    std::vector<Bytes> expected = pairs({{-30, -30}});
    for (const Bytes& t : checkedPair(30, -30)) expected.push_back(t);
    for (const Bytes& t : pairs({{-30, 30}, {0, 0}})) expected.push_back(t);
    EXPECT_EQ(peer.telegrams(), expected) << "after the missing reply, 6 is confirmed by the reported powers; "
                                             "4 and the stop by their own replies";
    EXPECT_THAT(console.errors, ElementsAre("sending to the brick failed: the brick did not answer in time (bluetooth: "
                                            "00:16:53:00:00:01 is not answering: no reply within 1 s)"));
  }
}

// The brick drops the stop's frames and reports the powers it had: the stop goes again, and when
// that is not confirmed either, the motors may still be running.
TEST_F(BluetoothDelivery, AStopTheBrickDropsIsNotConfirmedByTheOldPowersItReports) {
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes& t, std::size_t) {
    return t == telegram(test_support::kPortC, -30) ? BluetoothPeer::Answer::Never : BluetoothPeer::Answer::AtOnce;
  });
  peer.drops([](const Bytes& t) { return t.size() > 3 && t.at(1) == 0x04 && t.at(3) == 0; });
  peer.onTelegram([&](const Bytes& t) {
    if (t == telegram(test_support::kPortC, -30)) openGate();  // Enter while 8's reply is owed
  });
  openGate();
  EXPECT_EQ(drive({'8', kEnter}), 1);
  std::vector<Bytes> expected = pairs({{-30, -30}});
  for (const Bytes& t : checkedPair(0, 0)) expected.push_back(t);
  for (const Bytes& t : pairs({{0, 0}})) expected.push_back(t);
  EXPECT_EQ(peer.telegrams(), expected) << "the stop again once the brick reported -30 and -30";
  EXPECT_THAT(console.errors,
              ElementsAre("the stop did not reach the brick, its motors may still be running: the brick did not "
                          "answer in time (bluetooth: 00:16:53:00:00:01 is not answering: no reply within 1 s)"));
}

}  // namespace

namespace {

// A brick back gets a stop, never the state it had before: a key typed after it drives it.
TEST_F(BluetoothDelivery, PeerThatClosesThenAcceptsAgainGetsAStopThenAKeyDrivesIt) {
  auto first = std::make_unique<BluetoothPeer>(std::move(brickEnd), [](const Bytes&, std::size_t) {
    return BluetoothPeer::Answer::AtOnce;
  });
  common::UniqueFd secondEnd = bricks->queueConnection();
  LaterThread dropping;
  first->onTelegram([&](const Bytes& t) {
    // Once 8's pair is confirmed, the brick drops the connection (out of range, say); not from
    // the peer's own thread, which its destructor joins.
    if (t.at(0) == 0x00) dropping.start([&] { first.reset(); });
  });
  auto second = std::make_unique<BluetoothPeer>(std::move(secondEnd), [](const Bytes&, std::size_t) {
    return BluetoothPeer::Answer::AtOnce;
  });
  second->onTelegram([&](const Bytes& t) {
    // 6 once the stop is on the new connection, Enter once 6's pair is.
    if (t.at(0) == 0x00) openGate();
  });
  openGate();

  EXPECT_EQ(drive({'8', '6', kEnter}), 0);
  dropping.join();
  EXPECT_EQ(second->telegrams(), pairs({{0, 0}, {30, -30}, {0, 0}})) << "the stop first on the new connection";
  EXPECT_EQ(bricks->connects(), (std::vector<std::string>{fakes::kSocketBrickAddress, fakes::kSocketBrickAddress}));
  // While the brick is away, a connect must not hold up Enter as long as the first one may take.
  EXPECT_EQ(bricks->connectTimeouts(),
            (std::vector<std::chrono::milliseconds>{nFANTOM100::kConnectTimeout, nFANTOM100::kReconnectTimeout}));
  EXPECT_THAT(console.errors, ElementsAre(kLostByTheClose, "the brick is back; it was stopped; press a key to drive it"));
}

// The brick closes the connection while a pair waits for its reply: the first line is the loss,
// named by the close, never a reply that did not come in time. The stop then looks for the brick
// once more, and none accepts.
TEST_F(BluetoothDelivery, ClosedWhileAReplyIsOwedIsALossNamedByTheClose) {
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::Close; });
  peer.onTelegram([&](const Bytes& t) {
    if (t.at(0) == 0x00) openGate();  // Enter once the connection is closed
  });
  openGate();

  EXPECT_EQ(drive({'8', kEnter}), 1);
  EXPECT_EQ(peer.telegrams(), pairs({{-30, -30}}));
  EXPECT_THAT(console.errors,
              ElementsAre(kLostByTheClose,
                          "the stop did not reach the brick, its motors may still be running: the brick is gone: it "
                          "was unplugged or switched off (bluetooth: read replies from 00:16:53:00:00:01: the brick "
                          "closed the connection (end of file))"));
  // Looked for at once, and again within the stop's second, each connect within what was left of it.
  const std::vector<std::chrono::milliseconds> timeouts = bricks->connectTimeouts();
  ASSERT_GE(timeouts.size(), 3u);
  EXPECT_LE(timeouts[1], nxt_link::kStopLookTime);
  EXPECT_LE(timeouts[2], nxt_link::kStopLookTime);
}

// The connection closes under the stop itself, and the brick accepts again at once: the stop's
// last look connects again and the stop is confirmed there.
TEST_F(BluetoothDelivery, StopThatFindsTheConnectionClosedIsConfirmedOnANewOne) {
  BluetoothPeer first(std::move(brickEnd), [](const Bytes& t, std::size_t) {
    return isStopEnd(t) ? BluetoothPeer::Answer::Close : BluetoothPeer::Answer::AtOnce;
  });
  first.onTelegram([&](const Bytes& t) {
    if (t.at(0) == 0x00 && !isStopEnd(t)) openGate();  // Enter once 8's pair is confirmed
  });
  BluetoothPeer second(bricks->queueConnection(), [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; });
  openGate();

  EXPECT_EQ(drive({'8', kEnter}), 0);
  EXPECT_EQ(first.telegrams(), pairs({{-30, -30}, {0, 0}}));
  EXPECT_EQ(second.telegrams(), pairs({{0, 0}})) << "the stop again, on the new connection";
  EXPECT_THAT(console.errors, ElementsAre(kLostByTheClose, "the brick is back; it was stopped; press a key to drive it"));
  const std::vector<std::chrono::milliseconds> timeouts = bricks->connectTimeouts();
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_LE(timeouts[1], nxt_link::kStopLookTime) << "the stop's look waits no longer than the stop's second";
}

}  // namespace

namespace {

TEST_F(BluetoothDelivery, TheFinalStopsReplyThenTheEndOfTheConnectionEndsZero) {
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes& t, std::size_t) {
    return isStopEnd(t) ? BluetoothPeer::Answer::AndHangUp : BluetoothPeer::Answer::AtOnce;
  });
  peer.onTelegram([&](const Bytes& t) {
    if (t == telegram(test_support::kPortC, -30)) openGate();
  });
  openGate();
  EXPECT_EQ(drive({'8', kEnter}), 0);
  EXPECT_EQ(peer.telegrams(), pairs({{-30, -30}, {0, 0}}));
  EXPECT_THAT(console.errors, IsEmpty()) << "the reply before the end of the connection confirms the stop";
}

// A length of 0 cannot start a telegram: nothing the brick sends on that connection can be trusted
// after it, so the connection is opened again and the pair not confirmed yet is sent on it.
TEST_F(BluetoothDelivery, RepliesOutOfStepSendTheOwedStopAgainOnANewConnection) {
  enum class Second { Answers, NeverAnswers, None };
  struct Case {
    const char* name;
    bool onTheStop;  // the bad length comes with the stop's reply, else with the drive pair's
    Second second;
    std::vector<Bytes> onFirst, onSecond;
    int exitStatus;
    std::vector<std::string> errors;
  };
  const std::string noSecondConnection =
      "the brick is off or out of Bluetooth range (fake: 00:16:53:00:00:01 is out of range)";
  const Case cases[] = {
      {"on the stop's reply: the stop confirmed on the new connection", true, Second::Answers,
       pairs({{-30, -30}, {0, 0}}), pairs({{0, 0}}), 0, {}},
      {"on the drive pair's reply: the pair again on the new connection, then the stop", false, Second::Answers,
       pairs({{-30, -30}}), pairs({{-30, -30}, {0, 0}}), 0, {}},
      {"the new connection never confirms the stop within its second", true, Second::NeverAnswers,
       pairs({{-30, -30}, {0, 0}}), pairs({{0, 0}}), 1,
       {"the stop did not reach the brick, its motors may still be running: the brick did not answer in time (the "
        "stop was not confirmed on the new connection within 1000 ms)"}},
      {"no new connection", true, Second::None, pairs({{-30, -30}, {0, 0}}), {}, 1,
       {"lost the brick (fake: 00:16:53:00:00:01 is out of range); waiting for it to come back; Enter quits",
        "the stop did not reach the brick, its motors may still be running: " + noSecondConnection}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bricks.reset();
    SetUp();
    console = {};
    const auto garbled = [&c](const Bytes& t) { return c.onTheStop ? isStopEnd(t) : t == telegram(test_support::kPortC, -30); };
    common::UniqueFd secondEnd = c.second == Second::None ? common::UniqueFd() : bricks->queueConnection();
    BluetoothPeer first(std::move(brickEnd), [&](const Bytes& t, std::size_t) {
      return garbled(t) ? BluetoothPeer::Answer::Never : BluetoothPeer::Answer::AtOnce;
    });
    std::unique_ptr<BluetoothPeer> second;
    if (secondEnd.valid()) {
      second = std::make_unique<BluetoothPeer>(std::move(secondEnd), [&c](const Bytes& t, std::size_t) {
        return c.second == Second::NeverAnswers && isStopEnd(t) ? BluetoothPeer::Answer::Never
                                                                 : BluetoothPeer::Answer::AtOnce;
      });
      second->onTelegram([&](const Bytes& t) {
        if (t == telegram(test_support::kPortC, -30)) openGate();  // Enter once the pair is on the new connection
      });
    }
    first.onTelegram([&](const Bytes& t) {
      // A bad length prefix, then a valid reply, in one write: the reply must not count.
      if (garbled(t)) first.sendRaw({0x00, 0x00, 0x03, 0x00, 0x02, t.at(1), 0x00});
      if (c.onTheStop && t == telegram(test_support::kPortC, -30)) openGate();
    });
    openGate();

    EXPECT_EQ(drive({'8', kEnter}), c.exitStatus);
    EXPECT_EQ(first.telegrams(), c.onFirst);
    if (second) {
      EXPECT_EQ(second->telegrams(), c.onSecond);
    }
    EXPECT_EQ(console.errors, c.errors);
    const std::vector<std::chrono::milliseconds> timeouts = bricks->connectTimeouts();
    // With no new connection the stop, still owed, looks for the brick again within its second.
    ASSERT_GE(timeouts.size(), 2u);
    if (c.second != Second::None) {
      EXPECT_EQ(timeouts.size(), 2u);
    }
    if (c.onTheStop) {
      for (std::size_t connect = 1; connect < timeouts.size(); ++connect) {
        EXPECT_GT(timeouts[connect].count(), 0);
        EXPECT_LE(timeouts[connect], nxt_link::kStopConfirmTime) << "a connect gets what is left of the stop's second";
      }
    } else {
      EXPECT_EQ(timeouts[1], nFANTOM100::kReconnectTimeout);
    }
  }
}

TEST_F(BluetoothDelivery, UnderAFloodOfStrayTelegramsTheStopGoesNextAndItsReplyEndsTheProgram) {
  // Declared before the peer: its thread writes both until the peer is destroyed.
  std::atomic<int> pairsEnded{0};
  LaterThread enter;
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; });
  // Replies to GETBATTERYLEVEL nobody asked for, 350 KB a second: none of them answers a motor frame.
  peer.flood({0x05, 0x00, 0x02, 0x0B, 0x00, 0x1C, 0x1D}, 350 * 1024);
  peer.onTelegram([&](const Bytes& t) {
    if (t.at(0) == 0x00 && ++pairsEnded == 1) {
      // Enter while the flood is well under way; not from the peer's own thread, which the wait blocks.
      enter.start([&] {
        EXPECT_TRUE(peer.waitForFlooded(256 * 1024, std::chrono::seconds(30)));
        openGate();
      });
    }
  });
  openGate();
  EXPECT_EQ(drive({'8', kEnter}), 0);
  enter.join();
  EXPECT_EQ(peer.telegrams(), pairs({{-30, -30}, {0, 0}})) << "the stop is the next telegram after 8's pair";
  EXPECT_THAT(console.errors, IsEmpty());
  EXPECT_GE(peer.floodedBytes(), 256u * 1024);
}

}  // namespace

namespace {

std::size_t linesWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

// A brick at the edge of range: it accepts every connection and closes it at its second telegram,
// the one that asks for a reply. After the way out, the stop's second ends and the program with it.
TEST_F(BluetoothDelivery, APeerThatClosesEveryConnectionAtItsSecondTelegramEndsTheProgramAfterTheStopsSecond) {
  struct Case {
    const char* name;
    KeyRead wayOut;
    int exitStatus;
  };
  const Case cases[] = {
      {"Enter", KeyRead{KeyRead::Kind::Key, kEnter, 0, {}}, 1},
      {"SIGTERM", KeyRead{KeyRead::Kind::Interrupted, 0, SIGTERM, {}}, 128 + SIGTERM},
      {"SIGINT", KeyRead{KeyRead::Kind::Interrupted, 0, SIGINT, {}}, 128 + SIGINT},
  };
  constexpr std::size_t kConnections = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bricks.reset();
    SetUp();
    console = {};
    const auto closeAtTheSecond = [](const Bytes&, std::size_t number) {
      return number == 1 ? BluetoothPeer::Answer::Close : BluetoothPeer::Answer::AtOnce;
    };
    std::vector<std::unique_ptr<BluetoothPeer>> peers;
    peers.push_back(std::make_unique<BluetoothPeer>(std::move(brickEnd), closeAtTheSecond));
    for (std::size_t i = 1; i < kConnections; ++i) {
      peers.push_back(std::make_unique<BluetoothPeer>(bricks->queueConnection(), closeAtTheSecond));
    }
    std::atomic<bool> wayOutLetThrough{false};
    peers[1]->onTelegram([&](const Bytes&) {
      if (!wayOutLetThrough.exchange(true)) openGate();  // the way out once the brick was back once
    });
    openGate();

    nxt_link::NxtLink link(*bricks);
    const int status = drive_console::runDriveConsole(
        link,
        [&] {
          return std::make_unique<GatedKeySource>(gateRead.get(),
                                                   std::deque<KeyRead>{KeyRead{KeyRead::Kind::Key, '8', 0, {}}, c.wayOut});
        },
        console);

    EXPECT_EQ(status, c.exitStatus);
    EXPECT_LE(bricks->connects().size(), 15u);
    EXPECT_EQ(peers[0]->telegrams(), pairs({{-30, -30}}));
    for (std::size_t i = 1; i < peers.size(); ++i) {
      if (!peers[i]->telegrams().empty()) {
        EXPECT_EQ(peers[i]->telegrams(), pairs({{0, 0}})) << "connection " << i;
      }
    }
    ASSERT_FALSE(console.errors.empty());
    EXPECT_EQ(console.errors.front(), kLostByTheClose);
    EXPECT_THAT(console.errors.back(), HasSubstr("the stop did not reach the brick, its motors may still be running"));
    EXPECT_LE(linesWith(console.errors, "lost the brick") + linesWith(console.errors, "is back"), 3u);
    EXPECT_LE(linesWith(console.errors, "came and went"), 1u);
    EXPECT_EQ(console.errors.size(), linesWith(console.errors, "lost the brick") +
                                         linesWith(console.errors, "is back") +
                                         linesWith(console.errors, "came and went") + 1);
  }
}

}  // namespace

namespace {

using nxt_link::PairOutcome;

// A keep-alive over the real Bluetooth transport, the link on a fake clock.
constexpr std::chrono::milliseconds kKeepAlivePeriod{30000};

TEST(KeepAliveOverBluetooth, AsksNoReplySoTheStopAfterItIsConfirmedByItsOwn) {
  fakes::SocketPairBricks library;
  BluetoothPeer peer(library.queueConnection(), [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; });
  fakes::FakeLinkClock fake;
  nxt_link::NxtLink link(library, kKeepAlivePeriod, fake.clock());
  ASSERT_FALSE(link.search());
  ASSERT_FALSE(link.open());
  fake.now += kKeepAlivePeriod;
  link.startFrames();
  ASSERT_TRUE(peer.waitForTelegrams(1, std::chrono::milliseconds(5000)));
  EXPECT_EQ(peer.telegrams().at(0), (Bytes{0x80, 0x0D}));
  EXPECT_TRUE(link.idle()) << "written is done: nothing waits for a reply";

  link.stop();
  std::optional<PairOutcome> stop;
  std::vector<pollfd> watched;
  for (int pass = 0; pass < 1000 && !stop; ++pass) {
    std::vector<PairOutcome> outcomes = link.startFrames();
    watched.clear();
    int timeoutMs = -1;
    link.addPollDescriptors(watched, timeoutMs);
    poll(watched.data(), watched.size(), std::min(timeoutMs, 100));
    for (const PairOutcome& outcome : link.finishFrames()) outcomes.push_back(outcome);
    for (const PairOutcome& outcome : outcomes) {
      if (outcome.event == PairOutcome::Event::Pair) stop = outcome;
    }
  }
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(stop->isStop);
  EXPECT_FALSE(stop->failure) << stop->failure->cause;
  const std::vector<Bytes> telegrams = peer.telegrams();
  ASSERT_EQ(telegrams.size(), 3u);
  EXPECT_EQ(telegrams[1], (Bytes{0x80, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(telegrams[2], (Bytes{0x00, 0x04, 0x02, 0x00, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}));
}

// A console that notes, as each line is printed, whether the look's hanging connect was still
// under way, and can let the next key through on a line.
class WatchingConsole : public fakes::RecordingConsole {
 public:
  WatchingConsole(const fakes::SocketPairBricks& bricks, std::function<void(const std::string&)> onLine)
      : bricks_(bricks), onLine_(std::move(onLine)) {}
  void printMessage(const char* message) override {
    note(message);
    RecordingConsole::printMessage(message);
  }
  void printError(const std::string& error) override {
    note(error);
    RecordingConsole::printError(error);
  }
  std::vector<std::pair<std::string, bool>> pendingAt;  // each line, and whether the connect was pending

 private:
  void note(const std::string& line) {
    pendingAt.emplace_back(line, bricks_.hangingConnectPending());
    onLine_(line);
  }
  const fakes::SocketPairBricks& bricks_;
  std::function<void(const std::string&)> onLine_;
};

// The brick is lost and the look's connect hangs: keys act while it is under way, and Enter or
// SIGTERM end the program at the end of the stop's window, without waiting for that connect.
TEST_F(BluetoothDelivery, WhileTheLooksConnectHangsKeysActAndTheStopEndsWithinItsWindow) {
  struct Case {
    const char* name;
    int ending;
    int exitStatus;
  };
  const Case cases[] = {{"Enter", kEnter, 1}, {"SIGTERM", kTerminated, 128 + SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bricks.reset();
    SetUp();
    bricks->queueHangingConnect();
    LaterThread dropping, fourOnceTheConnectHangs;
    auto first = std::make_unique<BluetoothPeer>(std::move(brickEnd), [](const Bytes&, std::size_t) {
      return BluetoothPeer::Answer::AtOnce;
    });
    first->onTelegram([&](const Bytes& t) {
      if (t.at(0) != 0x00) return;
      dropping.start([&] { first.reset(); });  // the brick goes out of range once 8's pair is confirmed
      fourOnceTheConnectHangs.start([&] {
        EXPECT_TRUE(test_support::pollUntil([&] { return bricks->hangingConnects() == 1; }, std::chrono::seconds(10)));
        openGate();  // 4 while the look's connect hangs
      });
    });
    WatchingConsole watching(*bricks, [&](const std::string& line) {
      if (line == "Turn Left\n") openGate();  // then the ending
    });
    openGate();
    nxt_link::NxtLink link(*bricks);
    const std::deque<int> keys = {'8', '4', c.ending};
    const int status = drive_console::runDriveConsole(
        link, [&] { return std::make_unique<GatedKeySource>(gateRead.get(), keys); }, watching);
    dropping.join();
    fourOnceTheConnectHangs.join();
    EXPECT_EQ(status, c.exitStatus);
    std::vector<std::pair<std::string, bool>> lines = watching.pendingAt;
    lines.erase(lines.begin(), lines.begin() + 2);  // the start line and 8's line
    if (c.ending == kEnter) {
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[2].first, "Stop\n");
      lines.erase(lines.begin() + 2);
    }
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(watching.pendingAt);
    EXPECT_EQ(lines[0].first.rfind("lost the brick (", 0), 0u) << testing::PrintToString(watching.pendingAt);
    EXPECT_FALSE(lines[0].second) << "the loss comes before the look";
    EXPECT_EQ(lines[1], std::make_pair(std::string("Turn Left\n"), true)) << "4's line while the connect is under way";
    EXPECT_THAT(lines[2].first, HasSubstr("the stop did not reach the brick"));
    EXPECT_TRUE(lines[2].second) << "the end, at the stop's window, did not wait for the connect";
    EXPECT_EQ(bricks->connectTimeouts().at(1), nFANTOM100::kReconnectTimeout);
  }
}

// A page that takes 3 s: the brick named with --brick gets the 10 s of any open.
TEST_F(BluetoothDelivery, TheBrickNamedByItsAddressGetsTheTimeOfAnyOpenToConnect) {
  bricks->pageTakes(std::chrono::seconds(3));
  BluetoothPeer peer(std::move(brickEnd), [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; });
  openGate();
  nxt_link::NxtLink link(*bricks);
  drive_console::DriveOptions options;
  options.brick = fakes::kSocketBrickAddress;
  const std::deque<int> keys = {kEnter};
  EXPECT_EQ(drive_console::runDriveConsole(
                link, [&] { return std::make_unique<GatedKeySource>(gateRead.get(), keys); }, console, options),
            0);
  EXPECT_EQ(peer.telegrams(), pairs({{0, 0}}));
  EXPECT_THAT(console.errors, IsEmpty());
  EXPECT_EQ(bricks->connectTimeouts(), (std::vector<std::chrono::milliseconds>{nFANTOM100::kConnectTimeout}));
}

}  // namespace

namespace {

// Two paired bricks and none named: the first is driven and a line says so; when it is off, the
// line names the other, and the program drives nothing by itself.
TEST_F(BluetoothDelivery, TwoPairedBricksAndNoneNamedSayWhichIsDrivenOrWhichElseThereIs) {
  struct Case {
    const char* name;
    bool firstOn;
    int exitStatus;
    std::string line;
  };
  const Case cases[] = {
      {"the first on: it is driven", true, 0,
       "2 bricks found (bluetooth 00:16:53:00:00:01, bluetooth 00:16:53:00:00:02): driving the one at bluetooth "
       "00:16:53:00:00:01; to drive another, name it with --brick (nxt-drive --list shows them)"},
      {"the first off: the other is named", false, 1,
       "cannot open the brick: the brick is off or out of Bluetooth range (fake: 00:16:53:00:00:01 is out of range); "
       "other bricks found: bluetooth 00:16:53:00:00:02; to drive one, name it with --brick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bricks.reset();
    bricks = std::make_unique<fakes::SocketPairBricks>();
    bricks->alsoPaired("00:16:53:00:00:02");
    std::unique_ptr<BluetoothPeer> peer;
    if (c.firstOn) {
      peer = std::make_unique<BluetoothPeer>(bricks->queueConnection(),
                                             [](const Bytes&, std::size_t) { return BluetoothPeer::Answer::AtOnce; });
    }
    console = {};
    openGate();
    EXPECT_EQ(drive({kEnter}), c.exitStatus);
    EXPECT_EQ(console.errors, std::vector<std::string>{c.line});
    EXPECT_EQ(bricks->connects(), std::vector<std::string>{fakes::kSocketBrickAddress}) << "no other brick is tried";
    if (peer) {
      EXPECT_EQ(peer->telegrams(), pairs({{0, 0}}));
    }
  }
}

}  // namespace
