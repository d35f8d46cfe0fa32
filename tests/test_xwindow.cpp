// The display process's X connection, visual choice, pipe windows, text and
// device events, on a virtual X server, with and without a window manager.
// Window properties are read back with xprop and xwininfo, input is made
// with xdotool.
#include "cave/cave.devices.h"
#include "cave/cave.root.h"
#include "cave/cave.opengl.h"
#include "cave/cave.pipes.h"
#include "cave/cave.proj.h"
#include "cave/cave.options.h"
#include "cave/cave.util.h"
#include "harness/glcontext.h"
#include "harness/cluster.h"
#include "harness/harness.h"
#include "harness/xinput.h"

#include <GL/gl.h>
#include <GL/glxtokens.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;
constexpr int kStencilWord = 11; // CAVEOptions word of CAVE_GL_STENCILSIZE
constexpr int kAccumWord = 12;   // CAVEOptions word of CAVE_GL_ACCUMSIZE

void pauseMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string hex(unsigned long id)
{
    char text[32];
    snprintf(text, sizeof text, "0x%lx", id);
    return text;
}

// The tools below run on the display named by DISPLAY.
std::string property(unsigned long window, const std::string &name)
{
    return harness::shell("xprop -id " + hex(window) + " " + name);
}

void xdotool(const std::string &arguments)
{
    harness::shell("xdotool " + arguments);
}

// The number after a label in a tool's output, -1 when the label is missing.
int numberAfter(const std::string &text, const std::string &label)
{
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + label.size());
}

// A window's upper left corner on the screen (y downwards) and its size.
struct ScreenRect {
    int X, Y, Width, Height;
    bool operator==(const ScreenRect &o) const
    {
        return X == o.X && Y == o.Y && Width == o.Width && Height == o.Height;
    }
};

std::ostream &operator<<(std::ostream &out, const ScreenRect &r)
{
    return out << r.Width << "x" << r.Height << "+" << r.X << "+" << r.Y;
}

ScreenRect screenRectOf(unsigned long window)
{
    std::string info = harness::shell("xwininfo -id " + hex(window));
    return {numberAfter(info, "Absolute upper-left X:"), numberAfter(info, "Absolute upper-left Y:"),
            numberAfter(info, "Width:"), numberAfter(info, "Height:")};
}

// What CAVEGetWindowGeometry reports: y of the bottom edge, from the bottom.
ScreenRect windowGeometry()
{
    ScreenRect r{-1, -1, -1, -1};
    CAVEGetWindowGeometry(&r.X, &r.Y, &r.Width, &r.Height);
    return r;
}

ScreenRect fromBottom(const ScreenRect &r)
{
    return {r.X, kScreenHeight - (r.Y + r.Height), r.Width, r.Height};
}

// Reads the window's events and takes a snapshot, as the frame loop does,
// until the live device holds the value; false when it still does not after
// two seconds.
bool deviceReaches(int device, int value)
{
    for (int tries = 0; tries < 200; tries++) {
        CAVECheckXEvents();
        CAVESaveDevice();
        if (CAVEdev[device] == value)
            return true;
        pauseMs(10);
    }
    return false;
}

// A pipe of one channel on the front wall.
class PipeFixture {
protected:
    CAVE_PIPE_ST pipeRecord(int number, int x, int y, int width, int height, bool windowed)
    {
        channel_ = CAVE_CHANNEL_ST{};
        channel_.Wall = CAVE_FRONT_WALL;
        CAVE_PIPE_ST pipe{};
        pipe.Number = number;
        pipe.NumChannels = 1;
        pipe.Channels = &channel_;
        pipe.X = x;
        pipe.Y = y;
        pipe.Width = width;
        pipe.Height = height;
        pipe.Window = windowed;
        return pipe;
    }

    // Creates the window; any X error on the way would be printed.
    void openWindow(const CAVE_PIPE_ST &pipe)
    {
        CaptureStderr();
        CAVECreateWindow(&pipe, 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_NE(CAVEXWindow(), 0u);
        harness::keepGLDriverLoaded();
    }

private:
    CAVE_CHANNEL_ST channel_{};
};

// A live arena with the device states, a configuration that hides the
// cursor, and the program's shared virtual X server.  Every test closes what
// it opened and gets the options back as they were.
class XWindow : public harness::ArenaTest, public PipeFixture {
protected:
    void SetUp() override
    {
        ArenaTest::SetUp();
        CAVEAllocOpenGLShmem(&root);
        memcpy(savedOptions_, CAVEOptions, sizeof savedOptions_);
        config_.HideCursor = 1;
        CAVEConfig = &config_;
        HARNESS_REQUIRE_XVFB(harness::sharedXvfb());
        setenv("DISPLAY", display().c_str(), 1);
    }

    void TearDown() override
    {
        CAVECloseWindow();
        memcpy(CAVEOptions, savedOptions_, sizeof savedOptions_);
        ArenaTest::TearDown();
    }

