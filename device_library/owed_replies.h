// The replies a connection still owes, in the order their commands went out, and the powers each
// motor was last sent: pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace nFANTOM100 {

// The brick takes commands in order and answers them in order, but a reply can be lost or come
// late, and a SETOUTPUTSTATE reply names no port. So a reply pays the oldest command still owed
// one with its opcode (for GETOUTPUTSTATE, with its port too), and every command sent before
// that one is written off: its reply would have come first, so it never will.
class OwedReplies {
 public:
  // A command that wants a reply went out. Returns the number that its reply will pay.
  std::uint64_t owe(std::uint8_t opcode, int port = kNoPort);
  // A reply telegram (type byte first). Returns the number of the command it pays, or nothing
  // for a telegram that pays none (not a reply, or a reply nobody is owed).
  std::optional<std::uint64_t> pay(const std::uint8_t* telegram, std::size_t length);
  // A reply with this opcode is still owed (late, lost, or its command cancelled): a new command
  // with the same opcode could not tell its own reply from that one.
  bool owes(std::uint8_t opcode) const;
  bool empty() const { return owed_.empty(); }
  // A new connection owes nothing.
  void clear() { owed_.clear(); }

  static constexpr int kNoPort = -1;

 private:
  struct Owed {
    std::uint8_t opcode;
    int port;
    std::uint64_t number;
  };
  std::deque<Owed> owed_;
  std::uint64_t last_ = 0;
};

// The power each output port was last sent, the ports in the order they were first driven: what a
// GETOUTPUTSTATE confirmation asks about and compares with.
class SentPowers {
 public:
  // A SETOUTPUTSTATE command (opcode first) went out; any other command changes nothing.
  void sent(const std::uint8_t* command, std::size_t length);
  // The driven ports, in the order they were first sent a power.
  std::vector<std::uint8_t> ports() const;
  std::optional<std::int8_t> powerOf(std::uint8_t port) const;

 private:
  std::vector<std::pair<std::uint8_t, std::int8_t>> powers_;
};

}  // namespace nFANTOM100
