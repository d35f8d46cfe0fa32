// Navigation matrix: how each change moves the world in the room, when a
// change becomes visible to drawing, conversions and the affine inverse,
// the printout, the lock order of the snapshot, and the cluster copies.
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.navigation.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the navigation matrix, called N here, from the calls that change it to the results a
// caller reads back. The fixture sets up one configuration, one process record and an arena
// holding N, its inverse and a saved copy of both. Tests then change N and look at it through
// conversions, matrix reads, printing or the raw shared pointers. Which copy a read uses depends
// on the process type: the application process reads the live N, a display process the copy made
// by the last snapshot. Since the tests switch that type in place, a single process can play both
// sides; real child processes appear where lock waiting is tested.
struct Vec {
    float x, y, z;
};

// Absolute, not relative: it absorbs the float rounding of sines, cosines and inverses. Checks
// that need equality pass 0 to expectMatrix instead.
constexpr float kTolerance = 1e-5f;

// Matrices are stored row by row and points multiply from the left as rows, so the translation
// sits in elements 12 to 14. With kTurnLeft, the point (0, 0, -1) becomes minus the third row, (1,
// 0, 0): what was in front is now on the right.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// T(0, 0, -1): the user one step along +z.
const float kStepForward[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, 1};
// R(y, 90): the user turned left.
const float kTurnLeft[16] = {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1};

void expectVec(const float v[3], Vec expected, const std::string &what)
{
    EXPECT_NEAR(v[0], expected.x, kTolerance) << what;
    EXPECT_NEAR(v[1], expected.y, kTolerance) << what;
    EXPECT_NEAR(v[2], expected.z, kTolerance) << what;
}

// A tolerance of 0 demands equal values, and a NaN element fails at any tolerance.
void expectMatrix(const float *actual, const float *expected, float tolerance, const std::string &what)
{
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " element " << i;
}

// a . b for matrices stored row by row.
void product(const float a[16], const float b[16], float out[16])
{
    // Writes out while a and b are still being read, so out must not be the same array as either.
    // The sum is kept in double so that rounding here adds little to the error being measured.
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            double sum = 0;
            for (int k = 0; k < 4; k++)
                sum += static_cast<double>(a[4 * r + k]) * b[4 * k + c];
            out[4 * r + c] = static_cast<float>(sum);
        }
}

