// The tracker: class selection, the transform of raw readings into room
// coordinates, the reading cycle and the once-per-frame publishing, the
// reset signal and the process-id file, and the tracker process as a member
// of the process family.
#include "cave/cave.config.h"
#include "cave/cave.tracker.h"
#include "cave/cave.util.h"
#include "harness/child.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using harness::FamilyRun;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---------------------------------------------------------------------------
// Class selection

TEST(TrackerClasses, ConfiguredTypesSelectTheirRows)
{
    // Each row pairs the configured types with the Type of the class row that must come back, and
    // with the exact text the two lookups may print between them.
    struct Case {
        const char *name;
        int trackerType, controllerType;
        int trackerRow, controllerRow; // Type of the selected rows
        const char *message;
    };
    // A type that has no row ends at the terminator, whose Type is 0. So 67 gives tracker row 0
    // plus an error, while a configured 0 reaches the same row without a word.
    const Case cases[] = {
        {"simulator", 70, 61, 70, 61, ""},
        {"mouse tracker", 69, 61, 69, 61, ""},
        {"none selects the terminators silently", 0, 0, 0, 0, ""},
        {"tracker without a row", 67, 0, 0, 0, "CAVE ERROR (CAVEGetTrackerClass): Unsupported tracker type (67)\n"},
        {"controller without a row", 0, 62, 0, 0,
         "CAVE ERROR (CAVEGetControllerClass): Unsupported controller type (62)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CAVE_CONFIG_ST config{};
        config.TrackerType = c.trackerType;
        config.ControllerType = c.controllerType;
        // One capture spans both lookups, so the comparison also proves that the half of the pair
        // that is supported, or set to none, prints nothing.
        CaptureStderr();
        const CAVE_TRACKER_CLASS_ST *tracker = CAVEGetTrackerClass(&config);
        const CAVE_CONTROLLER_CLASS_ST *controller = CAVEGetControllerClass(&config);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(tracker->Type, c.trackerRow);
        EXPECT_EQ(controller->Type, c.controllerRow);
        // The terminator is a real record and not a null pointer, so callers may read its Type,
        // but all five of its function pointers are null and must be tested before a call.
        if (tracker->Type == 0) {
            EXPECT_TRUE(!tracker->Init && !tracker->NumSensors && !tracker->Read && !tracker->Reset && !tracker->Exit);
        } else {
            // Reset and Exit are left out here because a selectable tracker class may lack them.
            // kFakeTracker below has neither.
            EXPECT_TRUE(tracker->Init && tracker->NumSensors && tracker->Read);
        }
    }
}

// ---------------------------------------------------------------------------
// A tracker record in an arena of its own, with a fake reader whose
// readings and controller state the tests set.

CAVE_SENSOR_ST fakeReadings[CAVE_MAX_SENSORS];
// Returned by fakeRead: 1 means new readings were delivered, 0 means there is nothing new this
// cycle.
int fakeDelivers = 1;
int fakeResets = 0;
int fakeSensorCount = 2;
CAVE_CONTROLLER_ST fakeController;

// Copies all CAVE_MAX_SENSORS records whatever fakeCount reports, so raw must have room for the
// full array. The copy is made even when fakeDelivers is 0, which lets a test show that the caller
// goes by the return value and not by what is in the buffer.
int fakeRead(CAVE_ROOT_ST *, CAVE_SENSOR_ST *raw)
{
    memcpy(raw, fakeReadings, sizeof fakeReadings);
    return fakeDelivers;
}

int fakeCount(CAVE_ROOT_ST *)
{
    return fakeSensorCount;
}

void fakeReset(CAVE_ROOT_ST *)
{
    fakeResets++;
}

// Fills the two arrays in full and leaves NumButtons and NumValuators alone. Those counts have to
// come from the class's count functions, and entries beyond them must be dropped by the caller.
void fakeControllerRead(CAVE_ROOT_ST *, CAVE_CONTROLLER_ST *controller)
{
    memcpy(controller->Button, fakeController.Button, sizeof controller->Button);
    memcpy(controller->Valuator, fakeController.Valuator, sizeof controller->Valuator);
}

int threeButtons(CAVE_ROOT_ST *)
{
    return 3;
}

int twoValuators(CAVE_ROOT_ST *)
{
    return 2;
}

// Serves as both the button count and the valuator count of kOversizedController, so that both
// have to be cut to CAVE_CONTROLLER_ENTRIES.
int tooManyEntries(CAVE_ROOT_ST *)
{
    return 40;
}

// The made-up Type shows up in the sensor count warnings, which CountsBeyondTheRecordsAreCutToThem
// compares word for word. Changing 99 here means changing those messages too.
const CAVE_TRACKER_CLASS_ST kFakeTracker = {99, nullptr, fakeCount, fakeRead, nullptr, nullptr};
// Differs from kFakeTracker in having a reset function, which is what decides whether the
// process-id file is written and whether a reset request can be carried out.
const CAVE_TRACKER_CLASS_ST kResettableTracker = {98, nullptr, fakeCount, fakeRead, fakeReset, nullptr};
const CAVE_CONTROLLER_CLASS_ST kFakeController = {97, nullptr, fakeControllerRead, nullptr, threeButtons,
                                                  twoValuators};
const CAVE_CONTROLLER_CLASS_ST kOversizedController = {96, nullptr, fakeControllerRead, nullptr, tooManyEntries,
                                                       tooManyEntries};

// Value initialization leaves every field not set here at zero, Calibrated and Frame included, so
// a raw reading starts out uncalibrated.
CAVE_SENSOR_ST pose(float x, float y, float z, float azimuth, float elevation, float roll)
{
    CAVE_SENSOR_ST s{};
    s.X = x;
    s.Y = y;
    s.Z = z;
    s.Azimuth = azimuth;
    s.Elevation = elevation;
    s.Roll = roll;
    return s;
}

// Angles are compared as plain numbers without wrapping, so 180 and -180 count as different.
// Expected poses must use the same range as the published ones. Frame is checked against the room
// frame itself, as poses built by pose() leave that field at zero.
void expectPose(const CAVE_SENSOR_ST &s, const CAVE_SENSOR_ST &expected)
{
    EXPECT_NEAR(s.X, expected.X, 1e-4f);
    EXPECT_NEAR(s.Y, expected.Y, 1e-4f);
    EXPECT_NEAR(s.Z, expected.Z, 1e-4f);
    EXPECT_NEAR(s.Azimuth, expected.Azimuth, 1e-3f);
    EXPECT_NEAR(s.Elevation, expected.Elevation, 1e-3f);
    EXPECT_NEAR(s.Roll, expected.Roll, 1e-3f);
    EXPECT_EQ(s.Frame, CAVE_ROOM_FRAME);
}

// The nine values are given row by row: rows[3 * i + j] lands in rotation[i][j]. In the tests
// below, row i is the direction that the turned frame's axis i takes in the outer frame.
void setRotation(float rotation[3][3], const float rows[9])
{
    memcpy(rotation, rows, 9 * sizeof(float));
}

class TrackerCycle : public harness::ArenaTest {
protected:
    // The fakes are globals shared by all the tests in this program, so each test must put them
    // back to two sensors, zeroed readings and a reader that delivers. Both types are set to 0 so
    // that CAVETrackerInit picks the silent terminators; start() then puts the fake classes in
    // their place.
    void SetUp() override
    {
        CAVEConfigSetDefaults(&config);
        config.TrackerType = 0;
        config.ControllerType = 0;
        root.Config = CAVEConfig = &config;
        CAVEptr = &root;
        memset(fakeReadings, 0, sizeof fakeReadings);
        memset(&fakeController, 0, sizeof fakeController);
        fakeDelivers = 1;
        fakeResets = 0;
        fakeSensorCount = 2;
        ArenaTest::SetUp();
    }

    // The tracker is cleaned up first, while the arena still stands, and the configuration's
    // strings go last. Some tests have already called CAVETrackerCleanup or never started a second
    // record, so the cleanup has to accept being called again.
    void TearDown() override
    {
        CAVETrackerCleanup(&root);
        ArenaTest::TearDown();
        CAVEConfigFreeStrings(&config);
    }

    // The tracker record for the configuration as the test left it, read by
    // the given classes.
    void start(const CAVE_TRACKER_CLASS_ST *tracker = &kFakeTracker,
               const CAVE_CONTROLLER_CLASS_ST *controller = &kFakeController)
    {
        // The order matters. CAVETrackerInit creates root.Tracker, which the next two lines write
        // to. The sensor count must be asked only after the fake class is in place, or it would
        // come from the terminator, and NumSensors must be set before the sensor records are
        // prepared. Tests change config before calling start().
        CAVETrackerInit(&root);
        root.Tracker->TrackerClass = tracker;
        root.Tracker->ControllerClass = controller;
        root.NumSensors = CAVETrackerSensorCount(&root);
        CAVETrackerInitSensors(&root);
        CAVETrackerInitController(&root);
    }

    // One reading cycle, then the publication as between two frames.
    void readAndPublish()
    {
        // The first call fills the tracker's own record and the second makes it visible through
        // CAVESensor1, CAVESensor2 and CAVEController. A test that wants to look at the record
        // before publication calls only the first.
        CAVETrackerGetNextReading(&root);
        CAVEUpdateSensors();
    }

    CAVE_CONFIG_ST config{};
};

TEST_F(TrackerCycle, IdentityTransformsPublishReadingsUnchanged)
{
    start();
    // The angles cover both signs and come close to the limits, such as elevation -89, just short
    // of the vertical where azimuth and roll can no longer be told apart.
    const CAVE_SENSOR_ST readings[] = {
        pose(1, 2, 3, 0, 0, 0),
        pose(-4, 5.5f, 0.25f, 30, -45, 60),
        pose(0, 0, 0, -170, 80, -120),
        pose(2, 7, -3, 179, -89, 179),
    };
    for (const CAVE_SENSOR_ST &reading : readings) {
        SCOPED_TRACE(::testing::Message() << reading.Azimuth << " " << reading.Elevation << " " << reading.Roll);
        // The same reading goes to the head and to the wand, since each passes through its own
        // sensor matrix, and both matrices must be identities by default.
        fakeReadings[0] = fakeReadings[1] = reading;
        readAndPublish();
        expectPose(*CAVESensor1, reading);
        expectPose(*CAVESensor2, reading);
    }
}

TEST_F(TrackerCycle, ReadingsAreScaledThenPlacedByTheTransmitterThenByTheRoom)
{
    // A transmitter turned a quarter turn about y and offset by 1 along x,
    // in a room moved 5 along z, with the configuration in meters.
    const float quarterTurn[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    // Row 0 is (0, 0, -1), so the transmitter's x axis points along room -z. Row 2 is (1, 0, 0),
    // so its forward direction, -z, points along room -x, which is azimuth 90.
    setRotation(config.TransmitterRotation, quarterTurn);
    config.TransmitterOffset[0] = 1.0f;
    config.CAVETranslation[2] = 5.0f;
    config.Units = CAVE_METERS;
    config.CAVEScale = 2.0f;
    start();
    // 0.3048 meters to the foot, divided by the CAVEScale of 2, gives 0.1524.
    const float scale = 0.3048f / 2.0f;
    EXPECT_NEAR(root.Tracker->Scale, scale, 1e-6f);

    // Traced through: 10 * 0.1524 = 1.524 along x, turned to (0, 0, -1.524), plus the
    // transmitter's offset (1, 0, -1.524), plus the room's translation (1, 0, 3.476). Neither the
    // offset nor the translation is scaled, so scaling at a later step would give different
    // numbers.
    fakeReadings[0] = pose(10, 0, 0, 0, 0, 0);
    readAndPublish();
    // Scaled x along the transmitter's turned x axis (room -z), plus the
    // transmitter's offset, then the room's translation.
    expectPose(*CAVESensor1, pose(1.0f, 0.0f, -10 * scale + 5.0f, 90.0f, 0.0f, 0.0f));
}

TEST_F(TrackerCycle, HeadAndWandsTakeTheirOwnSensorMatrices)
{
    // Offsets along the sensor's own axes: the head's 1 back, the wand's 1 down.
    config.HeadSensorOffset[2] = 1.0f;
    // Traced for the wand: its offset (0, -1, 0) goes through the mounting rotation, whose row 1
    // is (-1, 0, 0), and becomes (1, 0, 0). Azimuth 90 then turns +x to -z, which moves the wand
    // from (0, 5, 0) to (0, 5, -1).
    config.WandSensorOffset[1] = -1.0f;
    // The wand sensor is mounted turned a quarter turn about the wand's z.
    const float rollQuarter[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    setRotation(config.WandSensorRotation, rollQuarter);
    // Three sensors make one head and two wands, so the loop can show that the second wand uses
    // the same wand matrix as the first.
    fakeSensorCount = 3;
    start();
    ASSERT_EQ(root.NumSensors, 3);

    fakeReadings[0] = fakeReadings[1] = fakeReadings[2] = pose(0, 5, 0, 90, 0, 0);
    readAndPublish();
    // Head turned to face -x: its back axis is +x.
    expectPose(*root.Sensor[0], pose(1, 5, 0, 90, 0, 0));
    for (int wand = 1; wand <= 2; wand++) {
        SCOPED_TRACE(wand);
        // Rolled a quarter turn, so the wand's down is horizontal: -z.
        expectPose(*root.Sensor[wand], pose(0, 5, -1, 90, 0, 90));
    }
}

TEST_F(TrackerCycle, InactiveSensorKeepsItsDefaultPoseWhileOthersUpdate)
{
    // Index 1 is the first wand. Its reading still arrives from fakeRead and must be ignored
    // because of this flag.
    config.ActiveSensors[1] = 0;
    start();
    fakeReadings[0] = fakeReadings[1] = pose(1, 2, 3, 10, 20, 30);
    readAndPublish();
    expectPose(*CAVESensor1, pose(1, 2, 3, 10, 20, 30));
    expectPose(*CAVESensor2, pose(0, 5, 0, 0, 0, 0)); // defaulttrackerposition
}

TEST_F(TrackerCycle, NothingNewLeavesTheReadingsButTheControllerIsReadEveryCycle)
{
    start();
    fakeReadings[0] = pose(1, 2, 3, 0, 0, 0);
    readAndPublish();
    // fakeRead goes on copying the (9, 9, 9) pose but now reports nothing new, so the pose
    // published before has to stay.
    fakeDelivers = 0;
    fakeReadings[0] = pose(9, 9, 9, 0, 0, 0);
    for (int i = 0; i < 4; i++)
        fakeController.Button[i] = 1;
    // With a count of two valuators, entry 0 is kept and entry 2 is dropped. In the same way three
    // buttons keep entries 0 to 2 and drop entry 3.
    fakeController.Valuator[0] = 0.5f;
    fakeController.Valuator[2] = 0.7f;
    readAndPublish();
    expectPose(*CAVESensor1, pose(1, 2, 3, 0, 0, 0));
    EXPECT_EQ(CAVEController->NumButtons, 3);
    EXPECT_EQ(CAVEController->NumValuators, 2);
    EXPECT_EQ(CAVEController->Button[2], 1);
    EXPECT_EQ(CAVEController->Button[3], 0) << "beyond the class's button count";
    EXPECT_FLOAT_EQ(CAVEController->Valuator[0], 0.5f);
    EXPECT_FLOAT_EQ(CAVEController->Valuator[2], 0.0f) << "beyond the class's valuator count";
}

TEST_F(TrackerCycle, CountsBeyondTheRecordsAreCutToThem)
{
    struct Case {
        int reported, kept;
        const char *message;
    };
    // 32 is the largest count that passes without a warning. Counts above it are cut to 32, and a
    // negative one becomes 0, so that loops over the sensors stay within the records.
    const Case cases[] = {
        {32, 32, ""},
        {40, 32, "CAVE WARNING: tracker type 99 reports 40 sensors; using 32\n"},
        {-1, 0, "CAVE WARNING: tracker type 99 reports -1 sensors; using 0\n"},
    };
    // The controller's counts are cut once, inside start(), and that is why they are checked after
    // the loop and not for each case.
    start(&kFakeTracker, &kOversizedController);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        fakeSensorCount = c.reported;
        CaptureStderr();
        EXPECT_EQ(CAVETrackerSensorCount(&root), c.kept);
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    EXPECT_EQ(CAVEController->NumButtons, CAVE_CONTROLLER_ENTRIES);
    EXPECT_EQ(CAVEController->NumValuators, CAVE_CONTROLLER_ENTRIES);
}

float correctionSawX = 0.0f;
int correctionSawIndex = -1;

// Notes what it was handed before changing it, so the test can tell at which stage of the
// transform it was called. The change to X then shows whether the corrected value is the one
// carried on.
void shiftByOne(CAVE_SENSOR_ST *sensor, int index)
{
    correctionSawX = sensor->X;
    correctionSawIndex = index;
    sensor->X += 1.0f;
    sensor->Calibrated = 1;
}

TEST_F(TrackerCycle, CalibrationCorrectsTheRawReadingBeforeScaling)
{
    CaptureStderr();
    // There is no tracker record yet to hold the function, so the call only warns. Nothing is
    // remembered for later, which the null PositionCorrect after start() confirms.
    CAVESetCalibrationFunc(shiftByOne);
    EXPECT_EQ(GetCapturedStderr(),
              "CAVE WARNING: CAVESetCalibrationFunc called before CAVE data has been initialized\n");
    config.Units = CAVE_INCHES;
    // With the head switched off the correction runs for index 1 only, so a later call cannot
    // overwrite the saved index and X.
    config.ActiveSensors[0] = 0; // only the wand is read
    start();
    EXPECT_EQ(root.Tracker->PositionCorrect, nullptr) << "installed before the tracker data existed";
    CAVESetCalibrationFunc(shiftByOne);
    fakeReadings[1] = pose(2, 0, 0, 0, 0, 0);
    readAndPublish();
    EXPECT_FLOAT_EQ(correctionSawX, 2.0f);
    EXPECT_EQ(correctionSawIndex, 1);
    // The raw 2 becomes 3 in the correction and 36 after scaling to inches. Had scaling come
    // first, the function would have seen 24 and the result would have been 25.
    EXPECT_NEAR(CAVESensor2->X, 3.0f * 12.0f, 1e-4f);
    EXPECT_EQ(CAVESensor2->Calibrated, 1);
}

TEST_F(TrackerCycle, ClusterBuffersCarryReadingsAndTheWholeController)
{
    fakeSensorCount = 3;
    start();
    for (int i = 0; i < 3; i++)
        fakeReadings[i] = pose(i, 1, 2, 10.0f * i, 0, 0);
    fakeController.Button[1] = 1;
    fakeController.Valuator[1] = -0.25f;
    // Publication is left out on purpose: the cluster buffers must be filled from the tracker's
    // own record, and the published sensors change only through CAVEDistribSaveTracking below.
    CAVETrackerGetNextReading(&root);

    CAVE_SENSOR_ST sensors[CAVE_MAX_SENSORS] = {};
    CAVE_CONTROLLER_ST controller{};
    CAVEDistribGetTracking(sensors, &controller);
    EXPECT_EQ(memcmp(&controller, root.Tracker->RawController, sizeof controller), 0);
    EXPECT_EQ(sensors[3].Frame, 0) << "only NumSensors records are copied";

    // Sensor 3 lies just past the three in use. Its bytes are kept to prove that saving, like
    // getting, stops at NumSensors.
    CAVE_SENSOR_ST before = *root.Sensor[3];
    CAVEDistribSaveTracking(sensors, &controller);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        expectPose(*root.Sensor[i], pose(i, 1, 2, 10.0f * i, 0, 0));
    }
    EXPECT_EQ(memcmp(root.Sensor[3], &before, sizeof before), 0);
    // The whole controller record is compared, because a receiving node needs the counts as well
    // as the button and valuator values.
    EXPECT_EQ(memcmp(CAVEController, &controller, sizeof controller), 0);
    EXPECT_EQ(CAVEController->NumButtons, 3);
}

TEST_F(TrackerCycle, ProcessIdFileIsWrittenOnceByAResettableTracker)
{
    start(&kResettableTracker);
    // The callback returns an empty string for success and a description otherwise. The result
    // "SKIP" means that no private /tmp could be set up, in which case the test is skipped and not
    // failed.
    std::string failure = harness::withPrivateTmp([&] {
        CAVETrackerGetNextReading(&root);
        std::ifstream in(CAVE_TRACKER_PID_FILE);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text != std::to_string(getpid()) + "\n")
            return "file holds '" + text + "'";
        // With the file removed, a second write would bring it back, so its absence after the next
        // cycle proves that it is written only once.
        unlink(CAVE_TRACKER_PID_FILE);
        CAVETrackerGetNextReading(&root);
        if (access(CAVE_TRACKER_PID_FILE, F_OK) == 0)
            return std::string("written again on the second cycle");
        return std::string();
    });
    if (failure == "SKIP")
        GTEST_SKIP() << "no private /tmp";
    EXPECT_EQ(failure, "");

    // A name that cannot be written is reported with the system's reason,
    // and the readings go on.
    failure = harness::withPrivateTmp([&] {
        // A directory with the file's name makes creation fail with EEXIST whatever the user's
        // permissions, so the message is the same for an ordinary user and for root.
        mkdir(CAVE_TRACKER_PID_FILE, 0700);
        fakeReadings[0] = pose(1, 2, 3, 0, 0, 0);
        CaptureStderr();
        CAVETrackerGetNextReading(&root);
        std::string message = GetCapturedStderr();
        if (message != std::string(CAVE_TRACKER_PID_FILE) + ": File exists\n")
            return "message '" + message + "'";
        return root.Tracker->Readings[0].X == 1.0f ? std::string() : std::string("no reading taken");
    });
    EXPECT_EQ(failure, "");

    // The class is swapped in the existing record, so the missing reset function is the only thing
    // that has changed.
    root.Tracker->TrackerClass = &kFakeTracker;
    failure = harness::withPrivateTmp([&] {
        CAVETrackerGetNextReading(&root);
        return access(CAVE_TRACKER_PID_FILE, F_OK) == 0 ? "written for a tracker without reset" : "";
    });
    EXPECT_EQ(failure, "");
}

// A reading whose position or an angle is not a finite number is never
// published: the sensor keeps its last good pose while the others move on,
// the fault is reported once while it lasts, and a good reading is taken
// again at once.
TEST_F(TrackerCycle, ReadingsThatAreNotFiniteKeepTheLastGoodPose)
{
    start();
    const CAVE_SENSOR_ST good = pose(1, 2, 3, 10, 20, 30);
    struct Case {
        const char *name;
        float CAVE_SENSOR_ST::*field;
        float value;
    };
    // One position and two angles are broken in turn, with NaN and both infinities, so a check
    // that looked only at positions or only for NaN would fail.
    const Case cases[] = {
        {"NaN position", &CAVE_SENSOR_ST::X, std::nanf("")},
        {"infinite azimuth", &CAVE_SENSOR_ST::Azimuth, INFINITY},
        {"negative infinite roll", &CAVE_SENSOR_ST::Roll, -INFINITY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a good reading, which also ends the fault of the case before. The
        // warning is expected anew in each case, so a good reading must make the next fault
        // reportable again.
        fakeReadings[0] = fakeReadings[1] = good;
        readAndPublish();
        fakeReadings[0].*c.field = c.value;
        fakeReadings[1] = pose(4, 5, 6, 0, 0, 0);
        CaptureStderr();
        // Two cycles run with the same fault, yet the captured text holds the warning once.
        readAndPublish();
        readAndPublish();
        EXPECT_EQ(GetCapturedStderr(), "CAVE WARNING (CAVETrackerGetNextReading): sensor 0 reading is not a finite "
                                       "number; its last good reading is kept\n");
        expectPose(*CAVESensor1, good);
        expectPose(*CAVESensor2, pose(4, 5, 6, 0, 0, 0));
        fakeReadings[0] = pose(-1, -2, -3, 0, 0, 0);
        readAndPublish();
        expectPose(*CAVESensor1, pose(-1, -2, -3, 0, 0, 0));
    }
}

// What the process-id file does with a file of this user already at its
// path, by the process the file names: one that is gone left it behind, so
// it is replaced; a live one is another family's tracker, so it is kept.
TEST(TrackerPidFile, OnlyALeftoverIsReplaced)
{
    // The child exits at once and is reaped by waitpid, so its id no longer names a process.
    // Without the wait it would stay a zombie, and kill with signal 0 would still find it.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    struct Case {
        const char *name;
        std::string text;
        bool replaced;
    };
    // The parent process is certain to be alive and is not the process that asks for the file.
    const Case cases[] = {
        {"a process that is gone", std::to_string(gone) + "\n", true},
        {"a live process", std::to_string(getppid()) + "\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string failure = harness::withPrivateTmp([&]() -> std::string {
            {
                // The unnamed stream is destroyed at the end of this statement, which flushes and
                // closes the file before CAVETrackerCreatePidFile looks at it.
                std::ofstream(CAVE_TRACKER_PID_FILE) << c.text;
            }
            int result = CAVETrackerCreatePidFile(getpid());
            // Saved at once, because the stream and file calls that follow may change errno.
            int error = errno;
            std::ifstream in(CAVE_TRACKER_PID_FILE);
            std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            CAVETrackerRemovePidFile();
            const std::string expected = c.replaced ? std::to_string(getpid()) + "\n" : c.text;
            if (now != expected)
                return "the file holds '" + now + "', not '" + expected + "'";
            // A kept file must also be reported to the caller, as -1 with errno EEXIST. Checking
            // the contents alone would not show that.
            if (!c.replaced && (result != -1 || error != EEXIST))
                return "created: " + std::to_string(result) + ", errno " + std::to_string(error);
            return "";
        });
        if (failure == "SKIP")
            GTEST_SKIP() << "no private /tmp";
        EXPECT_EQ(failure, "");
    }
}

