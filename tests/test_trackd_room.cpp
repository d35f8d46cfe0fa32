// The tracker daemon drives a real room: kavrel-trackd takes poses from a
// pipe, a framework program with a tracker process reads it and draws one
// windowed front wall, and the projection it draws with follows the head the
// daemon publishes.  A tracker reset asked by the program reaches the daemon.
// The run happens in a private /tmp: the tracker process writes its id to a
// fixed path there.
#include "harness/child.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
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

} // namespace
