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
/* Display data                                                             */
/* ------------------------------------------------------------------------ */
/* DISPLAY DATA SECTION: blocks of bytes that one writer (the application
 * process, on a cluster the master node's) hands to the display processes.
 * The writer fills the buffer an allocation returns and passes it; the
 * display processes see the newest pass from the next frame boundary on,
 * all of them the same version during a frame.  A pass never blocks on the
 * readers.  Identifiers are positive when the application chooses them;
 * CAVEAllocDisplayData generates -1, -2, -3, ... in each process, so nodes
 * that allocate in the same order agree on them.  A size of 0 in a pass
 * means the whole buffer. */
void *CAVEAllocDisplayData(int size);
void *CAVEAllocDisplayDataByID(int id, int size);
void CAVEPassDisplayData(void *buffer, int size);
void CAVEPassDisplayDataByID(int id, int size);
void CAVEPassAllDisplayData(void);
/* The buffer the display processes read this frame; its valid size into
 * size when that is not null.  `buffer` may be any buffer of the block. */
void *CAVEGetDisplayData(void *buffer, int *size);
void *CAVEGetDisplayDataByID(int id, int *size);
/* 1 when the last frame boundary brought a newer pass, else 0. */
int CAVEDisplayDataChanged(void *buffer);
int CAVEDisplayDataChangedByID(int id);
int CAVEDisplayDataIDExists(int id);
int CAVEGetDisplayDataID(void *buffer);

/* ------------------------------------------------------------------------ */
/* Devices                                                                  */
/* ------------------------------------------------------------------------ */
/* DEVICES SECTION: device codes, CAVEgetbutton, CAVEgetvaluator. */

/* Device codes: every key, mouse button, pointer coordinate and dial-box
 * control has one state word.  Code 0 collects keys that have no code of
 * their own; states of codes 1 to 174 are read with the two calls below. */
/* Letter keys a to z. */
#define AKEY 1
#define BKEY 2
#define CKEY 3
#define DKEY 4
#define EKEY 5
#define FKEY 6
#define GKEY 7
#define HKEY 8
#define IKEY 9
#define JKEY 10
#define KKEY 11
#define LKEY 12
#define MKEY 13
#define NKEY 14
#define OKEY 15
#define PKEY 16
#define QKEY 17
#define RKEY 18
#define SKEY 19
#define TKEY 20
#define UKEY 21
#define VKEY 22
#define WKEY 23
#define XKEY 24
#define YKEY 25
#define ZKEY 26
/* Digit keys 0 to 9. */
#define ZEROKEY 27
#define ONEKEY 28
#define TWOKEY 29
#define THREEKEY 30
#define FOURKEY 31
#define FIVEKEY 32
#define SIXKEY 33
#define SEVENKEY 34
#define EIGHTKEY 35
#define NINEKEY 36
/* Control and editing keys; CTRLKEY answers for either control key, NOSCRLKEY
 * is never set. */
#define BREAKKEY 37
#define CTRLKEY 38
#define LEFTCTRLKEY 39
#define CAPSLOCKKEY 40
#define RIGHTSHIFTKEY 41
#define LEFTSHIFTKEY 42
#define NOSCRLKEY 43
#define ESCKEY 44
#define TABKEY 45
#define RETKEY 46
#define SPACEKEY 47
#define LINEFEEDKEY 48
#define BACKSPACEKEY 49
#define DELKEY 50
/* Punctuation and arrow keys. */
#define SEMICOLONKEY 51
#define PERIODKEY 52
#define COMMAKEY 53
#define QUOTEKEY 54
#define ACCENTGRAVEKEY 55
#define MINUSKEY 56
#define VIRGULEKEY 57
#define BACKSLASHKEY 58
#define EQUALKEY 59
#define LEFTBRACKETKEY 60
#define RIGHTBRACKETKEY 61
#define LEFTARROWKEY 62
#define DOWNARROWKEY 63
#define RIGHTARROWKEY 64
#define UPARROWKEY 65
/* Keypad. */
#define PAD0 66
#define PAD1 67
#define PAD2 68
#define PAD3 69
#define PAD4 70
#define PAD5 71
#define PAD6 72
#define PAD7 73
#define PAD8 74
#define PAD9 75
#define PADPF1 76
#define PADPF2 77
#define PADPF3 78
#define PADPF4 79
#define PADPERIOD 80
#define PADMINUS 81
#define PADCOMMA 82
#define PADENTER 83
/* Alt keys and the right control key. */
#define LEFTALTKEY 84
#define RIGHTALTKEY 85
#define RIGHTCTRLKEY 86
/* Function keys. */
#define F1KEY 87
#define F2KEY 88
#define F3KEY 89
#define F4KEY 90
#define F5KEY 91
#define F6KEY 92
#define F7KEY 93
#define F8KEY 94
#define F9KEY 95
#define F10KEY 96
#define F11KEY 97
#define F12KEY 98
/* Further keys. */
#define PRINTSCREENKEY 99
#define SCROLLLOCKKEY 100
#define PAUSEKEY 101
#define INSERTKEY 102
#define HOMEKEY 103
#define PAGEUPKEY 104
#define ENDKEY 105
#define PAGEDOWNKEY 106
#define NUMLOCKKEY 107
#define PADVIRGULEKEY 108
#define PADASTERKEY 109
#define PADPLUSKEY 110
/* Mouse buttons. */
#define MOUSE1 111
#define MOUSE2 112
#define MOUSE3 113
#define LEFTMOUSE MOUSE1
#define MIDDLEMOUSE MOUSE2
#define RIGHTMOUSE MOUSE3
/* Pointer position in pixels, y counted upwards: on the screen (MOUSEX,
 * MOUSEY) and inside the pipe window (MOUSEWINX, MOUSEWINY). */