TEST_F(TrackerCycle, ResetSignalResetsTheSerialReaderWhenTheOptionIsOn)
{
    struct Case {
        const char *name;
        int option;
        const CAVE_TRACKER_CLASS_ST *tracker;
        const char *messages;
        int resets;
    };
    // With the option on, the request is announced even when the class has no reset function, and
    // a second line says so. With it off, nothing may be printed or reset.
    const Case cases[] = {
        {"with a reset", 1, &kResettableTracker, "CAVE tracking: Resetting tracker\n", 1},
        {"without a reset", 1, &kFakeTracker,
         "CAVE tracking: Resetting tracker\nCAVE tracking: No reset function available\n", 0},
        {"option off", 0, &kResettableTracker, "", 0},
    };
    config.SerialTracking = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.tracker);
        // Options, signal handling and the reset count change inside the child, so its findings
        // come back as one string, the messages and the count joined by a bar, such as "|0" for
        // the last case.
        harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
            CAVESetOption(CAVE_TRACKER_SIGNALRESET, c.option);
            CAVEUpdateSensors(); // the first call makes this the reading process
            if (root.Tracker->TrackerPid != getpid())
                return report("TrackerPid is not the reading process");
            CaptureStderr();
            CAVEResetTracker();
            // By now the option is on for every case, and another signal follows. The "option off"
            // case must still stay silent. In the other cases both requests arrive before a single
            // CAVEUpdateSensors and must give one reset, not two.
            CAVESetOption(CAVE_TRACKER_SIGNALRESET, 1);
            kill(getpid(), SIGUSR2); // a request sent while this process has the option off
            CAVEUpdateSensors();
            std::string messages = GetCapturedStderr();
            report(messages + "|" + std::to_string(fakeResets));
        });
        ASSERT_TRUE(run.completed()) << run.failure();
        EXPECT_EQ(run.result, std::string(c.messages) + "|" + std::to_string(c.resets));
        // The next case calls start() again, which builds a new record, so this one is released
        // first.
        CAVETrackerCleanup(&root);
    }
}

