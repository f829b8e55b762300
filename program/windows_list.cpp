// The bricks of SetupAPI's search and the connected XInput controllers as --list lines, in the
// shared listing's words.
#include "program/windows_list.h"

#include <cstdio>
#include <string>

#include "device_library/windows_brick_search.h"
#include "gamepad/pad_listing.h"
#include "gamepad/windows_xinput_pad.h"
#include "nxt_link/com_port_bricks.h"

namespace program {
namespace {

bool writeLine(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

int listWindowsBricks() {
  const nFANTOM100::tWindowsBricks found = nFANTOM100::findWindowsBricks();
  bool written = true;
  int listed = 0;
  for (const nFANTOM100::tWindowsUsbBrick& brick : found.usb) {
    if (!brick.boundToWinUsb) {
      writeLine(stderr, "nxt-drive: " + nFANTOM100::describeNotBoundToWinUsb(brick));
      continue;
    }
    nxt_link::BrickListing listing;
    listing.identity = nFANTOM100::identityOf(brick.ids).text();
    listing.where = brick.ids.instance;
    written = writeLine(stdout, nxt_link::describe(listing)) && written;
    ++listed;
  }
  for (const nFANTOM100::tPairedPort& port : found.ports) {
    written = writeLine(stdout, nxt_link::describe(nxt_link::ComPortBrick{port.port, port.address, port.name})) && written;
    ++listed;
  }
  // Then the controllers, as on Linux: XInput knows them only by their slot (--gamepad=N).
  for (const int slot : gamepad::WindowsXInputPad::connectedSlots()) {
    gamepad::PadListing pad;
    pad.path = "xinput " + std::to_string(slot);
    pad.name = "XInput controller";
    written = writeLine(stdout, gamepad::describe(pad)) && written;
  }
  if (listed == 0) {
    if (found.usb.empty()) writeLine(stderr, "nxt-drive: " + nxt_link::describeNoBrickOnWindows());
    return 1;
  }
  return written ? 0 : 1;
}

}  // namespace program
