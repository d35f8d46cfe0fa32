/* A framework application for the tracker daemon tests, written in C on the
 * public header.  One windowed front wall on the display of $DISPLAY, the
 * head, wand and controller read from a tracker daemon by a tracker process
 * of their own; the daemon's keys come from the command line
 * (-trackerdaemonkey N -controllerdaemonkey N).
 * The display callback prints, whenever the head it draws for moves,
 * "view HX HY HZ frustum L R B T N F gl M0 M8 M9": the published head, the
 * wall's projection and three elements of the projection matrix loaded for
 * drawing.  Wand button 0 asks for a tracker reset (once per press, printing
 * "reset asked"); button 1 ends the application.  The main loop prints
 * "button 3 change C" for each edge CAVEButtonChange(3) reports, "wand X Y Z
 * A E R" when the wand sensor moves and "joystick X Y" when the valuators
 * change. */
#include "cave/cave.h"

#include <GL/gl.h>
#include <stdio.h>

static char *room[] = {"walls front",
                       "walldisplay front - window 256x256+0+0",
                       "trackertype daemon",
                       "controller daemon",
                       "serialtracking n",
                       NULL};

static float lastHead[3] = {1e30f, 1e30f, 1e30f};

/* Prints the values when they differ from `last`, and keeps them. */
static void printChange(const char *name, const float *values, float *last, int count)
{
    int changed = 0;
    for (int i = 0; i < count; i++) {
        changed |= values[i] != last[i];
        last[i] = values[i];
    }
    if (!changed)
        return;
    char line[256];
    int length = snprintf(line, sizeof line, "%s", name);
    for (int i = 0; i < count && length < (int)sizeof line; i++)
        length += snprintf(line + length, sizeof line - length, " %g", values[i]);
    CAVEPrintf("%s\n", line);
}

static void printWand(void)
{
    static float lastWand[6], lastJoystick[2];
    const CAVE_SENSOR_ST *wand = CAVESensor2;
    const float pose[6] = {wand->X, wand->Y, wand->Z, wand->Azimuth, wand->Elevation, wand->Roll};
    const float joystick[2] = {CAVEController->Valuator[0], CAVEController->Valuator[1]};
    printChange("wand", pose, lastWand, 6);
    printChange("joystick", joystick, lastJoystick, 2);
    int change = CAVEButtonChange(3);
    if (change != 0)
        CAVEPrintf("button 3 change %d\n", change);
}

static void display(void)
{
    float head[3] = {CAVESensor1->X, CAVESensor1->Y, CAVESensor1->Z};
    if (head[0] == lastHead[0] && head[1] == lastHead[1] && head[2] == lastHead[2])
        return;
    for (int i = 0; i < 3; i++)
        lastHead[i] = head[i];
    float frustum[6], matrix[16], loaded[16];
    CAVEGetProjection(CAVEWall, CAVEEye, frustum, matrix);
    glGetFloatv(GL_PROJECTION_MATRIX, loaded);
    CAVEPrintf("view %g %g %g frustum %g %g %g %g %g %g gl %g %g %g\n", head[0], head[1], head[2], frustum[0],
               frustum[1], frustum[2], frustum[3], frustum[4], frustum[5], loaded[0], loaded[8], loaded[9]);
}

int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, room);
    CAVEDisplay(display, 0);
    CAVEInit();
    int resetHeld = 0;
    while (!CAVEController->Button[1]) {
        if (CAVEController->Button[0] && !resetHeld) {
            CAVEPrintf("reset asked\n");
            CAVEResetTracker();
        }
        resetHeld = CAVEController->Button[0];
        printWand();
        CAVEUSleep(10000);
    }
    CAVEExit();
    return 0;
}
