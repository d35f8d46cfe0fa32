/*
 * Small internal utilities of the framework: system-error messages, the
 * word-to-code rows that the
 * configuration and device tables are made of, and which walls are
 * simulator views.
 */
#ifndef KAVREL_CAVE_UTIL_H
#define KAVREL_CAVE_UTIL_H

#include "cave/cave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "prefix: <text of errno>" to standard error, flushed. */
void CAVEPerror(const char *prefix);

/* Writes all size bytes to fd, resuming after interruptions and short
 * writes; 0 when a write fails (errno tells why).  Uses only write(), so it
 * is safe in a signal handler. */
int CAVEWriteAll(int fd, const void *data, size_t size);

/* Opens a file that must be a regular file, with `flags` (O_RDONLY, or
 * O_WRONLY with creation flags) plus O_CLOEXEC.  The open does not block:
 * a FIFO without a peer or a device such as a terminal is refused, not
 * waited on, and a device such as /dev/zero is never read without end.
 * The descriptor, blocking again; or -1 with *why saying what is wrong
 * (the system's error text, or "not a regular file"). */
int CAVEOpenRegular(const char *path, int flags, const char **why);

/* Copies `text` into `out` (of `size` bytes, at least 1) for a message on a
 * terminal: control bytes, DEL, bytes above 127 and the backslash are
 * written as \xHH (the backslash as \\), so a file's text shown in a
 * message cannot move the cursor or recolour the terminal.  Cut, still
 * terminated, where `out` is full; never cuts an escape in two. */
void CAVEEscapeText(const char *text, char *out, size_t size);

/* 1 when every position and angle of the sensor's pose is finite: input
 * from a file, a peer or a daemon with a NaN or infinity in it would poison
 * every projection made from it. */
int CAVESensorPoseFinite(const CAVE_SENSOR_ST *sensor);

/* Why a controller record from a file or a peer cannot be taken (a button
 * or valuator count outside the record, a valuator that is not finite), or
 * null when it can. */
const char *CAVEControllerFault(const CAVE_CONTROLLER_ST *controller);

/* Installs handler for sig with the given sa_flags (SA_RESTART, or 0 to let
 * the signal interrupt blocking calls) and an empty mask. */
void CAVEInstallSignalHandler(int sig, void (*handler)(int), int flags);


/* One row of a value table (configuration words, device names): a word and
 * its code.  Tables end with a row whose Name is null.  Where several words
 * share a code, the first row in table order names the code. */
typedef struct CAVE_TABLE_ENTRY {
    const char *Name;
    int Code;
} CAVE_TABLE_ENTRY;

/* 1 for the walls that are simulator views (15 to 17), else 0. */
static inline int CAVEIsSimulatorWall(int wall)
{
    return wall >= CAVE_SIMULATOR && wall <= CAVE_SIMULATOR2;
}

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_UTIL_H */
