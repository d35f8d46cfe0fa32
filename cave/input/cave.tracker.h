/*
 * Tracking: the tracker and controller class tables, the tracker record
 * behind the application-visible sensors and controller (readings, their
 * lock, the transforms from tracker to room coordinates), the reading cycle
 * of the process that reads the devices, and the publication between
 * frames.  Matrices are 16 floats stored row by row, acting on row vectors.
 */
#ifndef KAVREL_CAVE_TRACKER_H
#define KAVREL_CAVE_TRACKER_H

#include "cave/cave.matrix.h"
#include "cave/cave.root.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_MAX_SENSORS 32

/* Correction applied to every raw reading of sensor `index` before scaling. */
typedef void (*CAVEPositionCorrectFn)(CAVE_SENSOR_ST *sensor, int index);

/* A tracker class: a configuration type code and its operations; an absent
 * operation is skipped.  Read fills the raw buffer and answers nonzero when
 * it delivered new readings. */
typedef struct CAVE_TRACKER_CLASS_ST {
    int Type;
    void (*Init)(CAVE_ROOT_ST *root);
    int (*NumSensors)(CAVE_ROOT_ST *root);
    int (*Read)(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *raw);
    void (*Reset)(CAVE_ROOT_ST *root);
    void (*Exit)(CAVE_ROOT_ST *root);
} CAVE_TRACKER_CLASS_ST;

/* A controller class: Read fills the buttons and valuators of a record. */
typedef struct CAVE_CONTROLLER_CLASS_ST {
    int Type;
    void (*Init)(CAVE_ROOT_ST *root);
    void (*Read)(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller);
    void (*Exit)(CAVE_ROOT_ST *root);
    int (*NumButtons)(CAVE_ROOT_ST *root);
    int (*NumValuators)(CAVE_ROOT_ST *root);
} CAVE_CONTROLLER_CLASS_ST;

/* The class tables, each ended by a row of type 0 without operations. */
extern const CAVE_TRACKER_CLASS_ST CAVETrackerClass[];
extern const CAVE_CONTROLLER_CLASS_ST CAVEControllerClass[];

