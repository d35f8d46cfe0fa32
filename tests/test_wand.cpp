// The wand's arithmetic, with a controller record filled by the test: mode
// steps and their latches, zoom, rotation, the two cursors and the blending
// steps with their thresholds and clamps.
#include "app/wand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// One frame of the controller: the two buttons and the joystick.
struct Frame {
    bool first = false, second = false;
    float x = 0.0f, y = 0.0f;
};

CAVE_CONTROLLER_ST controllerOf(const Frame &frame)
{
    // The braces zero the whole record, so the third button, which is announced below but not set,
    // reads as released.
    CAVE_CONTROLLER_ST controller{};
    controller.NumButtons = 3;
    controller.NumValuators = 2;
    controller.Button[0] = frame.first;
    controller.Button[1] = frame.second;
    controller.Valuator[0] = frame.x;
    controller.Valuator[1] = frame.y;
    return controller;
}

// Runs the frames, each 1/30 s after the previous one.
ViewerState run(ViewerState state, const std::vector<Frame> &frames)
{
    // The latches live as long as one run: they carry a held button or a pushed joystick from
    // frame to frame, and each run starts with all of them released. The state is a copy, so the
    // caller's starting state is unchanged.
    WandLatches latches;
    for (const Frame &frame : frames)
        ApplyWand(state, latches, controllerOf(frame), 1.0f / 30.0f);
    return state;
}

ViewerState inMode(int mode)
{
    // The other quantities keep their defaults, on which EachModeChangesOnlyItsOwnQuantity relies.
    ViewerState state;
    state.mode = mode;
    return state;
}

std::vector<Frame> repeat(const Frame &frame, int times)
{
    return std::vector<Frame>(times, frame);
}

// The release frame has no button down and the joystick centred; without one between two presses
// they would count as a single held press.
const Frame kSecond{false, true, 0, 0}, kFirst{true, false, 0, 0}, kRelease{};

TEST(Wand, ButtonsStepTheModeOncePerPress)
{
    // The second button steps forward and the first one back, round five modes, so five presses
    // end where they began. Each button has a latch of its own: in the last row the second button
    // steps to rotation, then the first steps back to zoom while the held one adds nothing.
    // Pressed in the same frame, the two steps cancel.
    const struct {
        const char *what;
        int from;
        std::vector<Frame> frames;
        int mode;
    } cases[] = {
        {"five presses of the second button", kModeZoom,
         {kSecond, kRelease, kSecond, kRelease, kSecond, kRelease, kSecond, kRelease, kSecond}, kModeZoom},
        {"second button once", kModeZoom, {kSecond}, kModeRotation},
        {"first button from zoom wraps", kModeZoom, {kFirst}, kModeBlending},
        {"second button from blending wraps", kModeBlending, {kSecond}, kModeZoom},
        {"a button held for many frames", kModeZoom, repeat(kSecond, 20), kModeRotation},
        {"both buttons at the same frame", kModeRed, {{true, true, 0, 0}}, kModeRed},
        {"a press while the other button is held", kModeZoom, {kSecond, {true, true, 0, 0}}, kModeZoom},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(inMode(c.from), c.frames).mode, c.mode) << c.what;
}

TEST(Wand, ZoomStepsOnlyAtFullPushAndStaysInItsRange)
{
    // A step is 0.2 and needs a push of at least 0.8 either way. There is no latch, so two frames
    // give two steps: -2.5 becomes -2.9. The result is clamped to -10 to 0, so -9.9 ends at -10
    // and not at -10.1.
    const struct {
        float from, y;
        int frames;
        float viewDistance;
    } cases[] = {
        {-2.5f, 0.8f, 1, -2.3f},   {-2.5f, 0.79f, 1, -2.5f}, {-2.5f, -0.8f, 2, -2.9f},
        {-9.9f, -1.0f, 1, -10.0f}, {-0.1f, 1.0f, 1, 0.0f},   {-10.0f, -1.0f, 5, -10.0f},
        {0.0f, 1.0f, 3, 0.0f},
        // A value below the range, however it came, is brought back in.
        {-12.0f, 0.0f, 1, -10.0f},
    };
    for (const auto &c : cases) {
        ViewerState state = inMode(kModeZoom);
        state.viewDistance = c.from;
        EXPECT_FLOAT_EQ(run(state, repeat({false, false, 0.0f, c.y}, c.frames)).viewDistance, c.viewDistance)
            << "from " << c.from << " with y " << c.y << " for " << c.frames << " frames";
    }
}

