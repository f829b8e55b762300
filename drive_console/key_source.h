// Where the key loop gets its keys from.
#pragma once

#include <poll.h>

#include <optional>
#include <string>
#include <vector>

namespace drive_console {

struct KeyRead {
  enum class Kind {
    Key,          // code holds the key code
    EndOfInput,   // no more keys will come
    Interrupted,  // signalNumber holds the signal that asked the program to end
    Suspend,      // signalNumber holds the signal that asked the program to stop for a while
    Failed,       // error holds why the keys could not be read
  };
  Kind kind = Kind::EndOfInput;
  int code = 0;
  int signalNumber = 0;
  std::string error;
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  // What to poll for the next read.
  virtual void addPollDescriptors(std::vector<pollfd>& descriptors) = 0;
  // Returns the read that is ready now, without blocking: a key, the end of input, an ending
  // signal or a failure; nothing when none is ready.
  virtual std::optional<KeyRead> readReady() = 0;
  // Stops the program as a Suspend read asked, with the terminal given back, and returns once it
  // continues.
  virtual void suspend(int signalNumber) { (void)signalNumber; }
};

}  // namespace drive_console
