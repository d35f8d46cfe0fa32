// Daemon tracker and daemon controller: the cost of one reading as the
// reading process pays it with serial tracking (no pause), 2 and 32
// sensors, and of one controller read.  The segments are made here with the
// layout kavrel-trackd publishes and are marked for removal as soon as the
// reader has attached them, so no exit leaves them behind.
//
//   bench_trackd                      the benchmarks
//   bench_trackd --reads N SENSORS    N tracker and controller reads, nothing else:
//                                     time it from outside to check the figures
#include "cave/cave.config.h"
#include "cave/cave.tracker.h"
#include "cave/cave.trackd.h"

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

CAVE_CONFIG_ST config;
CAVE_ROOT_ST root;

// Creates a segment under an unused key of this process's range; returns
// its attached address and the key.
char *createSegment(size_t size, int *key, int *id)
{
    static int next = 0x4b800000 + (getpid() & 0xffff) * 16;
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

// Both segments with `sensors` sensors, 3 buttons and 2 valuators, attached
// by the readers and already marked for removal.
void publish(uint32_t sensors)
{
    CAVEExitTrackdTracking(&root);
    CAVEExitTrackdController(&root);
    CAVEConfigSetDefaults(&config);
    config.SerialTracking = 1;
    root.Config = &config;

    int trackerId, controllerId;
    char *tracker = createSegment(kHeaderRoom + sensors * sizeof(CAVE_SENSOR_ST), &config.TrackerDaemonKey, &trackerId);
    *reinterpret_cast<CAVE_TRACKD_TRACKER_ST *>(tracker) =
        CAVE_TRACKD_TRACKER_ST{1, sensors, kHeaderRoom, sizeof(CAVE_SENSOR_ST), {}, 0};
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

void BM_TrackerReading(benchmark::State &state)
{
    publish(static_cast<uint32_t>(state.range(0)));
    CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS];
    for (auto _ : state) {
        benchmark::DoNotOptimize(CAVEGetTrackdTracking(&root, buffer));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TrackerReading)->Arg(2)->Arg(32);

void BM_ControllerRead(benchmark::State &state)
{
    publish(2);
    CAVE_CONTROLLER_ST controller;
    for (auto _ : state) {
        CAVEReadTrackdController(&root, &controller);
        benchmark::DoNotOptimize(controller);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ControllerRead);

// The outside check: N tracker readings and N controller reads.
int readLoop(long reads, uint32_t sensors)
{
    publish(sensors);
    CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS];
    CAVE_CONTROLLER_ST controller;
    int sum = 0;
    for (long i = 0; i < reads; i++) {
        sum += CAVEGetTrackdTracking(&root, buffer);
        CAVEReadTrackdController(&root, &controller);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(controller);
    }
    return sum == reads ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--reads")
        return readLoop(atol(argv[2]), static_cast<uint32_t>(atoi(argv[3])));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