TEST(Wand, RotationTurnsNinetyDegreesPerSecondAndRestartsAtZero)
{
    // The angle grows by deflection * 90 * dt, x turning rotY and y turning rotX. From 350, half a
    // second of full push makes 395, which becomes 0 and not 35; 10 / 90 s makes 360, which is not
    // past the limit and stays.
    const struct {
        const char *what;
        float fromX, fromY, x, y, dt;
        float rotX, rotY;
    } cases[] = {
        {"inside the dead zone", 0, 0, 0.1f, -0.1f, 1.0f, 0, 0},
        {"just outside it", 0, 0, 0.11f, 0, 1.0f, 0, 0.11f * 90.0f},
        {"full deflection for half a second", 0, 0, 1.0f, -1.0f, 0.5f, -45.0f, 45.0f},
        {"passing 360 restarts at 0, not at the remainder", 0, 350.0f, 1.0f, 0, 0.5f, 0, 0},
        {"passing -360 restarts at 0", -350.0f, 0, 0, -1.0f, 0.5f, 0, 0},
        {"exactly 360 stays", 0, 350.0f, 1.0f, 0, 10.0f / 90.0f, 0, 360.0f},
    };
    for (const auto &c : cases) {
        ViewerState state = inMode(kModeRotation);
        state.rotX = c.fromX;
        state.rotY = c.fromY;
        // ApplyWand is called directly because run fixes the frame time at 1/30 s, and these cases
        // each need their own.
        WandLatches latches;
        ApplyWand(state, latches, controllerOf({false, false, c.x, c.y}), c.dt);
        EXPECT_NEAR(state.rotX, c.rotX, 1e-3) << c.what;
        EXPECT_NEAR(state.rotY, c.rotY, 1e-3) << c.what;
    }
}

TEST(Wand, CursorsMoveOneValuePerFrameAndNeverCross)
{
    // The left cursor is the end of the blue band and the right one the start of the red band,
    // with 0 <= left <= right <= 256. Indices end at 255, so a right cursor of 256 leaves no red.
    // In the last row 84 of the 100 frames bring 170 down to 86; the other 16 change nothing, and
    // the blue end is not pushed along.
    const struct {
        const char *what;
        int mode, left, right;
        float x;
        int frames;
        int newLeft, newRight;
    } cases[] = {
        {"red right", kModeRed, 86, 170, 1.0f, 3, 86, 173},
        {"red below the threshold", kModeRed, 86, 170, 0.79f, 3, 86, 170},
        {"red at 255 jumps to 256: no red band", kModeRed, 86, 255, 0.8f, 1, 86, 256},
        {"red stays at 256", kModeRed, 86, 256, 1.0f, 4, 86, 256},
        {"red cannot pass the blue end", kModeRed, 100, 100, -1.0f, 2, 100, 100},
        {"blue left", kModeBlue, 86, 170, -1.0f, 6, 80, 170},
        {"blue stays at 0", kModeBlue, 0, 170, -1.0f, 3, 0, 170},
        {"blue cannot pass the red start", kModeBlue, 169, 170, 1.0f, 5, 170, 170},
        {"blue up to a missing red band", kModeBlue, 255, 256, 1.0f, 3, 256, 256},
        {"red pushed left stops at the blue end, which stays", kModeRed, 86, 170, -1.0f, 100, 86, 86},
    };
    for (const auto &c : cases) {
        ViewerState state = inMode(c.mode);
        state.leftCursor = c.left;
        state.rightCursor = c.right;
        state = run(state, repeat({false, false, c.x, 0.0f}, c.frames));
        EXPECT_EQ(state.leftCursor, c.newLeft) << c.what;
        EXPECT_EQ(state.rightCursor, c.newRight) << c.what;
    }
}

