// The colour lookup shader against the RGBA volume texture: both draw the
// same small volume as blended slices in a real GL context, and the pictures
// read back must agree; a new table through LoadTable must change the
// picture as a rebuilt RGBA texture does.  Also the version check, the
// compile-error report and the calls that must do nothing.
#include "app/baker.h"
#include "app/palette.h"
#include "app/slices.h"
#include "app/viewer.h"
#include "app/volumecolours.h"
#include "data/image3D.h"
#include "gl/glextensions.h"
#include "gui/mygui.h"
#include "harness/glcontext.h"
#include "harness/harness.h"
#include "harness/tables.h"

#include <gtest/gtest.h>

#include <GL/glext.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 16;  // the volume, kSide^3 samples
constexpr int kPixels = 64; // the suite's window

using Picture = std::vector<unsigned char>;
using Table = std::vector<unsigned char>;

// Largest difference of any channel of any pixel.
int largestDifference(const Picture &a, const Picture &b)
{
    int largest = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

int litPixels(const Picture &picture)
{
    int lit = 0;
    for (size_t i = 0; i < picture.size(); i += 4)
        lit += picture[i] || picture[i + 1] || picture[i + 2];
    return lit;
}

class PaletteShaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::GLSuite::start(); }
    static void TearDownTestSuite() { harness::GLSuite::stop(); }

    void SetUp() override
    {
        HARNESS_REQUIRE_GL_CONTEXT();
        testing::internal::CaptureStdout();
        initExtensions();
        testing::internal::GetCapturedStdout();
        LoadVolume();
        ASSERT_TRUE(glext::glTexImage3DEXT) << "the 3D texture entry point is missing";
    }

    void TearDown() override
    {
        glDeleteTextures(2, textures);
    }

    // Samples that change in every direction, 1 to 255.
    void LoadVolume(int width = kSide, int height = kSide, int depth = kSide)
    {
        harness::TempDir directory;
        const std::string path = directory.path() + "/volume.raw";
        std::ofstream file(path, std::ios::binary);
        for (int z = 0; z < depth; z++)
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    file.put(static_cast<char>(1 + (x * 37 + y * 101 + z * 59) % 255));
        file.close();
        testing::internal::CaptureStdout();
        volume.LoadRAW(path.c_str(), width, height, depth, true);
        testing::internal::GetCapturedStdout();
    }

    // Builds the RGBA texture of `table` into slot 0 with `filter`.
    void BuildRGBATexture(const Table &table, GLint filter)
    {
        testing::internal::CaptureStdout();
        ASSERT_EQ(volume.CreateTexture_TF(textures, 0, table.data()), 1);
        testing::internal::GetCapturedStdout();
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, filter);
    }

    void BuildIndexTexture()
    {
        testing::internal::CaptureStdout();
        ASSERT_EQ(volume.CreateTexture_TF_IndexTexture(textures, 1, GL_LINEAR), 1);
        testing::internal::GetCapturedStdout();
    }

    // Squares facing +z, evenly spaced inside the cube, from far to near.
    static void DrawSlices(int slices)
    {
        glBegin(GL_QUADS);
        for (int i = 0; i < slices; i++) {
            const float z = (2.0f * i + 1.0f) / slices - 1.0f;
            glVertex3f(-1, -1, z);
            glVertex3f(1, -1, z);
            glVertex3f(1, 1, z);
            glVertex3f(-1, 1, z);
        }
        glEnd();
    }

    // Draws `slices` blended slices as the viewer does, texture coordinates
    // generated from eye coordinates and turned by the texture matrix so
    // that samples fall between texel centres and partly outside the
    // volume, and reads the picture back.  `bindTexture` selects the path.
    template <typename Bind, typename Unbind>
    Picture Draw(int slices, Bind bindTexture, Unbind unbindTexture)
    {
        glViewport(0, 0, kPixels, kPixels);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-1, 1, -1, 1, -2, 2);
        glMatrixMode(GL_TEXTURE);
        glLoadIdentity();
        glTranslatef(0.5f, 0.5f, 0.5f);
        glScalef(0.6f, 0.6f, 0.6f);
        glRotatef(23.0f, 1.0f, 2.0f, 3.0f);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        EnableRoomTextureCoordinates();
        glColor4f(1.0f, 1.0f, 1.0f, 0.8f);
        glEnable(GL_ALPHA_TEST);
        glAlphaFunc(GL_GREATER, 0.0f);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

        bindTexture();
        DrawSlices(slices);
        unbindTexture();

        glDisable(GL_BLEND);
        glDisable(GL_ALPHA_TEST);
        DisableRoomTextureCoordinates();
        Picture picture(kPixels * kPixels * 4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, kPixels, kPixels, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
        return picture;
    }

    Picture DrawRGBA(int slices)
    {
        return Draw(
            slices,
            [&] {
                glEnable(GL_TEXTURE_3D);
                glBindTexture(GL_TEXTURE_3D, textures[0]);
            },
            [] { glDisable(GL_TEXTURE_3D); });
    }

    Picture DrawShader(int slices, GLenum filter)
    {
        return Draw(
            slices,
            [&] {
                EXPECT_EQ(shader.Begin(textures[1], volume.GetWidth(), volume.GetHeight(), volume.GetDepth(), filter),
                          1);
            },
            [&] { shader.End(); });
    }

    void CreateShader(const Table &table)
    {
        testing::internal::CaptureStdout();
        const int created = shader.Create(table.data());
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(created, 1) << output;
    }

    // The viewer draws the fixture's volume with the panel's table, without
    // the panel, at the scale it starts with; leaveViewer restores its
    // state and the extension entry points.
    void enterViewer(CMyGui &panel)
    {
        i3d = &volume;
        mygui = &panel;
        aff = false;
        for (int k = 0; k < 3; k++)
            scale[k] = 0.5f * volume.GetScale()[k];
    }

    void leaveViewer()
    {
        loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
        aff = true;
        std::fill(scale, scale + 3, 1.0f);
        i3d = nullptr;
        mygui = nullptr;
    }

    // The size of a 3D texture.
    static std::vector<int> SizeOf(GLuint texture)
    {
        std::vector<int> size(3, 0);
        glBindTexture(GL_TEXTURE_3D, texture);
        const GLenum names[3] = {GL_TEXTURE_WIDTH, GL_TEXTURE_HEIGHT, GL_TEXTURE_DEPTH};
        for (int axis = 0; axis < 3; axis++)
            glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, names[axis], &size[axis]);
        return size;
    }

    // The texels of a 3D texture, `channels` bytes each.
    Picture TexelsOf(GLuint texture, GLenum format, int channels)
    {
        const std::vector<int> size = SizeOf(texture);
        Picture texels(static_cast<size_t>(size[0]) * size[1] * size[2] * channels);
        glBindTexture(GL_TEXTURE_3D, texture);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_3D, 0, format, GL_UNSIGNED_BYTE, texels.data());
        return texels;
    }

    // What the baked texture must hold: the table entry of every index texel.
    Picture LookedUpTexels(const Table &table)
    {
        const Picture indices = TexelsOf(textures[1], GL_RED, 1);
        Picture colours;
        for (unsigned char index : indices)
            colours.insert(colours.end(), &table[index * 4], &table[index * 4] + 4);
        return colours;
    }

    // Calls Continue until the bake is complete, at most once per layer.
    void BakeToTheEnd(CColourBaker &baker, const Table &table, long texelBudget)
    {
        for (int call = 0; call < volume.GetDepth() && !baker.IsComplete(); call++)
            baker.Continue(table.data(), texelBudget);
        ASSERT_TRUE(baker.IsComplete());
    }

    // A baker of the volume asked to bake all of it.
    void CreateBaker(CColourBaker &baker)
    {
        testing::internal::CaptureStdout();
        const int created = baker.Create(volume, kWholeTexture);
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(created, 1) << output;
    }

    CImage3D volume;
    CPaletteShader shader;
    GLuint textures[2] = {0, 0};
};

