/* A framework application for the input tests, written in C.
 *   input_app drive FRAMES  a room without walls (one dummy display process)
 *                           whose simulator reads its head and wand once per
 *                           frame; writes key, button and pointer states into
 *                           the live device states as the frames pass, as
 *                           events would, then exits at frame FRAMES
 *   input_app idle FRAMES   the same room; only waits until frame FRAMES,
 *                           then exits
 *   input_app slow MS       the configured room (a simulator window), whose
 *                           frame callback takes MS milliseconds, as a large
 *                           volume's does; runs until Escape is down
 * drive and idle print the head and wand that the application sees before
 * they exit: "seen head AZIMUTH wand X Y Z".  slow prints, from its frame
 * callback, each change it sees: "button B down" and "button B up" as
 * CAVEButtonChange tells them, "key w down" and "key w up" from the device
 * snapshot, "wand shown 0|1" as the simulator's W key toggles it, and
 * "joystick X Y" for the controller's valuators. */
#include "cave/cave.h"
#include "cave/cave.devices.h"
#include "cave/cave.simdisp.h"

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

static int runFrames(int drive, int frames)
{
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

static int frameMicroseconds;

static void reportButtons(void)
{
    for (int button = 1; button <= 3; button++) {
        int change = CAVEButtonChange(button);
        if (change != 0)
            CAVEPrintf("button %d %s\n", button, change > 0 ? "down" : "up");
    }
}

static void reportKeyAndToggle(void)
{
    static int keyDown, wandShown = -1;
    int down = CAVEgetbutton(WKEY) != 0;
    if (down != keyDown)
        CAVEPrintf("key w %s\n", down ? "down" : "up");
    keyDown = down;
    if (CAVEptr->Sim->ShowWand != wandShown)
        CAVEPrintf("wand shown %d\n", CAVEptr->Sim->ShowWand);
    wandShown = CAVEptr->Sim->ShowWand;
}

static void reportJoystick(void)
{
    static float last[2];
    const float *now = CAVEController->Valuator;
    if (now[0] != last[0] || now[1] != last[1])
        CAVEPrintf("joystick %g %g\n", now[0], now[1]);
    last[0] = now[0];
    last[1] = now[1];
}

static void slowFrame(void)
{
    reportButtons();
    reportKeyAndToggle();
    reportJoystick();
    CAVEUSleep(frameMicroseconds);
}

static int runSlowFrames(int milliseconds)
{
    frameMicroseconds = 1000 * milliseconds;
    CAVEFrameFunction(slowFrame, 0);
    CAVEInit();
    while (!CAVEgetbutton(ESCKEY))
        CAVEUSleep(10000);
    CAVEExit();
    return 0;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "idle";
    int count = argc > 2 ? atoi(argv[2]) : 40;
    if (strcmp(mode, "slow") == 0) {
        CAVEConfigure(&argc, argv, NULL);
        return runSlowFrames(count);
    }
    CAVEConfigure(&argc, argv, room);
    return runFrames(strcmp(mode, "drive") == 0, count);
}
