/* A framework application for the display tests, written in C on the public
 * header.  Its room comes from the configuration (the tests write one).
 *   display_app FRAMES
 * The frame callback prints "frame pipe=P n=N" (the first 100 frames) and the display callback
 * "draw pipe=P wall=W eye=E n=N viewport=X,Y,WxH" whenever the viewport of
 * that wall and eye changes (and in the first frame).  Each channel is filled
 * with green.  With FRAMES > 0 the application calls CAVEExit once that many
 * frames have passed; with 0 it runs until Escape is down, then prints
 * "escape seen" and calls CAVEExit. */
#include "cave/cave.h"

#include <GL/gl.h>
#include <stdlib.h>

static int lastViewport[CAVE_NUM_WALL_IDS][2][4];

/* Frames whose callbacks are reported; later ones run silently. */
#define REPORTED_FRAMES 100

static void frame(void)
{
    if (CAVEGetFrameNumber() < REPORTED_FRAMES)
        CAVEPrintf("frame pipe=%d n=%d\n", CAVEPipeNumber(), CAVEGetFrameNumber());
}

static void display(void)
{
    int v[4];
    CAVEGetViewport(&v[0], &v[1], &v[2], &v[3]);
    int *last = lastViewport[CAVEWall][CAVEEye == CAVE_LEFT_EYE ? 0 : 1];
    if (v[0] != last[0] || v[1] != last[1] || v[2] != last[2] || v[3] != last[3]) {
        CAVEPrintf("draw pipe=%d wall=%d eye=%d n=%d viewport=%d,%d,%dx%d\n", CAVEPipeNumber(), CAVEWall,
                   CAVEEye, CAVEGetFrameNumber(), v[0], v[1], v[2], v[3]);
        for (int i = 0; i < 4; i++)
            last[i] = v[i];
    }
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, NULL);
    int frames = argc > 1 ? atoi(argv[1]) : 0;
    CAVEFrameFunction(frame, 0);
    CAVEDisplay(display, 0);
    CAVEInit();
    if (frames > 0) {
        while (CAVEGetFrameNumber() < frames)
            CAVEDisplaySync();
    } else {
        while (!CAVEgetbutton(ESCKEY))
            CAVEUSleep(10000);
        CAVEPrintf("escape seen\n");
    }
    CAVEExit();
    return 0;
}
