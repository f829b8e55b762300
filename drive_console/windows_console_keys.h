// Keys from the Windows console: its key records, read without blocking, in the driving mode.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace drive_console {

class WindowsConsoleKeys {
 public:
  // Opens the console's input and sets the driving input mode (drive_console/console_modes.h).
  // Returns nothing, with the cause in `error`, where the program has no console. With `hold`
  // (--hold), key-up records and the window losing the focus give releases too
  // (drive_console/console_key_releases.h).
  static std::unique_ptr<WindowsConsoleKeys> open(std::string& error, bool hold = false);
  WindowsConsoleKeys(const WindowsConsoleKeys&) = delete;
  WindowsConsoleKeys& operator=(const WindowsConsoleKeys&) = delete;
  // Gives the console its mode back.
  ~WindowsConsoleKeys();

  // Signalled while records wait to be read.
  HANDLE waitHandle() const { return input_; }

  enum class Read { Nothing, Keys, CtrlC, Failed };
  // Takes the records that wait now, without blocking, and appends their keys. Returns CtrlC at a
  // record with the character 3 (the records after it stay unread), Failed with the cause in
  // `error`.
  Read readReady(std::vector<int>& keys, std::string& error);
  // What was typed so far is dropped.
  void discardTyped();
  // The console's input and the mode it had, for the control handler to give back.
  HANDLE input() const { return input_; }
  DWORD originalMode() const { return originalMode_; }

 private:
  WindowsConsoleKeys(HANDLE input, DWORD originalMode, bool hold)
      : input_(input), originalMode_(originalMode), hold_(hold) {}

  HANDLE input_;
  DWORD originalMode_;
  bool hold_;
};

}  // namespace drive_console