// ---------------------------------------------------------------------------
// The tracker process in the family

class TrackerFamily : public ::testing::Test {
protected:
    // Points both variables at the test's temporary directory, so the family does not run with the
    // user's own home directory.
    std::vector<std::string> env() const { return {"HOME=" + home.path(), "CAVE_HOME=" + home.path()}; }

    // The tracker process's id from its start message; 0 when it did not start.
    static pid_t trackerPid(const std::string &output)
    {
        // atoi stops at the first character that is not a digit, so whatever follows the id in the
        // start message does no harm.
        const std::string started = "CAVE tracking started: PID=";
        size_t at = output.find(started);
        return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + started.size());
    }

    harness::TempDir home;
};

TEST_F(TrackerFamily, TrackerProcessPublishesTheSimulatedPosesAndEndsWithTheFamily)
{
    FamilyRun run({harness::programPath("tracker_app"), "exit"}, env());
    int status = run.waitExit(20);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = run.output();
    EXPECT_NE(trackerPid(out), 0) << out;
    // The simulated head starts 6 feet up, not at the default tracker position.
    EXPECT_NE(out.find("head 0.00 6.00 0.00 wand 0.00 4.50 -3.00 buttons 3 valuators 2"), std::string::npos) << out;
    // The id from the start message has to appear again in the exit message, which shows that the
    // process that started is the one that ended in order.
    EXPECT_NE(out.find("CAVE tracker exiting (Process " + std::to_string(trackerPid(out)) + " Thread 1)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ended unexpectedly"), std::string::npos) << out;
    EXPECT_EQ(run.leftovers(), "") << out;
}

