// Projections: screen records built from the configured corners, the
// off-axis frustum and viewing matrix of fixed screens, head-mounted screens
// and the simulator views, and what is loaded into OpenGL for a wall.
#include "cave/cave.root.h"
#include "cave/cave.navigation.h"
#include "cave/cave.proj.h"
#include "cave/cave.simdisp.h"
#include "cave/cave.pipes.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Vec {
    float x, y, z;
};

constexpr float kHalfIOD = 0.1146f;

const float kFrontWall[3][3] = {{-5, 0, -5}, {-5, 10, -5}, {5, 0, -5}};
const float kLeftWall[3][3] = {{-5, 0, 5}, {-5, 10, 5}, {-5, 0, -5}};

void expectValues(const float *got, std::initializer_list<float> expected, const std::string &what,
                  float tolerance = 1e-5f)
{
    size_t i = 0;
    for (float e : expected) {
        EXPECT_NEAR(got[i], e, tolerance) << what << ", element " << i;
        i++;
    }
}

// Column-major matrix applied to a point.
Vec apply(const float m[16], Vec p)
{
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

void expectPoint(Vec got, Vec expected, const std::string &what)
{
    EXPECT_NEAR(got.x, expected.x, 1e-4f) << what;
    EXPECT_NEAR(got.y, expected.y, 1e-4f) << what;
    EXPECT_NEAR(got.z, expected.z, 1e-4f) << what;
}

// The framework configured once for the whole program, from defaults only
// (feet, near 0.1, far 100); each test gives the walls it uses their corners.
class Projections : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::configureFrameworkOnce(); }

    void SetUp() override
    {
        ASSERT_NE(CAVEptr, nullptr);
        ASSERT_NE(CAVESensor1, nullptr);
        CAVEptr->Shared->HalfIOD = kHalfIOD;
        placeHead({0, 5, 0}, 0);
    }

    void TearDown() override
    {
        CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 0);
        CAVESetOption(CAVE_PROJ_USEMODELVIEW, 1);
        CAVENavLoadIdentity();
        CAVENavSaveTransform();
    }

    static void placeHead(Vec position, float azimuth)
    {
        *CAVESensor1 = CAVE_SENSOR_ST{};
        CAVESensor1->X = position.x;
        CAVESensor1->Y = position.y;
        CAVESensor1->Z = position.z;
        CAVESensor1->Azimuth = azimuth;
        CAVESensor1->Frame = CAVE_ROOM_FRAME;
    }

    // Gives both eyes of a wall the same corners and rebuilds the records.
    static void setScreen(int wall, const float corners[3][3], int type = CAVE_WALL_PROJECTION)
    {
        for (CAVE_PROJECTION_DATA_ST &block : CAVEConfig->Projection[wall]) {
            block.Type = type;
            memcpy(block.Corner, corners, sizeof block.Corner);
        }
        CAVEInitProjections();
    }

    static const CAVE_PROJECTION_ST &record(int wall, int eyeIndex)
    {
        return CAVEptr->Shared->WallProjections[wall][eyeIndex];
    }

    static void project(int wall, int eye, Vec eyePosition, Vec orientation, float frustum[6], float matrix[16])
    {
        const float position[3] = {eyePosition.x, eyePosition.y, eyePosition.z};
        const float angles[3] = {orientation.x, orientation.y, orientation.z};
        CAVEGetProjectionForViewpoint(wall, eye, position, angles, frustum, matrix);
    }
};

