// Key-to-picture latency of a framework program, counted in frames: the
// program tells when each frame began and what it drew; a key pressed by
// XTEST inside one frame should change the picture in the next.
#pragma once

#include <string>
#include <vector>

namespace harness {

// One frame of a program that prints "frame N start SECONDS" when a frame
// begins (monotonic clock) and "drawn N red R" when it draws.
struct FrameRecord {
    int number = 0;
    double start = 0.0;
    int red = -1;
};
std::vector<FrameRecord> parseFrameRecords(const std::string &output);

// A key press sent between two instants of the monotonic clock.
struct KeyPress {
    double sent = 0.0;
    double done = 0.0;
};

// Frames from the frame during which the press was sent to the first later
// frame whose picture differs from that frame's: 1 when the frame begun
// right after the event was read shows it.  -1 when the press is not wholly
// inside one frame (or too close to its end to be read there) or nothing
// changed.
int framesToPicture(const std::vector<FrameRecord> &frames, const KeyPress &press);

// Seconds of the monotonic clock, as the programs print them.
double monotonicSeconds();

// Runs the latency program (tests/programs/latency_app.c) on the display
// with an empty home, so in the simulator room, and presses the arrow keys
// through XTEST, each right after a frame began and held for two frames,
// left and right in turn so that the head walks back and forth.  Returns
// the latency of each press (framesToPicture); the program's output goes to
// *output when given.  Empty when the program did not start or end cleanly.
std::vector<int> measureKeyLatencies(const std::string &display, int presses, std::string *output = nullptr);

// Frames from a transfer-function edit made in a frame callback to the
// first picture that shows it, counting the picture of the frame whose
// callback made the edit as 1 (it is the next picture on screen).  Runs the
// palette viewer (tests/programs/palette_viewer.cpp) in one 128x128 window on
// the display; the viewer prints "frame N cursors L R picture H" per frame.
// -1 when the run failed or no edit or no change of the picture was seen;
// with `everyEditShown`, also whether every frame that moved a cursor drew a
// picture different from the frame before.
int transferFunctionEditToPicture(const std::string &display, bool *everyEditShown = nullptr,
                                  std::string *output = nullptr);

} // namespace harness
