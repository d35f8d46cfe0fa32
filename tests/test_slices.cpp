// Slices cut to the volume box or to the bricks the table shows: their
// outlines, the fill they save, and the same picture as whole squares.
#include "app/baker.h"
#include "app/slices.h"
#include "data/bricks.h"
#include "data/image3D.h"
#include "gl/glextensions.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double area(const float corners[][2], int n)
{
    double twice = 0.0;
    for (int i = 0; i < n; i++)
        twice += corners[i][0] * corners[(i + 1) % n][1] - corners[(i + 1) % n][0] * corners[i][1];
    return twice / 2.0;
}

double fillFraction(const float scale[3], float rotX, float rotY)
{
    float mapping[3][3];
    SliceTextureMapping(scale, rotX, rotY, mapping);
    return SliceStackFill(mapping, 80);
}

TEST(SliceOutline, KeepsExactlyThePartInsideTheVolumeBox)
{
    const float cube[3] = {0.5f, 0.5f, 0.5f};
    float mapping[3][3], corners[kMaxSliceCorners][2];
    SliceTextureMapping(cube, 0.0f, 0.0f, mapping);
    for (float z : {-1.0f, 0.0f, 1.0f}) {
        ASSERT_EQ(SliceOutline(mapping, z, corners), 4) << z;
        EXPECT_NEAR(area(corners, 4), 4.0, 1e-5) << "a square facing +z, counter-clockwise";
    }
    // A volume half as deep: slices further than 0.5 from the centre miss it.
    const float flat[3] = {0.5f, 0.5f, 1.0f};
    SliceTextureMapping(flat, 0.0f, 0.0f, mapping);
    EXPECT_EQ(SliceOutline(mapping, 0.75f, corners), 0);
    EXPECT_EQ(SliceOutline(mapping, 0.4f, corners), 4);

    // Turned about both axes, every slice keeps some area and every corner
    // it keeps maps into [0, 1]^3.
    SliceTextureMapping(cube, 30.0f, 45.0f, mapping);
    for (float z : {-0.9f, -0.3f, 0.2f, 0.8f}) {
        int n = SliceOutline(mapping, z, corners);
        ASSERT_GE(n, 3) << z;
        EXPECT_GT(area(corners, n), 0.0);
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 3; k++) {
                double t = mapping[k][0] * corners[i][0] + mapping[k][1] * corners[i][1] + mapping[k][2] * z + 0.5;
                EXPECT_GE(t, -1e-5);
                EXPECT_LE(t, 1.0 + 1e-5);
            }
    }
}

TEST(SliceOutline, FillDropsForTurnedAndFlatVolumes)
{
    const float cube[3] = {0.5f, 0.5f, 0.5f}, flat[3] = {0.5f, 0.5f, 1.0f};
    EXPECT_NEAR(fillFraction(cube, 0.0f, 0.0f), 1.0, 1e-6);
    double turned = fillFraction(cube, 45.0f, 45.0f);
    EXPECT_LT(turned, 1.0 / 1.25);
    double halfDeep = fillFraction(flat, 0.0f, 0.0f);
    EXPECT_NEAR(halfDeep, 0.5, 0.02);
    RecordProperty("fill_saving_turned_cube", std::to_string(1.0 / turned));
    RecordProperty("fill_saving_128x128x64", std::to_string(1.0 / halfDeep));
}

// ---------------------------------------------------------------------------
// Bricks the table shows

// A 64 x 32 x 32 grid of zeros with a few samples set.
std::vector<uint8_t> sparseGrid()
{
    std::vector<uint8_t> grid(64 * 32 * 32, 0);
    auto at = [&grid](int x, int y, int z) -> uint8_t & { return grid[(z * 32 + y) * 64 + x]; };
    at(20, 5, 17) = 200;
    at(16, 20, 4) = 230; // first texel of a brick: the brick before it reads it too
    return grid;
}

