// A brick over RFCOMM: the 2-byte length framing that telegrams carry over Bluetooth, replies
// matched to their commands, and the look for a lost brick by its address.
#include "device_library/bluetooth_brick.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <optional>

#include "common/poll_timeout.h"
#include "device_library/owed_replies.h"
#include "device_library/socket_stream.h"
#include "device_library/telegram.h"
#include "device_library/telegram_brick.h"
#include "device_library/telegram_stream.h"

namespace nFANTOM100 {
namespace {

// Every command gets this long to go out and, when it wants one, as long again for its reply.
constexpr std::chrono::seconds kTransferTimeout{1};
constexpr std::chrono::milliseconds kReplyTurnaround{30};
// One poll pass reads at most this much, so a brick that floods the link cannot starve the keys.
constexpr std::size_t kReadPerPass = 4096;

// On an open connection the kernel's own time-out, or a host that went down, is a lost link:
// the brick is gone until it is connected again. (A deadline of ours that passes is not.)
void setTransferError(tStatus& status, const std::string& what) {
  const int errorNumber = status.getSystemError();
  if (errorNumber == ETIMEDOUT || errorNumber == EHOSTDOWN || errorNumber == EHOSTUNREACH) {
    status.set(kStatusBrickGone, status.getText(), errorNumber);
  }
  status.addContext("bluetooth: " + what);
}

class BluetoothBrick : public TelegramBrick {
 public:
  BluetoothBrick(common::UniqueFd socket, std::string address)
      : socket_(std::move(socket)), address_(std::move(address)) {}
  ~BluetoothBrick() override = default;
  BluetoothBrick(const BluetoothBrick&) = delete;
  BluetoothBrick& operator=(const BluetoothBrick&) = delete;

  std::string getIdentity() const override { return "bluetooth:" + address_; }

  bool checkConnection(tStatus& status) override {
    readReplies();
    if (gone_) {
      status = *gone_;
      return false;
    }
    if (stream_.outOfStep()) {
      setOutOfStep(status);
      return false;
    }
    return true;
  }

  // Starts the new connection; finishDirectCommand reports it, as it does a command.
  void reconnect(std::chrono::milliseconds atMost, tStatus& status) override {
    if (command_ || connecting_.active()) {
      status.set(kStatusInvalidArgument, "bluetooth: connect again: a command is in flight");
      return;
    }
    // The old connection goes first: the brick takes one at a time.
    socket_.reset();
    stream_.reset();
    owed_.clear();
    gone_.reset();
    notBefore_ = {};
    const std::chrono::milliseconds timeout = std::min(kReconnectTimeout, atMost);
    if (timeout.count() <= 0) {
      status.set(kStatusTimedOut, "bluetooth: no time left to connect to " + address_ + " again");
      return;
    }
    connecting_.start(address_, timeout, status);
  }

  iNXTLook* createLook(tStatus& status) const override;

  // The command in flight, waited for: one framed telegram out and, when wanted, its reply in.
  std::uint32_t exchange(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
                         std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                         std::uint32_t responseBufferSize, tStatus& status) override {
    start(commandType, requireResponse, commandBuffer, commandBufferSize, status);
    if (status.isFatal()) return 0;
    std::vector<pollfd> watched;
    while (!finishDirectCommand(status)) {
      watched.clear();
      int timeoutMs = -1;
      getPollDescriptors(watched, timeoutMs);
      if (poll(watched.data(), watched.size(), timeoutMs) < 0 && errno != EINTR) {
        setSocketError(status, errno);
        setTransferError(status, "wait for " + address_);
        command_.reset();
        return 0;
      }
    }
    if (status.isFatal() || !requireResponse) return 0;
    return copyReplyTelegram(lastReply_.data(), lastReply_.size(), responseBuffer, responseBufferSize, status);
  }

  // The kernel takes a packet whole or in pieces; what it has not taken yet waits for POLLOUT. A
  // command that wants a reply is done only when the brick has answered it: a write that the
  // kernel took proves nothing.
  void startDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer, std::uint32_t commandBufferSize,
                          tStatus& status) override {
    start(requireResponse ? kCommandTypeDirectReplyWanted : kCommandTypeDirectNoReply, requireResponse, commandBuffer,
          commandBufferSize, status);
  }