// Volume sizes for the baked texture: a cube, and sides that pad to
// 32x16x32 texels.
const int kBakedSizes[][3] = {{kSide, kSide, kSide}, {20, 9, 30}};

// Each call bakes the layers its budget allows, and the finished texture
// holds exactly the table entry of every index texel, the zero shell
// included (looked up like any other index).
TEST_F(PaletteShaderTest, BakedTexelsAreTheTableEntriesOfTheIndexTexels)
{
    const Table table = harness::scrambledTable(7);
    for (const auto &size : kBakedSizes) {
        SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << "x" << size[2]);
        LoadVolume(size[0], size[1], size[2]);
        BuildIndexTexture();
        CColourBaker baker;
        CreateBaker(baker);
        const long threeLayers = 3L * volume.GetWidth() * volume.GetHeight();
        EXPECT_EQ(baker.Continue(table.data(), threeLayers), 3);
        EXPECT_FALSE(baker.IsComplete());
        // A budget below one layer still bakes one, so every bake ends.
        EXPECT_EQ(baker.Continue(table.data(), 1), 1);
        BakeToTheEnd(baker, table, threeLayers);
        EXPECT_EQ(baker.Continue(table.data(), threeLayers), 0);
        const Picture baked = TexelsOf(baker.Texture(), GL_RGBA, 4);
        EXPECT_TRUE(baked == LookedUpTexels(table)) << "largest difference "
                                                    << largestDifference(baked, LookedUpTexels(table));
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST_F(PaletteShaderTest, ATableChangeMidBakeEndsWithTheNewestTable)
{
    const Table first = harness::scrambledTable(7), second = harness::scrambledTable(99);
    BuildIndexTexture();
    CColourBaker baker;
    CreateBaker(baker);
    const long oneLayer = static_cast<long>(kSide) * kSide;
    baker.Continue(first.data(), 4 * oneLayer);
    baker.Restart(kWholeTexture);
    baker.Continue(second.data(), 4 * oneLayer);
    EXPECT_FALSE(baker.IsComplete());
    BakeToTheEnd(baker, second, 4 * oneLayer);
    // Every layer, the ones baked with the first table too, has the second.
    EXPECT_TRUE(TexelsOf(baker.Texture(), GL_RGBA, 4) == LookedUpTexels(second));
}

// A bake for slices cut to a box rewrites the texels those slices sample,
// a texel beyond them on each side, and nothing else.
TEST_F(PaletteShaderTest, ABakeForABoxRewritesOnlyTheTexelsItsSlicesSample)
{
    const Table first = harness::scrambledTable(7), second = harness::scrambledTable(99);
    LoadVolume(20, 9, 30); // 32x16x32 texels
    BuildIndexTexture();
    CColourBaker baker;
    CreateBaker(baker);
    BakeToTheEnd(baker, first, 1L << 20);
    const TextureBox box = {{0.25f, 0.5f, 0.1f}, {0.5f, 1.0f, 0.3f}};
    EXPECT_TRUE(baker.Covers(box));
    baker.Restart(box);
    EXPECT_FALSE(baker.Covers(kWholeTexture));
    BakeToTheEnd(baker, second, 1L << 20);
    // The texels the filter reads for the box and one more on each side:
    // x 6..17 of 32 (the filter reads from texel 7 at 0.25 * 32 - 0.5 =
    // 7.5 to texel 16 at 0.5 * 32 - 0.5 = 15.5), y 6..15 of 16, z 1..11 of 32.
    const int low[3] = {6, 6, 1}, high[3] = {17, 15, 11};
    const Picture baked = TexelsOf(baker.Texture(), GL_RGBA, 4);
    const Picture firstColours = LookedUpTexels(first), secondColours = LookedUpTexels(second);
    int wrong = 0;
    for (int z = 0; z < volume.GetDepth(); z++)
        for (int y = 0; y < volume.GetHeight(); y++)
            for (int x = 0; x < volume.GetWidth(); x++) {
                const bool inside = x >= low[0] && x <= high[0] && y >= low[1] && y <= high[1] && z >= low[2] &&
                                    z <= high[2];
                const size_t at = ((static_cast<size_t>(z) * volume.GetHeight() + y) * volume.GetWidth() + x) * 4;
                const Picture &expected = inside ? secondColours : firstColours;
                wrong += !std::equal(&baked[at], &baked[at] + 4, &expected[at]);
            }
    EXPECT_EQ(wrong, 0);
}

// Per channel as between the shader and the RGBA texture (see above): the
// baked texture holds the shader's colours, so the fixed-function filter's
// rounding is the only difference.
TEST_F(PaletteShaderTest, BakedPicturesMatchTheShaderPictures)
{
    const Table table = harness::scrambledTable(7);
    const struct {
        GLenum filter;
        int tolerance;
    } filters[] = {{GL_LINEAR, 3}, {GL_NEAREST, 1}};
    for (const auto &size : kBakedSizes) {
        LoadVolume(size[0], size[1], size[2]);
        BuildIndexTexture();
        CreateShader(table);
        CColourBaker baker;
        CreateBaker(baker);
        BakeToTheEnd(baker, table, 1L << 20);
        for (const auto &f : filters) {
            SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << "x" << size[2] << ", "
                                            << (f.filter == GL_LINEAR ? "linear" : "nearest"));
            const Picture baked = Draw(
                16,
                [&] {
                    glEnable(GL_TEXTURE_3D);
                    glBindTexture(GL_TEXTURE_3D, baker.Texture());
                    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(f.filter));
                    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(f.filter));
                },
                [] { glDisable(GL_TEXTURE_3D); });
            const Picture shaded = DrawShader(16, f.filter);
            EXPECT_GT(litPixels(shaded), kPixels * kPixels / 4);
            EXPECT_LE(largestDifference(baked, shaded), f.tolerance);
        }
    }
}

