// Replies paid in order: a table of commands owed and replies that come, and what each pays.
#include "device_library/owed_replies.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nFANTOM100::OwedReplies;
using nFANTOM100::SentPowers;
using Telegram = std::vector<std::uint8_t>;

// Checks two classes that follow the motor traffic. OwedReplies numbers the commands that await a
// reply and says which one a reply pays; SentPowers keeps the last power per port from the frames
// sent. A table row owes its commands first and then pays with its replies in turn, so the
// expected numbers depend on both orders.
constexpr std::uint8_t kSet = 0x04;
constexpr std::uint8_t kGet = 0x06;
constexpr std::uint8_t kKeepAlive = 0x0D;

// This reply names no port, so with two kSet commands owed it can only be matched by age: it pays
// 1 before 2.
Telegram setReply() { return {0x02, kSet, 0x00}; }
Telegram getReply(std::uint8_t port) { return {0x02, kGet, 0x00, port, 0x00}; }

struct Owe {
  std::uint8_t opcode;
  // -1 for a kSet, whose reply carries no port; for a kGet, the port its reply must name.
  int port;
};

TEST(OwedReplies, AReplyPaysTheOldestCommandOwedOneAndWritesOffTheOnesBefore) {
  struct Case {
    const char* name;
    std::vector<Owe> owed;                       // numbered 1, 2, ... in this order
    std::vector<Telegram> replies;
    // The number of the command paid, or nullopt. With two kSet, then kGet for ports 0 and 2,
    // getReply(2) pays 4 and writes off 1 to 3.
    std::vector<std::optional<std::uint64_t>> paid;  // by each reply
    bool stillOwesSet;
  };
  const Case cases[] = {
      {"replies in order pay their own commands", {{kSet, -1}, {kSet, -1}}, {setReply(), setReply()}, {1, 2}, false},
      {"a missing SETOUTPUTSTATE reply: the next one pays the older command",
       {{kSet, -1}, {kSet, -1}}, {setReply()}, {1}, true},
      {"a GETOUTPUTSTATE reply names its port and writes off everything before it",
       {{kSet, -1}, {kSet, -1}, {kGet, 0}, {kGet, 2}}, {getReply(2)}, {4}, false},
      {"a GETOUTPUTSTATE reply for a port nobody asked about pays nothing",
       {{kSet, -1}, {kGet, 0}}, {getReply(2)}, {std::nullopt}, true},
      {"a stray reply with another opcode pays nothing", {{kSet, -1}}, {{0x02, kKeepAlive, 0x00}}, {std::nullopt}, true},
      {"a telegram that is not a reply pays nothing", {{kSet, -1}}, {{0x00, kSet, 0x00}}, {std::nullopt}, true},
      {"a reply too short for its header pays nothing", {{kSet, -1}}, {{0x02, kSet}}, {std::nullopt}, true},
      {"once written off, a late reply pays nothing", {{kSet, -1}, {kGet, 0}}, {getReply(0), setReply()},
       {2, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwedReplies owed;
    for (const Owe& o : c.owed) owed.owe(o.opcode, o.port);
    std::vector<std::optional<std::uint64_t>> paid;
    for (const Telegram& reply : c.replies) paid.push_back(owed.pay(reply.data(), reply.size()));
    EXPECT_EQ(paid, c.paid);
    // Tells a reply that was ignored, which leaves the kSet owed, from one that wrote it off.
    EXPECT_EQ(owed.owes(kSet), c.stillOwesSet);
  }
}

TEST(SentPowers, KeepsTheLastPowerOfEachPortInTheOrderTheyWereFirstDriven) {
  SentPowers powers;
  const Telegram frames[] = {{kSet, 0, 0xE2}, {kSet, 2, 0xE2}, {kSet, 0, 30}, {kGet, 1}};
  for (const Telegram& frame : frames) powers.sent(frame.data(), frame.size());
  // Port 0 is driven twice but listed once, in its first place.
  EXPECT_EQ(powers.ports(), (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(powers.powerOf(0), std::optional<std::int8_t>(30));
  // 0xE2 is 226, and 226 - 256 = -30 when read as a signed byte.
  EXPECT_EQ(powers.powerOf(2), std::optional<std::int8_t>(-30));
  EXPECT_EQ(powers.powerOf(1), std::nullopt) << "a GETOUTPUTSTATE sets no power";
}

}  // namespace
