// Tracker data: the class tables, the tracker record, the application-
// visible sensor and controller records and their initial values, the
// transform of raw readings into room coordinates, the reading cycle and
// the once-per-frame publication.
#include "cave/cave.tracker.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.correction.h"
#include "cave/cave.codes.h"
#include "cave/cave.matrix.h"
#include "cave/cave.mtrack.h"
#include "cave/cave.simtrack.h"
#include "cave/cave.trackd.h"
#include "cave/cave.util.h"
#include "cave/cave.wand.h"
#include "cave/cave.window.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

CAVE_CONTROLLER_ST *CAVEController = nullptr;

// One row per class; a new reader is one more row before the terminator.
const CAVE_TRACKER_CLASS_ST CAVETrackerClass[] = {
    {CAVE_TRACKER_SIMULATOR, CAVEInitSimulatorTracking, CAVENumSimulatorSensors, CAVEGetSimulatorTracking, nullptr,
     nullptr},
    {CAVE_TRACKER_MOUSE, CAVEInitMouseTracking, CAVEDefaultNumSensors, CAVEGetMouseTracking, nullptr, nullptr},
    {CAVE_TRACKER_DAEMON, CAVEInitTrackdTracking, CAVENumTrackdSensors, CAVEGetTrackdTracking,
     CAVEResetTrackdTracking, CAVEExitTrackdTracking},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const CAVE_CONTROLLER_CLASS_ST CAVEControllerClass[] = {
    {CAVE_CONTROLLER_MOUSE, nullptr, CAVEReadMouseController, nullptr, CAVENumMouseButtons, CAVENumMouseValuators},
    {CAVE_CONTROLLER_CUSTOM, nullptr, CAVEReadCustomController, nullptr, CAVENumCustomButtons, CAVENumCustomValuators},
    {CAVE_CONTROLLER_SIMULATOR, nullptr, CAVEReadSimulatorController, nullptr, CAVENumSimulatorButtons,
     CAVENumSimulatorValuators},
    {CAVE_CONTROLLER_DAEMON, CAVEInitTrackdController, CAVEReadTrackdController, nullptr, CAVENumTrackdButtons,
     CAVENumTrackdValuators},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

const char kCallocFailed[] = "CAVE ERROR (CAVETrackerInit): shared calloc failed\n";

// Raw readings are private to each process: the reader fills its own copy,
// which every forked process inherits from the application process.
CAVE_SENSOR_ST rawReadings[CAVE_MAX_SENSORS];

template <typename T> T *trackerCalloc(CAVE_ROOT_ST *root, unsigned int count)
{
    return static_cast<T *>(CAVESharedCallocOrTerminate(root, count, sizeof(T), kCallocFailed));
}

// The readings, the raw readings, and the table of sensor pointers with the
// application-visible records it points at.
void allocateSensors(CAVE_ROOT_ST *root)
{
    CAVE_TRACKER_ST *tracker = root->Tracker;
    tracker->Readings = trackerCalloc<CAVE_SENSOR_ST>(root, CAVE_MAX_SENSORS);
    memset(rawReadings, 0, sizeof rawReadings);
    tracker->RawReadings = rawReadings;
    root->Sensor = trackerCalloc<CAVE_SENSOR_ST *>(root, CAVE_MAX_SENSORS);
    CAVE_SENSOR_ST *records = trackerCalloc<CAVE_SENSOR_ST>(root, CAVE_MAX_SENSORS);
    for (int i = 0; i < CAVE_MAX_SENSORS; i++)
        root->Sensor[i] = &records[i];
    CAVESensor1 = root->Sensor[0];
    CAVESensor2 = root->Sensor[1];
}

void allocateController(CAVE_ROOT_ST *root)
{
    root->Tracker->RawController = trackerCalloc<CAVE_CONTROLLER_ST>(root, 1);
    root->Tracker->ReadingsLock = CAVEipcNewLock(root);
    root->Controller = trackerCalloc<CAVE_CONTROLLER_ST>(root, 1);
    CAVEController = root->Controller;
}

void setDefaultPose(CAVE_SENSOR_ST *sensor, const CAVE_CONFIG_ST *config)
{
    memset(sensor, 0, sizeof *sensor);
    sensor->X = config->DefaultTrackerPosition[0];
    sensor->Y = config->DefaultTrackerPosition[1];
    sensor->Z = config->DefaultTrackerPosition[2];
    // The configured orientation is given as elevation, azimuth, roll.
    sensor->Elevation = config->DefaultTrackerOrientation[0];
    sensor->Azimuth = config->DefaultTrackerOrientation[1];
    sensor->Roll = config->DefaultTrackerOrientation[2];
    sensor->Frame = CAVE_ROOM_FRAME;
}

// The process-id file that this family created: the file is written by one
// process and removed by another, so its identity lives in the IPC arena
// once the tracker data exists (process memory before that).
struct PidFileIdentity {
    int Created;
    dev_t Device;
    ino_t Inode;
};
PidFileIdentity processPidFile;
PidFileIdentity *pidFile = &processPidFile;

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The process id a pid file names, or 0 when it names none.
pid_t pidInFile(int fd)
{
    char text[24] = {};
    ssize_t length = read(fd, text, sizeof text - 1);
    char *end = nullptr;
    long pid = length > 0 ? strtol(text, &end, 10) : 0;
    return pid > 0 && pid <= INT32_MAX && end != text && *end == '\n' ? static_cast<pid_t>(pid) : 0;
}

bool processAlive(pid_t pid)
{
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the file at `path` when it is a leftover of an earlier run of this
// user: a plain file of this user that names no live process.  A file that
// names a live process is another family's, whose tracker still runs; a
// file of anybody else, or anything that is not a plain file, is left alone
// too.  The file is removed only if it is still the one that was read.
bool removeLeftover(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened, now;
    bool leftover = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid();
    pid_t pid = leftover ? pidInFile(fd) : 0;
    close(fd);
    if (!leftover || (pid > 0 && processAlive(pid)))
        return false;
    return lstat(path, &now) == 0 && sameFile(opened, now) && unlink(path) == 0;
}

// Puts the file `temporary` in place at `path` unless a file is there that
// is not a leftover; the link either makes the whole file appear or fails,
// so no reader sees it half-written.
int linkInPlace(const char *temporary, const char *path)
{
    if (link(temporary, path) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    if (!removeLeftover(path)) {
        errno = EEXIST;
        return -1;
    }
    return link(temporary, path);
}

// The row of a class table whose type is the configured one, else the
// terminating row; a type without a row is an error, type 0 is none.
template <typename Row> const Row *classRow(const Row *table, int type, const char *function, const char *kind)
{
    const Row *row = table;
    while (row->Type != 0 && row->Type != type)
        row++;
    if (row->Type == 0 && type != 0)
        CAVEFPrintf(stderr, "CAVE ERROR (%s): Unsupported %s type (%d)\n", function, kind, type);
    return row;
}

// A button or valuator count kept within the record's entries.
int entryCount(int count)
{
    return count < 0 ? 0 : count > CAVE_CONTROLLER_ENTRIES ? CAVE_CONTROLLER_ENTRIES : count;
}

// (A.B)[r][c] = sum over m of A[r][m].B[m][c], both stored row by row.
void multiplyRowMajor(const float a[16], const float b[16], float out[16])
{
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            float sum = 0.0f;
            for (int m = 0; m < 4; m++)
                sum += a[4 * r + m] * b[4 * m + c];
            out[4 * r + c] = sum;
        }
}

int publishedCount(const CAVE_ROOT_ST *root)
{
    return root->NumSensors < CAVE_MAX_SENSORS ? root->NumSensors : CAVE_MAX_SENSORS;
}

bool sensorActive(const CAVE_CONFIG_ST *config, int index)
{
    return config->ActiveSensors[index] != 0;
}

// Corrects, scales and turns a raw reading of sensor i into room coordinates.
void transformReading(CAVE_SENSOR_ST *sensor, int i, const CAVE_TRACKER_ST *tracker)
{
    if (tracker->PositionCorrect)
        tracker->PositionCorrect(sensor, i);
    CAVETrackerScaleMeasure(sensor, tracker);
    CAVETransformSensor(sensor, tracker->TrackerToCAVE, i == 0 ? tracker->HeadSensorMatrix : tracker->WandSensorMatrix);
    sensor->Frame = CAVE_ROOM_FRAME;
}

// Sensors of this reading process whose last reading was not finite, so
// that a reader stuck on such a value is reported once, not every cycle.
uint32_t nonFiniteSensors = 0;

// Whether the transformed reading of sensor i may be published: a position
// or angle that is not a finite number (from the device, the correction or
// an overflowing transform) is not; the sensor keeps its last good reading.
bool publishable(const CAVE_SENSOR_ST &sensor, int i)
{
    const uint32_t bit = 1u << i;
    if (CAVESensorPoseFinite(&sensor)) {
        nonFiniteSensors &= ~bit;
        return true;
    }
    if (!(nonFiniteSensors & bit))
        CAVEFPrintf(stderr, "CAVE WARNING (CAVETrackerGetNextReading): sensor %d reading is not a finite number; "
                            "its last good reading is kept\n",
                    i);
    nonFiniteSensors |= bit;
    return false;
}

// The raw readings of the active sensors, corrected, scaled and turned into
// room coordinates, then copied under the lock into Readings.  Inactive
// sensors keep their initial readings; a sensor whose reading is not finite
// keeps its last good one.
void storeReadings(CAVE_ROOT_ST *root)
{
    CAVE_TRACKER_ST *tracker = root->Tracker;
    int count = publishedCount(root);
    CAVE_SENSOR_ST local[CAVE_MAX_SENSORS];
    bool store[CAVE_MAX_SENSORS] = {};
    memcpy(local, tracker->RawReadings, count * sizeof local[0]);
    for (int i = 0; i < count; i++) {
        if (!sensorActive(root->Config, i))
            continue;
        // A raw value that is not finite goes no further: the correction
        // would look it up in its table.
        if (CAVESensorPoseFinite(&local[i]))
            transformReading(&local[i], i, tracker);
        store[i] = publishable(local[i], i);
    }
    CAVEipcSetLock(root, tracker->ReadingsLock);
    for (int i = 0; i < count; i++)
        if (store[i])
            tracker->Readings[i] = local[i];
    CAVEipcUnsetLock(root, tracker->ReadingsLock);
}

// Readings 0 to NumSensors-1 under the lock, into the application-visible
// records or, given a buffer, into the buffer.
void copyReadings(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *buffer)
{
    CAVE_TRACKER_ST *tracker = root->Tracker;
    CAVEipcSetLock(root, tracker->ReadingsLock);
    for (int i = 0; i < publishedCount(root); i++)
        *(buffer ? &buffer[i] : root->Sensor[i]) = tracker->Readings[i];
    CAVEipcUnsetLock(root, tracker->ReadingsLock);
}

// The buttons and valuators the visible record counts; counts that a reader
// set beyond the record's entries are cut to them.
void copyController(CAVE_CONTROLLER_ST *to, const CAVE_CONTROLLER_ST *from)
{
    int buttons = entryCount(to->NumButtons);
    int valuators = entryCount(to->NumValuators);
    memcpy(to->Button, from->Button, buttons * sizeof to->Button[0]);
    memcpy(to->Valuator, from->Valuator, valuators * sizeof to->Valuator[0]);
}

} // namespace

int CAVEDefaultNumSensors(CAVE_ROOT_ST *)
{
    return 2;
}

int CAVETrackerCreatePidFile(pid_t pid)
{
    // Written under a name of its own first, then linked to the fixed path.
    char temporary[] = CAVE_TRACKER_PID_FILE ".XXXXXX";
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    char text[24];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
    // The mode is set explicitly: mkostemp makes the file 0600.
    bool written = fchmod(fd, 0644) == 0 && fstat(fd, &st) == 0 && write(fd, text, length) == length;
    int error = errno;
    close(fd);
    int placed = -1;
    if (written) {
        placed = linkInPlace(temporary, CAVE_TRACKER_PID_FILE);
        error = errno;
    }
    unlink(temporary);
    if (placed != 0) {
        errno = error;
        return -1;
    }
    pidFile->Device = st.st_dev;
    pidFile->Inode = st.st_ino;
    __atomic_store_n(&pidFile->Created, 1, __ATOMIC_RELEASE);
    return 0;
}

void CAVETrackerRemovePidFile(void)
{
    if (!__atomic_exchange_n(&pidFile->Created, 0, __ATOMIC_ACQ_REL))
        return;
    int saved = errno;
    struct stat st;
    if (lstat(CAVE_TRACKER_PID_FILE, &st) == 0 && st.st_dev == pidFile->Device && st.st_ino == pidFile->Inode)
        unlink(CAVE_TRACKER_PID_FILE);
    errno = saved;
}

void CAVETrackerInit(CAVE_ROOT_ST *root)
{
    PidFileIdentity *shared = trackerCalloc<PidFileIdentity>(root, 1);
    *shared = *pidFile;
    pidFile = shared;
    // A fatal error or a signal that ends the application process skips the
    // halt: the family's end then removes the file.
    CAVEOnApplicationEnd(CAVETrackerRemovePidFile);
    root->Tracker = trackerCalloc<CAVE_TRACKER_ST>(root, 1);
    root->Tracker->TrackerClass = CAVEGetTrackerClass(root->Config);
    root->Tracker->ControllerClass = CAVEGetControllerClass(root->Config);
    root->NumSensors = CAVETrackerSensorCount(root);
    allocateSensors(root);
    allocateController(root);
    CAVETrackerInitSensors(root);
    CAVETrackerInitController(root);
    CAVETrackerInitTransforms(root);
    if (root->Config->Calibration) {
        CAVEInitCorrectionTable(root->Config->CalibrationFile);
        root->Tracker->PositionCorrect = CAVEPositionCorrect;
    }
}

void CAVETrackerInitSensors(CAVE_ROOT_ST *root)
{
    // A count beyond the records that exist is cut to them.
    int count = root->NumSensors < CAVE_MAX_SENSORS ? root->NumSensors : CAVE_MAX_SENSORS;
    for (int i = 0; i < count; i++) {
        setDefaultPose(root->Sensor[i], root->Config);
        setDefaultPose(&root->Tracker->Readings[i], root->Config);
    }
}

void CAVETrackerInitController(CAVE_ROOT_ST *root)
{
    CAVE_CONTROLLER_ST *controller = root->Controller;
    CAVE_CONTROLLER_ST *raw = root->Tracker->RawController;
    memset(controller, 0, sizeof *controller);
    memset(raw, 0, sizeof *raw);
    const CAVE_CONTROLLER_CLASS_ST *cls = root->Tracker->ControllerClass;
    controller->NumButtons = entryCount(cls && cls->NumButtons ? cls->NumButtons(root) : 0);
    controller->NumValuators = entryCount(cls && cls->NumValuators ? cls->NumValuators(root) : 0);
    raw->NumButtons = controller->NumButtons;
    raw->NumValuators = controller->NumValuators;
}

void CAVETrackerInitTransforms(CAVE_ROOT_ST *root)
{
    const CAVE_CONFIG_ST *config = root->Config;
    CAVE_TRACKER_ST *tracker = root->Tracker;
    tracker->Scale = CAVEConvertToCAVEUnits(1.0f, CAVE_FEET);
    if (config->CAVEScale != 0.0f)
        tracker->Scale /= config->CAVEScale;
    float transmitter[16], cave[16];
    CAVEComputeTransform(config->TransmitterOffset, config->TransmitterRotation, transmitter);
    CAVEComputeTransform(config->CAVETranslation, config->CAVERotation, cave);
    // A reading is placed by the transmitter first (its offset and rotation
    // are given in the room's own frame, like the walls' corners), then by
    // the room's rotation and translation, which move the walls too.
    multiplyRowMajor(transmitter, cave, tracker->TrackerToCAVE);
    CAVEComputeTransform(config->HeadSensorOffset, config->HeadSensorRotation, tracker->HeadSensorMatrix);
    CAVEComputeTransform(config->WandSensorOffset, config->WandSensorRotation, tracker->WandSensorMatrix);
}

int CAVETrackerSensorCount(CAVE_ROOT_ST *root)
{
    const CAVE_TRACKER_CLASS_ST *cls = root->Tracker->TrackerClass;
    int count = cls->NumSensors ? cls->NumSensors(root) : CAVEDefaultNumSensors(root);
    if (count >= 0 && count <= CAVE_MAX_SENSORS)
        return count;
    int kept = count < 0 ? 0 : CAVE_MAX_SENSORS;
    CAVEFPrintf(stderr, "CAVE WARNING: tracker type %d reports %d sensors; using %d\n", cls->Type, count, kept);
    return kept;
}

const CAVE_TRACKER_CLASS_ST *CAVEGetTrackerClass(const CAVE_CONFIG_ST *config)
{
    return classRow(CAVETrackerClass, config->TrackerType, "CAVEGetTrackerClass", "tracker");
}

const CAVE_CONTROLLER_CLASS_ST *CAVEGetControllerClass(const CAVE_CONFIG_ST *config)
{
    return classRow(CAVEControllerClass, config->ControllerType, "CAVEGetControllerClass", "controller");
}

void CAVETrackerInitializeDevice(CAVE_ROOT_ST *root)
{
    const CAVE_TRACKER_ST *tracker = root->Tracker;
    if (tracker->TrackerClass->Init)
        tracker->TrackerClass->Init(root);
    if (tracker->ControllerClass->Init)
        tracker->ControllerClass->Init(root);
}

void CAVETrackerExitDevices(CAVE_ROOT_ST *root)
{
    const CAVE_TRACKER_ST *tracker = root->Tracker;
    if (tracker->TrackerClass && tracker->TrackerClass->Exit)
        tracker->TrackerClass->Exit(root);
    if (tracker->ControllerClass && tracker->ControllerClass->Exit)
        tracker->ControllerClass->Exit(root);
}

void CAVETrackerCleanup(CAVE_ROOT_ST *root)
{
    if (root == nullptr || root->Tracker == nullptr || root->Tracker->ReadingsLock == 0)
        return;
    CAVE_TRACKER_ST *tracker = root->Tracker;
    CAVETrackerExitDevices(root);
    CAVEipcFreeLock(root, tracker->ReadingsLock);
    tracker->ReadingsLock = 0;
}

void CAVESetCalibrationFunc(void (*correct)(CAVE_SENSOR_ST *sensor, int index))
{
    if (!CAVEptr || !CAVEptr->Tracker) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVESetCalibrationFunc called before CAVE data has been initialized\n");
        return;
    }
    CAVEptr->Tracker->PositionCorrect = correct;
}

void CAVEGetTimestamp(int32_t *stamp)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    stamp[0] = static_cast<int32_t>(now.tv_sec);
    stamp[1] = static_cast<int32_t>(now.tv_usec);
}

