// The simulator's overlay is drawn in room coordinates while the
// application's projections fold in the navigation matrix: the overlay asks
// its projection without navigation instead of switching the option off
// around its drawing, so nothing that reads the option meanwhile (a signal
// handler, another thread, a hook the projection calls) sees it changed.
#include "cave/cave.options.h"
#include "cave/cave.root.h"
#include "cave/cave.simdisp.h"
#include "cave/cave.window.h"
#include "harness/glcontext.h"
#include "harness/harness.h"
#include "harness/xserver.h"

#include <GL/gl.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int kSize = 256;

// Every value of the navigation option seen by the window hook the
// simulator's projection asks for the window's size.
std::vector<int> optionSeenByHook;
const CAVE_WINDOW_HOOKS_ST *installedHooks = nullptr;

void recordOptionAndGetWindowSize(int *width, int *height)
{
    optionSeenByHook.push_back(CAVEOptions[CAVE_OPTION_PROJ_INCLUDENAVIGATION]);
    if (installedHooks && installedHooks->GetWindowSize) {
        installedHooks->GetWindowSize(width, height);
        return;
    }
    *width = *height = 0;
}

// A 256 x 256 simulator view of the default room (feet) with the head at
// (0, 5, 0) looking down -z and the wand 1 foot lower, 3 feet ahead; the
// window hooks of the process wrapped by the recorder above.
class OverlayNavigation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::configureFrameworkOnce(); }

    void SetUp() override
    {
        HARNESS_REQUIRE_XVFB(xvfb);
        ASSERT_NE(CAVEptr, nullptr);
        ASSERT_NE(CAVEptr->Sim, nullptr);
        context = std::make_unique<harness::GLContext>(xvfb.display(), kSize, kSize);
        ASSERT_TRUE(context->current()) << context->error();
        CAVESimResetData(CAVEptr->Sim, 0);
        place(CAVESensor1, 0, 5, 0);
        place(CAVESensor2, 0, 4, -3);
        channel.Wall = CAVE_SIMULATOR;
        channel.XMax = channel.YMax = kSize - 1;
        CAVEptr->CurrentChannel = &channel;
        glViewport(0, 0, kSize, kSize);
        installedHooks = CAVEWindowHooks;
        recordingHooks = installedHooks ? *installedHooks : CAVE_WINDOW_HOOKS_ST{};
        recordingHooks.GetWindowSize = recordOptionAndGetWindowSize;
        CAVEWindowHooks = &recordingHooks;
        optionSeenByHook.clear();
    }

    void TearDown() override
    {
        if (!CAVEptr)
            return;
        if (CAVEWindowHooks == &recordingHooks)
            CAVEWindowHooks = installedHooks;
        CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 0);
        CAVENavLoadIdentity();
        CAVEptr->CurrentChannel = nullptr;
        place(CAVESensor1, 0, 5, 0);
        place(CAVESensor2, 0, 5, 0);
        CAVESimResetData(CAVEptr->Sim, 0);
    }

    static void place(CAVE_SENSOR_ST *sensor, float x, float y, float z)
    {
        *sensor = CAVE_SENSOR_ST{};
        sensor->X = x, sensor->Y = y, sensor->Z = z;
        sensor->Frame = CAVE_ROOM_FRAME;
    }

    // The application's picture (all green), then the overlay.
    static void drawOverlay()
    {
        glClearColor(0, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        CAVESimPostDraw(CAVE_SIMULATOR, CAVE_LEFT_EYE);
        glFinish();
    }

    harness::Xvfb xvfb;
    std::unique_ptr<harness::GLContext> context;
    CAVE_CHANNEL_ST channel{};
    CAVE_WINDOW_HOOKS_ST recordingHooks{};
};

// Pixel row or column of a tangent of the view: the 7.5 high view at
// distance 2 maps a tangent of 1.875 to the window's edge.
int pixelOf(float tangent)
{
    return static_cast<int>((tangent / 1.875f + 1.0f) / 2.0f * kSize);
}

TEST_F(OverlayNavigation, WandStaysInTheRoomAndTheOptionStaysOnWhileTheOverlayIsDrawn)
{
    const int centre = pixelOf(0), wandRow = pixelOf(-1.0f / 3.0f);
    CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 1);
    // The world moved 3 feet to the right: drawn with navigation, the wand
    // would leave the centre column.
    CAVENavTranslate(3, 0, 0);
    drawOverlay();
    EXPECT_NE(harness::pixelAt(centre, wandRow) >> 16, 0u) << "the wand, in red, where it is in the room";
    ASSERT_FALSE(optionSeenByHook.empty()) << "the simulator's projection asks the window's size";
    for (int seen : optionSeenByHook)
        EXPECT_EQ(seen, 1) << "the navigation option was switched off while the overlay was drawn";
    EXPECT_EQ(CAVEOptions[CAVE_OPTION_PROJ_INCLUDENAVIGATION], 1);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
