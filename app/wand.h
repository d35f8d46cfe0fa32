// The wand's effect on the viewer: two buttons step through five modes and
// the joystick acts in the current mode (zoom, rotation, the red and blue
// cursors of the transfer function, the blending mode).  The arithmetic is a
// pure function of the state, the controller record and the time since the
// previous master frame, so it runs the same in the frame callback and in a
// test.
#pragma once

#include "cave/cave.h"

// Interaction modes, in the order the buttons step through them.
enum WandMode { kModeZoom = 0, kModeRotation, kModeRed, kModeBlue, kModeBlending, kModeCount };

constexpr int kBlendingModes = 4;

// What the wand changes and every display process draws with, and the
// frame rate the master display process counts, for every wall's panel.
struct ViewerState {
    int mode = kModeZoom;
    float viewDistance = -2.5f;
    float rotX = 0.0f;
    float rotY = 0.0f;
    int blending = 0;
    int leftCursor = 86;
    int rightCursor = 170;
    int framesPerSecond = 0;
};

// The latches that make one step per press or per full deflection; kept by
// the process that reads the wand.
struct WandLatches {
    bool prevButton1 = false;
    bool prevButton2 = false;
    bool prevJoyY = false;
};

// One master frame: buttons, then the joystick in the resulting mode.  `dt`
// is the time since the previous master frame in seconds.  Joystick values
// outside -1..1 count as the nearest end, and a value that is no number as
// the centre; a `dt` that is not finite turns nothing: a faulty controller
// or frame time cannot push the state out of its ranges.
void ApplyWand(ViewerState &state, WandLatches &latches, const CAVE_CONTROLLER_ST &controller, float dt);
