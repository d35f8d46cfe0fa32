// The viewer's baked colours: between edits it draws the volume from the
// baked RGBA texture (the shader's picture without the shader), an edit
// reaches the next picture through the shader, and a driver without
// framebuffer objects keeps drawing through the shader.
//
// Each run of the viewer is a child process with a context of its own (the
// test process never holds one, so it may fork), the driver told to hide
// framebuffer objects or not.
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
    Built,        // right after the volume texture is built
    Baked,        // after a frame's bake per layer
    Edited,       // right after an edit of the table, nothing baked since
    BakedAgain,   // after baking the new table
    IndicesGone,  // the same, with the colour indices overwritten
    FreshStart,   // a volume texture built again from the edited table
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

// Every index texel set to one colour index: a shader that reads the
// indices draws something else from here on.
void overwriteIndices()
{
    const std::vector<unsigned char> indices(static_cast<size_t>(i3d->GetWidth()) * i3d->GetHeight() *
                                                 i3d->GetDepth(),
                                             200);
    glBindTexture(GL_TEXTURE_3D, g_textures);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glext::glTexImage3DEXT(GL_TEXTURE_3D, 0, GL_R8, i3d->GetWidth(), i3d->GetHeight(), i3d->GetDepth(), 0, GL_RED,
                           GL_UNSIGNED_BYTE, indices.data());
}

// The viewer's stages (see Stage) in a child; the pictures, one after the
// other, then what the child printed.
struct ViewerRun {
    std::vector<Picture> pictures;
    std::string printed;
    std::string failure;
};

// The drivers a run can play.  This renderer always offers the EXT
// framebuffer extension, so a driver without any framebuffer objects is
// played by clearing that flag after the extensions are loaded.
enum class Driver { Core, ExtensionOnly, NoFramebuffers };

ViewerRun runViewer(const std::string &display, Driver driver, bool sixteenBit = false)
{
    harness::TempDir folder;
    const std::string volumePath = writeVolume(folder.path(), sixteenBit);
    const std::string printedPath = folder.path() + "/stdout.txt";
    harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
        // Without the ARB extension the driver plays OpenGL 2.1.
        if (driver != Driver::Core)
            setenv("MESA_EXTENSION_OVERRIDE", "-GL_ARB_framebuffer_object", 1);
        const int out = open(printedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            return report("stdout not redirected");
        harness::GLContext context(display, kPixels, kPixels);
        if (!context.current())
            return report("no context: " + context.error());
        printf("%s\n", reinterpret_cast<const char *>(glGetString(GL_VERSION)));
        initExtensions();
        if (driver == Driver::NoFramebuffers)
            GL_EXT_framebuffer_object_supported = false;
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
        buildVolumeTexture();
        pictures += drawViewer();
        bakeEveryLayer();
        pictures += drawViewer();
        editor.leftCursor = editor.rightCursor = 0; // every value red
        editor.Maj();
        loadPalette();
        pictures += drawViewer();
        bakeEveryLayer();
        pictures += drawViewer();
        overwriteIndices();
        pictures += drawViewer();
        buildVolumeTexture();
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

// One virtual X server for the file's runs, started on first use; null
// when none can run.
const harness::Xvfb *virtualServer()
{
    static std::unique_ptr<harness::Xvfb> server =
        harness::xvfbAvailable() ? std::make_unique<harness::Xvfb>() : nullptr;
    return server && server->running() ? server.get() : nullptr;
}

// The linear filter of the baked texture rounds as the fixed-function
// filter does (8-bit weights, each blend rounded to 8 bits), the shader
// blends in floating point: up to 2 per channel for one slice, and the
// viewer's 80 blended slices compound it to 4.
constexpr int kFilterRounding = 4;

TEST(BakedColours, ViewerDrawsTheBakedTextureBetweenEditsAndTheShaderRightAfterOne)
{
    const harness::Xvfb *server = virtualServer();
    if (!server)
        GTEST_SKIP() << "no virtual X server";
    for (Driver driver : {Driver::Core, Driver::ExtensionOnly}) {
        SCOPED_TRACE(driver == Driver::Core ? "core framebuffer objects" : "the EXT framebuffer extension");
        const ViewerRun run = runViewer(server->display(), driver);
        ASSERT_EQ(run.failure, "") << run.printed;
        const char *const version = driver == Driver::Core ? "4." : "2.1 ";
        EXPECT_EQ(run.printed.rfind(version, 0), 0u) << "not the expected driver:\n" << run.printed;
        const std::vector<Picture> &p = run.pictures;
        EXPECT_EQ(run.printed.find("Error"), std::string::npos) << run.printed;
        EXPECT_GT(litPixels(p[Built]), kPixels * kPixels / 8);
        EXPECT_LE(largestDifference(p[Baked], p[Built]), kFilterRounding);
        // The edit's first picture is the fresh start's, drawn by the shader.
        EXPECT_GT(largestDifference(p[Edited], p[Baked]), 32) << "the edit did not reach the picture";
        EXPECT_EQ(largestDifference(p[Edited], p[FreshStart]), 0);
        EXPECT_LE(largestDifference(p[BakedAgain], p[FreshStart]), kFilterRounding);
        // Once baked, the picture no longer reads the colour indices.
        EXPECT_EQ(largestDifference(p[IndicesGone], p[BakedAgain]), 0);
    }
}

TEST(BakedColours, WithoutFramebufferObjectsTheShaderKeepsDrawing)
{
    const harness::Xvfb *server = virtualServer();
    if (!server)
        GTEST_SKIP() << "no virtual X server";
    const ViewerRun baking = runViewer(server->display(), Driver::ExtensionOnly);
    const ViewerRun run = runViewer(server->display(), Driver::NoFramebuffers);
    ASSERT_EQ(baking.failure, "") << baking.printed;
    ASSERT_EQ(run.failure, "") << run.printed;
    EXPECT_NE(run.printed.find("The driver has no framebuffer objects: the volume's colours are looked up in a "
                               "shader every frame\n"),
              std::string::npos)
        << run.printed;
    const std::vector<Picture> &p = run.pictures;
    // The shader's picture in every stage: the one of the same driver with
    // framebuffer objects before it bakes, and no change from the frames'
    // bake calls.
    EXPECT_EQ(largestDifference(p[Built], baking.pictures[Built]), 0);
    EXPECT_EQ(largestDifference(p[Baked], p[Built]), 0);
    EXPECT_EQ(largestDifference(p[Edited], p[FreshStart]), 0);
    EXPECT_EQ(largestDifference(p[BakedAgain], p[FreshStart]), 0);
    EXPECT_GT(largestDifference(p[IndicesGone], p[BakedAgain]), 32) << "the shader no longer reads the indices";
}

// The viewer's 16-bit path keeps each sample's high byte: the same colour
// indices, so every stage shows the 8-bit volume's picture.
TEST(BakedColours, SixteenBitVolumeShowsTheEightBitPictures)
{
    const harness::Xvfb *server = virtualServer();
    if (!server)
        GTEST_SKIP() << "no virtual X server";
    const ViewerRun eightBit = runViewer(server->display(), Driver::Core);
    const ViewerRun sixteenBit = runViewer(server->display(), Driver::Core, true);
    ASSERT_EQ(eightBit.failure, "") << eightBit.printed;
    ASSERT_EQ(sixteenBit.failure, "") << sixteenBit.printed;
    for (int stage = 0; stage < kStages; stage++)
        EXPECT_EQ(largestDifference(sixteenBit.pictures[stage], eightBit.pictures[stage]), 0) << "stage " << stage;
}

} // namespace
