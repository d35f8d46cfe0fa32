// Whole framework families on a virtual X server: windows per pipe, frames
// drawn in step, the projected scene on screen, resizing, view masks, keys
// reaching the application, and the way out (Escape, a killed display
// process) leaving nothing behind.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sys/wait.h>

namespace {

using harness::FamilyRun;

// A virtual X server and an empty framework home, so the room is what the
// test writes into $HOME/.caverc (or the built-in simulator room).
class DisplayFamily : public ::testing::Test {
protected:
    void SetUp() override
    {
        HARNESS_REQUIRE_XVFB(xvfb);
    }

    void writeRoom(const std::string &lines)
    {
        std::ofstream(home.path() + "/.caverc") << lines;
    }

    std::vector<std::string> env() const
    {
        return {"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()};
    }

    // Holds the key down for a few frames, as a person does: the device
    // snapshot is taken once per frame, so a press and its release read in
    // the same frame would never show.
    void pressKey(unsigned long window, const char *key)
    {
        std::string xdotool = "DISPLAY=" + xvfb.display() + " xdotool ";
        std::string target = " --window " + std::to_string(window) + " " + key;
        harness::shell(xdotool + "keydown" + target + "; sleep 0.3; " + xdotool + "keyup" + target);
    }

    harness::Xvfb xvfb;
    harness::TempDir home;
};

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// "frame pipe=P n=N" lines in output order.
std::vector<std::pair<int, int>> frameLines(const std::string &output)
{
    std::vector<std::pair<int, int>> frames;
    std::regex line("frame pipe=(\\d+) n=(\\d+)");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        frames.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return frames;
}

// Pixel position of a room point seen from an eye looking down -z through a
// frustum (left, right, bottom, top, near), in a window of the given size.
std::pair<int, int> project(const float eye[3], const float point[3], const float frustum[5], int width,
                            int height)
{
    float depth = eye[2] - point[2];
    float xNear = frustum[4] * (point[0] - eye[0]) / depth;
    float yNear = frustum[4] * (point[1] - eye[1]) / depth;
    float column = (xNear - frustum[0]) / (frustum[1] - frustum[0]) * width;
    float rowFromBottom = (yNear - frustum[2]) / (frustum[3] - frustum[2]) * height;
    return {static_cast<int>(column), height - 1 - static_cast<int>(rowFromBottom)};
}

TEST_F(DisplayFamily, DefaultRoomShowsTheSceneWhereTheProjectionPutsIt)
{
    FamilyRun run({harness::examplePath("room_scene")}, env());
    unsigned long window = harness::findWindow(xvfb.display(), "^0 simulator$");
    ASSERT_NE(window, 0u) << run.output();
    ASSERT_TRUE(run.waitForOutput("CAVE Initialization successful", 10)) << run.output();
    // The simulator's own wand and room outline are drawn over the scene;
    // their keys take them away.
    pressKey(window, "w");
    pressKey(window, "Insert");
    usleep(300000); // a few frames
    harness::Image image = harness::captureWindow(xvfb.display(), window);
    ASSERT_EQ(image.width, 512);
    ASSERT_EQ(image.height, 512);

    // Simulator view of the default room: the simulated head starts at
    // (0, 6, 0) looking down -z at a virtual screen 7.5 high at distance 2,
    // near plane 0.1, as wide as the square window makes it.
    const float eye[3] = {0.0f, 6.0f, 0.0f};
    const float frustum[5] = {-0.1875f, 0.1875f, -0.1875f, 0.1875f, 0.1f};
    const float frontFaceCentre[3] = {1.5f, 5.5f, -2.0f};
    const float leftFaceCentre[3] = {0.5f, 5.5f, -3.0f};
    auto [fx, fy] = project(eye, frontFaceCentre, frustum, 512, 512);
    auto [lx, ly] = project(eye, leftFaceCentre, frustum, 512, 512);
    EXPECT_EQ(image.pixel(fx, fy), 0xff0000u) << "front face at " << fx << "," << fy;
    EXPECT_EQ(image.pixel(lx, ly), 0x0000ffu) << "left face at " << lx << "," << ly;
    // Up and to the left nothing is drawn; mirrored across the view axis
    // from the cube there is no cube.
    EXPECT_EQ(image.pixel(20, 20), 0x000000u);
    EXPECT_EQ(image.pixel(511 - fx, fy), 0x000000u);

    pressKey(window, "Escape");
    int status = run.waitExit(10);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = run.output();
    EXPECT_EQ(count(out, "CAVE pipe #0 (simulator) started: PID="), 1) << out;
    EXPECT_EQ(count(out, "CAVE child exiting (process"), 1) << out;
    EXPECT_EQ(run.leftovers(), "");
}

const char *kThreeWindowedWalls = "walls front left floor\n"
                                  "walldisplay front - window\n"
                                  "walldisplay left - window\n"
                                  "walldisplay floor - window\n"
                                  "walleyes front left\n"
                                  "walleyes left left\n"
                                  "walleyes floor left\n";

TEST_F(DisplayFamily, ThreeWindowedWallsDrawEveryFrameInStep)
{
    writeRoom(std::string(kThreeWindowedWalls) + "wallinitcommand left echo left is starting\n"
                                                 "wallexitcommand floor echo floor has ended\n");
    FamilyRun run({harness::programPath("display_app"), "30"}, env());
    int status = run.waitExit(30);
    std::string out = run.output();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    EXPECT_EQ(count(out, "CAVE pipe #0 (front) started"), 1) << out;
    EXPECT_EQ(count(out, "CAVE pipe #1 (left) started"), 1) << out;
    EXPECT_EQ(count(out, "CAVE pipe #2 (floor) started"), 1) << out;
    // A pipe's init commands finish before the next pipe starts; exit
    // commands run as the display process ends.
    // (Other processes' lines may come between a command and its output.)
    size_t initCommand = out.find("CAVE: running command \"echo left is starting\"\n");
    size_t initOutput = out.find("left is starting\n", initCommand + 1);
    ASSERT_NE(initCommand, std::string::npos) << out;
    EXPECT_LT(initOutput, out.find("CAVE pipe #2 (floor) started")) << out;
    size_t exitCommand = out.find("CAVE: running command \"echo floor has ended\"\n");
    ASSERT_NE(exitCommand, std::string::npos) << out;
    EXPECT_GT(exitCommand, out.find("CAVE EXITING")) << out;
    EXPECT_NE(out.find("floor has ended\n", exitCommand + 1), std::string::npos) << out;
    for (int pipe = 0; pipe < 3; pipe++)
        EXPECT_EQ(count(out, "draw pipe=" + std::to_string(pipe) + " wall=" +
                                 std::to_string(pipe == 0 ? 1 : pipe == 1 ? 4 : 2) +
                                 " eye=3 n=0 viewport=0,0,512x512"),
                  1)
            << out;

    // Every pipe runs frame n exactly once, and no pipe starts frame n + 1
    // before all of them have run frame n.
    std::map<int, int> lastOf;
    std::map<int, int> pipesInFrame;
    int highestStarted = 0;
    for (auto [pipe, n] : frameLines(out)) {
        if (lastOf.count(pipe))
            EXPECT_EQ(n, lastOf[pipe] + 1) << "pipe " << pipe;
        else
            EXPECT_EQ(n, 0) << "pipe " << pipe;
        lastOf[pipe] = n;
        if (n > highestStarted) {
            EXPECT_EQ(pipesInFrame[highestStarted], 3) << "frame " << n << " began early";
            highestStarted = n;
        }
        pipesInFrame[n]++;
    }
    EXPECT_GE(highestStarted, 29);
    EXPECT_EQ(count(out, "CAVE child exiting (process"), 3) << out;
    EXPECT_EQ(run.leftovers(), "");
}

TEST_F(DisplayFamily, ThreeWindowedWallsOpenThreeWindowsOf512)
{
    writeRoom(kThreeWindowedWalls);
    FamilyRun run({harness::programPath("display_app"), "0"}, env());
    for (const char *title : {"^0 front$", "^1 left$", "^2 floor$"}) {
        unsigned long window = harness::findWindow(xvfb.display(), title);
        ASSERT_NE(window, 0u) << title << run.output();
        std::string info = harness::shell("xwininfo -display " + xvfb.display() + " -id " + std::to_string(window));
        EXPECT_NE(info.find("Width: 512"), std::string::npos) << info;
        EXPECT_NE(info.find("Height: 512"), std::string::npos) << info;
    }
    run.signal(SIGTERM);
    run.waitExit(10);
    EXPECT_EQ(run.leftovers(), "");
}

TEST_F(DisplayFamily, StereoRoomRunsOnAMonoscopicVisual)
{
    writeRoom("walls front left\n"
              "walldisplay front - window\n"
              "walldisplay left - window\n"
              "walleyes front both\n"
              "walleyes left both\n"
              "displaymode stereo\n"
              "stereobuffer y\n");
    FamilyRun run({harness::programPath("display_app"), "10"}, env());
    int status = run.waitExit(30);
    std::string out = run.output();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(count(out, "CAVE Warning: Failed to get requested visual; switching to monoscopic\n"), 2) << out;
    for (const char *channel : {"wall=1 eye=3", "wall=1 eye=4", "wall=4 eye=3", "wall=4 eye=4"})
        EXPECT_EQ(count(out, channel), 1) << channel << "\n" << out;
    EXPECT_EQ(run.leftovers(), "");
}

TEST_F(DisplayFamily, ResizedWindowChangesTheViewportAtTheNextFrame)
{
    FamilyRun run({harness::programPath("display_app"), "0"}, env());
    unsigned long window = harness::findWindow(xvfb.display(), "^0 simulator$");
    ASSERT_NE(window, 0u) << run.output();
    ASSERT_TRUE(run.waitForOutput("viewport=0,0,512x512", 10)) << run.output();
    harness::shell("DISPLAY=" + xvfb.display() + " xdotool windowsize " + std::to_string(window) + " 300 200");
    EXPECT_TRUE(run.waitForOutput("viewport=0,0,300x200", 10)) << run.output();
    pressKey(window, "Escape");
    EXPECT_TRUE(run.waitForOutput("escape seen", 10)) << run.output();
    run.waitExit(10);
    EXPECT_EQ(run.leftovers(), "");
}

TEST_F(DisplayFamily, ViewMaskBlacksOutItsPolygons)
{
    std::ofstream(home.path() + "/lefthalf") << "1 4 0,0 0.5,0 0.5,1 0,1\n";
    writeRoom("walls front\n"
              "walldisplay front - window\n"
              "viewportmask front both " + home.path() + "/lefthalf\n");
    FamilyRun run({harness::programPath("display_app"), "0"}, env());
    unsigned long window = harness::findWindow(xvfb.display(), "^0 front$");
    ASSERT_NE(window, 0u) << run.output();
    ASSERT_TRUE(run.waitForOutput("viewport=0,0,512x512", 10)) << run.output();
    usleep(300000);
    harness::Image image = harness::captureWindow(xvfb.display(), window);
    ASSERT_FALSE(image.empty());
    for (int y : {10, 256, 500}) {
        EXPECT_EQ(image.pixel(10, y), 0x000000u) << y;
        EXPECT_EQ(image.pixel(250, y), 0x000000u) << y;
        EXPECT_EQ(image.pixel(262, y), 0x00ff00u) << y;
        EXPECT_EQ(image.pixel(500, y), 0x00ff00u) << y;
    }
    pressKey(window, "Escape");
    run.waitExit(10);
    EXPECT_EQ(run.leftovers(), "");
}

TEST_F(DisplayFamily, KilledDisplayProcessHaltsTheFamily)
{
    writeRoom(kThreeWindowedWalls);
    FamilyRun run({harness::programPath("display_app"), "0"}, env());
    ASSERT_TRUE(run.waitForOutput("frame pipe=2 n=5", 20)) << run.output();
    std::smatch match;
    std::string out = run.output();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("CAVE pipe #1 \\(left\\) started: PID=(\\d+)")));
    pid_t victim = std::stoi(match[1]);
    kill(victim, SIGKILL);

