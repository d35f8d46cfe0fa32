// Tracker data: the tracker record, the application-visible sensor and
// controller records and their initial values, and the geometry of a
// sensor's orientation.
#include "cave.tracker.h"
#include "cave.ipc.h"
#include "cave.main.h"
#include "cave.matrix.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CAVE_SENSOR_ST *CAVESensor1 = nullptr;
CAVE_SENSOR_ST *CAVESensor2 = nullptr;
CAVE_CONTROLLER_ST *CAVEController = nullptr;

namespace {

const char kCallocFailed[] = "CAVE ERROR (CAVETrackerInit): shared calloc failed\n";

constexpr float kRadiansPerDegree = 0.01745329f;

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

// A leftover of an earlier run of this user may be replaced; a file of
// anybody else, or anything that is not a plain file, is left alone.
bool removableLeftover(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && unlink(path) == 0;
}

int openNewPidFile(const char *path)
{
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path, flags, 0644);
    if (fd < 0 && errno == EEXIST && removableLeftover(path))
        fd = open(path, flags, 0644);
    return fd;
}

void setVector(float v[3], float x, float y, float z)
{
    v[0] = x;
    v[1] = y;
    v[2] = z;
}

} // namespace

int CAVEDefaultNumSensors(CAVE_ROOT_ST *)
{
    return 2;
}

int CAVETrackerCreatePidFile(pid_t pid)
{
    int fd = openNewPidFile(CAVE_TRACKER_PID_FILE);
    if (fd < 0)
        return -1;
    struct stat st;
    char text[24];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
    // The mode is set explicitly: the creation mode passes through the umask.
    bool written = fchmod(fd, 0644) == 0 && fstat(fd, &st) == 0 && write(fd, text, length) == length;
    int error = errno;
    close(fd);
    if (!written) {
        unlink(CAVE_TRACKER_PID_FILE); // created just now, so it is ours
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
    root->Tracker = trackerCalloc<CAVE_TRACKER_ST>(root, 1);
    root->NumSensors = CAVEDefaultNumSensors(root);
    allocateSensors(root);
    allocateController(root);
    CAVETrackerInitSensors(root);
    CAVETrackerInitController(root);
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
    memset(root->Controller, 0, sizeof *root->Controller);
    memset(root->Tracker->RawController, 0, sizeof *root->Tracker->RawController);
}

void CAVETrackerCleanup(CAVE_ROOT_ST *root)
{
    if (root == nullptr || root->Tracker == nullptr || root->Tracker->ReadingsLock == 0)
        return;
    CAVEipcFreeLock(root, root->Tracker->ReadingsLock);
    root->Tracker->ReadingsLock = 0;
}

void CAVESensorLocalAxes(const CAVE_SENSOR_ST *sensor, float x[3], float y[3], float z[3])
{
    float a = sensor->Azimuth * kRadiansPerDegree;
    float e = sensor->Elevation * kRadiansPerDegree;
    float r = sensor->Roll * kRadiansPerDegree;
    float sa = std::sin(a), ca = std::cos(a);
    float se = std::sin(e), ce = std::cos(e);
    float sr = std::sin(r), cr = std::cos(r);
    setVector(x, ca * cr + sa * se * sr, ce * sr, -sa * cr + ca * se * sr);
    setVector(y, -ca * sr + sa * se * cr, ce * cr, sa * sr + ca * se * cr);
    setVector(z, sa * ce, -se, ca * ce);
}

void CAVESensorFrontVector(const CAVE_SENSOR_ST *sensor, float front[3])
{
    CAVEGetFrontVector(front, sensor);
}

void CAVESensorUpVector(const CAVE_SENSOR_ST *sensor, float up[3])
{
    CAVEGetUpVector(up, sensor);
}
