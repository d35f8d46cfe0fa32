/* A framework application for the input recording tests, written in C.  The
 * room has no walls (one dummy display process) and the simulator reads its
 * head and wand once per frame.
 *   input_app drive FRAMES  writes key, button and pointer states into the
 *                           live device states as the frames pass, as
 *                           events would, then exits at frame FRAMES
 *   input_app idle FRAMES   only waits until frame FRAMES, then exits
 * Before it exits it prints the head and wand that the application sees:
 * "seen head AZIMUTH wand X Y Z" */
#include "cave/cave.h"
#include "cave/cave.devices.h"

#include <stdlib.h>
#include <string.h>

static char *room[] = {"walls", NULL};

/* The live states for a frame: turn the head left, then move the wand with
 * Ctrl and the pointer, then hold the first wand button. */
static void driveInput(int frame)
{
    CAVEdev[LEFTALTKEY] = CAVEdev[LEFTARROWKEY] = frame < 10;
    CAVEdev[LEFTCTRLKEY] = frame >= 10 && frame < 20;
    CAVEdev[MOUSEX] = frame >= 10 ? 10 * (frame - 10) : 0;
    CAVEdev[MOUSEY] = frame >= 10 ? 5 * (frame - 10) : 0;
    CAVEdev[LEFTMOUSE] = frame >= 20 && frame < 25;
}

int main(int argc, char **argv)
{
    int drive = argc > 1 && strcmp(argv[1], "drive") == 0;
    int frames = argc > 2 ? atoi(argv[2]) : 40;
    CAVEConfigure(&argc, argv, room);
    CAVEInit();
    for (int seen = -1; CAVEGetFrameNumber() < frames; CAVEUSleep(2000)) {
        int frame = CAVEGetFrameNumber();
        if (drive && frame != seen)
            driveInput(frame);
        seen = frame;
    }
    CAVEPrintf("seen head %.3f wand %.3f %.3f %.3f\n", CAVESensor1->Azimuth, CAVESensor2->X, CAVESensor2->Y,
               CAVESensor2->Z);
    CAVEExit();
    return 0;
}
