// Where the key loop gets its keys from.
#pragma once

#include <string>

namespace drive_console {

struct KeyRead {
  enum class Kind {
    Key,          // code holds the key code
    EndOfInput,   // no more keys will come
    Interrupted,  // signalNumber holds the signal that asked the program to end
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
  // Blocks until a key, the end of input or an ending signal.
  virtual KeyRead readKey() = 0;
};

}  // namespace drive_console
