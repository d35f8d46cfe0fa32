// The wand's arithmetic: button latches, zoom, rotation, the two cursors and
// the blending steps, with their clamps.
#include "app/wand.h"

#include <cmath>

namespace {

constexpr float kZoomThreshold = 0.8f;
constexpr double kZoomStep = 0.2;
constexpr float kNearestVolume = 0.0f;
constexpr float kFarthestVolume = -10.0f;
constexpr float kRotationDeadZone = 0.1f;
constexpr float kDegreesPerSecond = 90.0f;
constexpr float kFullTurn = 360.0f;
constexpr float kCursorThreshold = 0.8f;
constexpr int kNoRedBand = 256;

// A joystick axis as the modes read it: within -1..1, the centre when the
// controller gave no number.
float axis(float value)
{
    if (std::isnan(value))
        return 0.0f;
    return std::fmax(-1.0f, std::fmin(1.0f, value));
}

// One step per press: true on the frame the button goes down.
bool pressed(bool down, bool &latch)
{
    if (down && !latch) {
        latch = true;
        return true;
    }
    if (!down)
        latch = false;
    return false;
}

void stepMode(ViewerState &state, WandLatches &latches, const CAVE_CONTROLLER_ST &controller)
{
    if (pressed(controller.Button[1] != 0, latches.prevButton2))
        state.mode += 1;
    if (pressed(controller.Button[0] != 0, latches.prevButton1))
        state.mode -= 1;
    if (state.mode > kModeCount - 1)
        state.mode = kModeZoom;
    else if (state.mode < kModeZoom)
        state.mode = kModeCount - 1;
}

// A held joystick moves the volume by one step per frame.
void zoom(ViewerState &state, float y)
{
    if (std::fabs(y) >= kZoomThreshold)
        state.viewDistance = static_cast<float>(state.viewDistance + (y > 0 ? kZoomStep : -kZoomStep));
    if (state.viewDistance < kFarthestVolume)
        state.viewDistance = kFarthestVolume;
    else if (state.viewDistance > kNearestVolume)
        state.viewDistance = kNearestVolume;
}

// Full deflection turns 90 degrees per second, whatever the frame rate;
// passing a full turn restarts at 0.  A frame time that is not finite turns
// nothing: an angle once NaN would stay NaN and hide the volume for good.
void turn(float &angle, float deflection, float dt)
{
    if (std::fabs(deflection) <= kRotationDeadZone)
        return;
    const float turned = angle + deflection * dt * kDegreesPerSecond;
    if (!std::isfinite(turned))
        return;
    angle = turned;
    if (angle > kFullTurn)
        angle = 0.0f;
    if (angle < -kFullTurn)
        angle = 0.0f;
}

// -1, 0 or +1: one cursor step per frame while the joystick is pushed.
int cursorStep(float x)
{
    if (std::fabs(x) < kCursorThreshold)
        return 0;
    return x > 0 ? 1 : -1;
}

// The start of the red band; 256 leaves no red band, and it never passes
// the blue band's end.
void moveRedCursor(ViewerState &state, float x)
{
    state.rightCursor += cursorStep(x);
    if (state.rightCursor > kNoRedBand - 1)
        state.rightCursor = kNoRedBand;
    if (state.leftCursor >= state.rightCursor)
        state.rightCursor = state.leftCursor;
}

void moveBlueCursor(ViewerState &state, float x)
{
    state.leftCursor += cursorStep(x);
    if (state.leftCursor <= 0)
        state.leftCursor = 0;
    if (state.rightCursor <= state.leftCursor)
        state.leftCursor = state.rightCursor;
}

// One step per full deflection; the latch re-arms only when the joystick
// reads exactly 0 (the simulator's joystick does while its key is up).
void stepBlending(ViewerState &state, WandLatches &latches, float x)
{
    if (std::fabs(x) >= 1.0f && x > 0 && !latches.prevJoyY) {
        state.blending += 1;
        latches.prevJoyY = true;
    } else if (x == 0.0f) {
        latches.prevJoyY = false;
    }
    if (std::fabs(x) >= 1.0f && x < 0 && !latches.prevJoyY) {
        state.blending -= 1;
        latches.prevJoyY = true;
    } else if (x == 0.0f) {
        latches.prevJoyY = false;
    }
    if (state.blending > kBlendingModes - 1)
        state.blending = 0;
    else if (state.blending < 0)
        state.blending = kBlendingModes - 1;
}

} // namespace

void ApplyWand(ViewerState &state, WandLatches &latches, const CAVE_CONTROLLER_ST &controller, float dt)
{
    const float x = axis(controller.Valuator[0]), y = axis(controller.Valuator[1]);
    stepMode(state, latches, controller);
    switch (state.mode) {
    case kModeZoom:
        zoom(state, y);
        break;
    case kModeRotation:
        turn(state.rotY, x, dt);
        turn(state.rotX, y, dt);
        break;
    case kModeRed:
        moveRedCursor(state, x);
        break;
    case kModeBlue:
        moveBlueCursor(state, x);
        break;
    default:
        stepBlending(state, latches, x);
        break;
    }
}