// Every call before initialisation (or after clean-up) does nothing and
// hands back the identity's results.
void expectCallsAreHarmlessNoOps()
{
    CAVENavTranslate(1, 2, 3);
    CAVENavRot(30, 'x');
    CAVENavLoadMatrix(kTurnLeft);
    CAVENavLoadIdentity();
    CAVENavLock();
    CAVENavSaveTransform();
    CAVENavUnlock();
    // Starts as zeros, so the identity found afterwards must have been written by the call.
    float m[16] = {};
    CAVENavGetMatrix(m);
    expectMatrix(m, kIdentity, 0, "GetMatrix");
    CAVENavGetNextMatrix(m);
    expectMatrix(m, kIdentity, 0, "GetNextMatrix");
    // Input and output are the same array in all four conversions, so this also covers in-place
    // use.
    float p[3] = {1, 2, 3};
    CAVENavConvertWorldToCAVE(p, p);
    CAVENavConvertCAVEToWorld(p, p);
    CAVENavConvertVectorWorldToCAVE(p, p);
    CAVENavConvertVectorCAVEToWorld(p, p);
    expectVec(p, {1, 2, 3}, "conversions");
    // The sevens mark the buffer as untouched: unlike the matrix getters, this call must leave the
    // caller's memory alone and not fill in an identity.
    float buffer[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    CAVEDistribGetNavigation(buffer);
    EXPECT_EQ(buffer[0], 7.0f);
    CAVEDistribSaveNavigation(buffer);
    CAVENavCleanup();
}

// Uses no fixture, because the fixture would initialise navigation. The null check guards the
// premise: it fails if something earlier in the same process left a matrix behind.
TEST(NavigationUninitialised, EveryCallIsAHarmlessNoOp)
{
    ASSERT_EQ(CAVENav_mat, nullptr);
    expectCallsAreHarmlessNoOps();
}

// A live arena with the navigation matrix in it, seen from the application
// process; a test may turn this process into a display process.
class Navigation : public harness::ArenaTest {
protected:
    void SetUp() override
    {
        // The configuration is zero-filled, which would make the room's rotation a zero matrix;
        // the ones on the diagonal turn it into the identity. The zero translation already puts
        // the room's origin at the CAVE's.
        for (int i = 0; i < 3; i++)
            config.CAVERotation[i][i] = 1.0f;
        root.Config = &config;
        root.Process = &process;
        process.Type = CAVE_APP_PROCESS;
        ArenaTest::SetUp();
        CAVEptr = &root;
        // Comes after the arena set-up, since the matrices and the changed flag are placed in the
        // arena.
        CAVENavInitialize(&root);
    }

    void TearDown() override
    {
        // Runs before the arena is taken down because navigation's data lies inside it. A test may
        // already have cleaned up itself, so a second clean-up has to be harmless.
        CAVENavCleanup();
        ArenaTest::TearDown();
    }

    static Vec worldToCAVE(Vec p)
    {
        float in[3] = {p.x, p.y, p.z}, out[3];
        CAVENavConvertWorldToCAVE(in, out);
        return {out[0], out[1], out[2]};
    }

    // The z translation of the live N, whatever the process type. The user's steps along +z make
    // it smaller: one step gives -1, two give -2.
    static float nextZ()
    {
        float m[16];
        CAVENavGetNextMatrix(m);
        return m[14];
    }

    // The z translation of the matrix this process draws with: the live N in the application
    // process, the saved copy in a display process.
    static float currentZ()
    {
        float m[16];
        CAVENavGetMatrix(m);
        return m[14];
    }

    CAVE_CONFIG_ST config{};
    CAVE_PROCESS_ST process{};
};

TEST_F(Navigation, InitializeStartsAtIdentityInTheArenaAndCleanupFreesTheLocks)
{
    const float *matrices[] = {CAVENav_mat, CAVENav_invmat, CAVENav_savedmat, CAVENav_invsavedmat};
    for (const float *m : matrices) {
        ASSERT_TRUE(inArena(m, 16 * sizeof(float)));
        expectMatrix(m, kIdentity, 0, "initial matrix");
    }
    ASSERT_TRUE(inArena(CAVENav_changed, sizeof(int)));
    EXPECT_EQ(*CAVENav_changed, 0);
    // Copies of the semaphore ids, kept so that the sets can still be queried after clean-up. A
    // value of 1 means the lock is free.
    CAVESema locks[] = {CAVENav_lock, CAVENav_applock};
    for (CAVESema lock : locks)
        EXPECT_EQ(semctl(lock, 0, GETVAL), 1);

    // A second initialisation reuses what exists and starts over at identity.
    char *next = root.Ipc->Next;
    // The address must survive re-initialisation, or pointers taken earlier would refer to a
    // matrix no longer in use.
    float *live = CAVENav_mat;
    CAVENavTranslate(1, 2, 3);
    CAVENavInitialize(&root);
    EXPECT_EQ(root.Ipc->Next, next);
    EXPECT_EQ(CAVENav_mat, live);
    EXPECT_EQ(CAVENav_lock, locks[0]);
    expectMatrix(CAVENav_mat, kIdentity, 0, "after re-initialisation");

    CAVENavCleanup();
    for (CAVESema lock : locks)
        EXPECT_EQ(semctl(lock, 0, GETVAL), -1); // the semaphore set is gone
    expectCallsAreHarmlessNoOps();
}

TEST_F(Navigation, EachChangeMovesTheWorldInTheRoom)
{
    // Each change starts from the identity; the world point must then land on the cave point.
    // Order shows in the pairs: after a turn, Translate appends its step, so the origin goes to
    // (0, 0, -1), while WorldTranslate puts the step first and the turn carries (0, 0, -1) on to
    // (1, 0, 0).
    struct Case {
        const char *what;
        std::function<void()> change;
        Vec world, cave;
    };
    const Case cases[] = {
        {"Translate moves the user along +z", [] { CAVENavTranslate(0, 0, 1); }, {0, 0, 0}, {0, 0, -1}},
        {"WorldTranslate agrees at identity", [] { CAVENavWorldTranslate(0, 0, 1); }, {0, 0, 0}, {0, 0, -1}},
        {"Translate after a turn goes along the room's axes",
         [] {
             CAVENavRot(90, 'y');
             CAVENavTranslate(0, 0, 1);
         },
         {0, 0, 0},
         {0, 0, -1}},
        {"WorldTranslate after a turn goes along the world's axes",
         [] {
             CAVENavRot(90, 'y');
             CAVENavWorldTranslate(0, 0, 1);
         },
         {0, 0, 0},
         {1, 0, 0}},
        {"Rot y: what was in front is on the right", [] { CAVENavRot(90, 'y'); }, {0, 0, -1}, {1, 0, 0}},
        {"Rot takes an upper-case axis", [] { CAVENavRot(90, 'Y'); }, {0, 0, -1}, {1, 0, 0}},
        {"Rot x: what was in front is below", [] { CAVENavRot(90, 'x'); }, {0, 0, -1}, {0, -1, 0}},
        {"Rot z: what was above is on the right", [] { CAVENavRot(90, 'z'); }, {0, 1, 0}, {1, 0, 0}},
        {"WorldRot agrees at identity", [] { CAVENavWorldRot(90, 'y'); }, {0, 0, -1}, {1, 0, 0}},
        {"Rot after a step turns about the user",
         [] {
             CAVENavTranslate(0, 0, 1);
             CAVENavRot(90, 'y');
         },
         {0, 0, 0},
         {1, 0, 0}},
        {"WorldRot after a step turns about the world's origin",
         [] {
             CAVENavTranslate(0, 0, 1);
             CAVENavWorldRot(90, 'y');
         },
         {0, 0, 0},
         {0, 0, -1}},
        {"Scale makes the user larger", [] { CAVENavScale(2, 2, 2); }, {2, 0, 0}, {1, 0, 0}},
        {"Scale after a step scales the step too",
         [] {
             CAVENavTranslate(0, 0, 1);
             CAVENavScale(2, 2, 2);
         },
         {0, 0, 0},
         {0, 0, -0.5f}},
        {"WorldScale after a step keeps the step",
         [] {
             CAVENavTranslate(0, 0, 1);
             CAVENavWorldScale(2, 2, 2);
         },
         {0, 0, 0},
         {0, 0, -1}},
        {"MultMatrix appends",
         [] {
             CAVENavLoadMatrix(kStepForward);
             CAVENavMultMatrix(kTurnLeft);
         },
         {0, 0, 0},
         {1, 0, 0}},
        {"PreMultMatrix prepends",
         [] {
             CAVENavLoadMatrix(kStepForward);
             CAVENavPreMultMatrix(kTurnLeft);
         },
         {0, 0, 0},
         {0, 0, -1}},
        {"LoadIdentity undoes everything",
         [] {
             CAVENavTranslate(1, 2, 3);
             CAVENavRot(30, 'x');
             CAVENavLoadIdentity();
         },
         {1, 2, 3},
         {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CAVENavLoadIdentity();
        c.change();
        Vec cave = worldToCAVE(c.world);
        float out[3] = {cave.x, cave.y, cave.z};
        expectVec(out, c.cave, "world to CAVE");
        // Converting back goes through the inverse of N, so each case also checks that the inverse
        // follows the change just made.
        CAVENavConvertCAVEToWorld(out, out);
        expectVec(out, c.world, "and back");
    }
}

// The turn is made about the configured room origin. In the second case (0, 0, 4) lies at (0, 0,
// -1) from the origin (0, 0, 5); the quarter turn makes that (1, 0, 0), and adding the origin back
// gives (1, 0, 5).
TEST_F(Navigation, RotTurnsAboutTheRoomsOwnAxes)
{
    struct Case {
        const char *what;
        Vec translate;
        float rotation[3][3];
        char axis;
        Vec world, cave;
    };
    const Case cases[] = {
        {"the room's origin stays put", {0, 0, 5}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 'y', {0, 0, 5}, {0, 0, 5}},
        {"a point in front of it goes right", {0, 0, 5}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 'y', {0, 0, 4}, {1, 0, 5}},
        // The room's x axis is the CAVE's z axis: turning about it rolls.
        {"a turned room turns about its own x", {0, 0, 0}, {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, 'x', {0, 1, 0}, {1, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config.CAVETranslation[0] = c.translate.x;
        config.CAVETranslation[1] = c.translate.y;
        config.CAVETranslation[2] = c.translate.z;
        memcpy(config.CAVERotation, c.rotation, sizeof c.rotation);
        // Puts N back to the identity, so the turn of the case before does not add to this one.
        CAVENavInitialize(&root);
        CAVENavRot(90, c.axis);
        Vec cave = worldToCAVE(c.world);
        float out[3] = {cave.x, cave.y, cave.z};
        expectVec(out, c.cave, "world to CAVE");
    }
}

TEST_F(Navigation, RefusedChangesReportAndLeaveNUnchanged)
{
    struct Case {
        std::function<void()> change;
        const char *message;
    };
    const Case cases[] = {
        {[] { CAVENavRot(10, 'w'); }, "CAVE ERROR (CAVENavRot): illegal axis 'w'\n"},
        {[] { CAVENavWorldRot(10, 'w'); }, "CAVE ERROR (CAVENavWorldRot): illegal axis 'w'\n"},
        {[] { CAVENavScale(1, 0, 1); }, "CAVE ERROR (CAVENavScale): zero scale factor\n"},
        {[] { CAVENavWorldScale(0, 1, 1); }, "CAVE ERROR (CAVENavWorldScale): zero scale factor\n"},
    };
    // N must differ from the identity here; otherwise a refusal that wrongly reset it would go
    // unnoticed.
    CAVENavTranslate(1, 2, 3);
    CAVENavRot(20, 'z');
    float before[16];
    CAVENavGetNextMatrix(before);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        c.change();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        float after[16];
        CAVENavGetNextMatrix(after);
        expectMatrix(after, before, 0, "N");
    }
}

TEST_F(Navigation, DisplayProcessesSeeAChangeOnlyAfterTheSnapshot)
{
    CAVENavTranslate(0, 0, 1);
    EXPECT_FLOAT_EQ(nextZ(), -1.0f);
    EXPECT_FLOAT_EQ(currentZ(), -1.0f); // outside a display process: at once

    // Only the type changes, N stays as it is. No snapshot has been taken, so the saved copy is
    // still the identity although the live z is already -1.
    process.Type = CAVE_DISPLAY_PROCESS;
    CAVENavTranslate(0, 0, 1); // as in a frame callback
    EXPECT_FLOAT_EQ(nextZ(), -2.0f);
    EXPECT_FLOAT_EQ(currentZ(), 0.0f);
    float p[3] = {0, 0, 0};
    CAVENavConvertWorldToCAVE(p, p);
    expectVec(p, {0, 0, 0}, "conversion before the snapshot");

    // Copies the live N with both steps in it, so the drawn z goes from 0 straight to -2. The
    // point p is still at the origin here, since the conversion above used the identity.
    CAVENavSaveTransform(); // between frames
    EXPECT_FLOAT_EQ(currentZ(), -2.0f);
    CAVENavConvertWorldToCAVE(p, p);
    expectVec(p, {0, 0, -2}, "conversion after the snapshot");
    CAVENavConvertCAVEToWorld(p, p);
    expectVec(p, {0, 0, 0}, "saved inverse");
}

TEST_F(Navigation, ConversionsRoundTripThroughTheInverse)
{
    // Rotation about a skew axis, unequal scales, a translation.
    const float general[16] = {0.72f, 0.96f, -1.6f, 0, -0.4f, 0.3f, 0, 0, 0.48f, 0.64f, 0.6f, 0, 3, -2, 7, 1};
    const Vec point = {1, -2, 3};
    // Traced with the first matrix: the point (1, -2, 3) goes to (5.96, 0.28, 7.2), the origin to
    // (3, -2, 7), and the vector to their difference, (2.96, 2.28, 0.2). The three matrix rows
    // have lengths 2, 0.5 and 1, so an inverse that merely transposed the rotation part would
    // fail.
    auto roundTrip = [&](const char *when) {
        SCOPED_TRACE(when);
        float p[3] = {point.x, point.y, point.z}, origin[3] = {0, 0, 0}, v[3] = {point.x, point.y, point.z};
        CAVENavConvertWorldToCAVE(p, p);
        CAVENavConvertWorldToCAVE(origin, origin);
        CAVENavConvertVectorWorldToCAVE(v, v);
        // A vector is a difference of points: the translation drops out.
        expectVec(v, {p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]}, "vector to CAVE");
        CAVENavConvertCAVEToWorld(p, p);
        CAVENavConvertVectorCAVEToWorld(v, v);
        expectVec(p, point, "point round trip");
        expectVec(v, point, "vector round trip");
    };
    CAVENavLoadMatrix(general);
    roundTrip("application process");
    CAVENavTranslate(4, 5, 6); // the cached inverse is now stale
    roundTrip("after a further change");
    // Needed before the switch: without it the display process would convert with the identity,
    // and the round trip would succeed without testing the saved inverse.
    CAVENavSaveTransform();
    process.Type = CAVE_DISPLAY_PROCESS;
    roundTrip("display process");
}

TEST(NavInvertMatrix, GeneralAffineMatrixTimesItsInverseIsTheIdentity)
{
    const float m[16] = {2, 1, 0.5f, 0, -1, 3, 0.25f, 0, 0.5f, -2, 4, 0, 10, -20, 30, 1};
    float inverse[16], left[16], right[16];
    ASSERT_EQ(CAVENavInvertMatrix(m, inverse), 1);
    product(m, inverse, left);
    product(inverse, m, right);
    expectMatrix(left, kIdentity, 1e-5f, "m . inverse");
    expectMatrix(right, kIdentity, 1e-5f, "inverse . m");
    // Compared exactly, because the tolerance of the products above would let a slightly wrong
    // last column pass.
    const float column3[4] = {inverse[3], inverse[7], inverse[11], inverse[15]};
    EXPECT_EQ(column3[0], 0.0f);
    EXPECT_EQ(column3[1], 0.0f);
    EXPECT_EQ(column3[2], 0.0f);
    EXPECT_EQ(column3[3], 1.0f);

    // Source and destination are one array, so the inversion has to finish reading an element
    // before overwriting it. The result must equal the separate-output one exactly.
    float inPlace[16];
    memcpy(inPlace, m, sizeof m);
    CAVENavInvertMatrix(inPlace, inPlace);
    expectMatrix(inPlace, inverse, 0, "in place");

    // A singular matrix has no inverse: the identity stands in.
    const float flat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 6, 7, 1};
    // The zero third row drops z, so many points share one image. The array still holds the
    // earlier inverse, which shows that the identity really is written on failure.
    EXPECT_EQ(CAVENavInvertMatrix(flat, inverse), 0);
    expectMatrix(inverse, kIdentity, 0, "singular");
}

TEST_F(Navigation, PrintMatrixShowsTheMatrixThisProcessDrawsWith)
{
    auto printed = [] {
        testing::internal::CaptureStdout();
        CAVENavPrintMatrix();
        return testing::internal::GetCapturedStdout();
    };
    // Runs from -4 to 18.5 in steps of 1.5: sixteen different values, each exact in four decimals,
    // so a swapped row and column would show in the text.
    float m[16];
    for (int i = 0; i < 16; i++)
        m[i] = i * 1.5f - 4;
    CAVENavLoadMatrix(m);
    EXPECT_EQ(printed(), "[ -4.0000 -2.5000 -1.0000 0.5000 ]\n"
                         "[ 2.0000 3.5000 5.0000 6.5000 ]\n"
                         "[ 8.0000 9.5000 11.0000 12.5000 ]\n"
                         "[ 14.0000 15.5000 17.0000 18.5000 ]\n"
                         "\n");
    process.Type = CAVE_DISPLAY_PROCESS; // no snapshot yet: the identity
    EXPECT_EQ(printed(), "[ 1.0000 0.0000 0.0000 0.0000 ]\n"
                         "[ 0.0000 1.0000 0.0000 0.0000 ]\n"
                         "[ 0.0000 0.0000 1.0000 0.0000 ]\n"
                         "[ 0.0000 0.0000 0.0000 1.0000 ]\n"
                         "\n");
}

TEST_F(Navigation, SnapshotWaitsWhileAnotherProcessHoldsTheApplicationLock)
{
    CAVENavTranslate(0, 0, 1);
    // Two one-way signals between the test and the holder: locked says the lock is taken, release
    // says it may be given back.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(locked[0]);
        // The holder must drop its own copy of this write end, or its read below could not reach
        // end of file.
        close(release[1]);
        CAVENavLock();
        char c = 'x';
        bool told = write(locked[1], &c, 1) == 1;
        // Until the test releases it, or the test process is gone.
        bool released = read(release[0], &c, 1) >= 0;
        CAVENavUnlock();
        // Leaves without running the test program's exit handlers, which belong to the parent.
        _exit(told && released ? 0 : 1);
    }
    // With this copy closed, the read below returns 0 if the holder dies before reporting, and the
    // test fails instead of hanging.
    close(locked[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);

    // Changes and reads take only the navigation lock: they go on meanwhile.
    CAVENavTranslate(0, 0, 1);
    EXPECT_FLOAT_EQ(nextZ(), -2.0f);

    pid_t snapshot = fork();
    ASSERT_GE(snapshot, 0);
    if (snapshot == 0) {
        CAVENavSaveTransform();
        _exit(0);
    }
    // Gives the snapshot child time to reach the lock. A waitpid result of 0 then means it is
    // still running, and the saved z of 0 that it has copied nothing yet.
    usleep(300000);
    EXPECT_EQ(waitpid(snapshot, nullptr, WNOHANG), 0) << "the snapshot did not wait";
    EXPECT_FLOAT_EQ(CAVENav_savedmat[14], 0.0f);

    ASSERT_EQ(write(release[1], &c, 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(snapshot, &status, 0), snapshot);
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(locked[0]);
    close(release[1]);
    // The child wrote these through the shared arena. The saved z is -2 and not -1 because the
    // snapshot copies N as it stands once the lock is obtained, including the step made during the
    // wait.
    EXPECT_FLOAT_EQ(CAVENav_savedmat[14], -2.0f);
    EXPECT_FLOAT_EQ(CAVENav_invsavedmat[14], 2.0f);
}

TEST_F(Navigation, ClusterCopiesFollowTheMasterNode)
{
    struct Case {
        int distribution, id;
        bool master;
    };
    // A Distribution of 0 means no cluster, so the node counts as master whatever its id;
    // otherwise id 0 is the master and id 2 a slave.
    const Case cases[] = {{0, 0, true}, {0, 3, true}, {99, 0, true}, {99, 2, false}};
    const float sent[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -9, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "distribution " << c.distribution << " id " << c.id);
        config.Distribution = c.distribution;
        config.DistribID = c.id;
        CAVENavLoadMatrix(kStepForward);
        float buffer[16];
        for (float &f : buffer)
            f = 7;
        CAVEDistribGetNavigation(buffer);
        EXPECT_FLOAT_EQ(buffer[14], c.master ? -1.0f : 7.0f);

        // Without this conversion a slave's inverse would be recomputed anyway and the last check
        // would prove little. If saving failed to mark it stale, the old inverse would take (0, 0,
        // -9) to (0, 0, -8) instead of the origin.
        float probe[3] = {0, 0, -1};
        CAVENavConvertCAVEToWorld(probe, probe); // brings the cached inverse up to date
        CAVEDistribSaveNavigation(sent);
        expectMatrix(CAVENav_savedmat, sent, 0, "saved");
        EXPECT_FLOAT_EQ(CAVENav_invsavedmat[14], 9.0f);
        // A slave's live N follows the master's, and so does its inverse.
        float liveZ = c.master ? -1.0f : -9.0f;
        EXPECT_FLOAT_EQ(nextZ(), liveZ);
        float p[3] = {0, 0, liveZ};
        CAVENavConvertCAVEToWorld(p, p);
        expectVec(p, {0, 0, 0}, "live inverse");

        // Frame data with a non-finite entry leaves every matrix as it was.
        float broken[16];
        // Apart from the NaN this is the step of -1, so even a partial copy would show against the
        // expected -9 in the saved matrix.
        memcpy(broken, kStepForward, sizeof broken);
        broken[5] = std::nanf("");
        testing::internal::CaptureStderr();
        CAVEDistribSaveNavigation(broken);
        std::string printed = testing::internal::GetCapturedStderr();
        // The message is expected in the first case alone, which assumes that nothing earlier in
        // this process has already set it off.
        EXPECT_EQ(printed.find("non-finite entry refused") != std::string::npos, &c == &cases[0])
            << "said once per process: " << printed;
        expectMatrix(CAVENav_savedmat, sent, 0, "saved after a broken buffer");
        EXPECT_FLOAT_EQ(CAVENav_invsavedmat[14], 9.0f);
        EXPECT_FLOAT_EQ(nextZ(), liveZ);
    }
}

} // namespace