// Tolerances per channel.  Nearest: one texel's colour on both paths, only
// the modulation may round differently: 1.  Linear: the fixed-function
// filter quantises its weights to 8 bits and rounds each of its seven
// blends to 8 bits, where the shader blends in floating point: 2 for one
// slice.  Blending a stack of slices compounds each slice's rounding: 3
// for 16 slices.  (Filtering indices instead of colours misses by over 100.)
TEST_F(PaletteShaderTest, PicturesMatchTheRGBATextureForBothFilters)
{
    const Table table = harness::scrambledTable(7);
    BuildIndexTexture();
    CreateShader(table);
    const struct {
        GLenum filter;
        int slices;
        int tolerance;
    } cases[] = {{GL_LINEAR, 1, 2}, {GL_LINEAR, 16, 3}, {GL_NEAREST, 1, 1}, {GL_NEAREST, 16, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.filter == GL_LINEAR ? "linear" : "nearest") << ", " << c.slices
                                        << " slices");
        BuildRGBATexture(table, c.filter);
        const Picture expected = DrawRGBA(c.slices);
        const Picture shaded = DrawShader(c.slices, c.filter);
        // An empty picture would match anything.
        EXPECT_GT(litPixels(expected), kPixels * kPixels / 4);
        EXPECT_LE(largestDifference(expected, shaded), c.tolerance);
    }
}

