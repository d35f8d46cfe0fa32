/*
 * The daemon tracker and daemon controller: readers of the sensor and
 * controller data that a separate tracker daemon publishes in two System V
 * shared-memory segments.  The framework attaches to the segments (it never
 * creates or removes them), checks every header against the segment's real
 * size before it copies anything, and writes nothing but the tracker
 * segment's command word.  The segments' layout is cave.trackd.layout.h.
 */
#ifndef KAVREL_CAVE_TRACKD_H
#define KAVREL_CAVE_TRACKD_H

#include "cave/cave.root.h"
#include "cave/cave.trackd.layout.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The attached segments of this process, null while not attached.  An
 * attachment made before the fork is inherited by the framework's
 * processes. */
extern CAVE_TRACKD_TRACKER_ST *TrackerHeader;
extern CAVE_TRACKD_CONTROLLER_ST *ControllerHeader;

/* Attaching fails fatally (the message, the system error, CAVETerminate(1))
 * when the segment does not exist, is smaller than its header, cannot be
 * attached for reading and writing, is owned or was created by a user other
 * than this one or root, or is writable by every user. */
void CAVEInitTrackdTracking(CAVE_ROOT_ST *root);
/* The daemon's sensor count, at most CAVE_MAX_SENSORS (a larger one is cut,
 * with a warning). */
int CAVENumTrackdSensors(CAVE_ROOT_ST *root);
/* Copies the daemon's sensors into buffer (CAVE_MAX_SENSORS records) and
 * returns 1.  Without serial tracking it first pauses 10 ms.  A layout that
 * does not fit the segment (stride below a record, records past its end)
 * is reported once and gives no readings until it is repaired.
 * Both readers look once a second whether their daemon still publishes: a
 * daemon whose segment was removed, whose process is gone, or (tracker
 * segment only, which the daemon stamps with every reading) whose segment
 * stood still for 3 seconds is reported once (its last data stay); one that
 * goes on is reported too, and a trusted new segment under the key is
 * attached in place of the old one. */
int CAVEGetTrackdTracking(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *buffer);
/* Writes the reset command once the daemon has finished the previous one,
 * waiting at most 5 seconds; otherwise warns and leaves the pending one.
 * The wait ends at once, without a warning, when the family ends. */
void CAVEResetTrackdTracking(CAVE_ROOT_ST *root);
void CAVEExitTrackdTracking(CAVE_ROOT_ST *root);

/* Waits until the command word is 0, checking it `tries` times with pauses
 * of `pauseMicroseconds` in between, then writes the command: 1.  When the
 * word never became 0, or keepWaiting (when given) said no before a pause,
 * it is left as it is: 0. */
int CAVETrackdSendCommand(uint32_t *commandWord, uint32_t command, int tries, int pauseMicroseconds,
                          int (*keepWaiting)(void));

void CAVEInitTrackdController(CAVE_ROOT_ST *root);
/* Copies at most 32 buttons and 32 valuators and sets the record's counts
 * for this read.  An array that does not fit in the segment is reported
 * once and reads as 0 entries, its slots cleared. */
void CAVEReadTrackdController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller);
/* The daemon's counts, at most 32 each (a larger one is cut, with a warning). */
int CAVENumTrackdButtons(CAVE_ROOT_ST *root);
int CAVENumTrackdValuators(CAVE_ROOT_ST *root);
/* Detaches the controller segment and forgets it. */
void CAVEExitTrackdController(CAVE_ROOT_ST *root);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_TRACKD_H */