  void getPollDescriptors(std::vector<pollfd>& descriptors, int& timeoutMs) override {
    if (connecting_.active()) return connecting_.getPollDescriptors(descriptors, timeoutMs);
    if (!command_) {
      descriptors.push_back({socket_.get(), POLLIN, 0});  // a connection the brick or the kernel closes
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool writing = command_->written < command_->packet.size();
    short events = POLLIN;  // replies, and a peer that hangs up
    auto until = command_->awaitingReply ? command_->replyDeadline : command_->deadline;
    if (writing && now < notBefore_) {
      until = std::min(until, notBefore_);
    } else if (writing) {
      events |= POLLOUT;
    }
    descriptors.push_back({socket_.get(), events, 0});
    common::pollUntilAtLatest(timeoutMs, until);
  }

  bool finishDirectCommand(tStatus& status) override {
    if (connecting_.active()) return connecting_.finish(socket_, status);
    if (!command_) return false;
    readReplies();
    Command& command = *command_;
    if (command.answered) {
      // The reply's own status byte says how the command went.
      copyReplyTelegram(command.reply.data(), command.reply.size(), nullptr, 0, status);
      if (status.isFatal()) {
        status.addContext("bluetooth: " + address_);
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
      status.set(kStatusCancelled, "bluetooth: send to " + address_ + ": cancelled");
      return finish();
    }
    const auto now = std::chrono::steady_clock::now();
    if (command.written < command.packet.size()) {
      if (!gone_ && now >= command.deadline) {
        status.set(kStatusTimedOut, "bluetooth: send to " + address_ + ": no room in time");
        return finish();
      }
      if (!gone_ && now < notBefore_) return false;
      // On a connection that ended, the write's own error says it best.
      if (!writeSome(status)) return finish();
      if (command.written < command.packet.size()) {
        if (!gone_) return false;
      } else {
        if (command.packetsWritten++ == 0) sentPowers_.sent(command.command.data(), command.command.size());
        if (command.wantsReply && !stream_.outOfStep()) {
          command.owedNumber = owed_.owe(command.opcode, command.port);
          command.awaitingReply = true;
          command.replyDeadline = now + kTransferTimeout;
        }
      }
    }
    if (gone_) {
      status = *gone_;
      return finish();
    }
    if (stream_.outOfStep()) {
      setOutOfStep(status);
      return finish();
    }
    if (!command.wantsReply) {
      status.setSuccess();
      return finish();
    }
    if (now >= command.replyDeadline) {
      status.set(kStatusTimedOut, "bluetooth: " + address_ + " is not answering: no reply within " +
                                      std::to_string(kTransferTimeout.count()) + " s");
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
  };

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
      status.set(kStatusInvalidArgument, "bluetooth: send: another command is in flight");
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
        status.set(kStatusBadReply, "bluetooth: " + address_ + ": the brick's output state reply is too short");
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
      status.set(kStatusNotApplied, "bluetooth: " + address_ + " reports " + differences);
    }
  }

  static std::string portName(std::uint8_t port) { return std::string(1, static_cast<char>('A' + port)); }

  bool finish() {
    lastReply_ = std::move(command_->reply);
    command_.reset();
    return true;
  }

  void setOutOfStep(tStatus& status) const {
    status.set(kStatusOutOfStep, "bluetooth: replies from " + address_ + " out of step (a length of " +
                                     std::to_string(stream_.badLength()) + ")");
  }
  // Writes what the kernel takes now, maybe nothing. Returns false, with the cause in status, when
  // the write failed.
  bool writeSome(tStatus& status) {
    Command& command = *command_;
    for (;;) {
      const ssize_t count = send(socket_.get(), command.packet.data() + command.written,
                                 command.packet.size() - command.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        command.written += static_cast<std::size_t>(count);
        return true;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      const int sendError = count < 0 ? errno : EPIPE;
      // A write into a connection the brick closed fails with EPIPE: the loss is named by what
      // the socket still holds, the end of the connection, and replies before it still count.
      readReplies();
      if (gone_) {
        status = *gone_;
        return false;
      }
      setSocketError(status, sendError);
      setTransferError(status, "send to " + address_);
      return false;
    }
  }

  // RFCOMM shows a connection that was closed, once its error has been read or where it had
  // none, as a hang-up while recv still says EAGAIN: then the socket's own error, if any, is the
  // cause. Returns false for a connection that is still open.
  bool closedWithoutEndOfFile(tStatus& status) const {
    pollfd watched = {socket_.get(), POLLIN | POLLRDHUP, 0};
    if (poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLHUP | POLLERR | POLLRDHUP)) == 0) return false;
    int socketError = 0;
    socklen_t size = sizeof socketError;
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &socketError, &size) < 0) socketError = errno;
    if (socketError != 0) {
      setSocketError(status, socketError);
    } else {
      status.set(kStatusBrickGone, "the connection was closed", ECONNRESET);
    }
    return true;
  }

  // Reads what the socket holds, up to a bound per pass, and parses all of it before an end of
  // the connection is acted on: a reply that came just before it still counts.
  void readReplies() {
    if (gone_) return;
    std::uint8_t chunk[kReadPerPass];
    std::size_t got = 0;
    while (got < sizeof chunk) {
      const ssize_t count = recv(socket_.get(), chunk + got, sizeof chunk - got, MSG_DONTWAIT);
      if (count > 0) {
        got += static_cast<std::size_t>(count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      // Whatever ended the connection (the peer, the kernel, an adapter that went away), the
      // brick is gone until it is connected again; the loss names its own cause.
      tStatus cause;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!closedWithoutEndOfFile(cause)) break;
      } else if (count == 0) {
        cause.set(kStatusBrickGone, "the brick closed the connection (end of file)", ECONNRESET);
      } else {
        setSocketError(cause, errno);
      }
      setTransferError(cause, "read replies from " + address_);
      cause.set(kStatusBrickGone, cause.getText(), cause.getSystemError());
      gone_ = cause;
      break;
    }
    stream_.take(chunk, got, [this](const std::uint8_t* telegram, std::size_t length) { onTelegram(telegram, length); });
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

  common::UniqueFd socket_;
  std::string address_;
  std::optional<Command> command_;
  std::vector<std::uint8_t> lastReply_;  // of the command that finished last, for exchange
  TelegramStream stream_;
  std::optional<tStatus> gone_;  // the connection ended, and why
  PendingConnect connecting_;    // the connection opened again, while it is under way
  OwedReplies owed_;
  SentPowers sentPowers_;
  std::chrono::steady_clock::time_point notBefore_;
};

