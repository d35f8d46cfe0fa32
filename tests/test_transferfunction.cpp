// The transfer function editor: the table built from cursors and control
// points, the cursor zones, dragging limits, the histogram and the drawing.
#include "data/image3D.h"
#include "gui/gui.h"
#include "gui/transferfunction.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

enum Band { kBlue, kGreen, kRed };

Band bandOf(const CTransferFunction &tf, int entry)
{
    const unsigned char *e = tf.table + 4 * entry;
    if (e[0] == 0 && e[1] == 0 && e[2] == 255)
        return kBlue;
    if (e[0] == 0 && e[1] == 255 && e[2] == 0)
        return kGreen;
    EXPECT_TRUE(e[0] == 255 && e[1] == 0 && e[2] == 0) << "entry " << entry << " has no band colour";
    return kRed;
}

int alphaOf(const CTransferFunction &tf, int entry) { return tf.table[4 * entry + 3]; }

// The invariants every operation keeps.
void expectInvariants(const CTransferFunction &tf, const std::string &what)
{
    EXPECT_LE(0, tf.leftCursor) << what;
    EXPECT_LE(tf.leftCursor, tf.rightCursor) << what;
    EXPECT_LE(tf.rightCursor, 256) << what;
    EXPECT_EQ(tf.points[0].x, 0) << what;
    EXPECT_EQ(tf.points[5].x, 255) << what;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            EXPECT_LE(tf.points[i - 1].x, tf.points[i].x) << what << ", point " << i;
        }
        EXPECT_GE(tf.points[i].y, 0) << what << ", point " << i;
        EXPECT_LE(tf.points[i].y, 128) << what << ", point " << i;
    }
}

// Editors need a current GL context: one Xvfb server and context for all.
class Editor : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness::GLSuite::start();
    }

    static void TearDownTestSuite()
    {
        harness::GLSuite::stop();
    }

    void SetUp() override
    {
        HARNESS_REQUIRE_GL_CONTEXT();
    }

    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }

    // A volume read from a file of w x h x d 8-bit samples.
    static std::unique_ptr<CImage3D> loadVolume(const std::vector<unsigned char> &samples, int w, int h, int d)
    {
        harness::TempDir dir;
        const std::string path = dir.path() + "/volume.raw";
        FILE *file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file) {
            fwrite(samples.data(), 1, samples.size(), file);
            fclose(file);
        }
        auto volume = std::make_unique<CImage3D>();
        volume->LoadRAW(path.c_str(), w, h, d, true);
        return volume;
    }

    // An editor over an empty volume, placed away from the origin so that
    // pointer positions must be converted to editor space.
    std::unique_ptr<CTransferFunction> placedEditor()
    {
        auto tf = std::make_unique<CTransferFunction>(7, &empty);
        tf->x = 20;
        tf->y = 12;
        return tf;
    }

    CImage3D empty;
};

TEST_F(Editor, InitialTableHasThreeBandsAndTheOpacityCurve)
{
    CTransferFunction tf(0, &empty);
    EXPECT_EQ(tf.leftCursor, 86);
    EXPECT_EQ(tf.rightCursor, 170);
    const int expectedPoints[6][2] = {{0, 0}, {51, 25}, {102, 51}, {153, 76}, {204, 102}, {255, 128}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(tf.points[i].x, expectedPoints[i][0]) << "point " << i;
        EXPECT_EQ(tf.points[i].y, expectedPoints[i][1]) << "point " << i;
    }
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(bandOf(tf, i), i < 86 ? kBlue : (i < 170 ? kGreen : kRed)) << "entry " << i;

    const struct {
        int entry, alpha;
    } alphas[] = {{0, 0}, {2, 1}, {51, 50}, {85, 84}, {86, 85}, {169, 168}, {170, 169}, {255, 255}};
    for (const auto &c : alphas)
        EXPECT_EQ(alphaOf(tf, c.entry), c.alpha) << "entry " << c.entry;
    for (int i = 1; i < 256; i++)
        EXPECT_GE(alphaOf(tf, i), alphaOf(tf, i - 1)) << "the initial curve rises, entry " << i;
}

