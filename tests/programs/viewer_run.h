// What the viewer programs of the tests share: the viewer's start-up on a
// cube of 8-bit samples from a file, its callbacks (or wrappers around them)
// registered, and the run until a frame number.
#pragma once

#include "app/viewer.h"
#include "cave/cave.h"

#include <cstdio>

// Loads a SIZE^3 volume from `volume` into the viewer's state, registers
// the viewer's start-up with the given frame and display callbacks and
// starts the display processes.  The panel is drawn over the volume when
// `panel` is set.
inline void startViewer(const char *volume, int size, void (*frame)(), void (*display)(), bool panel)
{
    snprintf(file, sizeof file, "%s", volume);
    w = h = d = size;
    t = 1;
    aff = panel;
    shareViewerState();
    CAVEInitApplication(CAVECallbackFun(initOpenGL), 0);
    CAVEDisplay(CAVECallbackFun(display), 0);
    CAVEFrameFunction(CAVECallbackFun(frame), 0);
    CAVEInit();
}

// Starts the viewer as above, runs until the frame after `lastFrame` and
// ends the framework.
inline void runViewer(const char *volume, int size, void (*frame)(), void (*display)(), int lastFrame, bool panel)
{
    startViewer(volume, size, frame, display, panel);
    while (CAVEGetFrameNumber() <= lastFrame + 1)
        CAVEUSleep(10000);
    CAVEExit();
}
