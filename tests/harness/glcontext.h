// A GL context for tests that read back OpenGL state: a small GLX window on
// an X display (for instance a harness::Xvfb) whose context is current in
// the calling thread for the object's lifetime.  The header names no X type,
// so it mixes with gtest.
#pragma once

#include <memory>
#include <string>

namespace harness {

class GLContext {
public:
    // Opens the display (":N"), a 64 x 64 double-buffered RGBA window with a
    // depth buffer, and makes its context current.  On failure nothing stays
    // open and error() says which step failed.
    explicit GLContext(const std::string &display);
    ~GLContext();
    GLContext(const GLContext &) = delete;
    GLContext &operator=(const GLContext &) = delete;

    bool current() const { return handles_ != nullptr; }
    const std::string &error() const { return error_; }

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::string error_;
};

} // namespace harness

namespace harness {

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
        if (!harness::xvfbAvailable())                                                                     \
            GTEST_SKIP() << "Xvfb is not installed";                                                       \
        ASSERT_TRUE(harness::GLSuite::current()) << harness::GLSuite::error();                             \
    } while (0)