// A table whose alpha is 255 on [low, high] and 0 elsewhere.
std::vector<unsigned char> alphaWindow(int low, int high)
{
    std::vector<unsigned char> table(256 * 4, 90);
    for (int v = 0; v < 256; v++)
        table[v * 4 + 3] = v >= low && v <= high ? 255 : 0;
    return table;
}

TEST(BrickRanges, VisibleBoxHoldsTheShownBricksGrownByATexel)
{
    BrickRanges bricks;
    const std::vector<uint8_t> grid = sparseGrid();
    bricks.Compute(grid.data(), 64, 32, 32);
    const TextureBox empty = {{1, 1, 1}, {0, 0, 0}};
    const struct {
        int low, high;
        TextureBox expected;
    } cases[] = {
        // Each brick here touches a face, so its range starts at 0: a value
        // up to 200 shows both samples' bricks, one above only the second's.
        {200, 200, {{0.0f, 0.0f, 0.0f}, {33 / 64.0f, 1.0f, 1.0f}}},
        {230, 230, {{0.0f, 15 / 32.0f, 0.0f}, {33 / 64.0f, 1.0f, 17 / 32.0f}}},
        {231, 255, empty},
        {0, 0, kWholeTexture}, // the zero shell and the zero samples show
        {300, 300, empty},     // nothing shows
    };
    for (const auto &c : cases) {
        const TextureBox box = bricks.VisibleBox(alphaWindow(c.low, c.high).data());
        for (int axis = 0; axis < 3; axis++) {
            EXPECT_FLOAT_EQ(box.low[axis], c.expected.low[axis]) << c.low << "-" << c.high << " axis " << axis;
            EXPECT_FLOAT_EQ(box.high[axis], c.expected.high[axis]) << c.low << "-" << c.high << " axis " << axis;
        }
    }
    // Before any grid is known the whole texture is drawn.
    const TextureBox unknown = BrickRanges().VisibleBox(alphaWindow(300, 300).data());
    EXPECT_FLOAT_EQ(unknown.low[0], 0.0f);
    EXPECT_FLOAT_EQ(unknown.high[2], 1.0f);
}