    int status = run.waitExit(2.0);
    out = run.output();
    ASSERT_NE(status, -1) << "still running 2 s after a display process died\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("CAVE ERROR: the display process of pipe 1 (PID=" + std::to_string(victim) +
                       ") ended unexpectedly; halting"),
              std::string::npos)
        << out;
    EXPECT_EQ(run.leftovers(), "");
}

// A pipe's window destroyed under the running family, whether it belongs to
// the master display process (which reads its events) or to another one,
// ends the family once: one message naming the pipe, status 1, nothing left
// and no stream of errors.
TEST_F(DisplayFamily, DestroyedWindowEndsTheFamily)
{
    writeRoom(kThreeWindowedWalls);
    const struct {
        int pipe;
        const char *title;
    } cases[] = {{0, "^0 front$"}, {2, "^2 floor$"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        FamilyRun run({harness::programPath("display_app"), "0"}, env());
        ASSERT_TRUE(run.waitForOutput("frame pipe=2 n=5", 20)) << run.output();
        unsigned long window = harness::findWindow(xvfb.display(), c.title);
        ASSERT_NE(window, 0u) << run.output();
        size_t before = run.output().size();
        harness::shell("DISPLAY=" + xvfb.display() + " xdotool windowclose " + std::to_string(window));

        const double limit = harness::timeLimit(5.0);
        int status = run.waitExit(limit);
        std::string out = run.output();
        std::string since = out.substr(before, 4000);
        ASSERT_NE(status, -1) << "still running " << limit << " s after a window was destroyed\n" << since;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
        EXPECT_EQ(count(out, "lost the window"), 1) << out;
        EXPECT_EQ(count(out, "CAVE ERROR (CAVECreateWindow): lost the window of pipe " + std::to_string(c.pipe) + ": "),
                  1)
            << out;
        EXPECT_LT(out.size() - before, 4096u) << since;
        EXPECT_EQ(run.leftovers(), "");
    }
}

// A window the server refuses ends the family at start-up with one message
// naming the pipe's window, the call and the reason.  Which call the server
// refuses for a window far larger than the screen depends on the server and
// the GL driver; a size beyond what X can carry is refused before any call.
TEST_F(DisplayFamily, RefusedWindowEndsTheFamily)
{
    const char *call = "(XCreateColormap|XCreateWindow|glXCreateContext|glXMakeCurrent|glXSwapBuffers)";
    const struct {
        const char *size;
        std::string message;
    } cases[] = {
        {"40000x40000",
         "CAVE ERROR \\(CAVECreateWindow\\): window 40000x40000\\+0\\+0 of pipe 0: " + std::string(call) + ": Bad\\w+ "
         "\\([^\n]*\\), request code \\d+\n"},
        {"70000x600",
         "CAVE ERROR \\(CAVECreateWindow\\): window 70000x600\\+0\\+0 of pipe 0: XCreateWindow: an X window is "
         "at most 65535 pixels wide and high\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        writeRoom(std::string("walls simulator\nwalldisplay simulator - window ") + c.size + "+0+0\n");
        FamilyRun run({harness::programPath("display_app"), "0"}, env());
        int status = run.waitExit(10.0);
        std::string out = run.output();
        ASSERT_NE(status, -1) << "still running with a refused window\n" << out.substr(0, 4000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
        std::smatch match;
        EXPECT_TRUE(std::regex_search(out, match, std::regex(c.message))) << out;
        EXPECT_EQ(count(out, "CAVE ERROR (CAVECreateWindow)"), 1) << out;
        EXPECT_EQ(out.find("CAVE ERROR (X)"), std::string::npos) << out;
        EXPECT_EQ(run.leftovers(), "");
    }
}

TEST(DisplayFamilyServer, LosingTheXServerEndsTheWholeFamily)
{
    auto server = std::make_unique<harness::Xvfb>();
    HARNESS_REQUIRE_XVFB(*server);
    harness::TempDir home;
    std::ofstream(home.path() + "/.caverc") << kThreeWindowedWalls;
    FamilyRun run({harness::programPath("display_app"), "0"},
                  {"DISPLAY=" + server->display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("frame pipe=2 n=5", 20)) << run.output();
    server.reset();

    int status = run.waitExit(5.0);
    std::string out = run.output();
    ASSERT_NE(status, -1) << "the application still runs without its X server\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("CAVE ERROR (CAVEInitXDisplay): lost the connection to X display"), std::string::npos) << out;
    EXPECT_NE(out.find("ended unexpectedly; halting"), std::string::npos) << out;
    EXPECT_EQ(run.leftovers(), "");
}

} // namespace
