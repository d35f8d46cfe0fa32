/* A framework application for the exit-path tests, written in C on the
 * public header.  It starts the framework without walls (one dummy display
 * process), waits until frames advance, then ends the way argv[1] says:
 *   exit    CAVEExit
 *   halt    CAVEHalt, then stays alive for a while and returns from main
 *   return  returns from main without stopping the framework
 *   configure  only configures the framework and returns from main
 *   initonly   calls CAVEInit without CAVEConfigure, then CAVEExit
 *   wait    waits to be signalled
 *   locks   makes 300 read/write locks (600 semaphore sets), then CAVEExit */
#include "cave/cave.h"

#include <string.h>
#include <unistd.h>

static char *noWalls[] = {"walls", NULL};

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "exit";
    if (strcmp(mode, "initonly") != 0)
        CAVEConfigure(&argc, argv, noWalls);
    if (strcmp(mode, "configure") == 0)
        return 0;
    if (strcmp(mode, "locks") == 0)
        for (int i = 0; i < 300; i++)
            if (!CAVENewLock())
                return 2;
    CAVEInit();
    while (CAVEGetFrameNumber() < 5)
        CAVEUSleep(10000);
    CAVEPrintf("running %d\n", CAVEGetFrameNumber());
    if (strcmp(mode, "exit") == 0 || strcmp(mode, "initonly") == 0 || strcmp(mode, "locks") == 0)
        CAVEExit();
    if (strcmp(mode, "halt") == 0) {
        CAVEHalt();
        /* Calls after the halt do nothing and report nothing. */
        CAVEDisplay(NULL, 0);
        CAVEDisplaySync();
        CAVEHalt();
        CAVEPrintf("halted time %g escape %d\n", CAVEGetTime(), CAVEgetbutton(ESCKEY));
        sleep(4);
        return 0;
    }
    if (strcmp(mode, "wait") == 0)
        for (;;)
            pause();
    return 0;
}
