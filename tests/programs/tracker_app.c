/* A framework application with a tracker process, for the tracker tests,
 * written in C on the public header.  The room has no walls (one dummy
 * display process) and the simulated head and wand are read by a tracker
 * process of their own.  argv[1] says what it does once frames advance:
 *   exit   prints the published head, wand and controller counts once the
 *          tracker's first readings are published, then CAVEExit
 *   reset  asks the tracker to reset, lets a few frames pass, then CAVEExit
 *   wait   prints the same as exit, then "running", and waits to be signalled
 * Framework options on the command line change the room (-trackertype none). */
#include "cave/cave.h"

#include <string.h>
#include <unistd.h>

static char *room[] = {"walls", "trackertype simulator", "controller simulator", "serialtracking n", NULL};

static void waitFrames(int frames)
{
    int until = CAVEGetFrameNumber() + frames;
    while (CAVEGetFrameNumber() < until)
        CAVEUSleep(10000);
}

/* The simulated head starts 6 feet up; until the tracker's first reading is
 * published the head holds the default tracker position.  Without the
 * simulated tracker nothing is waited for. */
static void waitForFirstReading(void)
{
    for (int tries = 0; tries < 500 && CAVEConfig->TrackerType == 70 && CAVESensor1->Y != 6.0f; tries++)
        CAVEUSleep(10000);
}

static void printPublished(void)
{
    waitForFirstReading();
    CAVEPrintf("head %.2f %.2f %.2f wand %.2f %.2f %.2f buttons %d valuators %d\n", CAVESensor1->X, CAVESensor1->Y,
               CAVESensor1->Z, CAVESensor2->X, CAVESensor2->Y, CAVESensor2->Z, CAVEController->NumButtons,
               CAVEController->NumValuators);
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "exit";
    CAVEConfigure(&argc, argv, room);
    CAVEInit();
    waitFrames(5);
    if (strcmp(mode, "exit") == 0) {
        printPublished();
    } else if (strcmp(mode, "reset") == 0) {
        CAVEResetTracker();
        waitFrames(10);
    } else {
        printPublished();
        CAVEPrintf("running\n");
        for (;;)
            pause();
    }
    CAVEExit();
    return 0;
}
