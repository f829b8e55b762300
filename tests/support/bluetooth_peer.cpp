// A brick on the far end of a socket pair, answering SETOUTPUTSTATE and other commands; one thread
// reads and writes, so that its replies, its own bytes and a flood never cut into each other.
#include "support/bluetooth_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace test_support {
namespace {

// A flood goes out in slices this often, and never runs further ahead of the reader than this.
constexpr std::chrono::milliseconds kFloodSlice{10};
// This is checked before a slice is queued, so the queue can pass it by about one slice.
constexpr std::size_t kFloodBacklog = 64 * 1024;

constexpr std::uint8_t kSetOutputState = 0x04;
constexpr std::uint8_t kGetOutputState = 0x06;
// The 2-byte length header is not counted, so the whole reply takes 27 bytes.
constexpr std::size_t kOutputStateReplyLength = 25;

}  // namespace

// The reply to a direct command: type 0x02, its opcode, status 0 (success); GETOUTPUTSTATE's
// then names the port and the power it was last set to, the rest of its fields 0.
Bytes BluetoothPeer::replyTo(const Bytes& telegram) const {
  // A port above 2 has no entry in powers_ and falls through to the plain success reply below.
  if (telegram.size() >= 3 && telegram[1] == kGetOutputState && telegram[2] < std::size(powers_)) {
    Bytes reply(2 + kOutputStateReplyLength, 0);
    reply[0] = kOutputStateReplyLength;
    reply[2] = 0x02;
    reply[3] = kGetOutputState;
    reply[5] = telegram[2];
    // The signed power travels as its two's complement byte: -30 goes out as 0xE2.
    reply[6] = static_cast<std::uint8_t>(powers_[telegram[2]]);
    return reply;
  }
  return {3, 0, 0x02, telegram.at(1), 0x00};
}

BluetoothPeer::BluetoothPeer(common::UniqueFd socket, Policy policy)
    : socket_(std::move(socket)), policy_(std::move(policy)) {
  // The stream's kind is settled once, since it decides how the peer reads, writes and hangs up.
  struct stat info;
  onSocket_ = fstat(socket_.get(), &info) == 0 && S_ISSOCK(info.st_mode);
  // read and write take no per-call flag as recv and send do, so the descriptor itself is made
  // non-blocking. Otherwise a full terminal would stall writeOut while run holds mutex_.
  if (!onSocket_) fcntl(socket_.get(), F_SETFL, fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
  int ends[2];
  if (pipe(ends) == 0) {
    wakeRead_.reset(ends[0]);
    wakeWrite_.reset(ends[1]);
  }
  // The thread reads onSocket_ and the wake pipe without a lock, so it starts only after both are
  // set.
  thread_ = std::thread([this] { run(); });
}

// stopping_ must be set before the wake, because run looks at it only after reading a wake byte.
// The join keeps the members alive until the thread has left them.
BluetoothPeer::~BluetoothPeer() {
  stopping_ = true;
  wake();
  thread_.join();
}

// Makes run's poll return so that it looks at the queue, the flood and stopping_ again; without a
// flood that poll waits with no timeout. A failed write is ignored.
void BluetoothPeer::wake() {
  if (write(wakeWrite_.get(), "x", 1) < 0) {
  }
}

void BluetoothPeer::answersDeviceInfo(const std::string& name, const Bytes& address) {
  // Type, opcode, status, the name (15 bytes, zero-padded), the address, the signal strength and
  // the free flash (4 bytes each).
  Bytes reply = {0x02, 0x9B, 0x00};
  // At most 14 bytes are copied into the 15, so a longer name is cut and a zero always ends it.
  Bytes padded(15, 0);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 14)),
            padded.begin());
  reply.insert(reply.end(), padded.begin(), padded.end());
  reply.insert(reply.end(), address.begin(), address.end());
  reply.push_back(0x00);  // the address's seventh byte
  reply.insert(reply.end(), 8, 0x00);
  // The size is taken before the header goes in: 3 + 15 + 6 + 1 + 8 = 33 for a 6-byte address.
  reply.insert(reply.begin(), {static_cast<std::uint8_t>(reply.size()), 0x00});
  std::lock_guard<std::mutex> lock(mutex_);
  deviceInfo_ = reply;
}

void BluetoothPeer::hangsUpWith(std::function<void()> hangUp) {
  std::lock_guard<std::mutex> lock(mutex_);
  hangUp_ = std::move(hangUp);
}

Bytes BluetoothPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

ssize_t BluetoothPeer::writeOut(const std::uint8_t* data, std::size_t length) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test process. MSG_DONTWAIT matters because run calls this with mutex_ held.
  if (onSocket_) return send(socket_.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  return write(socket_.get(), data, length);
}

