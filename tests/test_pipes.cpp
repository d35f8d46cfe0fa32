// Channels and pipes built from the configured walls, pipe geometry, view
// mask files, the start message and the queries about pipes and channels.
#include "cave/cave.config.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.pipes.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A root record with a default configuration and a shared frame record in
// process memory: building pipes touches nothing else.
class PipesTest : public ::testing::Test {
protected:
    // Only pointers go into the root record, so the three fixture members must outlive every use
    // of it. Defaults are set before any test calls line(), which then changes single settings on
    // top of them.
    void SetUp() override
    {
        CAVEConfigSetDefaults(&config);
        root.Config = &config;
        root.Shared = &shared;
    }
    void TearDown() override
    {
        // Strings and view masks are freed before the channel array that points to them, and the
        // pipe array goes last. A test that never builds pipes leaves NumPipes at 0 and Pipes
        // null, so the loop is skipped and free() does nothing.
        for (int p = 0; p < shared.NumPipes; p++) {
            CAVE_PIPE_ST &pipe = shared.Pipes[p];
            for (int c = 0; c < pipe.NumChannels; c++) {
                free(pipe.Channels[c].Display);
                CAVEFreeViewmask(pipe.Channels[c].Viewmask);
            }
            free(pipe.Channels);
            free(pipe.Display);
        }
        free(shared.Pipes);
        CAVEConfigFreeStrings(&config);
    }

    // Applies one configuration line, as a file would.
    void line(const char *keyword, const char *argument)
    {
        // The option parser takes a writable char pointer, so a string literal is copied into a
        // local string first.
        std::string text = argument;
        CAVEConfigProcessOption(keyword, CAVEConfigParseKeyword(keyword), text.data(), &config);
    }

    // Writes the channels in array order, for example "front/L front/R" for one wall with both
    // eyes. Any eye value other than CAVE_LEFT_EYE is shown as R.
    std::string channelsOf(const CAVE_PIPE_ST &pipe) const
    {
        std::string out;
        for (int c = 0; c < pipe.NumChannels; c++)
            out += std::string(c ? " " : "") + CAVEWallName(pipe.Channels[c].Wall) +
                   (pipe.Channels[c].Eye == CAVE_LEFT_EYE ? "/L" : "/R");
        return out;
    }

    // The bounds are inclusive pixel positions: a viewport 1024 pixels wide starting at 0 has an
    // XMax of 1023.
    static void expectViewport(const CAVE_CHANNEL_ST &channel, int xMin, int xMax, int yMin, int yMax)
    {
        EXPECT_EQ(channel.XMin, xMin);
        EXPECT_EQ(channel.XMax, xMax);
        EXPECT_EQ(channel.YMin, yMin);
        EXPECT_EQ(channel.YMax, yMax);
    }

    // Value initialisation zeroes the counts and pointers, which TearDown relies on when no pipe
    // was built.
    CAVE_CONFIG_ST config{};
    CAVE_SHARED_ST shared{};
    CAVE_ROOT_ST root{};
};

TEST_F(PipesTest, FullScreenWallsOnOneDisplayShareOnePipe)
{
    line("walls", "front left floor");
    for (const char *wall : {"front", "left", "floor"}) {
        line("walldisplay", (std::string(wall) + " :0.0").c_str());
        line("walleyes", (std::string(wall) + " both").c_str());
    }
    CAVEInitPipes(&root);
    ASSERT_EQ(shared.NumPipes, 1);
    // Three walls with two eyes each make six channels in one pipe, with the two eyes of a wall
    // next to each other and the left one first.
    EXPECT_EQ(channelsOf(shared.Pipes[0]), "front/L front/R left/L left/R floor/L floor/R");
    EXPECT_EQ(shared.Pipes[0].Master, 1);
    EXPECT_STREQ(shared.Pipes[0].Display, "DISPLAY=:0.0");
    EXPECT_EQ(shared.MasterWall, CAVE_FRONT_WALL);
}

