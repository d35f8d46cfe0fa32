// The viewer's baked colours: it draws the volume from the baked RGBA
// texture (the palette shader's picture without the shader), an edit is
// baked and drawn in the frame that brings it, a volume whose bake spans
// frames is drawn through the shader until its bake is complete, and a
// driver that refuses the baked texture keeps drawing through the shader.
//
// Each run of the viewer is a child process with a context of its own (the
// test process never holds one, so it may fork).
#include "app/viewer.h"
#include "data/image3D.h"
#include "gl/glextensions.h"
#include "gui/mygui.h"
#include "harness/child.h"
#include "harness/glcontext.h"
#include "harness/harness.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPixels = 64;
constexpr int kPictureBytes = kPixels * kPixels * 4;

// The pictures of one run, in the order the run takes them.
enum Stage {
    Built,       // right after the volume texture is built
    Baked,       // after a frame's bake per layer
    Edited,      // after an edit of the table and one frame's bake
    BakedAgain,  // after a frame's bake per layer
    WholeBox,    // slices no longer cut to the part the table shows, one frame's bake
    FreshStart,  // a volume texture built again from the edited table, slices still uncut
    kStages
};

using Picture = std::string;

int largestDifference(const Picture &a, const Picture &b)
{
    int largest = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        largest = std::max(largest, std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])));
    return largest;
}

int litPixels(const Picture &picture)
{
    int lit = 0;
    for (size_t i = 0; i + 2 < picture.size(); i += 4)
        lit += picture[i] || picture[i + 1] || picture[i + 2];
    return lit;
}

// A ball of rising samples in a 20x9x30 grid (padded to 32x16x32 texels),
// of 8 bits, or of 16 bits (little-endian) whose high bytes are the same
// samples.
std::string writeVolume(const std::string &folder, bool sixteenBit)
{
    const std::string path = folder + "/ball.raw";
    std::ofstream file(path, std::ios::binary);
    for (int z = 0; z < 30; z++)
        for (int y = 0; y < 9; y++)
            for (int x = 0; x < 20; x++) {
                const int r2 = (x - 10) * (x - 10) * 9 + (y - 4) * (y - 4) * 36 + (z - 15) * (z - 15) * 4;
                if (sixteenBit)
                    file.put(static_cast<char>(x * 13 + y)); // the low byte, dropped by the viewer
                file.put(static_cast<char>(std::max(0, 255 - r2 / 4) ^ (x * 7 + z * 3)));
            }
    return path;
}

// The viewer's picture from (0, 1, 0) looking along -z at the volume.
Picture drawViewer()
{
    glViewport(0, 0, kPixels, kPixels);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-0.06, 0.06, -0.06, 0.06, 0.1, 100.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0.0f, -1.0f, 0.0f);
    caveDisplay();
    Picture picture(kPictureBytes, '\0');
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, kPixels, kPixels, GL_RGBA, GL_UNSIGNED_BYTE, &picture[0]);
    return picture;
}

void bakeEveryLayer()
{
    for (int frame = 0; frame < i3d->GetDepth(); frame++)
        continueColourBake();
}

// The viewer's stages (see Stage) in a child; the pictures, one after the
// other, then what the child printed.
struct ViewerRun {
    std::vector<Picture> pictures;
    std::string printed;
    std::string failure;
};

// The drivers a run can play: this one; one that refuses the baked
// texture (played by clearing the sub-image entry point the baker needs
// after the extensions are loaded); this one with a volume larger than a
// frame's bake (played by a budget of four layers per frame); an OpenGL
// 1.5 driver, without shaders.
enum class Driver { Core, NoBakedTexture, BakeSpansFrames, NoShaders };

