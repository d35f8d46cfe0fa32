/*
 * The simulator record: what the simulator views show (view mode, toggles,
 * the selected wall, the outside view) and the command port.  One record in
 * the IPC arena, reached through the root record's Sim, so every process of
 * the family sees the same values: the display floor draws and changes it,
 * the projections and the simulated tracker read it, CAVESetOption writes
 * its toggles.
 */
#ifndef KAVREL_CAVE_SIMRECORD_H
#define KAVREL_CAVE_SIMRECORD_H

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

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_SIMRECORD_H */
