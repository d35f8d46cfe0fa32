/*
 * The CAVE interface: the public header of the Kavrel VR display framework.
 *
 * An application configures the framework (CAVEConfigure), registers its
 * callbacks (CAVEInitApplication, CAVEFrameFunction, CAVEDisplay), starts the
 * display processes (CAVEInit) and ends them again (CAVEExit).  Everything
 * here is usable from C and from C++.
 */
#ifndef KAVREL_CAVE_H
#define KAVREL_CAVE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Codes shared by the interface and the configuration                      */
/* ------------------------------------------------------------------------ */

/* Eyes. */
#define CAVE_LEFT_EYE 3
#define CAVE_RIGHT_EYE 4
#define CAVE_BOTH_EYES 91

/* Walls 1 to 41; 15 to 17 are the simulator views. */
#define CAVE_FRONT_WALL 1
#define CAVE_FLOOR_WALL 2
#define CAVE_RIGHT_WALL 3
#define CAVE_LEFT_WALL 4
#define CAVE_CEILING_WALL 5
#define CAVE_BACK_WALL 6
#define CAVE_SIMULATOR 15
#define CAVE_SIMULATOR1 16
#define CAVE_SIMULATOR2 17
#define CAVE_NUM_WALL_IDS 42 /* per-wall arrays: slot 0 belongs to no wall */

/* Units. */
#define CAVE_FEET 86
#define CAVE_METERS 87
#define CAVE_INCHES 88
#define CAVE_CENTIMETERS 89
#define CAVE_MILLIMETERS 90

/* Coordinate frames. */
#define CAVE_ROOM_FRAME 84
#define CAVE_WORLD_FRAME 85

/* Projection types. */
#define CAVE_WALL_PROJECTION 108
#define CAVE_HMD_PROJECTION 109

/* Process types (CAVEProcessType). */
#define CAVE_APP_PROCESS 103
#define CAVE_DISPLAY_PROCESS 104
#define CAVE_TRACKER_PROCESS 105
#define CAVE_NETWORK_PROCESS 106
#define CAVE_DISTRIB_PROCESS 107

/* Unique indices (CAVEUniqueIndex) of the processes that are not display
 * processes; a display process answers its pipe number. */
#define CAVE_APP_INDEX 41
#define CAVE_TRACKER_INDEX 42
#define CAVE_NETWORK_INDEX 43
#define CAVE_DISTRIB_INDEX 44
#define CAVE_MAX_PROCESSES 45

/* Callback types of CAVEAddCallback. */
#define CAVE_DISPLAY_CALLBACK 92
#define CAVE_INIT_CALLBACK 93
#define CAVE_FRAME_CALLBACK 94
#define CAVE_NETADDUSER_CALLBACK 95
#define CAVE_NETDELETEUSER_CALLBACK 96
#define CAVE_NETAPPDATA_CALLBACK 97

/* Option codes of CAVESetOption. */
#define CAVE_SHMEM_SIZE 52
#define CAVE_SHMEM_ADDRESS 53
#define CAVE_NET_UPDATELOCALDATA 56
#define CAVE_NET_NUMBUFFERS 55
#define CAVE_NET_BUFFERSIZE 54
#define CAVE_PROJ_USEWINDOW 45
#define CAVE_PROJ_USEMODELVIEW 110
#define CAVE_PROJ_INCLUDENAVIGATION 116
#define CAVE_TRACKER_SIGNALRESET 46
#define CAVE_DIST_NETWORKSLAVE 47
#define CAVE_SHMEM_PRIORITY 48
#define CAVE_GL_STENCILSIZE 49
#define CAVE_GL_ACCUMSIZE 50
#define CAVE_SCRAMNET_ARENASIZE 51
#define CAVE_SIM_DRAWWAND 111
#define CAVE_SIM_DRAWOUTLINE 112
#define CAVE_SIM_DRAWUSER 113
#define CAVE_SIM_DRAWTIMING 114
#define CAVE_SIM_VIEWMODE 115
#define CAVE_SIM_SPARE 118
#define CAVE_NUM_OPTIONS 14