TEST_F(Editor, CursorsAtTheLimitsLeaveBandsEmpty)
{
    const struct {
        int left, right;
    } cases[] = {{0, 170}, {86, 256}, {100, 100}, {0, 0}, {256, 256}};
    CTransferFunction tf(0, &empty);
    for (const auto &c : cases) {
        tf.leftCursor = c.left;
        tf.rightCursor = c.right;
        tf.Maj();
        for (int i = 0; i < 256; i++) {
            const Band expected = i < c.left ? kBlue : (i < c.right ? kGreen : kRed);
            EXPECT_EQ(bandOf(tf, i), expected) << "cursors " << c.left << ", " << c.right << ", entry " << i;
        }
    }
}

TEST_F(Editor, OpacityFollowsMovedControlPoints)
{
    CTransferFunction tf(0, &empty);
    tf.points[2].y = 0;
    tf.Maj();
    EXPECT_EQ(alphaOf(tf, 102), 0);
    for (int i = 52; i <= 102; i++)
        EXPECT_LE(alphaOf(tf, i), alphaOf(tf, i - 1)) << "falls towards 102, entry " << i;
    for (int i = 103; i <= 153; i++)
        EXPECT_GT(alphaOf(tf, i), alphaOf(tf, i - 1)) << "rises after 102, entry " << i;
    EXPECT_EQ(alphaOf(tf, 51), 50) << "the segments away from point 2 keep their alphas";
    EXPECT_EQ(alphaOf(tf, 170), 169);

    // A point moved onto value 0 leaves a segment without width: entry 0
    // still gets alpha 0, and the next segment starts from the moved point.
    tf.points[0].y = 64;
    tf.points[1] = {0, 64};
    tf.Maj();
    EXPECT_EQ(alphaOf(tf, 0), 0);
    EXPECT_EQ(alphaOf(tf, 1), 127);

    // Heights 0 and 128 everywhere give alphas 0 and 255 everywhere.
    for (int height : {0, 128}) {
        for (int i = 0; i < 6; i++)
            tf.points[i] = {i * 51, height};
        tf.Maj();
        for (int i = 1; i < 256; i++)
            ASSERT_EQ(alphaOf(tf, i), height ? 255 : 0) << "height " << height << ", entry " << i;
    }
}

TEST_F(Editor, CursorZones)
{
    const struct {
        int left, right, x, y, zone;
    } cases[] = {
        {86, 170, 40, 70, 1},   {86, 170, 120, 70, 0},  {86, 170, 200, 70, 2},  {86, 170, 40, 150, 0},
        {86, 170, 0, 0, 1},     {86, 170, 85, 139, 1},  {86, 170, -1, 70, 0},   {86, 170, 86, 70, 0},
        {86, 170, 40, 140, 0},  {86, 170, 40, -1, 0},   {86, 170, 169, 70, 2},  {86, 170, 168, 70, 0},
        {86, 170, 255, 70, 2},  {86, 170, 256, 70, 0},  {5, 170, -4, 70, 1},    {5, 170, -5, 70, 0},
        {5, 170, 4, 70, 1},     {5, 170, 5, 70, 0},     {86, 250, 249, 70, 2},  {86, 250, 248, 70, 0},
        {86, 250, 259, 70, 2},  {86, 250, 260, 70, 0},  {100, 100, 99, 70, 1},  {100, 100, 100, 70, 2},
        {86, 170, INT_MIN, 70, 0}, {86, 170, INT_MAX, 70, 0},
    };
    CTransferFunction tf(0, &empty);
    for (const auto &c : cases) {
        tf.leftCursor = c.left;
        tf.rightCursor = c.right;
        EXPECT_EQ(tf.RetrieveCursorID(c.x, c.y), c.zone)
            << "cursors " << c.left << ", " << c.right << " at (" << c.x << ", " << c.y << ")";
    }
}