#define MOUSEX 114
#define MOUSEY 115
#define MOUSEWINX 116
#define MOUSEWINY 117
/* Dials of the dial and button box. */
#define DIAL0 118
#define DIAL1 119
#define DIAL2 120
#define DIAL3 121
#define DIAL4 122
#define DIAL5 123
#define DIAL6 124
#define DIAL7 125
#define DIAL8 126
/* Buttons of the dial and button box. */
#define BUT110 127
#define BUT111 128
#define BUT112 129
#define BUT113 130
#define BUT114 131
#define BUT115 132
#define BUT116 133
#define BUT117 134
#define BUT118 135
#define BUT119 136
#define BUT120 137
#define BUT121 138
#define BUT122 139
#define BUT123 140
#define BUT124 141
#define BUT125 142
#define BUT126 143
#define BUT127 144
#define BUT128 145
#define BUT129 146
#define BUT130 147
#define BUT131 148
#define BUT132 149
#define BUT133 150
#define BUT134 151
#define BUT135 152
#define BUT136 153
#define BUT137 154
#define BUT138 155
#define BUT139 156
#define BUT140 157
#define BUT141 158
#define SW0 BUT110
#define SW1 BUT111
#define SW2 BUT112
#define SW3 BUT113
#define SW4 BUT114
#define SW5 BUT115
#define SW6 BUT116
#define SW7 BUT117
#define SW8 BUT118
#define SW9 BUT119
#define SW10 BUT120
#define SW11 BUT121
#define SW12 BUT122
#define SW13 BUT123
#define SW14 BUT124
#define SW15 BUT125
#define SW16 BUT126
#define SW17 BUT127
#define SW18 BUT128
#define SW19 BUT129
#define SW20 BUT130
#define SW21 BUT131
#define SW22 BUT132
#define SW23 BUT133
#define SW24 BUT134
#define SW25 BUT135
#define SW26 BUT136
#define SW27 BUT137
#define SW28 BUT138
#define SW29 BUT139
#define SW30 BUT140
#define SW31 BUT141
/* Named only; nothing writes them. */
#define SBPICK 159
#define SBBUT1 160
#define SBBUT2 161
#define SBBUT3 162
#define SBBUT4 163
#define SBBUT5 164
#define SBBUT6 165
#define SBBUT7 166
#define SBBUT8 167
#define SBTX 168
#define SBTY 169
#define SBTZ 170
#define SBRX 171
#define SBRY 172
#define SBRZ 173
#define SBPERIOD 174

/* State of a button or key in the current frame's snapshot: 1 while held,
 * else 0.  CTRLKEY gives the or of both control keys.  Codes outside 0 to
 * 174, or a call before the framework is configured, give 0. */
int CAVEgetbutton(int device);
/* Value of a valuator (or any device) in the current frame's snapshot. */
int CAVEgetvaluator(int device);

/* ------------------------------------------------------------------------ */
/* Sensor and controller records                                            */
/* ------------------------------------------------------------------------ */
/* SENSORS SECTION: CAVE_SENSOR_ST, CAVE_CONTROLLER_ST, CAVESensor1,
 * CAVESensor2, CAVEController. */

