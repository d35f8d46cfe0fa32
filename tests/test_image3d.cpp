// The volume: size rounding, reading 8-bit and 16-bit files into the padded
// grid, aspect factors, the 3D textures with their transparent shell (read
// back from a real GL context), and the default volume's generator.
#include "data/image3D.h"
#include "data/volumepreload.h"
#include "gl/glextensions.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Never 0, so a zero in the grid or a texture is padding or shell, not data.
uint8_t sampleAt(int x, int y, int z)
{
    return static_cast<uint8_t>(1 + (x + 3 * y + 7 * z) % 250);
}

// An 8-bit file of w x h x d samples, x fastest.
Bytes eightBitVolume(int w, int h, int d)
{
    Bytes bytes;
    for (int z = 0; z < d; z++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                bytes.push_back(sampleAt(x, y, z));
    return bytes;
}

// Loads a volume file and returns what LoadRAW printed.
std::string load(CImage3D &volume, const std::string &path, int w, int h, int d, bool eightBit)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(volume.LoadRAW(path.c_str(), w, h, d, eightBit), 1);
    return testing::internal::GetCapturedStdout();
}

uint8_t gridAt(CImage3D &volume, int x, int y, int z)
{
    return volume.GetData()[(z * volume.GetHeight() + y) * volume.GetWidth() + x];
}

TEST(Image3DRoundSize, RoundsUpToTheListAndRejectsTheRest)
{
    const struct {
        int requested;
        int16_t padded;
    } cases[] = {{0, 2},     {1, 2},      {2, 2},    {3, 16}, {4, 16}, {8, 16}, {16, 16},
                 {17, 32},   {100, 128},  {1000, 1024}, {1024, 1024}, {1025, 0}, {-1, 0}, {INT_MIN, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(CImage3D::RoundSize(c.requested), c.padded) << "requested " << c.requested;
}

TEST(Image3DLoad, PlacesSamplesInThePaddedGridAndPrintsBothSizes)
{
    // Rows shorter than the grid's are copied row by row; rows as long as
    // the grid's are read straight into it, also from a file that ends
    // inside a slice.
    const struct {
        int w, h, d;
        size_t fileSamples;
        std::string sizes;
    } cases[] = {
        {100, 80, 60, 100 * 80 * 60, "w=100/128 h=80/128 d=60/64"},
        {128, 80, 60, 128 * 80 * 60, "w=128/128 h=80/128 d=60/64"},
        {128, 80, 60, 128 * 80 * 30 + 77, "w=128/128 h=80/128 d=60/64"},
        {16, 16, 5, 16 * 16 * 5, "w=16/16 h=16/16 d=5/16"},
    };
    harness::TempDir dir;
    const std::string path = dir.path() + "/volume.raw";
    for (const auto &c : cases) {
        Bytes bytes = eightBitVolume(c.w, c.h, c.d);
        bytes.resize(c.fileSamples);
        harness::writeBytes(path, bytes);
        CImage3D volume;
        const std::string printed = load(volume, path, c.w, c.h, c.d, true);
        EXPECT_EQ(printed.substr(0, printed.find('\n') + 1), "Loading volume (" + path + ") : " + c.sizes + "\n");
        const int width = volume.GetWidth(), height = volume.GetHeight(), depth = volume.GetDepth();
        ASSERT_EQ(width, c.w <= 16 ? 16 : 128);
        for (int z = 0; z < depth; z++)
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++) {
                    const bool inFile = x < c.w && y < c.h && z < c.d &&
                                        static_cast<size_t>((z * c.h + y) * c.w + x) < c.fileSamples;
                    ASSERT_EQ(gridAt(volume, x, y, z), inFile ? sampleAt(x, y, z) : 0)
                        << c.sizes << " from " << c.fileSamples << " samples, at " << x << "," << y << "," << z;
                }
    }
}

TEST(Image3DLoad, AspectFactorsStretchTheShortAxesToTheLongest)
{
    const struct {
        int w, h, d;
        int16_t width, height, depth;
        float factors[3];
    } cases[] = {
        {100, 80, 60, 128, 128, 64, {1, 1, 2}},
        {5, 5, 5, 16, 16, 16, {1, 1, 1}},
        {64, 32, 256, 64, 32, 256, {4, 8, 1}},
        {2, 1000, 17, 2, 1024, 32, {512, 1, 32}},
    };
    harness::TempDir dir;
    const std::string path = dir.path() + "/empty.raw";
    harness::writeBytes(path, {});
    for (const auto &c : cases) {
        CImage3D volume;
        load(volume, path, c.w, c.h, c.d, true);
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.d);
        EXPECT_EQ(volume.GetWidth(), c.width) << what;
        EXPECT_EQ(volume.GetHeight(), c.height) << what;
        EXPECT_EQ(volume.GetDepth(), c.depth) << what;
        for (int k = 0; k < 3; k++)
            EXPECT_FLOAT_EQ(volume.GetScale()[k], c.factors[k]) << what << ", axis " << k;
    }
}

