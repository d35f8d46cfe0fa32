/*
 * Small internal utilities of the framework: system-error messages, the
 * option words of CAVESetOption, the word-to-code rows that the
 * configuration and device tables are made of, and which walls are
 * simulator views.
 */
#ifndef KAVREL_CAVE_UTIL_H
#define KAVREL_CAVE_UTIL_H

#include "cave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "prefix: <text of errno>" to standard error, flushed. */
void CAVEPerror(const char *prefix);

/* Writes all size bytes to fd, resuming after interruptions and short
 * writes; 0 when a write fails (errno tells why).  Uses only write(), so it
 * is safe in a signal handler. */
int CAVEWriteAll(int fd, const void *data, size_t size);

/* Option words of CAVESetOption, in the order of the option codes' table. */
extern int CAVEOptions[CAVE_NUM_OPTIONS];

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
