/*
 * Channels (one wall for one eye), pipes (one display process and its
 * window), view masks, and the start-up of the display processes.  Pipe and
 * channel records are process memory, built in the configuring process
 * before any fork.
 */
#ifndef KAVREL_CAVE_PIPES_H
#define KAVREL_CAVE_PIPES_H

#include "cave/cave.root.h"

#ifdef __cplusplus
extern "C" {
#endif

void CAVEGetStereoFlag(CAVE_ROOT_ST *root);
void CAVEInitPipes(CAVE_ROOT_ST *root);
int CAVECountChannels(CAVE_ROOT_ST *root);
void CAVEInitChannelData(CAVE_ROOT_ST *root, CAVE_CHANNEL_ST *channel, int wall, int eye);
/* Gives channel i the pipe number pipeOf[i]; returns the number of pipes. */
int CAVEAssignPipeNumbers(const CAVE_CHANNEL_ST *channels, int n, int *pipeOf);
void CAVEInitPipeData(CAVE_PIPE_ST *pipe, int number, const CAVE_CHANNEL_ST *channels, int n,
                      const int *pipeOf);

/* Polygon and vertex counts above these are not believed: a view-mask file
 * claiming more is refused rather than allocated. */
#define CAVE_VIEWMASK_MAX_POLYGONS 4096
#define CAVE_VIEWMASK_MAX_VERTICES 65536
/* Reads a view-mask file; null when none opens or it holds no valid mask. */
CAVE_VIEWMASK_ST *CAVELoadViewmask(const char *name);
void CAVEFreeViewmask(CAVE_VIEWMASK_ST *mask);

/* Forks the display processes, one pipe at a time (or the dummy display
 * process when no pipe is active); returns in the application process. */
void CAVEDisplayStart(void);

/* Start-up of a display process: message, environment, wall commands, the
 * StartSema post, geometry and window. */
void CAVEInitGfx(CAVE_PIPE_ST *pipe);
void CAVEIdentifyDisplayProcess(const CAVE_PIPE_ST *pipe);
void CAVERunInitCommands(const CAVE_PIPE_ST *pipe);
void CAVERunExitCommands(const CAVE_PIPE_ST *pipe);
/* Window rectangle covering every wall of the pipe, and the channels'
 * viewports relative to it. */
void CAVEGetPipeGeometry(CAVE_ROOT_ST *root, CAVE_PIPE_ST *pipe);
void CAVEGetWallGeom(CAVE_WALL_DISPLAY_ST *wallDisplay);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_PIPES_H */