// The box a table shows, from every brick's range found sample by sample:
// the reference the brick pass must agree with.
TextureBox referenceVisibleBox(const std::vector<uint8_t> &grid, const int n[3], const unsigned char *table)
{
    const int side = BrickRanges::kBrickSide;
    int first[3] = {n[0], n[1], n[2]}, last[3] = {-1, -1, -1};
    for (int bz = 0; bz * side < n[2]; bz++)
        for (int by = 0; by * side < n[1]; by++)
            for (int bx = 0; bx * side < n[0]; bx++) {
                const int at[3] = {bx, by, bz};
                int from[3], to[3];
                bool onFace = false;
                for (int axis = 0; axis < 3; axis++) {
                    from[axis] = at[axis] * side;
                    to[axis] = std::min(from[axis] + side, n[axis] - 1);
                    onFace = onFace || from[axis] == 0 || to[axis] == n[axis] - 1;
                }
                int low = 255, high = 0;
                for (int z = from[2]; z <= to[2]; z++)
                    for (int y = from[1]; y <= to[1]; y++)
                        for (int x = from[0]; x <= to[0]; x++) {
                            const int v = grid[(static_cast<size_t>(z) * n[1] + y) * n[0] + x];
                            low = std::min(low, v);
                            high = std::max(high, v);
                        }
                if (onFace)
                    low = 0;
                bool shows = false;
                for (int v = low; v <= high; v++)
                    shows = shows || table[v * 4 + 3] > 0;
                for (int axis = 0; shows && axis < 3; axis++) {
                    first[axis] = std::min(first[axis], at[axis]);
                    last[axis] = std::max(last[axis], at[axis]);
                }
            }
    TextureBox box = {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    for (int axis = 0; last[0] >= 0 && axis < 3; axis++) {
        box.low[axis] = std::max((first[axis] * side - 1) / static_cast<float>(n[axis]), 0.0f);
        box.high[axis] = std::min((std::min((last[axis] + 1) * side, n[axis]) + 1) / static_cast<float>(n[axis]), 1.0f);
    }
    return box;
}

// Grids of a few sizes, sides that are no multiple of a brick among them,
// with a sparse scatter of values over a low background: every value a
// table shows alone must give the box the samples themselves give.
TEST(BrickRanges, AgreeWithTheSamplesOfEveryBrick)
{
    const int sizes[][3] = {{64, 32, 32}, {37, 20, 5}, {2, 2, 2}, {16, 16, 16}, {48, 17, 33}, {256, 18, 17}};
    srand(7);
    for (const auto &n : sizes) {
        std::vector<uint8_t> grid(static_cast<size_t>(n[0]) * n[1] * n[2]);
        for (uint8_t &sample : grid)
            sample = static_cast<uint8_t>(rand() % 1000 == 0 ? 10 + rand() % 240 : 1 + rand() % 4);
        BrickRanges bricks;
        bricks.Compute(grid.data(), n[0], n[1], n[2]);
        for (int low = 0; low < 256; low++)
            for (int high : {low, 255}) {
                const std::vector<unsigned char> table = alphaWindow(low, high);
                const TextureBox box = bricks.VisibleBox(table.data());
                const TextureBox expected = referenceVisibleBox(grid, n, table.data());
                for (int axis = 0; axis < 3; axis++) {
                    ASSERT_FLOAT_EQ(box.low[axis], expected.low[axis])
                        << n[0] << "x" << n[1] << "x" << n[2] << " values " << low << "-" << high << " axis " << axis;
                    ASSERT_FLOAT_EQ(box.high[axis], expected.high[axis])
                        << n[0] << "x" << n[1] << "x" << n[2] << " values " << low << "-" << high << " axis " << axis;
                }
            }
    }
}

TEST(BrickRanges, AnEmptyBoxCutsEverySliceAway)
{
    const float cube[3] = {0.5f, 0.5f, 0.5f};
    float mapping[3][3];
    SliceTextureMapping(cube, 30.0f, 45.0f, mapping);
    const TextureBox empty = {{1, 1, 1}, {0, 0, 0}};
    EXPECT_EQ(SliceStackFill(mapping, 80, empty), 0.0);
    // A box of half the texture on each axis keeps about an eighth facing +z.
    SliceTextureMapping(cube, 0.0f, 0.0f, mapping);
    const TextureBox eighth = {{0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}};
    EXPECT_NEAR(SliceStackFill(mapping, 80, eighth), 0.125, 0.01);
}

// ---------------------------------------------------------------------------
// The same picture, drawn both ways

class SlicePicture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness::GLSuite::start();
        if (harness::GLSuite::current())
            loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
    }
    static void TearDownTestSuite() { harness::GLSuite::stop(); }
    void SetUp() override { HARNESS_REQUIRE_GL_CONTEXT(); }

    // A 16^3 volume with a transparent shell, a gradient inside.
    static GLuint gradientTexture()
    {
        const int n = 16;
        std::vector<unsigned char> texels(n * n * n * 4, 0);
        for (int z = 1; z < n - 1; z++)
            for (int y = 1; y < n - 1; y++)
                for (int x = 1; x < n - 1; x++) {
                    unsigned char *t = &texels[((z * n + y) * n + x) * 4];
                    t[0] = static_cast<unsigned char>(x * 16);
                    t[1] = static_cast<unsigned char>(y * 16);
                    t[2] = static_cast<unsigned char>(z * 16);
                    t[3] = static_cast<unsigned char>(40 + (x + y + z) * 4);
                }
        GLuint texture;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_3D, texture);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, n, n, n, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        return texture;
    }

    // Draws the bound texture, or the baker's, as the viewer draws it,
    // looking at the stack from +z: whole squares without a box, else
    // slices cut to it.
    static std::vector<unsigned char> draw(const float scale[3], float rotX, float rotY, const TextureBox *box,
                                           const CColourBaker *baker = nullptr)
    {
        glViewport(0, 0, 64, 64);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glFrustum(-0.05, 0.05, -0.05, 0.05, 0.1, 10.0);
        const float centre[3] = {0.0f, 0.0f, -3.0f};
        LoadSliceTextureMatrix(scale, rotX, rotY, centre);
        if (baker) {
            baker->MapVolumeCoordinates();
            glBindTexture(GL_TEXTURE_3D, baker->Texture());
        }
        glLoadIdentity();
        EnableRoomTextureCoordinates();
        glEnable(GL_TEXTURE_3D);
        glColor4f(1, 1, 1, 0.3f);
        glEnable(GL_ALPHA_TEST);
        glAlphaFunc(GL_GREATER, 0.0f);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glTranslatef(0.0f, 0.0f, -3.0f);
        float mapping[3][3];
        SliceTextureMapping(scale, rotX, rotY, mapping);
        if (box)
            DrawSliceStack(80, mapping, *box);
        else
            DrawSliceStack(80, nullptr);
        for (GLenum state : {GL_TEXTURE_3D, GL_ALPHA_TEST, GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_TEXTURE_GEN_S,
                             GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R})
            glDisable(state);
        std::vector<unsigned char> pixels(64 * 64 * 4);
        glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }

    // Draws whole squares and cut slices (from the bound texture, or from
    // two bakers' textures); both must agree within 1 per channel, and
    // enough must show for the comparison to mean anything.
    static void expectSamePicture(const float scale[3], float rotX, float rotY, const TextureBox &box, int minLit,
                                  const CColourBaker *wholeBaker = nullptr, const CColourBaker *cutBaker = nullptr)
    {
        std::vector<unsigned char> whole = draw(scale, rotX, rotY, nullptr, wholeBaker);
        std::vector<unsigned char> cut = draw(scale, rotX, rotY, &box, cutBaker);
        int lit = 0, worst = 0;
        for (size_t i = 0; i < whole.size(); i++) {
            worst = std::max(worst, std::abs(whole[i] - cut[i]));
            lit += whole[i] != 0;
        }
        EXPECT_LE(worst, 1) << "rotation " << rotX << ", " << rotY;
        EXPECT_GT(lit, minLit) << "rotation " << rotX << ", " << rotY;
    }
};