TEST(Image3DLoad, SixteenBitSamplesKeepTheirSecondByte)
{
    // 3 x 2 samples: first byte 0x34 (dropped), second byte the kept value.
    Bytes bytes;
    for (int i = 0; i < 6; i++) {
        bytes.push_back(0x34);
        bytes.push_back(static_cast<uint8_t>(0x12 + i));
    }
    harness::TempDir dir;
    const std::string path = dir.path() + "/wide.raw";
    harness::writeBytes(path, bytes);
    CImage3D volume;
    EXPECT_EQ(load(volume, path, 3, 2, 1, false), "Loading volume (" + path + ") : w=3/16 h=2/2 d=1/2\n");
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(gridAt(volume, x, y, 0), x < 3 ? 0x12 + x + 3 * y : 0) << "at " << x << "," << y;
}

TEST(Image3DLoad, FileOfTheWrongLengthIsReadAsFarAsItFitsAndWarns)
{
    // 4 x 4 x 4 requested; slices are 16 samples, so 37 ends inside the third.
    // A 16-bit file with an odd byte count holds only its whole samples.
    // Bytes beyond the 64 samples are ignored.
    const struct {
        bool eightBit;
        size_t fileBytes;
        long held;
        std::string warning;
    } cases[] = {
        {true, 37, 37, "holds 37 of 64 samples; the rest are 0"},
        {true, 0, 0, "holds 0 of 64 samples; the rest are 0"},
        {false, 2 * 37 + 1, 37, "holds 37 of 64 samples; the rest are 0"},
        {true, 64 + 5, 64, "holds 5 bytes more than its 64 samples take; they are ignored"},
        {false, 2 * 64 + 1, 64, "holds 1 bytes more than its 64 samples take; they are ignored"},
        {true, 64, 64, ""},
    };
    harness::TempDir dir;
    const std::string full = dir.path() + "/full.raw";
    harness::writeBytes(full, eightBitVolume(4, 4, 4));
    for (const auto &c : cases) {
        Bytes bytes;
        for (size_t i = 0; i < c.fileBytes; i++)
            bytes.push_back(c.eightBit || i % 2 ? static_cast<uint8_t>(i + 1) : 0xee);
        const std::string path = dir.path() + "/volume.raw";
        harness::writeBytes(path, bytes);
        // A second load into the same object must not keep the first one's samples.
        CImage3D volume;
        load(volume, full, 4, 4, 4, true);
        const std::string printed = load(volume, path, 4, 4, 4, c.eightBit);
        const std::string warning = c.warning.empty() ? "" : "Warning: volume file " + path + " " + c.warning + "\n";
        EXPECT_EQ(printed, "Loading volume (" + path + ") : w=4/16 h=4/16 d=4/16\n" + warning);
        for (int i = 0; i < 64; i++) {
            const int x = i % 4, y = i / 4 % 4, z = i / 16;
            const uint8_t sampleValue = static_cast<uint8_t>(c.eightBit ? i + 1 : 2 * i + 2);
            EXPECT_EQ(gridAt(volume, x, y, z), i < c.held ? sampleValue : 0)
                << "sample " << i << ", " << (c.eightBit ? 8 : 16) << "-bit file of " << c.fileBytes << " bytes";
        }
    }
}

