// The Windows console edges on a real console (Wine's, on a pseudo-terminal): key records written
// into the console's input come out as keys, the modes are set and given back, Ctrl-C reaches the
// key loop's handle.
#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/handle_wait.h"
#include "common/wait_list.h"
#include "drive_console/console_modes.h"
#include "drive_console/key_decoder.h"
#include "drive_console/key_table.h"
#include "drive_console/windows_console_events.h"
#include "drive_console/windows_console_keys.h"
#include "drive_console/windows_key_source.h"
#include "drive_console/windows_line_writer.h"
#include "drive_console/windows_piped_keys.h"

namespace {

using drive_console::WindowsConsoleKeys;

// How long a test waits for what it needs before it gives up: generous, never a measure.
constexpr int kPatienceMs = 20000;

// Wine may raise the control event for a character 3 it also gave as a record, after the test
// that typed it has removed the program's handler: the default handler would then end the whole
// test program. This one, installed first and so asked last, takes such late events.
BOOL WINAPI takeLateEvents(DWORD) { return TRUE; }
class LateEvents : public ::testing::Environment {
 public:
  void SetUp() override { SetConsoleCtrlHandler(takeLateEvents, TRUE); }
};
const ::testing::Environment* const kLateEvents = ::testing::AddGlobalTestEnvironment(new LateEvents);

// The console's input, opened by the test as a second handle, to type into it.
class ConsoleInput : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (input_ == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console: run these tests on a terminal";
    FlushConsoleInputBuffer(input_);
  }
  void TearDown() override {
    if (input_ != INVALID_HANDLE_VALUE) CloseHandle(input_);
  }

  static INPUT_RECORD key(bool down, WORD virtualKey, wchar_t character, WORD repeatCount = 1) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    record.Event.KeyEvent.wRepeatCount = repeatCount;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    return record;
  }
  void type(const std::vector<INPUT_RECORD>& records) {
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(input_, records.data(), static_cast<DWORD>(records.size()), &written));
  }
  // Reads until `count` keys came (or a Ctrl-C), each wait bounded by the patience.
  static WindowsConsoleKeys::Read readKeys(WindowsConsoleKeys& keys, std::size_t count, std::vector<int>& got) {
    std::string error;
    while (got.size() < count) {
      std::string waitError;
      if (!common::waitForHandles({keys.waitHandle()}, kPatienceMs, waitError)) {
        ADD_FAILURE() << "no key record came: " << waitError;
        return WindowsConsoleKeys::Read::Failed;
      }
      const WindowsConsoleKeys::Read read = keys.readReady(got, error);
      if (read == WindowsConsoleKeys::Read::CtrlC || read == WindowsConsoleKeys::Read::Failed) return read;
    }
    return WindowsConsoleKeys::Read::Keys;
  }

  HANDLE input_ = INVALID_HANDLE_VALUE;
};

TEST_F(ConsoleInput, RecordsBecomeKeys) {
  std::string error;
  std::unique_ptr<WindowsConsoleKeys> keys = WindowsConsoleKeys::open(error);
  ASSERT_TRUE(keys) << error;
  type({key(true, VK_SHIFT, 0), key(true, '8', L'*'), key(false, '8', L'*'), key(false, VK_SHIFT, 0),
        key(true, '8', L'8', 2), key(false, '8', L'8'), key(true, VK_NUMPAD4, L'4'), key(true, VK_F7, 0),
        key(true, VK_UP, 0), key(true, VK_RETURN, L'\r')});
  // Wine's console on a pseudo-terminal now and then adds a key of its own without a character
  // (one other key): read up to Enter, and count F7's and Up's other keys as at least two.
  std::vector<int> got;
  while (std::find(got.begin(), got.end(), drive_console::kKeyEnter) == got.end()) {
    ASSERT_EQ(readKeys(*keys, got.size() + 1, got), WindowsConsoleKeys::Read::Keys);
  }
  const auto otherKeys = std::count(got.begin(), got.end(), drive_console::kOtherKey);
  EXPECT_GE(otherKeys, 2) << "F7 and Up, each one other key";
  got.erase(std::remove(got.begin(), got.end(), drive_console::kOtherKey), got.end());
  const std::vector<int> expected = {'*', '8', '8', '4', drive_console::kKeyEnter};
  EXPECT_EQ(got, expected) << "the characters in order; Shift alone is nothing";
}

