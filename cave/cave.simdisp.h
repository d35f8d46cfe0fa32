/*
 * The simulator display record: what the simulator views show (view mode,
 * toggles, the selected wall, the outside view) and the command port.  One
 * record in the IPC arena, reached through the root record's Sim, so every
 * process of the family sees the same values.
 */
#ifndef KAVREL_CAVE_SIMDISP_H
#define KAVREL_CAVE_SIMDISP_H

#include "cave.main.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* View modes of wall 15 (wall 16 always shows the perspective view and
 * wall 17 the outside view). */
#define CAVE_SIM_WALL_VIEW 0
#define CAVE_SIM_PERSPECTIVE_VIEW 1
#define CAVE_SIM_OUTSIDE_VIEW 2

/* Selected wall of the desk mode. */
#define CAVE_DESK_WALL 14

/* CommandSocket before the port was opened, and after opening it failed;
 * while one process opens it, the others see CAVE_SIM_SOCKET_OPENING. */
#define CAVE_SIM_SOCKET_UNOPENED (-1)
#define CAVE_SIM_SOCKET_FAILED (-2)
#define CAVE_SIM_SOCKET_OPENING (-3)

/* Longest command datagram kept; the rest of a longer one is dropped. */
#define CAVE_SIM_COMMAND_MAX 1023
/* Command and argument words are read into buffers of this size; a longer
 * word is refused, never cut. */
#define CAVE_SIM_WORD_SIZE 64

typedef struct CAVE_SIM_ST {
    int Mode;      /* CAVE_SIM_WALL_VIEW, _PERSPECTIVE_VIEW or _OUTSIDE_VIEW */
    int ShowWand;  /* draw the wands */
    int ShowUser;  /* draw the user's head (outside view only) */
    int Blackout;  /* draw the blackout pyramids */
    int Outline;   /* draw the room outline */
    int Timing;    /* draw the frame-rate line */
    int Spare;     /* toggled by control slot 5; nothing reads it */
    float OutsideDistance; /* eye distance of the outside view, CAVE units */
    int ViewWall;          /* wall of the wall view; CAVE_DESK_WALL: desk mode */
    int CommandPort;       /* UDP port of the commands; 0 or less: none */
    int CommandSocket;     /* valid only in the process that opened it */
    int CommandSocketOwner; /* pid of that process; only it reads commands */
    float OutsideMatrix[16]; /* rotation of the outside view, row by row */
    /* Raised by every switch between the room and the desk: the process
     * that takes the simulated readings puts the head and wands back to
     * their initial poses when it sees a count it has not handled yet (the
     * poses live in that process, which need not be the one that saw the
     * key). */
    volatile int PoseResets;
} CAVE_SIM_ST;

/* Creates the record in the IPC arena with its initial values and the
 * configured command port (CAVEConfigure, after the pipes). */
void CAVEInitSimData(void);
/* Fills a record with the initial values (view mode 1, wands, user and
 * outline shown, outside view reset, front wall, no socket yet). */
void CAVESimResetData(CAVE_SIM_ST *sim, int commandPort);

/* The overlay of a simulator wall for one eye, after the application drew
 * it: the simulated room, the frame-rate line, then keys and commands. */
void CAVESimPostDraw(int wall, int eye);
void CAVESimDrawObjects(int wall, int eye);
/* A wand at a sensor; with joystick, the joystick indicator too. */
void CAVESimDrawWand(const CAVE_SENSOR_ST *sensor, int joystick);
void CAVESimDrawUser(void);
/* A unit sphere, normals along the positions. */
void CAVESimDrawSphere(void);
void CAVESimDrawOutline(void);
void CAVESimDrawBlackout(int eye);
/* Black pyramid from an eye position over a wall of the room box whose
 * lower corner is -origin (ceiling 5, back wall 6), or over the desk (14). */
void CAVESimBlackoutFrustum(int wall, const float eyePosition[3], const float origin[3], float width,
                            float height);
void CAVESimDrawTiming(void);

/* Commands, then the toggle keys (only while wall 15 or 16 is drawn), then
 * the outside-view controls. */
void CAVESimCheckInput(CAVE_SIM_ST *sim, int wall);
void CAVESimCheckToggleKeys(CAVE_SIM_ST *sim, int wall);
void CAVESimCheckViewControls(CAVE_SIM_ST *sim);
void CAVESimPrintHelp(void);

/* Opens the command socket on the loopback address; CommandSocket becomes
 * the descriptor, or CAVE_SIM_SOCKET_FAILED.  Returns the descriptor or -1. */
int CAVESimCreateCommandSocket(CAVE_SIM_ST *sim);
/* Reads waiting datagrams (in the opening process only) and runs them.  A
 * refusal, or the help text, is printed once per kind and sender (address
 * and port); repeats are counted, and the count is printed at most once a
 * second, so a sender that floods the port cannot flood the output. */
void CAVESimCheckNetworkCommands(CAVE_SIM_ST *sim);
/* Runs the command text of one datagram of `length` bytes (any bytes; at
 * most CAVE_SIM_COMMAND_MAX of them are read), given directly: its refusal
 * or help text is printed every time. */
void CAVESimExecuteCommand(CAVE_SIM_ST *sim, const char *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_SIMDISP_H */
