// The dial and button box: device codes of dials and buttons, a display
// without a box, the translation of box events queued on a real display
// into CAVEdev, and where window creation looks for the box.
#include "cave/cave.dialbox.h"
#include "cave/cave.opengl.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XIproto.h>
#include <X11/extensions/XInput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const char *const kNoBox = "CAVE ERROR (CAVEDBInit): No dial & button box attached to this display\n";

TEST(DialBoxCodes, DialsAndButtonsMapOntoTheirRanges)
{
    const struct {
        int number, dial, button;
    } cases[] = {
        {-1, 0, 0},  {0, DIAL0, 0}, {1, 119, BUT110}, {3, DIAL3, 129}, {8, 126, 134},
        {9, 0, 135}, {32, 0, 158},  {33, 0, 0},       {1 << 30, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CAVEDBDialDeviceID(c.number), c.dial) << c.number;
        EXPECT_EQ(CAVEDBButtonDeviceID(c.number), c.button) << c.number;
    }
    EXPECT_EQ(DIAL3, 121);
    EXPECT_EQ(BUT110, 127);
    EXPECT_EQ(SW0, BUT110);
}

// The device states and the box's record in a live arena, and a window on
// the program's shared virtual X server.
class DialBox : public harness::ArenaTest {
protected:
    void SetUp() override
    {
        ArenaTest::SetUp();
        CAVEAllocOpenGLShmem(&root);
        HARNESS_REQUIRE_XVFB(harness::sharedXvfb());
        display_ = XOpenDisplay(harness::sharedXvfb().display().c_str());
        ASSERT_NE(display_, nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 32, 32, 0, 0, 0);
        XSync(display_, False);
        int opcode = 0, error = 0;
        ASSERT_TRUE(XQueryExtension(display_, "XInputExtension", &opcode, &firstEvent_, &error));
        // The types a box's classes give, from the server's event numbers.
        types_.DialEventType = firstEvent_ + XI_DeviceMotionNotify;
        types_.ButtonPressEventType = firstEvent_ + XI_DeviceButtonPress;
        types_.ButtonReleaseEventType = firstEvent_ + XI_DeviceButtonRelease;
    }

    void TearDown() override
    {
        if (display_) {
            CAVEDBClose(display_);
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
        ArenaTest::TearDown();
    }

    void queueMotion(int firstAxis, int axes, int value, unsigned long device = kBoxId)
    {
        XEvent event;
        memset(&event, 0, sizeof event);
        auto &motion = reinterpret_cast<XDeviceMotionEvent &>(event);
        motion.type = types_.DialEventType;
        motion.display = display_;
        motion.window = window_;
        motion.deviceid = device;
        motion.first_axis = static_cast<unsigned char>(firstAxis);
        motion.axes_count = static_cast<unsigned char>(axes);
        motion.axis_data[0] = value;
        XPutBackEvent(display_, &event);
    }

    void queueButton(bool press, unsigned button, unsigned long device = kBoxId, unsigned long window = 0)
    {
        XEvent event;
        memset(&event, 0, sizeof event);
        auto &buttonEvent = reinterpret_cast<XDeviceButtonEvent &>(event);
        buttonEvent.type = press ? types_.ButtonPressEventType : types_.ButtonReleaseEventType;
        buttonEvent.display = display_;
        buttonEvent.window = window ? window : window_;
        buttonEvent.deviceid = device;
        buttonEvent.button = button;
        XPutBackEvent(display_, &event);
    }

    // XPutBackEvent puts an event at the head of the queue: events queued
    // through it are read last-queued first.
    void readEvents() { CAVEDBReadEvents(display_, window_, &types_, kBoxId); }

    std::vector<int> states() const { return std::vector<int>(CAVEdev, CAVEdev + CAVE_NUM_DEVICES); }

    // Device codes whose states differ from `before`, with their new states.
    std::vector<std::pair<int, int>> changesSince(const std::vector<int> &before) const
    {
        std::vector<std::pair<int, int>> changes;
        for (int code = 0; code < CAVE_NUM_DEVICES; code++)
            if (CAVEdev[code] != before[code])
                changes.emplace_back(code, CAVEdev[code]);
        return changes;
    }

    static constexpr unsigned long kBoxId = 7;
    Display *display_ = nullptr;
    Window window_ = 0;
    int firstEvent_ = 0;
    CAVE_DIALBOX_ST types_{};
};

TEST_F(DialBox, WithoutABoxNothingIsOpenedSelectedOrRead)
{
    CaptureStderr();
    CAVEDBInit(display_, window_);
    EXPECT_EQ(GetCapturedStderr(), kNoBox);
    EXPECT_EQ(CAVEDialBox->DialEventType, 0);
    EXPECT_EQ(CAVEDialBox->ButtonPressEventType, 0);
    EXPECT_EQ(CAVEDialBox->ButtonReleaseEventType, 0);
    EXPECT_EQ(CAVEDialBox->Device, nullptr);

    int mine = -1, all = -1;
    XEventClass *mineList = nullptr, *allList = nullptr;
    ASSERT_EQ(XGetSelectedExtensionEvents(display_, window_, &mine, &mineList, &all, &allList), Success);
    EXPECT_EQ(mine, 0);
    XFree(mineList);
    XFree(allList);

    // Box events, were they to come, are neither read nor dropped.
    queueButton(true, 1);
    queueMotion(3, 1, 40);
    const std::vector<int> before = states();
    CAVEDBCheckEvents(display_, window_);
    EXPECT_EQ(states(), before);
    EXPECT_EQ(XQLength(display_), 2);
}

TEST_F(DialBox, EventsOfTheBoxSetDialsAndButtons)
{
    // States no event writes, so a write of 0 shows.
    const int untouched = 555;
    struct Step {
        const char *what;
        std::function<void()> queue;
        std::vector<std::pair<int, int>> changes; // device code and new state
    };
    const Step steps[] = {
        {"dial 3 turned", [this] { queueMotion(3, 1, 77); }, {{DIAL3, 77}}},
        {"dial 0 negative", [this] { queueMotion(0, 2, -12); }, {{DIAL0, -12}}},
        {"button 1 pressed", [this] { queueButton(true, 1); }, {{BUT110, 1}}},
        {"button 32 pressed", [this] { queueButton(true, 32); }, {{158, 1}}},
        {"button 1 released", [this] { queueButton(false, 1); }, {{BUT110, 0}}},
        // Read in the order they came (the last queued here came first).  A
        // release before any snapshot showed the press waits for the next.
        {"pressed then released", [this] { queueButton(false, 2); queueButton(true, 2); },
         {{128, 1}}},
        {"released then pressed", [this] { queueButton(true, 2); queueButton(false, 2); },
         {{128, 1}}},
        {"dial turned twice", [this] { queueMotion(5, 1, 2); queueMotion(5, 1, 1); }, {{123, 2}}},
        // Beyond the dials: slot 0, which nothing reads.
        {"axis 9", [this] { queueMotion(9, 1, 31); }, {{0, 31}}},
        {"axis 255", [this] { queueMotion(255, 1, 32); }, {{0, 32}}},
        // Nothing anywhere.
        {"no axis reported", [this] { queueMotion(4, 0, 99); }, {}},
        {"button 0", [this] { queueButton(true, 0); }, {}},
        {"button 33", [this] { queueButton(true, 33); }, {}},
        {"button 2^32-1", [this] { queueButton(true, 0xFFFFFFFFu); }, {}},
        {"another device", [this] { queueButton(true, 3, kBoxId + 1); queueMotion(1, 1, 5, 0); }, {}},
    };
    std::fill(CAVEdev, CAVEdev + CAVE_NUM_DEVICES, untouched);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const std::vector<int> before = states();
        step.queue();
        readEvents();
        EXPECT_EQ(changesSince(before), step.changes);
        EXPECT_EQ(XQLength(display_), 0) << "every box event of the window is taken";
        CAVESaveDevice(); // the frame's snapshot, after which held releases apply
    }
}