// The key loop's keys: the records in order; those waiting when a stop from elsewhere was taken
// come as older, those typed after it not; a record with the character 3 is the interrupt.
TEST_F(ConsoleInput, TheKeySourceMarksWhatWaitsAtAStopAsOlderAndTakesCtrlCAsTheInterrupt) {
  std::string error;
  std::unique_ptr<drive_console::WindowsKeySource> keys = drive_console::WindowsKeySource::open(error, false);
  ASSERT_TRUE(keys) << error;
  keys->beginDriving();
  // Reads the next read, waiting for it within the patience.
  const auto next = [&]() -> std::optional<drive_console::KeyRead> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::optional<drive_console::KeyRead> read = keys->readReady()) {
        if (read->kind != drive_console::KeyRead::Kind::Key || read->code != drive_console::kOtherKey) return read;
        continue;  // a key of Wine's own without a character
      }
      common::WaitList waits;
      int timeoutMs = 50;
      keys->addPollDescriptors(waits);
      keys->limitPollTimeout(timeoutMs);
      std::string waitError;
      common::waitForAny(waits, timeoutMs, waitError);
    }
    return std::nullopt;
  };
  type({key(true, '8', L'8')});
  // The record is in the console's input before the stop is taken.
  DWORD waiting = 0;
  for (int tries = 0; tries < kPatienceMs && GetNumberOfConsoleInputEvents(input_, &waiting) && waiting == 0; ++tries) {
    Sleep(1);
  }
  keys->markTypedAsOlder();
  type({key(true, '4', L'4'), key(true, 'C', 3)});
  const std::optional<drive_console::KeyRead> eight = next();
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->code, '8');
  EXPECT_TRUE(eight->older);
  const std::optional<drive_console::KeyRead> four = next();
  ASSERT_TRUE(four);
  EXPECT_EQ(four->code, '4');
  EXPECT_FALSE(four->older);
  const std::optional<drive_console::KeyRead> ctrlC = next();
  ASSERT_TRUE(ctrlC);
  EXPECT_EQ(ctrlC->kind, drive_console::KeyRead::Kind::Interrupted);
  EXPECT_EQ(ctrlC->signalNumber, SIGINT);
}

// With --hold the key-up records and the window losing the focus are releases.
TEST_F(ConsoleInput, WithHoldKeyUpRecordsAndFocusOutAreReleases) {
  std::string error;
  std::unique_ptr<WindowsConsoleKeys> keys = WindowsConsoleKeys::open(error, true);
  ASSERT_TRUE(keys) << error;
  INPUT_RECORD focusOut{};
  focusOut.EventType = FOCUS_EVENT;
  focusOut.Event.FocusEvent.bSetFocus = FALSE;
  type({key(true, '8', L'8'), key(false, '8', L'8'), key(true, VK_SHIFT, 0), key(false, VK_SHIFT, 0),
        key(true, VK_NUMPAD6, L'6', 2), key(false, VK_NUMPAD6, L'6'), key(true, '4', L'4'), focusOut});
  // Wine's console on a pseudo-terminal now and then adds a key of its own (one without a
  // character, pressed and let go) among the records: read until the focus-out came, and leave
  // out other keys, which none of the records written gives.
  std::vector<int> got;
  while (std::find(got.begin(), got.end(), drive_console::kFocusOut) == got.end()) {
    ASSERT_EQ(readKeys(*keys, got.size() + 1, got), WindowsConsoleKeys::Read::Keys);
  }
  const int released = drive_console::kRelease;
  const auto otherKey = [&](int code) { return code == drive_console::kOtherKey || code == released + drive_console::kOtherKey; };
  got.erase(std::remove_if(got.begin(), got.end(), otherKey), got.end());
  const std::vector<int> expected = {'8', released + '8', '6', '6', released + '6', '4', drive_console::kFocusOut};
  EXPECT_EQ(got, expected);
}

TEST_F(ConsoleInput, WhatWasTypedBeforeTheDiscardIsDropped) {
  std::string error;
  std::unique_ptr<WindowsConsoleKeys> keys = WindowsConsoleKeys::open(error);
  ASSERT_TRUE(keys) << error;
  type({key(true, '8', L'8'), key(true, '6', L'6')});
  keys->discardTyped();
  type({key(true, '4', L'4')});
  std::vector<int> got;
  EXPECT_EQ(readKeys(*keys, 1, got), WindowsConsoleKeys::Read::Keys);
  EXPECT_EQ(got, std::vector<int>{'4'});
}