TEST(Image3DLoad, SizesRoundedToZeroLeaveAnEmptyGridWithFiniteFactors)
{
    harness::TempDir dir;
    const std::string path = dir.path() + "/volume.raw";
    harness::writeBytes(path, eightBitVolume(16, 16, 16));
    for (const std::array<int, 3> &size : {std::array<int, 3>{2000, 16, 16}, {16, -1, 16}, {-5, 1025, INT_MIN}}) {
        CImage3D volume;
        load(volume, path, size[0], size[1], size[2], true);
        EXPECT_EQ(volume.GetData(), nullptr);
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(std::isfinite(volume.GetScale()[k]) && volume.GetScale()[k] >= 1.0f)
                << size[0] << "x" << size[1] << "x" << size[2] << ", axis " << k << ": " << volume.GetScale()[k];
    }
}

// The loader runs in display processes, which end their own way: it
// reports and returns, naming the file and the reason.
TEST(Image3DLoad, FileThatCannotBeOpenedIsNamedWithTheReason)
{
    harness::TempDir dir;
    const std::string fifo = dir.path() + "/pipe.raw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, reason;
    } cases[] = {
        {dir.path() + "/absent.raw", "No such file or directory"},
        {dir.path(), "not a regular file"},
        // Opening a FIFO must not wait for a writer.
        {fifo, "not a regular file"},
    };
    for (const auto &c : cases) {
        CImage3D volume;
        testing::internal::CaptureStdout();
        EXPECT_EQ(volume.LoadRAW(c.path.c_str(), 4, 4, 4, true), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Error: unable to open volume " + c.path + ": " + c.reason + "\n");
    }
}

// The table of the transfer-function builders: a distinct entry per value,
// none of them zero, so that a shell texel cannot pass for a coloured one.
std::vector<unsigned char> colourTable()
{
    std::vector<unsigned char> table;
    for (int i = 0; i < 256; i++)
        for (int channel : {i, 255 - i, (i * 7) % 256, 1 + i % 200})
            table.push_back(static_cast<unsigned char>(channel == 0 ? 1 : channel));
    return table;
}

bool onShell(int x, int y, int z, int width, int height, int depth)
{
    return x == 0 || y == 0 || z == 0 || x == width - 1 || y == height - 1 || z == depth - 1;
}

// Records what a builder hands to the 3D-texture and palette entry points.
struct Recorded {
    int uploads = 0;
    GLenum internalFormat = 0, format = 0;
    Bytes texels;
    int palettes = 0;
    GLenum paletteTarget = 0, paletteFormat = 0;
    GLsizei paletteEntries = 0;
    const void *palette = nullptr;
} recorded;

void recordUpload(GLenum, GLint, GLenum internalFormat, GLsizei width, GLsizei height, GLsizei depth, GLint,
                  GLenum format, GLenum, const void *pixels)
{
    recorded.uploads++;
    recorded.internalFormat = internalFormat;
    recorded.format = format;
    const uint8_t *bytes = static_cast<const uint8_t *>(pixels);
    recorded.texels.assign(bytes, bytes + static_cast<size_t>(width) * height * depth);
}

void recordPalette(GLenum target, GLenum internalFormat, GLsizei entries, GLenum, GLenum, const void *table)
{
    recorded.palettes++;
    recorded.paletteTarget = target;
    recorded.paletteFormat = internalFormat;
    recorded.paletteEntries = entries;
    recorded.palette = table;
}