TEST_F(PaletteShaderTest, LoadTableChangesThePictureAsARebuiltTextureDoes)
{
    const Table first = harness::scrambledTable(7), second = harness::scrambledTable(99);
    BuildIndexTexture();
    CreateShader(first);
    const Picture before = DrawShader(16, GL_LINEAR);

    ASSERT_EQ(shader.LoadTable(second.data()), 1);
    BuildRGBATexture(second, GL_LINEAR);
    const Picture rebuilt = DrawRGBA(16);
    const Picture after = DrawShader(16, GL_LINEAR);
    EXPECT_GT(largestDifference(before, after), 32) << "the new table did not reach the picture";
    EXPECT_LE(largestDifference(rebuilt, after), 3);
}

TEST_F(PaletteShaderTest, CallsThatCannotDrawChangeNothing)
{
    const Table table = harness::scrambledTable(7);
    BuildIndexTexture();
    // Not created yet: unavailable, every call refuses.
    EXPECT_FALSE(shader.IsAvailable());
    EXPECT_EQ(shader.LoadTable(table.data()), 0);
    EXPECT_EQ(shader.Begin(textures[1], kSide, kSide, kSide, GL_LINEAR), 0);
    shader.End();

    CreateShader(table);
    EXPECT_TRUE(shader.IsAvailable());
    EXPECT_EQ(shader.LoadTable(nullptr), 0);
    const int badSizes[][3] = {{0, kSide, kSide}, {kSide, -1, kSide}, {kSide, kSide, 0}};
    for (const auto &size : badSizes)
        EXPECT_EQ(shader.Begin(textures[1], size[0], size[1], size[2], GL_LINEAR), 0);
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);

    // A real Begin, then End: fixed-function fragments and unit 0 again.
    ASSERT_EQ(shader.Begin(textures[1], kSide, kSide, kSide, GL_LINEAR), 1);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_NE(program, 0);
    shader.End();
    GLint unit = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(unit, GL_TEXTURE0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(PaletteShaderTest, CompileErrorPrintsTheShaderLog)
{
    ASSERT_TRUE(loadShaderEntryPoints());
    const char *const sources[] = {"#version 120\n", "void main() { gl_FragColor = notDeclared; }\n"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(buildFragmentProgram(sources, 2, "broken"), 0u);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Error: the broken shader does not compile:\n"), std::string::npos) << output;
    EXPECT_NE(output.find("notDeclared"), std::string::npos) << "the driver's log is missing: " << output;
}

// A palette the driver takes without a word, as a driver that offers
// paletted textures would.
void acceptPalette(GLenum, GLenum, GLsizei, GLenum, GLenum, const void *) {}

// The viewer's volume texture: without paletted textures the baked colours
// (the slot of the volume texture stays empty); where the driver refuses
// the paletted upload, the RGBA texture, with a message, instead of a
// volume that draws nothing.
TEST_F(PaletteShaderTest, ViewerTakesTheRGBATextureWhenTheDriverRefusesIndices)
{
    const struct {
        const char *driver;
        bool claimsPalettes;
        GLint internalFormat; // 0: no texture in the slot
        bool fallbackMessage;
    } cases[] = {
        {"without paletted textures", false, 0, false},
        {"claiming paletted textures it does not have", true, GL_RGBA8, true},
    };
    CMyGui panel(0, &volume);
    i3d = &volume;
    mygui = &panel;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        GL_EXT_paletted_texture_supported = c.claimsPalettes;
        glext::glColorTableEXT = c.claimsPalettes ? acceptPalette : nullptr;
        testing::internal::CaptureStdout();
        buildVolumeTexture();
        const std::string printed = testing::internal::GetCapturedStdout();
        GLint internalFormat = 0;
        if (glIsTexture(g_textures)) {
            glBindTexture(GL_TEXTURE_3D, g_textures);
            glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
        }
        EXPECT_EQ(internalFormat, c.internalFormat);
        EXPECT_EQ(printed.find("Drawing the volume from an RGBA texture") != std::string::npos, c.fallbackMessage)
            << printed;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        glDeleteTextures(1, &g_textures);
        g_textures = 0;
    }
    loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
    i3d = nullptr;
    mygui = nullptr;
}

// The internal format of the texture bound to GL_TEXTURE_3D; 0 for none.
GLint boundTextureFormat()
{
    GLint bound = 0, format = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_3D, &bound);
    if (glIsTexture(static_cast<GLuint>(bound)))
        glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    return format;
}

