/*
 * The frame loop of the display processes, their per-channel drawing state,
 * frame timing and the between-frame update of the master display process.
 */
#ifndef KAVREL_CAVE_DISPLAY_H
#define KAVREL_CAVE_DISPLAY_H

#include "cave/cave.clock.h"
#include "cave/cave.pipes.h"

#ifdef __cplusplus
extern "C" {
#endif

void CAVEComputeFrameRate(void);
void CAVEUpdateSharedMem(void);
void CAVECommonDisplayUpdate(CAVE_ROOT_ST *root);

/* The frame loop of a display process, and of the dummy display process
 * when no pipe is active; neither returns. */
void CAVEDisplayLoop(void);
void CAVEDummyDisplayLoop(void);
/* The frame loop of a display process on a cluster node (Distribution
 * set): frames in step with every node, on the master's frame data. */
void CAVEDistribDisplayLoop(void);
void CAVESelectAllBuffers(CAVE_PIPE_ST *pipe);
void CAVESelectBuffer(CAVE_CHANNEL_ST *channel);
void CAVEPostDraw(CAVE_CHANNEL_ST *channel);
void CAVEDrawViewmask(const CAVE_VIEWMASK_ST *mask);
/* Closes the window, runs the exit commands, reports and ends the process. */
void CAVEQuitChild(int status);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_DISPLAY_H */
