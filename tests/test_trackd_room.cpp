// The tracker daemon drives a real room: kavrel-trackd takes poses from a
// pipe, a framework program with a tracker process reads it and draws one
// windowed front wall, and the projection it draws with follows the head the
// daemon publishes.  A tracker reset asked by the program reaches the daemon.
// The run happens in a private /tmp: the tracker process writes its id to a
// fixed path there.
//
// The same room driven by the optical trackers' UDP stream (kavrel-trackd
// --udp) from a sender of the tests' own; and the daemon alone on that
// stream, read through its segments: untrusted datagrams, other senders,
// lost bodies, a silent stream.
#include "harness/child.h"
#include "harness/datagram.h"
#include "harness/harness.h"
#include "harness/trackstreamsender.h"
#include "../tools/trackd_segments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kDaemon = std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-trackd";
constexpr float kWallWidth = 10.0f; // the front wall of the default room, in feet

// One "view" line of the program: head, frustum, projection matrix elements.
struct View {
    float head[3];
    float frustum[6];
    float gl[3]; // elements 0, 8 and 9 of the loaded projection matrix
};

std::vector<View> views(const std::string &output)
{
    std::vector<View> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        View v;
        if (std::sscanf(line.c_str(), "view %f %f %f frustum %f %f %f %f %f %f gl %f %f %f", &v.head[0], &v.head[1],
                        &v.head[2], &v.frustum[0], &v.frustum[1], &v.frustum[2], &v.frustum[3], &v.frustum[4],
                        &v.frustum[5], &v.gl[0], &v.gl[1], &v.gl[2]) == 12)
            found.push_back(v);
    }
    return found;
}

bool near(float a, float b)
{
    return std::fabs(a - b) < 1e-3f;
}

// The view drawn once the head stands at the given room position.
bool waitForHead(const harness::FamilyRun &app, const float head[3], View *view)
{
    return harness::eventually([&] {
        for (const View &v : views(app.output()))
            if (near(v.head[0], head[0]) && near(v.head[1], head[1]) && near(v.head[2], head[2])) {
                *view = v;
                return true;
            }
        return false;
    }, 10.0);
}

// What a view must show: the projection loaded for drawing is the wall's
// frustum, and the frustum is the wall seen from the head.
std::string checkView(const View &v, const char *name)
{
    float l = v.frustum[0], r = v.frustum[1], b = v.frustum[2], t = v.frustum[3], n = v.frustum[4];
    std::ostringstream failures;
    if (!near(v.gl[0], 2 * n / (r - l)) || !near(v.gl[1], (r + l) / (r - l)) || !near(v.gl[2], (t + b) / (t - b)))
        failures << name << ": the loaded projection is not the wall's frustum\n";
    return failures.str();
}

// Moving the eye by d along the wall shifts the frustum's edges, measured
// in frustum widths, by -d over the wall's width.
std::string checkShift(const View &from, const View &to, const char *name)
{
    float width = from.frustum[1] - from.frustum[0], height = from.frustum[3] - from.frustum[2];
    float dx = to.head[0] - from.head[0], dy = to.head[1] - from.head[1];
    float shiftX = (to.frustum[0] - from.frustum[0]) / width, shiftY = (to.frustum[2] - from.frustum[2]) / height;
    std::ostringstream failures;
    if (!near(shiftX, -dx / kWallWidth) || !near(shiftY, -dy / kWallWidth))
        failures << name << ": frustum moved by " << shiftX << "," << shiftY << " widths for a head step of " << dx
                 << "," << dy << "\n";
    return failures.str();
}

class TrackerDaemonRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        HARNESS_REQUIRE_XVFB(xvfb);
    }

    // The daemon reading poses from a named pipe; returns the pipe's write
    // end, or -1.
    int startDaemon(const std::string &fifo, std::unique_ptr<harness::FamilyRun> *daemon) const
    {
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return -1;
        std::string command = "exec '" + kDaemon + "' --input --print-pid --tracker-key " +
                              std::to_string(trackerKey) + " --controller-key " + std::to_string(controllerKey) +
                              " < '" + fifo + "'";
        *daemon = std::make_unique<harness::FamilyRun>(std::vector<std::string>{"/bin/sh", "-c", command});
        int feed = -1;
        harness::eventually([&] { return (feed = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
        if (feed < 0 || !(*daemon)->waitForOutput(std::to_string((*daemon)->pid()) + "\n", 10.0))
            return -1;
        return feed;
    }

    std::unique_ptr<harness::FamilyRun> startProgram(const harness::TempDir &home) const
    {
        std::vector<std::string> argv = {harness::programPath("trackd_room_app"), "-trackerdaemonkey",
                                         std::to_string(trackerKey), "-controllerdaemonkey",
                                         std::to_string(controllerKey)};
        return std::make_unique<harness::FamilyRun>(
            argv, std::vector<std::string>{"DISPLAY=" + xvfb.display(), "HOME=" + home.path(),
                                           "CAVE_HOME=" + home.path()});
    }

    bool segmentsExist() const { return shmget(trackerKey, 0, 0) >= 0 || shmget(controllerKey, 0, 0) >= 0; }

    harness::Xvfb xvfb;
    const int trackerKey = harness::unusedSegmentKey();
    const int controllerKey = harness::unusedSegmentKey();
};

bool send(int feed, const std::string &lines)
{
    return write(feed, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
}

TEST_F(TrackerDaemonRoom, ProjectionFollowsTheHeadAndAResetReachesTheDaemon)
{
    std::string failure = harness::withPrivateTmp([&] {
        harness::TempDir dir, home;
        std::unique_ptr<harness::FamilyRun> daemon;
        int feed = startDaemon(dir.path() + "/poses", &daemon);
        if (feed < 0)
            return "the daemon did not start:\n" + (daemon ? daemon->output() : std::string());
        send(feed, "s 0 0 5 2 0 0 0\n");
        std::unique_ptr<harness::FamilyRun> app = startProgram(home);
        std::string failures;
        const float poses[][3] = {{0, 5, 2}, {2, 5, 2}, {2, 3.5f, 2}};
        View seen[3];
        for (int i = 0; i < 3 && failures.empty(); i++) {
            char line[64];
            std::snprintf(line, sizeof line, "s 0 %g %g %g 0 0 0\n", poses[i][0], poses[i][1], poses[i][2]);
            send(feed, line);
            if (!waitForHead(*app, poses[i], &seen[i]))
                failures += std::string("head never drawn at ") + line + app->output();
            else
                failures += checkView(seen[i], line);
        }
        if (failures.empty())
            failures += checkShift(seen[0], seen[1], "sideways") + checkShift(seen[1], seen[2], "down");

        send(feed, "b 0 1\n");
        if (!app->waitForOutput("CAVE tracking: Resetting tracker\n", 10.0) ||
            !daemon->waitForOutput("kavrel-trackd: tracker reset\n", 10.0))
            failures += "reset did not reach the daemon:\n" + app->output() + daemon->output();
        send(feed, "b 0 0\nb 1 1\n");
        int status = app->waitExit(15.0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures += "program status " + std::to_string(status) + "\n" + app->output();
        failures += app->leftovers();
        close(feed); // the daemon ends with its input
        if (daemon->waitExit(10.0) != 0)
            failures += "daemon did not end cleanly:\n" + daemon->output();
        failures += daemon->leftovers();
        if (segmentsExist())
            failures += "the daemon's segments are left\n";
        return failures;
    });
    if (failure == "SKIP")
        GTEST_SKIP() << "no private /tmp";
    EXPECT_EQ(failure, "");
}

// -------------------------------------------------------------------------
// The UDP stream

constexpr double kFeetPerMm = 1.0 / 304.8;

// The daemon on a loopback UDP port, with the given extra options; null
// when it did not say it is ready.
std::unique_ptr<harness::FamilyRun> startStreamDaemon(int port, int trackerKey, int controllerKey,
                                                      const std::vector<std::string> &extra = {})
{
    std::vector<std::string> argv = {kDaemon,        "--udp",         std::to_string(port),
                                      "--print-pid",  "--tracker-key", std::to_string(trackerKey),
                                      "--controller-key", std::to_string(controllerKey)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto daemon = std::make_unique<harness::FamilyRun>(argv);
    if (!daemon->waitForOutput(std::to_string(daemon->pid()) + "\n", 10.0))
        return nullptr;
    return daemon;
}

// A frame with body 0 at `head` (millimetres) and hand-held device 0 at
// `wand` with 3 buttons and 2 joystick axes.
harness::StreamFrame roomFrame(long number, const double head[3], const double wand[3], uint32_t buttons = 0,
                               double joyX = 0, double joyY = 0)
{
    harness::StreamFrame frame;
    frame.number = number;
    frame.bodies.resize(1);
    std::copy(head, head + 3, frame.bodies[0].position);
    frame.hands.resize(1);
    std::copy(wand, wand + 3, frame.hands[0].body.position);
    frame.hands[0].buttonCount = 3;
    frame.hands[0].buttonWords = {buttons};
    frame.hands[0].axes = {joyX, joyY};
    return frame;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        found++;
    return found;
}

// The wand pose line the program printed last, or false.
bool lastWand(const std::string &output, float pose[6])
{
    bool found = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        found |= std::sscanf(line.c_str(), "wand %f %f %f %f %f %f", &pose[0], &pose[1], &pose[2], &pose[3],
                             &pose[4], &pose[5]) == 6;
    return found;
}

// Ends the daemon with SIGTERM; what is wrong with its end, or "".
std::string stopDaemon(harness::FamilyRun &daemon, int trackerKey, int controllerKey)
{
    daemon.signal(SIGTERM);
    int status = daemon.waitExit(10.0);
    std::string failures;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
        failures += "daemon status " + std::to_string(status) + ":\n" + daemon.output();
    failures += daemon.leftovers();
    if (shmget(trackerKey, 0, 0) >= 0 || shmget(controllerKey, 0, 0) >= 0)
        failures += "the daemon's segments are left\n";
    return failures;
}

// Command lines the daemon refuses before it makes anything, each with its
// reason, and a map file whose entries raise the sensor count.
TEST(TrackerDaemonStreamOptions, BadCommandLinesAreRefusedAndAMapFileNamesSensors)
{
    const int trackerKey = harness::unusedSegmentKey(), controllerKey = harness::unusedSegmentKey();
    harness::TempDir dir;
    std::ofstream(dir.path() + "/map") << "# room 2\nhead=body:4   # the cap\n\n5=hand:1\n";
    std::ofstream(dir.path() + "/badmap") << "head=body:4\nwand=body\n";
    const struct {
        std::vector<std::string> options;
        const char *message;
    } refused[] = {
        {{"--udp", "5000", "--input"}, "--udp and --input exclude each other"},
        {{"--udp", "0"}, "--udp needs a number from 1 to 65535"},
        {{"--timeout", "3"}, "go with --udp"},
        {{"--udp", "5000", "--bind", "localhost"}, "--bind needs an IPv4 address, not \"localhost\""},
        {{"--udp", "5000", "--from", "::1"}, "--from needs an IPv4 address"},
        {{"--udp", "5000", "--units", "yards"}, "--units takes feet, inches, meters, centimeters or millimeters"},
        {{"--udp", "5000", "--map", "head=body:32"}, "is not from 0 to 31"},
        {{"--udp", "5000", "--map", "controller=body:0"}, "come from a hand-held device"},
        {{"--udp", "5000", "--map", "nose=body:0"}, "\"nose\" is not head, wand, controller or a sensor"},
        {{"--udp", "5000", "--map", "head=foot:1"}, "\"foot\" in \"head=foot:1\" is neither body nor hand"},
        {{"--udp", "5000", "--map", "head"}, "\"head\" is not TARGET=body:ID"},
        {{"--udp", "5000", "--map-file", dir.path() + "/badmap"}, "badmap line 2"},
        {{"--udp", "5000", "--map-file", dir.path() + "/none"}, "can't read the map file"},
        {{"--udp", "5000", "--map"}, "--map needs a value"},
    };
    for (const auto &line : refused) {
        std::vector<std::string> argv = {kDaemon, "--tracker-key", std::to_string(trackerKey), "--controller-key",
                                         std::to_string(controllerKey)};
        argv.insert(argv.end(), line.options.begin(), line.options.end());
        harness::FamilyRun daemon(argv);
        int status = daemon.waitExit(10.0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << line.message << ": " << daemon.output();
        EXPECT_NE(daemon.output().find(line.message), std::string::npos) << daemon.output();
        EXPECT_EQ(daemon.leftovers(), "");
    }

    int port = harness::freeLoopbackUdpPort();
    std::unique_ptr<harness::FamilyRun> daemon =
        startStreamDaemon(port, trackerKey, controllerKey, {"--map-file", dir.path() + "/map"});
    ASSERT_NE(daemon, nullptr);
    int id = shmget(trackerKey, 0, 0);
    void *base = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(base, reinterpret_cast<void *>(-1));
    EXPECT_EQ(static_cast<CAVE_TRACKD_TRACKER_ST *>(base)->NumSensors, 6u);
    // Hand-held device 1 drives sensor 5, body 4 the head.
    harness::StreamFrame frame;
    frame.bodies.resize(1);
    frame.bodies[0].id = 4;
    frame.bodies[0].position[0] = 304.8;
    frame.hands.resize(1);
    frame.hands[0].body.id = 1;
    frame.hands[0].body.position[0] = 609.6;
    harness::StreamSender(port).send(harness::streamDatagram(frame));
    const auto *sensors = reinterpret_cast<const volatile CAVE_SENSOR_ST *>(static_cast<char *>(base) +
                                                                            trackd::kSensorOffset);
    EXPECT_TRUE(harness::eventually([&] { return near(sensors[0].X, 1.0f) && near(sensors[5].X, 2.0f); }, 10.0))
        << daemon->output();
    shmdt(base);
    EXPECT_EQ(stopDaemon(*daemon, trackerKey, controllerKey), "");
}

// Waits for the program to end (wand button 2 was pressed), then ends the
// daemon; what is wrong with either end, or "".
std::string endRoom(harness::FamilyRun &app, harness::FamilyRun &daemon, int trackerKey, int controllerKey)
{
    std::string failures;
    int status = app.waitExit(15.0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failures += "program status " + std::to_string(status) + "\n" + app.output();
    failures += app.leftovers();
    return failures + stopDaemon(daemon, trackerKey, controllerKey);
}

TEST_F(TrackerDaemonRoom, UdpStreamDrivesTheProjectionTheWandAndTheController)
{
    std::string failure = harness::withPrivateTmp([&] {
        harness::TempDir home;
        int port = harness::freeLoopbackUdpPort();
        std::unique_ptr<harness::FamilyRun> daemon = startStreamDaemon(port, trackerKey, controllerKey);
        if (!daemon)
            return std::string("the daemon did not start");
        harness::StreamSender sender(port);
        const double heads[][3] = {{0, 1524, 609.6}, {609.6, 1524, 609.6}, {609.6, 1066.8, 609.6}};
        const double wand[3] = {304.8, 1219.2, -609.6};
        long number = 0;
        sender.send(harness::streamDatagram(roomFrame(number++, heads[0], wand)));
        std::unique_ptr<harness::FamilyRun> app = startProgram(home);
        std::string failures;
        View seen[3];
        for (int i = 0; i < 3 && failures.empty(); i++) {
            const float feet[3] = {static_cast<float>(heads[i][0] * kFeetPerMm),
                                   static_cast<float>(heads[i][1] * kFeetPerMm),
                                   static_cast<float>(heads[i][2] * kFeetPerMm)};
            sender.send(harness::streamDatagram(roomFrame(number++, heads[i], wand)));
            if (!waitForHead(*app, feet, &seen[i]))
                failures += "head never drawn at pose " + std::to_string(i) + ":\n" + app->output();
            else
                failures += checkView(seen[i], "stream pose");
        }
        if (failures.empty())
            failures += checkShift(seen[0], seen[1], "sideways") + checkShift(seen[1], seen[2], "down");

        // The wand turned a quarter about the vertical (columns x = -z,
        // y = y, z = x): azimuth 90 degrees.
        harness::StreamFrame turned = roomFrame(number++, heads[2], wand, 0, 0.5, -0.25);
        const double quarter[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
        std::copy(quarter, quarter + 9, turned.hands[0].body.rotation);
        sender.send(harness::streamDatagram(turned));
        float pose[6];
        const float expected[6] = {1, 4, -2, 90, 0, 0};
        if (!harness::eventually([&] {
                return lastWand(app->output(), pose) && near(pose[0], expected[0]) && near(pose[1], expected[1]) &&
                       near(pose[2], expected[2]) && std::fabs(pose[3] - expected[3]) < 0.01f &&
                       std::fabs(pose[4]) < 0.01f && std::fabs(pose[5]) < 0.01f;
            }, 10.0) ||
            !app->waitForOutput("joystick 0.5 -0.25\n", 10.0))
            failures += "the wand's pose and joystick did not arrive:\n" + app->output();

        // Button 3 (bit 2) down, then up: one edge each way.
        sender.send(harness::streamDatagram(roomFrame(number++, heads[2], wand, 4u)));
        if (!app->waitForOutput("button 3 change 1\n", 10.0))
            failures += "button 3 press not seen:\n" + app->output();
        sender.send(harness::streamDatagram(roomFrame(number++, heads[2], wand, 0u)));
        if (!app->waitForOutput("button 3 change -1\n", 10.0))
            failures += "button 3 release not seen:\n" + app->output();

        // Button 1 asks the framework for a reset, which reaches the daemon.
        sender.send(harness::streamDatagram(roomFrame(number++, heads[2], wand, 1u)));
        if (!app->waitForOutput("CAVE tracking: Resetting tracker\n", 10.0) ||
            !daemon->waitForOutput("kavrel-trackd: tracker reset\n", 10.0))
            failures += "reset did not reach the daemon:\n" + app->output() + daemon->output();
        sender.send(harness::streamDatagram(roomFrame(number++, heads[2], wand, 2u)));
        return failures + endRoom(*app, *daemon, trackerKey, controllerKey);
    });
    if (failure == "SKIP")
        GTEST_SKIP() << "no private /tmp";
    EXPECT_EQ(failure, "");
}

// What the daemon publishes by default: head and wand poses, 3 buttons and
// 2 valuators.
struct Published {
    float sensors[2][6];
    int32_t buttons[3];
    float valuators[2];
};

bool samePublished(const Published &a, const Published &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A Z-up tracking room (x right, y towards the front wall, z up, origin on
// the floor at the room's centre) placed by the lines tools/README.md gives:
// the head the stream places there is drawn where the room has it.
TEST_F(TrackerDaemonRoom, ZUpTrackingRoomIsAlignedByTheTransmitterKeywords)
{
    std::string failure = harness::withPrivateTmp([&] {
        harness::TempDir home;
        std::ofstream(home.path() + "/.caverc") << "transmitteroffset 0 0 0\n"
                                                   "transmitterrotationmatrix 1 0 0  0 0 -1  0 1 0\n";
        int port = harness::freeLoopbackUdpPort();
        std::unique_ptr<harness::FamilyRun> daemon = startStreamDaemon(port, trackerKey, controllerKey);
        if (!daemon)
            return std::string("the daemon did not start");
        harness::StreamSender sender(port);
        const double wand[3] = {0, 0, 0};
        // Tracker millimetres (x, y, z) and the room's feet (x, z up, -y).
        const double tracked[][3] = {{0, -609.6, 1524}, {609.6, 304.8, 1066.8}};
        const float room[][3] = {{0, 5, 2}, {2, 3.5f, -1}};
        std::unique_ptr<harness::FamilyRun> app = startProgram(home);
        std::string failures;
        for (int i = 0; i < 2; i++) {
            sender.send(harness::streamDatagram(roomFrame(i, tracked[i], wand)));
            View seen;
            if (!waitForHead(*app, room[i], &seen))
                failures += "head never drawn at room pose " + std::to_string(i) + ":\n" + app->output();
        }
        sender.send(harness::streamDatagram(roomFrame(2, tracked[1], wand, 2u)));
        return failures + endRoom(*app, *daemon, trackerKey, controllerKey);
    });
    if (failure == "SKIP")
        GTEST_SKIP() << "no private /tmp";
    EXPECT_EQ(failure, "");
}

size_t differingPixels(const harness::Image &a, const harness::Image &b)
{
    size_t count = 0;
    for (size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
        count += std::abs(a.rgb[i] - b.rgb[i]) + std::abs(a.rgb[i + 1] - b.rgb[i + 1]) +
                     std::abs(a.rgb[i + 2] - b.rgb[i + 2]) >
                 24;
    return count;
}

// The viewer in a one-wall room tracked by the stream: the wand's second
// button steps to rotation and the joystick held right turns the volume.
TEST_F(TrackerDaemonRoom, UdpStreamWandTurnsTheViewersVolume)
{
    std::string failure = harness::withPrivateTmp([&] {
        harness::TempDir home;
        std::ofstream(home.path() + "/.caverc")
            << "walls front\nwalldisplay front - window 256x256+0+0\ntrackertype daemon\ncontroller daemon\n"
               "trackerdaemonkey "
            << trackerKey << "\ncontrollerdaemonkey " << controllerKey << "\n";
        std::ofstream(home.path() + "/slab.raw", std::ios::binary) << std::string(64 * 64 * 16, static_cast<char>(120));
        int port = harness::freeLoopbackUdpPort();
        std::unique_ptr<harness::FamilyRun> daemon = startStreamDaemon(port, trackerKey, controllerKey);
        if (!daemon)
            return std::string("the daemon did not start");
        harness::StreamSender sender(port);
        const double head[3] = {0, 1524, 609.6}, wand[3] = {304.8, 1219.2, -609.6};
        long number = 0;
        sender.send(harness::streamDatagram(roomFrame(number++, head, wand)));
        harness::WorkingDirectory in(home.path());
        harness::FamilyRun viewer({std::string(KAVREL_BINARY_DIR) + "/kavrel", "slab.raw", "64", "64", "16", "8"},
                                  {"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
        unsigned long window = 0;
        if (!viewer.waitForOutput("Loading transfer function texture", 60) ||
            (window = harness::findWindow(xvfb.display(), "^0 front$")) == 0)
            return "the viewer did not start:\n" + viewer.output();
        // At rest once the picture shows and stays the same but for the
        // panel's frame rate.
        harness::Image atRest, blank = harness::captureWindow(xvfb.display(), window);
        std::fill(blank.rgb.begin(), blank.rgb.end(), 0);
        harness::eventually([&] {
            harness::Image before = harness::captureWindow(xvfb.display(), window);
            usleep(300000);
            atRest = harness::captureWindow(xvfb.display(), window);
            return differingPixels(blank, atRest) > 500 && differingPixels(before, atRest) < 200;
        }, 30.0);
        std::string failures;
        // Held together: the press makes one mode step however long it is
        // held, so no frame can miss it.
        sender.send(harness::streamDatagram(roomFrame(number++, head, wand, 2u, 1.0, 0)));
        harness::Image turned;
        if (!harness::eventually([&] {
                turned = harness::captureWindow(xvfb.display(), window);
                return differingPixels(atRest, turned) > 500;
            }, 30.0))
            failures += "the volume did not turn: " + std::to_string(differingPixels(atRest, turned)) +
                        " pixels differ\n" + viewer.output();
        sender.send(harness::streamDatagram(roomFrame(number++, head, wand, 0, 0, 0)));
        std::string xdotool = "DISPLAY=" + xvfb.display() + " xdotool ";
        std::string target = " --window " + std::to_string(window) + " Escape";
        harness::shell(xdotool + "keydown" + target + "; sleep 1.5; " + xdotool + "keyup" + target);
        int status = viewer.waitExit(20.0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures += "viewer status " + std::to_string(status) + "\n" + viewer.output();
        failures += viewer.leftovers();
        return failures + stopDaemon(*daemon, trackerKey, controllerKey);
    });
    if (failure == "SKIP")
        GTEST_SKIP() << "no private /tmp";
    EXPECT_EQ(failure, "");
}

// The daemon alone on the stream; the test reads its segments.
class TrackerDaemonStream : public ::testing::Test {
protected:

    void start(const std::vector<std::string> &extra = {})
    {
        daemon = startStreamDaemon(port, trackerKey, controllerKey, extra);
        ASSERT_NE(daemon, nullptr) << "the daemon did not start";
        trackerBase = attach(trackerKey);
        controllerBase = attach(controllerKey);
        ASSERT_NE(trackerBase, nullptr);
        ASSERT_NE(controllerBase, nullptr);
    }

    // Our attachments would keep the segments in the system's list.
    void detach()
    {
        for (char **base : {&trackerBase, &controllerBase})
            if (*base != nullptr)
                shmdt(*base);
        trackerBase = controllerBase = nullptr;
    }

    // Ends the daemon; what is wrong with its end, or "".
    std::string finish()
    {
        detach();
        ended = true;
        return stopDaemon(*daemon, trackerKey, controllerKey);
    }

    void TearDown() override
    {
        detach();
        if (daemon && !ended) {
            EXPECT_EQ(finish(), "");
        }
    }

    static char *attach(int key)
    {
        int id = shmget(key, 0, 0);
        void *base = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, SHM_RDONLY);
        return base == reinterpret_cast<void *>(-1) ? nullptr : static_cast<char *>(base);
    }

    Published published() const
    {
        Published now = {};
        for (int i = 0; i < 2; i++) {
            CAVE_SENSOR_ST record;
            std::memcpy(&record, trackerBase + trackd::kSensorOffset + i * sizeof record, sizeof record);
            const float pose[6] = {record.X, record.Y, record.Z, record.Azimuth, record.Elevation, record.Roll};
            std::copy(pose, pose + 6, now.sensors[i]);
        }
        std::memcpy(now.buttons, controllerBase + trackd::kButtonOffset, sizeof now.buttons);
        std::memcpy(now.valuators, controllerBase + trackd::valuatorOffset(3), sizeof now.valuators);
        return now;
    }

    // Waits until the head (sensor 0) stands at `x` feet.
    bool waitForHeadX(float x) const
    {
        return harness::eventually([&] { return near(published().sensors[0][0], x); }, 10.0);
    }

    const int trackerKey = harness::unusedSegmentKey();
    const int controllerKey = harness::unusedSegmentKey();
    const int port = harness::freeLoopbackUdpPort();
    std::unique_ptr<harness::FamilyRun> daemon;
    char *trackerBase = nullptr;
    char *controllerBase = nullptr;
    bool ended = false;
};

// Each faulty line follows a sound line that, were the datagram taken in
// part, would move a sensor and press the buttons.
const char kPoisonBody[] = "6d 1 [0 1][9999 9999 9999][1 0 0 0 1 0 0 0 1]\r\n";
const char kPoisonHand[] = "6df2 1 1 [0 1 3 2][9999 9999 9999][1 0 0 0 1 0 0 0 1][7 1 1]\r\n";
const char kRotation[] = "[1 0 0 0 1 0 0 0 1]";

std::vector<std::string> faultyDatagrams()
{
    std::string tooLarge = std::string("fr 1\r\n") + kPoisonBody;
    while (tooLarge.size() <= 8192)
        tooLarge += "3d 1 [0 1][1 2 3]\r\n";
    std::string manyAxes = std::string(kPoisonBody) + "6df2 1 1 [0 1 0 33][0 0 0]" + kRotation + "[";
    for (int i = 0; i < 33; i++)
        manyAxes += i ? " 0" : "0";
    return {
        tooLarge,
        std::string(kPoisonHand) + "6d 1 [0 1][1 2 3]\r\n",                                     // block missing
        std::string(kPoisonHand) + "6d 1 [0 1][1 2 3]" + kRotation + " [1 1][1 2 3]" + kRotation + "\r\n", // count
        std::string(kPoisonHand) + "6d 1 [0 1][nan 2 3]" + kRotation + "\r\n",                 // not finite
        std::string(kPoisonBody) + "6df2 1 1 [0 1 33 0][0 0 0]" + kRotation + "[0 0]\r\n",     // buttons
        manyAxes + "]\r\n",                                                                    // axes
        std::string(kPoisonHand) + "6d 1 [32 1][1 2 3]" + kRotation + "\r\n",                  // id
    };
}

TEST_F(TrackerDaemonStream, FaultyDatagramsAmongSoundOnesChangeNothingAndAreSaidOncePerKind)
{
    start();
    harness::StreamSender sender(port);
    const double head[3] = {304.8, 1524, 0}, wand[3] = {0, 914.4, -304.8};
    ASSERT_TRUE(sender.send(harness::streamDatagram(roomFrame(1, head, wand, 1u, 0.25, -0.5))));
    ASSERT_TRUE(waitForHeadX(1.0f)) << daemon->output();
    Published before = published();
    EXPECT_EQ(before.buttons[0], 1);
    EXPECT_EQ(before.buttons[2], 0);
    EXPECT_FLOAT_EQ(before.valuators[1], -0.5f);

    // Each kind once: a warning each, and the records as they were.
    const std::string warning = "kavrel-trackd: dropped a datagram from 127.0.0.1:";
    std::vector<std::string> faulty = faultyDatagrams();
    for (const std::string &datagram : faulty)
        ASSERT_TRUE(sender.send(datagram));
    ASSERT_TRUE(harness::eventually([&] { return count(daemon->output(), warning) >= faulty.size(); }, 10.0))
        << daemon->output();
    EXPECT_TRUE(samePublished(published(), before)) << "a faulty datagram changed the records";

    // Each kind again, then a sound frame: once it is published, all were
    // taken, silently.
    for (const std::string &datagram : faulty)
        ASSERT_TRUE(sender.send(datagram));
    const double movedHead[3] = {609.6, 1524, 0};
    ASSERT_TRUE(sender.send(harness::streamDatagram(roomFrame(2, movedHead, wand, 1u, 0.25, -0.5))));
    ASSERT_TRUE(waitForHeadX(2.0f)) << daemon->output();
    Published after = published();
    after.sensors[0][0] = before.sensors[0][0];
    EXPECT_TRUE(samePublished(after, before)) << "a faulty datagram changed the records";
    EXPECT_EQ(count(daemon->output(), warning), faulty.size()) << daemon->output();
    EXPECT_EQ(finish(), "");
    EXPECT_NE(daemon->output().find("2 tracking frames published, 14 datagrams dropped"), std::string::npos)
        << daemon->output();
}

TEST_F(TrackerDaemonStream, OnlyTheNamedSenderIsTaken)
{
    start({"--from", "127.0.0.1"});
    harness::StreamSender named(port), stranger(port, "127.0.0.2");
    ASSERT_TRUE(named.ready() && stranger.ready());
    const double head[3] = {304.8, 1524, 0}, wand[3] = {0, 0, 0}, elsewhere[3] = {3048, 3048, 3048};
    ASSERT_TRUE(named.send(harness::streamDatagram(roomFrame(1, head, wand))));
    ASSERT_TRUE(waitForHeadX(1.0f)) << daemon->output();
    Published before = published();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(stranger.send(harness::streamDatagram(roomFrame(2, elsewhere, elsewhere, 7u))));
    ASSERT_TRUE(daemon->waitForOutput("kavrel-trackd: ignoring datagrams from 127.0.0.2:", 10.0)) << daemon->output();
    const double movedHead[3] = {609.6, 1524, 0};
    ASSERT_TRUE(named.send(harness::streamDatagram(roomFrame(3, movedHead, wand))));
    ASSERT_TRUE(waitForHeadX(2.0f)) << daemon->output();
    Published after = published();
    after.sensors[0][0] = before.sensors[0][0];
    EXPECT_TRUE(samePublished(after, before)) << "the other sender's frame reached the records";
    EXPECT_EQ(count(daemon->output(), "ignoring datagrams from"), 1u) << daemon->output();
    EXPECT_EQ(finish(), "");
    EXPECT_NE(daemon->output().find("2 tracking frames published, 0 datagrams dropped, 3 from other senders ignored"),
              std::string::npos)
        << daemon->output();
}

// A body that goes and comes back, a stream that falls silent and resumes,
// then stays silent until --timeout ends the daemon with nothing left.
TEST_F(TrackerDaemonStream, LostBodiesAndASilentStreamAreSaidOnceAndTheTimeoutEndsTheDaemon)
{
    start({"--timeout", "3", "--map", "head=body:2"});
    harness::StreamSender sender(port);
    harness::StreamFrame frame;
    frame.bodies.resize(1);
    frame.bodies[0].id = 2;
    frame.bodies[0].position[0] = 304.8;
    ASSERT_TRUE(sender.send(harness::streamDatagram(frame)));
    ASSERT_TRUE(waitForHeadX(1.0f)) << daemon->output();

    // Listed with a quality below 0, then left out: not tracked, pose kept.
    // The wand moves in each frame, so the test sees when it was taken.
    frame.hands.resize(1);
    frame.bodies[0].quality = -1;
    frame.bodies[0].position[0] = 3048;
    frame.hands[0].body.position[0] = 304.8;
    ASSERT_TRUE(sender.send(harness::streamDatagram(frame)));
    harness::StreamFrame bodyLeftOut = frame;
    bodyLeftOut.bodies.clear();
    bodyLeftOut.hands[0].body.position[0] = 609.6;
    ASSERT_TRUE(sender.send(harness::streamDatagram(bodyLeftOut)));
    ASSERT_TRUE(harness::eventually([&] { return near(published().sensors[1][0], 2.0f); }, 10.0)) << daemon->output();
    EXPECT_TRUE(near(published().sensors[0][0], 1.0f)) << "the last pose was not kept";
    ASSERT_TRUE(daemon->waitForOutput("kavrel-trackd: body 2 (sensor 0) is not tracked; keeping its last pose\n",
                                      10.0))
        << daemon->output();
    frame.bodies[0].quality = 1;
    frame.bodies[0].position[0] = 609.6;
    ASSERT_TRUE(sender.send(harness::streamDatagram(frame)));
    ASSERT_TRUE(waitForHeadX(2.0f)) << daemon->output();
    ASSERT_TRUE(daemon->waitForOutput("kavrel-trackd: body 2 (sensor 0) is tracked again\n", 10.0));

    ASSERT_TRUE(daemon->waitForOutput("kavrel-trackd: no tracking frame for a second; keeping the last one\n", 10.0));
    ASSERT_TRUE(sender.send(harness::streamDatagram(frame)));
    ASSERT_TRUE(daemon->waitForOutput("kavrel-trackd: the tracking stream resumed\n", 10.0));
    detach();
    ended = true;
    int status = daemon->waitExit(harness::timeLimit(15.0));
    EXPECT_EQ(status, 0) << daemon->output();
    std::string output = daemon->output();
    EXPECT_NE(output.find("kavrel-trackd: no tracking frame for 3 s; ending\n"), std::string::npos) << output;
    EXPECT_EQ(count(output, "body 2 (sensor 0) is not tracked"), 1u) << output;
    EXPECT_EQ(count(output, "body 2 (sensor 0) is tracked again"), 1u) << output;
    // Each silence said once: ended by a resumption, or the last one.
    EXPECT_EQ(count(output, "no tracking frame for a second"), count(output, "the tracking stream resumed") + 1)
        << output;
    EXPECT_EQ(daemon->leftovers(), "");
    EXPECT_FALSE(shmget(trackerKey, 0, 0) >= 0 || shmget(controllerKey, 0, 0) >= 0) << "the segments are left";
}

} // namespace
