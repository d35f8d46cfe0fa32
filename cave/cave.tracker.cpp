// Tracker data: the tracker record, the application-visible sensor and
// controller records and their initial values, and the geometry of a
// sensor's orientation.
#include "cave.tracker.h"
#include "cave.ipc.h"
#include "cave.main.h"
#include "cave.matrix.h"

#include <cmath>
#include <cstring>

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

void CAVETrackerInit(CAVE_ROOT_ST *root)
{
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
