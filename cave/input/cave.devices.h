/*
 * Device states: the live and the per-frame arrays that CAVEgetbutton and
 * CAVEgetvaluator read, and the dial box words.
 */
#ifndef KAVREL_CAVE_DEVICES_H
#define KAVREL_CAVE_DEVICES_H

#include "cave/cave.root.h"
#include "cave/cave.codes.h"
#include "cave/cave.util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device states in the IPC arena, CAVE_NUM_DEVICES words each: CAVEdev holds
 * the live states as events are read; CAVESaveddev the snapshot taken from it
 * once per frame, which CAVEgetbutton and CAVEgetvaluator read. */
extern int *CAVEdev;
extern int *CAVESaveddev;

/* The dial and button box's event types and its device handle (IPC arena);
 * the handle is meaningful only in the process that opened the box. */
typedef struct CAVE_DIALBOX_ST {
    int DialEventType;
    int ButtonPressEventType;
    int ButtonReleaseEventType;
    void *Device;
} CAVE_DIALBOX_ST;
extern CAVE_DIALBOX_ST *CAVEDialBox;

/* Allocates the device state arrays and the dial-box words. */
void CAVEAllocOpenGLShmem(CAVE_ROOT_ST *root);

/* Live state of a key or button from its press (down 1) or release (down 0)
 * event, in the process that reads the events.  A release that comes before
 * any snapshot has shown its press is held back until the next snapshot has
 * shown it: a click or key tap shorter than a frame is down in one snapshot
 * and up in the next, so whoever reads the snapshots sees exactly one press.
 * Codes outside the arrays are ignored. */
void CAVESetLiveButton(int device, int down);

/* Copies the live states into the snapshot (once per frame, between frames). */
void CAVESaveDevice(void);
/* Cluster frame data: copy the live states out to a buffer of
 * CAVE_NUM_DEVICES words, and such a buffer into the snapshot.  Each is a
 * snapshot for the releases CAVESetLiveButton held back: they apply to the
 * live states after the copy. */
void CAVEDistribGetDevice(int *buffer);
void CAVEDistribSaveDevice(const int *buffer);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_DEVICES_H */
