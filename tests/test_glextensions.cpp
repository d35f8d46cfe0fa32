// Extension lookup: whole-name matching in the driver's list, the flags and
// entry points it sets, and the real driver's list with and without an
// extension switched off.
#include "gl/glextensions.h"

#include "harness/child.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(FindExtension, MatchesWholeNamesOnly)
{
    struct Case {
        const char *extensions;
        const char *name;
        bool found;
    };
    const Case cases[] = {
        {"GL_A GL_EXT_texture3D", "GL_EXT_texture3D", true},           // at the end of the list
        {"GL_EXT_texture3D GL_B", "GL_EXT_texture3D", true},           // followed by a space
        {"GL_EXT_texture3D_more GL_B", "GL_EXT_texture3D", false},     // start of a longer name only
        {"GL_EXT_texture3D_more GL_EXT_texture3D", "GL_EXT_texture3D", true}, // found behind such a start
        {"GL_X_GL_EXT_blend_color GL_B", "GL_EXT_blend_color", true},  // only what follows is examined
        {"GL_EXT_blend_colorful", "GL_EXT_blend_color", false},
        {"", "GL_EXT_texture3D", false},
        {nullptr, "GL_EXT_texture3D", false},
        {"GL_A", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(findExtension(c.extensions, c.name), c.found)
            << "\"" << (c.extensions ? c.extensions : "(null)") << "\" / " << c.name;
}

// What one load leaves behind: each flag and whether its entry points are set.
std::string loaded()
{
    using namespace glext;
    char report[200];
    std::snprintf(report, sizeof report, "3d=%d,%d paletted=%d,%d%d%d%d color=%d,%d minmax=%d,%d red=%d",
                  GL_EXT_texture3D_supported, glTexImage3DEXT != nullptr, GL_EXT_paletted_texture_supported,
                  glColorTableEXT != nullptr, glGetColorTableEXT != nullptr, glGetColorTableParameterivEXT != nullptr,
                  glGetColorTableParameterfvEXT != nullptr, GL_EXT_blend_color_supported, glBlendColorEXT != nullptr,
                  GL_EXT_blend_minmax_supported, glBlendEquationEXT != nullptr, GL_ARB_texture_rg_supported);
    return report;
}

// Without a context there is no version to add red textures: the list alone
// decides.
TEST(LoadExtensions, FlagsAndEntryPointsFollowTheList)
{
    loadExtensions("GL_EXT_texture3D GL_EXT_paletted_texture GL_EXT_blend_color GL_EXT_blend_minmax GL_ARB_texture_rg");
    EXPECT_EQ(loaded(), "3d=1,1 paletted=1,1111 color=1,1 minmax=1,1 red=1");

    // A longer name does not count; a name ending in one does.
    loadExtensions("GL_EXT_texture3D_more GL_X_GL_EXT_blend_color GL_B");
    EXPECT_EQ(loaded(), "3d=0,0 paletted=0,0000 color=1,1 minmax=0,0 red=0");

    loadExtensions(nullptr);
    EXPECT_EQ(loaded(), "3d=0,0 paletted=0,0000 color=0,0 minmax=0,0 red=0");
}

// Runs initExtensions in a child process with a context of its own (the test
// process never holds one, so it may fork), optionally with the driver told
// to hide extensions.  The child reports what was loaded and whether the
// list it printed was the driver's list followed by a newline.  `version`,
// when given, is the OpenGL version the driver plays.
std::string initInChild(const std::string &display, const char *hidden, const char *version = nullptr)
{
    harness::TempDir dir;
    const std::string printed = dir.path() + "/stdout.txt";
    harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
        if (hidden)
            setenv("MESA_EXTENSION_OVERRIDE", hidden, 1);
        if (version)
            setenv("MESA_GL_VERSION_OVERRIDE", version, 1);
        const int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            return report("stdout not redirected");
        harness::GLContext context(display);
        if (!context.current())
            return report("no context: " + context.error());
        initExtensions();
        std::fflush(stdout);
        // The driver may print warnings of its own first: the list must be
        // the last line.
        const std::string list = reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS));
        const std::string expected = list + "\n";
        static char buffer[1 << 16];
        const int in = open(printed.c_str(), O_RDONLY);
        const ssize_t n = in < 0 ? -1 : read(in, buffer, sizeof buffer);
        const size_t size = expected.size();
        const bool last = n >= static_cast<ssize_t>(size) &&
                          (n == static_cast<ssize_t>(size) || buffer[n - size - 1] == '\n') &&
                          std::memcmp(buffer + n - size, expected.data(), size) == 0;
        report(loaded() + (last ? " list-printed" : " list-not-printed"));
    });
    return run.completed() ? run.result : run.result + " (" + run.failure() + ")";
}

class InitExtensions : public ::testing::Test {
protected:
    void SetUp() override { HARNESS_REQUIRE_XVFB(harness::sharedXvfb()); }
    static const std::string &display() { return harness::sharedXvfb().display(); }
};

TEST_F(InitExtensions, ReadsTheDriversList)
{
    EXPECT_EQ(initInChild(display(), nullptr),
              "3d=1,1 paletted=0,0000 color=1,1 minmax=1,1 red=1 list-printed");
}

TEST_F(InitExtensions, AHiddenExtensionLeavesItsEntryPointNull)
{
    // Only the 3D texture is asserted: hiding it may take other extensions
    // that the driver always offers out of the list with it.
    const std::string report = initInChild(display(), "-GL_EXT_texture3D");
    EXPECT_EQ(report.substr(0, 7), "3d=0,0 ") << report;
    const std::string printed = " list-printed";
    EXPECT_TRUE(report.size() >= printed.size() &&
                report.compare(report.size() - printed.size(), printed.size(), printed) == 0)
        << report;
}

// Red textures come with OpenGL 3.0 or with their extension; a 2.x driver
// without the extension has none (its GL_R8 uploads fail).  Hiding the
// extension alone also takes this driver down to OpenGL 2.1.
TEST_F(InitExtensions, RedTexturesNeedOpenGL3OrTheirExtension)
{
    const struct {
        const char *version, *hidden;
        bool red;
    } cases[] = {
        {"2.1", nullptr, true},
        {"2.1", "-GL_ARB_texture_rg", false},
        {nullptr, "-GL_ARB_texture_rg", false},
    };
    for (const auto &c : cases) {
        const std::string report = initInChild(display(), c.hidden, c.version);
        EXPECT_NE(report.find(c.red ? " red=1 " : " red=0 "), std::string::npos)
            << (c.version ? c.version : "driver's version") << ", " << (c.hidden ? c.hidden : "nothing hidden") << ": "
            << report;
    }
}

} // namespace
