/*
 * Channels (one wall for one eye), pipes (one display process and its
 * window), view masks, and the start-up of the display processes.  Pipe and
 * channel records are process memory, built in the configuring process
 * before any fork.
 */
#ifndef KAVREL_CAVE_PIPES_H
#define KAVREL_CAVE_PIPES_H

#include "cave.main.h"

#ifdef __cplusplus
extern "C" {
#endif

/* View mask: polygons blacked out over a channel, coordinates 0..1 across
 * its viewport. */
typedef struct CAVE_VIEWMASK_ST {
    int NumPolygons;
    int *NumVertices;
    float (**Vertices)[2];
} CAVE_VIEWMASK_ST;

/* One wall drawn for one eye (process memory, built before the fork). */
typedef struct CAVE_CHANNEL_ST {
    int Wall;
    int Eye;
    int XMin, XMax, YMin, YMax; /* viewport, inclusive, GL window coordinates */
    CAVE_VIEWMASK_ST *Viewmask;
    int Colormask; /* bit 1 red, bit 2 green, bit 4 blue */
    int Window;    /* shown in an ordinary window rather than full-screen */
    char *Display; /* DISPLAY=... assignment, or "" */
} CAVE_CHANNEL_ST;

/* One display process and its window (process memory). */
typedef struct CAVE_PIPE_ST {
    int Number;
    int NumChannels;
    CAVE_CHANNEL_ST *Channels;
    int X, Y; /* left edge, and bottom edge measured from the screen bottom */
    int Width, Height;
    int Window;
    char *Display;
    int Master;
} CAVE_PIPE_ST;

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