// Typed with processed input on, the character 3 is Ctrl-C either way the console gives it: as
// the control event (Windows) or as a key record (which Wine may pass on). As a record, the keys
// before it count and those after it wait for the next read.
TEST_F(ConsoleInput, TheCharacter3IsCtrlCEitherWay) {
  std::string error;
  std::unique_ptr<drive_console::WindowsConsoleEvents> events = drive_console::WindowsConsoleEvents::install(error);
  ASSERT_TRUE(events) << error;
  std::unique_ptr<WindowsConsoleKeys> keys = WindowsConsoleKeys::open(error);
  ASSERT_TRUE(keys) << error;
  type({key(true, '8', L'8'), key(true, 'C', L'\x03'), key(true, '4', L'4')});
  std::vector<int> got;
  bool ctrlC = false;
  while (!ctrlC) {
    std::string waitError;
    const std::optional<std::size_t> ready =
        common::waitForHandles({keys->waitHandle(), events->waitHandle()}, kPatienceMs, waitError);
    ASSERT_TRUE(ready) << "neither a key record nor the control event came " << waitError;
    if (*ready == 1) {
      EXPECT_EQ(events->ending(), drive_console::ConsoleEventResponse::Ending::ExitAfterStop);
      break;
    }
    const WindowsConsoleKeys::Read read = keys->readReady(got, error);
    ASSERT_NE(read, WindowsConsoleKeys::Read::Failed) << error;
    ctrlC = read == WindowsConsoleKeys::Read::CtrlC;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), '8');
  if (!ctrlC) return;
  EXPECT_EQ(got, std::vector<int>{'8'});
  got.clear();
  EXPECT_EQ(readKeys(*keys, 1, got), WindowsConsoleKeys::Read::Keys);
  EXPECT_EQ(got, std::vector<int>{'4'});
}

TEST_F(ConsoleInput, TheDrivingModeWhileOpenAndTheOriginalAfter) {
  const DWORD original = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
                         ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
  ASSERT_TRUE(SetConsoleMode(input_, original));
  DWORD mode = 0;
  {
    std::string error;
    std::unique_ptr<WindowsConsoleKeys> keys = WindowsConsoleKeys::open(error);
    ASSERT_TRUE(keys) << error;
    ASSERT_TRUE(GetConsoleMode(input_, &mode));
    EXPECT_EQ(mode, drive_console::drivingInputMode(original));
  }
  ASSERT_TRUE(GetConsoleMode(input_, &mode));
  EXPECT_EQ(mode, original);
}

using drive_console::WindowsConsoleEvents;
using Ending = drive_console::ConsoleEventResponse::Ending;

TEST(ConsoleEvents, CtrlCSignalsTheKeyLoopsHandle) {
  std::string error;
  std::unique_ptr<WindowsConsoleEvents> events = WindowsConsoleEvents::install(error);
  ASSERT_TRUE(events) << error;
  EXPECT_EQ(events->ending(), Ending::NotOurs);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  std::string waitError;
  ASSERT_TRUE(common::waitForHandles({events->waitHandle()}, kPatienceMs, waitError)) << waitError;
  EXPECT_EQ(events->ending(), Ending::ExitAfterStop);
}

// Windows sends the close event when the console window closes (Wine does not, when its terminal
// goes): the handler, called here as Windows would call it, returns only once the stop is done.
TEST(ConsoleEvents, TheCloseHandlerReturnsOnceTheStopIsDone) {
  std::string error;
  std::unique_ptr<WindowsConsoleEvents> events = WindowsConsoleEvents::install(error);
  ASSERT_TRUE(events) << error;
  bool ours = false;
  std::thread handler([&] { ours = events->onControlEvent(CTRL_CLOSE_EVENT); });
  // Until the handler took the close (a late Ctrl-C from an earlier test may set the handle first).
  for (int waited = 0; events->ending() != Ending::ReturnAfterStop && waited < kPatienceMs; waited += 10) Sleep(10);
  EXPECT_EQ(events->ending(), Ending::ReturnAfterStop);
  events->stopDone();
  handler.join();
  EXPECT_TRUE(ours);
}

TEST(ConsoleEvents, OneHandlerAtATime) {
  std::string error;
  std::unique_ptr<WindowsConsoleEvents> first = WindowsConsoleEvents::install(error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(WindowsConsoleEvents::install(error));
  EXPECT_EQ(error, "console events: a handler is installed already");
  first.reset();
  EXPECT_TRUE(WindowsConsoleEvents::install(error)) << error;
}

TEST(HandleWait, TimesOutWithoutAnError) {
  const HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string error = "stale";
  EXPECT_FALSE(common::waitForHandles({never}, 0, error));
  EXPECT_EQ(error, "");
  CloseHandle(never);
}

TEST(HandleWait, NamesTheSignalledHandle) {
  const HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  std::string error;
  EXPECT_EQ(common::waitForHandles({never, set}, kPatienceMs, error), std::optional<std::size_t>(1));
  CloseHandle(never);
  CloseHandle(set);
}

}  // namespace

