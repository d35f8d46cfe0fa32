// Sensor and controller records: layouts, where they live, their initial
// values, and the axes of a sensor's orientation.
#include "cave/cave.devices.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.tracker.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Pins the byte layout of both records. The offsets catch a reordered, resized or newly padded
// field, and the sum at the end catches growth after the last listed field, which offsets alone
// would miss.
TEST(SensorRecords, LayoutsFitTheClusterFrameData)
{
    struct Field {
        size_t offset, expected;
        const char *name;
    };
    // Sensor fields sit four bytes apart from 0 to 36. In the controller, Button starts at 8 and
    // Valuator at 136, so exactly 128 bytes are reserved for buttons.
    const Field fields[] = {
        {offsetof(CAVE_SENSOR_ST, X), 0, "X"},
        {offsetof(CAVE_SENSOR_ST, Y), 4, "Y"},
        {offsetof(CAVE_SENSOR_ST, Z), 8, "Z"},
        {offsetof(CAVE_SENSOR_ST, Azimuth), 12, "Azimuth"},
        {offsetof(CAVE_SENSOR_ST, Elevation), 16, "Elevation"},
        {offsetof(CAVE_SENSOR_ST, Roll), 20, "Roll"},
        {offsetof(CAVE_SENSOR_ST, TimeSec), 24, "TimeSec"},
        {offsetof(CAVE_SENSOR_ST, TimeUsec), 28, "TimeUsec"},
        {offsetof(CAVE_SENSOR_ST, Calibrated), 32, "Calibrated"},
        {offsetof(CAVE_SENSOR_ST, Frame), 36, "Frame"},
        {offsetof(CAVE_CONTROLLER_ST, NumButtons), 0, "NumButtons"},
        {offsetof(CAVE_CONTROLLER_ST, NumValuators), 4, "NumValuators"},
        {offsetof(CAVE_CONTROLLER_ST, Button), 8, "Button"},
        {offsetof(CAVE_CONTROLLER_ST, Valuator), 136, "Valuator"},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.offset, f.expected) << f.name;
    // Frame data: 32 sensors, the controller, the navigation matrix, the
    // frame time and the device states, with nothing left over.
    EXPECT_EQ(CAVE_MAX_SENSORS * sizeof(CAVE_SENSOR_ST) + sizeof(CAVE_CONTROLLER_ST) +
                  16 * sizeof(float) + sizeof(float) + CAVE_NUM_DEVICES * sizeof(int),
              static_cast<size_t>(CAVE_FRAME_DATA_BYTES));
}

// Runs CAVETrackerInit on a fresh arena before each test and undoes it afterwards, so the tests
// below start from records that hold only their initial values.
class TrackerInit : public harness::ArenaTest {
protected:
    void SetUp() override
    {
        // All six pose values differ, so a swapped axis or angle shows up in expectDefaultPose.
        // The configuration orders angles as elevation, azimuth, roll, while the sensor record
        // stores Azimuth before Elevation.
        config.DefaultTrackerPosition[0] = 1.5f;
        config.DefaultTrackerPosition[1] = 5.0f;
        config.DefaultTrackerPosition[2] = -2.0f;
        config.DefaultTrackerOrientation[0] = 10.0f; // elevation
        config.DefaultTrackerOrientation[1] = 20.0f; // azimuth
        config.DefaultTrackerOrientation[2] = 30.0f; // roll
        // The configuration must be filled and attached before CAVETrackerInit, which takes the
        // default pose from it. The arena must also exist by then, since the tracker records are
        // allocated there.
        root.Config = &config;
        ArenaTest::SetUp();
        CAVETrackerInit(&root);
    }

    void TearDown() override
    {
        // Cleanup comes before the arena is torn down because the tracker record, including the
        // lock id it frees, lives in the arena.
        CAVETrackerCleanup(&root);
        ArenaTest::TearDown();
    }

    static void expectDefaultPose(const CAVE_SENSOR_ST &s)
    {
        EXPECT_FLOAT_EQ(s.X, 1.5f);
        EXPECT_FLOAT_EQ(s.Y, 5.0f);
        EXPECT_FLOAT_EQ(s.Z, -2.0f);
        EXPECT_FLOAT_EQ(s.Elevation, 10.0f);
        EXPECT_FLOAT_EQ(s.Azimuth, 20.0f);
        EXPECT_FLOAT_EQ(s.Roll, 30.0f);
        EXPECT_EQ(s.TimeSec, 0);
        EXPECT_EQ(s.TimeUsec, 0);
        EXPECT_EQ(s.Calibrated, 0);
        EXPECT_EQ(s.Frame, CAVE_ROOM_FRAME);
    }

