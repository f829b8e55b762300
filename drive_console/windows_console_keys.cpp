// ReadConsoleInputW's key records through the shared rules of drive_console/console_key_records.h.
#include "drive_console/windows_console_keys.h"

#include <array>

#include "drive_console/console_key_records.h"
#include "drive_console/console_key_releases.h"
#include "drive_console/console_modes.h"

namespace drive_console {
namespace {

// Records taken in one read; more wait for the next.
constexpr DWORD kRecordsARead = 64;

std::string describeError(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

}  // namespace

std::unique_ptr<WindowsConsoleKeys> WindowsConsoleKeys::open(std::string& error, bool hold) {
  // CONIN$, not the standard input handle: that may be a pipe while the console is still there.
  const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    error = "keys: no console to read (" + describeError("open CONIN$") + ")";
    return nullptr;
  }
  DWORD original = 0;
  if (!GetConsoleMode(input, &original) || !SetConsoleMode(input, drivingInputMode(original))) {
    error = "keys: " + describeError("set the console's input mode");
    CloseHandle(input);
    return nullptr;
  }
  return std::unique_ptr<WindowsConsoleKeys>(new WindowsConsoleKeys(input, original, hold));
}

WindowsConsoleKeys::~WindowsConsoleKeys() {
  SetConsoleMode(input_, originalMode_);
  CloseHandle(input_);
}

WindowsConsoleKeys::Read WindowsConsoleKeys::readReady(std::vector<int>& keys, std::string& error) {
  const std::size_t before = keys.size();
  const auto gotKeys = [&] { return keys.size() > before ? Read::Keys : Read::Nothing; };
  for (;;) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(input_, &waiting)) {
      error = "keys: " + describeError("GetNumberOfConsoleInputEvents");
      return Read::Failed;
    }
    if (waiting == 0) return gotKeys();
    // Peeked first, so that the records after a Ctrl-C stay where they are.
    std::array<INPUT_RECORD, kRecordsARead> records;
    DWORD count = 0;
    if (!PeekConsoleInputW(input_, records.data(), kRecordsARead, &count)) {
      error = "keys: " + describeError("PeekConsoleInputW");
      return Read::Failed;
    }
    const std::size_t batchStart = keys.size();
    DWORD taken = 0;
    bool ctrlC = false;
    while (taken < count && !ctrlC) {
      const INPUT_RECORD& record = records[taken++];
      if (hold_ && record.EventType == FOCUS_EVENT) takeFocusRecord(record.Event.FocusEvent.bSetFocus != FALSE, keys);
      if (record.EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
      const ConsoleKeyRecord shared{key.bKeyDown != FALSE, key.wRepeatCount, key.wVirtualKeyCode,
                                    static_cast<char16_t>(key.uChar.UnicodeChar)};
      ctrlC = (hold_ ? takeHoldRecord(shared, keys) : takeKeyRecord(shared, keys)) == RecordMeaning::CtrlC;
    }
    // ReadConsoleInputW waits for records: another reader of the console may have taken some since
    // the peek, so only what is still there is read.
    DWORD stillThere = 0;
    if (!GetNumberOfConsoleInputEvents(input_, &stillThere)) {
      error = "keys: " + describeError("GetNumberOfConsoleInputEvents");
      return Read::Failed;
    }
    if (stillThere < taken) {
      keys.resize(batchStart);  // peeked again, from what is there now
      continue;
    }
    DWORD removed = 0;
    if (taken > 0 && !ReadConsoleInputW(input_, records.data(), taken, &removed)) {
      error = "keys: " + describeError("ReadConsoleInputW");
      return Read::Failed;
    }
    if (ctrlC) return Read::CtrlC;
    if (count < kRecordsARead) return gotKeys();
  }
}

void WindowsConsoleKeys::discardTyped() { FlushConsoleInputBuffer(input_); }

}  // namespace drive_console
