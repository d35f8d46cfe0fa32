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

// One virtual server for the whole test program, started by the first test
// that asks for it and ended with the program.  Tests that share it leave
// it as they found it; a test that changes the server (a window manager
// taking over) starts one of its own.
Xvfb &sharedXvfb();

// The X display of a program that may run without one: DISPLAY when it is
// set, else the shared virtual server, whose name is put into DISPLAY for
// the processes that follow.  "" when there is none.
std::string displayForRun();

// True when the xdotool program, which tests use to find windows and to
// type and click into them, is installed.
bool xdotoolAvailable();

} // namespace harness

// Skips the current test when Xvfb is not installed.
#define HARNESS_SKIP_WITHOUT_XVFB()                                                                       \
    do {                                                                                                   \
        if (!harness::xvfbAvailable())                                                                     \
            GTEST_SKIP() << "Xvfb is not installed";                                                       \
    } while (0)

// Skips the current test when Xvfb is not installed, and fails it when the
// given server (a harness::Xvfb) did not start: an installed server that
// does not start is a fault to see, not a reason to skip.
#define HARNESS_REQUIRE_XVFB(server)                                                                       \
    do {                                                                                                   \
        HARNESS_SKIP_WITHOUT_XVFB();                                                                       \
        ASSERT_TRUE((server).running()) << "the virtual X server did not start";                           \
    } while (0)

// Skips the current test when xdotool is not installed.
#define HARNESS_SKIP_WITHOUT_XDOTOOL()                                                                     \
    do {                                                                                                   \
        if (!harness::xdotoolAvailable())                                                                  \
            GTEST_SKIP() << "xdotool is not installed";                                                    \
    } while (0)