// Counts of every value, also for counts the four-way pass does not divide.
TEST(Image3DHistogram, CountsEverySampleOnce)
{
    Bytes samples;
    for (int i = 0; i < 23; i++)
        samples.push_back(static_cast<uint8_t>(i % 3 == 0 ? 255 : i));
    for (size_t count : {size_t(0), size_t(3), size_t(7), size_t(8), size_t(23)}) {
        int counted[CImage3D::kHistogramEntries];
        CImage3D::CountHistogram(samples.data(), count, counted);
        std::vector<int> expected(CImage3D::kHistogramEntries, 0);
        for (size_t i = 0; i < count; i++)
            expected[samples[i]]++;
        EXPECT_EQ(std::vector<int>(counted, counted + CImage3D::kHistogramEntries), expected) << count << " samples";
    }
}

// ---------------------------------------------------------------------------
// A volume read by one process for the processes it forks

// What a load gave: its result, what it printed, the grid, the histogram
// and the box a table of one shown value gives.
struct LoadOutcome {
    int result = 0;
    std::string printed;
    Bytes grid;
    std::vector<int> histogram;
    std::vector<float> box;

    bool operator==(const LoadOutcome &other) const
    {
        return result == other.result && printed == other.printed && grid == other.grid &&
               histogram == other.histogram && box == other.box;
    }
};

LoadOutcome outcomeOf(CImage3D &volume, const std::function<int()> &load)
{
    LoadOutcome outcome;
    testing::internal::CaptureStdout();
    outcome.result = load();
    outcome.printed = testing::internal::GetCapturedStdout();
    if (outcome.result == 0)
        return outcome;
    const size_t voxels = static_cast<size_t>(volume.GetWidth()) * volume.GetHeight() * volume.GetDepth();
    outcome.grid.assign(volume.GetData(), volume.GetData() + voxels);
    outcome.histogram.assign(volume.GetHistogram(), volume.GetHistogram() + CImage3D::kHistogramEntries);
    std::vector<unsigned char> table(256 * 4, 0);
    table[200 * 4 + 3] = 255;
    const TextureBox box = volume.GetBricks().VisibleBox(table.data());
    outcome.box.assign(box.low, box.low + 3);
    outcome.box.insert(outcome.box.end(), box.high, box.high + 3);
    return outcome;
}

// The forked process waits for the read and then holds what its own LoadRAW
// would have given: the same messages (the warnings of a short or long file,
// the error of a missing one), grid, histogram and bricks.
TEST(VolumePreload, AForkedProcessGetsWhatItsOwnLoadWouldGive)
{
    harness::TempDir dir;
    Bytes spike = eightBitVolume(64, 32, 16);
    spike[(9 * 32 + 20) * 64 + 40] = 200;
    Bytes wide;
    for (uint8_t sample : eightBitVolume(100, 20, 6)) {
        wide.push_back(0x34);
        wide.push_back(sample);
    }
    const struct {
        const char *name;
        Bytes bytes;
        bool written;
        int w, h, d;
        bool eightBit;
    } cases[] = {
        {"whole 8-bit", spike, true, 64, 32, 16, true},
        {"short 8-bit", Bytes(spike.begin(), spike.begin() + 5000), true, 64, 32, 16, true},
        {"long 16-bit", wide, true, 100, 20, 5, false},
        {"missing", {}, false, 16, 16, 16, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name + ".raw";
        if (c.written)
            harness::writeBytes(path, c.bytes);
        CImage3D own;
        const LoadOutcome expected =
            outcomeOf(own, [&] { return own.LoadRAW(path.c_str(), c.w, c.h, c.d, c.eightBit); });

        VolumePreload preload;
        ASSERT_TRUE(preload.Reserve(c.w, c.h, c.d));
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CImage3D taken;
            const LoadOutcome got = outcomeOf(taken, [&] { return preload.LoadInto(taken, path.c_str()); });
            _exit(got == expected ? 0 : 1);
        }
        // The child is waiting by now: it must not take the grid before it
        // is read.
        usleep(20000);
        preload.Fill(path.c_str(), c.eightBit);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(expected.result, c.written ? 1 : 0);
    }
}

