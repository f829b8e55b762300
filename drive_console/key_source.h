// Where the key loop gets its keys from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/wait_list.h"

namespace drive_console {

struct KeyRead {
  enum class Kind {
    Key,          // code holds the key code
    EndOfInput,   // no more keys will come
    Interrupted,  // signalNumber holds the signal that asked the program to end
    Suspend,      // signalNumber holds the signal that asked the program to stop for a while
    Failed,       // error holds why the keys could not be read
    Continued,    // the program was stopped by someone else and goes on now
    Notice,       // error holds a line to show on stderr; nothing else happens
  };
  Kind kind = Kind::EndOfInput;
  int code = 0;
  int signalNumber = 0;
  std::string error;
  // A key typed before a stop that did not come from the keys was taken: only Enter and 5 act.
  bool older = false;
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  // What to poll for the next read.
  virtual void addPollDescriptors(common::WaitList& descriptors) = 0;
  // Shortens poll's time-out (-1: none) to when readReady has something without a descriptor.
  virtual void limitPollTimeout(int& timeoutMs) { (void)timeoutMs; }
  // Returns the read that is ready now, without blocking: a key, the end of input, an ending
  // signal or a failure; nothing when none is ready.
  virtual std::optional<KeyRead> readReady() = 0;
  // Stops the program as a Suspend read asked, with the terminal given back, and returns once it
  // continues.
  virtual void suspend(int signalNumber) { (void)signalNumber; }

  // Before the search: returns once the keys can be read (a background job waits to be in front).
  virtual void waitUntilInFront() {}
  // When the start line is printed: what was typed before it is dropped.
  virtual void discardTyped() {}
  // Once the brick is open and the start line out: ending signals now end the reads, so the motors are stopped first.
  // Before, nothing was sent, and they end the program at once.
  virtual void beginDriving() {}
  // The program is in its terminal's foreground (always, for keys from a pipe or a file).
  virtual bool inFront() { return true; }
  // A stop that did not come from the keys was taken: the keys typed so far come as older reads.
  // Keys from a pipe or a file are never older.
  virtual void markTypedAsOlder() {}
};

}  // namespace drive_console
