// The program's link to one brick: search, open, send drive states, close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/wait_list.h"
#include "nxt_link/brick_listing.h"
#include "nxt_link/drive_state.h"
#include "nxt_link/link_failure.h"
#include "nxt_link/pair_schedule.h"
#include "nxt_link/vehicle.h"

namespace nxt_link {

class DeviceLibrary;

// How often a lost brick is looked for.
constexpr std::chrono::milliseconds kReconnectPeriod{1000};
// How long opening the connection again may take when the brick's replies went out of step.
constexpr std::chrono::milliseconds kConnectAgainTimeout{1500};
// A stop that finds the brick gone looks for it at once, and again this often, until this long
// after the stop was asked for: a brick that is back by then gets the stop.
constexpr std::chrono::milliseconds kStopLookTime{1000};
constexpr std::chrono::milliseconds kStopLookPeriod{100};

class NxtLink {
 public:
  using Clock = std::function<LinkClock::time_point()>;

  // While the brick is open a KEEPALIVE goes out every `keepAlivePeriod`, between two pairs. The
  // link's own times (keep-alives, looks for a lost brick) come from `now`.
  explicit NxtLink(DeviceLibrary& library, std::chrono::milliseconds keepAlivePeriod = kKeepAlivePeriod,
                   Clock now = &LinkClock::now);
  // Drives the motors on the vehicle's two ports, in its direction, in every frame it sends.
  NxtLink(DeviceLibrary& library, const Vehicle& vehicle, std::chrono::milliseconds keepAlivePeriod = kKeepAlivePeriod,
          Clock now = &LinkClock::now);
  ~NxtLink();  // releases whatever is still held
  NxtLink(const NxtLink&) = delete;
  NxtLink& operator=(const NxtLink&) = delete;

  // Searches USB, then Bluetooth, for a brick.
  LinkResult search();

  // Looks for the one brick with this identity (from a listing) instead; open() then opens it.
  LinkResult searchFor(const std::string& identity);

  // Opens the serial port at `path` (a Bluetooth brick's /dev/rfcomm0) instead: only the brick behind
  // it is driven, and nothing else is searched; open() then waits for the brick to answer on it.
  LinkResult searchPort(const std::string& path);

  // Every brick on USB and, with `discover`, every one a Bluetooth discovery finds in the usual
  // time as well as those BlueZ knows (without it, only those). Sends no motor command. Empty,
  // with the failure in `failure`, when there is none.
  std::vector<BrickListing> list(bool discover, LinkResult& failure);

  // The search found several bricks and took the first: where each is, the one taken first.
  // Empty when it saw only the one, or the brick was named.
  std::vector<std::string> choseAmong() const;

  // Opens the brick the search found and releases the search either way.
  LinkResult open();

  // The USB socket (port path) of an open brick that is known only by it, having neither a
  // serial number nor an address it gave; empty for a brick known for sure.
  std::string knownOnlyBySocket() const;

  // The drive state goes out as two frames, the vehicle's first port first (port A unless the
  // vehicle says otherwise); the second goes out even when the first failed. Frames never wait
  // behind frames: a state asked for while a pair is on its way waits, and a newer one replaces
  // it; a keep-alive that is due goes first.
  void drive(DriveState state);

  // Who wants a stop. A stop asked for (a key, the end of input, an ending signal, a suspend) looks
  // for a brick that is away, or gone when the stop goes out, until kStopLookTime after it was
  // asked for: a brick back by then gets it. The last one, that ends the program, looks no more
  // after that; stopCannotReachBecause then says why. A stop nobody asked for (the pad lost, a gap
  // in its events, a continue) looks for nothing of its own.
  enum class StopAsked { ByTheUser, ToEnd, ByNobody };

  // Both motors to 0, as soon as the frame or keep-alive on its way is done or cancelled, ahead of
  // every state asked for before. A stop already on its way is never cut between its frames.
  void stop(StopAsked asked = StopAsked::ByTheUser);

  // What to poll while a frame is on its way, and the longest wait poll may use (-1: none).
  void addPollDescriptors(common::WaitList& descriptors, int& timeoutMs);

  // Handles what poll reported: the frames that finished (a frame that halted the endpoint
  // finishes once the halt is cleared). Returns the pairs and the keep-alive that finished, each
  // with its own outcome, and a loss.
  std::vector<PairOutcome> finishFrames();

  // Starts the telegram that is due, if any: a stop, a keep-alive, a drive state's frame, or the
  // connection opened again, which is on its way as a frame is. Returns what finished in doing so.
  std::vector<PairOutcome> startFrames();

  // Every key typed so far has been read. After a halted endpoint was cleared (which may have
  // blocked, where the device library could not clear it without), the next frame waits for this,
  // so that a stop typed meanwhile goes first.
  void keysCaughtUp();

  // Nothing on its way and no pair waiting.
  bool idle() const;

  // While the brick is away, frames wait, and the link looks for the same brick again about once a
  // second (every kStopLookPeriod, one look at a time, while a stop asked for looks), touching no
  // other brick and without blocking. A brick that is back gets a stop, never the state it had: it
  // may have been switched off and on, or be another brick. A brick found in the socket of a lost
  // brick known only by its socket is reported as BackInSameSocket. Why the brick was lost, once
  // a stop cannot reach it: it is away, and no stop is still looking for it.
  LinkResult stopCannotReachBecause() const;

  // Releases the brick.
  void close();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace nxt_link
