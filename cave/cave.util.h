/*
 * Small internal utilities of the framework: system-error messages, the
 * option words of CAVESetOption, and the word-to-code rows that the
 * configuration and device tables are made of.
 */
#ifndef KAVREL_CAVE_UTIL_H
#define KAVREL_CAVE_UTIL_H

#include "cave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "prefix: <text of errno>" to standard error, flushed. */
void CAVEPerror(const char *prefix);

/* Option words of CAVESetOption, in the order of the option codes' table. */
extern int CAVEOptions[CAVE_NUM_OPTIONS];

/* One row of a value table (configuration words, device names): a word and
 * its code.  Tables end with a row whose Name is null.  Where several words
 * share a code, the first row in table order names the code. */
typedef struct CAVE_TABLE_ENTRY {
    const char *Name;
    int Code;
} CAVE_TABLE_ENTRY;

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_UTIL_H */