TEST_F(PipesTest, WindowedWallsGetAPipeEachAndBothEyesShareOne)
{
    line("walls", "front left floor");
    for (const char *wall : {"front", "left", "floor"})
        line("walldisplay", (std::string(wall) + " :0.0 window").c_str());
    // The eye lines deliberately come in another order than the walls. Pipes 0, 1 and 2 must still
    // be front, left and floor, and the two eyes of the left wall must not split into separate
    // pipes.
    line("walleyes", "left both");
    line("walleyes", "floor right");
    line("walleyes", "front left");
    CAVEInitPipes(&root);
    ASSERT_EQ(shared.NumPipes, 3);
    EXPECT_EQ(channelsOf(shared.Pipes[0]), "front/L");
    EXPECT_EQ(channelsOf(shared.Pipes[1]), "left/L left/R");
    EXPECT_EQ(channelsOf(shared.Pipes[2]), "floor/R");
    EXPECT_EQ(shared.Pipes[2].Number, 2);
    EXPECT_EQ(shared.Pipes[2].Master, 0);
}

TEST_F(PipesTest, StereoNeedsALeftAndARightEyeAmongTheWalls)
{
    // A case gives at most two eye settings, with nullptr filling the unused place.
    struct Case {
        const char *walls;
        const char *eyes[2];
        int stereo;
    } cases[] = {
        {"front", {"front right", nullptr}, 0},
        {"front left", {"front right", "left left"}, 1},
        {"front", {"front both", nullptr}, 1},
        {"front left", {"front left", "left left"}, 0},
    };
    for (const Case &c : cases) {
        line("walls", c.walls);
        for (const char *eyes : c.eyes)
            if (eyes)
                line("walleyes", eyes);
        // The flag is worked out from the configuration alone, without CAVEInitPipes, so the loop
        // builds no pipes that would need freeing between cases.
        CAVEGetStereoFlag(&root);
        EXPECT_EQ(shared.Stereo, c.stereo) << c.walls << " / " << c.eyes[0];
        // The configuration lives through the whole loop, so both walls go back to both eyes
        // before the next case applies its own choice.
        line("walleyes", "front both");
        line("walleyes", "left both");
    }
}

TEST_F(PipesTest, PipeWindowCoversItsWallsAndViewportsFollow)
{
    line("walls", "front right");
    line("walldisplay", "front :0.0 1024x768+0+0");
    line("walldisplay", "right :0.0 1024x768+1024+0");
    line("walleyes", "front left");
    line("walleyes", "right left");
    CAVEInitPipes(&root);
    ASSERT_EQ(shared.NumPipes, 1);
    CAVE_PIPE_ST &pipe = shared.Pipes[0];
    CAVEGetPipeGeometry(&root, &pipe);
    EXPECT_EQ(pipe.X, 0);
    EXPECT_EQ(pipe.Y, 0);
    // The pipe spans the union of its walls: front covers x 0 to 1023 and right covers 1024 to
    // 2047, which gives a width of 2048, while the height stays 768.
    EXPECT_EQ(pipe.Width, 2048);
    EXPECT_EQ(pipe.Height, 768);
    EXPECT_EQ(pipe.Window, 0);
    expectViewport(pipe.Channels[0], 0, 1023, 0, 767);
    expectViewport(pipe.Channels[1], 1024, 2047, 0, 767);
}

TEST_F(PipesTest, ConfiguredViewportsAndUnsizedWindowsComplete)
{
    line("walls", "front");
    line("walldisplay", "front :0.0 window");
    line("walleyes", "front both");
    // Only the left eye gets a viewport, in the order xMin, xMax, yMin, yMax. The right eye must
    // fall back to the full 512 by 512 window, 0 to 511 both ways.
    line("viewport", "front left 10 99 20 59");
    CAVEInitPipes(&root);
    CAVE_PIPE_ST &pipe = shared.Pipes[0];
    CAVEGetPipeGeometry(&root, &pipe);
    EXPECT_EQ(pipe.Width, 512);
    EXPECT_EQ(pipe.Height, 512);
    EXPECT_EQ(pipe.Window, 1);
    expectViewport(pipe.Channels[0], 10, 99, 20, 59);
    expectViewport(pipe.Channels[1], 0, 511, 0, 511);
}