GLint currentProgram()
{
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    return program;
}

// The path each driver gets and what drawing with it binds: the baked or
// RGBA colours fixed-function, or the colour indices with the shader in
// use until Unbind.
TEST_F(PaletteShaderTest, EachDriverGetsItsColourPathAndBindsWhatItDraws)
{
    const auto bakerUpload = glext::glTexSubImage3DEXT;
    const GLint indexFormat = GL_ARB_texture_rg_supported ? GL_R8 : GL_LUMINANCE8;
    const long oneLayer = static_cast<long>(kSide) * kSide;
    const struct {
        const char *driver;
        ColourPath wanted;
        bool refusesBakedTexture;
        long bakedTexelsPerFrame;
        long largestBakedTexels;
        ColourPath path;
        bool shaded;
        GLint boundFormat;
    } cases[] = {
        {"paletted upload refused", ColourPath::Palette, false, kBakedTexelsPerFrame, kLargestBakedTexels,
         ColourPath::RGBA, false, GL_RGBA8},
        {"without paletted textures", ColourPath::Baked, false, kBakedTexelsPerFrame, kLargestBakedTexels,
         ColourPath::Baked, false, GL_RGBA8},
        {"a bake spanning frames", ColourPath::Baked, false, oneLayer, kLargestBakedTexels, ColourPath::Baked, true,
         indexFormat},
        {"baked texture refused", ColourPath::Baked, true, kBakedTexelsPerFrame, kLargestBakedTexels,
         ColourPath::Shader, true, indexFormat},
        // Colours of four bytes a texel would cost too much memory.
        {"a volume too large to bake", ColourPath::Baked, false, kBakedTexelsPerFrame, oneLayer, ColourPath::Shader,
         true, indexFormat},
    };
    const Table table = harness::scrambledTable(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        glext::glColorTableEXT = acceptPalette;
        glext::glTexSubImage3DEXT = c.refusesBakedTexture ? nullptr : bakerUpload;
        GLuint slot = 0;
        CVolumeColours colours(&slot);
        ColourRequest request;
        request.volume = &volume;
        request.wanted = c.wanted;
        request.bakedTexelsPerFrame = c.bakedTexelsPerFrame;
        request.largestBakedTexels = c.largestBakedTexels;
        testing::internal::CaptureStdout();
        const bool built = colours.Build(request, table.data());
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(built) << printed;
        EXPECT_EQ(colours.Path(), c.path) << printed;
        glEnable(GL_TEXTURE_3D);
        colours.Bind();
        EXPECT_EQ(currentProgram() != 0, c.shaded);
        EXPECT_EQ(boundTextureFormat(), c.boundFormat);
        colours.Unbind();
        glDisable(GL_TEXTURE_3D);
        EXPECT_EQ(currentProgram(), 0);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        glDeleteTextures(1, &slot);
    }
    loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
}