    // Held as a member because root.Config keeps a pointer to it, so it has to outlive SetUp.
    CAVE_CONFIG_ST config{};
};

TEST_F(TrackerInit, FirstTwoSensorsTakeTheConfiguredDefaultPose)
{
    ASSERT_EQ(root.NumSensors, 2);
    ASSERT_NE(root.Tracker, nullptr);
    EXPECT_EQ(CAVESensor1, root.Sensor[0]);
    EXPECT_EQ(CAVESensor2, root.Sensor[1]);
    // The pose must appear in both the published sensor and the tracker's matching reading, so
    // neither copy starts out stale.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        expectDefaultPose(*root.Sensor[i]);
        expectDefaultPose(root.Tracker->Readings[i]);
    }
    // Sensors beyond the count stay cleared.
    EXPECT_EQ(root.Sensor[2]->Frame, 0);
    // Y is a telling field here: the default pose would have left 5.0 in it.
    EXPECT_EQ(root.Sensor[2]->Y, 0.0f);
    EXPECT_EQ(root.Tracker->Readings[2].Frame, 0);
}

TEST_F(TrackerInit, SensorTablePointsAtThirtyTwoDistinctSharedRecords)
{
    ASSERT_TRUE(inArena(root.Tracker, sizeof *root.Tracker));
    ASSERT_TRUE(inArena(root.Sensor, CAVE_MAX_SENSORS * sizeof *root.Sensor));
    EXPECT_TRUE(inArena(root.Tracker->Readings, CAVE_MAX_SENSORS * sizeof(CAVE_SENSOR_ST)));
    for (int i = 0; i < CAVE_MAX_SENSORS; i++) {
        ASSERT_TRUE(inArena(root.Sensor[i], sizeof(CAVE_SENSOR_ST))) << i;
        if (i > 0) {
            // Each record must directly follow the previous one, which proves the pointers
            // distinct and the records one contiguous array.
            EXPECT_EQ(root.Sensor[i], root.Sensor[i - 1] + 1) << i;
        }
    }
    // Raw readings are each process's own, outside the shared arena.
    ASSERT_NE(root.Tracker->RawReadings, nullptr);
    EXPECT_FALSE(inArena(root.Tracker->RawReadings, sizeof(CAVE_SENSOR_ST)));
}

TEST_F(TrackerInit, ControllerRecordsStartClearedAndApart)
{
    ASSERT_EQ(CAVEController, root.Controller);
    ASSERT_TRUE(inArena(root.Controller, sizeof(CAVE_CONTROLLER_ST)));
    ASSERT_TRUE(inArena(root.Tracker->RawController, sizeof(CAVE_CONTROLLER_ST)));
    EXPECT_NE(root.Controller, root.Tracker->RawController);
    const CAVE_CONTROLLER_ST cleared{};
    EXPECT_EQ(memcmp(root.Controller, &cleared, sizeof cleared), 0);
    EXPECT_EQ(memcmp(root.Tracker->RawController, &cleared, sizeof cleared), 0);
}

// After a fork, ordinary memory is private to each process, so the parent can see the child's
// writes only if the records lie in a shared mapping that both inherited.
TEST_F(TrackerInit, RecordsWrittenInAChildAreSeenByTheParent)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CAVESensor2->X = 42.0f;
        CAVEController->Button[0] = 1;
        // _exit ends the child at once, so it never returns into the test framework or runs
        // TearDown, which would remove the semaphore the parent still uses.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child guarantees its writes are finished before the parent reads them.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FLOAT_EQ(CAVESensor2->X, 42.0f);
    EXPECT_EQ(CAVEController->Button[0], 1);
}

TEST_F(TrackerInit, ReadingsLockIsUsableUntilCleanup)
{
    // The id is copied because cleanup zeroes ReadingsLock, and the copy is needed afterwards to
    // ask the system about the removed set. A semaphore value of 1 means free and 0 means held.
    CAVESema lock = root.Tracker->ReadingsLock;
    ASSERT_NE(lock, 0);
    EXPECT_EQ(semctl(lock, 0, GETVAL), 1);
    CAVEipcSetLock(&root, lock);
    EXPECT_EQ(semctl(lock, 0, GETVAL), 0);
    CAVEipcUnsetLock(&root, lock);

    CAVETrackerCleanup(&root);
    EXPECT_EQ(root.Tracker->ReadingsLock, 0);
    EXPECT_EQ(semctl(lock, 0, GETVAL), -1); // the semaphore set is gone
    CAVETrackerCleanup(&root);              // a second cleanup has nothing left to free
}

