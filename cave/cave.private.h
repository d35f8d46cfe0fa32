/*
 * Framework-internal records and calls shared by the sources of cave/.
 * Applications include only cave.h; tests and benchmarks of the framework
 * include this header as well.
 */
#ifndef KAVREL_CAVE_PRIVATE_H
#define KAVREL_CAVE_PRIVATE_H

#include "cave.h"

#include <sys/stat.h>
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
struct CAVE_SIM_ST;
struct CAVE_TRACKER_ST;
struct CAVE_DISTRIB_ST;
struct CAVE_SCRAMNET_MALLOC_ST;
struct CAVE_NET_ST;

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

/* Calls a callback record's function with its five argument words. */
void CAVECallCallback(const CAVE_CALLBACK_ST *callback);

/* Forks a framework process of the given type.  In the child the process
 * joins the family's liveness count, the process type is set, the
 * application's exit handlers no longer apply, and the child halts the
 * family by itself when the application process dies or when it receives
 * SIGTERM, SIGINT or SIGHUP (the last two unless the application ignores
 * them).  Returns as fork does. */
pid_t CAVEForkProcess(int type);

/* Ends the family: sets the quit flag, which ends every framework loop at
 * its next boundary, and removes every registered semaphore, which releases
 * processes blocked on one (their failing waits are silent once quit is
 * set).  Async-signal-safe. */
void CAVEReleaseFamily(void);

/* Pid of the application process of this family. */
extern pid_t CAVEApplicationPid;

#define CAVE_TRACKER_PID_FILE "/tmp/cavetracker_pid"

/* Creates CAVE_TRACKER_PID_FILE holding "pid\n", mode 0644, without
 * following a symbolic link; an earlier file is replaced only when it is a
 * plain file of this user.  0, or -1 with errno set.  The removal deletes
 * the file only when this family created it and it is still that file;
 * async-signal-safe. */
int CAVETrackerCreatePidFile(pid_t pid);
void CAVETrackerRemovePidFile(void);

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

/* Ownership registry.  Every semaphore set that any process of the family
 * creates is recorded in a table behind the IPC arena, so that whichever
 * process notices first that the family is ending can remove all of them.
 * Segments need no record: each is marked for removal as soon as it is
 * attached.  Removal is async-signal-safe: it only issues semctl calls. */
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
extern int CAVEDebugConfig;

/* IPC ITEMS SECTION: further IPC internals. */

/* Record a semaphore set in the ownership registry of the IPC arena, or
 * forget it again.  Lock-free, callable from any process of the family.
 * The registry has a slot for every set the system allows; registering
 * returns 0 only when it is full (the limit was raised after the start),
 * and 1 when it holds the set or this process has no IPC arena. */
int CAVEipcRegisterSema(CAVESema sema);
void CAVEipcUnregisterSema(CAVESema sema);

/* The family: CAVEipcInit creates its liveness set, whose count every
 * member raises by one with undo on exit, and every set made afterwards is
 * marked with its identifier.  CAVEipcNewFamily returns that identifier, or
 * 0 after reporting the failure.  CAVEipcFamily is the identifier of this
 * process's family, 0 without an IPC arena.  A forked child joins with
 * CAVEipcJoinFamily (undo adjustments are not inherited); 0 or an errno. */
CAVESema CAVEipcNewFamily(void);
int CAVEipcFamily(void);
int CAVEipcJoinFamily(void);
/* The family identity in a set's mark; 0 for a set that is not ours, gone
 * or unmarked. */
int CAVEipcFamilyOf(CAVESema sema);
/* Process id, as the caller sees it, of the process that created the
 * family (its application process); 0 when the family set is gone. */
pid_t CAVEipcFamilyCreator(int family);

/* Removes the semaphore sets of this user whose family has no member left:
 * what a family left when all of its processes died at once.  Returns how
 * many. */
int CAVEipcReclaimLeftovers(void);

/* Semaphore sets, barriers and locks that this process failed to create. */
int CAVEipcFailedCreations(void);

/* The stop signal that ended the family, recorded by the first member that
 * received one; 0 when none did.  Async-signal-safe. */
void CAVEipcRecordEndSignal(int sig);
int CAVEipcEndSignal(void);

/* Zero-filled block from the IPC arena.  When the arena is exhausted prints
 * the message as a format given the count and the size (which it may
 * leave unused), then the system error for "CAVEipcCalloc", and terminates
 * the process with status 1. */
void *CAVESharedCallocOrTerminate(CAVE_ROOT_ST *root, unsigned int count, unsigned int size,
                                  const char *message);

/* Shared heaps.  Every word of the arena and block headers is pointer wide;
 * sizes are multiples of a word. */
