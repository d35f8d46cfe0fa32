/*
 * The root record and the records every floor reads through it: flags,
 * callbacks, process types, the shared frame record with its projection
 * records, the pipe and channel records; the process table, and the calls
 * that fork into, release and end the family.
 */
#ifndef KAVREL_CAVE_ROOT_H
#define KAVREL_CAVE_ROOT_H

#include "cave/cave.h"
#include "cave/cave.ipc.h"

#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CAVE_CONFIG_ST;
struct CAVE_SENSOR_ST;
struct CAVE_CONTROLLER_ST;
struct CAVE_SIM_ST;
struct CAVE_TRACKER_ST;
struct CAVE_DISTRIB_ST;
struct CAVE_SCRAMNET_MALLOC_ST;
struct CAVE_NET_ST;
struct CAVE_PIPE_ST;
struct CAVE_CHANNEL_ST;

/* Shared flags, in the IPC arena. */
typedef struct CAVE_SYNC_ST {
    volatile int Initialized; /* set by the last step of CAVEInit */
    volatile int Quit;        /* set by CAVEHalt; every framework loop ends */
} CAVE_SYNC_ST;

/* A callback and the five argument words it is always called with. */
typedef struct CAVE_CALLBACK_ST {
    CAVECALLBACK Function;
    CAVEArg Args[5];
} CAVE_CALLBACK_ST;

/* First word is the process type of the process holding the copy. */
typedef struct CAVE_PROCESS_ST {
    int Type;
} CAVE_PROCESS_ST;

#define CAVE_PROJECTION_WORDS 28
#define CAVE_FRAME_DATA_BYTES 2312

/* Projection record of one wall and eye: fixed screens keep their size, axes
 * and rotation; head-mounted screens their distance, edges and rotation.
 * Rotation matrices are column-major, as OpenGL takes them. */
typedef struct CAVE_PROJECTION_ST {
    int Type; /* CAVE_WALL_PROJECTION, or the configured head-mounted type */
    union {
        struct {
            float Width, Height;
            float Right[3], Up[3], Normal[3];
            float Rotation[16];
        } Screen;
        struct {
            float Distance, Left, Right, Bottom, Top;
            float Rotation[16];
        } HMD;
    };
} CAVE_PROJECTION_ST;
CAVE_STATIC_ASSERT(sizeof(CAVE_PROJECTION_ST) == CAVE_PROJECTION_WORDS * 4, "projection record is 28 words");

/* Shared frame record, in the IPC arena. */
typedef struct CAVE_SHARED_ST {
    int NumPipes;
    struct CAVE_PIPE_ST *Pipes; /* process memory, built before the fork */
    int MasterWall;
    CAVESema StartSema;       /* initial value 0 */
    CAVESema CallbackMutex;   /* initial value 1 */
    CAVESema CallbackHandoff; /* initial value 0 */
    CAVEBarrier DrawBarrier;
    CAVEBarrier FrameBarrier;
    CAVESema ExitLock; /* guards ExitCount */
    volatile int ExitCount;
    CAVESema SyncSema; /* initial value 0, released once per frame */
    CAVE_PROJECTION_ST WallProjections[CAVE_NUM_WALL_IDS][2]; /* left eye first */
    unsigned char FrameData[CAVE_FRAME_DATA_BYTES];
    float HalfIOD;
    volatile int FrameNumber;
    int Stereo;
} CAVE_SHARED_ST;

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

/* Root record: process memory, built before the first fork, so every
 * process holds a copy whose pointers into shared memory are valid. */
typedef struct CAVE_ROOT_ST {
    struct CAVE_CONFIG_ST *Config;
    CAVE_SYNC_ST *Sync;
    int NumSensors;
    struct CAVE_SENSOR_ST **Sensor;
    struct CAVE_CONTROLLER_ST *Controller;
    float *Time;
    float *FramesPerSecond;
    CAVE_IPC_ST *Ipc;
    CAVE_SHARED_ST *Shared;
    struct CAVE_SIM_ST *Sim;
    struct CAVE_TRACKER_ST *Tracker;
    struct CAVE_DISTRIB_ST *Distrib;
    struct CAVE_SCRAMNET_MALLOC_ST *ScramnetMalloc;
    CAVE_MALLOC_ST *Malloc;
    struct CAVE_NET_ST *Net;
    int CurrentWall;
    int CurrentEye;
    struct CAVE_PIPE_ST *CurrentPipe;
    struct CAVE_CHANNEL_ST *CurrentChannel;
    CAVE_PROCESS_ST *Process;
} CAVE_ROOT_ST;

extern CAVE_ROOT_ST *CAVEptr;
extern CAVE_SYNC_ST *CAVESync;
extern CAVE_CALLBACK_ST *CAVEDisplay_fn;
extern CAVE_CALLBACK_ST *CAVEDisplayInit_fn;
extern CAVE_CALLBACK_ST *CAVEFrame_fn;
extern struct timeval *CAVEStartTime;
extern pid_t forkPID[CAVE_MAX_PROCESSES];

/* Resets the shared flags, callbacks, time and frame rate and fills the
 * projection records (the last step of CAVEConfigure). */
void CAVEInitVariables(void);

/* Calls a callback record's function with its five argument words. */
void CAVECallCallback(const CAVE_CALLBACK_ST *callback);

/* Forks a framework process of the given type and records it in
 * forkPID[slot] before its end can be noticed: a child that dies at once is
 * still known as the family's.  In the child the process joins the family's
 * liveness count, the process type is set, the application's exit handlers
 * no longer apply, and the child halts the family by itself when the
 * application process dies or when it receives SIGTERM, SIGINT or SIGHUP
 * (the last two unless the application ignores them).  Returns as fork
 * does. */
pid_t CAVEForkProcess(int type, int slot);

/* Ends the family: sets the quit flag, which ends every framework loop at
 * its next boundary, runs the release actions, and removes every registered
 * semaphore, which releases processes blocked on one (their failing waits
 * are silent once quit is set); in the application process it then
 * continues stopped children, so they see the flag.  Async-signal-safe. */
void CAVEReleaseFamily(void);

/* Releases the family and, in the application process, runs the
 * application-end actions: the way the application process ends the family
 * when it ends without a halt (a fatal error, a signal, a broken family).
 * Async-signal-safe. */
void CAVEEndFamily(void);

/* Adds an action of a floor above to every release of the family (in any
 * process) or to the application process's end.  Actions must be
 * async-signal-safe and are installed before the first fork, so every
 * member holds them; adding one twice keeps one. */
void CAVEOnFamilyRelease(void (*action)(void));
void CAVEOnApplicationEnd(void (*action)(void));

/* Sends SIGCONT to every framework child of the process table: a stopped
 * child would otherwise keep its segments and window for ever. */
void CAVEContinueChildren(void);

/* Which inherited dispositions of SIGTERM, SIGINT and SIGHUP the stop
 * handler leaves alone: the application process keeps every signal it
 * handles or ignores itself; a framework child replaces the application's
 * handlers (they belong to the application's process) but keeps what the
 * application ignores, so that a family started with an ignored interrupt
 * or hang-up ignores it throughout. */
#define CAVE_KEEP_HANDLED_OR_IGNORED 0
#define CAVE_KEEP_IGNORED 1
void CAVEInstallStopHandlers(void (*handler)(int), int keep);

/* Pid of the application process of this family. */
extern pid_t CAVEApplicationPid;

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_ROOT_H */