// ---------------------------------------------------------------------------
// Transforms

void CAVEComputeTransform(const float offset[3], const float rotation[3][3], float out[16])
{
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++)
            out[4 * r + c] = rotation[r][c];
        out[4 * r + 3] = 0.0f;
    }
    for (int c = 0; c < 3; c++)
        out[12 + c] = offset[c];
    out[15] = 1.0f;
}

void CAVETrackerScaleMeasure(CAVE_SENSOR_ST *sensor, const CAVE_TRACKER_ST *tracker)
{
    sensor->X *= tracker->Scale;
    sensor->Y *= tracker->Scale;
    sensor->Z *= tracker->Scale;
}

void CAVETransformSensorVector(float *x, float *y, float *z, const float m[16])
{
    float in[3] = {*x, *y, *z};
    float out[3];
    for (int c = 0; c < 3; c++)
        out[c] = in[0] * m[c] + in[1] * m[4 + c] + in[2] * m[8 + c];
    *x = out[0];
    *y = out[1];
    *z = out[2];
}

void CAVETransformSensorAngles(CAVE_SENSOR_ST *sensor, const float trackerToCAVE[16], const float sensorMatrix[16])
{
    float axes[3][3];
    CAVESensorLocalAxes(sensor, axes[0], axes[1], axes[2]);
    for (float *axis : axes)
        CAVETransformSensorVector(&axis[0], &axis[1], &axis[2], trackerToCAVE);
    // Row r of the sensor's rotation mixes the transformed axes into the
    // corrected axis r.
    float corrected[3][3];
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++)
            corrected[r][k] = sensorMatrix[4 * r] * axes[0][k] + sensorMatrix[4 * r + 1] * axes[1][k] +
                              sensorMatrix[4 * r + 2] * axes[2][k];
    float orientation[3];
    CAVEComputeAnglesFromVectors(corrected[0], corrected[1], corrected[2], orientation);
    sensor->Elevation = orientation[0];
    sensor->Azimuth = orientation[1];
    sensor->Roll = orientation[2];
}