    static const std::string &display() { return harness::sharedXvfb().display(); }

private:
    int savedOptions_[CAVE_NUM_OPTIONS];
    CAVE_CONFIG_ST config_{};
};


// ---------------------------------------------------------------------------
// Visual choice

TEST_F(XWindow, VisualRequestsGiveUpWhatTheServerLacks)
{
    const std::string failed = "CAVE Warning: Failed to get requested visual; ";
    const struct {
        int stereo, accumBits, stencilBits;
        std::string warnings;
    } cases[] = {
        {0, 0, 0, ""},
        // Without stereo visuals the table's order gives up alpha first.
        {1, 0, 0, failed + "removing alpha\n" + failed + "switching to monoscopic\n"},
        // More bits than any visual of the server has.
        {0, 32, 0,
         failed + "removing accumulation alpha\n" + failed + "removing accumulation red\n" + failed +
             "removing accumulation green\n" + failed + "removing accumulation blue\n"},
        {1, 0, 64,
         failed + "removing stencil\n" + failed + "removing alpha\n" + failed + "switching to monoscopic\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "stereo " << c.stereo << " accumulation " << c.accumBits
                                        << " stencil " << c.stencilBits);
        CAVEOptions[kAccumWord] = c.accumBits;
        CAVEOptions[kStencilWord] = c.stencilBits;
        CaptureStderr();
        CAVEglxVisual = CAVEGetGLXVisual(c.stereo); // freed with the connection below
        harness::keepGLDriverLoaded();
        EXPECT_EQ(GetCapturedStderr(), c.warnings);
        EXPECT_NE(CAVEglxVisual, nullptr);
        CAVECloseWindow();
    }
}

TEST(VisualAttributes, RemovalNeutralisesTheFirstOccurrence)
{
    const int U = GLX_USE_GL;
    const struct {
        const char *what;
        std::vector<int> list;
        int attribute;
        int found;
        std::vector<int> after;
    } cases[] = {
        {"stereo alone", {GLX_RGBA, GLX_STEREO, GLX_DEPTH_SIZE, 1, 0}, GLX_STEREO, 1,
         {GLX_RGBA, U, GLX_DEPTH_SIZE, 1, 0}},
        {"a size and its value", {GLX_RGBA, GLX_STENCIL_SIZE, 8, GLX_STEREO, 0}, GLX_STENCIL_SIZE, 1,
         {GLX_RGBA, U, U, GLX_STEREO, 0}},
        {"only the first of two", {GLX_ALPHA_SIZE, 1, GLX_ALPHA_SIZE, 2, 0}, GLX_ALPHA_SIZE, 1,
         {U, U, GLX_ALPHA_SIZE, 2, 0}},
        // Values are searched too: 13 is the stencil size's code.
        {"a value", {GLX_ACCUM_RED_SIZE, 13, GLX_STENCIL_SIZE, 4, 0}, GLX_STENCIL_SIZE, 1,
         {GLX_ACCUM_RED_SIZE, U, U, 4, 0}},
        {"the last value keeps the end", {GLX_ACCUM_RED_SIZE, 13, 0}, GLX_STENCIL_SIZE, 1,
         {GLX_ACCUM_RED_SIZE, U, 0}},
        {"absent", {GLX_RGBA, GLX_DOUBLEBUFFER, 0}, GLX_STEREO, 0, {GLX_RGBA, GLX_DOUBLEBUFFER, 0}},
        {"empty list", {0}, GLX_ALPHA_SIZE, 0, {0}},
    };
    for (auto c : cases) {
        EXPECT_EQ(CAVERemoveVisualAttribute(c.list.data(), c.attribute), c.found) << c.what;
        EXPECT_EQ(c.list, c.after) << c.what;
    }
    EXPECT_EQ(CAVERemoveVisualAttribute(nullptr, GLX_STEREO), 0);
}

// ---------------------------------------------------------------------------
// Windows without a window manager

TEST_F(XWindow, WindowedPipeTitleAndClass)
{
    char viewer[] = "viewer";
    const struct {
        char *windowName;
        const char *title;
    } cases[] = {{nullptr, "\"2 front\""}, {viewer, "\"viewer front\""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        CAVEWindowName = c.windowName;
        openWindow(pipeRecord(2, 10, 10, 160, 120, true));
        unsigned long window = CAVEXWindow();
        EXPECT_EQ(property(window, "WM_NAME"), std::string("WM_NAME(STRING) = ") + c.title + "\n");
        EXPECT_EQ(property(window, "WM_ICON_NAME"), std::string("WM_ICON_NAME(STRING) = ") + c.title + "\n");
        EXPECT_EQ(property(window, "WM_CLASS"), "WM_CLASS(STRING) = \"OpenCAVESim\", \"OpenCAVESim\"\n");
        EXPECT_EQ(property(window, "_MOTIF_WM_HINTS").find(" = "), std::string::npos);
        std::string sizeHints = property(window, "WM_NORMAL_HINTS");
        EXPECT_NE(sizeHints.find("user specified location"), std::string::npos) << sizeHints;
        EXPECT_NE(sizeHints.find("program specified size"), std::string::npos) << sizeHints;
        EXPECT_EQ(property(window, "WM_COLORMAP_WINDOWS"),
                  "WM_COLORMAP_WINDOWS(WINDOW): window id # " + hex(window) + "\n");
        CAVECloseWindow();
    }
}

TEST_F(XWindow, FullScreenPipeIsPlacedFromTheScreenBottom)
{
    EXPECT_EQ(CAVEGetScreenWidth(), kScreenWidth);
    EXPECT_EQ(CAVEGetScreenHeight(), kScreenHeight);
    openWindow(pipeRecord(0, 100, 50, 320, 200, false));
    unsigned long window = CAVEXWindow();

    EXPECT_EQ(property(window, "WM_CLASS"), "WM_CLASS(STRING) = \"OpenCAVE\", \"OpenCAVE\"\n");
    EXPECT_EQ(property(window, "_MOTIF_WM_HINTS"),
              "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0\n");
    EXPECT_EQ(property(window, "WM_NAME"), "WM_NAME:  not found.\n");

    // Bottom edge 50 pixels above the screen's bottom: top edge at 1024 - 50 - 200.
    EXPECT_EQ(screenRectOf(window), (ScreenRect{100, 774, 320, 200}));
    EXPECT_EQ(windowGeometry(), (ScreenRect{100, 50, 320, 200}));
    int width = -1, height = -1;
    CAVEGetWindowSize(&width, &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 200);
    CAVEGetWindowSize(nullptr, nullptr);
    // Nobody framed the window: it is its own base window.
    EXPECT_EQ(CAVEglxBaseWindow, window);
    EXPECT_EQ(CAVEglxWindowOffsetX, 0);
    EXPECT_EQ(CAVEglxWindowOffsetY, 0);

    // The context is current on the window with the initial state.
    EXPECT_NE(CAVEGLXContext(), nullptr);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
    GLint drawBuffer = 0;
    glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
    EXPECT_EQ(drawBuffer, GL_BACK_LEFT);

    CAVECloseWindow();
    EXPECT_EQ(CAVEXDisplay(), nullptr);
    EXPECT_EQ(CAVEXWindow(), 0u);
    EXPECT_EQ(CAVEXVisualInfo(), nullptr);
    EXPECT_EQ(screenRectOf(window).Width, -1) << "the window still exists";
    CAVECloseWindow(); // a second close finds nothing to do
}

TEST_F(XWindow, ColorMaskTakesBitsOneTwoFour)
{
    openWindow(pipeRecord(0, 0, 0, 32, 32, true));
    const struct {
        int mask;
        GLboolean red, green, blue;
    } cases[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 1, 0}, {4, 0, 0, 1}, {7, 1, 1, 1}, {6, 0, 1, 1}};
    for (const auto &c : cases) {
        CAVESetColorMask(c.mask);
        GLboolean written[4];
        glGetBooleanv(GL_COLOR_WRITEMASK, written);
        EXPECT_EQ(written[0], c.red) << c.mask;
        EXPECT_EQ(written[1], c.green) << c.mask;
        EXPECT_EQ(written[2], c.blue) << c.mask;
        EXPECT_EQ(written[3], GL_TRUE) << c.mask;
    }
}

// ---------------------------------------------------------------------------
// Devices

TEST(KeyTable, KeysymsMapToDeviceCodes)
{
    const struct {
        unsigned long keysym;
        int code;
    } cases[] = {
        {XK_a, AKEY},
        {XK_m, MKEY},
        {XK_z, ZKEY},
        {XK_A, 0},
        {XK_Z, 0},
        {XK_0, ZEROKEY},
        {XK_9, NINEKEY},
        {XK_space, SPACEKEY},
        {XK_quotedbl, QUOTEKEY},
        {XK_apostrophe, 0},
        {XK_slash, VIRGULEKEY},
        {XK_grave, ACCENTGRAVEKEY},
        {XK_bracketright, RIGHTBRACKETKEY},
        {XK_Linefeed, LINEFEEDKEY},
        {XK_Escape, ESCKEY},
        {XK_Delete, DELKEY},
        {XK_Prior, PAGEUPKEY},
        {XK_Next, PAGEDOWNKEY},
        {XK_Break, BREAKKEY},
        {XK_Print, PRINTSCREENKEY},
        {XK_KP_0, PAD0},
        {XK_KP_9, PAD9},
        {XK_KP_Insert, PAD0},
        {XK_KP_End, PAD1},
        {XK_KP_Begin, PAD5},
        {XK_KP_Prior, PAD9},
        {XK_KP_Decimal, 0},
        {XK_KP_Delete, PADPERIOD},
        {XK_KP_F1, PADPF1},
        {XK_KP_F4, PADPF4},
        {XK_KP_Separator, PADCOMMA},
        {XK_KP_Enter, PADENTER},
        {XK_KP_Divide, PADVIRGULEKEY},
        {XK_KP_Multiply, PADASTERKEY},
        {XK_KP_Add, PADPLUSKEY},
        {XK_F1, F1KEY},
        {XK_F12, F12KEY},
        {XK_F13, 0},
        {XK_Shift_R, RIGHTSHIFTKEY},
        {XK_Control_L, LEFTCTRLKEY},
        {XK_Control_R, RIGHTCTRLKEY},
        {XK_Caps_Lock, CAPSLOCKKEY},
        {XK_Alt_R, RIGHTALTKEY},
        {XK_Super_L, 0},
        {0, 0},
        {0xffffffffUL, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CAVEXKeyToCAVEDevice(c.keysym), c.code) << hex(c.keysym);
}

TEST_F(XWindow, KeysButtonsAndPointerReachTheLiveStates)
{
    // A window in the screen's lower left corner, the pointer inside it
    // (key events go to the window under the pointer).
    openWindow(pipeRecord(0, 0, 0, 200, 100, true));
    xdotool("mousemove 100 974");
    const struct {
        const char *input;
        int device, value;
    } steps[] = {
        {"keydown a", AKEY, 1},
        {"keyup a", AKEY, 0},
        // Shifted letters still count as their key.
        {"keydown shift+b", BKEY, 1},
        {"keyup shift+b", BKEY, 0},
        {"keydown Escape", ESCKEY, 1},
        {"keyup Escape", ESCKEY, 0},
        {"mousedown 1", MOUSE1, 1},
        {"mouseup 1", MOUSE1, 0},
        {"mousedown 3", MOUSE3, 1},
        {"mouseup 3", MOUSE3, 0},
    };
    for (const auto &s : steps) {
        xdotool(s.input);
        EXPECT_TRUE(deviceReaches(s.device, s.value)) << s.input;
    }
    EXPECT_EQ(CAVEdev[LEFTSHIFTKEY], 0); // pressed and released with b

    const struct {
        int screenX, screenY; // xdotool's coordinates, y downwards
        int x, y;             // the same point counted from the bottom row
    } points[] = {
        {0, kScreenHeight - 1, 0, 0},
        {10, kScreenHeight - 21, 10, 20},
        // Out of the window (its position is asked for there) and back over
        // it (where its motion tells).
        {500, kScreenHeight - 301, 500, 300},
        {20, kScreenHeight - 31, 20, 30},
    };
    for (const auto &p : points) {
        xdotool("mousemove " + std::to_string(p.screenX) + " " + std::to_string(p.screenY));
        EXPECT_TRUE(deviceReaches(MOUSEX, p.x)) << CAVEdev[MOUSEX];
        EXPECT_TRUE(deviceReaches(MOUSEY, p.y)) << CAVEdev[MOUSEY];
        // The window's lower left pixel is the screen's.
        EXPECT_EQ(CAVEdev[MOUSEWINX], p.x);
        EXPECT_EQ(CAVEdev[MOUSEWINY], p.y);
    }
}

TEST_F(XWindow, WindowSizedSimulatorViewShrinksWithTheWindow)
{
    // A 10 by 7.5 view at distance 2; the window is half the screen each way
    // (640 by 512).  The view's width always follows the window's aspect.
    CAVEConfig->SimulatorView[CAVE_SIMVIEW_WIDTH] = 10.0f;
    CAVEConfig->SimulatorView[CAVE_SIMVIEW_HEIGHT] = 7.5f;
    CAVEConfig->SimulatorView[CAVE_SIMVIEW_DISTANCE] = 2.0f;
    const float eye[3] = {0.0f, 5.0f, 0.0f}, orientation[3] = {0.0f, 0.0f, 0.0f};
    float frustum[6], matrix[16];
    auto rightAndTop = [&] {
        EXPECT_EQ(CAVEGetSimulatorProjection(CAVE_SIMULATOR, CAVE_LEFT_EYE, eye, orientation, frustum, matrix), 1);
        return std::make_pair(frustum[1] / CAVENear, frustum[3] / CAVENear);
    };
    openWindow(pipeRecord(0, 0, 0, kScreenWidth / 2, kScreenHeight / 2, true));
    CAVESetOption(CAVE_PROJ_USEWINDOW, 1);
    auto [right, top] = rightAndTop();
    EXPECT_FLOAT_EQ(right, 1.875f * 1.25f);
    EXPECT_FLOAT_EQ(top, 1.875f);

    CAVESetOption(CAVE_PROJ_USEWINDOW, 0);
    std::tie(right, top) = rightAndTop();
    EXPECT_FLOAT_EQ(right, 3.75f * 1.25f);
    EXPECT_FLOAT_EQ(top, 3.75f);

    // Without a window the configured size stays, rather than an empty view.
    CAVECloseWindow();
    CAVESetOption(CAVE_PROJ_USEWINDOW, 1);
    std::tie(right, top) = rightAndTop();
    EXPECT_FLOAT_EQ(right, 5.0f);
    EXPECT_FLOAT_EQ(top, 3.75f);
}

// ---------------------------------------------------------------------------
// Failures

TEST(XWindowFailures, NothingOpen)
{
    int x = -7, y = -7, width = -7, height = -7;
    CaptureStderr();
    CAVEGetWindowGeometry(&x, &y, &width, &height);
    CAVEGetWindowSize(&width, &height);
    EXPECT_EQ(GetCapturedStderr(), "CAVE ERROR (CAVEGetWindowGeometry): no window is open\n");
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, -7);
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -7);
}

