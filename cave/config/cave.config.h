/*
 * Configuration internals: value tables, the keyword table and its word
 * readers, the sources (files, application lines, command line), the
 * post-processing and the printout of the configuration record.
 */
#ifndef KAVREL_CAVE_CONFIG_H
#define KAVREL_CAVE_CONFIG_H

#include "cave/cave.h"
#include "cave/cave.codes.h"
#include "cave/cave.util.h"

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration debug level: 0 off, 1 brief (the default), 2, 3 verbose. */
extern int CAVEDebugConfig;

/* Value tables of the configuration words, each ending with a null Name. */
extern const CAVE_TABLE_ENTRY wallname_table[];
extern const CAVE_TABLE_ENTRY trackertype_table[];
extern const CAVE_TABLE_ENTRY trackerbaud_table[];
extern const CAVE_TABLE_ENTRY displaymode_table[];
extern const CAVE_TABLE_ENTRY controller_table[];
extern const CAVE_TABLE_ENTRY units_table[];
extern const CAVE_TABLE_ENTRY CAVEunitlabel_table[];
extern const CAVE_TABLE_ENTRY birdsHemisphere_table[];
extern const CAVE_TABLE_ENTRY distribution_table[];
extern const CAVE_TABLE_ENTRY wallEyes_table[];
extern const CAVE_TABLE_ENTRY network_table[];
extern const CAVE_TABLE_ENTRY syncbirds_table[];
extern const CAVE_TABLE_ENTRY projType_table[];

/* 1 when a cluster transport's base port leaves the ports of all its
 * connections (base to base + 3) within 1 to 65535. */
int CAVEDistribBasePortUsable(long long base);

/* Record defaults and the simulator options. */
void CAVEConfigSetDefaults(CAVE_CONFIG_ST *record);
void CAVEConfigSetDefaultSimControls(CAVE_CONFIG_ST *record);
void CAVEConfigSetSimulatorOptions(CAVE_CONFIG_ST *record);
/* Frees every string the record owns and sets the pointers to null (for a
 * record that is discarded, such as a test's). */
void CAVEConfigFreeStrings(CAVE_CONFIG_ST *record);

/* Longest word looked up in a table; longer words are cut. */
#define CAVE_CONFIG_WORD_MAX 255

/* One keyword word.  A row either reads one argument kind into the record
 * field at Offset (Read, with Table for table words) or runs a parser of its
 * own on the whole record (Parse).  "tracking" has neither. */
typedef struct CAVE_CONFIG_KEYWORD {
    const char *Name;
    int Code;
    void (*Read)(char *argument, void *field, const CAVE_TABLE_ENTRY *table);
    size_t Offset;
    const CAVE_TABLE_ENTRY *Table;
    void (*Parse)(char *argument, CAVE_CONFIG_ST *record);
} CAVE_CONFIG_KEYWORD;
extern const CAVE_CONFIG_KEYWORD config_keyword[]; /* ends with a null Name */

/* Keyword word to keyword code, 0 when it is no keyword (any case). */
int CAVEConfigParseKeyword(const char *word);
/* Applies one configuration line; the argument text is split in place. */
void CAVEConfigProcessOption(const char *keyword, int code, char *argument,
                             CAVE_CONFIG_ST *record);

/* Word readers.  A cursor is the address of a text pointer; each call takes
 * the next word (ended in place) and moves the cursor past it. */
char *NextToken(char **cursor);
int CAVEConfigGetStringID(const char *text, const CAVE_TABLE_ENTRY *table);
int CAVEConfigGetFlag(char **cursor);
int CAVEConfigGetInt(char **cursor);
double CAVEConfigGetFloat(char **cursor);
char *CAVEConfigGetString(char **cursor);
float CAVEConfigGetMeasure(char **cursor);
void CAVEConfigGetMeasureVector(char **cursor, float *values, int n);
void CAVEConfigScaleVector(float *values, int n, float factor);
void CAVEConfigGetRotation(char **cursor, float rotation[4]);
void CAVEConfigGetMatrixFromRotation(const float rotation[4], float matrix[3][3]);
void CAVEConfigGetRotationMatrix(char **cursor, float matrix[3][3]);

/* Per-keyword parsers: argument text and record. */
void CAVEConfigGetWalls(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetWallDisplay(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetWallEyes(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetInitCommand(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetExitCommand(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetViewport(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetViewportMask(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetColormask(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetProjectionData(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetProjectionCorners(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetSimulatorControls(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetControllerButtons(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetControllerValuators(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetBirdsSensors(char *text, CAVE_CONFIG_ST *record);
void CAVEConfigGetActiveSensors(char *text, CAVE_CONFIG_ST *record);
/* Puts NAME=value (a final newline removed) into the environment. */
void CAVEConfigSetenv(char *text);
/* Lower-cases a text in place. */
void CAVEstrlower(char *text);

/* Opens a file for reading without blocking on a FIFO or device: only a
 * regular file opens, so a name such as /dev/zero cannot hang a reader.
 * Fills *info; null when the file cannot be opened or is not regular. */
FILE *CAVEOpenRegularFile(const char *path, struct stat *info);

/* Reads one configuration file into the record; 1 when it could be opened. */
int CAVELoadConfigurationFile(const char *path, CAVE_CONFIG_ST *record);
/* Newly allocated "<framework home>/<path>"; the caller frees it. */
char *CAVEFullPathName(const char *path);

/* The whole configuration: defaults, files, application lines, command line,
 * post-processing and printout.  argc/argv and appdefaults may be null. */
void CAVEConfigurationInit(int *argc, char **argv, char **appdefaults, CAVE_CONFIG_ST *record);
/* Applies "-keyword argument" pairs and removes them from the vector. */
void CAVEConfigProcessCommandLine(int *argc, char **argv, CAVE_CONFIG_ST *record);
/* Post-processing, in order: sanity check, undefined values, projection
 * data, units, eyes. */
void CAVEConfigPostProcess(CAVE_CONFIG_ST *record);
void CAVEConfigSanityCheck(CAVE_CONFIG_ST *record);
void CAVEConfigSetUndefinedValues(CAVE_CONFIG_ST *record);
void CAVEConfigProcessProjectionData(CAVE_CONFIG_ST *record);
void CAVEConfigGetCanonicalProjections(CAVE_CONFIG_ST *record);
/* p becomes p.CAVERotation + CAVETranslation (p a row vector). */
void CAVEConfigTransformProjectionVertex(float point[3], const CAVE_CONFIG_ST *record);
void CAVEConfigAdjustUnits(CAVE_CONFIG_ST *record);
void CAVEConfigCheckEyes(CAVE_CONFIG_ST *record);

/* Configuration files nest ("caveconfig") at most this deep; a file that is
 * already being read is never read again inside itself. */
#define CAVE_CONFIG_MAX_INCLUDE_DEPTH 16
/* Command hook: while 0, configuration lines that run shell commands or change
 * the environment ("exec", "setenv", "putenv") are skipped.  Defaults to 1;
 * the configuration fuzzer clears it. */
extern int CAVEConfigAllowCommands;

/* Printout of the record: brief form, full form. */
void CAVEPrintConfigurationBrief(const CAVE_CONFIG_ST *record);
void CAVEPrintConfiguration(const CAVE_CONFIG_ST *record);
/* First word of a value table whose code is the given one, "bogus" if none. */
const char *CAVEDebugConfigKeyword(int code, const CAVE_TABLE_ENTRY *table);
/* "y" for a non-zero flag, "n" for 0. */
const char *CAVEDebugConfigBoolean(int flag);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_CONFIG_H */