ssize_t BluetoothPeer::readIn(std::uint8_t* data, std::size_t length) {
  if (onSocket_) return recv(socket_.get(), data, length, MSG_DONTWAIT);
  const ssize_t count = read(socket_.get(), data, length);
  // A pseudo-terminal's master reads EIO, or nothing, while no one has its port open (around a
  // hang-up, until the next open): the brick waits for the port to be opened again.
  if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // EAGAIN tells run to go on with its loop; 0 or another error would end the thread.
    errno = EAGAIN;
    return -1;
  }
  return count;
}

void BluetoothPeer::hangUp() {
  if (onSocket_) {
    shutdown(socket_.get(), SHUT_RDWR);
    return;
  }
  // The callback is copied and then called without the lock, so it may use the peer's own methods.
  // For the same reason hangUp must not be called with mutex_ held.
  std::function<void()> hangUp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hangUp = hangUp_;
  }
  if (hangUp) hangUp();
}

std::vector<Bytes> BluetoothPeer::telegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_;
}

// Dropped telegrams count too, since handle records each one before it asks whether to drop it.
bool BluetoothPeer::waitForTelegrams(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return telegrams_.size() >= count; });
}

// While a flood is on, every byte written is counted, replies included.
bool BluetoothPeer::waitForFlooded(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return flooded_ >= bytes; });
}

// queuedTotal_ only grows, and equals writtenTotal_ plus what is still in outgoing_. notifyWritten
// relies on this to tell when a reply has left.
void BluetoothPeer::queue(const Bytes& bytes) {
  outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  queuedTotal_ += bytes.size();
}

void BluetoothPeer::releaseLate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The held replies are queued and the hold ended under one lock, so no later reply can slip in
    // ahead of them.
    queue(heldLate_);
    heldLate_.clear();
    holdingLate_ = false;
  }
  wake();
}

void BluetoothPeer::drops(std::function<bool(const Bytes&)> dropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_ = std::move(dropped);
}

void BluetoothPeer::notifyWritten() {
  std::vector<Bytes> ready;
  std::function<void(const Bytes&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
    // Each entry waits for a total of written bytes. If a 5-byte reply is the first thing queued,
    // its telegram is due once writtenTotal_ reaches 5. The scan stops at the first entry not yet
    // due, which keeps the observer's calls in order of arrival.
    std::size_t count = 0;
    while (count < toNotify_.size() && toNotify_[count].first <= writtenTotal_) ready.push_back(toNotify_[count++].second);
    toNotify_.erase(toNotify_.begin(), toNotify_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  // The observer runs without the lock, so it may call sendRaw or the release methods.
  if (observer) {
    for (const Bytes& telegram : ready) observer(telegram);
  }
}

void BluetoothPeer::releaseWithheld(std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (count-- > 0 && !withheld_.empty()) {
      // The reply is built now, not on arrival, so a withheld GETOUTPUTSTATE reports the powers at
      // the time of release. A Late reply is built on arrival.
      queue(replyTo(withheld_.front()));
      withheld_.erase(withheld_.begin());
    }
  }
  wake();
}

void BluetoothPeer::onTelegram(std::function<void(const Bytes&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void BluetoothPeer::sendRaw(const Bytes& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue(bytes);
  }
  wake();
}

// A rate of 0 ends the flood. With any other rate the packet must not be empty, because run counts
// a slice by the packet's size.
void BluetoothPeer::flood(const Bytes& packet, std::size_t bytesPerSecond) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    floodPacket_ = packet;
    floodBytesPerSecond_ = bytesPerSecond;
  }
  wake();
}

void BluetoothPeer::handle(const Bytes& telegram) {
  std::size_t number = 0;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The number is the count before this telegram is added, so the first is 0 and dropped ones
    // use up a number.
    number = telegrams_.size();
    telegrams_.push_back(telegram);
    // The predicate runs with mutex_ held, so it must not call peer methods that lock.
    dropped = dropped_ && dropped_(telegram);
    if (!dropped && telegram.size() >= 4 && telegram[1] == kSetOutputState && telegram[2] < std::size(powers_)) {
      powers_[telegram[2]] = static_cast<std::int8_t>(telegram[3]);
    }
  }
  bool close = false;
  if (!dropped && telegram.size() >= 2 && telegram[0] == 0x01 && telegram[1] == 0x9B) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deviceInfo_.empty()) queue(deviceInfo_);
  }
  if (!dropped && !telegram.empty() && telegram[0] == 0x00) {
    // The policy runs without the lock, after the power is stored, so it may call the peer's
    // methods.
    const Answer answer = policy_(telegram, number);
    std::lock_guard<std::mutex> lock(mutex_);
    const Bytes reply = replyTo(telegram);
    if (answer == Answer::Late) holdingLate_ = true;
    // After a Late answer, AtOnce replies join the same line: Late then AtOnce leaves both in
    // heldLate_ until releaseLate. Withhold and AndHangUp do not join it.
    if (answer == Answer::Late || (holdingLate_ && answer == Answer::AtOnce)) {
      heldLate_.insert(heldLate_.end(), reply.begin(), reply.end());
    } else if (answer == Answer::AtOnce || answer == Answer::AndHangUp) {
      queue(reply);
    }
    if (answer == Answer::AndHangUp) hangUpWhenWritten_ = true;
    if (answer == Answer::Withhold) withheld_.push_back(telegram);
    close = answer == Answer::Close;
  }
  // Close: no reply, and both directions end before anyone hears of the telegram: the program
  // reads the end of the connection (end of file).
  if (close) hangUp();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threshold is the total after this telegram's reply was queued. After a close it is 0,
    // since bytes still queued may never be written.
    toNotify_.emplace_back(close ? 0 : queuedTotal_, telegram);
  }
  changed_.notify_all();
  // A telegram that got no reply may be due already, with no write to come that would report it.
  notifyWritten();
}

