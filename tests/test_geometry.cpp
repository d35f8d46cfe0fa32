// Coordinate queries: directions, positions and orientations of the head,
// the wand, the eyes and any sensor in room and world coordinates; wall
// corners, viewport, units; and the matrix library.
#include "cave/cave.config.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.matrix.h"
#include "cave/cave.navigation.h"
#include "cave/cave.pipes.h"
#include "cave/cave.tracker.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Plain aggregate, so test tables can write triples as {x, y, z}; the library calls themselves
// take float arrays.
struct Vec {
    float x, y, z;
};

// Compares each component with an absolute tolerance of 1e-4, which also works where the expected
// value is 0. The same check serves positions, directions and angles in degrees. EXPECT rather
// than ASSERT lets one failure show all the components that are off.
void expectVector(const float v[3], Vec expected, const std::string &what = "")
{
    EXPECT_NEAR(v[0], expected.x, 1e-4f) << what;
    EXPECT_NEAR(v[1], expected.y, 1e-4f) << what;
    EXPECT_NEAR(v[2], expected.z, 1e-4f) << what;
}

// A configured framework without processes: default configuration, shared
// frame record, sensors and navigation, in an arena of the test's own.
class Geometry : public harness::ArenaTest {
protected:
    // The order matters: the configuration is filled and attached first, and the shared record
    // must exist before HalfIOD can be written into it. Tracker and navigation start last, on a
    // root that already has both.
    void SetUp() override
    {
        CAVEConfigSetDefaults(&config);
        root.Config = CAVEConfig = &config;
        ArenaTest::SetUp();
        CAVEptr = &root;
        root.Shared = static_cast<CAVE_SHARED_ST *>(CAVEipcCalloc(&root, 1, sizeof(CAVE_SHARED_ST)));
        // Distance from the head to one eye, not between the eyes; the eye tests expect exactly
        // this number as their offset.
        root.Shared->HalfIOD = 0.1146f;
        CAVETrackerInit(&root);
        CAVENavInitialize(&root);
    }

    // Undoes SetUp in reverse: navigation and tracker stop while the arena still exists, and the
    // configuration's strings, set up first, are freed last.
    void TearDown() override
    {
        CAVENavCleanup();
        CAVETrackerCleanup(&root);
        ArenaTest::TearDown();
        CAVEConfigFreeStrings(&config);
    }

    // Takes azimuth before elevation, whereas the angle arrays returned by the library hold
    // elevation, azimuth, roll. Only position and angles are written, so a test that depends on
    // the sensor's Frame has to set it separately.
    static void pose(CAVE_SENSOR_ST *sensor, Vec position, float azimuth, float elevation, float roll)
    {
        sensor->X = position.x;
        sensor->Y = position.y;
        sensor->Z = position.z;
        sensor->Azimuth = azimuth;
        sensor->Elevation = elevation;
        sensor->Roll = roll;
    }

    // root.Config points at this member, so a test changes the library's settings by assigning
    // here. GoogleTest builds a new fixture for each test, so such changes do not carry over.
    CAVE_CONFIG_ST config{};
};

TEST_F(Geometry, DirectionsFollowTheSensorAngles)
{
    struct Case {
        bool wand;
        float azimuth, elevation, roll;
        Vec front, right, up;
    };
    // Angles are in degrees and zero angles face -z. An azimuth of 90 turns counterclockwise about
    // +y, taking front from (0, 0, -1) to (-1, 0, 0) and right from (1, 0, 0) to (0, 0, -1).
    const Case cases[] = {
        {false, 0, 0, 0, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}},
        {false, 90, 0, 0, {-1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, // turned left
        {true, 0, 90, 0, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}},    // looking straight up
        {true, 0, 0, 90, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}},  // rolled left
    };
    for (const Case &c : cases) {
        // The vector id in a failure message does not tell which pose was set, so the trace adds
        // the sensor and its angles.
        SCOPED_TRACE(testing::Message() << (c.wand ? "wand " : "head ") << c.azimuth << " " << c.elevation
                                        << " " << c.roll);
        CAVE_SENSOR_ST *sensor = c.wand ? CAVESensor2 : CAVESensor1;
        // The position is deliberately non-zero in effect: a direction must not pick it up, so
        // zero angles still give a front of (0, 0, -1).
        pose(sensor, {1, 2, 3}, c.azimuth, c.elevation, c.roll);
        // Front, back, left, right, up, down: each id block lists them in that order.
        const Vec expected[6] = {c.front,
                                 {-c.front.x, -c.front.y, -c.front.z},
                                 {-c.right.x, -c.right.y, -c.right.z},
                                 c.right,
                                 c.up,
                                 {-c.up.x, -c.up.y, -c.up.z}};
        // The loop reaches the other ids by adding k, so the six ids of each block must stay
        // consecutive. For example, first + 2 is left, expected as the negated right axis.
        int first = c.wand ? CAVE_WAND_FRONT : CAVE_HEAD_FRONT;
        for (int k = 0; k < 6; k++) {
            float v[3];
            CAVEGetVector(first + k, v);
            expectVector(v, expected[k], "vector id " + std::to_string(first + k));
            // The same direction asked for by sensor pointer instead of by head or wand id; both
            // routes must agree.
            CAVEGetSensorVector(sensor, CAVE_FRONT + k, v);
            expectVector(v, expected[k], "sensor vector id " + std::to_string(CAVE_FRONT + k));
        }
    }
}

