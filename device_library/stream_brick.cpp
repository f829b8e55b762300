// A brick on a byte stream: the 2-byte length framing that telegrams carry over Bluetooth, and
// replies matched to their commands.
#include "device_library/stream_brick.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "common/poll_timeout.h"
#include "device_library/connect_timeouts.h"
#include "device_library/owed_replies.h"
#include "device_library/telegram.h"
#include "device_library/telegram_brick.h"
#include "device_library/telegram_stream.h"

namespace nFANTOM100 {
namespace {

constexpr std::chrono::milliseconds kTransferTimeout = kStreamTransferTimeout;
constexpr std::chrono::milliseconds kReplyTurnaround{30};
// One poll pass reads at most this much, so a brick that floods the link cannot starve the keys.
constexpr std::size_t kReadPerPass = 4096;

}  // namespace

class StreamBrick : public TelegramBrick {
 public:
  StreamBrick(std::unique_ptr<ByteStream> stream, std::string identity)
      : stream_(std::move(stream)), identity_(std::move(identity)), transport_(stream_->transport()),
        address_(stream_->name()) {}
  ~StreamBrick() override = default;
  StreamBrick(const StreamBrick&) = delete;
  StreamBrick& operator=(const StreamBrick&) = delete;

  std::string getIdentity() const override { return identity_; }
  void setIdentity(const std::string& identity) { identity_ = identity; }
  const std::vector<std::uint8_t>& lastReply() const { return lastReply_; }

  bool checkConnection(tStatus& status) override {
    readReplies();
    if (gone_) {
      status = *gone_;
      return false;
    }
    if (framing_.outOfStep()) {
      setOutOfStep(status);
      return false;
    }
    return true;
  }

  // Starts the new connection; finishDirectCommand reports it, as it does a command.
  void reconnect(std::chrono::milliseconds atMost, tStatus& status) override {
    if (command_ || stream_->reopening()) {
      status.set(kStatusInvalidArgument, transport_ + ": connect again: a command is in flight");
      return;
    }
    framing_.reset();
    owed_.clear();
    gone_.reset();
    notBefore_ = {};
    const std::chrono::milliseconds timeout = std::min(kReconnectTimeout, atMost);
    if (timeout.count() <= 0) {
      status.set(kStatusTimedOut, transport_ + ": no time left to connect to " + address_ + " again");
      return;
    }
    // The old connection goes first: the brick takes one at a time.
    stream_->startReopen(timeout, status);
  }

  iNXTLook* createLook(tStatus& status) const override { return stream_->createLook(identity_, status); }

  // A command with its own time for the reply (an open's GET DEVICE INFO, whose time includes
  // the connect that the open of a serial port starts).
  void startWithReplyTimeout(std::uint8_t commandType, const std::uint8_t* commandBuffer,
                             std::uint32_t commandBufferSize, std::chrono::milliseconds replyTimeout,
                             tStatus& status) {
    start(commandType, true, commandBuffer, commandBufferSize, status);
    if (command_) command_->replyTimeout = replyTimeout;
  }

  // The command in flight, waited for: one framed telegram out and, when wanted, its reply in.
  std::uint32_t exchange(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
                         std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                         std::uint32_t responseBufferSize, tStatus& status) override {
    start(commandType, requireResponse, commandBuffer, commandBufferSize, status);
    if (status.isFatal()) return 0;
    common::WaitList watched;
    while (!finishDirectCommand(status)) {
      watched.clear();
      int timeoutMs = -1;
      getPollDescriptors(watched, timeoutMs);
      if (!stream_->wait(watched, timeoutMs, status)) {
        command_.reset();
        return 0;
      }
    }
    if (status.isFatal() || !requireResponse) return 0;
    return copyReplyTelegram(lastReply_.data(), lastReply_.size(), responseBuffer, responseBufferSize, status);
  }

  // The kernel takes a packet whole or in pieces; what it has not taken yet waits for room. A
  // command that wants a reply is done only when the brick has answered it: a write that the
  // kernel took proves nothing.
  void startDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer, std::uint32_t commandBufferSize,
                          tStatus& status) override {
    start(requireResponse ? kCommandTypeDirectReplyWanted : kCommandTypeDirectNoReply, requireResponse, commandBuffer,
          commandBufferSize, status);
  }