TEST_F(SlicePicture, CutSlicesDrawTheSamePictureAsWholeSquares)
{
    struct Case {
        float scale[3];
        float rotX, rotY;
    } cases[] = {{{0.5f, 0.5f, 0.5f}, 0.0f, 0.0f}, {{0.5f, 0.5f, 0.5f}, 45.0f, 45.0f}, {{0.5f, 0.5f, 1.0f}, 20.0f, -30.0f}};
    GLuint texture = gradientTexture();
    for (const Case &c : cases)
        expectSamePicture(c.scale, c.rotX, c.rotY, kWholeTexture, 1000);
    glDeleteTextures(1, &texture);
}

// A 40 x 24 x 20 volume of 16-bit samples (a 64 x 32 x 32 grid): a faint
// gradient everywhere and a dense block off the centre.
std::vector<unsigned char> blockVolumeFile()
{
    std::vector<unsigned char> bytes;
    for (int z = 0; z < 20; z++)
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 40; x++) {
                const bool inBlock = x >= 22 && x < 34 && y >= 3 && y < 14 && z >= 9 && z < 18;
                const int high = inBlock ? 150 + x + y + z : (x + y + z) / 2;
                bytes.push_back(static_cast<unsigned char>(x * 7)); // low byte, dropped
                bytes.push_back(static_cast<unsigned char>(high));
            }
    return bytes;
}