// One way of ending the family: the action to take, given the running family and the tracker's
// process id, and the text that the output must then contain.
struct EndCase {
    const char *name;
    std::function<void(FamilyRun &, pid_t tracker)> end;
    const char *message; // expected in the output
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// EndCase. Without it, failures would print the parameter as raw bytes.
void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class TrackerEnds : public TrackerFamily, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TrackerEnds, EveryWayOutLeavesNothingBehind)
{
    FamilyRun run({harness::programPath("tracker_app"), "wait"}, env());
    // Waiting for "running" comes before the id is read, since the tracker's start message may not
    // be in the output any earlier.
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    pid_t tracker = trackerPid(run.output());
    ASSERT_GT(tracker, 0) << run.output();
    GetParam().end(run, tracker);
    // Only the end itself is required, not a status, because an application killed by SIGKILL
    // cannot exit with 0.
    EXPECT_NE(run.waitExit(20), -1) << run.output();
    EXPECT_EQ(run.leftovers(3.0), "") << run.output();
    EXPECT_NE(run.output().find(GetParam().message), std::string::npos) << run.output();
}

// SIGKILL cannot be caught. When it hits the application, the tracker has to notice and leave by
// itself; when it hits the tracker, that process can print nothing, so the expected line is an
// error about it. SIGINT and SIGHUP go to the whole group. The names become part of the test
// names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Tracker, TrackerEnds,
    ::testing::Values(
        EndCase{"Interrupt", [](FamilyRun &run, pid_t) { run.signalGroup(SIGINT); }, "CAVE tracker exiting"},
        EndCase{"ApplicationKilled", [](FamilyRun &run, pid_t) { run.signal(SIGKILL); }, "CAVE tracker exiting"},
        EndCase{"TrackerKilled", [](FamilyRun &, pid_t tracker) { kill(tracker, SIGKILL); },
                "CAVE ERROR: the tracker process (PID="},
        EndCase{"HangUp", [](FamilyRun &run, pid_t) { run.signalGroup(SIGHUP); }, "CAVE tracker exiting"}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// A hang-up sent to the tracker process stops tracking only: the tracker
// says so and ends, and the display process goes on drawing frames until
// the application ends the family as usual.
TEST_F(TrackerFamily, HangUpStopsOnlyTheTrackerProcess)
{
    FamilyRun run({harness::programPath("tracker_app"), "go-on"}, env());
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    pid_t tracker = trackerPid(run.output());
    ASSERT_GT(tracker, 0) << run.output();
    ASSERT_EQ(kill(tracker, SIGHUP), 0);
    std::string exiting = "CAVETrackerSigHUP \nCAVE tracker exiting (Process " + std::to_string(tracker) + " Thread 1)";
    // The exit message comes first, then the wait for the id to vanish. kill with signal 0 still
    // succeeds on a zombie, so its failure shows that the process was reaped and did not merely
    // exit.
    ASSERT_TRUE(run.waitForOutput(exiting, 20)) << run.output();
    // Reaped by the application process, which keeps running.
    ASSERT_TRUE(harness::eventually([&] { return kill(tracker, 0) != 0; }, 20)) << run.output();
    // Lets the application go on to its ordinary end. The exit status of 0 and the line "frames go
    // on" directly before "CAVE EXITING" then show that losing the tracker was not treated as a
    // failure.
    run.signal(SIGUSR1);
    int status = run.waitExit(20);
    std::string out = run.output();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("frames go on\nCAVE EXITING"), std::string::npos) << out;
    EXPECT_EQ(out.find("ended unexpectedly"), std::string::npos) << out;
    EXPECT_EQ(run.leftovers(3.0), "") << out;
}

