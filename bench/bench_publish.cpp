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
#include "cave/cave.config.h"
#include "cave/cave.ipc.h"
#include "cave/cave.main.h"
#include "cave/cave.trackd.h"
#include "cave/cave.tracker.h"
#include "harness/child.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

constexpr uint32_t kHeaderRoom = 32; // records start here, as the daemon lays them out
constexpr unsigned kArenaSize = 262144;
constexpr int kDaemonTracker = 73;
constexpr int kDaemonController = 64;

CAVE_CONFIG_ST config;
CAVE_ROOT_ST root;

// Creates a segment under an unused key of this process's range; returns
// its attached address, its key and its id.
char *createSegment(size_t size, int *key, int *id)
{
    static int next = 0x4b810000 + (getpid() & 0xffff) * 16;
    for (;; next++) {
        *id = shmget(next, size, IPC_CREAT | IPC_EXCL | 0600);
        if (*id >= 0 || errno != EEXIST)
            break;
    }
    if (*id < 0) {
        perror("shmget");
        exit(1);
    }
    *key = next++;
    return static_cast<char *>(shmat(*id, nullptr, 0));
}

// A daemon publishing `sensors` sensors at distinct poses, 3 buttons and 2
// valuators, in segments already marked for removal.
void startDaemonSegments(uint32_t sensors)
{
    int trackerId, controllerId;
    char *tracker = createSegment(kHeaderRoom + sensors * sizeof(CAVE_SENSOR_ST), &config.TrackerDaemonKey, &trackerId);
    *reinterpret_cast<CAVE_TRACKD_TRACKER_ST *>(tracker) =
        CAVE_TRACKD_TRACKER_ST{1, sensors, kHeaderRoom, sizeof(CAVE_SENSOR_ST), {}, 0};
    auto *records = reinterpret_cast<CAVE_SENSOR_ST *>(tracker + kHeaderRoom);
    for (uint32_t i = 0; i < sensors; i++) {
        records[i] = CAVE_SENSOR_ST{};
        records[i].X = 1.0f + i;
        records[i].Y = 5.0f;
        records[i].Azimuth = 10.0f * i;
        records[i].Elevation = -20.0f;
        records[i].Roll = 5.0f;
    }
    char *controller = createSegment(kHeaderRoom + 5 * 4, &config.ControllerDaemonKey, &controllerId);
    *reinterpret_cast<CAVE_TRACKD_CONTROLLER_ST *>(controller) =
        CAVE_TRACKD_CONTROLLER_ST{1, kHeaderRoom, kHeaderRoom + 12, 3, 2, {}};
    CAVEInitTrackdTracking(&root);
    CAVEInitTrackdController(&root);
    shmctl(trackerId, IPC_RMID, nullptr);
    shmctl(controllerId, IPC_RMID, nullptr);
    shmdt(tracker);
    shmdt(controller);
}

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
    startDaemonSegments(sensors);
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

void BM_PublishWithSerialTracking(benchmark::State &state)
{
    startPublishing(true, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        CAVEUpdateSensors();
        benchmark::ClobberMemory();
    }
    stopPublishing();
}
BENCHMARK(BM_PublishWithSerialTracking)->Arg(2)->Arg(32);

void BM_PublishFromTrackerProcess(benchmark::State &state)
{
    startPublishing(false, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        CAVEUpdateSensors();
        benchmark::ClobberMemory();
    }
    stopPublishing();
}
BENCHMARK(BM_PublishFromTrackerProcess)->Arg(2)->Arg(32);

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
