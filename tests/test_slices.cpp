// Slices cut to the volume box: their outlines, the fill they save, and the
// same picture as whole squares.
#include "app/slices.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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
// The same picture, drawn both ways

class SlicePicture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::GLSuite::start(); }
    static void TearDownTestSuite() { harness::GLSuite::stop(); }
    void SetUp() override { HARNESS_REQUIRE_GL_CONTEXT(); }

    // A 16^3 volume with a transparent shell, a gradient inside, drawn as the
    // viewer draws it, looking at the stack from +z.
    static std::vector<unsigned char> draw(const float scale[3], float rotX, float rotY, bool cut)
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

        glViewport(0, 0, 64, 64);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glFrustum(-0.1, 0.1, -0.1, 0.1, 0.1, 10.0);
        const float centre[3] = {0.0f, 0.0f, -3.0f};
        LoadSliceTextureMatrix(scale, rotX, rotY, centre);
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
        DrawSliceStack(80, cut ? mapping : nullptr);
        for (GLenum state : {GL_TEXTURE_3D, GL_ALPHA_TEST, GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_TEXTURE_GEN_S,
                             GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R})
            glDisable(state);
        std::vector<unsigned char> pixels(64 * 64 * 4);
        glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glDeleteTextures(1, &texture);
        return pixels;
    }
};

TEST_F(SlicePicture, CutSlicesDrawTheSamePictureAsWholeSquares)
{
    struct Case {
        float scale[3];
        float rotX, rotY;
    } cases[] = {{{0.5f, 0.5f, 0.5f}, 0.0f, 0.0f}, {{0.5f, 0.5f, 0.5f}, 45.0f, 45.0f}, {{0.5f, 0.5f, 1.0f}, 20.0f, -30.0f}};
    for (const Case &c : cases) {
        std::vector<unsigned char> whole = draw(c.scale, c.rotX, c.rotY, false);
        std::vector<unsigned char> cut = draw(c.scale, c.rotX, c.rotY, true);
        int lit = 0, worst = 0;
        for (size_t i = 0; i < whole.size(); i++) {
            worst = std::max(worst, std::abs(whole[i] - cut[i]));
            lit += whole[i] != 0;
        }
        EXPECT_LE(worst, 1) << "rotation " << c.rotX << ", " << c.rotY;
        EXPECT_GT(lit, 1000) << "the volume must show for the comparison to mean anything";
    }
}

} // namespace
