/* A framework application for the key-to-picture latency test and
 * benchmark, written in C on the public header.  Its room comes from the
 * configuration (with an empty home: one simulator window, the simulated head
 * read once per frame).
 *   latency_app [MILLISECONDS]
 * Every frame lasts at least MILLISECONDS (default 150), so that a key
 * pressed by another program falls well inside one frame.  The frame
 * callback prints "frame N start SECONDS" (the monotonic clock) and then
 * waits; the display callback fills the window with a red level taken from
 * the head's x position (16 levels per step of the simulated head) and
 * prints "drawn N red R".  The application calls CAVEExit once Escape is
 * down. */
#define _POSIX_C_SOURCE 200809L
#include "cave/cave.h"

#include <GL/gl.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

static int frameMilliseconds = 150;

static double monotonicSeconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

static void frame(void)
{
    CAVEPrintf("frame %d start %.6f\n", CAVEGetFrameNumber(), monotonicSeconds());
    CAVEUSleep(frameMilliseconds * 1000);
}

/* The simulated head steps 0.2 feet at a time. */
static int redLevel(float headX)
{
    return (int)(lroundf(headX / 0.2f) * 16) & 0xff;
}

static void display(void)
{
    int red = redLevel(CAVESensor1->X);
    glClearColor(red / 255.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    CAVEPrintf("drawn %d red %d\n", CAVEGetFrameNumber(), red);
}

int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, NULL);
    if (argc > 1)
        frameMilliseconds = atoi(argv[1]);
    CAVEFrameFunction(frame, 0);
    CAVEDisplay(display, 0);
    CAVEInit();
    while (!CAVEgetbutton(ESCKEY))
        CAVEUSleep(10000);
    CAVEExit();
    return 0;
}