class Image3DTextures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness::GLSuite::start();
        if (harness::GLSuite::current())
            loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
    }

    static void TearDownTestSuite()
    {
        harness::GLSuite::stop();
    }

    void SetUp() override
    {
        HARNESS_REQUIRE_GL_CONTEXT();
        ASSERT_TRUE(GL_EXT_texture3D_supported);
        savedUpload = glext::glTexImage3DEXT;
        savedPalette = glext::glColorTableEXT;
        recorded = Recorded();
    }

    void TearDown() override
    {
        glext::glTexImage3DEXT = savedUpload;
        glext::glColorTableEXT = savedPalette;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // Loads a volume of exactly the padded size, so that every shell voxel
    // holds file data.
    void loadFull(int w, int h, int d)
    {
        const std::string path = dir.path() + "/volume.raw";
        harness::writeBytes(path, eightBitVolume(w, h, d));
        load(volume, path, w, h, d, true);
    }

    // Level 0 of the texture bound to GL_TEXTURE_3D.
    Bytes readBack(GLenum format, size_t texelBytes)
    {
        Bytes texels(volume.GetData() ? texelBytes * volume.GetWidth() * volume.GetHeight() * volume.GetDepth() : 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_3D, 0, format, GL_UNSIGNED_BYTE, texels.data());
        return texels;
    }

    GLint parameter(GLenum name)
    {
        GLint value = 0;
        glGetTexParameteriv(GL_TEXTURE_3D, name, &value);
        return value;
    }

    PFNGLTEXIMAGE3DEXTPROC savedUpload = nullptr;
    PFNGLCOLORTABLEEXTPROC savedPalette = nullptr;
    harness::TempDir dir;
    CImage3D volume;
};

TEST_F(Image3DTextures, BuildersWriteAZeroShellAroundSampleDerivedTexels)
{
    const std::vector<unsigned char> table = colourTable();
    const struct {
        const char *name;
        std::function<int(CImage3D &, GLuint *)> build;
        const char *message;
        GLint internalFormat;
        GLenum readFormat;
        size_t texelBytes;
        GLint filter;
        bool replacesOld;
    } builders[] = {
        {"alpha", [](CImage3D &v, GLuint *t) { return v.CreateTexture_Alpha(t, 1); }, "Loading texture alpha\n",
         GL_ALPHA8, GL_ALPHA, 1, GL_LINEAR, false},
        {"transfer function", [&](CImage3D &v, GLuint *t) { return v.CreateTexture_TF(t, 1, table.data()); },
         "Loading transfer function texture\n", GL_RGBA8, GL_RGBA, 4, GL_LINEAR, true},
        {"index", [](CImage3D &v, GLuint *t) { return v.CreateTexture_TF_IndexTexture(t, 1, GL_NEAREST); },
         "Loading transfer function texture\n", GL_R8, GL_RED, 1, GL_NEAREST, true},
    };
    // Unequal sides, so that a swapped axis shows.
    const int width = 64, height = 16, depth = 32;
    loadFull(width, height, depth);
    ASSERT_NE(gridAt(volume, 0, 5, 5), 0) << "the x = 0 plane holds data";

    for (const auto &b : builders) {
        GLuint textures[2] = {0, 0};
        glGenTextures(1, &textures[1]);
        const GLuint old = textures[1];
        glBindTexture(GL_TEXTURE_3D, old);

        testing::internal::CaptureStdout();
        EXPECT_EQ(b.build(volume, textures), 1) << b.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), b.message) << b.name;
        EXPECT_EQ(textures[0], 0u) << b.name << ": only the given slot changes";
        ASSERT_NE(textures[1], old) << b.name;
        EXPECT_EQ(glIsTexture(old) == GL_TRUE, !b.replacesOld) << b.name;

        GLint bound = 0, internalFormat = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_3D, &bound);
        EXPECT_EQ(static_cast<GLuint>(bound), textures[1]) << b.name;
        glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
        EXPECT_EQ(internalFormat, b.internalFormat) << b.name;
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            EXPECT_EQ(parameter(wrap), GL_CLAMP_TO_EDGE) << b.name;
        EXPECT_EQ(parameter(GL_TEXTURE_MAG_FILTER), b.filter) << b.name;
        EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), b.filter) << b.name;

        const Bytes texels = readBack(b.readFormat, b.texelBytes);
        for (int z = 0, i = 0; z < depth; z++)
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++, i++) {
                    const uint8_t sample = gridAt(volume, x, y, z);
                    const bool shell = onShell(x, y, z, width, height, depth);
                    for (size_t c = 0; c < b.texelBytes; c++) {
                        const uint8_t expected = shell ? 0 : b.texelBytes == 4 ? table[sample * 4 + c] : sample;
                        ASSERT_EQ(texels[i * b.texelBytes + c], expected)
                            << b.name << " texel " << x << "," << y << "," << z << " channel " << c;
                    }
                }
        glDeleteTextures(2, textures);
        glDeleteTextures(1, &old);
    }
}