TEST_F(Geometry, AnglesAreRecoveredFromTheAxes)
{
    CAVE_SENSOR_ST sensor{};
    // Three different non-zero angles, so that a swapped pair or a lost sign shows up in the
    // result.
    pose(&sensor, {0, 0, 0}, 30, 20, 10);
    float right[3], up[3], back[3], angles[3];
    CAVEGetRightVector(right, &sensor);
    CAVEGetUpVector(up, &sensor);
    CAVEGetBackVector(back, &sensor);
    // A round trip: the axes derived from the angles must give the angles back. The third axis is
    // back, not front, and the output order is elevation, azimuth, roll, hence {20, 30, 10}.
    CAVEComputeAnglesFromVectors(right, up, back, angles);
    expectVector(angles, {20, 30, 10}, "elevation, azimuth, roll");
}

TEST_F(Geometry, EyesSitHalfTheInterocularDistanceBesideTheHead)
{
    pose(CAVESensor1, {0, 5, 0}, 0, 0, 0);
    pose(CAVESensor2, {1, 3, -2}, 0, 0, 0);
    struct Case {
        int id;
        Vec position;
    };
    const Case facingFront[] = {{CAVE_HEAD, {0, 5, 0}},
                                {CAVE_WAND, {1, 3, -2}},
                                {CAVE_LEFT_EYE, {-0.1146f, 5, 0}},
                                {CAVE_RIGHT_EYE, {0.1146f, 5, 0}}};
    for (const Case &c : facingFront) {
        float p[3];
        CAVEGetPosition(c.id, p);
        expectVector(p, c.position, "id " + std::to_string(c.id));
    }
    // Turned to face -x, the left eye lies towards +z.
    pose(CAVESensor1, {0, 5, 0}, 90, 0, 0);
    // With azimuth 90 the right axis is (0, 0, -1). The left eye lies 0.1146 against it, which
    // moves z from 0 to +0.1146 and leaves x at 0.
    float p[3];
    CAVEGetPosition(CAVE_LEFT_EYE, p);
    expectVector(p, {0, 5, 0.1146f}, "left eye, head turned left");
}

TEST_F(Geometry, WorldIdsFollowTheNavigation)
{
    pose(CAVESensor1, {0, 5, 0}, 0, 0, 0);
    pose(CAVESensor2, {1, 3, -2}, 0, 0, 0);
    // The user moves one unit along +z: world coordinates are room ones plus (0, 0, 1).
    CAVENavTranslate(0, 0, 1);
    const struct {
        int id;
        Vec position;
    } moved[] = {{CAVE_HEAD_NAV, {0, 5, 1}},
                 {CAVE_WAND_NAV, {1, 3, -1}},
                 {CAVE_LEFT_EYE_NAV, {-0.1146f, 5, 1}},
                 {CAVE_RIGHT_EYE_NAV, {0.1146f, 5, 1}}};
    for (const auto &c : moved) {
        float p[3];
        CAVEGetPosition(c.id, p);
        expectVector(p, c.position, "id " + std::to_string(c.id));
    }
    // The user turns left by 90 degrees: facing the room's front, the head
    // now faces the world's -x, so its world azimuth is 90.
    CAVENavLoadIdentity();
    // Loading the identity has dropped the earlier translation, so only this turn separates room
    // from world.
    CAVENavRot(90, 'y');
    float v[3], angles[3];
    CAVEGetVector(CAVE_HEAD_FRONT_NAV, v);
    expectVector(v, {-1, 0, 0}, "head front in the world");
    CAVEGetOrientation(CAVE_HEAD_NAV, angles);
    expectVector(angles, {0, 90, 0}, "head angles in the world");
    // The id without the NAV suffix ignores navigation, so the same head still reports zero
    // angles.
    CAVEGetOrientation(CAVE_HEAD, angles);
    expectVector(angles, {0, 0, 0}, "head angles in the room");
}