// In a death test's child: a network namespace of its own (no server's
// abstract socket is reachable) and an empty /tmp of its own (no server's
// socket file either), so that display :0 is surely closed, whatever
// servers the tests running beside this one start on it.  False where the
// namespaces cannot be had (not root).
bool closeDisplayZero()
{
    return unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
}

TEST(XWindowFailures, WithoutDisplayVariableTheDefaultDisplayIsTried)
{
    const bool isolated = geteuid() == 0;
    if (!isolated && access("/tmp/.X11-unix/X0", F_OK) == 0)
        GTEST_SKIP() << "a server runs on display :0";
    EXPECT_EXIT(
        {
            if (isolated && !closeDisplayZero())
                _exit(3);
            unsetenv("DISPLAY");
            CAVEInitXDisplay();
        },
        testing::ExitedWithCode(1), "^CAVE ERROR \\(CAVEInitXDisplay\\): Unable to open display ':0\\.0'$");
}

// The same request refused five times is printed three times.
TEST_F(XWindow, ProtocolErrorIsReportedAndTheProcessGoesOn)
{
    harness::FamilyRun run({harness::programPath("xwindow_child"), "xerror"}, {"DISPLAY=" + display()});
    int status = run.waitExit(10.0);
    std::string output = run.output();
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string error =
        "CAVE ERROR (X): BadWindow (invalid Window parameter) (request code 8, resource id 0x1fe00abc)\n";
    EXPECT_EQ(output, error + error + error +
                          "CAVE WARNING: the X error above came 3 times; it is not printed again\nstill running\n");
}

