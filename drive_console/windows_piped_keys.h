// Keys from a redirected standard input on Windows (a pipe or a file), a byte a key as on Linux:
// a reader thread of their own reads them, since an anonymous pipe cannot be waited on with
// overlapped I/O.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

namespace drive_console {

class WindowsPipedKeys {
 public:
  // Starts the reader thread on `input` (not owned). Returns nothing, with the cause in `error`,
  // when it cannot.
  static std::unique_ptr<WindowsPipedKeys> start(HANDLE input, std::string& error);
  WindowsPipedKeys(const WindowsPipedKeys&) = delete;
  WindowsPipedKeys& operator=(const WindowsPipedKeys&) = delete;
  // Lets the thread go: one blocked in a read ends with the process.
  ~WindowsPipedKeys();

  // Signalled while a read is ready.
  HANDLE waitHandle() const;

  struct Read {
    enum class Kind { Key, EndOfInput, Failed };
    Kind kind = Kind::EndOfInput;
    int code = 0;
    std::string error;
  };
  // The next read that is ready, without blocking; nothing while none is.
  std::optional<Read> readReady();

 private:
  struct Shared;
  static DWORD WINAPI run(void* shared);
  explicit WindowsPipedKeys(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  HANDLE thread_ = nullptr;
};

}  // namespace drive_console