TEST_F(TrackerInit, ExhaustedArenaTerminatesWithTheAllocationError)
{
    // Counts the unused bytes between the next allocation and the arena's end. With 1000 left, the
    // filler takes 992, leaving too little for the tracker's records.
    size_t left = static_cast<size_t>(root.Ipc->Base + root.Ipc->Size - root.Ipc->Next);
    ASSERT_NE(CAVEipcCalloc(&root, 1, static_cast<unsigned>(left - 8)), nullptr);
    // The statement runs in a child process, so the exit does not end the test run and the
    // parent's tracker stays intact for TearDown.
    EXPECT_EXIT(CAVETrackerInit(&root), ::testing::ExitedWithCode(1),
                "^CAVE ERROR \\(CAVETrackerInit\\): shared calloc failed\nCAVEipcCalloc: ");
}

struct Vec {
    float x, y, z;
};

// The tolerance absorbs float rounding: the cosine of 90 degrees, for instance, comes out as a
// tiny non-zero number.
void expectNear(const float v[3], Vec expected, const char *what)
{
    EXPECT_NEAR(v[0], expected.x, 1e-5f) << what;
    EXPECT_NEAR(v[1], expected.y, 1e-5f) << what;
    EXPECT_NEAR(v[2], expected.z, 1e-5f) << what;
}

// Takes azimuth first, unlike the configuration's orientation array, and leaves every other field
// zero.
CAVE_SENSOR_ST sensorWith(float azimuth, float elevation, float roll)
{
    CAVE_SENSOR_ST s{};
    s.Azimuth = azimuth;
    s.Elevation = elevation;
    s.Roll = roll;
    return s;
}

TEST(SensorAxes, FrontAndUpFollowTheAngles)
{
    struct Case {
        float azimuth, elevation, roll;
        Vec front, up;
    };
    // Each row turns at most one angle, which isolates its sign and axis. At zero the sensor looks
    // down -z with +y up; azimuth 90 swings front to -x, and elevation 90 tips up backwards to +z.
    const Case cases[] = {
        {0, 0, 0, {0, 0, -1}, {0, 1, 0}},
        {90, 0, 0, {-1, 0, 0}, {0, 1, 0}},  // turned left
        {0, 90, 0, {0, 1, 0}, {0, 0, 1}},   // looking straight up
        {0, 0, 90, {0, 0, -1}, {-1, 0, 0}}, // rolled left
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.azimuth << " " << c.elevation << " " << c.roll);
        CAVE_SENSOR_ST s = sensorWith(c.azimuth, c.elevation, c.roll);
        float front[3], up[3];
        CAVESensorFrontVector(&s, front);
        CAVESensorUpVector(&s, up);
        expectNear(front, c.front, "front");
        expectNear(up, c.up, "up");
    }
}

float dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Three different non-zero angles bring every rotation into play at once, which the single-angle
// cases cannot do.
TEST(SensorAxes, GeneralOrientationGivesARightHandedOrthonormalFrame)
{
    const float deg = 0.01745329f;
    const float a = 30 * deg, e = 20 * deg;
    CAVE_SENSOR_ST s = sensorWith(30, 20, 10);
    float x[3], y[3], z[3];
    CAVESensorLocalAxes(&s, x, y, z);
    // Unit lengths and zero dot products would also accept a mirrored frame, so the cross product
    // below is what settles the handedness.
    EXPECT_NEAR(dot(x, x), 1.0f, 1e-5f);
    EXPECT_NEAR(dot(y, y), 1.0f, 1e-5f);
    EXPECT_NEAR(dot(z, z), 1.0f, 1e-5f);
    EXPECT_NEAR(dot(x, y), 0.0f, 1e-5f);
    EXPECT_NEAR(dot(y, z), 0.0f, 1e-5f);
    EXPECT_NEAR(dot(z, x), 0.0f, 1e-5f);
    // x cross y is z.
    expectNear(z, {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]},
               "x cross y");
    // Front does not depend on roll: (-sin a cos e, sin e, -cos a cos e).
    float front[3];
    // For azimuth 30 and elevation 20 the expected front is about (-0.470, 0.342, -0.814). The
    // roll of 10 is set but must leave no trace, as it turns the sensor about this very axis.
    CAVESensorFrontVector(&s, front);
    expectNear(front, {-std::sin(a) * std::cos(e), std::sin(e), -std::cos(a) * std::cos(e)},
               "front");
}

} // namespace