ViewerRun runViewer(const std::string &display, Driver driver, bool sixteenBit = false)
{
    harness::TempDir folder;
    const std::string volumePath = writeVolume(folder.path(), sixteenBit);
    const std::string printedPath = folder.path() + "/stdout.txt";
    harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
        if (driver == Driver::NoShaders)
            setenv("MESA_GL_VERSION_OVERRIDE", "1.5", 1);
        const int out = open(printedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            return report("stdout not redirected");
        harness::GLContext context(display, kPixels, kPixels);
        if (!context.current())
            return report("no context: " + context.error());
        printf("%s\n", reinterpret_cast<const char *>(glGetString(GL_VERSION)));
        initExtensions();
        if (driver == Driver::NoBakedTexture)
            glext::glTexSubImage3DEXT = nullptr;
        const long bakedTexelsPerFrame = driver == Driver::BakeSpansFrames ? 4L * 32 * 16 : kBakedTexelsPerFrame;
        // Globals of the viewer, as its start-up sets them; the volume and
        // panel live until the child's end.
        i3d = new CImage3D();
        if (!i3d->LoadRAW(volumePath.c_str(), 20, 9, 30, !sixteenBit))
            return report("volume not loaded");
        for (int k = 0; k < 3; k++)
            scale[k] = 0.5f * i3d->GetScale()[k];
        mygui = new CMyGui(0, i3d);
        aff = false;
        CTransferFunction &editor = *mygui->transferFunction;

        std::string pictures;
        buildVolumeTexture(bakedTexelsPerFrame);
        pictures += drawViewer();
        bakeEveryLayer();
        pictures += drawViewer();
        editor.leftCursor = editor.rightCursor = 0; // every value red
        editor.Maj();
        loadPalette();
        continueColourBake();
        pictures += drawViewer();
        bakeEveryLayer();
        pictures += drawViewer();
        volumeColours().CutToVisiblePart(false);
        continueColourBake();
        pictures += drawViewer();
        buildVolumeTexture(bakedTexelsPerFrame);
        pictures += drawViewer();
        fflush(stdout);
        report(pictures);
    });
    ViewerRun result;
    std::ifstream printed(printedPath);
    std::stringstream text;
    text << printed.rdbuf();
    result.printed = text.str();
    if (!run.completed() || run.result.size() != static_cast<size_t>(kStages) * kPictureBytes) {
        result.failure = run.result.substr(0, 200) + " (" + run.failure() + ")";
        return result;
    }
    for (int stage = 0; stage < kStages; stage++)
        result.pictures.push_back(run.result.substr(static_cast<size_t>(stage) * kPictureBytes, kPictureBytes));
    return result;
}

// The linear filter of the baked texture rounds as the fixed-function
// filter does (8-bit weights, each blend rounded to 8 bits), the shader
// blends in floating point: up to 2 per channel for one slice, and the
// viewer's 80 blended slices compound it to 4.
constexpr int kFilterRounding = 4;

// The runs of one volume on every driver, made once per volume.
struct Runs {
    ViewerRun core, noBakedTexture, spanning, noShaders;
};

const Runs &runsOf(const harness::Xvfb &server, bool sixteenBit)
{
    static std::unique_ptr<Runs> runs[2];
    std::unique_ptr<Runs> &cached = runs[sixteenBit ? 1 : 0];
    if (!cached)
        cached = std::make_unique<Runs>(Runs{runViewer(server.display(), Driver::Core, sixteenBit),
                                             runViewer(server.display(), Driver::NoBakedTexture, sixteenBit),
                                             runViewer(server.display(), Driver::BakeSpansFrames, sixteenBit),
                                             runViewer(server.display(), Driver::NoShaders, sixteenBit)});
    return *cached;
}

#define REQUIRE_RUNS(runs)                                                                                       \
    for (const ViewerRun *run : {&runs.core, &runs.noBakedTexture, &runs.spanning, &runs.noShaders})            \
    ASSERT_EQ(run->failure, "") << run->printed

// The baked texture draws every stage, an edit's own frame included; its
// pictures are the shader's within the filter's rounding.
TEST(BakedColours, EveryFrameDrawsTheBakedTextureWithTheLatestTable)
{
    const harness::Xvfb &server = harness::sharedXvfb();
    HARNESS_REQUIRE_XVFB(server);
    const Runs &runs = runsOf(server, false);
    REQUIRE_RUNS(runs);
    const std::vector<Picture> &p = runs.core.pictures, &shaded = runs.noBakedTexture.pictures;
    EXPECT_EQ(runs.core.printed.find("Error"), std::string::npos) << runs.core.printed;
    EXPECT_GT(litPixels(p[Built]), kPixels * kPixels / 8);
    EXPECT_EQ(largestDifference(p[Baked], p[Built]), 0);
    EXPECT_GT(largestDifference(p[Edited], p[Baked]), 32) << "the edit did not reach the picture";
    EXPECT_EQ(largestDifference(p[BakedAgain], p[Edited]), 0);
    EXPECT_EQ(largestDifference(p[WholeBox], p[FreshStart]), 0);
    for (int stage = 0; stage < kStages; stage++)
        EXPECT_LE(largestDifference(p[stage], shaded[stage]), kFilterRounding) << "stage " << stage;
}

