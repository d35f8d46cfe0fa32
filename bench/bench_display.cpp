// Display costs: the frame rate of the room scene example in one 1024x768
// window against a plain Xlib/GLX program that only clears and swaps a
// window of the same size (measured in the same run); the same for a
// framework application whose display callback only clears, which is the
// framework's own share; and the per-frame cost of the framework's
// synchronisation between three display processes (two barriers and the
// master's between-frame update).
//
// Uses the X display in DISPLAY, or starts a virtual server (Xvfb) for the
// run when there is none.
#include "bench/common/measure.h"
#include "cave/cave.display.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.pipes.h"
#include "harness/child.h"
#include "harness/xserver.h"

#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 768;
constexpr double kMeasureSeconds = 2.0;
// Frame rates on a shared software renderer swing from one run to the next
// (the X server, the renderer's threads and the program share two cores), so
// both programs run this many times, alternating; the medians compare, and
// so do the best runs (each program undisturbed by the machine's other work).
constexpr int kRounds = 7;

// ---------------------------------------------------------------------------
// The plain program: clear and swap

double clearAndSwapFramesPerSecond(double seconds)
{
    return bench::plainFramesPerSecond(
        kWindowWidth, kWindowHeight, seconds, [] {}, [] { glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT); });
}

// ---------------------------------------------------------------------------
// The example in a 1024x768 window of its own

// Runs the room scene example in its measuring mode, with a room of one
// simulator window of the benchmark's size; its frames per second.
double exampleFramesPerSecond(double seconds)
{
    char home[] = "/tmp/kavrel-bench-XXXXXX";
    if (!mkdtemp(home))
        return 0.0;
    std::string caverc = std::string(home) + "/.caverc";
    std::ofstream room(caverc);
    for (char **line = bench::simulatorWindowRoom(); *line; line++)
        room << *line << "\n";
    room.close();
    std::string command = "HOME=" + std::string(home) + " CAVE_HOME=" + home + " " KAVREL_BINARY_DIR
                          "/examples/room_scene " + std::to_string(seconds) + " 2>&1";
    FILE *output = popen(command.c_str(), "r");
    double rate = 0.0;
    char line[512];
    while (output && fgets(line, sizeof line, output)) {
        int frames;
        float elapsed, perSecond;
        if (sscanf(line, "%d frames in %f s: %f frames per second", &frames, &elapsed, &perSecond) == 3)
            rate = perSecond;
    }
    if (output)
        pclose(output);
    unlink(caverc.c_str());
    rmdir(home);
    return rate;
}

double plainFramesPerSecondInChild(double seconds)
{
    return harness::numberFromChild([seconds](const auto &report) { report(clearAndSwapFramesPerSecond(seconds)); });
}

// ---------------------------------------------------------------------------
// A framework application that only clears, in a process of its own

void clearOnly()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

double clearingFrameworkFramesPerSecond(double seconds)
{
    return harness::numberFromChild([seconds](const auto &report) {
        bench::silenceOutput();
        CAVEConfigure(nullptr, nullptr, bench::simulatorWindowRoom());
        CAVEDisplay(clearOnly, 0);
        CAVEInit();
        report(bench::frameworkFramesPerSecond(seconds));
        CAVEExit();
    });
}

// Alternates the plain program with `framework`, kRounds times each, and
// reports the medians, their ratio and the ratio of the best runs.
void compareWithPlainProgram(benchmark::State &state, double (*framework)(double))
{
    if (harness::displayForRun().empty()) {
        state.SkipWithError("no X display and no Xvfb");
        return;
    }
    std::vector<double> plainRates, frameworkRates;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; round++) {
            plainRates.push_back(plainFramesPerSecondInChild(kMeasureSeconds));
            frameworkRates.push_back(framework(kMeasureSeconds));
        }
    }
    double plain = bench::median(plainRates), measured = bench::median(frameworkRates);
    double bestPlain = *std::max_element(plainRates.begin(), plainRates.end());
    double bestMeasured = *std::max_element(frameworkRates.begin(), frameworkRates.end());
    state.counters["plain_fps"] = plain;
    state.counters["fps"] = measured;
    state.counters["ratio"] = plain > 0.0 ? measured / plain : 0.0;
    state.counters["best_ratio"] = bestPlain > 0.0 ? bestMeasured / bestPlain : 0.0;
}

void BM_ExampleFrameRateAgainstPlainProgram(benchmark::State &state)
{
    compareWithPlainProgram(state, exampleFramesPerSecond);
}
BENCHMARK(BM_ExampleFrameRateAgainstPlainProgram)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ClearingFrameworkAgainstPlainProgram(benchmark::State &state)
{
    compareWithPlainProgram(state, clearingFrameworkFramesPerSecond);
}
BENCHMARK(BM_ClearingFrameworkAgainstPlainProgram)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// Synchronisation of three display processes

char *noWalls[] = {const_cast<char *>("walls"), nullptr};
CAVE_PIPE_ST pipes[3];

// The frame loop of a display process without drawing: the frame barrier,
// the draw barrier, and the master's update.
void syncFrames(int pipe, long frames)
{
    CAVEptr->Process->Type = CAVE_DISPLAY_PROCESS;
    CAVEptr->CurrentPipe = &pipes[pipe];
    CAVE_SHARED_ST *shared = CAVEptr->Shared;
    for (long f = 0; f < frames; f++) {
        CAVEipcBarrier(CAVEptr, shared->FrameBarrier, 3);
        CAVEipcBarrier(CAVEptr, shared->DrawBarrier, 3);
        CAVEUpdateSharedMem();
    }
}

void BM_FrameSynchronisationThreePipes(benchmark::State &state)
{
    if (!CAVEptr)
        CAVEConfigure(nullptr, nullptr, noWalls);
    for (int p = 0; p < 3; p++) {
        pipes[p].Number = p;
        pipes[p].Master = p == 0;
    }
    const long frames = state.range(0);
    double perFrame = 0.0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        std::vector<pid_t> children;
        for (int p = 0; p < 3; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                syncFrames(p, frames);
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
        perFrame = bench::secondsSince(start) * 1e6 / static_cast<double>(frames);
    }
    state.counters["us_per_frame"] = perFrame;
}
BENCHMARK(BM_FrameSynchronisationThreePipes)->Arg(20000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