namespace {

using drive_console::WindowsLineWriter;

constexpr std::chrono::milliseconds kWriterPatience{20000};

struct Pipe {
  Pipe() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0)); }
  ~Pipe() {
    if (read != nullptr) CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
  std::string readAll() {
    CloseHandle(write);
    write = nullptr;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    return text;
  }
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

TEST(LineWriter, LinesComeOutWholeAndInOrder) {
  Pipe pipe;
  std::string text;
  {
    WindowsLineWriter writer(pipe.write);
    for (const char* line : {"Foward\r\n", "Turn Left\r\n", "Stop\r\n"}) writer.write(line);
    EXPECT_EQ(writer.finish(kWriterPatience), 0u);
  }
  EXPECT_EQ(pipe.readAll(), "Foward\r\nTurn Left\r\nStop\r\n");
}

// Nobody reads the pipe, as nobody takes a console's output while text is selected in it: every
// write returns all the same, and what overflows the queue is counted.
TEST(LineWriter, AHeldOutputNeverHoldsTheCaller) {
  Pipe pipe;
  WindowsLineWriter writer(pipe.write);
  const std::string line(4096, 'x');
  constexpr std::size_t kLines = 400;  // far more than the queue and any pipe's buffer hold
  for (std::size_t i = 0; i < kLines; ++i) writer.write(line);
  EXPECT_GT(writer.lost(), 0u);
  const std::size_t lost = writer.finish(std::chrono::milliseconds(0));
  EXPECT_GE(lost, kLines - drive_console::kMaxWaitingLinesWindows - 1 - (1 << 20) / line.size());
  EXPECT_LE(lost, kLines);
}

TEST(LineWriter, AClosedOutputLosesEveryLine) {
  Pipe pipe;
  CloseHandle(pipe.read);
  pipe.read = nullptr;
  WindowsLineWriter writer(pipe.write);
  for (const char* line : {"Foward\r\n", "Turn Left\r\n", "Stop\r\n"}) writer.write(line);
  EXPECT_EQ(writer.finish(kWriterPatience), 3u);
}

}  // namespace

namespace {

using drive_console::WindowsPipedKeys;

// Reads until the end of input, each wait bounded by the patience.
std::vector<int> readToTheEnd(WindowsPipedKeys& keys) {
  std::vector<int> got;
  for (;;) {
    std::string waitError;
    if (!common::waitForHandles({keys.waitHandle()}, kPatienceMs, waitError)) {
      ADD_FAILURE() << "no read came: " << waitError;
      return got;
    }
    const std::optional<WindowsPipedKeys::Read> read = keys.readReady();
    if (!read) continue;
    if (read->kind == WindowsPipedKeys::Read::Kind::EndOfInput) return got;
    if (read->kind == WindowsPipedKeys::Read::Kind::Failed) {
      ADD_FAILURE() << read->error;
      return got;
    }
    got.push_back(read->code);
  }
}

// A byte a key, as on Linux: an escape sequence in a pipe is its bytes, each a key of its own.
TEST(PipedKeys, EachByteIsAKeyThenTheEnd) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  std::string error;
  std::unique_ptr<WindowsPipedKeys> keys = WindowsPipedKeys::start(read, error);
  ASSERT_TRUE(keys) << error;
  const std::string typed = "84\x1b[A6\r";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write, typed.data(), static_cast<DWORD>(typed.size()), &written, nullptr));
  CloseHandle(write);
  const std::vector<int> expected = {'8', '4', 0x1b, '[', 'A', '6', '\r'};
  EXPECT_EQ(readToTheEnd(*keys), expected);
  // The end stays the end.
  const std::optional<WindowsPipedKeys::Read> again = keys->readReady();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, WindowsPipedKeys::Read::Kind::EndOfInput);
  keys.reset();
  CloseHandle(read);
}

TEST(PipedKeys, AnEmptyInputEndsAtOnce) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  CloseHandle(write);
  std::string error;
  std::unique_ptr<WindowsPipedKeys> keys = WindowsPipedKeys::start(read, error);
  ASSERT_TRUE(keys) << error;
  EXPECT_EQ(readToTheEnd(*keys), std::vector<int>{});
  keys.reset();
  CloseHandle(read);
}

}  // namespace