/* Tracker record (IPC arena), reached through the root record's Tracker. */
typedef struct CAVE_TRACKER_ST {
    int TrackerPid; /* the process that reads the devices */
    const CAVE_TRACKER_CLASS_ST *TrackerClass;
    const CAVE_CONTROLLER_CLASS_ST *ControllerClass;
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
/* Runs the classes' Exit operations and frees the readings lock. */
void CAVETrackerCleanup(CAVE_ROOT_ST *root);
/* The class whose type is the configured tracker or controller type; the
 * terminating row (with an error for a type that has no row). */
const CAVE_TRACKER_CLASS_ST *CAVEGetTrackerClass(const CAVE_CONFIG_ST *config);
const CAVE_CONTROLLER_CLASS_ST *CAVEGetControllerClass(const CAVE_CONFIG_ST *config);
/* Sensor count of the selected tracker class (2 without its own count),
 * kept within the CAVE_MAX_SENSORS records with a warning. */
int CAVETrackerSensorCount(CAVE_ROOT_ST *root);
/* Scale and tracker-to-room transforms from the configuration. */
void CAVETrackerInitTransforms(CAVE_ROOT_ST *root);
/* The tracker class's Init, then the controller class's Init. */
void CAVETrackerInitializeDevice(CAVE_ROOT_ST *root);
/* The tracker class's Exit, then the controller class's Exit. */
void CAVETrackerExitDevices(CAVE_ROOT_ST *root);
/* One reading cycle of the reading process: raw readings corrected, scaled,
 * transformed and copied into Readings under the lock; the controller read
 * every cycle. */
void CAVETrackerGetNextReading(CAVE_ROOT_ST *root);
/* Master display process, between frames, after the window's events and
 * the device snapshot: takes a reading with serial tracking, and publishes
 * the readings and the controller to the application-visible records. */
void CAVEUpdateSensors(void);

/* Matrix of 16 floats, row by row: rows 0 to 2 the rotation's rows with 0
 * in column 3, row 3 the offset and 1. */
void CAVEComputeTransform(const float offset[3], const float rotation[3][3], float out[16]);
void CAVETrackerScaleMeasure(CAVE_SENSOR_ST *sensor, const CAVE_TRACKER_ST *tracker);
/* A scaled reading into room coordinates: position by trackerToCAVE, then
 * the angles, then the sensor's offset along its new axes. */
void CAVETransformSensor(CAVE_SENSOR_ST *sensor, const float trackerToCAVE[16], const float sensorMatrix[16]);
void CAVETransformSensorAngles(CAVE_SENSOR_ST *sensor, const float trackerToCAVE[16], const float sensorMatrix[16]);
/* The row vector (x, y, z) times the upper-left 3x3 of m, in place. */
void CAVETransformSensorVector(float *x, float *y, float *z, const float m[16]);
/* The time of day into a sensor's two timestamp words (TimeSec, TimeUsec). */
void CAVEGetTimestamp(int32_t *stamp);

/* The tracker process: forked by CAVEInit when tracking is wanted and not
 * serial; the loop never returns. */
void CAVETrackerStart(CAVE_CONFIG_ST *config);
void CAVETrackerLoop(CAVE_ROOT_ST *root);
/* Ends the tracker process: messages, clean-up, status 0. */
void CAVETrackerQuit(CAVE_ROOT_ST *root);
/* SIGHUP in the tracker process: the tracker alone quits; the rest of the
 * family goes on with the last readings. */
void CAVETrackerSigHUP(int sig);

/* Reading-process bookkeeping done at the start of every reading cycle: the
 * process-id file on the first cycle in a process, and a reset that SIGUSR2
 * asked for. */
void CAVEHandleTrackerRequests(CAVE_ROOT_ST *root);
/* First call in the master display process with serial tracking: opens the
 * devices, becomes the reading process and takes the reset signal. */
void CAVEStartSerialTracking(CAVE_ROOT_ST *root);
/* 1 while the family this process belongs to runs: its quit flag is not set
 * and its application process is this process or this one's parent.  A
 * reader used outside any family (no shared sync record) always runs.
 * Readers that wait check it, so the reading process ends with the family. */
int CAVETrackerFamilyRunning(void);

/* Cluster frame data: the master copies the readings (NumSensors records)
 * and the raw controller out; every node copies them into the
 * application-visible records and then reads its window's events. */
void CAVEDistribGetTracking(CAVE_SENSOR_ST *sensors, CAVE_CONTROLLER_ST *controller);
void CAVEDistribSaveTracking(const CAVE_SENSOR_ST *sensors, const CAVE_CONTROLLER_ST *controller);
/* Sensor count of a tracker class without its own count: always 2. */
int CAVEDefaultNumSensors(CAVE_ROOT_ST *root);
/* Gives the first NumSensors application-visible sensors and readings the
 * configured default position and orientation, in the room frame. */
void CAVETrackerInitSensors(CAVE_ROOT_ST *root);
/* Clears the application-visible controller and the raw controller. */
void CAVETrackerInitController(CAVE_ROOT_ST *root);

/* The process-id file that outside tools read to find the tracker process. */
#define CAVE_TRACKER_PID_FILE "/tmp/cavetracker_pid"

/* Creates CAVE_TRACKER_PID_FILE holding "pid\n", mode 0644, without
 * following a symbolic link; the file appears with its content complete.
 * An earlier file is replaced only when it is a leftover: a plain file of
 * this user whose process is gone.  One that names a live process belongs
 * to another family's tracker and stays: -1 with errno EEXIST.  0, or -1
 * with errno set.  The removal deletes
 * the file only when this family created it and it is still that file;
 * async-signal-safe. */
int CAVETrackerCreatePidFile(pid_t pid);
void CAVETrackerRemovePidFile(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_TRACKER_H */