TEST_F(Projections, FrontWallSeenFromTheRoomCentreAndFromTheSide)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    const CAVE_PROJECTION_ST &front = record(CAVE_FRONT_WALL, 1);
    EXPECT_EQ(front.Type, CAVE_WALL_PROJECTION);
    EXPECT_FLOAT_EQ(front.Screen.Width, 10);
    EXPECT_FLOAT_EQ(front.Screen.Height, 10);
    expectValues(front.Screen.Right, {1, 0, 0}, "right axis");
    expectValues(front.Screen.Up, {0, 1, 0}, "up axis");
    expectValues(front.Screen.Normal, {0, 0, 1}, "normal");

    float frustum[6], matrix[16];
    project(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectValues(frustum, {-0.1f, 0.1f, -0.1f, 0.1f, 0.1f, 100}, "centred frustum");
    expectValues(matrix, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -5, 0, 1}, "translation by (0, -5, 0)");

    // Moving the eye to the right shifts the frustum, not the screen.
    project(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, {2, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectValues(frustum, {-0.14f, 0.06f, -0.1f, 0.1f, 0.1f, 100}, "frustum of an eye at x = 2");
}

TEST_F(Projections, LeftWallRotationTurnsMinusXIntoTheViewDirection)
{
    setScreen(CAVE_LEFT_WALL, kLeftWall);
    const CAVE_PROJECTION_ST &left = record(CAVE_LEFT_WALL, 0);
    expectValues(left.Screen.Right, {0, 0, -1}, "right axis");
    expectValues(left.Screen.Normal, {1, 0, 0}, "normal");
    expectPoint(apply(left.Screen.Rotation, {-1, 0, 0}), {0, 0, -1}, "room -x");
    expectPoint(apply(left.Screen.Rotation, {0, 0, -1}), {1, 0, 0}, "room -z is the screen's right");

    // A point on the wall, 3 feet ahead and 1 foot up from the eye, is seen
    // 5 feet away, 3 to the right and 1 up.
    float frustum[6], matrix[16];
    project(CAVE_LEFT_WALL, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectPoint(apply(matrix, {-5, 6, -3}), {3, 1, -5}, "point on the left wall");
}

TEST_F(Projections, BothEyesGetTheirOwnFrustum)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    float left[6], right[6], leftMatrix[16], rightMatrix[16];
    CAVEGetProjection(CAVE_FRONT_WALL, CAVE_LEFT_EYE, left, leftMatrix);
    CAVEGetProjection(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, right, rightMatrix);
    // Left eye at x = -0.1146, 5 feet from the screen: s = 0.02.
    expectValues(left, {-0.097708f, 0.102292f, -0.1f, 0.1f}, "left eye");
    expectValues(right, {-0.102292f, 0.097708f, -0.1f, 0.1f}, "right eye");
    EXPECT_NEAR(leftMatrix[12], kHalfIOD, 1e-6f);
    EXPECT_NEAR(rightMatrix[12], -kHalfIOD, 1e-6f);
}

TEST_F(Projections, NoProjectionWhereNoneIsDefined)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    setScreen(CAVE_FLOOR_WALL, kFrontWall);
    const float sentinel[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char *what;
        int wall;
        Vec eye;
        const char *message;
    };
    const Case cases[] = {
        {"eye in the screen's plane", CAVE_FRONT_WALL, {0, 5, -5}, ""},
        {"wall 0", 0, {0, 5, 0}, "CAVE ERROR (CAVEGetProjectionForViewpoint): No projection for wallid 0\n"},
        {"wall 42", 42, {0, 5, 0}, "CAVE ERROR (CAVEGetProjectionForViewpoint): No projection for wallid 42\n"},
    };
    for (const Case &c : cases) {
        float frustum[6], matrix[16];
        memcpy(frustum, sentinel, sizeof frustum);
        CAVEIdentityMatrix(matrix);
        matrix[12] = 42;
        CaptureStderr();
        project(c.wall, CAVE_RIGHT_EYE, c.eye, {0, 0, 0}, frustum, matrix);
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.what;
        expectValues(frustum, {1, 2, 3, 4, 5, 6}, c.what);
        EXPECT_EQ(matrix[12], 42) << c.what;
    }
    // A head-mounted screen whose corners coincide has no extent.
    const float point[3][3] = {{1, 1, -2}, {1, 1, -2}, {1, 1, -2}};
    setScreen(CAVE_FLOOR_WALL, point, CAVE_HMD_PROJECTION);
    float frustum[6], matrix[16];
    memcpy(frustum, sentinel, sizeof frustum);
    project(CAVE_FLOOR_WALL, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectValues(frustum, {1, 2, 3, 4, 5, 6}, "head-mounted screen without extent");
}

TEST_F(Projections, SkewedCornersWarnButStillProject)
{
    // The upper-left corner leans 5 degrees to the right: the edges meet at 85 degrees.
    const float lean = 10 * std::sin(5 * 0.01745329f), rise = 10 * std::cos(5 * 0.01745329f);
    const float skewed[3][3] = {{-5, 0, -5}, {-5 + lean, rise, -5}, {5, 0, -5}};
    CaptureStderr();
    setScreen(CAVE_FRONT_WALL, skewed);
    std::string warnings = GetCapturedStderr();
    EXPECT_NE(warnings.find("\nCAVE WARNING: Projection corners for front do not define a rectangle!\n\n"),
              std::string::npos)
        << warnings;
    // The normal, right x up, is shortened to cos 5 degrees: the eye seems
    // that much nearer and the frustum widens; the leaning up axis also
    // picks up the eye's sideways offset from the corner.
    float frustum[6] = {}, matrix[16];
    project(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    const float s = 0.1f / (5 * rise / 10), b = 5 * (lean + rise) / 10;
    expectValues(frustum, {-5 * s, 5 * s, -b * s, (10 - b) * s, 0.1f, 100}, "skewed screen");
    setScreen(CAVE_FRONT_WALL, kFrontWall);
}

TEST_F(Projections, HeadMountedScreenFollowsTheHead)
{
    // A 2 x 2 screen 2 feet in front of the eye, centred.
    const float corners[3][3] = {{-1, -1, -2}, {-1, 1, -2}, {1, -1, -2}};
    setScreen(CAVE_FLOOR_WALL, corners, CAVE_HMD_PROJECTION);
    const CAVE_PROJECTION_ST &hmd = record(CAVE_FLOOR_WALL, 0);
    EXPECT_EQ(hmd.Type, CAVE_HMD_PROJECTION);
    expectValues(&hmd.HMD.Distance, {2, 1, 1, 1, 1}, "distance, left, right, bottom, top");

    // The head at (3, 5, 1) turned to face -x (elevation 0, azimuth 90).
    float frustum[6], matrix[16];
    project(CAVE_FLOOR_WALL, CAVE_LEFT_EYE, {3, 5, 1}, {0, 90, 0}, frustum, matrix);
    expectValues(frustum, {-0.05f, 0.05f, -0.05f, 0.05f, 0.1f, 100}, "frustum");
    expectPoint(apply(matrix, {2, 5, 1}), {0, 0, -1}, "a foot ahead of the head");
    expectPoint(apply(matrix, {3, 5, 0}), {1, 0, 0}, "a foot to the head's right");
}

// The simulator's state and the stereo flag as a test sets them, restored
// afterwards for the tests that follow.
class SimulatorProjections : public Projections {
protected:
    void SetUp() override
    {
        Projections::SetUp();
        ASSERT_NE(CAVEptr->Sim, nullptr);
        saved = *CAVEptr->Sim;
        savedStereo = CAVEptr->Shared->Stereo;
    }

    void TearDown() override
    {
        *CAVEptr->Sim = saved;
        CAVEptr->Shared->Stereo = savedStereo;
        CAVEptr->CurrentChannel = nullptr;
        Projections::TearDown();
    }

    CAVE_SIM_ST saved{};
    int savedStereo = 0;
};

TEST_F(SimulatorProjections, UserAndOutsideViews)
{
    float frustum[6], matrix[16];
    project(CAVE_SIMULATOR, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    // Mono: the view looks from the head.  The 10 x 7.5 view at distance 2,
    // scaled to the near plane 0.1 (no window here to take a width from).
    expectValues(frustum, {-0.25f, 0.25f, -0.1875f, 0.1875f, 0.1f, 100}, "centred simulator frustum");
    expectPoint(apply(matrix, {0, 5, -2}), {0, 0, -2}, "a point ahead of the user");

    CAVEptr->Shared->Stereo = 1;
    project(CAVE_SIMULATOR1, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectValues(frustum, {(-5 + kHalfIOD) * 0.05f, (5 + kHalfIOD) * 0.05f}, "left eye's frustum");
    expectPoint(apply(matrix, {0, 5, -2}), {kHalfIOD, 0, -2}, "seen from the left eye");

    // The outside view shows the room from 10 feet away, its point 5 feet
    // above the translation's origin straight ahead, whatever the head does.
    CAVEptr->Shared->Stereo = 0;
    project(CAVE_SIMULATOR2, CAVE_LEFT_EYE, {0, 5, 0}, {0, 90, 0}, frustum, matrix);
    const float *t = CAVEConfig->CAVETranslation;
    expectPoint(apply(matrix, {t[0], t[1] + 5, t[2]}), {0, 0, -10}, "room seen from outside");
}

// Where a viewing matrix puts its camera: the room point it maps to the
// origin (the matrices here are rotations after translations).
Vec cameraOf(const float m[16])
{
    Vec t = {m[12], m[13], m[14]};
    // p = -R^T t for m = [R | t]
    return {-(m[0] * t.x + m[1] * t.y + m[2] * t.z), -(m[4] * t.x + m[5] * t.y + m[6] * t.z),
            -(m[8] * t.x + m[9] * t.y + m[10] * t.z)};
}

TEST_F(SimulatorProjections, EachEyeIsOffsetOnceFromTheHead)
{
    placeHead({1, 5, 2}, 0);
    struct Case {
        int stereo;
        int eye;
        float cameraX;
    } cases[] = {
        {0, CAVE_LEFT_EYE, 1},             // mono: at the head
        {1, CAVE_LEFT_EYE, 1 - kHalfIOD},  // stereo: one interocular distance apart
        {1, CAVE_RIGHT_EYE, 1 + kHalfIOD},
    };
    for (const Case &c : cases) {
        CAVEptr->Shared->Stereo = c.stereo;
        for (int wall : {CAVE_SIMULATOR, CAVE_SIMULATOR1}) {
            float frustum[6], matrix[16];
            CAVEGetProjection(wall, c.eye, frustum, matrix);
            std::string what = "wall " + std::to_string(wall) + " stereo " + std::to_string(c.stereo) + " eye " +
                               std::to_string(c.eye);
            expectPoint(cameraOf(matrix), {c.cameraX, 5, 2}, what);
        }
    }
}

TEST_F(SimulatorProjections, FrustumKeepsTheAspectOfWhatItIsDrawnInto)
{
    CAVE_CHANNEL_ST channel{};
    channel.Wall = CAVE_SIMULATOR;
    CAVEptr->CurrentChannel = &channel;
    for (auto [width, height] : {std::pair{512, 512}, {800, 400}, {300, 600}}) {
        channel.XMax = width - 1;
        channel.YMax = height - 1;
        for (int wall : {CAVE_SIMULATOR, CAVE_SIMULATOR2}) {
            float frustum[6], matrix[16];
            project(wall, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
            std::string what = std::to_string(width) + "x" + std::to_string(height);
            EXPECT_NEAR(frustum[3] - frustum[2], 0.375f, 1e-6f) << what << ": the configured view height";
            EXPECT_NEAR((frustum[1] - frustum[0]) / (frustum[3] - frustum[2]), float(width) / height, 1e-5f)
                << what;
        }
    }
}

TEST_F(SimulatorProjections, ViewOfWall15FollowsTheSimulatorsState)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    setScreen(CAVE_LEFT_WALL, kLeftWall);
    CAVE_SIM_ST *sim = CAVEptr->Sim;
    float frustum[6], matrix[16], expectedFrustum[6], expectedMatrix[16];

    // Outside view: the record's distance and rotation.  Turned by 90
    // degrees about y (given row by row for row vectors), the room's +x
    // comes towards the viewer.
    sim->Mode = CAVE_SIM_OUTSIDE_VIEW;
    sim->OutsideDistance = -20;
    CAVEIdentityMatrix(sim->OutsideMatrix);
    CAVEPreRotMatrix(sim->OutsideMatrix, 90, 'y');
    const float *t = CAVEConfig->CAVETranslation;
    project(CAVE_SIMULATOR, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectPoint(apply(matrix, {t[0], t[1] + 5, t[2]}), {0, 0, -20}, "room centre 20 feet away");
    expectPoint(apply(matrix, {t[0] + 1, t[1] + 5, t[2]}), {0, 0, -21}, "room +x turned away");

    // Wall view: the selected wall's own projection for the tracked eye; a
    // simulator wall found in the shared record falls back to the front.
    sim->Mode = CAVE_SIM_WALL_VIEW;
    for (auto [selected, shown] : {std::pair{CAVE_LEFT_WALL, CAVE_LEFT_WALL}, {CAVE_SIMULATOR1, CAVE_FRONT_WALL},
                                   {0, CAVE_FRONT_WALL}}) {
        sim->ViewWall = selected;
        CAVEGetProjection(CAVE_SIMULATOR, CAVE_LEFT_EYE, frustum, matrix);
        CAVEGetProjection(shown, CAVE_LEFT_EYE, expectedFrustum, expectedMatrix);
        std::string what = "selected wall " + std::to_string(selected);
        expectValues(frustum, {expectedFrustum[0], expectedFrustum[1], expectedFrustum[2], expectedFrustum[3]},
                     what);
        for (int i = 0; i < 16; i++)
            EXPECT_FLOAT_EQ(matrix[i], expectedMatrix[i]) << what << ", element " << i;
    }

    // An unknown mode computes nothing; wall 16 keeps the user's view.
    sim->Mode = 7;
    float untouched[6] = {9, 9, 9, 9, 9, 9};
    project(CAVE_SIMULATOR, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, untouched, matrix);
    expectValues(untouched, {9, 9, 9, 9, 9, 9}, "mode 7");
    project(CAVE_SIMULATOR1, CAVE_LEFT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectPoint(apply(matrix, {0, 5, -2}), {0, 0, -2}, "wall 16 in mode 7");
}

TEST_F(Projections, NavigationOptionFoldsTheNavigationMatrixIn)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    CAVENavTranslate(0, 0, 1); // world coordinates are room ones plus (0, 0, 1)
    float frustum[6], matrix[16];
    project(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectPoint(apply(matrix, {0, 5, -5}), {0, 0, -5}, "room point without the option");
    CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 1);
    project(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, {0, 5, 0}, {0, 0, 0}, frustum, matrix);
    expectPoint(apply(matrix, {0, 5, -4}), {0, 0, -5}, "the same place given in world coordinates");
}

// ---------------------------------------------------------------------------
// What is loaded into OpenGL

struct GLMatrices {
    float projection[16], modelview[16];
};

GLMatrices loadedMatrices()
{
    GLMatrices m;
    glGetFloatv(GL_PROJECTION_MATRIX, m.projection);
    glGetFloatv(GL_MODELVIEW_MATRIX, m.modelview);
    return m;
}

// Where a point lands in normalised device coordinates (x and y).
Vec deviceCoordinates(const GLMatrices &m, Vec p)
{
    Vec eye = apply(m.modelview, p);
    const float *P = m.projection;
    float x = P[0] * eye.x + P[4] * eye.y + P[8] * eye.z + P[12];
    float y = P[1] * eye.x + P[5] * eye.y + P[9] * eye.z + P[13];
    float w = P[3] * eye.x + P[7] * eye.y + P[11] * eye.z + P[15];
    return {x / w, y / w, 0};
}

void expectSameMatrices(const GLMatrices &a, const GLMatrices &b, const std::string &what)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_FLOAT_EQ(a.projection[i], b.projection[i]) << what << ", projection element " << i;
        EXPECT_FLOAT_EQ(a.modelview[i], b.modelview[i]) << what << ", model-view element " << i;
    }
}

class LoadedProjections : public Projections {
protected:
    static void SetUpTestSuite()
    {
        Projections::SetUpTestSuite();
        harness::GLSuite::start();
    }

    static void TearDownTestSuite()
    {
        harness::GLSuite::stop();
    }

    void SetUp() override
    {
        Projections::SetUp();
        HARNESS_REQUIRE_GL_CONTEXT();
        CAVEWall = CAVE_FRONT_WALL;
        CAVEEye = CAVE_RIGHT_EYE;
    }

    void TearDown() override
    {
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        Projections::TearDown();
    }

};

TEST_F(LoadedProjections, ScreenCornersFillTheViewportWithEitherMatrixStack)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    placeHead({1.3f, 4, 0.7f}, 25);
    float frustum[6], matrix[16];
    CAVEGetProjection(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, frustum, matrix);
    for (int useModelview : {1, 0}) {
        std::string what = useModelview ? "viewing matrix in the model-view stack" : "all in the projection stack";
        CAVESetOption(CAVE_PROJ_USEMODELVIEW, useModelview);
        CAVEProjection(CAVE_FRONT_WALL, CAVE_RIGHT_EYE);
        GLint mode = 0;
        glGetIntegerv(GL_MATRIX_MODE, &mode);
        EXPECT_EQ(mode, GL_MODELVIEW) << what;
        GLMatrices loaded = loadedMatrices();
        expectPoint(deviceCoordinates(loaded, {-5, 0, -5}), {-1, -1, 0}, what + ": lower-left corner");
        expectPoint(deviceCoordinates(loaded, {5, 10, -5}), {1, 1, 0}, what + ": upper-right corner");
        if (useModelview) {
            for (int i = 0; i < 16; i++)
                EXPECT_FLOAT_EQ(loaded.modelview[i], matrix[i]) << what << ", element " << i;
        } else {
            float identity[16];
            CAVEIdentityMatrix(identity);
            for (int i = 0; i < 16; i++)
                EXPECT_FLOAT_EQ(loaded.modelview[i], identity[i]) << what << ", element " << i;
        }
    }
}

// The simulator's overlay draws a wall without navigation between two of
// the application's frames with it: a frame whose projection is undefined
// shows the application's last view, not the overlay's.
TEST_F(LoadedProjections, EyeInTheScreenPlaneKeepsTheLastProjectionOfTheSameNavigation)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 1);
    CAVENavTranslate(3, 0, 0);
    CAVENavSaveTransform();
    CAVEProjection(CAVE_FRONT_WALL, CAVE_RIGHT_EYE);
    GLMatrices application = loadedMatrices();
    CAVEProjectionWithNavigation(CAVE_FRONT_WALL, CAVE_RIGHT_EYE, 0);
    GLMatrices overlay = loadedMatrices();
    EXPECT_NE(overlay.modelview[12], application.modelview[12]) << "the overlay's view leaves the navigation out";
    placeHead({0, 5, -5}, 0);
    CAVEProjection(CAVE_FRONT_WALL, CAVE_RIGHT_EYE);
    expectSameMatrices(loadedMatrices(), application, "eye in the plane after the overlay");
    CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 0);
}