TEST_F(Geometry, SensorQueriesConvertOnlyBetweenDifferentFrames)
{
    CAVENavTranslate(0, 0, 1);
    CAVE_SENSOR_ST inWorld{}, inRoom{};
    pose(&inWorld, {1, 2, 3}, 0, 0, 0);
    inWorld.Frame = CAVE_WORLD_FRAME;
    pose(&inRoom, {1, 2, 3}, 0, 0, 0);
    inRoom.Frame = CAVE_ROOM_FRAME;
    float p[3];
    // World is room plus (0, 0, 1) here, so a world z of 3 becomes 2 in the room, and below a room
    // z of 3 becomes 4 in the world. When the sensor's frame is the one asked for, the stored
    // values come back unchanged.
    CAVEGetSensorPosition(&inWorld, CAVE_ROOM_FRAME, p);
    expectVector(p, {1, 2, 2}, "world sensor in the room");
    CAVEGetSensorPosition(&inWorld, CAVE_WORLD_FRAME, p);
    expectVector(p, {1, 2, 3}, "world sensor in the world");
    CAVEGetSensorPosition(&inRoom, CAVE_WORLD_FRAME, p);
    expectVector(p, {1, 2, 4}, "room sensor in the world");

    // With the user turned left, what faces the world's -z faces the room's +x.
    CAVENavLoadIdentity();
    // Going from world to room applies the inverse turn, -90 degrees about y. It takes (0, 0, -1)
    // to (1, 0, 0) and gives the azimuth of -90 expected below.
    CAVENavRot(90, 'y');
    float v[3], angles[3];
    CAVEGetSensorVector(&inWorld, CAVE_FRONT, v);
    expectVector(v, {1, 0, 0}, "world sensor's front in the room");
    CAVEGetSensorVector(&inWorld, CAVE_FRONT_NAV, v);
    expectVector(v, {0, 0, -1}, "world sensor's front in the world");
    CAVEGetSensorOrientation(&inWorld, CAVE_ROOM_FRAME, angles);
    expectVector(angles, {0, -90, 0}, "world sensor's angles in the room");
    CAVEGetSensorOrientation(&inWorld, CAVE_WORLD_FRAME, angles);
    expectVector(angles, {0, 0, 0}, "world sensor's stored angles");
}

TEST_F(Geometry, InvalidIdsReportOrLeaveTheOutputAlone)
{
    const float sentinel[3] = {7, 8, 9};
    // An empty message means the query must stay silent: the whole captured stderr is compared.
    // Vector queries report a bad id, while position and orientation queries only leave the output
    // as it was.
    struct Case {
        const char *what;
        void (*query)(float out[3]);
        const char *message;
    };
    const Case cases[] = {
        {"vector 45", [](float out[3]) { CAVEGetVector(45, out); }, "CAVE ERROR (CAVEGetVector): invalid id 45\n"},
        {"vector 29", [](float out[3]) { CAVEGetVector(29, out); }, "CAVE ERROR (CAVEGetVector): invalid id 29\n"},
        {"sensor vector 17", [](float out[3]) { CAVEGetSensorVector(CAVESensor1, 17, out); },
         "CAVE ERROR (CAVEGetSensorVector): invalid id 17\n"},
        {"position 5", [](float out[3]) { CAVEGetPosition(5, out); }, ""},
        {"position 33", [](float out[3]) { CAVEGetPosition(33, out); }, ""},
        {"orientation 5", [](float out[3]) { CAVEGetOrientation(5, out); }, ""},
    };
    for (const Case &c : cases) {
        float out[3] = {sentinel[0], sentinel[1], sentinel[2]};
        // GoogleTest allows one stderr capture at a time, so each pass must end its own with
        // GetCapturedStderr before the next begins.
        CaptureStderr();
        c.query(out);
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.what;
        expectVector(out, {7, 8, 9}, c.what);
    }
}

TEST(NormalizeVector, ScalesToUnitLengthAndKeepsAZeroVector)
{
    // (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0). The zero vector has no direction; dividing
    // it by its length would give NaN, which fails the comparison.
    const struct {
        Vec in, out;
    } cases[] = {{{3, 4, 0}, {0.6f, 0.8f, 0}}, {{0, 0, -2}, {0, 0, -1}}, {{0, 0, 0}, {0, 0, 0}}};
    for (const auto &c : cases) {
        float v[3] = {c.in.x, c.in.y, c.in.z};
        CAVENormalizeVector(v);
        expectVector(v, c.out);
    }
}

