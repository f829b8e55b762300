// The brick's side of a Bluetooth link on a socket pair: reads the framed telegrams, keeps the
// powers its motors were set to, and answers the telegrams that want a reply (GETOUTPUTSTATE with
// those powers) at once, never, or later, as the test says; can send bytes of its own, flood the
// link with stray telegrams, and hang up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/expected_frames.h"

namespace test_support {

class BluetoothPeer {
 public:
  // AndHangUp: the reply, then the connection closed once everything before it is written.
  // Close: the brick closes the connection instead of answering, having read all it was sent.
  // Withhold: this reply waits for releaseWithheld, and later ones go on without it. Late: this
  // reply waits for releaseLate, and every later one waits behind it, as a brick that answers in
  // order does when one reply is slow.
  enum class Answer { AtOnce, Never, Withhold, AndHangUp, Close, Late };
  // Decides for each telegram that wants a reply (its number among all telegrams, from 0).
  using Policy = std::function<Answer(const Bytes& telegram, std::size_t number)>;

  // Takes the brick's end of a connected socket pair, or the master side of a pseudo-terminal that
  // stands for a serial port (its hang-up is then `hangUp`, which the test gives).
  BluetoothPeer(common::UniqueFd socket, Policy policy);
  ~BluetoothPeer();
  BluetoothPeer(const BluetoothPeer&) = delete;
  BluetoothPeer& operator=(const BluetoothPeer&) = delete;

  // From now on GET DEVICE INFO is answered at once with this name and address (6 bytes, as the
  // reply carries them); without, it is never answered.
  void answersDeviceInfo(const std::string& name, const Bytes& address);
  // How the brick hangs up where the stream is a pseudo-terminal (AndHangUp, Close).
  void hangsUpWith(std::function<void()> hangUp);
  // Every byte received, length headers included.
  Bytes received() const;
  // Every telegram received, without its length header.
  std::vector<Bytes> telegrams() const;
  bool waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const;
  // Sends the oldest `count` withheld replies now, out of turn.
  void releaseWithheld(std::size_t count);
  // Sends the replies held since a Late answer, in order; later replies go at once again.
  void releaseLate();
  // Called on the peer's thread after each telegram is handled, once its reply, if any, is written.
  void onTelegram(std::function<void(const Bytes& telegram)> observer);
  // Telegrams the brick drops: it neither acts on them nor answers them.
  void drops(std::function<bool(const Bytes& telegram)> dropped);
  // Bytes sent as they are, after everything queued before them, in one write where they fit.
  void sendRaw(const Bytes& bytes);
  // From now on `packet` (with its length header) goes out again and again, about
  // `bytesPerSecond` of it; replies go out between two packets.
  void flood(const Bytes& packet, std::size_t bytesPerSecond);
  std::size_t floodedBytes() const { return flooded_; }
  bool waitForFlooded(std::size_t bytes, std::chrono::milliseconds timeout) const;

 private:
  void run();
  void handle(const Bytes& telegram);
  void queue(const Bytes& bytes);  // with mutex_ held
  Bytes replyTo(const Bytes& telegram) const;  // with mutex_ held
  void notifyWritten();  // calls the observers whose telegram's reply is written, in order
  void wake();
  ssize_t writeOut(const std::uint8_t* data, std::size_t length);
  ssize_t readIn(std::uint8_t* data, std::size_t length);
  void hangUp();

  common::UniqueFd socket_;
  Policy policy_;
  common::UniqueFd wakeRead_, wakeWrite_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> flooded_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> telegrams_;
  std::vector<Bytes> withheld_;
  bool holdingLate_ = false;
  Bytes heldLate_;
  std::int8_t powers_[3] = {0, 0, 0};  // by output port
  std::function<bool(const Bytes&)> dropped_;
  std::size_t queuedTotal_ = 0, writtenTotal_ = 0;
  std::vector<std::pair<std::size_t, Bytes>> toNotify_;  // telegrams, each once this much is written
  Bytes outgoing_;
  bool hangUpWhenWritten_ = false;
  Bytes floodPacket_;
  std::size_t floodBytesPerSecond_ = 0;
  std::function<void(const Bytes&)> observer_;
  bool onSocket_ = true;
  std::function<void()> hangUp_;
  Bytes deviceInfo_;  // the whole reply, header included; empty: GET DEVICE INFO is not answered
  Bytes received_;
  std::thread thread_;  // last: it starts once everything above is there
};

}  // namespace test_support