// The software GL driver keeps a few blocks after drawing bitmaps that the
// leak checker reports once the driver is unloaded at exit, so the text is
// drawn by a child that ends the way display processes do, without exit
// handlers.  Every code up to a font's highest draws its glyph (255 in the
// window's font, 153 in the cursor font); a byte beyond it draws nothing
// and never calls the application's list that its code would name.
TEST_F(XWindow, TextIsDrawnFromTheFontAndKeepsTheListBase)
{
    harness::FamilyRun run({harness::programPath("xwindow_child"), "text"}, {"DISPLAY=" + display()});
    int status = run.waitExit(10.0);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The window's font is 6 pixels wide; a space moves as far as a letter.
    EXPECT_EQ(run.output(), "font loaded, GL error 0x0\n"
                            "empty: list base 7, dark, moved 0\n"
                            "MW: list base 7, lit, moved 12\n"
                            "M W: list base 7, lit, moved 18\n"
                            "space: list base 7, dark, moved 6\n"
                            "byte 255: list base 7, lit\n"
                            "cursor font loaded\n"
                            "bytes 153 154: list base 7, lit\n"
                            "byte 154: list base 7, dark\n");
}

TEST(XWindowFailures, LosingTheServerEndsTheProcessWithStatusOne)
{
    auto server = std::make_unique<harness::Xvfb>();
    HARNESS_REQUIRE_XVFB(*server);
    std::string display = server->display();
    harness::FamilyRun run({harness::programPath("xwindow_child"), "window"}, {"DISPLAY=" + display});
    ASSERT_TRUE(run.waitForOutput("window open\n", 10.0)) << run.output();
    server.reset();
    int status = run.waitExit(10.0);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(run.output(),
              "window open\nCAVE ERROR (CAVEInitXDisplay): lost the connection to X display '" + display + "'\n");
    EXPECT_EQ(run.leftovers(), "");
}

