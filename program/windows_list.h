// --list on Windows: the bricks SetupAPI finds, without opening any device or port, and the
// connected XInput controllers.
#pragma once

namespace program {

// Prints a line a brick (and one on stderr for a brick on USB not bound to WinUSB), then one a
// connected controller. Returns 0 when it listed a brick, 1 when it found none (with the line that
// says how to make one findable) or could not write its output.
int listWindowsBricks();

}  // namespace program
