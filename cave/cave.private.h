/*
 * Framework-internal records and calls shared by the sources of cave/.
 * Applications include only cave.h; tests and benchmarks of the framework
 * include this header as well.
 */
#ifndef KAVREL_CAVE_PRIVATE_H
#define KAVREL_CAVE_PRIVATE_H

#include "cave.h"

#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* IPC handles                                                              */
/* ------------------------------------------------------------------------ */

/* A semaphore or a lock is the identifier of a System V semaphore set that
 * holds one semaphore; 0 means "none". */
typedef int CAVESema;

/* Barrier for a known number of processes (16 bytes, in the IPC arena). */
typedef struct CAVE_BARRIER_ST {
    CAVESema EntryLock;   /* serialises arrivals */
    CAVESema ReleaseSema; /* arrivals wait on it, initial value 0 */
    CAVESema ReleaseLock; /* releases waiters one at a time */
    int Count;            /* processes waiting in the barrier */
} CAVE_BARRIER_ST;
typedef CAVE_BARRIER_ST *CAVEBarrier;

/* Handle of the IPC arena (process memory). */
typedef struct CAVE_IPC_ST {
    int ShmId;  /* System V identifier of the segment */
    char *Base; /* attach address, the same in every process */
    size_t Size;
    char *Next; /* first unallocated byte */
} CAVE_IPC_ST;

/* The framework's shared heap behind CAVEMalloc (process memory). */
typedef struct CAVE_MALLOC_ST {
    int Size;   /* heap size in bytes */
    void *Heap; /* heap handle (the arena address) */
} CAVE_MALLOC_ST;

/* ------------------------------------------------------------------------ */
/* Root record, shared flags, callbacks, shared frame record                */
/* ------------------------------------------------------------------------ */

struct CAVE_CONFIG_ST;
struct CAVE_SENSOR_ST;
struct CAVE_CONTROLLER_ST;
struct CAVE_PIPE_ST;
struct CAVE_CHANNEL_ST;
struct CAVE_SIM_ST;
struct CAVE_TRACKER_ST;
struct CAVE_DISTRIB_ST;
struct CAVE_SCRAMNET_MALLOC_ST;
struct CAVE_NET_ST;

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
    float WallProjections[CAVE_NUM_WALL_IDS][2][CAVE_PROJECTION_WORDS];
    unsigned char FrameData[CAVE_FRAME_DATA_BYTES];
    float HalfIOD;
    volatile int FrameNumber;
    int Stereo;
} CAVE_SHARED_ST;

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
extern int CAVEOptions[CAVE_NUM_OPTIONS];

/* Lifecycle internals. */
void CAVEInitVariables(void);
float CAVEGetFrameTime(void);
void CAVEComputeFrameRate(void);
void CAVEUpdateSharedMem(void);
void CAVECommonDisplayUpdate(CAVE_ROOT_ST *root);
void CAVEDummyDisplayLoop(void);
void CAVEDisplayStart(void);

/* Prints "prefix: <text of errno>" to standard error, flushed. */
void CAVEPerror(const char *prefix);

/* ------------------------------------------------------------------------ */
/* IPC primitives (the root record comes first; only the arena uses it)     */
/* ------------------------------------------------------------------------ */

void CAVEipcInit(CAVE_ROOT_ST *root, unsigned int size);
void CAVEipcCleanup(CAVE_ROOT_ST *root);
void *CAVEipcCalloc(CAVE_ROOT_ST *root, unsigned int count, unsigned int size);
void CAVEipcFree(CAVE_ROOT_ST *root, void *p);

CAVESema CAVEipcNewSema(CAVE_ROOT_ST *root, int initial);
void CAVEipcFreeSema(CAVE_ROOT_ST *root, CAVESema sema);
int CAVEipcSemaVal(CAVE_ROOT_ST *root, CAVESema sema);
void CAVEipcPSema(CAVE_ROOT_ST *root, CAVESema sema);
void CAVEipcVSema(CAVE_ROOT_ST *root, CAVESema sema);

CAVESema CAVEipcNewLock(CAVE_ROOT_ST *root);
void CAVEipcFreeLock(CAVE_ROOT_ST *root, CAVESema lock);
void CAVEipcSetLock(CAVE_ROOT_ST *root, CAVESema lock);
void CAVEipcUnsetLock(CAVE_ROOT_ST *root, CAVESema lock);

CAVEBarrier CAVEipcNewBarrier(CAVE_ROOT_ST *root);
void CAVEipcFreeBarrier(CAVE_ROOT_ST *root, CAVEBarrier b);
void CAVEipcBarrier(CAVE_ROOT_ST *root, CAVEBarrier b, int n);
void CAVEipcBreakBarrier(CAVE_ROOT_ST *root, CAVEBarrier b);

void CAVEMallocInit(CAVE_ROOT_ST *root);
void CAVEMallocCleanup(CAVE_ROOT_ST *root);

/* Ownership registry.  Every semaphore set and every heap segment that the
 * framework creates is recorded in a table behind the IPC arena, so that any
 * surviving process of the family (not only the one that created an object)
 * can remove all of them when the family ends abnormally.  Removal is
 * async-signal-safe: it only issues semctl/shmctl calls. */
void CAVEipcRemoveAll(void);

/* ------------------------------------------------------------------------ */
/* Word-to-code tables                                                      */
/* ------------------------------------------------------------------------ */

/* One row of a value table (configuration words, device names): a word and
 * its code.  Tables end with a row whose Name is null.  Where several words
 * share a code, the first row in table order names the code. */
typedef struct CAVE_TABLE_ENTRY {
    const char *Name;
    int Code;
} CAVE_TABLE_ENTRY;

/* Configuration debug level: 0 off, 1 brief (the default), 2, 3 verbose. */
extern int CAVEConfigDebugLevel;

/* IPC ITEMS SECTION: further IPC internals. */

/* DEVICES SECTION: device state arrays and internal device calls. */

/* TRACKER SECTION: tracker record and initialisation. */

/* CONFIGURATION SECTION: internal configuration calls. */

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_PRIVATE_H */