#include <stddef.h> /* offsetof, for the layout checks */

#ifndef CAVE_STATIC_ASSERT
#ifdef __cplusplus
#define CAVE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CAVE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#endif

/* One tracked sensor: sensor 0 is the head, sensors 1 and up are wands.
 * The orientation is R = Ry(Azimuth) * Rx(Elevation) * Rz(Roll) in degrees;
 * with all three zero the sensor looks along -z with +y up.  The record is
 * copied byte for byte into cluster frame data, so its layout is fixed. */
typedef struct CAVE_SENSOR_ST {
    float X, Y, Z;
    float Azimuth;   /* about y; positive turns the front from -z towards -x */
    float Elevation; /* about x; positive tilts the front up */
    float Roll;      /* about z */
    int32_t TimeSec, TimeUsec;
    int32_t Calibrated; /* 1 when the calibration correction moved it */
    int32_t Frame;      /* CAVE_ROOM_FRAME or CAVE_WORLD_FRAME */
} CAVE_SENSOR_ST;

#define CAVE_CONTROLLER_ENTRIES 32

/* The wand's buttons and valuators.  Button[0..2] are the wand's first three
 * buttons; Valuator[0] and Valuator[1] are the joystick's x and y in -1..1. */
typedef struct CAVE_CONTROLLER_ST {
    int32_t NumButtons;
    int32_t NumValuators;
    int32_t Button[CAVE_CONTROLLER_ENTRIES];
    float Valuator[CAVE_CONTROLLER_ENTRIES];
} CAVE_CONTROLLER_ST;

CAVE_STATIC_ASSERT(sizeof(float) == 4, "records hold 32-bit floats");
CAVE_STATIC_ASSERT(sizeof(CAVE_SENSOR_ST) == 40, "sensor record is 40 bytes");
CAVE_STATIC_ASSERT(offsetof(CAVE_SENSOR_ST, Azimuth) == 12, "sensor angles follow X, Y, Z");
CAVE_STATIC_ASSERT(offsetof(CAVE_SENSOR_ST, Roll) == 20, "sensor angles: azimuth, elevation, roll");
CAVE_STATIC_ASSERT(offsetof(CAVE_SENSOR_ST, TimeSec) == 24, "sensor time follows the angles");
CAVE_STATIC_ASSERT(offsetof(CAVE_SENSOR_ST, Frame) == 36, "sensor frame is the last word");
CAVE_STATIC_ASSERT(sizeof(CAVE_CONTROLLER_ST) == 264, "controller record is 264 bytes");
CAVE_STATIC_ASSERT(offsetof(CAVE_CONTROLLER_ST, Button) == 8, "buttons follow the two counts");
CAVE_STATIC_ASSERT(offsetof(CAVE_CONTROLLER_ST, Valuator) == 136, "valuators follow 32 buttons");

/* The application-visible head, first wand and controller, rewritten by the
 * framework between frames; null until the framework is configured. */
extern CAVE_SENSOR_ST *CAVESensor1;
extern CAVE_SENSOR_ST *CAVESensor2;
extern CAVE_CONTROLLER_ST *CAVEController;

/* Asks the process that reads the tracker to reset it (signal SIGUSR2),
 * when the option CAVE_TRACKER_SIGNALRESET is on. */
void CAVEResetTracker(void);
/* Installs a correction that every raw reading of sensor `index` passes
 * through before it is scaled and transformed, in place of the calibration
 * table's; call it after CAVEConfigure. */
void CAVESetCalibrationFunc(void (*correct)(CAVE_SENSOR_ST *sensor, int index));

/* ------------------------------------------------------------------------ */
/* Configuration                                                            */
/* ------------------------------------------------------------------------ */
/* CONFIGURATION SECTION: the configuration record, CAVEConfig, CAVEWallID,
 * CAVEWallName. */

#define CAVE_MAX_WALLS 41         /* at most this many walls are active */
#define CAVE_CONFIG_LIST_SIZE 32  /* tracker ports, sensors, buttons, valuators */
#define CAVE_NUM_SIM_CONTROLS 23  /* slots of SimulatorControls */

/* Slots of SimulatorView. */
#define CAVE_SIMVIEW_DISTANCE 0
#define CAVE_SIMVIEW_HEIGHT 1
#define CAVE_SIMVIEW_WIDTH 2

