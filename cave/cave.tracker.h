/*
 * The tracker record behind the application-visible sensors and controller:
 * readings, their lock, the transforms from tracker to room coordinates.
 * Matrices are 16 floats stored row by row, acting on row vectors.
 */
#ifndef KAVREL_CAVE_TRACKER_H
#define KAVREL_CAVE_TRACKER_H

#include "cave.main.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_MAX_SENSORS 32

/* Entries of the tracker and controller class tables. */
struct CAVE_TRACKER_CLASS_ST;
struct CAVE_CONTROLLER_CLASS_ST;

/* Correction applied to every raw reading of sensor `index` before scaling. */
typedef void (*CAVEPositionCorrectFn)(CAVE_SENSOR_ST *sensor, int index);

/* Tracker record (IPC arena), reached through the root record's Tracker. */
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

/* The process-id file that outside tools read to find the tracker process. */
#define CAVE_TRACKER_PID_FILE "/tmp/cavetracker_pid"

/* Creates CAVE_TRACKER_PID_FILE holding "pid\n", mode 0644, without
 * following a symbolic link; an earlier file is replaced only when it is a
 * plain file of this user.  0, or -1 with errno set.  The removal deletes
 * the file only when this family created it and it is still that file;
 * async-signal-safe. */
int CAVETrackerCreatePidFile(pid_t pid);
void CAVETrackerRemovePidFile(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_TRACKER_H */
