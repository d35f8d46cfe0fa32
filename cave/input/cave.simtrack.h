/*
 * The simulated head and wands moved with the keyboard and the mouse, and
 * the simulated controller (mouse buttons and a joystick from the mouse
 * position): the "simulator" tracker and controller classes.  Positions are
 * in feet, the simulated tracker's units; angles in degrees.  All state is
 * memory of the process that takes the readings.
 */
#ifndef KAVREL_CAVE_SIMTRACK_H
#define KAVREL_CAVE_SIMTRACK_H

#include "cave/cave.root.h"
#include "cave/cave.tracker.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most simulated wands: the head and the wands fill the 32 sensors. */
#define CAVE_SIM_MAX_WANDS (CAVE_MAX_SENSORS - 1)

/* The simulated head and wands. */
extern CAVE_SENSOR_ST CAVESimHead;
extern CAVE_SENSOR_ST CAVESimWand[CAVE_MAX_SENSORS];

/* The rest of the simulator's reading state. */
typedef struct CAVE_SIM_TRACKING_ST {
    int NumWands;               /* wands in use */
    int CurrentWand;            /* the wand the mouse and keys move */
    int LastMouseX, LastMouseY; /* pointer at the previous reading */
    int ScreenWidth, ScreenHeight; /* joystick extent off the window; -1: not fetched */
    int PoseResetsHandled;      /* last pose-reset request of the simulator display seen */
    int DeskPlaneKnown;         /* 0 until the desk plane was computed */
    float DeskNormal[3], DeskDistance;
} CAVE_SIM_TRACKING_ST;
extern CAVE_SIM_TRACKING_ST CAVESimTracking;

/* Tracker class operations. */
int CAVENumSimulatorSensors(CAVE_ROOT_ST *root);
void CAVEInitSimulatorTracking(CAVE_ROOT_ST *root);
int CAVEGetSimulatorTracking(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *buffer);

/* Controller class operations. */
void CAVEReadSimulatorController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller);
int CAVENumSimulatorButtons(CAVE_ROOT_ST *root);
int CAVENumSimulatorValuators(CAVE_ROOT_ST *root);

/* Steps of a reading, acting on the head and the current wand. */
void CAVESimCheckHeadmoveDevices(void);
void CAVESimCheckWandmoveDevices(void);
void CAVESimRotateHeadLR(int direction);
void CAVESimRotateHeadUD(int direction);
void CAVESimMoveHeadLR(int direction);
void CAVESimMoveHeadUD(int direction);
void CAVESimMoveHeadFB(int direction);
void CAVESimMoveWandXZ(int dx, int dy);
void CAVESimMoveWandXY(int dx, int dy);
void CAVESimRotateWand(int dx, int dy);
void CAVESimRollWand(float degrees);
void CAVESimClampHead(const CAVE_CONFIG_ST *config);
void CAVESimClampWand(const CAVE_CONFIG_ST *config);
/* True while the desk is drawn: wall 14, or a simulator wall whose selected
 * wall is 14. */
int CAVESimDeskMode(const CAVE_ROOT_ST *root);
void CAVESimClampDesk(const CAVE_ROOT_ST *root);
void CAVESimInitializeHead(const CAVE_CONFIG_ST *config);
void CAVESimInitializeWand(const CAVE_ROOT_ST *root);
/* The joystick valuators: 0 while its key is up; else the pointer's place
 * in the window (serial tracking) or on the screen, -1 at the left and
 * bottom pixels, 1 at the right and top ones. */
void CAVESimCheckMouseJoystick(const CAVE_CONFIG_ST *config, CAVE_CONTROLLER_ST *controller);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_SIMTRACK_H */
