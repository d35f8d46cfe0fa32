// The virtual X server of tests and benchmarks: an Xvfb on a display number
// no other server uses, owned by the process that started it.
#pragma once

#include <string>
#include <sys/types.h>

namespace harness {

// True when the Xvfb program is installed.
bool xvfbAvailable();

// An Xvfb server on a display number that no other server uses, for the
// lifetime of the object.  The server also ends when the process that started
// it dies, and only that process stops it: a forked child that runs exit
// handlers leaves the server alone.
class Xvfb {
public:
    explicit Xvfb(const std::string &screen = "1280x1024x24");
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    bool running() const { return pid_ > 0; }
    const std::string &display() const { return display_; } // ":N"

private:
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    std::string display_;
};

// The X display of a program that may run without one: DISPLAY when it is
// set, else a virtual server started for the rest of the run, whose name is
// put into DISPLAY for the processes that follow.  "" when there is none.
std::string displayForRun();

} // namespace harness
