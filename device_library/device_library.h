// The device library: finds bricks and carries direct commands to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wait_list.h"
#include "device_library/status.h"

namespace nFANTOM100 {

class iNXT;

// The longest a brick's identity may take to read at open, or while a lost brick is looked for:
// a reply that comes late is read again for, never asked for twice.
constexpr std::chrono::milliseconds kIdentityReadTimeout{3000};

// One brick a listing found, with what could be read of it.
struct tBrickListing {
  std::string identity;         // as iNXT::getIdentity gives it; empty where it is unknown
  bool overBluetooth = false;
  std::string where;            // the USB port path ("1-1.4") or the Bluetooth address
  bool paired = false;          // Bluetooth
  bool heldElsewhere = false;   // USB: another program holds it
  std::string name;             // empty where it could not be read
  int batteryMillivolts = -1;   // -1 where it could not be read
  bool accessDenied = false;    // USB: the device cannot be opened (no udev rule)
};

// Stands on one brick that a search found.
class iNXTIterator {
 public:
  // Opens the brick the iterator stands on. Returns null and a fatal status on failure.
  virtual iNXT* getNXT(tStatus& status) = 0;

  // Where the brick is, as a listing shows it ("usb 1-1.4"); and where the search that found it
  // saw other bricks it did not take, empty where it saw none.
  virtual std::string getWhere() const { return {}; }
  virtual std::vector<std::string> getOthersSeen() const { return {}; }

 protected:
  virtual ~iNXTIterator() = default;
  friend class iNXT;
};

// Looks for one lost brick on its own link, touching no other brick. It never blocks: every
// transfer it makes on USB, and over Bluetooth the connect to the brick's address (given at most
// kReconnectTimeout), is started here and finished by what poll reports.
class iNXTLook {
 public:
  // Looks at the bricks there now. One whose identity can only be read by asking it is asked (once
  // per plug-in, and only when it came after the lost brick was last seen working), and its reply
  // awaited without waiting here. A connect it starts is given no longer than `patience`, nor
  // than its own limit; one still under way is left to finish.
  virtual void lookAgain(std::chrono::milliseconds patience, tStatus& status) = 0;

  // What to poll while a brick is being asked, and the longest wait poll may use (-1: none).
  virtual void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) = 0;

  // Handles what poll reported, without blocking. Returns the lost brick, open, once it is found
  // (the caller then owns it), or null. `sure` is false for a brick that is only in the socket of
  // a lost brick known only by its socket: it may be another brick.
  virtual iNXT* takeFound(bool& sure, tStatus& status) = 0;

  // No brick is being asked: every brick seen so far has been looked at.
  virtual bool settled() const = 0;

 protected:
  virtual ~iNXTLook() = default;
  friend class iNXT;
};

// One open brick.
class iNXT {
 public:
  // Searches USB first, then, when searchBluetooth is nonzero, Bluetooth for at most
  // bluetoothSearchTimeoutSeconds. Returns an iterator on the first brick found; when there is
  // none, returns null and leaves a fatal status.
  static iNXTIterator* createNXTIterator(unsigned short searchBluetooth,
                                         unsigned long bluetoothSearchTimeoutSeconds,
                                         tStatus& status);
  // Looks for the one brick with this identity (see getIdentity), on its own link only, without a
  // Bluetooth discovery. Returns null and a fatal status when it is not there.
  static iNXTIterator* createNXTIteratorFor(const std::string& identity, tStatus& status);
  // Every brick on USB and, when searchBluetooth is nonzero, every brick BlueZ knows and then
  // every one a discovery finds within bluetoothSearchTimeoutSeconds. Sends no motor command.
  static std::vector<tBrickListing> listBricks(unsigned short searchBluetooth,
                                               unsigned long bluetoothSearchTimeoutSeconds, tStatus& status);
  static void destroyNXTIterator(iNXTIterator* iterator);
  static void destroyNXT(iNXT* nxt);
  static void destroyNXTLook(iNXTLook* look);

  // Sends one direct command (opcode first; the command-type byte is added here). When
  // requireResponse is true, waits for the reply and copies it, from its opcode on, into
  // responseBuffer. Returns the number of reply bytes copied; the outcome is in status.
  virtual std::uint32_t sendDirectCommand(bool requireResponse,
                                          const std::uint8_t* commandBuffer,
                                          std::uint32_t commandBufferSize,
                                          std::uint8_t* responseBuffer,
                                          std::uint32_t responseBufferSize,
                                          tStatus& status) = 0;

  // A system command (command types 0x01 and 0x81), otherwise as sendDirectCommand.
  virtual std::uint32_t sendSystemCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                          std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                          std::uint32_t responseBufferSize, tStatus& status) = 0;

  // What tells this brick from every other, the same after a re-plug or a new connection, as the
  // text of its tBrickIdentity (brick_identity.h): "usb-serial:…" (the USB serial-number string),
  // "usb-address:…" (the Bluetooth address GET DEVICE INFO gives, for a brick without a serial),
  // "usb-port:…" (the bus port path, when neither can be read: another brick in the same socket
  // looks the same), or "bluetooth:…" (the address).
  virtual std::string getIdentity() const = 0;

  // A look for this brick once it is lost (see iNXTLook); over Bluetooth it connects to the
  // brick's address. Null, with a fatal status, for a link that cannot look.
  virtual iNXTLook* createLook(tStatus& status) const;

  // Handles what poll reported while no command is in flight: late replies, a connection that
  // the brick or the kernel closed. Returns false, with kStatusBrickGone and the cause in status,
  // when the brick is gone, or with kStatusOutOfStep when its replies can no longer be framed.
  virtual bool checkConnection(tStatus& status) = 0;

  // Closes the connection and starts opening it again, within the transport's own time for that
  // and at most `atMost`, while no command is in flight: after kStatusOutOfStep. Replies owed on
  // the old connection are forgotten. It never blocks: the new connection is in flight as a command
  // is, and finishDirectCommand reports it. A fatal status means it did not start.
  virtual void reconnect(std::chrono::milliseconds atMost, tStatus& status) = 0;

  // The same command without waiting: starts it and returns at once. At most one command is in
  // flight. A fatal status means it did not start; otherwise finishDirectCommand tells how it went.
  // With requireResponse it finishes only once the brick has confirmed it: over USB the finished
  // bulk transfer is that confirmation, and no reply is asked for; over Bluetooth the command asks
  // for a reply, and the reply that pays it, matched in order by its opcode, confirms it (or 1 s
  // passes). A SETOUTPUTSTATE sent while an earlier one's reply is still owed is confirmed instead
  // by GETOUTPUTSTATE for each port driven so far: done when every port reports the power it was
  // last sent, else kStatusNotApplied. Without, it finishes once the command is written.
  virtual void startDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                  std::uint32_t commandBufferSize, tStatus& status) = 0;

  // What to poll while a command is in flight, or, with none, to notice a lost connection; and the
  // longest wait that poll may use (in milliseconds, -1 for none).
  virtual void getPollDescriptors(common::WaitList& descriptors, int& timeoutMs) = 0;

  // Handles whatever poll reported, without blocking. Returns true when the command in flight has
  // finished, with its outcome in status (kStatusCancelled after a cancel that came in time).
  virtual bool finishDirectCommand(tStatus& status) = 0;

  // Asks the command in flight to end early; finishDirectCommand then reports it.
  virtual void cancelDirectCommand() = 0;

 protected:
  virtual ~iNXT() = default;
};

}  // namespace nFANTOM100