  void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) override {
    if (stream_->reopening()) return stream_->reopenPollDescriptors(descriptors, timeoutMs);
    if (!command_) {
      stream_->addPollDescriptor(descriptors, common::kWaitReadable);  // a connection the brick or the kernel closes
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool writing = command_->written < command_->packet.size();
    short events = common::kWaitReadable;  // replies, and a peer that hangs up
    auto until = command_->awaitingReply ? command_->replyDeadline : command_->deadline;
    if (writing && now < notBefore_) {
      until = std::min(until, notBefore_);
    } else if (writing) {
      events |= common::kWaitWritable;
    }
    stream_->addPollDescriptor(descriptors, events);
    common::pollUntilAtLatest(timeoutMs, until);
  }

  bool finishDirectCommand(tStatus& status) override {
    if (stream_->reopening()) return stream_->finishReopen(status);
    if (!command_) return false;
    readReplies();
    Command& command = *command_;
    if (command.answered) {
      // The reply's own status byte says how the command went.
      copyReplyTelegram(command.reply.data(), command.reply.size(), nullptr, 0, status);
      if (status.isFatal()) {
        status.addContext(transport_ + ": " + address_);
        return finish();
      }
      if (command.checking) command.reported.push_back(command.reply);
      if (command.later.empty()) {
        if (command.checking) compareReported(command.reported, status);
        return finish();
      }
      nextPacket(command);
    }
    if (command.cancelled && (command.written == 0 || command.awaitingReply)) {
      // A reply still owed stays owed: a late one must not confirm a later command.
      status.set(kStatusCancelled, transport_ + ": send to " + address_ + ": cancelled");
      return finish();
    }
    const auto now = std::chrono::steady_clock::now();
    if (command.written < command.packet.size()) {
      if (!gone_ && now >= command.deadline) {
        status.set(kStatusTimedOut, transport_ + ": send to " + address_ + ": no room in time");
        return finish();
      }
      if (!gone_ && now < notBefore_) return false;
      // On a connection that ended, the write's own error says it best.
      if (!writeSome(status)) return finish();
      if (command.written < command.packet.size()) {
        if (!gone_) return false;
      } else {
        if (command.packetsWritten++ == 0) sentPowers_.sent(command.command.data(), command.command.size());
        if (command.wantsReply && !framing_.outOfStep()) {
          command.owedNumber = owed_.owe(command.opcode, command.port);
          command.awaitingReply = true;
          command.replyDeadline = now + command.replyTimeout;
        }
      }
    }
    if (gone_) {
      status = *gone_;
      return finish();
    }
    if (framing_.outOfStep()) {
      setOutOfStep(status);
      return finish();
    }
    if (!command.wantsReply) {
      status.setSuccess();
      return finish();
    }
    if (now >= command.replyDeadline) {
      status.set(kStatusTimedOut, transport_ + ": " + address_ + " is not answering: no reply within " +
                                      secondsText(command.replyTimeout) + " s");
      return finish();
    }
    return false;
  }

  // A packet the kernel has taken part of must go out whole, or the brick loses the framing.
  void cancelDirectCommand() override {
    if (command_) command_->cancelled = true;
  }

 private:
  // A packet: one or more framed telegrams, of which only the last may want a reply.
  struct Packet {
    std::vector<std::uint8_t> bytes;
    bool wantsReply = false;
    std::uint8_t opcode = 0;  // what the reply names
    int port = OwedReplies::kNoPort;
  };

  // One command: its packets go out one after the other, each once the reply to the one before
  // came. Most commands are one packet; a SETOUTPUTSTATE confirmed by GETOUTPUTSTATE is more.
  struct Command {
    std::vector<std::uint8_t> command;  // as it was given, opcode first
    std::vector<std::uint8_t> packet;   // the packet on its way
    std::size_t written = 0;
    std::size_t packetsWritten = 0;
    std::deque<Packet> later;  // the packets after it
    std::uint8_t opcode = 0;
    int port = OwedReplies::kNoPort;
    bool wantsReply = false;
    bool awaitingReply = false;
    bool cancelled = false;
    bool answered = false;
    std::uint64_t owedNumber = 0;
    bool checking = false;  // confirmed by the powers the brick reports, not by its own reply
    std::vector<std::vector<std::uint8_t>> reported;  // the GETOUTPUTSTATE replies so far
    std::vector<std::uint8_t> reply;  // the one that answered the packet on its way
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point replyDeadline;
    std::chrono::milliseconds replyTimeout = kTransferTimeout;
  };

  static std::string secondsText(std::chrono::milliseconds time) {
    const auto count = time.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) : std::to_string(static_cast<double>(count) / 1000.0);
  }

  // The 2-byte length header counts the telegram, low byte first.
  static void appendFramed(std::vector<std::uint8_t>& packet, const std::vector<std::uint8_t>& telegram) {
    packet.push_back(static_cast<std::uint8_t>(telegram.size() & 0xFF));
    packet.push_back(static_cast<std::uint8_t>(telegram.size() >> 8));
    packet.insert(packet.end(), telegram.begin(), telegram.end());
  }

  static Packet askForOutputState(std::uint8_t port) {
    Packet ask;
    appendFramed(ask.bytes, {kCommandTypeDirectReplyWanted, kOpcodeGetOutputState, port});
    ask.wantsReply = true;
    ask.opcode = kOpcodeGetOutputState;
    ask.port = port;
    return ask;
  }

  void start(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
             std::uint32_t commandBufferSize, tStatus& status) {
    if (command_) {
      status.set(kStatusInvalidArgument, transport_ + ": send: another command is in flight");
      return;
    }
    // While an earlier SETOUTPUTSTATE reply is still owed, a new one would not tell which command
    // it answers: the brick is asked instead what each driven port was told, port by port, each
    // reply naming its port; a reply to one of those writes off every reply owed before it.
    const bool checking = requireResponse && commandType == kCommandTypeDirectReplyWanted && commandBufferSize > 0 &&
                          commandBuffer[0] == kOpcodeSetOutputState && owed_.owes(kOpcodeSetOutputState);
    const std::vector<std::uint8_t> telegram =
        buildTelegram(checking ? kCommandTypeDirectNoReply : commandType, commandBuffer, commandBufferSize, status);
    if (telegram.empty()) return;
    Command command;
    command.command.assign(commandBuffer, commandBuffer + commandBufferSize);
    Packet first;
    appendFramed(first.bytes, telegram);
    first.wantsReply = requireResponse;
    first.opcode = commandBuffer[0];
    if (checking) {
      command.checking = true;
      SentPowers after = sentPowers_;
      after.sent(commandBuffer, commandBufferSize);
      for (std::uint8_t port : after.ports()) command.later.push_back(askForOutputState(port));
      // The command itself asks for no reply, so it goes out together with the first question.
      Packet question = std::move(command.later.front());
      command.later.pop_front();
      first.bytes.insert(first.bytes.end(), question.bytes.begin(), question.bytes.end());
      first.opcode = question.opcode;
      first.port = question.port;
    }
    load(command, std::move(first));
    command_ = std::move(command);
    status.setSuccess();
  }

  static void load(Command& command, Packet packet) {
    command.packet = std::move(packet.bytes);
    command.written = 0;
    command.wantsReply = packet.wantsReply;
    command.opcode = packet.opcode;
    command.port = packet.port;
    command.awaitingReply = false;
    command.answered = false;
    command.deadline = std::chrono::steady_clock::now() + kTransferTimeout;
  }

  // The next packet of the command goes once the brick's turn-around after its reply is over.
  static void nextPacket(Command& command) {
    Packet next = std::move(command.later.front());
    command.later.pop_front();
    load(command, std::move(next));
  }

  // Confirmed only when every port reports the power it was last sent.
  void compareReported(const std::vector<std::vector<std::uint8_t>>& replies, tStatus& status) const {
    std::string differences;
    for (const std::vector<std::uint8_t>& reply : replies) {
      if (reply.size() <= kOutputStateReplyPowerOffset) {
        status.set(kStatusBadReply, transport_ + ": " + address_ + ": the brick's output state reply is too short");
        return;
      }
      const std::uint8_t port = reply[kOutputStateReplyPortOffset];
      const auto reportedPower = static_cast<std::int8_t>(reply[kOutputStateReplyPowerOffset]);
      const std::optional<std::int8_t> sent = sentPowers_.powerOf(port);
      if (sent && *sent == reportedPower) continue;
      differences += std::string(differences.empty() ? "" : ", ") + "port " + portName(port) + " at " +
                     std::to_string(reportedPower) + " (sent " + (sent ? std::to_string(*sent) : "nothing") + ")";
    }
    if (differences.empty()) {
      status.setSuccess();
    } else {
      status.set(kStatusNotApplied, transport_ + ": " + address_ + " reports " + differences);
    }
  }

  static std::string portName(std::uint8_t port) { return std::string(1, static_cast<char>('A' + port)); }

  bool finish() {
    lastReply_ = std::move(command_->reply);
    command_.reset();
    return true;
  }

  void setOutOfStep(tStatus& status) const {
    status.set(kStatusOutOfStep, transport_ + ": replies from " + address_ + " out of step (a length of " +
                                     std::to_string(framing_.badLength()) + ")");
  }
  // Writes what the stream takes now, maybe nothing. Returns false, with the cause in status, when
  // the write failed.
  bool writeSome(tStatus& status) {
    Command& command = *command_;
    const long count =
        stream_->writeSome(command.packet.data() + command.written, command.packet.size() - command.written, status);
    if (count >= 0) {
      command.written += static_cast<std::size_t>(count);
      return true;
    }
    // A write into a connection the brick closed fails: the loss is named by what the stream still
    // holds, the end of the connection, and replies before it still count.
    readReplies();
    if (gone_) status = *gone_;
    return false;
  }

  // Reads what the stream holds, up to a bound per pass, and parses all of it before an end of
  // the connection is acted on: a reply that came just before it still counts.
  void readReplies() {
    if (gone_) return;
    std::uint8_t chunk[kReadPerPass];
    std::size_t got = 0;
    while (got < sizeof chunk) {
      tStatus cause;
      const long count = stream_->readSome(chunk + got, sizeof chunk - got, cause);
      if (count > 0) {
        got += static_cast<std::size_t>(count);
        continue;
      }
      if (count < 0) gone_ = cause;
      break;
    }
    framing_.take(chunk, got, [this](const std::uint8_t* telegram, std::size_t length) { onTelegram(telegram, length); });
  }

  // Only a reply to a command still owed one counts: the one it pays is in flight, or was given up
  // on (late, lost, cancelled). Anything else is dropped.
  void onTelegram(const std::uint8_t* telegram, std::size_t length) {
    const std::optional<std::uint64_t> paid = owed_.pay(telegram, length);
    if (!paid) return;
    // The brick needs a moment after a reply before it takes the next telegram.
    notBefore_ = std::chrono::steady_clock::now() + kReplyTurnaround;
    if (command_ && command_->awaitingReply && command_->owedNumber == *paid) {
      command_->answered = true;
      command_->reply.assign(telegram, telegram + length);
    }
  }

  std::unique_ptr<ByteStream> stream_;
  std::string identity_;
  std::string transport_;
  std::string address_;  // what the causes name: the address, the port
  std::optional<Command> command_;
  std::vector<std::uint8_t> lastReply_;  // of the command that finished last, for exchange
  TelegramStream framing_;
  std::optional<tStatus> gone_;  // the connection ended, and why
  OwedReplies owed_;
  SentPowers sentPowers_;
  std::chrono::steady_clock::time_point notBefore_;
};