#define CAVE_HEAP_WORD ((size_t)sizeof(void *))

/* Header in front of every block's data.  Blocks tile the arena: a block's
 * data ends where the next block's header begins. */
typedef struct CAVE_HEAP_BLOCK_ST {
    size_t Size;                     /* data bytes, a multiple of a word */
    struct CAVE_HEAP_BLOCK_ST *Next; /* next block of the same list */
    struct CAVE_HEAP_BLOCK_ST *Prev; /* previous block, null for the first */
} CAVE_HEAP_BLOCK_ST;

/* Header at the start of an arena; the arena's address is the heap handle. */
typedef struct CAVE_HEAP_ST {
    CAVE_HEAP_BLOCK_ST *FreeList; /* ascending addresses */
    CAVE_HEAP_BLOCK_ST *UsedList; /* most recently allocated first */
    intptr_t Lock;                /* CAVESema serialising every operation */
} CAVE_HEAP_ST;

/* DEVICES SECTION: device state arrays and internal device calls. */

#define CAVE_NUM_DEVICES 175 /* state words, indexed by device codes 0 to 174 */
#define CAVE_DEVICE_TABLE_ROWS 209

/* Every device name with its code, in fixed order, ended by a row whose Name
 * is null.  Where a code has several names its first row names it. */
extern const CAVE_TABLE_ENTRY CAVEdevice_table[CAVE_DEVICE_TABLE_ROWS + 1];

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

/* Code of a device name from CAVEdevice_table, without regard to case;
 * -1 for an unknown name or null. */
int CAVEDeviceCode(const char *name);

/* Allocates the device state arrays and the dial-box words. */
void CAVEAllocOpenGLShmem(CAVE_ROOT_ST *root);
/* Copies the live states into the snapshot (once per frame, between frames). */
void CAVESaveDevice(void);
/* Cluster frame data: copy the live states out to a buffer of
 * CAVE_NUM_DEVICES words, and such a buffer into the snapshot. */
void CAVEDistribGetDevice(int *buffer);
void CAVEDistribSaveDevice(const int *buffer);

/* TRACKER SECTION: tracker record and initialisation. */

#define CAVE_MAX_SENSORS 32

/* Entries of the tracker and controller class tables. */
struct CAVE_TRACKER_CLASS_ST;
struct CAVE_CONTROLLER_CLASS_ST;

/* Correction applied to every raw reading of sensor `index` before scaling. */
typedef void (*CAVEPositionCorrectFn)(CAVE_SENSOR_ST *sensor, int index);

/* Tracker record (IPC arena), reached through the root record's Tracker.
 * Matrices are 16 floats stored row by row, acting on row vectors. */
typedef struct CAVE_TRACKER_ST {
    int TrackerPid; /* the process that reads the devices */
    struct CAVE_TRACKER_CLASS_ST *TrackerClass;
    struct CAVE_CONTROLLER_CLASS_ST *ControllerClass;
    CAVE_SENSOR_ST *Readings;          /* CAVE_MAX_SENSORS latest transformed readings */
    CAVE_SENSOR_ST *RawReadings;       /* CAVE_MAX_SENSORS, process memory: one per process */
    CAVE_CONTROLLER_ST *RawController; /* written by the controller reader */
    float Scale;                       /* tracker units to CAVE units */
    float TrackerToCAVE[16];
    float HeadSensorMatrix[16];
    float WandSensorMatrix[16];
    CAVESema ReadingsLock; /* guards Readings */
    CAVEPositionCorrectFn PositionCorrect;
} CAVE_TRACKER_ST;

/* Allocates the tracker record, the sensor and controller records and the
 * readings lock, and gives them their initial values (application process,
 * before any fork).  Publishes CAVESensor1, CAVESensor2 and CAVEController. */
void CAVETrackerInit(CAVE_ROOT_ST *root);
/* Frees what CAVETrackerInit created outside the arena (the readings lock). */
void CAVETrackerCleanup(CAVE_ROOT_ST *root);
/* Sensor count of a tracker class without its own count: always 2. */
int CAVEDefaultNumSensors(CAVE_ROOT_ST *root);
/* Gives the first NumSensors application-visible sensors and readings the
 * configured default position and orientation, in the room frame. */
void CAVETrackerInitSensors(CAVE_ROOT_ST *root);
/* Clears the application-visible controller and the raw controller. */
void CAVETrackerInitController(CAVE_ROOT_ST *root);

/* The sensor's local x, y and z axes in room coordinates (the columns of its
 * rotation); front is -z and up is +y. */
void CAVESensorLocalAxes(const CAVE_SENSOR_ST *sensor, float x[3], float y[3], float z[3]);
void CAVESensorFrontVector(const CAVE_SENSOR_ST *sensor, float front[3]);
void CAVESensorUpVector(const CAVE_SENSOR_ST *sensor, float up[3]);