/* Where and how one wall is shown. */
typedef struct CAVE_WALL_DISPLAY_ST {
    int X, Y;          /* window position */
    int Width, Height; /* window size in pixels; -1 when not given */
    int Window;        /* 1: an ordinary window rather than the whole screen */
    char *Display;     /* "DISPLAY=..." assignment; "" for the default display */
} CAVE_WALL_DISPLAY_ST;

/* The screen of one wall for one eye. */
typedef struct CAVE_PROJECTION_DATA_ST {
    int Type;           /* CAVE_WALL_PROJECTION or CAVE_HMD_PROJECTION */
    float Corner[3][3]; /* lower-left, upper-left, lower-right corners (x, y, z) */
} CAVE_PROJECTION_DATA_ST;

/* The configuration record.  Lengths are in feet while configuration lines
 * are read and in the configured units afterwards; strings are owned copies.
 * Per-wall arrays are indexed by wall id; per-eye arrays by 0 left, 1 right. */
typedef struct CAVE_CONFIG_ST {
    int NumWalls;
    int Walls[CAVE_MAX_WALLS];
    CAVE_WALL_DISPLAY_ST WallDisplay[CAVE_NUM_WALL_IDS];
    CAVE_PROJECTION_DATA_ST Projection[CAVE_NUM_WALL_IDS][2];
    int WallEyes[CAVE_NUM_WALL_IDS];
    int Viewport[CAVE_NUM_WALL_IDS][2][4]; /* first/last column, first/last row */
    char *ViewportMask[CAVE_NUM_WALL_IDS][2];
    int Colormask[CAVE_NUM_WALL_IDS][2]; /* bit 1 red, 2 green, 4 blue */
    float CAVEWidth;
    float CAVEHeight;
    float Origin[3];
    int DisplayMode;
    int StereoBuffer;
    float CAVETranslation[3];
    float CAVERotation[3][3]; /* row by row; points are row vectors, p' = p.M */
    float CAVEScale;
    int HideCursor;
    char *WallInitCommand[CAVE_NUM_WALL_IDS];
    char *WallExitCommand[CAVE_NUM_WALL_IDS];
    int Tracking;
    int SerialTracking;
    int ActiveSensors[CAVE_CONFIG_LIST_SIZE];
    int TrackerType;
    char *TrackerPort[CAVE_CONFIG_LIST_SIZE]; /* null after the last port */
    int TrackerBaud;
    int SyncBirds;
    int FilterBirds;
    int FilterBirdsParameter;
    int BirdsHemisphere;
    int NumBirdsSensors;
    int BirdsSensors[CAVE_CONFIG_LIST_SIZE];
    int BirdsTransmitter;
    int Calibration;
    char *CalibrationFile;
    float DefaultTrackerPosition[3];
    float DefaultTrackerOrientation[3]; /* elevation, azimuth, roll in degrees */
    float TransmitterOffset[3];
    float TransmitterRotation[3][3];
    float WandSensorOffset[3];
    float HeadSensorRotation[3][3];
    float HeadSensorOffset[3];
    float WandSensorRotation[3][3];
    float InterocularDistance;
    int TrackerDaemonKey;
    int ControllerType;
    int NumControllerButtons;
    int ControllerButtons[CAVE_CONFIG_LIST_SIZE];
    int NumControllerValuators;
    int ControllerValuators[CAVE_CONFIG_LIST_SIZE];
    int ValuatorMin[CAVE_CONFIG_LIST_SIZE];
    int ValuatorMax[CAVE_CONFIG_LIST_SIZE];
    int ControllerDaemonKey;
    int Simulator;
    int SimulatorControls[CAVE_NUM_SIM_CONTROLS];
    float SimulatorView[3]; /* indexed by CAVE_SIMVIEW_DISTANCE, _HEIGHT, _WIDTH */
    int SimulatorJoystickControl;
    int SimulatorNumWands;
    int Network;
    int NetworkPort;
    int NetworkAppPort;
    char *NetworkAddress;
    float NetworkUpdateInterval; /* seconds */
    int NetworkTTL;
    int NetworkMaxUsers;
    int NetworkCPUHog;
    char *NetworkTCPServer;
    char *NetworkUDPHost;
    int Distribution;
    int AppDistribution;
    int DistribNodes;
    int DistribID;
    char *DistribTCPMaster;
    int DistribTCPPort;
    int GangSwap;
    int DistribCPUHog;
    int Scramnet;
    char *ScramnetDevices[2];
    int ScramnetMemSize;
    int ScramnetMemBase;
    int ScramnetRegSize;
    int ScramnetRegBase;
    unsigned short ScramnetPrefix;
    int SimScramnetKey;
    int CPULock;
    int Units;
    int SimulatorCommandPort;
    char *DistribUDPMaster;
    int DistribUDPPort;
} CAVE_CONFIG_ST;

