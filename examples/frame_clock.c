/* The smallest framework application: it starts the framework, lets the
 * master display process keep time for three seconds while printing the
 * frame number and frame rate once a second, and exits.  With no walls in
 * the configuration (the default here) a dummy display process keeps time. */
#include <cave/cave.h>

static char *defaults[] = {"walls", NULL};

int main(int argc, char **argv)
{
    int second;
    CAVEConfigure(&argc, argv, defaults);
    CAVEInit();
    for (second = 1; second <= 3; second++) {
        CAVESleep(1.0f);
        CAVEPrintf("time %.2f s, frame %d, %.1f frames per second\n", CAVEGetTime(), CAVEGetFrameNumber(),
                   *CAVEFramesPerSecond);
    }
    CAVEExit();
    return 0;
}
