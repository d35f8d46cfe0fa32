/* A framework application for the tracker daemon tests, written in C on the
 * public header.  One windowed front wall on the display of $DISPLAY, the
 * head, wand and controller read from a tracker daemon by a tracker process
 * of their own; the daemon's keys come from the command line
 * (-trackerdaemonkey N -controllerdaemonkey N).
 * The display callback prints, whenever the head it draws for moves,
 * "view HX HY HZ frustum L R B T N F gl M0 M8 M9": the published head, the
 * wall's projection and three elements of the projection matrix loaded for
 * drawing.  Wand button 0 asks for a tracker reset (once per press, printing
 * "reset asked"); button 1 ends the application. */
#include "cave/cave.h"

#include <GL/gl.h>

static char *room[] = {"walls front",
                       "walldisplay front - window 256x256+0+0",
                       "trackertype daemon",
                       "controller daemon",
                       "serialtracking n",
                       NULL};

static float lastHead[3] = {1e30f, 1e30f, 1e30f};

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
        CAVEUSleep(10000);
    }
    CAVEExit();
    return 0;
}
