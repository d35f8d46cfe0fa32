// A GL window for tests that read back OpenGL state and for benchmarks that
// draw without the framework: a mapped GLX window on an X display (for
// instance a harness::Xvfb) whose context is current in the calling thread
// for the object's lifetime.  Its visual is the one the framework asks for
// in its display windows, so a benchmark's plain program draws into the same
// kind of buffers.  The header names no X type, so it mixes with gtest.
#pragma once

#include "harness/xserver.h"

#include <memory>
#include <string>

namespace harness {

class GLContext {
public:
    // Opens the display (":N"), maps a double-buffered RGBA window of the
    // given size with alpha and depth buffers, and makes its context
    // current.  On failure nothing stays open and error() says which step
    // failed.
    explicit GLContext(const std::string &display, int width = 64, int height = 64);
    ~GLContext();
    GLContext(const GLContext &) = delete;
    GLContext &operator=(const GLContext &) = delete;

    bool current() const { return handles_ != nullptr; }
    const std::string &error() const { return error_; }
    void swap();

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::string error_;
};

// The software driver keeps a few blocks reachable only from its own
// globals; when it is unloaded (as the last GLX connection closes, or at
// exit) the leak checker counts them as leaks.  Keeps every driver module
// loaded now in memory for good: tests that open windows through the
// framework call it once a window is open.
void keepGLDriverLoaded();

// Colour of a pixel of the current context's read buffer, counted from the
// bottom left as GL counts, as 0xRRGGBB.
unsigned pixelAt(int x, int y);

// One virtual X server and one current GL context shared by the tests of a
// suite: start() from SetUpTestSuite, stop() from TearDownTestSuite, and
// HARNESS_REQUIRE_GL_CONTEXT() first in SetUp.
class GLSuite {
public:
    static void start();
    static void stop();
    static bool current();
    static std::string error();
    static std::string display();
};

} // namespace harness

// Skips the test without Xvfb and fails it without a current context.
#define HARNESS_REQUIRE_GL_CONTEXT()                                                                       \
    do {                                                                                                   \
        HARNESS_SKIP_WITHOUT_XVFB();                                                                       \
        ASSERT_TRUE(harness::GLSuite::current()) << harness::GLSuite::error();                             \
    } while (0)
