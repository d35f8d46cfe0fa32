// Inter-process primitives: barrier round trips against a process-shared
// pthread barrier measured in the same run, semaphore hand-off latency and
// shared-heap allocation throughput.
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kArenaSize = 65536;
constexpr int kHeapSize = 1 << 20;
constexpr unsigned kAllocationSize = 64;

CAVE_ROOT_ST root; // the IPC arena that holds the barrier records

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot distort the figure.
double nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Forks `count` processes that run `body` and exit; they die with this one.
std::vector<pid_t> forkProcesses(int count, const std::function<void()> &body)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Without this, a child blocked in a barrier or semaphore wait would stay there
            // forever once its partners were gone.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            body();
            // Ends the child here, so it neither carries on with the fork loop and the benchmarks
            // nor runs the exit handlers and stdio flushes inherited from the parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    return pids;
}

void reap(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

// Time per round of a process-shared pthread barrier for the same number of
// processes and rounds, the baseline of the ratio.
double pthreadBarrierNanoseconds(int processes, int64_t rounds)
{
    // Mapped shared and before the fork, so that parent and children wait on the same barrier; a
    // private mapping would give each process its own copy.
    void *memory = mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return 0.0;
    auto *barrier = static_cast<pthread_barrier_t *>(memory);
    pthread_barrierattr_t attr;
    pthread_barrierattr_init(&attr);
    pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(barrier, &attr, static_cast<unsigned>(processes));
    pthread_barrierattr_destroy(&attr);

    // The caller is the last participant: for 4 processes, 3 are forked and this one makes the
    // fourth.
    auto others = forkProcesses(processes - 1, [&] {
        for (int64_t i = 0; i < rounds; i++)
            pthread_barrier_wait(barrier);
    });
    Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < rounds; i++)
        pthread_barrier_wait(barrier);
    double perRound = nanosecondsSince(start) / static_cast<double>(rounds);
    // A child may still be leaving its last wait when this process returns from it, so the barrier
    // is destroyed and unmapped only after the children have ended.
    reap(others);
    pthread_barrier_destroy(barrier);
    munmap(memory, sizeof(pthread_barrier_t));
    return perRound;
}

void BM_BarrierRoundTrip(benchmark::State &state)
{
    const int processes = static_cast<int>(state.range(0));
    // The children need the round count before they are forked. It must equal the passes of the
    // timed loop below, or one side would wait for partners that never come.
    const int64_t rounds = static_cast<int64_t>(state.max_iterations);
    CAVEBarrier barrier = CAVEipcNewBarrier(&root);
    if (!barrier) {
        state.SkipWithError("no barrier");
        return;
    }
    auto others = forkProcesses(processes - 1, [&] {
        for (int64_t i = 0; i < rounds; i++)
            CAVEipcBarrier(&root, barrier, processes);
    });
    // Timed by hand because the ratio needs this figure as a number inside the function, measured
    // the same way as the baseline.
    Clock::time_point start = Clock::now();
    for (auto _ : state)
        CAVEipcBarrier(&root, barrier, processes);
    double perRound = nanosecondsSince(start) / static_cast<double>(rounds);
    reap(others);
    CAVEipcFreeBarrier(&root, barrier);

    double baseline = pthreadBarrierNanoseconds(processes, rounds);
    state.counters["pthread_ns"] = baseline;
    // Above 1 the CAVE barrier is the slower one: 300 ns against 200 ns gives 1.5. A baseline of
    // 0, returned when the mapping fails, gives 0 instead of a division by zero.
    state.counters["ratio_vs_pthread"] = baseline > 0.0 ? perRound / baseline : 0.0;
}
// The arguments are process counts that include this one. Real time is used because CPU time would
// leave out the time spent blocked.
BENCHMARK(BM_BarrierRoundTrip)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// One iteration is a round trip: two hand-offs between two processes.
void BM_SemaphorePingPong(benchmark::State &state)
{
    const int64_t rounds = static_cast<int64_t>(state.max_iterations);
    // Both semaphores start at 0, so the partner blocks until the first ping and this process
    // until the matching pong.
    CAVESema ping = CAVEipcNewSema(&root, 0);
    CAVESema pong = CAVEipcNewSema(&root, 0);
    auto partner = forkProcesses(1, [&] {
        for (int64_t i = 0; i < rounds; i++) {
            CAVEipcPSema(&root, ping);
            CAVEipcVSema(&root, pong);
        }
    });
    Clock::time_point start = Clock::now();
    for (auto _ : state) {
        CAVEipcVSema(&root, ping);
        CAVEipcPSema(&root, pong);
    }
    // Each round has two hand-offs: 1000 rounds in 8,000,000 ns give 4000 ns each.
    state.counters["handoff_ns"] = nanosecondsSince(start) / static_cast<double>(2 * rounds);
    reap(partner);
    CAVEipcFreeSema(&root, ping);
    CAVEipcFreeSema(&root, pong);
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ArenaMallocFree(benchmark::State &state)
{
    void *heap = CAVEUserSharedMemory(kHeapSize);
    if (!heap) {
        state.SkipWithError("no heap");
        return;
    }
    for (auto _ : state) {
        // Each block is freed before the next is requested, so the benchmark never holds more than
        // one.
        void *p = CAVEArenaMalloc(kAllocationSize, heap);
        benchmark::DoNotOptimize(p);
        CAVEArenaFree(p, heap);
    }
    state.SetItemsProcessed(state.iterations());
    CAVEDeleteUserSharedMemory(heap);
}
BENCHMARK(BM_ArenaMallocFree);

// An interrupted run still removes its semaphores.
void onStopSignal(int)
{
    CAVEipcRemoveAll();
    _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    // The benchmarks create their barriers and semaphores through this root, so it is set up
    // before they run.
    CAVEipcInit(&root, kArenaSize);
    signal(SIGINT, onStopSignal);
    signal(SIGTERM, onStopSignal);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CAVEipcRemoveAll();
    CAVEipcCleanup(&root);
    return 0;
}