/* ------------------------------------------------------------------------ */
/* Lifecycle and callbacks                                                  */
/* ------------------------------------------------------------------------ */

/* A callback is called with exactly five pointer-width argument words; a
 * function that declares fewer parameters simply ignores the rest.  Cast an
 * application function with CAVECallbackFun when its type differs. */
typedef void (*CAVECALLBACK)();
typedef intptr_t CAVEArg;
#define CAVECallbackFun(f) ((CAVECALLBACK)(f))

extern const char *CAVEVersion;

void CAVEConfigure(int *argc, char **argv, char **appdefaults);
void CAVEInit(void);
void CAVEExit(void);
void CAVEHalt(void);

void CAVEInitApplication(CAVECALLBACK fn, int count, ...);
void CAVEFrameFunction(CAVECALLBACK fn, int count, ...);
void CAVEDisplay(CAVECALLBACK fn, int count, ...);
void CAVEStopApplication(CAVECALLBACK fn, int count, ...);
void CAVEAddCallback(int type, CAVECALLBACK fn, void *data);

int CAVEProcessType(void);
int CAVEUniqueIndex(void);
int CAVEProcessID(void);
int CAVEThreadID(void);
int CAVEPipeNumber(void);
int CAVENumPipes(void);
int CAVEMasterWall(void);
int CAVEMasterDisplay(void);
int CAVEGetFrameNumber(void);
float CAVEGetTime(void);
void CAVEUSleep(int microseconds);
void CAVESleep(float seconds);
int CAVEPrintf(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
int CAVEFPrintf(FILE *stream, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
int CAVENewID(void);
void CAVETerminate(int status);
void CAVEIsolateProcessor(const char *cpu);
int CAVEButtonChange(int button);
void CAVESetOption(int code, int value);

/* Synchronisation offered to applications. */
void CAVEDisplayBarrier(void);
void CAVEDisplaySync(void);

/* Wall and eye being drawn (display processes), time and frame rate. */
extern int CAVEWall;
extern int CAVEEye;
extern float *CAVETime;
extern float *CAVEFramesPerSecond;

/* ------------------------------------------------------------------------ */
/* Shared memory, read/write locks and shared heaps                         */
/* ------------------------------------------------------------------------ */

/* Read/write lock in shared memory (12 bytes); readers are preferred. */
typedef struct CAVE_LOCK_ST {
    int Guard;     /* lock protecting Readers */
    int WriteLock; /* held by a writer, or on behalf of all readers */
    int Readers;   /* readers holding the lock */
} CAVE_LOCK_ST;
typedef CAVE_LOCK_ST *CAVELOCK;

CAVELOCK CAVENewLock(void);
void CAVEFreeLock(CAVELOCK lock);
void CAVESetReadLock(CAVELOCK lock);
void CAVEUnsetReadLock(CAVELOCK lock);
void CAVESetWriteLock(CAVELOCK lock);
void CAVEUnsetWriteLock(CAVELOCK lock);

void *CAVEUserSharedMemory(int size);
void CAVEDeleteUserSharedMemory(void *heap);
void CAVEArenaMallocInit(void *heap, int size);
void *CAVEArenaMalloc(unsigned int size, void *heap);
void CAVEArenaFree(void *p, void *heap);
void CAVEArenaCleanup(void *heap);
void *CAVEMalloc(int size);
void CAVEFree(void *p);

/* ------------------------------------------------------------------------ */
/* Devices                                                                  */
/* ------------------------------------------------------------------------ */
/* DEVICES SECTION: device codes, CAVEgetbutton, CAVEgetvaluator. */

/* ------------------------------------------------------------------------ */
/* Sensor and controller records                                            */
/* ------------------------------------------------------------------------ */
/* SENSORS SECTION: CAVE_SENSOR_ST, CAVE_CONTROLLER_ST, CAVESensor1,
 * CAVESensor2, CAVEController. */

/* ------------------------------------------------------------------------ */
/* Configuration                                                            */
/* ------------------------------------------------------------------------ */
/* CONFIGURATION SECTION: the configuration record, CAVEConfig, CAVEWallID,
 * CAVEWallName. */

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_H */