// The thread's loop: top up the flood, hang up if that is due, poll, write, report, then read and
// split telegrams. Shared state is touched under mutex_, while callbacks such as the policy and
// the observer run outside it.
void BluetoothPeer::run() {
  Bytes incoming;
  bool pendingHangUp = false;
  auto floodDue = std::chrono::steady_clock::now();
  for (;;) {
    int timeoutMs = -1;
    bool writing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (floodBytesPerSecond_ > 0 && now >= floodDue && outgoing_.size() < kFloodBacklog) {
        // One slice's worth of whole packets, after whatever is queued.
        const std::size_t slice = floodBytesPerSecond_ * kFloodSlice.count() / 1000;
        for (std::size_t sent = 0; sent < slice; sent += floodPacket_.size()) queue(floodPacket_);
        floodDue = now + kFloodSlice;
      }
      if (floodBytesPerSecond_ > 0) {
        // A backlog the reader has not taken yet: the next slice after another slice's time.
        timeoutMs = floodDue <= now ? static_cast<int>(kFloodSlice.count())
                                    : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           floodDue - now).count() + 1);
      }
      // POLLOUT is asked for only when something is queued; an idle socket is nearly always
      // writable and would keep poll returning at once.
      writing = !outgoing_.empty();
      if (!writing && hangUpWhenWritten_ && onSocket_) {
        shutdown(socket_.get(), SHUT_RDWR);
        return;
      }
      if (!writing && hangUpWhenWritten_) {
        // A pseudo-terminal's port is hung up and then opened again: the brick stays.
        hangUpWhenWritten_ = false;
        // The hang-up waits until the lock is released, because hangUp takes mutex_ itself.
        pendingHangUp = true;
      }
    }
    if (pendingHangUp) {
      pendingHangUp = false;
      hangUp();
    }
    pollfd watched[2] = {{wakeRead_.get(), POLLIN, 0},
                         {socket_.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}};
    // After a failed poll, such as one a signal interrupted, revents says nothing useful, so the
    // pass starts over.
    if (poll(watched, 2, timeoutMs) < 0) continue;
    if (watched[0].revents) {
      char byte;
      if (read(wakeRead_.get(), &byte, 1) < 0) {
      }
      if (stopping_) return;
    }
    if (watched[1].revents & POLLOUT) {
      std::lock_guard<std::mutex> lock(mutex_);
      const ssize_t count = writeOut(outgoing_.data(), outgoing_.size());
      if (count > 0) {
        // A write may take only part of the queue; the rest stays for the next POLLOUT.
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + count);
        writtenTotal_ += static_cast<std::size_t>(count);
        if (floodBytesPerSecond_ > 0) flooded_ += static_cast<std::size_t>(count);
        changed_.notify_all();
      }
    }
    notifyWritten();
    // POLLHUP and POLLERR lead to a read as well, which then shows the end of the stream or the
    // error.
    if (!(watched[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::uint8_t chunk[4096];
    const ssize_t count = readIn(chunk, sizeof chunk);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (count < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.insert(received_.end(), chunk, chunk + count);
    }
    incoming.insert(incoming.end(), chunk, chunk + count);
    std::size_t offset = 0;
    // A read may end inside a telegram or hold several. A header of 0x0C 0x00 means 12 bytes, so
    // 14 must be there before it is handled; an unfinished tail stays in incoming for the next
    // read.
    while (incoming.size() - offset >= 2) {
      const std::size_t length = incoming[offset] | (incoming[offset + 1] << 8);
      if (incoming.size() - offset < 2 + length) break;
      handle(Bytes(incoming.begin() + static_cast<std::ptrdiff_t>(offset + 2),
                   incoming.begin() + static_cast<std::ptrdiff_t>(offset + 2 + length)));
      offset += 2 + length;
    }
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

}  // namespace test_support