TEST_F(Image3DTextures, AnAxisOfTwoMakesEveryTexelTransparent)
{
    loadFull(16, 2, 16);
    const std::vector<unsigned char> table = colourTable();
    GLuint texture = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(volume.CreateTexture_TF(&texture, 0, table.data()), 1);
    testing::internal::GetCapturedStdout();
    const Bytes texels = readBack(GL_RGBA, 4);
    ASSERT_EQ(texels.size(), 16u * 2 * 16 * 4);
    for (size_t i = 0; i < texels.size(); i++)
        ASSERT_EQ(texels[i], 0) << "byte " << i;
    glDeleteTextures(1, &texture);
}

TEST_F(Image3DTextures, PalettedBuilderUploadsIndicesAndLoadsTheTableAsPalette)
{
    // The driver may lack paletted textures: record the calls instead.
    glext::glTexImage3DEXT = recordUpload;
    glext::glColorTableEXT = recordPalette;
    loadFull(16, 16, 2);
    const std::vector<unsigned char> table = colourTable();
    GLuint texture = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(volume.CreateTexture_TF_PalettedTexture(&texture, 0, table.data()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading transfer function texture\n");
    EXPECT_NE(texture, 0u);

    EXPECT_EQ(recorded.palettes, 1);
    EXPECT_EQ(recorded.paletteTarget, static_cast<GLenum>(GL_TEXTURE_3D));
    EXPECT_EQ(recorded.paletteFormat, static_cast<GLenum>(GL_RGBA8));
    EXPECT_EQ(recorded.paletteEntries, 256);
    EXPECT_EQ(recorded.palette, table.data());
    ASSERT_EQ(recorded.uploads, 1);
    EXPECT_EQ(recorded.internalFormat, static_cast<GLenum>(GL_COLOR_INDEX8_EXT));
    EXPECT_EQ(recorded.format, static_cast<GLenum>(GL_COLOR_INDEX));
    // A depth of 2 puts every voxel on the shell: all indices are 0.
    ASSERT_EQ(recorded.texels.size(), 16u * 16 * 2);
    for (size_t i = 0; i < recorded.texels.size(); i++)
        ASSERT_EQ(recorded.texels[i], 0) << "index " << i;
    glDeleteTextures(1, &texture);
}

// The index texture is red where the driver has red textures and luminance
// where it has not (a GL_R8 upload would be refused there); both hold the
// paletted builder's indices.
TEST_F(Image3DTextures, IndexTextureTakesAFormatTheDriverHasAndMatchesThePalettedIndices)
{
    loadFull(16, 32, 16);
    const std::vector<unsigned char> table = colourTable();
    const bool driverHasRed = GL_ARB_texture_rg_supported;
    const struct {
        bool red;
        GLint internalFormat;
    } cases[] = {{true, GL_R8}, {false, GL_LUMINANCE8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.red ? "red textures" : "no red textures");
        GL_ARB_texture_rg_supported = c.red;
        GLuint textures[1] = {0};
        testing::internal::CaptureStdout();
        ASSERT_EQ(volume.CreateTexture_TF_IndexTexture(textures, 0, GL_LINEAR), 1);
        GLint internalFormat = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
        EXPECT_EQ(internalFormat, c.internalFormat);
        const Bytes indexTexels = readBack(GL_RED, 1);

        glext::glTexImage3DEXT = recordUpload;
        glext::glColorTableEXT = recordPalette;
        ASSERT_EQ(volume.CreateTexture_TF_PalettedTexture(textures, 0, table.data()), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(recorded.texels, indexTexels);
        EXPECT_NE(std::count(indexTexels.begin(), indexTexels.end(), 0), static_cast<long>(indexTexels.size()));
        glext::glTexImage3DEXT = savedUpload;
        glext::glColorTableEXT = savedPalette;
        glDeleteTextures(1, textures);
    }
    GL_ARB_texture_rg_supported = driverHasRed;
}

// A driver that takes the palette but refuses the colour-index upload (this
// one has no paletted textures): the builder says so and leaves no texture
// behind, rather than a volume that silently draws nothing.
// The colour-index texels written once with the read are the ones the
// index and paletted builders of an own load upload, shell included.
TEST_F(Image3DTextures, IndexTexelsWrittenWithTheReadMatchAnOwnLoadsTextures)
{
    loadFull(32, 16, 16);
    const std::string path = dir.path() + "/volume.raw";
    VolumePreload preload;
    ASSERT_TRUE(preload.Reserve(32, 16, 16));
    preload.Fill(path.c_str(), true);
    CImage3D taken;
    testing::internal::CaptureStdout();
    ASSERT_EQ(preload.LoadInto(taken, path.c_str()), 1);
    testing::internal::GetCapturedStdout();

    Bytes indices[2];
    CImage3D *volumes[2] = {&volume, &taken};
    for (int k = 0; k < 2; k++) {
        GLuint texture = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(volumes[k]->CreateTexture_TF_IndexTexture(&texture, 0, GL_LINEAR), 1);
        testing::internal::GetCapturedStdout();
        indices[k] = readBack(GL_RED, 1);
        glDeleteTextures(1, &texture);
    }
    EXPECT_EQ(indices[1], indices[0]);
    EXPECT_EQ(indices[1][0], 0);                           // shell
    EXPECT_EQ(indices[1][(5 * 16 + 3) * 32 + 7], sampleAt(7, 3, 5)); // inner sample

    glext::glTexImage3DEXT = recordUpload;
    glext::glColorTableEXT = recordPalette;
    const std::vector<unsigned char> table = colourTable();
    GLuint texture = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(taken.CreateTexture_TF_PalettedTexture(&texture, 0, table.data()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorded.texels, indices[0]);
    glDeleteTextures(1, &texture);
}

TEST_F(Image3DTextures, RefusedUploadIsReportedAndLeavesTheSlotEmpty)
{
    ASSERT_FALSE(GL_EXT_paletted_texture_supported) << "this driver would take the upload";
    glext::glColorTableEXT = recordPalette;
    loadFull(16, 16, 16);
    const std::vector<unsigned char> table = colourTable();
    GLuint texture = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(volume.CreateTexture_TF_PalettedTexture(&texture, 0, table.data()), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Error: the driver refused the 16x16x16 GL_COLOR_INDEX8_EXT volume texture (GL_INVALID_"),
              std::string::npos)
        << printed;
    EXPECT_EQ(texture, 0u);
}

TEST_F(Image3DTextures, MissingEntryPointLeavesTheSlotAlone)
{
    loadFull(16, 16, 16);
    const std::vector<unsigned char> table = colourTable();
    glext::glColorTableEXT = nullptr;
    GLuint texture = 12345;
    testing::internal::CaptureStdout();
    EXPECT_EQ(volume.CreateTexture_TF_PalettedTexture(&texture, 0, table.data()), 0);
    glext::glTexImage3DEXT = nullptr;
    EXPECT_EQ(volume.CreateTexture_TF(&texture, 0, table.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(texture, 12345u);
}

TEST_F(Image3DTextures, EmptyGridBuildsAnEmptyTexture)
{
    loadFull(2000, 16, 16);
    ASSERT_EQ(volume.GetData(), nullptr);
    const std::vector<unsigned char> table = colourTable();
    GLuint textures[3] = {0, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(volume.CreateTexture_Alpha(textures, 0), 1);
    EXPECT_EQ(volume.CreateTexture_TF(textures, 1, table.data()), 1);
    EXPECT_EQ(volume.CreateTexture_TF_IndexTexture(textures, 2, GL_LINEAR), 1);
    testing::internal::GetCapturedStdout();
    GLint width = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 0);
    glDeleteTextures(3, textures);
}

// The default volume's generator, run as the program it is.
class FootPhantom : public ::testing::Test {
protected:
    // Runs the generator; its wait status.  Its output goes to a file.
    int run(const std::string &output)
    {
        const std::string command = "'" + std::string(KAVREL_BINARY_DIR) + "/foot_phantom' '" + output + "' >'" +
                                    printedPath + "' 2>&1";
        return std::system(command.c_str());
    }
    std::string printed() const
    {
        const Bytes bytes = harness::readBytes(printedPath);
        return std::string(bytes.begin(), bytes.end());
    }

    harness::TempDir dir;
    const std::string printedPath = dir.path() + "/printed.txt";
};

TEST_F(FootPhantom, WritesTheSameVolumeEveryRunWithEveryBandPopulated)
{
    const std::string first = dir.path() + "/foot.raw", second = dir.path() + "/again.raw";
    ASSERT_EQ(run(first), 0) << printed();
    EXPECT_EQ(printed(), "");
    ASSERT_EQ(run(second), 0) << printed();
    const Bytes volume = harness::readBytes(first);
    ASSERT_EQ(volume.size(), 256u * 256 * 256);
    EXPECT_TRUE(volume == harness::readBytes(second)) << "two runs differ";

    // Tissues fall on either side of band cursors at 86 and 170.
    size_t below = 0, between = 0, above = 0;
    for (uint8_t v : volume)
        (v < 86 ? below : v < 170 ? between : above)++;
    const size_t enough = volume.size() / 200; // half a percent of the cube
    EXPECT_GT(below, enough);
    EXPECT_GT(between, enough);
    EXPECT_GT(above, enough);

    // Air stays at levels 0 and 1, which the viewer's initial table makes
    // transparent: nothing lies between it and the soft tissue.
    auto faint = [](uint8_t v) { return v >= 2 && v < 40; };
    EXPECT_EQ(std::count_if(volume.begin(), volume.end(), faint), 0);

    // The foot stands on its sole at low y and the leg leaves through the
    // top face; toes point to +x, so only low voxels are flesh out there.
    auto flesh = [&](int x, int y, int z) { return volume[(static_cast<size_t>(z) * 256 + y) * 256 + x] > 20; };
    bool soleFloor = false, legTop = false, highToe = false, lowToe = false;
    for (int z = 0; z < 256; z++)
        for (int i = 0; i < 256; i++) {
            soleFloor |= flesh(i, 0, z) || flesh(i, 5, z);
            legTop |= flesh(i, 255, z);
            (i < 60 ? lowToe : highToe) |= flesh(235, i, z);
        }
    EXPECT_FALSE(soleFloor);
    EXPECT_TRUE(legTop);
    EXPECT_TRUE(lowToe);
    EXPECT_FALSE(highToe);
}

TEST_F(FootPhantom, FailureLeavesNoFileAndExitsWithOne)
{
    const std::string output = dir.path() + "/missing-directory/foot.raw";
    const int status = run(output);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(printed().find("missing-directory"), std::string::npos) << printed();
    EXPECT_EQ(access(output.c_str(), F_OK), -1);
}

} // namespace
