/* A framework application for the display-data and cluster tests, written
 * in C on the public header.  The room and the cluster options come from
 * the configuration and the command line.
 *   cluster_app LOG FRAMES [slave]
 * It allocates three blocks of display data of 64 bytes (generated
 * identifiers) and prints "ids A B C".  Every display process appends one
 * line per frame to LOG:
 *   "pipe=P frame=N time=T value=V again=W size=S changed=C"
 * with the frame number, CAVETime, and the first word of the first block
 * read twice 3 ms apart (V and W), its size and its changed flag.
 * A master (or single) node's application process passes value k with
 * 4 * (1 + k % 8) bytes, k = 1, 2, 3, ..., every 2 ms, and calls CAVEExit
 * once FRAMES frames have passed.  A slave tries one pass of its own,
 * which is refused, and waits until the cluster ends it. */
#include "cave/cave.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *logPath;
static int logFile = -1; /* per display process */
static void *block;

static int sizeFor(int value)
{
    return 4 * (1 + value % 8);
}

static int firstWord(void)
{
    int value;
    memcpy(&value, CAVEGetDisplayData(block, NULL), sizeof value);
    return value;
}

static void frame(void)
{
    if (logFile < 0)
        logFile = open(logPath, O_WRONLY | O_APPEND | O_CREAT, 0600);
    int size = -1;
    CAVEGetDisplayData(block, &size);
    int value = firstWord();
    usleep(3000);
    int again = firstWord();
    char line[160];
    int n = snprintf(line, sizeof line, "pipe=%d frame=%d time=%.6f value=%d again=%d size=%d changed=%d\n",
                     CAVEPipeNumber(), CAVEGetFrameNumber(), *CAVETime, value, again, size,
                     CAVEDisplayDataChanged(block));
    /* One write per line: lines of several processes never mix. */
    if (write(logFile, line, n) != n)
        CAVEPrintf("log write failed\n");
}

int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, NULL);
    if (argc < 3) {
        fprintf(stderr, "usage: cluster_app LOG FRAMES [slave]\n");
        return 2;
    }
    logPath = argv[1];
    int frames = atoi(argv[2]);
    int slave = argc > 3 && strcmp(argv[3], "slave") == 0;
    block = CAVEAllocDisplayData(64);
    void *second = CAVEAllocDisplayData(64);
    void *third = CAVEAllocDisplayData(64);
    CAVEPrintf("ids %d %d %d\n", CAVEGetDisplayDataID(block), CAVEGetDisplayDataID(second),
               CAVEGetDisplayDataID(third));
    CAVEFrameFunction(frame, 0);
    CAVEInit();
    if (slave) {
        CAVEPassDisplayData(block, 0); /* refused: slaves receive passes */
        for (;;)
            pause();
    }
    for (int value = 1; CAVEGetFrameNumber() < frames; value++) {
        memcpy(block, &value, sizeof value);
        CAVEPassDisplayData(block, sizeFor(value));
        CAVEUSleep(2000);
    }
    CAVEExit();
    return 0;
}