/* CONFIGURATION SECTION: internal configuration calls. */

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

/* PIPES SECTION: channels, pipes, display processes. */

/* Built in the configuring process, before any fork. */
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

/* The frame loop of a display process; never returns. */
void CAVEDisplayLoop(void);
void CAVESelectAllBuffers(CAVE_PIPE_ST *pipe);
void CAVESelectBuffer(CAVE_CHANNEL_ST *channel);
void CAVEPostDraw(CAVE_CHANNEL_ST *channel);
void CAVEDrawViewmask(const CAVE_VIEWMASK_ST *mask);
/* Closes the window, runs the exit commands, reports and ends the process. */
void CAVEQuitChild(int status);

/* GEOMETRY SECTION: projections and internal geometry calls. */

/* Fill the projection record of one wall and eye index (0 left, 1 right)
 * from its configured corners: a fixed screen, or one carried by the head
 * with corners relative to the eye. */
void CAVEInitScreenProjection(int wall, int eyeIndex);
void CAVEInitHMDProjection(int wall, int eyeIndex);
/* Rotation that turns room vectors into screen coordinates (along right, up
 * and normal): the inverse of the matrix whose columns are the three axes. */
void CAVEGetScreenTransform(const float right[3], const float up[3], const float normal[3], float matrix[16]);
/* The projection of a fixed screen, of a head-mounted screen and of the
 * simulator views for a viewpoint.  Each returns 1 when it computed one and 0
 * when none is defined, leaving frustum and matrix as they were. */
int CAVEGetScreenProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                            float frustum[6], float matrix[16]);
int CAVEGetHMDProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                         float frustum[6], float matrix[16]);
int CAVEGetSimulatorProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                               float frustum[6], float matrix[16]);

/* Unit directions of a sensor from its angles, in the sensor's own frame. */
void CAVEGetFrontVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetBackVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetLeftVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetRightVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetUpVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetDownVector(float vector[3], const CAVE_SENSOR_ST *sensor);
/* Scales a vector to unit length; a zero vector stays as it is. */
void CAVENormalizeVector(float vector[3]);
/* (elevation, azimuth, roll) in degrees of the frame with these right, up
 * and back axes. */
void CAVEComputeAnglesFromVectors(const float right[3], const float up[3], const float back[3],
                                  float orientation[3]);

/* Fills every projection record from the configuration (configuring process,
 * once, before any display process starts). */
void CAVEInitProjections(void);
/* Computes the projection of a wall and eye for the current eye position and
 * loads it into OpenGL, leaving the model-view stack current. */
void CAVEProjection(int wall, int eye);

/* NAVIGATION SECTION: navigation internals. */

/* Shared navigation state in the IPC arena, reached through pointers that
 * every process inherits; null before CAVENavInitialize and after
 * CAVENavCleanup.  Matrices are 16 floats stored row by row. */
extern float *CAVENav_mat;         /* live N: world to CAVE coordinates */
extern float *CAVENav_invmat;      /* inverse of N, valid while *CAVENav_changed is 0 */
extern int *CAVENav_changed;       /* N changed since CAVENav_invmat was computed */
extern float *CAVENav_savedmat;    /* the per-frame copy of N used for drawing */
extern float *CAVENav_invsavedmat; /* its inverse */
/* Guards CAVENav_mat, CAVENav_invmat and CAVENav_changed. */
extern CAVESema CAVENav_lock;
/* Groups an application's changes; taken by every snapshot, always before
 * CAVENav_lock. */
extern CAVESema CAVENav_applock;
/* The room's placement from "cavetranslate" and the CAVE rotation (rows 0
 * to 2 the rotation, row 3 the translation) and its inverse; process
 * memory, set by CAVENavInitialize. */
extern float CAVETransform[16];
extern float CAVEInverseTransform[16];
/* Inverse of an affine matrix whose column 3 is (0, 0, 0, 1); out may be m.
 * Returns 1, or 0 for a singular matrix, whose "inverse" is the identity. */
int CAVENavInvertMatrix(const float m[16], float out[16]);

/* Creates the navigation matrix and its locks (configuring process, before
 * the tracker); the per-frame snapshot (master display process, between
 * frames); frees the locks (CAVEHalt). */
void CAVENavInitialize(CAVE_ROOT_ST *root);
void CAVENavSaveTransform(void);
void CAVENavCleanup(void);
/* Cluster frame data: the navigation matrix's 16 floats. */
void CAVEDistribGetNavigation(float *buffer);
void CAVEDistribSaveNavigation(const float *buffer);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_PRIVATE_H */
