// The brick's side of a Bluetooth link on a socket pair: reads the framed telegrams and answers
// those that want a reply at once, never, or later, as the test says.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/expected_frames.h"

namespace test_support {

class BluetoothPeer {
 public:
  // Close: the brick closes the connection instead of answering, having read all it was sent.
  enum class Answer { AtOnce, Never, Withhold, Close };
  // Decides for each telegram that wants a reply (its number among all telegrams, from 0).
  using Policy = std::function<Answer(const Bytes& telegram, std::size_t number)>;

  // Takes the brick's end of a connected socket pair.
  BluetoothPeer(common::UniqueFd socket, Policy policy);
  ~BluetoothPeer();
  BluetoothPeer(const BluetoothPeer&) = delete;
  BluetoothPeer& operator=(const BluetoothPeer&) = delete;

  // Every telegram received, without its length header.
  std::vector<Bytes> telegrams() const;
  bool waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const;
  // Sends the oldest `count` withheld replies now, out of turn.
  void releaseWithheld(std::size_t count);
  // Called on the peer's thread after each telegram is handled.
  void onTelegram(std::function<void(const Bytes& telegram)> observer);

 private:
  void run();
  void reply(const Bytes& telegram);

  common::UniqueFd socket_;
  Policy policy_;
  common::UniqueFd stopRead_, stopWrite_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> telegrams_;
  std::vector<Bytes> withheld_;
  std::function<void(const Bytes&)> observer_;
  std::thread thread_;
};

}  // namespace test_support