// A press at an editor-space point, one motion by (dx, dy), and what the
// drag leaves.
struct Drag {
    const char *what;
    int left, right; // cursors before the drag
    int pressX, pressY;
    int dx, dy;
    int dragId;
    int expectLeft, expectRight;
    int point, expectX, expectY; // point -1: no point checked
};

TEST_F(Editor, DragsKeepCursorsAndPointsInTheirLimits)
{
    const Drag drags[] = {
        {"left cursor right", 86, 170, 40, 70, 10, 0, 1, 96, 170, -1, 0, 0},
        {"left cursor below 0", 86, 170, 40, 70, -200, 0, 1, 0, 170, -1, 0, 0},
        {"left cursor past the right", 86, 170, 40, 70, 500, 0, 1, 170, 170, -1, 0, 0},
        {"right cursor to 255", 86, 170, 200, 70, 85, 0, 2, 86, 256, -1, 0, 0},
        {"right cursor to 254", 86, 170, 200, 70, 84, 0, 2, 86, 254, -1, 0, 0},
        {"right cursor at 256 stays", 86, 256, 255, 70, 5, 0, 2, 86, 256, -1, 0, 0},
        {"right cursor past the left", 86, 170, 200, 70, -500, 0, 2, 86, 86, -1, 0, 0},
        {"point 0 sideways", 86, 170, 0, 10, 30, 20, 3, 86, 170, 0, 0, 20},
        {"point 5 sideways and too high", 86, 170, 255, 138, -30, 50, 8, 86, 170, 5, 255, 128},
        {"point 2 past point 3", 86, 170, 102, 61, 200, 0, 5, 86, 170, 2, 153, 51},
        {"point 2 past point 1, below 0", 86, 170, 102, 61, -200, -100, 5, 86, 170, 2, 51, 0},
        {"handle of point 1 beats the left zone", 86, 170, 51, 35, 4, 3, 4, 86, 170, 1, 55, 28},
        {"no element under the press", 86, 170, 120, 70, 50, 50, 0, 86, 170, 2, 102, 51},
    };
    for (const Drag &d : drags) {
        auto tf = placedEditor();
        tf->leftCursor = d.left;
        tf->rightCursor = d.right;
        const int px = tf->x + d.pressX, py = tf->y + d.pressY;
        tf->Mouse(0, 0, px, py);
        EXPECT_EQ(tf->dragId, d.dragId) << d.what;
        tf->MouseMotion(0, px, py, px + d.dx, py + d.dy);
        EXPECT_EQ(tf->leftCursor, d.expectLeft) << d.what;
        EXPECT_EQ(tf->rightCursor, d.expectRight) << d.what;
        if (d.point >= 0) {
            EXPECT_EQ(tf->points[d.point].x, d.expectX) << d.what;
            EXPECT_EQ(tf->points[d.point].y, d.expectY) << d.what;
        }
        expectInvariants(*tf, d.what);
    }
}

