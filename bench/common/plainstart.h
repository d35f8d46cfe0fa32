// The plain start-up programs' common frame, without the framework: a
// window of the viewer's simulator size, the program's own read and upload
// of the volume, one slice drawn and swapped, then a marker byte.  The
// start-up benchmark times such a program from its start to that byte.
#pragma once

#include <functional>

namespace bench {

// The viewer's simulator window in its room (app/room.config).
constexpr int kPlainStartWindowSize = 512;

// Opens the window on $DISPLAY, runs `load` (reads the volume and uploads
// its texture bound to GL_TEXTURE_3D; false after a message), draws a slice
// through the middle of the texture, swaps, waits for the swap and writes
// one byte to `marker`.  Returns the program's exit status.
int runPlainStart(const char *marker, const std::function<bool()> &load);

} // namespace bench