TEST(Wand, BlendingStepsOncePerFullDeflectionAndReArmsAtExactlyZero)
{
    const Frame right{false, false, 1.0f, 0}, left{false, false, -1.0f, 0};
    // A joystick that rests slightly off centre: close to 0 but not equal to it, so the latch must
    // hold.
    const Frame almostCentred{false, false, 0.01f, 0}, centred{};
    // The step needs a deflection of 1 and the latch opens only at 0, whichever way the joystick
    // went: in the last row 1 becomes 2, and the push to the left is ignored for want of a centred
    // frame between. The four settings wrap round, 3 to 0 and 0 to 3.
    const struct {
        const char *what;
        int from;
        std::vector<Frame> frames;
        int blending;
    } cases[] = {
        {"one full push", 0, {right}, 1},
        {"held for many frames", 0, repeat(right, 30), 1},
        {"below full deflection", 0, {{false, false, 0.99f, 0}}, 0},
        {"back to exactly 0 re-arms", 0, {right, centred, right}, 2},
        {"back near 0 does not", 0, {right, almostCentred, right}, 1},
        {"left from 0 wraps to 3", 0, {left}, 3},
        {"right from 3 wraps to 0", 3, {right}, 0},
        {"right then straight to left: the latch holds", 1, {right, left}, 2},
    };
    for (const auto &c : cases) {
        ViewerState state = inMode(kModeBlending);
        state.blending = c.from;
        EXPECT_EQ(run(state, c.frames).blending, c.blending) << c.what;
    }
}

// Only the current mode's quantity changes, whatever the joystick does.
TEST(Wand, EachModeChangesOnlyItsOwnQuantity)
{
    // Full deflection on both axes passes the threshold of each mode, so a quantity that stays put
    // does so because of the mode.
    const Frame pushed{false, false, 1.0f, 1.0f};
    for (int mode = kModeZoom; mode < kModeCount; mode++) {
        const ViewerState before = inMode(mode);
        const ViewerState after = run(before, {pushed});
        // Comparing two truth values tests both directions: the quantity must change in its own
        // mode and must not in the others. This needs defaults with room to move; a default
        // distance of 0, the upper end of the zoom, would fail here.
        EXPECT_EQ(after.viewDistance != before.viewDistance, mode == kModeZoom) << mode;
        EXPECT_EQ(after.rotX != before.rotX || after.rotY != before.rotY, mode == kModeRotation) << mode;
        EXPECT_EQ(after.rightCursor != before.rightCursor, mode == kModeRed) << mode;
        EXPECT_EQ(after.leftCursor != before.leftCursor, mode == kModeBlue) << mode;
        EXPECT_EQ(after.blending != before.blending, mode == kModeBlending) << mode;
    }
}

// A controller that sends no number or a value beyond full deflection
// cannot leave the state unusable: a rotation that became no number would
// never restart.
TEST(Wand, FaultyJoystickValuesStayInRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // No number counts as a centred joystick, and anything beyond full deflection as full
    // deflection: over one second 5 turns by 90 degrees, not by 450.
    const struct {
        float value;
        float rotY;
    } cases[] = {{nan, 0.0f}, {inf, 90.0f}, {-inf, -90.0f}, {5.0f, 90.0f}};
    for (const auto &c : cases) {
        ViewerState state = inMode(kModeRotation);
        WandLatches latches;
        ApplyWand(state, latches, controllerOf({false, false, c.value, 0}), 1.0f);
        EXPECT_FLOAT_EQ(state.rotY, c.rotY) << c.value;
        state.mode = kModeZoom;
        ApplyWand(state, latches, controllerOf({false, false, 0, c.value}), 1.0f);
        // These two bounds also catch a distance that became no number, since each comparison with
        // one is false.
        EXPECT_GE(state.viewDistance, -10.0f) << c.value;
        EXPECT_LE(state.viewDistance, 0.0f) << c.value;
    }
}

} // namespace