extern CAVE_CONFIG_ST *CAVEConfig;

/* Near and far clipping distances of all projections; in feet until the
 * configuration is converted to the configured units. */
extern float CAVENear;
extern float CAVEFar;

/* Wall word to wall id (case-insensitive), 0 when unknown. */
int CAVEWallID(const char *name);
/* First wall word of an id, "bogus" when unknown. */
const char *CAVEWallName(int id);

/* PIPES SECTION: pipes, channels and eye positions. */

/* Per wall id (42 entries): the eyes this display process's pipe draws
 * (0 none, CAVE_LEFT_EYE, CAVE_RIGHT_EYE, CAVE_BOTH_EYES), all 0 outside
 * display processes. */
void CAVEGetPipeChannels(int eyes[CAVE_NUM_WALL_IDS]);
/* Per wall id: the configured eyes of every active wall, 0 for the others. */
void CAVEGetActiveChannels(int eyes[CAVE_NUM_WALL_IDS]);
/* Position of an eye in tracker coordinates. */
void CAVEGetEyePosition(int eye, float *x, float *y, float *z);

/* WINDOW SECTION: the display process's window, screen and text. */

/* Title prefix of windowed pipes; set it before CAVEInit (null: none). */
extern char *CAVEWindowName;
void CAVEGetWindowSize(int *width, int *height);
void CAVEGetWindowGeometry(int *x, int *y, int *width, int *height);
int CAVEGetScreenWidth(void);
int CAVEGetScreenHeight(void);
void CAVEDrawText(const char *text);
/* The display process's X connection (a Display *), window (a Window),
 * visual (an XVisualInfo *) and GLX context (a GLXContext); null or 0
 * outside a display process with a window.  Declared without the X headers
 * so that this header mixes with any C++ code. */
struct _XDisplay *CAVEXDisplay(void);
unsigned long CAVEXWindow(void);
void *CAVEXVisualInfo(void);
struct __GLXcontextRec *CAVEGLXContext(void);

/* GEOMETRY SECTION: coordinate queries, transforms, units, matrices and
 * projections. */

/* Position ids of CAVEGetPosition and CAVEGetOrientation: head, wand and the
 * eyes (CAVE_LEFT_EYE, CAVE_RIGHT_EYE) in room coordinates, and the same four
 * in world coordinates. */
#define CAVE_HEAD 1
#define CAVE_WAND 2
#define CAVE_HEAD_NAV 29
#define CAVE_WAND_NAV 30
#define CAVE_LEFT_EYE_NAV 31
#define CAVE_RIGHT_EYE_NAV 32

/* Sensor vector ids of CAVEGetSensorVector, in room and in world coordinates. */
#define CAVE_FRONT 5
#define CAVE_BACK 6
#define CAVE_LEFT 7
#define CAVE_RIGHT 8
#define CAVE_UP 9
#define CAVE_DOWN 10
#define CAVE_FRONT_NAV 11
#define CAVE_BACK_NAV 12
#define CAVE_LEFT_NAV 13
#define CAVE_RIGHT_NAV 14
#define CAVE_UP_NAV 15
#define CAVE_DOWN_NAV 16

/* Vector ids of CAVEGetVector: the head's and the wand's directions in room
 * coordinates, then in world coordinates. */
#define CAVE_HEAD_FRONT 17
#define CAVE_HEAD_BACK 18
#define CAVE_HEAD_LEFT 19
#define CAVE_HEAD_RIGHT 20
#define CAVE_HEAD_UP 21
#define CAVE_HEAD_DOWN 22
#define CAVE_WAND_FRONT 23
#define CAVE_WAND_BACK 24
#define CAVE_WAND_LEFT 25
#define CAVE_WAND_RIGHT 26
#define CAVE_WAND_UP 27
#define CAVE_WAND_DOWN 28
#define CAVE_HEAD_FRONT_NAV 33
#define CAVE_HEAD_BACK_NAV 34
#define CAVE_HEAD_LEFT_NAV 35
#define CAVE_HEAD_RIGHT_NAV 36
#define CAVE_HEAD_UP_NAV 37
#define CAVE_HEAD_DOWN_NAV 38
#define CAVE_WAND_FRONT_NAV 39
#define CAVE_WAND_BACK_NAV 40
#define CAVE_WAND_LEFT_NAV 41
#define CAVE_WAND_RIGHT_NAV 42
#define CAVE_WAND_UP_NAV 43
#define CAVE_WAND_DOWN_NAV 44