// The viewer's picture of its volume, seen from (0, 1, 0) looking along -z
// at the volume's place in the room, without the panel.
Picture drawViewer()
{
    glViewport(0, 0, kPixels, kPixels);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-0.1, 0.1, -0.1, 0.1, 0.1, 100.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0.0f, -1.0f, 0.0f);
    caveDisplay();
    Picture picture(kPixels * kPixels * 4);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, kPixels, kPixels, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
    return picture;
}

// A cursor step reaches the volume in the next picture: by a new bake of
// the colours where the driver lacks paletted textures (drawn through the
// shader while the bake spans frames), by the shader's new table where the
// driver refuses the baked texture, by building the RGBA texture again
// where the paletted upload was refused.  Each way the picture is the one
// of a volume texture built from the new table.
TEST_F(PaletteShaderTest, MovedCursorsRecolourTheViewersVolume)
{
    const auto bakerUpload = glext::glTexSubImage3DEXT;
    const struct {
        const char *driver;
        bool claimsPalettes; // then the paletted texture is refused: RGBA texture
        bool refusesBakedTexture;
        long bakedTexelsPerFrame;
    } cases[] = {
        {"baked colours", false, false, kBakedTexelsPerFrame},
        {"a bake spanning frames", false, false, 1},
        {"palette shader", false, true, kBakedTexelsPerFrame},
        {"RGBA texture", true, false, kBakedTexelsPerFrame},
    };
    CMyGui panel(0, &volume);
    CTransferFunction &editor = *panel.transferFunction;
    enterViewer(panel);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        GL_EXT_paletted_texture_supported = c.claimsPalettes;
        glext::glColorTableEXT = c.claimsPalettes ? acceptPalette : nullptr;
        glext::glTexSubImage3DEXT = c.refusesBakedTexture ? nullptr : bakerUpload;
        editor.leftCursor = 86;
        editor.rightCursor = 170;
        editor.Maj();
        testing::internal::CaptureStdout();
        buildVolumeTexture(c.bakedTexelsPerFrame);
        const Picture before = drawViewer();
        // Every value red.
        editor.leftCursor = editor.rightCursor = 0;
        editor.Maj();
        loadPalette();
        const Picture after = drawViewer();
        buildVolumeTexture(c.bakedTexelsPerFrame);
        const Picture rebuilt = drawViewer();
        testing::internal::GetCapturedStdout();
        EXPECT_GT(litPixels(before), kPixels * kPixels / 8);
        EXPECT_GT(largestDifference(before, after), 32) << "the new table did not reach the picture";
        EXPECT_EQ(largestDifference(rebuilt, after), 0);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        glDeleteTextures(1, &g_textures);
        g_textures = 0;
    }
    leaveViewer();
}

