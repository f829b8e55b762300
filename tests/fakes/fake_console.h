// Keys from a script or a pipe, and a console that keeps what it was told to print.
#pragma once

#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "drive_console/console_output.h"
#include "drive_console/key_source.h"
#include "recording_device_library.h"

namespace fakes {

// A descriptor that is always readable: a loop that polls it turns at once, every time.
class AlwaysReadable {
 public:
  AlwaysReadable() {
    int ends[2];
    if (pipe(ends) == 0) {
      read_.reset(ends[0]);
      write_.reset(ends[1]);
      if (::write(write_.get(), "k", 1) != 1) read_.reset();
    }
  }
  pollfd pollDescriptor() const { return {read_.get(), POLLIN, 0}; }

 private:
  common::UniqueFd read_;
  common::UniqueFd write_;
};

// Hands out the scripted reads, one each time the loop waits, then the end of input: keys that
// come one by one, each after the link has done with the one before. Each read is noted in the
// call log, so tests see it in order with the library calls.
class ScriptedKeySource : public drive_console::KeySource {
 public:
  ScriptedKeySource(CallLog& log, std::deque<drive_console::KeyRead> script)
      : log_(log), script_(std::move(script)) {}

  static drive_console::KeyRead key(int code) { return {drive_console::KeyRead::Kind::Key, code, 0, {}}; }
  static drive_console::KeyRead signal(int number) {
    return {drive_console::KeyRead::Kind::Interrupted, 0, number, {}};
  }

  void addPollDescriptors(std::vector<pollfd>& descriptors) override {
    descriptors.push_back(ready_.pollDescriptor());  // the next read is always there
    readAllowed_ = true;
  }

  std::optional<drive_console::KeyRead> readReady() override {
    if (!readAllowed_) return std::nullopt;
    readAllowed_ = false;
    log_.calls.push_back("readKey");
    if (script_.empty()) return drive_console::KeyRead{drive_console::KeyRead::Kind::EndOfInput, 0, 0, {}};
    drive_console::KeyRead read = script_.front();
    script_.pop_front();
    return read;
  }

 private:
  CallLog& log_;
  std::deque<drive_console::KeyRead> script_;
  AlwaysReadable ready_;
  bool readAllowed_ = false;
};

// Keys as a typist writes them to a pipe, one byte a key: a held key, or keys let through one by one.
class PipeKeySource : public drive_console::KeySource {
 public:
  explicit PipeKeySource(int fd) : fd_(fd) {}
  void addPollDescriptors(std::vector<pollfd>& descriptors) override { descriptors.push_back({fd_, POLLIN, 0}); }
  std::optional<drive_console::KeyRead> readReady() override {
    pollfd ready = {fd_, POLLIN, 0};
    unsigned char key = 0;
    if (poll(&ready, 1, 0) != 1 || read(fd_, &key, 1) != 1) return std::nullopt;
    return drive_console::KeyRead{drive_console::KeyRead::Kind::Key, key, 0, {}};
  }

 private:
  int fd_;
};

class RecordingConsole : public drive_console::ConsoleOutput {
 public:
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  void printMessage(const char* message) override { messages.emplace_back(message); }
  void printLine(const std::string& line) override { messages.push_back(line + "\n"); }
  void printError(const std::string& error) override { errors.push_back(error); }
};

}  // namespace fakes