/* Positions, orientations and unit directions of the head, the wand, the
 * eyes and any sensor.  Orientations are (elevation, azimuth, roll) in
 * degrees; frames are CAVE_ROOM_FRAME or CAVE_WORLD_FRAME.  An unknown id
 * leaves the output as it was; an unknown vector id also prints an error. */
void CAVEGetPosition(int id, float position[3]);
void CAVEGetOrientation(int id, float orientation[3]);
void CAVEGetVector(int id, float vector[3]);
void CAVEGetSensorPosition(const CAVE_SENSOR_ST *sensor, int frame, float position[3]);
void CAVEGetSensorOrientation(const CAVE_SENSOR_ST *sensor, int frame, float orientation[3]);
void CAVEGetSensorVector(const CAVE_SENSOR_ST *sensor, int id, float vector[3]);

/* Multiply the current OpenGL matrix by a sensor's placement, so that what
 * is drawn next appears in the sensor's own frame. */
void CAVEHeadTransform(void);
void CAVEWandTransform(void);
void CAVESensorTransform(const CAVE_SENSOR_ST *sensor);
/* Loads a projection for drawing flat on the current wall: origin at its
 * lower-left corner, x and y along its right and up edges. */
void CAVEWallTransform(void);

/* Lower-left, upper-left and lower-right corners of a wall's screen for the
 * current eye, or for the given eye. */
void CAVEGetWallCorners(int wall, float lowerLeft[3], float upperLeft[3], float lowerRight[3]);
void CAVEGetWallCornersEye(int wall, int eye, float lowerLeft[3], float upperLeft[3], float lowerRight[3]);
/* Viewport of the channel being drawn; any pointer may be null. */
void CAVEGetViewport(int *x, int *y, int *width, int *height);
/* 1 when the display runs in stereo, else 0. */
int CAVEInStereo(void);

/* The configured unit code, and conversions of a length given in some unit
 * code into the configured units and back. */
int CAVEUnits(void);
float CAVEConvertToCAVEUnits(float value, int units);
float CAVEConvertFromCAVEUnits(float value, int units);

/* Matrices here are 16 floats in OpenGL's column-major order acting on
 * column vectors.  "Pre" calls make the new matrix act on points first:
 * CAVEPreMultiplyMatrix(m, n) gives m.n; "Post" calls act last: n.m.  The
 * result may be stored into an operand.  Axes are 'x', 'y' or 'z' (either
 * case); any other leaves the matrix unchanged.  Angles are in degrees. */
void CAVEIdentityMatrix(float m[16]);
void CAVEPreTranslateMatrix(float m[16], float x, float y, float z);
void CAVEPreRotMatrix(float m[16], float angle, char axis);
void CAVEPostRotMatrix(float m[16], float angle, char axis);
void CAVEPreMultiplyMatrix(float m[16], const float n[16]);
void CAVEPostMultiplyMatrix(float m[16], const float n[16]);

/* The off-axis projection of a wall for an eye: frustum (left, right, bottom,
 * top, near, far, as glFrustum takes them) and viewing matrix, for the
 * tracked eye or for any viewpoint (orientation: elevation, azimuth, roll).
 * The simulator views (walls 15 to 17) start from the head instead and
 * place a stereo view's eyes half the interocular distance to each side. */
void CAVEGetProjection(int wall, int eye, float frustum[6], float matrix[16]);
void CAVEGetProjectionForViewpoint(int wall, int eye, const float eyePosition[3], const float orientation[3],
                                   float frustum[6], float matrix[16]);

/* NAVIGATION SECTION: the navigation matrix. */

/* Matrices here are 16 floats stored row by row, acting on row vectors
 * (p' = p.M); the layout glMultMatrixf takes. */