TEST_F(Editor, ReleaseEndsTheDragAndMotionIsReportedInsideTheEditor)
{
    static std::vector<std::vector<int>> reports;
    reports.clear();
    auto tf = placedEditor();
    tf->OnMotion([](int id, int x, int y) { reports.push_back({id, x, y}); });

    tf->Mouse(0, 0, 20 + 40, 12 + 70);
    ASSERT_EQ(tf->dragId, 1);
    tf->MouseMotion(0, 60, 82, 70, 90);           // editor (50, 78): reported
    tf->MouseMotion(0, 70, 90, 20 + 256, 12 + 5); // editor (256, 5): outside
    tf->MouseMotion(0, 20 + 256, 17, 20, 12 + 143); // editor (0, 143): outside
    EXPECT_EQ(reports, (std::vector<std::vector<int>>{{7, 50, 78}}));
    EXPECT_EQ(tf->leftCursor, 0) << "+10, +206 (stopped at the right cursor), then -256 (stopped at 0)";

    // Releasing the button, or pressing another one, ends the drag.
    const struct {
        int button, state;
    } ends[] = {{0, 1}, {2, 0}, {1, 1}};
    for (const auto &e : ends) {
        tf->Mouse(0, 0, 20 - 5, 12 + 70); // the left zone reaches 9 units left of cursor 0
        ASSERT_EQ(tf->dragId, 1);
        tf->Mouse(e.button, e.state, 20 - 5, 12 + 70);
        EXPECT_EQ(tf->dragId, 0) << "button " << e.button << ", state " << e.state;
        tf->MouseMotion(0, 60, 82, 100, 82);
        EXPECT_EQ(tf->leftCursor, 0) << "button " << e.button << ", state " << e.state;
    }

    // Motion is reported with no drag in progress too.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports.back(), (std::vector<int>{7, 80, 70}));

    // A hidden editor ignores the pointer.
    tf->SetVisible(false);
    tf->Mouse(0, 0, 20 + 40, 12 + 70);
    EXPECT_EQ(tf->dragId, 0);
    tf->dragId = 1;
    tf->MouseMotion(0, 60, 82, 100, 82);
    tf->MousePassiveMotion(20 + 200, 12 + 70);
    EXPECT_EQ(tf->leftCursor, 0);
    EXPECT_EQ(tf->hover, 0);
    EXPECT_EQ(reports.size(), 4u);
}

TEST_F(Editor, PassiveMotionTracksCursorZoneAndHandle)
{
    const struct {
        int x, y, hover, hoverPoint;
    } cases[] = {
        {40, 70, 1, 0}, {200, 70, 2, 0}, {120, 70, 0, 0}, {51, 35, 1, 2}, {153, 86, 0, 4},
        {155, 88, 0, 4}, {156, 86, 0, 0}, {153, 89, 0, 0}, {255, 138, 2, 6}, {0, 10, 1, 1},
    };
    auto tf = placedEditor();
    for (const auto &c : cases) {
        tf->MousePassiveMotion(tf->x + c.x, tf->y + c.y);
        EXPECT_EQ(tf->hover, c.hover) << "editor (" << c.x << ", " << c.y << ")";
        EXPECT_EQ(tf->hoverPoint, c.hoverPoint) << "editor (" << c.x << ", " << c.y << ")";
    }
    // Of two handles at the same place, the later point is under the pointer.
    tf->points[3] = {153, 76};
    tf->points[2] = {153, 76};
    tf->MousePassiveMotion(tf->x + 153, tf->y + 86);
    EXPECT_EQ(tf->hoverPoint, 4);
}