TEST_F(PipesTest, QueriesReportTheEyesOfThePipeAndOfTheRoom)
{
    line("walls", "front left");
    line("walldisplay", "front :0.0");
    line("walldisplay", "left :0.0");
    line("walleyes", "front both");
    line("walleyes", "left left");
    CAVEInitPipes(&root);

    CAVE_PROCESS_ST process{CAVE_DISPLAY_PROCESS};
    root.Process = &process;
    root.CurrentPipe = &shared.Pipes[0];
    // The queries take no root argument and read the global CAVEptr, so it is swapped for the
    // calls and put back before the results are checked.
    CAVE_ROOT_ST *saved = CAVEptr;
    CAVEptr = &root;
    int pipeEyes[CAVE_NUM_WALL_IDS], activeEyes[CAVE_NUM_WALL_IDS];
    CAVEGetPipeChannels(pipeEyes);
    CAVEGetActiveChannels(activeEyes);
    // The current pipe stays set and only the process type changes, so the zeros expected in
    // appEyes show that the answer depends on the type.
    process.Type = CAVE_APP_PROCESS;
    int appEyes[CAVE_NUM_WALL_IDS];
    CAVEGetPipeChannels(appEyes);
    CAVEptr = saved;

    for (int wall = 0; wall < CAVE_NUM_WALL_IDS; wall++) {
        int expected = wall == CAVE_FRONT_WALL ? CAVE_BOTH_EYES : wall == CAVE_LEFT_WALL ? CAVE_LEFT_EYE : 0;
        EXPECT_EQ(pipeEyes[wall], expected) << "wall " << wall;
        EXPECT_EQ(activeEyes[wall], expected) << "wall " << wall;
        EXPECT_EQ(appEyes[wall], 0) << "wall " << wall;
    }
}

TEST_F(PipesTest, StartMessageNamesEachWallOnceInIdOrder)
{
    // Left is listed first and each wall has two channels, yet the message must read "front,left",
    // without repeats.
    line("walls", "left front");
    line("walldisplay", "left :0.0");
    line("walldisplay", "front :0.0");
    line("walleyes", "left both");
    line("walleyes", "front both");
    CAVEInitPipes(&root);
    // Capturing starts after the pipes are built, so that only the output of the identify call is
    // compared.
    CaptureStderr();
    CAVEIdentifyDisplayProcess(&shared.Pipes[0]);
    EXPECT_EQ(GetCapturedStderr(), "CAVE pipe #0 (front,left) started: PID=" + std::to_string(getpid()) + "\n");
}

// ---------------------------------------------------------------------------
// View-mask files

std::string writeFile(const harness::TempDir &dir, const std::string &name, const std::string &text)
{
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the path is returned. Writing to an existing name replaces its contents.
    std::string path = dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

using Mask = std::unique_ptr<CAVE_VIEWMASK_ST, decltype(&CAVEFreeViewmask)>;

Mask load(const std::string &path)
{
    // A null result becomes an empty pointer that tests false, and unique_ptr does not call the
    // deleter for it.
    return Mask(CAVELoadViewmask(path.c_str()), CAVEFreeViewmask);
}

TEST(Viewmask, ReadsPolygonsOfVertexPairs)
{
    harness::TempDir dir;
    // The text starts with the polygon count, then gives each polygon as a vertex count followed
    // by x,y pairs. Vertices is indexed by polygon, vertex and coordinate, so [1][2][0] is the x
    // of the second polygon's "1,1".
    Mask mask = load(writeFile(dir, "mask", "2 3 0,0 0.5,0 0,0.5 4 0.5,0.5 1,0.5 1,1 0.5,1\n"));
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->NumPolygons, 2);
    EXPECT_EQ(mask->NumVertices[0], 3);
    EXPECT_EQ(mask->NumVertices[1], 4);
    EXPECT_FLOAT_EQ(mask->Vertices[0][1][0], 0.5f);
    EXPECT_FLOAT_EQ(mask->Vertices[1][2][0], 1.0f);
    EXPECT_FLOAT_EQ(mask->Vertices[1][3][1], 1.0f);
}