TEST_F(Geometry, UnitsConvertThroughFeet)
{
    // Takes effect at once, without another initialisation. "To" converts from the given unit into
    // the configured one, "From" the other way: 10 feet are 3.048 metres, and 1 metre is 39.37
    // inches.
    config.Units = CAVE_METERS;
    EXPECT_EQ(CAVEUnits(), CAVE_METERS);
    EXPECT_NEAR(CAVEConvertToCAVEUnits(10, CAVE_FEET), 3.048f, 1e-5f);
    EXPECT_NEAR(CAVEConvertFromCAVEUnits(1, CAVE_INCHES), 39.37f, 1e-2f);
    EXPECT_NEAR(CAVEConvertFromCAVEUnits(1, CAVE_MILLIMETERS), 1000.0f, 0.1f);
    EXPECT_NEAR(CAVEConvertToCAVEUnits(1, 12345), 0.3048f, 1e-5f) << "unknown codes count as feet";
    config.Units = CAVE_FEET;
    // The expected value equals 12 times 0.0833. A result of exactly 1 would fail this tolerance.
    EXPECT_NEAR(CAVEConvertToCAVEUnits(12, CAVE_INCHES), 0.9996f, 1e-5f);
}

TEST_F(Geometry, ViewportIsThatOfTheChannelBeingDrawn)
{
    CAVE_CHANNEL_ST channel{};
    channel.XMin = 0;
    channel.XMax = 639;
    channel.YMin = 0;
    channel.YMax = 479;
    // No expected result is -1, so a value still at -1 shows that the call did not write it.
    int x = -1, y = -1, width = -1, height = -1;
    CAVEGetViewport(&x, &y, &width, &height); // no channel yet
    EXPECT_EQ(x, -1);
    EXPECT_EQ(height, -1);

    root.CurrentChannel = &channel;
    // The channel's maxima are inclusive, so the width is 639 - 0 + 1 = 640; below, 100 to 199
    // gives 100.
    CAVEGetViewport(&x, &y, &width, &height);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    channel.XMin = 100;
    channel.XMax = 199;
    // Null outputs are skipped, and the remaining ones are still filled in.
    CAVEGetViewport(&x, nullptr, &width, nullptr);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(width, 100);
}

TEST_F(Geometry, WallCornersAreThoseOfTheEyesScreen)
{
    // Corners are listed lower left, upper left, lower right. The right eye's screen is shifted by
    // 1 in x, so the x of a returned corner tells which screen was used.
    const float left[3][3] = {{-5, 0, -5}, {-5, 10, -5}, {5, 0, -5}};
    const float right[3][3] = {{-4, 0, -5}, {-4, 10, -5}, {6, 0, -5}};
    memcpy(config.Projection[CAVE_FRONT_WALL][0].Corner, left, sizeof left);
    memcpy(config.Projection[CAVE_FRONT_WALL][1].Corner, right, sizeof right);
    struct Case {
        int eye;
        bool currentEye; // through CAVEEye rather than as an argument
        float lowerLeftX;
    };
    // The fallbacks differ: a current eye of 0 gives the right eye's screen, while CAVE_BOTH_EYES
    // passed as an argument gives the left eye's.
    const Case cases[] = {{CAVE_LEFT_EYE, true, -5}, {CAVE_RIGHT_EYE, true, -4}, {0, true, -4},
                          {CAVE_LEFT_EYE, false, -5}, {CAVE_RIGHT_EYE, false, -4}, {CAVE_BOTH_EYES, false, -5}};
    for (const Case &c : cases) {
        float ll[3], ul[3], lr[3];
        if (c.currentEye) {
            CAVEEye = c.eye;
            CAVEGetWallCorners(CAVE_FRONT_WALL, ll, ul, lr);
        } else {
            CAVEGetWallCornersEye(CAVE_FRONT_WALL, c.eye, ll, ul, lr);
        }
        std::string what = (c.currentEye ? "current eye " : "eye ") + std::to_string(c.eye);
        expectVector(ll, {c.lowerLeftX, 0, -5}, what);
        expectVector(ul, {c.lowerLeftX, 10, -5}, what);
        // Both screens are 10 wide, so the lower right x is -5 + 10 = 5 or -4 + 10 = 6.
        expectVector(lr, {c.lowerLeftX + 10, 0, -5}, what);
    }
    // Only ll is given known values and checked after the refused call; ul and lr are never read.
    float ll[3] = {7, 8, 9}, ul[3], lr[3];
    CAVEGetWallCornersEye(CAVE_NUM_WALL_IDS, CAVE_LEFT_EYE, ll, ul, lr);
    expectVector(ll, {7, 8, 9}, "no such wall");
}

