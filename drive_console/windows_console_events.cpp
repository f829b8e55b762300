// SetConsoleCtrlHandler's handler and the event it sets for the key loop.
#include "drive_console/windows_console_events.h"

#include "nxt_link/pair_schedule.h"

namespace drive_console {
namespace {

std::atomic<WindowsConsoleEvents*> installed{nullptr};

BOOL WINAPI handleControlEvent(DWORD controlEvent) {
  WindowsConsoleEvents* events = installed.load();
  return events != nullptr && events->onControlEvent(controlEvent) ? TRUE : FALSE;
}

}  // namespace

std::unique_ptr<WindowsConsoleEvents> WindowsConsoleEvents::install(std::string& error) {
  return installEndingAtOnce(error, nullptr, 0, false);
}

std::unique_ptr<WindowsConsoleEvents> WindowsConsoleEvents::installEndingAtOnce(std::string& error, HANDLE input,
                                                                              DWORD mode) {
  return installEndingAtOnce(error, input, mode, true);
}

std::unique_ptr<WindowsConsoleEvents> WindowsConsoleEvents::installEndingAtOnce(std::string& error, HANDLE input,
                                                                              DWORD mode, bool endAtOnce) {
  // Manual reset: the event stays signalled, as an ending stays asked for.
  const HANDLE asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (asked == nullptr) {
    error = "console events: CreateEvent failed, error " + std::to_string(GetLastError());
    return nullptr;
  }
  std::unique_ptr<WindowsConsoleEvents> events(new WindowsConsoleEvents(asked));
  events->restoreInput_.store(input);
  events->restoreMode_ = mode;
  events->endAtOnce_.store(endAtOnce);
  WindowsConsoleEvents* none = nullptr;
  if (!installed.compare_exchange_strong(none, events.get())) {
    error = "console events: a handler is installed already";
    return nullptr;
  }
  if (!SetConsoleCtrlHandler(handleControlEvent, TRUE)) {
    error = "console events: SetConsoleCtrlHandler failed, error " + std::to_string(GetLastError());
    installed.store(nullptr);
    return nullptr;
  }
  return events;
}

WindowsConsoleEvents::~WindowsConsoleEvents() {
  if (installed.load() == this) {
    SetConsoleCtrlHandler(handleControlEvent, FALSE);
    installed.store(nullptr);
  }
  CloseHandle(asked_);
}

bool WindowsConsoleEvents::onControlEvent(std::uint32_t controlEvent) {
  const ConsoleEventResponse response = respondTo(controlEvent);
  if (response.ending == ConsoleEventResponse::Ending::NotOurs) return false;
  if (endAtOnce_.load()) {
    if (const HANDLE input = restoreInput_.load()) SetConsoleMode(input, restoreMode_);
    if (response.ending == ConsoleEventResponse::Ending::ExitAfterStop) ExitProcess(kStatusControlCExit);
    return false;  // a close: the default handler ends the process
  }
  // A close outranks a Ctrl-C that came first: its handler's return ends the process anyway.
  if (response.ending == ConsoleEventResponse::Ending::ReturnAfterStop) {
    ending_.store(response.ending);
  } else {
    ConsoleEventResponse::Ending none = ConsoleEventResponse::Ending::NotOurs;
    ending_.compare_exchange_strong(none, response.ending);
  }
  SetEvent(asked_);
  if (response.ending == ConsoleEventResponse::Ending::ReturnAfterStop) stop_.waitFor(nxt_link::kStopConfirmTime);
  return true;
}

}  // namespace drive_console