TEST_F(DialBox, EventsOfOtherWindowsAndKindsStayQueued)
{
    Window other = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 8, 8, 0, 0, 0);
    XEvent key;
    memset(&key, 0, sizeof key);
    key.xkey.type = KeyPress;
    key.xkey.display = display_;
    key.xkey.window = window_;
    XPutBackEvent(display_, &key);
    queueButton(true, 1, kBoxId, other);
    const std::vector<int> before = states();
    readEvents();
    EXPECT_EQ(states(), before);
    ASSERT_EQ(XQLength(display_), 2);
    XEvent first;
    XNextEvent(display_, &first);
    EXPECT_EQ(first.xany.window, other);
    XDestroyWindow(display_, other);
}

// Window creation looks for the box only for the pc and custom controllers
// and only in the master display process.
TEST_F(DialBox, WindowCreationLooksForTheBoxForPcAndCustomControllers)
{
    CAVE_CHANNEL_ST channel{};
    channel.Wall = CAVE_FRONT_WALL;
    CAVE_PIPE_ST pipe{};
    pipe.NumChannels = 1;
    pipe.Channels = &channel;
    pipe.Width = pipe.Height = 32;
    pipe.Window = 1;
    CAVE_CONFIG_ST config{};
    CAVEConfig = &config;
    root.CurrentPipe = &pipe;
    CAVE_ROOT_ST *savedRoot = CAVEptr;
    CAVEptr = &root;
    setenv("DISPLAY", harness::sharedXvfb().display().c_str(), 1);
    const struct {
        int controller;
        int master;
        bool looks;
    } cases[] = {{60, 1, true}, {63, 1, true}, {59, 1, false}, {61, 1, false}, {64, 1, false}, {60, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "controller " << c.controller << " master " << c.master);
        config.ControllerType = c.controller;
        pipe.Master = c.master;
        CaptureStderr();
        CAVECreateWindow(&pipe, 0);
        harness::keepGLDriverLoaded();
        CAVECheckXEvents();
        CAVECloseWindow();
        EXPECT_EQ(GetCapturedStderr(), c.looks ? kNoBox : "");
    }
    CAVEptr = savedRoot;
    CAVEConfig = nullptr;
}

} // namespace
