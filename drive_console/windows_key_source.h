// The key loop's keys on Windows: the console's key records (or a redirected stdin, a byte a key),
// and Ctrl-C, Ctrl-Break and the console's close as the ways out.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "drive_console/key_source.h"
#include "drive_console/windows_console_events.h"
#include "drive_console/windows_console_keys.h"
#include "drive_console/windows_piped_keys.h"

namespace drive_console {

class WindowsKeySource : public KeySource {
 public:
  // The console's keys where stdin is the console, else stdin's bytes; the control handler is
  // installed either way. Returns nothing, with the cause in `error`, when neither can be had.
  // With `hold` (--hold), key-up records and the focus leaving the window are releases.
  static std::unique_ptr<WindowsKeySource> open(std::string& error, bool hold);
  // Gives the console its modes back and lets a close event's handler return.
  ~WindowsKeySource() override;

  void addPollDescriptors(common::WaitList& waits) override;
  void limitPollTimeout(int& timeoutMs) override;
  std::optional<KeyRead> readReady() override;
  void discardTyped() override;
  void beginDriving() override;
  void markTypedAsOlder() override;

  // The final stop is done: a close event's handler may return (which ends the process).
  void stopDone() { events_->stopDone(); }

 private:
  WindowsKeySource() = default;
  // Takes the records waiting now into `keys_`; false when the console said Ctrl-C or failed.
  bool takeConsoleRecords(bool older);

  std::unique_ptr<WindowsConsoleEvents> events_;
  std::unique_ptr<WindowsConsoleKeys> console_;
  std::unique_ptr<WindowsPipedKeys> piped_;
  std::deque<KeyRead> keys_;
  bool endingTold_ = false;
};

}  // namespace drive_console
