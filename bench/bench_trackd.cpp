// Daemon tracker and daemon controller: the cost of one reading as the
// reading process pays it with serial tracking (no pause), 2 and 32
// sensors, and of one controller read.  The segments are made here with the
// layout kavrel-trackd publishes and are marked for removal as soon as the
// reader has attached them, so no exit leaves them behind.
//
//   bench_trackd                      the benchmarks
//   bench_trackd --reads N SENSORS    N tracker and controller reads, nothing else:
//                                     time it from outside to check the figures
#include "bench/common/daemon.h"
#include "cave/cave.config.h"
#include "cave/cave.tracker.h"
#include "cave/cave.trackd.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

CAVE_CONFIG_ST config;
CAVE_ROOT_ST root;

// Both segments with `sensors` sensors, 3 buttons and 2 valuators, attached
// by the readers and already marked for removal.
void publish(uint32_t sensors)
{
    CAVEExitTrackdTracking(&root);
    CAVEExitTrackdController(&root);
    CAVEConfigSetDefaults(&config);
    config.SerialTracking = 1;
    root.Config = &config;
    bench::attachDaemonSegments(&root, &config, sensors);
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