void CAVENavLoadIdentity(void);
void CAVENavLoadMatrix(const float m[16]);
void CAVENavMultMatrix(const float m[16]);
void CAVENavPreMultMatrix(const float m[16]);
void CAVENavTranslate(float x, float y, float z);
void CAVENavWorldTranslate(float x, float y, float z);
void CAVENavRot(float angle, char axis);
void CAVENavWorldRot(float angle, char axis);
void CAVENavScale(float x, float y, float z);
void CAVENavWorldScale(float x, float y, float z);
void CAVENavGetMatrix(float m[16]);
void CAVENavGetNextMatrix(float m[16]);
void CAVENavTransform(void);
void CAVENavInverseTransform(void);
void CAVENavPrintMatrix(void);
void CAVENavConvertWorldToCAVE(const float in[3], float out[3]);
void CAVENavConvertCAVEToWorld(const float in[3], float out[3]);
void CAVENavConvertVectorWorldToCAVE(const float in[3], float out[3]);
void CAVENavConvertVectorCAVEToWorld(const float in[3], float out[3]);
void CAVENavLock(void);
void CAVENavUnlock(void);

/* REFLECTIVE MEMORY SECTION: blocks of the reflective-memory heap, whose size
 * CAVESetOption(CAVE_SCRAMNET_ARENASIZE, bytes) sets before CAVEConfigure.
 * Sizes are rounded up to a multiple of 4; the result is null when no block
 * is large enough (or no heap was configured, which prints an error).
 * Freeing null or an address the heap did not hand out does nothing. */
void *CAVEScramnetMalloc(int size);
void CAVEScramnetFree(void *address);

/* ------------------------------------------------------------------------ */
/* Networked users                                                          */
/* ------------------------------------------------------------------------ */
/* NETWORK SECTION: the user table, application messages and the network
 * callbacks. */

/* Identity of a user: an IPv4 address of the sending host (network byte
 * order, 0 when unknown) and the sending process's id. */
typedef struct CAVE_NETID_ST {
    uint32_t Host;
    int32_t Process;
} CAVE_NETID_ST;

/* Sensors, buttons and valuators a user record holds at most. */
#define CAVE_USER_ENTRIES 32

/* One user of the shared session.  User 0 is the local user, whose sensors
 * are in world coordinates (CAVE_WORLD_FRAME); a remote user's sensors are
 * in its own world coordinates and carry the same frame.  Time is
 * CAVEGetTime when the user's last packet arrived (the local user: its last
 * update).  Valuators are in -1 to 1. */
typedef struct CAVE_USER_ST {
    CAVE_NETID_ST ID;
    float Time;
    int32_t NumSensors;
    CAVE_SENSOR_ST Sensor[CAVE_USER_ENTRIES];
    int32_t NumButtons;
    int32_t NumValuators;
    int32_t Button[CAVE_USER_ENTRIES];
    float Valuator[CAVE_USER_ENTRIES];
    int32_t Spare;
} CAVE_USER_ST;

CAVE_STATIC_ASSERT(sizeof(CAVE_USER_ST) == 1564, "user record is 1564 bytes");

/* The number of users and the table of users, in shared memory; the network
 * process changes them while the application reads them, so a record may
 * change while it is read.  Null until the framework is configured. */
extern int *CAVENumUsers;
extern CAVE_USER_ST **CAVEUser;

/* Sends an application message to every other user; a message longer than
 * the buffer size (option CAVE_NET_BUFFERSIZE) is cut to it.  Blocks until
 * the network process has taken the message. */
void CAVENetSend(const void *data, int length);
/* Takes the next queued application message: copies at most size bytes,
 * sets *user to the sender (when user is not null; null when the sender has
 * left the table since) and returns the number of bytes copied; 0 when no
 * message is waiting. */
int CAVENetReceive(void *buffer, int size, CAVE_USER_ST **user);
/* The user with this identity, or null. */
CAVE_USER_ST *CAVENetFindUser(CAVE_NETID_ST id);

/* Callbacks run in the network process.  A user was added or deleted: */
typedef void (*CAVENetUserCallback)(CAVE_USER_ST *user, void *data);
/* An application message arrived (it is not queued for CAVENetReceive): */
typedef void (*CAVENetAppDataCallback)(CAVE_USER_ST *user, void *message, int length, void *data);
void CAVENetAddAddUserCallback(CAVENetUserCallback fn, void *data);
void CAVENetAddDeleteUserCallback(CAVENetUserCallback fn, void *data);
void CAVENetAddAppDataCallback(CAVENetAppDataCallback fn, void *data);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_H */