void CAVETransformSensor(CAVE_SENSOR_ST *sensor, const float trackerToCAVE[16], const float sensorMatrix[16])
{
    float p[3] = {sensor->X, sensor->Y, sensor->Z};
    CAVETransformSensorVector(&p[0], &p[1], &p[2], trackerToCAVE);
    for (int c = 0; c < 3; c++)
        p[c] += trackerToCAVE[12 + c];
    CAVETransformSensorAngles(sensor, trackerToCAVE, sensorMatrix);
    // The sensor's offset is applied along its final axes.
    float x[3], y[3], z[3];
    CAVESensorLocalAxes(sensor, x, y, z);
    const float *o = &sensorMatrix[12];
    sensor->X = p[0] + o[0] * x[0] + o[1] * y[0] + o[2] * z[0];
    sensor->Y = p[1] + o[0] * x[1] + o[1] * y[1] + o[2] * z[1];
    sensor->Z = p[2] + o[0] * x[2] + o[1] * y[2] + o[2] * z[2];
}

// ---------------------------------------------------------------------------
// Reading and publishing

void CAVETrackerGetNextReading(CAVE_ROOT_ST *root)
{
    CAVEHandleTrackerRequests(root);
    CAVE_TRACKER_ST *tracker = root->Tracker;
    const CAVE_TRACKER_CLASS_ST *trackerClass = tracker->TrackerClass;
    if (trackerClass->Read && trackerClass->Read(root, tracker->RawReadings))
        storeReadings(root);
    const CAVE_CONTROLLER_CLASS_ST *controllerClass = tracker->ControllerClass;
    if (controllerClass->Read)
        controllerClass->Read(root, tracker->RawController);
}

void CAVEUpdateSensors(void)
{
    CAVE_ROOT_ST *root = CAVEptr;
    if (root->Config->SerialTracking) {
        CAVEStartSerialTracking(root);
        CAVETrackerGetNextReading(root);
    }
    copyReadings(root, nullptr);
    copyController(root->Controller, root->Tracker->RawController);
}

void CAVEDistribGetTracking(CAVE_SENSOR_ST *sensors, CAVE_CONTROLLER_ST *controller)
{
    CAVE_ROOT_ST *root = CAVEptr;
    if (root->Config->SerialTracking) {
        CAVEStartSerialTracking(root);
        CAVETrackerGetNextReading(root);
    }
    copyReadings(root, sensors);
    memcpy(controller, root->Tracker->RawController, sizeof *controller);
}

void CAVEDistribSaveTracking(const CAVE_SENSOR_ST *sensors, const CAVE_CONTROLLER_ST *controller)
{
    CAVE_ROOT_ST *root = CAVEptr;
    for (int i = 0; i < publishedCount(root); i++)
        *root->Sensor[i] = sensors[i];
    memcpy(root->Controller, controller, sizeof *root->Controller);
    if (CAVEWindowHooks)
        CAVEWindowHooks->CheckEvents();
}
