// A brick on the real Bluetooth stack: an RFCOMM server on channel 1 of the brick's controller,
// each connection answered as the socket-pair brick answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/bluetooth_peer.h"

namespace real_kernel {

using test_support::Bytes;

class RfcommBrick {
 public:
  // Listens on channel 1 of the controller whose address is `address` ("00:AA:01:01:00:01");
  // `policy` decides for each telegram that wants a reply.
  RfcommBrick(const std::string& address, test_support::BluetoothPeer::Policy policy);
  ~RfcommBrick();
  RfcommBrick(const RfcommBrick&) = delete;
  RfcommBrick& operator=(const RfcommBrick&) = delete;

  // Empty once it listens, else what went wrong.
  const std::string& setupError() const { return setupError_; }

  // Connections accepted so far.
  std::size_t connections() const;
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
  // From now on each connection answers GET DEVICE INFO with the brick's address.
  void answersDeviceInfo();

  // Closes the connection that is open, from the brick's side, and listens on.
  void closeConnection();

  // The motor commands (SETOUTPUTSTATE) over every connection, without their length headers.
  std::vector<Bytes> telegrams() const;
  bool waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptConnections();

  test_support::BluetoothPeer::Policy policy_;
  std::string address_;
  std::atomic<bool> answersDeviceInfo_{false};
  std::string setupError_;
  common::UniqueFd listener_;
  common::UniqueFd stopRead_, stopWrite_;

  std::mutex peerMutex_;  // never held while mutex_ is
  std::unique_ptr<test_support::BluetoothPeer> peer_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> telegrams_;
  std::size_t connections_ = 0;

  std::thread acceptor_;
};

}  // namespace real_kernel
