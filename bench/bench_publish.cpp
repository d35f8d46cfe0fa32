// Publishing the daemon tracker's readings once per frame, as the master
// display process does between frames (`CAVEUpdateSensors`):
//   - with serial tracking: one reading cycle (daemon tracker and controller
//     reads, scaling and the transform of every sensor into room
//     coordinates) and the locked copy into the application-visible records;
//   - with a tracker process doing the reading: the locked copy only.
// The window's events are read before the call, not inside it, and this
// process opens no window.  The segments are made here with the layout
// kavrel-trackd publishes and are marked for removal as soon as the readers
// have attached them; the arena's semaphores are removed at the end.  The
// benchmarks run in a private /tmp, because a resettable reader writes its
// process id to a fixed path there.
//
//   bench_publish                        the benchmarks
//   bench_publish --calls N serial|process SENSORS
//                                        N publications, nothing else: time
//                                        it from outside to check the figures
#include "bench/common/daemon.h"
#include "cave/cave.config.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.trackd.h"
#include "cave/cave.tracker.h"
#include "harness/child.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned kArenaSize = 262144;
constexpr int kDaemonTracker = 73;
constexpr int kDaemonController = 64;

CAVE_CONFIG_ST config;
CAVE_ROOT_ST root;

// The framework's tracker records over an arena of their own, reading the
// daemon with or without serial tracking; one publication is made, so the
// first call's device start-up is not measured.
void startPublishing(bool serial, uint32_t sensors)
{
    CAVEConfigSetDefaults(&config);
    config.TrackerType = kDaemonTracker;
    config.ControllerType = kDaemonController;
    config.SerialTracking = serial;
    config.Tracking = 1;
    root.Config = CAVEConfig = &config;
    CAVEptr = &root;
    CAVEipcInit(&root, kArenaSize);
    bench::attachDaemonSegments(&root, &config, sensors);
    CAVETrackerInit(&root);
    if (!serial) // the tracker process's latest readings
        CAVETrackerGetNextReading(&root);
    CAVEUpdateSensors();
}

void stopPublishing()
{
    CAVETrackerCleanup(&root);
    CAVEExitTrackdController(&root);
    CAVEipcRemoveAll();
    CAVEipcCleanup(&root);
    CAVEptr = nullptr;
}

// Serial: one reading cycle and the copy; from a tracker process: the copy.
void BM_Publish(benchmark::State &state, bool serial)
{
    startPublishing(serial, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        CAVEUpdateSensors();
        benchmark::ClobberMemory();
    }
    stopPublishing();
}
BENCHMARK_CAPTURE(BM_Publish, WithSerialTracking, true)->Arg(2)->Arg(32);
BENCHMARK_CAPTURE(BM_Publish, FromTrackerProcess, false)->Arg(2)->Arg(32);

// The outside check: N publications.
void publishLoop(long calls, bool serial, uint32_t sensors)
{
    startPublishing(serial, sensors);
    for (long i = 0; i < calls; i++) {
        CAVEUpdateSensors();
        benchmark::ClobberMemory();
    }
    stopPublishing();
}

} // namespace

int main(int argc, char **argv)
{
    std::string failure = harness::withPrivateTmp([&] {
        if (argc == 5 && std::string(argv[1]) == "--calls") {
            publishLoop(atol(argv[2]), std::string(argv[3]) == "serial", static_cast<uint32_t>(atoi(argv[4])));
            return std::string();
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return std::string();
    });
    if (!failure.empty())
        fprintf(stderr, "bench_publish: %s\n", failure == "SKIP" ? "no private /tmp could be made" : failure.c_str());
    return failure.empty() ? 0 : 1;
}