TEST_F(SlicePicture, SlicesCutToTheShownBricksDrawTheSamePicture)
{
    // The grid's shape: twice as wide as high and deep.
    const float kGridScale[3] = {0.5f, 1.0f, 1.0f};
    harness::TempDir dir;
    const std::string path = dir.path() + "/block.raw";
    const std::vector<unsigned char> bytes = blockVolumeFile();
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    fclose(out);
    CImage3D volume;
    testing::internal::CaptureStdout();
    const int loaded = volume.LoadRAW(path.c_str(), 40, 24, 20, false);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 1);

    // The block alone, with a ramp of colours; the gradient's upper part,
    // which leaves out the corner nearest the origin.
    std::vector<unsigned char> block = alphaWindow(150, 255), upper = alphaWindow(30, 60);
    for (int v = 0; v < 256; v++) {
        block[v * 4] = static_cast<unsigned char>(v);
        upper[v * 4 + 1] = static_cast<unsigned char>(255 - v);
        upper[v * 4 + 3] = upper[v * 4 + 3] ? static_cast<unsigned char>(v * 2) : 0;
    }
    const std::vector<unsigned char> *tables[] = {&block, &upper};
    const float poses[3][2] = {{0.0f, 0.0f}, {45.0f, 45.0f}, {20.0f, -30.0f}};
    for (const std::vector<unsigned char> *table : tables) {
        GLuint texture = 0;
        testing::internal::CaptureStdout();
        const int built = volume.CreateTexture_TF(&texture, 0, table->data());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(built, 1);
        const TextureBox box = volume.GetBricks().VisibleBox(table->data());
        float mapping[3][3];
        SliceTextureMapping(kGridScale, 30.0f, 20.0f, mapping);
        EXPECT_LT(SliceStackFill(mapping, 80, box), 0.9 * SliceStackFill(mapping, 80))
            << "the cut must leave something out for the comparison to mean anything";
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        for (const auto &pose : poses)
            expectSamePicture(kGridScale, pose[0], pose[1], box, 200);
        glDeleteTextures(1, &texture);

        // The viewer's baked colours: a texture of the whole volume drawn
        // with whole squares, and one holding only the texels the cut
        // slices sample, its coordinates mapped onto the part it holds.
        CColourBaker whole, part;
        testing::internal::CaptureStdout();
        ASSERT_EQ(whole.Create(volume, kWholeTexture), 1);
        ASSERT_EQ(part.Create(volume, box), 1);
        testing::internal::GetCapturedStdout();
        for (CColourBaker *baker : {&whole, &part})
            baker->Continue(table->data(), kBakedTexelsPerFrame);
        GLint partSize[3] = {0, 0, 0};
        glBindTexture(GL_TEXTURE_3D, part.Texture());
        glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &partSize[0]);
        glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_HEIGHT, &partSize[1]);
        glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &partSize[2]);
        EXPECT_LT(static_cast<long>(partSize[0]) * partSize[1] * partSize[2],
                  static_cast<long>(volume.GetWidth()) * volume.GetHeight() * volume.GetDepth())
            << "the part's texture must leave texels out";
        for (const auto &pose : poses)
            expectSamePicture(kGridScale, pose[0], pose[1], box, 200, &whole, &part);
    }
}

// Ranges whose sides are powers of two, for drivers that take no other
// texture sizes: grown from the low end, moved back into the grid where
// they would leave it.
TEST(TexelRanges, PowerOfTwoRangesHoldTheRangeWithinTheGrid)
{
    const int grid[3] = {32, 32, 16};
    const struct {
        TexelRange range, expected;
    } cases[] = {
        {{{6, 20, 5}, {17, 30, 5}}, {{6, 16, 5}, {21, 31, 5}}},
        {{{0, 0, 0}, {31, 31, 15}}, {{0, 0, 0}, {31, 31, 15}}},
        {{{1, 2, 3}, {2, 4, 11}}, {{1, 2, 0}, {2, 5, 15}}},
        {{{3, 0, 0}, {2, 31, 15}}, {{3, 0, 0}, {2, 31, 15}}}, // empty
    };
    for (const auto &c : cases) {
        const TexelRange around = PowerOfTwoRangeAround(c.range, grid);
        for (int axis = 0; axis < 3; axis++) {
            EXPECT_EQ(around.low[axis], c.expected.low[axis]) << "axis " << axis;
            EXPECT_EQ(around.high[axis], c.expected.high[axis]) << "axis " << axis;
        }
    }
}

} // namespace