// Without the baked texture the shader draws every frame; the edit reaches
// the picture at once.
TEST(BakedColours, ADriverRefusingTheBakedTextureKeepsTheShader)
{
    const harness::Xvfb &server = harness::sharedXvfb();
    HARNESS_REQUIRE_XVFB(server);
    const Runs &runs = runsOf(server, false);
    REQUIRE_RUNS(runs);
    const ViewerRun &run = runs.noBakedTexture;
    EXPECT_NE(run.printed.find("Error: the OpenGL entry points for the baked colour texture are not available\n"),
              std::string::npos)
        << run.printed;
    const std::vector<Picture> &p = run.pictures;
    EXPECT_GT(litPixels(p[Built]), kPixels * kPixels / 8);
    EXPECT_EQ(largestDifference(p[Baked], p[Built]), 0);
    EXPECT_GT(largestDifference(p[Edited], p[Baked]), 32) << "the edit did not reach the picture";
    EXPECT_EQ(largestDifference(p[WholeBox], p[FreshStart]), 0);
}

// A bake longer than a frame: the shader draws until it is complete, then
// the baked texture, whose pictures are those of a bake done at once.
TEST(BakedColours, ABakeSpanningFramesShowsTheShaderUntilItIsComplete)
{
    const harness::Xvfb &server = harness::sharedXvfb();
    HARNESS_REQUIRE_XVFB(server);
    const Runs &runs = runsOf(server, false);
    REQUIRE_RUNS(runs);
    const std::vector<Picture> &p = runs.spanning.pictures, &shaded = runs.noBakedTexture.pictures,
                               &baked = runs.core.pictures;
    for (Stage stage : {Built, Edited, FreshStart})
        EXPECT_EQ(largestDifference(p[stage], shaded[stage]), 0) << "stage " << stage;
    for (Stage stage : {Baked, BakedAgain})
        EXPECT_EQ(largestDifference(p[stage], baked[stage]), 0) << "stage " << stage;
}

// A driver without shaders bakes each table at once: the pictures of this
// driver's baked texture.
TEST(BakedColours, ADriverWithoutShadersBakesEachTableAtOnce)
{
    const harness::Xvfb &server = harness::sharedXvfb();
    HARNESS_REQUIRE_XVFB(server);
    const Runs &runs = runsOf(server, false);
    REQUIRE_RUNS(runs);
    EXPECT_EQ(runs.noShaders.printed.rfind("1.5 ", 0), 0u) << "not the expected driver:\n" << runs.noShaders.printed;
    for (int stage = 0; stage < kStages; stage++)
        EXPECT_EQ(largestDifference(runs.noShaders.pictures[stage], runs.core.pictures[stage]), 0) << "stage " << stage;
}

// The viewer's 16-bit path keeps each sample's high byte: the same colour
// indices, so every stage shows the 8-bit volume's picture.
TEST(BakedColours, SixteenBitVolumeShowsTheEightBitPictures)
{
    const harness::Xvfb &server = harness::sharedXvfb();
    HARNESS_REQUIRE_XVFB(server);
    const Runs &eightBit = runsOf(server, false), &sixteenBit = runsOf(server, true);
    REQUIRE_RUNS(eightBit);
    ASSERT_EQ(sixteenBit.core.failure, "") << sixteenBit.core.printed;
    for (int stage = 0; stage < kStages; stage++)
        EXPECT_EQ(largestDifference(sixteenBit.core.pictures[stage], eightBit.core.pictures[stage]), 0)
            << "stage " << stage;
}

} // namespace