StreamBrick* makeStreamBrick(std::unique_ptr<ByteStream> stream, const std::string& identity) {
  return new StreamBrick(std::move(stream), identity);
}

void startStreamSystemCommand(StreamBrick& brick, const std::uint8_t* command, std::uint32_t commandSize,
                              std::chrono::milliseconds replyTimeout, tStatus& status) {
  brick.startWithReplyTimeout(kCommandTypeSystemReplyWanted, command, commandSize, replyTimeout, status);
}

const std::vector<std::uint8_t>& streamLastReply(const StreamBrick& brick) { return brick.lastReply(); }

void setStreamIdentity(StreamBrick& brick, const std::string& identity) { brick.setIdentity(identity); }

iNXT& asBrick(StreamBrick& brick) { return brick; }

void askPortIdentity(StreamBrick& brick, std::chrono::milliseconds timeout, tStatus& status) {
  const std::uint8_t getDeviceInfo[] = {kOpcodeGetDeviceInfo};
  startStreamSystemCommand(brick, getDeviceInfo, sizeof getDeviceInfo, timeout, status);
}

tBrickIdentity takePortIdentity(StreamBrick& brick, const std::string& port) {
  const std::vector<std::uint8_t>& reply = brick.lastReply();
  const tBrickIdentity identity = identifySerialBrick(port, !reply.empty(), reply.data(), reply.size());
  if (identity.kind() != tBrickIdentity::tKind::Unknown) brick.setIdentity(identity.text());
  return identity;
}

iNXT* takeAnsweredBrick(std::unique_ptr<StreamBrick, DestroyStreamBrick>& asking, const std::string& port,
                        const tBrickIdentity& lost, bool& sure, tStatus& status) {
  if (!asking || !asking->finishDirectCommand(status)) return nullptr;
  const tBrickIdentity::tRecognition recognised = lost.recognise(takePortIdentity(*asking, port));
  if (recognised == tBrickIdentity::tRecognition::Other) {
    asking.reset();
    return nullptr;
  }
  sure = recognised == tBrickIdentity::tRecognition::Same;
  status.setSuccess();
  return asking.release();
}

}  // namespace nFANTOM100