// A volume texture built again on the RGBA path after the shader path is
// drawn fixed-function: the shader of the earlier build, left in use, would
// read the RGBA texels as colour indices.
TEST_F(PaletteShaderTest, ARebuildOnTheRGBAPathDropsTheShader)
{
    CMyGui panel(0, &volume);
    enterViewer(panel);
    // The RGBA texture's shell is zero, the index texture's shell entry 0:
    // make them one colour, so that only the paths differ.
    std::fill(panel.transferFunction->table, panel.transferFunction->table + 4, 0);
    testing::internal::CaptureStdout();
    GL_EXT_paletted_texture_supported = false;
    glext::glColorTableEXT = nullptr;
    // A bake of one layer per frame: the shader draws the first picture.
    buildVolumeTexture(1);
    const Picture shaded = drawViewer();
    GL_EXT_paletted_texture_supported = true;
    glext::glColorTableEXT = acceptPalette;
    buildVolumeTexture();
    const Picture rgba = drawViewer();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(litPixels(shaded), kPixels * kPixels / 8);
    // As between any RGBA texture and the shader, 80 slices (see the baked
    // pictures' tolerance).
    EXPECT_LE(largestDifference(shaded, rgba), 4);
    glDeleteTextures(1, &g_textures);
    g_textures = 0;
    leaveViewer();
}

// Slices are cut to the bricks the table shows.  A table that hides every
// sample cuts them all away; an edit that shows the samples again must
// bring them back in the next picture, as a fresh start would.
TEST_F(PaletteShaderTest, AnEditThatShowsHiddenSamplesReachesTheCutSlices)
{
    CMyGui panel(0, &volume);
    CTransferFunction &editor = *panel.transferFunction;
    enterViewer(panel);
    GL_EXT_paletted_texture_supported = false;
    glext::glColorTableEXT = nullptr;
    const auto shown = editor.points[1].y;
    testing::internal::CaptureStdout();
    for (auto &point : editor.points)
        point.y = 0;
    editor.Maj();
    buildVolumeTexture();
    const Picture hidden = drawViewer();
    for (int i = 0; i < CTransferFunction::kPoints; i++)
        editor.points[i].y = i == 0 ? 0 : shown;
    editor.Maj();
    loadPalette();
    const Picture edited = drawViewer();
    buildVolumeTexture();
    const Picture rebuilt = drawViewer();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(litPixels(hidden), 0);
    EXPECT_GT(litPixels(edited), kPixels * kPixels / 8);
    EXPECT_EQ(largestDifference(rebuilt, edited), 0);
    glDeleteTextures(1, &g_textures);
    g_textures = 0;
    leaveViewer();
}

