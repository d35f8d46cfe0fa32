/* A framework application with a tracker process, for the tracker tests,
 * written in C on the public header.  The room has no walls (one dummy
 * display process) and the simulated head and wand are read by a tracker
 * process of their own.  argv[1] says what it does once frames advance:
 *   exit   prints the published head, wand and controller counts once the
 *          tracker's first readings are published, then CAVEExit
 *   reset  asks the tracker to reset, lets a few frames pass, then CAVEExit
 *   wait   prints the same as exit, then "running", and waits to be signalled
 *   go-on  prints the same as exit, then "running"; once it gets SIGUSR1 it
 *          lets 10 more frames pass, prints "frames go on" and calls CAVEExit
 *   follow prints "pose HX HY HZ WX WY WZ button B" (head, wand, button 0)
 *          whenever one of them changes, until SIGUSR1; then CAVEExit
 * Framework options on the command line change the room (-trackertype none). */
#include "cave/cave.h"

#include <signal.h>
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

/* SIGUSR1, blocked from the start so that it waits for sigwait. */
static sigset_t goOnSignal(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    return set;
}

static void waitForGoOn(void)
{
    sigset_t goOn = goOnSignal();
    int sig;
    sigwait(&goOn, &sig);
    waitFrames(10);
    CAVEPrintf("frames go on\n");
}

static int goOnPending(void)
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGUSR1);
}

static void followPoses(void)
{
    float last[7] = {0};
    int first = 1;
    while (!goOnPending()) {
        float pose[7] = {CAVESensor1->X, CAVESensor1->Y, CAVESensor1->Z, CAVESensor2->X,
                         CAVESensor2->Y, CAVESensor2->Z, (float)CAVEController->Button[0]};
        if (first || memcmp(pose, last, sizeof pose) != 0)
            CAVEPrintf("pose %g %g %g %g %g %g button %g\n", pose[0], pose[1], pose[2], pose[3], pose[4], pose[5],
                       pose[6]);
        memcpy(last, pose, sizeof pose);
        first = 0;
        CAVEUSleep(10000);
    }
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "exit";
    sigset_t goOn = goOnSignal();
    sigprocmask(SIG_BLOCK, &goOn, NULL);
    CAVEConfigure(&argc, argv, room);
    CAVEInit();
    waitFrames(5);
    if (strcmp(mode, "exit") == 0) {
        printPublished();
    } else if (strcmp(mode, "reset") == 0) {
        CAVEResetTracker();
        waitFrames(10);
    } else if (strcmp(mode, "follow") == 0) {
        followPoses();
    } else if (strcmp(mode, "go-on") == 0) {
        printPublished();
        CAVEPrintf("running\n");
        waitForGoOn();
    } else {
        printPublished();
        CAVEPrintf("running\n");
        for (;;)
            pause();
    }
    CAVEExit();
    return 0;
}