// A window manager that takes over the screen and then answers nothing:
// the new window is never shown.  The display process asks again now and
// then, and gives up with a message instead of waiting for ever; when the
// silent manager goes away (taking the first request along), the next
// request shows the window.
TEST(XWindowFailures, AWindowManagerThatNeverShowsTheWindowEndsTheStart)
{
    struct Case {
        const char *name;
        bool managerLeaves;
        int status;
        const char *output;
    } cases[] = {
        {"silent manager stays", false, 1,
         "CAVE ERROR (CAVECreateWindow): window 64x64+0+0 of pipe 0: XMapWindow: the window was not shown within "
         "20 s; is the window manager answering?\n"},
        // Shown; it then ends as the server goes (status 1, as tested above).
        {"silent manager leaves", true, 1, "window open\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<harness::Xvfb>();
        HARNESS_REQUIRE_XVFB(*server);
        Display *silentManager = XOpenDisplay(server->display().c_str());
        ASSERT_NE(silentManager, nullptr);
        XSelectInput(silentManager, DefaultRootWindow(silentManager), SubstructureRedirectMask);
        XSync(silentManager, False);
        harness::FamilyRun run({harness::programPath("xwindow_child"), "window"}, {"DISPLAY=" + server->display()});
        if (c.managerLeaves) {
            usleep(1000000); // the first request has reached the manager by now
            XCloseDisplay(silentManager);
            EXPECT_TRUE(run.waitForOutput("window open\n", 15.0)) << run.output();
            server.reset(); // the window's process ends with its server
        }
        int status = run.waitExit(40.0);
        if (!c.managerLeaves)
            XCloseDisplay(silentManager);
        ASSERT_TRUE(WIFEXITED(status)) << run.output();
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(run.output().substr(0, std::string(c.output).size()), c.output);
        EXPECT_EQ(run.leftovers(), "");
    }
}

// ---------------------------------------------------------------------------
// Input into a running program

// The lines of a program's output that start with the prefix, in order.
std::vector<std::string> outputLinesStarting(const std::string &output, const std::string &prefix)
{
    std::istringstream lines(output);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

// input_app in its slow mode: a simulator window of 201 by 151 pixels (odd,
// so it has a middle pixel) at the screen's top left corner, whose frame
// callback takes a given time, with the keyboard focus and the pointer.
// Its output tells what its frame callback saw.
class RunningProgram : public testing::Test {
protected:
    static constexpr int kWidth = 201, kHeight = 151;

    void SetUp() override
    {
        HARNESS_SKIP_WITHOUT_XDOTOOL();
        HARNESS_REQUIRE_XVFB(xvfb_);
    }

    // The program on a server, with framework options after its own.
    std::unique_ptr<harness::FamilyRun> launch(const harness::Xvfb &server, int frameMilliseconds,
                                               const std::vector<std::string> &options) const
    {
        std::vector<std::string> argv = {harness::programPath("input_app"), "slow", std::to_string(frameMilliseconds),
                                         "-walldisplay", "simulator - window 201x151+0+0"};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<harness::FamilyRun>(
            argv, std::vector<std::string>{"DISPLAY=" + server.display(), "HOME=" + home_.path(),
                                           "CAVE_HOME=" + home_.path()});
    }

    // The program on the fixture's server, once it draws, with the input.
    void start(int frameMilliseconds, const std::vector<std::string> &options = {})
    {
        run_ = launch(xvfb_, frameMilliseconds, options);
        ASSERT_TRUE(run_->waitForOutput("wand shown 1\n", kPatience)) << run_->output();
        unsigned long window = harness::findWindow(xvfb_.display(), "^0 simulator$");
        input_ = std::make_unique<harness::XInput>(xvfb_.display(), window);
        ASSERT_TRUE(window != 0 && input_->width() == kWidth && input_->height() == kHeight) << run_->output();
        input_->focus();
    }

    std::vector<std::string> linesStarting(const std::string &prefix) const
    {
        return outputLinesStarting(run_->output(), prefix);
    }

    std::string lastLine(const std::string &prefix) const
    {
        const std::vector<std::string> found = linesStarting(prefix);
        return found.empty() ? "" : found.back();
    }

    int lines(const std::string &line) const
    {
        const std::vector<std::string> found = linesStarting(line);
        return static_cast<int>(std::count(found.begin(), found.end(), line));
    }

    bool linesReach(const std::string &line, int count) const
    {
        return harness::eventually([&] { return lines(line) >= count; }, kPatience);
    }

    // Escape, held until the program has ended (its application process
    // reads the snapshot every 10 ms, which may fall between the frames of
    // a fast program); it ends normally and leaves nothing behind.
    void endWithEscape()
    {
        int status = -1;
        input_->holdKeysUntil({"Escape"}, [&] { return (status = run_->waitExit(0.2)) != -1; }, kPatience);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << run_->output();
        EXPECT_EQ(run_->leftovers(), "");
    }

    int waitExit(double seconds) { return run_->waitExit(seconds); }
    harness::XInput &input() { return *input_; }
    std::string output() const { return run_->output(); }

    static constexpr double kPatience = 20.0;

private:
    harness::Xvfb xvfb_;
    harness::TempDir home_; // the built-in simulator room
    std::unique_ptr<harness::FamilyRun> run_;
    std::unique_ptr<harness::XInput> input_;
};

// Frames of half a second: a click of the middle button and a tap of W,
// each over in a few milliseconds, come and go within one frame.  Each is
// seen as exactly one press by CAVEButtonChange, by the snapshot and by the
// simulator's toggle of the wand, and a tap of Escape ends the program.
TEST_F(RunningProgram, ClicksAndTapsShorterThanAFrameAreEachSeenOnce)
{
    ASSERT_NO_FATAL_FAILURE(start(500));
    const int kClicks = 3, kTaps = 2;
    for (int click = 1; click <= kClicks; click++) {
        input().click(2);
        ASSERT_TRUE(linesReach("button 2 up", click)) << "click " << click << "\n" << output();
    }
    for (int tap = 1; tap <= kTaps; tap++) {
        input().tap({"w"});
        ASSERT_TRUE(linesReach("key w up", tap)) << "tap " << tap << "\n" << output();
    }
    // Down in the snapshot for a whole slow frame, a tap of Escape is seen by
    // the application process too.
    input().tap({"Escape"});
    EXPECT_NE(waitExit(kPatience), -1) << "the program did not end";
    endWithEscape();
    using Lines = std::vector<std::string>;
    EXPECT_EQ(linesStarting("button "), Lines({"button 2 down", "button 2 up", "button 2 down", "button 2 up",
                                               "button 2 down", "button 2 up"}));
    EXPECT_EQ(linesStarting("key w "), Lines({"key w down", "key w up", "key w down", "key w up"}));
    // Shown at the start, hidden by the first tap, shown by the second.
    EXPECT_EQ(linesStarting("wand shown "), Lines({"wand shown 1", "wand shown 0", "wand shown 1"}));
}

// A cluster slave takes the master's device states from the frame data: a
// click and a key tap on the master's window, each within one frame, are
// one press on the slave too.  Each node has a server of its own.
TEST_F(RunningProgram, ASlaveSeesTheMastersShortClickAndTapOnce)
{
    const int basePort = harness::freeClusterBasePort();
    ASSERT_NE(basePort, 0);
    auto node = [&](int id) {
        return std::vector<std::string>{"-distribution", "tcp", "-appdistribution", "tcp", "-distribnodes", "2",
                                        "-distribid", std::to_string(id), "-distribtcpmaster", "127.0.0.1",
                                        "-distribtcpport", std::to_string(basePort)};
    };
    harness::Xvfb slaveServer;
    ASSERT_TRUE(slaveServer.running());
    // Over TCP a slave tries until its master listens: it starts first.
    std::unique_ptr<harness::FamilyRun> slave = launch(slaveServer, 300, node(1));
    ASSERT_NO_FATAL_FAILURE(start(300, node(0))) << slave->output();
    input().click(2);
    input().tap({"w"});
    auto seenOnSlave = [&](const std::string &line) {
        return harness::eventually([&] { return outputLinesStarting(slave->output(), line).size() == 1; },
                                   kPatience);
    };
    EXPECT_TRUE(seenOnSlave("button 2 up") && seenOnSlave("key w up")) << slave->output();
    endWithEscape();
    const int status = slave->waitExit(kPatience);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << slave->output();
    EXPECT_EQ(slave->leftovers(), "");
    using Lines = std::vector<std::string>;
    for (const std::string &output : {this->output(), slave->output()}) {
        EXPECT_EQ(outputLinesStarting(output, "button "), Lines({"button 2 down", "button 2 up"})) << output;
        EXPECT_EQ(outputLinesStarting(output, "key w "), Lines({"key w down", "key w up"}));
        EXPECT_EQ(outputLinesStarting(output, "wand shown "), Lines({"wand shown 1", "wand shown 0"}));
    }
    EXPECT_TRUE(harness::eventually([&] { return harness::clusterPortsFree(basePort); }, 5));
}

// With the joystick's key held, the pointer at each edge pixel of the window
// pushes the joystick fully that way, and the middle pixel not at all.
TEST_F(RunningProgram, JoystickSpansMinusOneToOneOverTheWindowsPixels)
{
    ASSERT_NO_FATAL_FAILURE(start(0));
    const int middleColumn = kWidth / 2, middleRow = kHeight / 2;
    const struct {
        const char *place;
        int column, row; // from the window's top left pixel
        const char *seen;
    } points[] = {
        {"left edge", 0, middleRow, "joystick -1 0"},
        {"right edge", kWidth - 1, middleRow, "joystick 1 0"},
        {"top edge", middleColumn, 0, "joystick 0 1"},
        {"bottom edge", middleColumn, kHeight - 1, "joystick 0 -1"},
        {"top right corner", kWidth - 1, 0, "joystick 1 1"},
        {"middle", middleColumn, middleRow, "joystick 0 0"},
    };
    input().keyDown({"space"});
    for (const auto &p : points) {
        input().moveTo(p.column, p.row);
        EXPECT_TRUE(harness::eventually([&] { return lastLine("joystick ") == p.seen; }, kPatience))
            << p.place << ": " << lastLine("joystick ");
    }
    input().keyUp({"space"});
    endWithEscape();
}

// ---------------------------------------------------------------------------
// Windows under a window manager

// A virtual server with a reparenting window manager that has taken over,
// shared by the suite.
class UnderWindowManager : public testing::Test, public PipeFixture {
protected:
    static void SetUpTestSuite()
    {
        server_ = new harness::Xvfb();
        if (!server_->running() || access("/usr/bin/openbox", X_OK) != 0)
            return;
        setenv("DISPLAY", server_->display().c_str(), 1);
        configHome_ = new harness::TempDir(); // keeps any user configuration out
        wm_ = new harness::FamilyRun({"/usr/bin/openbox", "--sm-disable"},
                                     {"XDG_CONFIG_HOME=" + configHome_->path()});
        for (int tries = 0; tries < 500 && !managed(); tries++)
            pauseMs(10);
    }

    static void TearDownTestSuite()
    {
        delete wm_;
        wm_ = nullptr;
        delete configHome_;
        configHome_ = nullptr;
        delete server_;
        server_ = nullptr;
    }

    // The window manager announces itself on the root window.
    static bool managed()
    {
        return harness::shell("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    }

    void SetUp() override
    {
        if (!wm_ || !managed())
            GTEST_SKIP() << "no window manager on a virtual server";
        setenv("DISPLAY", server_->display().c_str(), 1);
    }

    void TearDown() override { CAVECloseWindow(); }

    // Left, right, top and bottom frame widths the window manager reports.
    static std::string frameExtents(unsigned long window)
    {
        return property(window, "_NET_FRAME_EXTENTS");
    }

    static const std::string &display() { return server_->display(); }

private:
    static harness::Xvfb *server_;
    static harness::TempDir *configHome_;
    static harness::FamilyRun *wm_;
};

harness::Xvfb *UnderWindowManager::server_ = nullptr;
harness::TempDir *UnderWindowManager::configHome_ = nullptr;
harness::FamilyRun *UnderWindowManager::wm_ = nullptr;

TEST_F(UnderWindowManager, FullScreenPipeGetsNoDecorationsAndCoversItsRectangle)
{
    openWindow(pipeRecord(0, 0, 0, kScreenWidth, kScreenHeight, false));
    unsigned long window = CAVEXWindow();
    EXPECT_EQ(frameExtents(window), "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0\n");
    EXPECT_EQ(screenRectOf(window), (ScreenRect{0, 0, kScreenWidth, kScreenHeight}));
    EXPECT_EQ(windowGeometry(), (ScreenRect{0, 0, kScreenWidth, kScreenHeight}));
}

// Asks the window manager to close a window, as a task bar's close button
// does: the window manager tells a window that takes WM_DELETE_WINDOW, and
// ends the connection of any other.
void askWindowManagerToClose(const std::string &display, unsigned long window)
{
    Display *connection = XOpenDisplay(display.c_str());
    ASSERT_NE(connection, nullptr) << display;
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // asked by a pager or task bar
    XSendEvent(connection, DefaultRootWindow(connection), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XCloseDisplay(connection);
}

TEST_F(UnderWindowManager, ClosingTheWindowEndsTheFamily)
{
    harness::TempDir home; // the built-in simulator room
    harness::FamilyRun run({harness::programPath("display_app"), "0"},
                           {"DISPLAY=" + display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("frame pipe=0 n=5", 20)) << run.output();
    unsigned long window = harness::findWindow(display(), "^0 simulator$");
    ASSERT_NE(window, 0u) << run.output();
    askWindowManagerToClose(display(), window);

    int status = run.waitExit(5.0);
    std::string out = run.output();
    ASSERT_NE(status, -1) << "still running 5 s after the window was closed\n" << out.substr(0, 4000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("CAVE ERROR (CAVECreateWindow): lost the window of pipe 0: the window manager closed it\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("CAVE ERROR (X)"), std::string::npos) << out;
    EXPECT_EQ(run.leftovers(), "");
}

TEST_F(UnderWindowManager, WindowedPipeGeometryIsThatOfTheClientArea)
{
    openWindow(pipeRecord(1, 100, 100, 320, 240, true));
    unsigned long window = CAVEXWindow();
    std::string extents = frameExtents(window);
    ASSERT_NE(extents.find(" = "), std::string::npos) << extents;
    EXPECT_NE(extents, "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0\n");
    // The frame holds the window lower than its own top edge.
    EXPECT_NE(CAVEglxBaseWindow, window);
    EXPECT_GT(CAVEglxWindowOffsetY, 0);
    EXPECT_EQ(windowGeometry(), fromBottom(screenRectOf(window)));
    EXPECT_EQ(windowGeometry().Width, 320);
    EXPECT_EQ(windowGeometry().Height, 240);
}

} // namespace