TEST_F(LoadedProjections, EyeInTheScreenPlaneKeepsThePreviousProjection)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    CAVEProjection(CAVE_FRONT_WALL, CAVE_RIGHT_EYE);
    GLMatrices before = loadedMatrices();
    placeHead({0, 5, -5}, 0);
    CAVEProjection(CAVE_FRONT_WALL, CAVE_RIGHT_EYE);
    expectSameMatrices(loadedMatrices(), before, "eye in the plane");

    // A wall never drawn before gets a plain 90-degree view from the origin.
    setScreen(40, kFrontWall);
    CAVEProjection(40, CAVE_RIGHT_EYE);
    float frustum[6] = {-0.1f, 0.1f, -0.1f, 0.1f, 0.1f, 100};
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(frustum[0], frustum[1], frustum[2], frustum[3], frustum[4], frustum[5]);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    GLMatrices fallback = loadedMatrices();
    CAVEProjection(40, CAVE_RIGHT_EYE);
    expectSameMatrices(loadedMatrices(), fallback, "first projection undefined");
}

TEST_F(LoadedProjections, WallTransformDrawsOnTheWallSurface)
{
    setScreen(CAVE_FRONT_WALL, kFrontWall);
    placeHead({1.3f, 4, 0.7f}, 25);
    struct Case {
        int wall;
        Vec upperRight; // in the wall's own coordinates
    };
    for (const Case &c : {Case{CAVE_FRONT_WALL, {10, 10, 0}}, Case{CAVE_SIMULATOR, {10, 7.5f, 0}}}) {
        std::string what = "wall " + std::to_string(c.wall);
        CAVEWall = c.wall;
        CAVEWallTransform();
        GLMatrices loaded = loadedMatrices();
        expectPoint(deviceCoordinates(loaded, {0, 0, 0}), {-1, -1, 0}, what + ": origin");
        expectPoint(deviceCoordinates(loaded, c.upperRight), {1, 1, 0}, what + ": far corner");
    }
    // In the wall view wall 15 shows the selected wall's surface.
    CAVE_SIM_ST saved = *CAVEptr->Sim;
    CAVEptr->Sim->Mode = CAVE_SIM_WALL_VIEW;
    CAVEptr->Sim->ViewWall = CAVE_FRONT_WALL;
    CAVEWall = CAVE_SIMULATOR;
    CAVEWallTransform();
    GLMatrices loaded = loadedMatrices();
    *CAVEptr->Sim = saved;
    expectPoint(deviceCoordinates(loaded, {0, 0, 0}), {-1, -1, 0}, "wall view: origin");
    expectPoint(deviceCoordinates(loaded, {10, 10, 0}), {1, 1, 0}, "wall view: far corner");
    CAVEWall = 42;
    CaptureStderr();
    CAVEWallTransform();
    std::string errors = GetCapturedStderr();
    EXPECT_NE(errors.find("ERROR (CAVEWallTransform): bogus wall not supported\n"), std::string::npos) << errors;
}

TEST_F(LoadedProjections, SensorTransformsDrawInTheSensorsFrame)
{
    placeHead({1, 5, 2}, 90);
    CAVESensor2->X = 0;
    CAVESensor2->Y = 3;
    CAVESensor2->Z = -1;
    CAVENavTranslate(0, 0, 1);
    CAVENavSaveTransform(); // drawing uses the frame's copy
    struct Case {
        const char *what;
        void (*transform)();
        Vec expected; // where the point one unit ahead of the sensor lands
    };
    const Case cases[] = {
        {"head", CAVEHeadTransform, {0, 5, 2}},
        {"wand", CAVEWandTransform, {0, 3, -2}},
        {"world sensor", [] {
             CAVE_SENSOR_ST s{};
             s.Frame = CAVE_WORLD_FRAME;
             CAVESensorTransform(&s);
         }, {0, 0, -2}},
    };
    for (const Case &c : cases) {
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        c.transform();
        expectPoint(apply(loadedMatrices().modelview, {0, 0, -1}), c.expected, c.what);
    }
}

} // namespace