// Looks for a lost brick by connecting to its address, without waiting: the connect is polled
// with the keys, and a look while one is under way leaves it be.
class BluetoothLook : public iNXTLook {
 public:
  explicit BluetoothLook(std::string address) : address_(std::move(address)) {}
  ~BluetoothLook() override = default;
  BluetoothLook(const BluetoothLook&) = delete;
  BluetoothLook& operator=(const BluetoothLook&) = delete;

  void lookAgain(std::chrono::milliseconds patience, tStatus& status) override {
    if (connecting_.active()) return;
    const std::chrono::milliseconds timeout = std::min(patience, kReconnectTimeout);
    if (timeout.count() <= 0) return;
    connecting_.start(address_, timeout, status);
  }
  void getPollDescriptors(std::vector<pollfd>& descriptors, int& timeoutMs) override {
    connecting_.getPollDescriptors(descriptors, timeoutMs);
  }
  iNXT* takeFound(bool& sure, tStatus& status) override {
    sure = true;
    common::UniqueFd connected;
    if (!connecting_.finish(connected, status) || !connected.valid()) return nullptr;
    return new BluetoothBrick(std::move(connected), address_);
  }
  bool settled() const override { return !connecting_.active(); }

 private:
  std::string address_;
  PendingConnect connecting_;
};

iNXTLook* BluetoothBrick::createLook(tStatus& status) const {
  status.setSuccess();
  return new BluetoothLook(address_);
}

class BluetoothBrickIterator : public iNXTIterator {
 public:
  BluetoothBrickIterator(BluetoothBrickAddress brick, std::chrono::milliseconds connectTimeout,
                         std::vector<BluetoothBrickAddress> otherPaired)
      : brick_(std::move(brick)), connectTimeout_(connectTimeout), otherPaired_(std::move(otherPaired)) {}
  ~BluetoothBrickIterator() override = default;

  std::string getWhere() const override { return "bluetooth " + brick_.address; }
  std::vector<std::string> getOthersSeen() const override {
    std::vector<std::string> others;
    for (const BluetoothBrickAddress& other : otherPaired_) others.push_back("bluetooth " + other.address);
    return others;
  }

  iNXT* getNXT(tStatus& status) override {
    PendingConnect connecting;
    connecting.start(brick_.address, connectTimeout_, status);
    if (!connecting.active()) return nullptr;
    common::UniqueFd socket = connecting.wait(status);
    if (!socket.valid()) return nullptr;
    status.setSuccess();
    return new BluetoothBrick(std::move(socket), brick_.address);
  }

 private:
  BluetoothBrickAddress brick_;
  std::chrono::milliseconds connectTimeout_;
  std::vector<BluetoothBrickAddress> otherPaired_;
};

}  // namespace

iNXTIterator* makeBluetoothBrickIterator(const BluetoothBrickAddress& brick, std::chrono::milliseconds connectTimeout,
                                         const std::vector<BluetoothBrickAddress>& otherPaired) {
  return new BluetoothBrickIterator(brick, connectTimeout, otherPaired);
}

iNXT* makeBluetoothBrickOnSocket(common::UniqueFd connected, const std::string& address) {
  return new BluetoothBrick(std::move(connected), address);
}

}  // namespace nFANTOM100
