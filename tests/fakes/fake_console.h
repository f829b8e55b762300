// Keys from a script and a console that keeps what it was told to print.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "drive_console/console_output.h"
#include "drive_console/key_source.h"
#include "recording_device_library.h"

namespace fakes {

// Hands out the scripted reads, then the end of input. Each read is noted in the call log, so
// tests see it in order with the library calls.
class ScriptedKeySource : public drive_console::KeySource {
 public:
  ScriptedKeySource(CallLog& log, std::deque<drive_console::KeyRead> script)
      : log_(log), script_(std::move(script)) {}

  static drive_console::KeyRead key(int code) { return {drive_console::KeyRead::Kind::Key, code, 0, {}}; }
  static drive_console::KeyRead signal(int number) {
    return {drive_console::KeyRead::Kind::Interrupted, 0, number, {}};
  }

  drive_console::KeyRead readKey() override {
    log_.calls.push_back("readKey");
    if (script_.empty()) return {drive_console::KeyRead::Kind::EndOfInput, 0, 0, {}};
    drive_console::KeyRead read = script_.front();
    script_.pop_front();
    return read;
  }

 private:
  CallLog& log_;
  std::deque<drive_console::KeyRead> script_;
};

class RecordingConsole : public drive_console::ConsoleOutput {
 public:
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  void printMessage(const char* message) override { messages.emplace_back(message); }
  void printError(const std::string& error) override { errors.push_back(error); }
};

}  // namespace fakes