TEST(Viewmask, BadOrShortFilesGiveNoMaskOrAShortenedOne)
{
    harness::TempDir dir;
    struct Case {
        const char *text;
        int polygons; // -1: no mask
        int vertices[3];
    } cases[] = {
        {"", -1, {}},
        {"-3 3 0,0 1,0 0,1", -1, {}},
        {"2000000000 3 0,0 1,0 0,1", -1, {}},
        {"3 3 0,0 1,0 0,1", 3, {3, 0, 0}},                  // ends after the first polygon
        {"2 4 0,0 1,0", 2, {2, 0}},                          // ends inside a polygon
        {"2 -5 0,0 1,0 0,1 3 0,0 1,0 0,1", 2, {0, 0}},      // negative vertex count
        {"2 2000000000 0,0 1,0 3 0,0 1,0 0,1", 2, {0, 0}},  // absurd vertex count
        {"1 3 0,0 junk", 1, {1}},
    };
    // A bad polygon count yields no mask at all. Damage further on keeps the announced number of
    // polygons but stops the reading there: after the vertex count -5, the well-formed second
    // polygon also stays at 0 vertices.
    for (const Case &c : cases) {
        Mask mask = load(writeFile(dir, "mask", c.text));
        if (c.polygons < 0) {
            EXPECT_FALSE(mask) << c.text;
            continue;
        }
        ASSERT_TRUE(mask) << c.text;
        // This must stop the test on a mismatch, because the loop below indexes NumVertices up to
        // the expected count.
        ASSERT_EQ(mask->NumPolygons, c.polygons) << c.text;
        for (int p = 0; p < c.polygons; p++)
            EXPECT_EQ(mask->NumVertices[p], c.vertices[p]) << c.text << " polygon " << p;
    }
}

TEST(Viewmask, RelativeNamesAreLookedUpInTheFrameworkHomeFirst)
{
    // The name "half" exists in both directories with different vertex counts, 4 under the home
    // and 3 in the working directory, so the count tells which file was read.
    harness::TempDir home, work;
    mkdir((home.path() + "/etc").c_str(), 0755);
    writeFile(home, "etc/half", "1 4 0,0 0.5,0 0.5,1 0,1");
    writeFile(work, "half", "1 3 0,0 1,0 0,1");
    writeFile(work, "local", "1 3 0,0 1,0 0,1");
    const char *oldHome = getenv("CAVE_HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string savedHome = oldHome ? oldHome : "";
    setenv("CAVE_HOME", home.path().c_str(), 1);
    {
        harness::WorkingDirectory in(work.path());
        Mask fromHome = load("half");
        Mask fromWork = load("local");
        Mask missing = load("nowhere");
        Mask fifoLike = load("/dev/zero");
        ASSERT_TRUE(fromHome);
        EXPECT_EQ(fromHome->NumVertices[0], 4);
        ASSERT_TRUE(fromWork);
        EXPECT_EQ(fromWork->NumVertices[0], 3);
        EXPECT_FALSE(missing);
        EXPECT_FALSE(fifoLike);
    }
    // An unset variable differs from an empty one, so it is removed again instead of being set to
    // an empty string.
    if (oldHome)
        setenv("CAVE_HOME", savedHome.c_str(), 1);
    else
        unsetenv("CAVE_HOME");
}

} // namespace
