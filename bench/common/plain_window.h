// Pieces the display benchmarks share: a virtual X server when there is no
// display, a plain Xlib/GLX window with a current context (the baseline
// programs draw into it), measurements in child processes, medians.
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

// Starts Xvfb on a free display (from :95) for the run when DISPLAY is unset;
// false when there is no display to be had.
bool ensureDisplay();

// A double-buffered RGBA window with a depth buffer and a current context.
class PlainWindow {
public:
    PlainWindow(int width, int height);
    ~PlainWindow();
    PlainWindow(const PlainWindow &) = delete;
    PlainWindow &operator=(const PlainWindow &) = delete;
    bool open() const;
    void swap();

private:
    struct Handles;
    Handles *handles_;
};

// Frames per second of `frame` drawn into a plain window for `seconds`,
// after a few frames of warm-up.
double plainFramesPerSecond(int width, int height, double seconds, const std::function<void()> &prepare,
                            const std::function<void()> &frame);

// Runs a measurement in a child process, so that no measurement inherits
// another's renderer threads; the child hands its result to `report`.
double measureInChild(const std::function<void(const std::function<void(double)> &report)> &measure);

double median(std::vector<double> values);

} // namespace bench