TEST_F(Geometry, StereoFlagNeedsTheSharedRecord)
{
    root.Shared->Stereo = 1;
    EXPECT_EQ(CAVEInStereo(), 1);
    // The record itself still says stereo, so the 0 must come from the missing CAVEptr. SetUp
    // assigns the pointer again for the next test.
    CAVEptr = nullptr;
    EXPECT_EQ(CAVEInStereo(), 0);
}

// Column-major matrix applied to a point.
Vec apply(const float m[16], Vec p)
{
    // Treats the point as having w = 1 and leaves out the bottom row, which suffices for rotations
    // and translations. The translation sits in m[12] to m[14], so a move by (1, 2, 3) sends the
    // origin to (1, 2, 3).
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

void expectPoint(Vec got, Vec expected, const std::string &what)
{
    const float v[3] = {got.x, got.y, got.z};
    expectVector(v, expected, what);
}

TEST(Matrices, RotationsAreRightHanded)
{
    // Each quarter turn takes one axis to the next in the cycle x, y, z, x. Starting from the
    // identity, Pre and Post give the same matrix, so one table serves both; their difference is
    // tested separately.
    const struct {
        char axis;
        Vec from, to;
    } cases[] = {{'z', {1, 0, 0}, {0, 1, 0}}, {'Z', {1, 0, 0}, {0, 1, 0}}, {'x', {0, 1, 0}, {0, 0, 1}},
                 {'X', {0, 1, 0}, {0, 0, 1}}, {'y', {0, 0, 1}, {1, 0, 0}}, {'Y', {0, 0, 1}, {1, 0, 0}},
                 {'w', {1, 2, 3}, {1, 2, 3}}}; // an unknown axis changes nothing
    for (const auto &c : cases) {
        float m[16];
        CAVEIdentityMatrix(m);
        CAVEPreRotMatrix(m, 90, c.axis);
        expectPoint(apply(m, c.from), c.to, std::string("PreRot about ") + c.axis);
        CAVEIdentityMatrix(m);
        CAVEPostRotMatrix(m, 90, c.axis);
        expectPoint(apply(m, c.from), c.to, std::string("PostRot about ") + c.axis);
    }
}

TEST(Matrices, PreActsFirstAndPostActsLast)
{
    // M translates by (1, 2, 3); N turns 90 degrees about z.  (1, 0, 0)
    // turned then moved is (1, 3, 3); moved then turned is (-2, 2, 3).
    float m[16], n[16];
    CAVEIdentityMatrix(n);
    CAVEPreRotMatrix(n, 90, 'z');
    // Each operation changes m in place, so the translation is rebuilt before every one.
    auto translated = [&m] {
        CAVEIdentityMatrix(m);
        CAVEPreTranslateMatrix(m, 1, 2, 3);
    };
    translated();
    // Gives m = M * N, so the point meets N first: (1, 0, 0) turns to (0, 1, 0), then moves to (1,
    // 3, 3).
    CAVEPreMultiplyMatrix(m, n);
    expectPoint(apply(m, {1, 0, 0}), {1, 3, 3}, "PreMultiply: M then N");
    translated();
    CAVEPreRotMatrix(m, 90, 'z');
    expectPoint(apply(m, {1, 0, 0}), {1, 3, 3}, "PreRot");
    translated();
    // Gives m = N * M: (1, 0, 0) moves to (2, 2, 3), then turns to (-2, 2, 3).
    CAVEPostMultiplyMatrix(m, n);
    expectPoint(apply(m, {1, 0, 0}), {-2, 2, 3}, "PostMultiply: N then M");
    translated();
    CAVEPostRotMatrix(m, 90, 'z');
    expectPoint(apply(m, {1, 0, 0}), {-2, 2, 3}, "PostRot");
    // Rotated, then translated along the rotated axes.
    CAVEIdentityMatrix(m);
    CAVEPreRotMatrix(m, 90, 'z');
    CAVEPreTranslateMatrix(m, 1, 0, 0);
    // The unit step along x happens before the turn and so ends up along y. Applied after the
    // turn, it would have given (1, 0, 0).
    expectPoint(apply(m, {0, 0, 0}), {0, 1, 0}, "PreTranslate after a rotation");
    // An operand may also receive the result.
    CAVEPreMultiplyMatrix(n, n);
    // Two quarter turns make a half turn, so (1, 0, 0) goes to (-1, 0, 0). Overwriting elements of
    // n while they are still needed as input would spoil this.
    expectPoint(apply(n, {1, 0, 0}), {-1, 0, 0}, "N then N in place");
}

} // namespace