// Slices no longer cut to the part the table shows reach texels that the
// bake of that part left with an earlier table's colours, or that the baked
// texture does not hold: they are baked before the slices draw, as a fresh
// start would have them.
TEST_F(PaletteShaderTest, UncutSlicesNeverShowColoursOfAnEarlierTable)
{
    // Samples 10 up to x 24, 200 from there on: of the four bricks along x
    // (48 columns padded to 64), the first holds only 10 (and the face's 0).
    harness::TempDir directory;
    const std::string path = directory.path() + "/halves.raw";
    std::ofstream file(path, std::ios::binary);
    for (int row = 0; row < 16 * 16; row++)
        file << std::string(24, static_cast<char>(10)) << std::string(24, static_cast<char>(200));
    file.close();
    testing::internal::CaptureStdout();
    ASSERT_EQ(volume.LoadRAW(path.c_str(), 48, 16, 16, true), 1);
    CMyGui panel(0, &volume);
    enterViewer(panel);
    GL_EXT_paletted_texture_supported = false;
    glext::glColorTableEXT = nullptr;
    unsigned char *table = panel.transferFunction->table;
    auto showOnly = [table](int shownValue) {
        for (int v = 0; v < 256; v++) {
            const unsigned char entry[4] = {255, static_cast<unsigned char>(v), 0,
                                            static_cast<unsigned char>(shownValue < 0 || v == shownValue ? 200 : 0)};
            std::copy(entry, entry + 4, table + v * 4);
        }
    };
    showOnly(-1); // every value
    buildVolumeTexture();
    showOnly(200); // not the first brick: its bake leaves that brick alone
    loadPalette();
    const Picture cut = drawViewer();
    volumeColours().CutToVisiblePart(false);
    continueColourBake();
    const Picture uncut = drawViewer();
    buildVolumeTexture();
    const Picture fresh = drawViewer();
    volumeColours().CutToVisiblePart(true);
    // Started with the second brick's table, the baked texture holds only
    // what its slices sample; an edit that shows every value reaches beyond.
    buildVolumeTexture();
    showOnly(-1);
    loadPalette();
    const Picture grown = drawViewer();
    buildVolumeTexture();
    const Picture freshAll = drawViewer();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(litPixels(fresh), 32);
    EXPECT_EQ(largestDifference(cut, fresh), 0);
    EXPECT_EQ(largestDifference(uncut, fresh), 0);
    EXPECT_GT(litPixels(freshAll), litPixels(fresh));
    EXPECT_EQ(largestDifference(grown, freshAll), 0);
    leaveViewer();
}

// A baker made for slices cut to a box holds only the texels they sample;
// slices that reach beyond make it again for the whole volume.
TEST_F(PaletteShaderTest, ABakerMadeForABoxGrowsToTheWholeVolume)
{
    const Table table = harness::scrambledTable(7);
    LoadVolume(20, 9, 30); // 32x16x32 texels
    BuildIndexTexture();
    const TextureBox box = {{0.25f, 0.5f, 0.1f}, {0.5f, 1.0f, 0.3f}};
    CColourBaker baker;
    testing::internal::CaptureStdout();
    ASSERT_EQ(baker.Create(volume, box), 1);
    testing::internal::GetCapturedStdout();
    BakeToTheEnd(baker, table, 1L << 20);
    // x 6..17, y 6..15, z 1..11, as the bake for the same box above.
    EXPECT_EQ(SizeOf(baker.Texture()), (std::vector<int>{12, 10, 11}));
    const Picture all = LookedUpTexels(table), part = TexelsOf(baker.Texture(), GL_RGBA, 4);
    int wrong = 0;
    for (int z = 1, at = 0; z <= 11; z++)
        for (int y = 6; y <= 15; y++)
            for (int x = 6; x <= 17; x++, at += 4) {
                const size_t in = ((static_cast<size_t>(z) * 16 + y) * 32 + x) * 4;
                wrong += !std::equal(&part[at], &part[at] + 4, &all[in]);
            }
    EXPECT_EQ(wrong, 0);

    baker.Restart(kWholeTexture);
    ASSERT_TRUE(baker.IsAvailable());
    BakeToTheEnd(baker, table, 1L << 20);
    EXPECT_EQ(SizeOf(baker.Texture()), (std::vector<int>{32, 16, 32}));
    EXPECT_TRUE(TexelsOf(baker.Texture(), GL_RGBA, 4) == all);
}

TEST(PaletteShaderVersions, NeedOpenGL2AndShadingLanguage120)
{
    const struct {
        const char *gl;
        const char *language;
        bool supported;
    } cases[] = {
        {"4.5 (Compatibility Profile) Mesa 22.3.6", "4.50", true},
        {"2.0", "1.10", false},
        {"2.1 Mesa", "1.20", true},
        {"1.5 Mesa", "1.20", false},
        {"3.0", "1.30", true},
        {nullptr, "4.50", false},
        {"4.5", nullptr, false},
        {"OpenGL ES 3.2 Mesa", "OpenGL ES GLSL ES 3.20", false},
        {"", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(versionsSupportShaders(c.gl, c.language), c.supported)
            << (c.gl ? c.gl : "null") << " / " << (c.language ? c.language : "null");
}

} // namespace
