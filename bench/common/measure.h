// Pieces the display benchmarks share: the room they run the framework in,
// frame counting in the framework and in a plain GLX window, output
// silencing and medians.  The X server, the GL window and the runs in child
// processes come from the test-support library.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace bench {

double secondsSince(std::chrono::steady_clock::time_point start);

// Sends standard output and standard error to /dev/null: the programs
// measured print their own progress; the figures are what the benchmark
// reports.
void silenceOutput();

// Configuration lines of a room of one 1024x768 simulator window, for
// CAVEConfigure.
char **simulatorWindowRoom();

// Frames per second of a running framework, counted over `seconds` after
// half a second of warm-up.
double frameworkFramesPerSecond(double seconds);

// Frames per second of `frame` drawn into a plain GLX window of the given
// size on the run's display for `seconds`, after a few frames of warm-up; 0
// without a window.
double plainFramesPerSecond(int width, int height, double seconds, const std::function<void()> &prepare,
                            const std::function<void()> &frame);

double median(std::vector<double> values);

} // namespace bench