// Any sequence of presses and motions, however far the pointer goes, keeps
// the cursors and points within their limits.
TEST_F(Editor, RandomDragsNeverBreakTheInvariants)
{
    std::mt19937 random(12345);
    auto tf = placedEditor();
    std::uniform_int_distribution<int> anyInt(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> near(-40, 300);
    std::uniform_int_distribution<int> step(-60, 60);
    for (int round = 0; round < 3000; round++) {
        // Press on an element most of the time, anywhere now and then.
        const bool wild = round % 10 == 0;
        const int px = wild ? anyInt(random) : tf->x + near(random);
        const int py = wild ? anyInt(random) : tf->y + near(random) / 2;
        tf->Mouse(0, 0, px, py);
        const int qx = wild ? anyInt(random) : px + step(random);
        const int qy = wild ? anyInt(random) : py + step(random);
        tf->MouseMotion(0, px, py, qx, qy);
        tf->MousePassiveMotion(qx, qy);
        tf->Maj();
        expectInvariants(*tf, "round " + std::to_string(round));
        EXPECT_LE(tf->hover, 2);
        EXPECT_LE(tf->hoverPoint, 6);
        if (HasFailure())
            break;
    }
}

TEST_F(Editor, HistogramCountsEverySampleOfThePaddedGrid)
{
    // 5 x 5 x 5 samples: 100 of value 200 and 25 of value 7, in a 16 x 16 x
    // 16 grid whose other 3971 samples are 0.
    std::vector<unsigned char> samples(125, 200);
    std::fill(samples.begin() + 100, samples.end(), 7);
    auto volume = loadVolume(samples, 5, 5, 5);
    ASSERT_NE(volume->GetData(), nullptr);

    CTransferFunction tf(0, volume.get());
    EXPECT_EQ(tf.voxelCount, 4096);
    for (int v = 0; v < 256; v++) {
        const int expected = v == 0 ? 4096 - 125 : (v == 200 ? 100 : (v == 7 ? 25 : 0));
        EXPECT_EQ(tf.histogram[v], expected) << "value " << v;
    }
    EXPECT_TRUE(glIsList(tf.histogramList));

    // Init again starts over: cursors and points reset, counts not doubled.
    tf.leftCursor = 3;
    tf.points[2].y = 0;
    tf.Init(volume.get());
    EXPECT_EQ(tf.leftCursor, 86);
    EXPECT_EQ(tf.points[2].y, 51);
    EXPECT_EQ(tf.histogram[200], 100);

    // Without samples nothing is counted, and the table is still built.
    CTransferFunction none(0, nullptr);
    EXPECT_EQ(none.voxelCount, 0);
    for (int v = 0; v < 256; v++)
        ASSERT_EQ(none.histogram[v], 0) << "value " << v;
    EXPECT_EQ(alphaOf(none, 255), 255);
}

TEST_F(Editor, DestructionDeletesTheHistogramList)
{
    GLuint list;
    {
        CTransferFunction tf(0, &empty);
        list = tf.histogramList;
        ASSERT_NE(list, 0u);
        ASSERT_TRUE(glIsList(list));
    }
    EXPECT_FALSE(glIsList(list));
}

// The 64 x 64 window shows an overlay of 320 x 160 units: 5 units per pixel
// across, 2.5 up.  The editor at the origin: value v at pixel column v / 5.
TEST_F(Editor, DrawShowsTheBandsBetweenTheCursors)
{
    CTransferFunction tf(0, &empty);
    CGui overlay(0);
    auto drawAndRead = [&](int value, int height) {
        glDisable(GL_BLEND);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        overlay.BeginDraw(320, 160);
        tf.Draw();
        overlay.EndDraw();
        glFinish();
        return harness::pixelAt(value / 5, static_cast<int>(height / 2.5));
    };
    const struct {
        int left, right, hover, value;
        unsigned colour;
    } cases[] = {
        {86, 170, 0, 40, 0x0000cc},  {86, 170, 0, 120, 0x00cc00}, {86, 170, 0, 210, 0xcc0000},
        {150, 170, 0, 120, 0x0000cc}, {86, 100, 0, 120, 0xcc0000}, {86, 170, 1, 40, 0x1a1aff},
        {86, 170, 2, 210, 0xff1a1a},
    };
    for (const auto &c : cases) {
        tf.leftCursor = c.left;
        tf.rightCursor = c.right;
        tf.hover = c.hover;
        // Height 125: above the curve's handles, inside the bands.
        const unsigned got = drawAndRead(c.value + 2, 125);
        EXPECT_EQ(got, c.colour) << "cursors " << c.left << ", " << c.right << ", hover " << c.hover << ", value "
                                 << c.value;
    }
    // The curve is drawn over the bands in light grey: point 3 at (153, 76).
    tf.leftCursor = 86;
    tf.rightCursor = 170;
    tf.hover = 0;
    EXPECT_EQ(drawAndRead(153, 86), 0xe6e6e6u);
    // The curve is drawn opaque; the editor itself (not only the overlay
    // around it) leaves blending as the caller had it.
    for (bool blend : {false, true}) {
        blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        tf.Draw();
        EXPECT_EQ(glIsEnabled(GL_BLEND), blend) << "blending " << (blend ? "on" : "off") << " before the curve";
    }
}

} // namespace