// Clock ticks of user and system time a process has used so far.
long cpuTicks(pid_t pid)
{
    // The result is -1 when the text holds no closing parenthesis, as when the process is gone and
    // there is nothing to read.
    const std::string text = harness::readProcessFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name, field 2, stands in parentheses and may itself contain spaces or
    // parentheses, so the search runs from the end. Field 3 begins two characters after the last
    // one.
    size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 to match the numbering of the stat fields, where 14 is user time and 15
    // is system time.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(TrackerFamily, ControllerWithoutTrackerKeepsDefaultSensorsAndDoesNotSpin)
{
    FamilyRun run({harness::programPath("tracker_app"), "wait", "-trackertype", "none"}, env());
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    pid_t tracker = trackerPid(run.output());
    ASSERT_GT(tracker, 0) << run.output();
    // The tracker process runs for the controller alone: the counts 3 and 2 are there, while both
    // sensors stay at the default position of 5 feet up.
    EXPECT_NE(run.output().find("head 0.00 5.00 0.00 wand 0.00 5.00 0.00 buttons 3 valuators 2"), std::string::npos)
        << run.output();
    long before = cpuTicks(tracker);
    sleep(1);
    long used = cpuTicks(tracker) - before;
    // A first reading of -1 would make the difference meaningless, so it fails the test here.
    ASSERT_GE(before, 0);
    // The limit is a quarter of a second of processor time. At 100 ticks a second that is 25,
    // whereas a loop that never sleeps would use close to 100.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "the tracker process used " << used << " ticks in a second";
    run.signalGroup(SIGINT);
    EXPECT_NE(run.waitExit(20), -1);
    EXPECT_EQ(run.leftovers(3.0), "") << run.output();
}

TEST_F(TrackerFamily, ResetRequestReachesTheTrackerProcess)
{
    FamilyRun run({harness::programPath("tracker_app"), "reset"}, env());
    int status = run.waitExit(20);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    std::string out = run.output();
    // The simulated tracker has no reset function, so the second line is the expected answer, and
    // it proves that the request made it to the process that reads the tracker.
    EXPECT_NE(out.find("CAVE tracking: Resetting tracker\nCAVE tracking: No reset function available\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(run.leftovers(), "") << out;
}

} // namespace
