/*
 * Per-node swap log: the cluster's health record.  Every node's master
 * display process records when it swapped each frame and, for every frame
 * data message from the master, the master's frame time and the local time
 * of its arrival.  From these the skew tool places every node's swaps on the
 * master's clock and measures how far apart the nodes swapped.
 *
 * The log is written only when the environment variable CAVE_SWAPLOG names
 * an existing directory; the file there is "swaps.node<N>".  It is created
 * new (never an existing file, never through a link), written in whole
 * buffers without allocation per frame, and stops growing at
 * CAVE_SWAPLOG_MAX_RECORDS records.
 *
 * The file's layout, shared with the skew tool, is cave.swaplog.layout.h.
 */
#ifndef KAVREL_CAVE_SWAPLOG_H
#define KAVREL_CAVE_SWAPLOG_H

#include "cave/cave.swaplog.layout.h"

#ifdef __cplusplus
extern "C" {
#endif

void CAVESwapLogOpen(int nodeID);
void CAVESwapLogFrameData(float masterTime, double localTime);
void CAVESwapLogSwap(int frame, double localTime);
void CAVESwapLogClose(void);

#ifdef __cplusplus
}
#endif

#endif
