/*
 * The simulator display: the overlay of the simulator views (the simulated
 * room, the frame-rate line), their toggle keys and controls, and the
 * command port, all acting on the simulator record.
 */
#ifndef KAVREL_CAVE_SIMDISP_H
#define KAVREL_CAVE_SIMDISP_H

#include "cave/cave.root.h"
#include "cave/cave.simrecord.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest command datagram kept; the rest of a longer one is dropped. */
#define CAVE_SIM_COMMAND_MAX 1023
/* Command and argument words are read into buffers of this size; a longer
 * word is refused, never cut. */
#define CAVE_SIM_WORD_SIZE 64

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
