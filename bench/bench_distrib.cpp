// Cluster transports on the loopback address: the cluster traffic of one
// frame of the display loop, 2312 bytes of frame data from the master to
// two slaves and one barrier, over TCP and over UDP.  The master is this
// process, the slaves are forked processes.
//
//   bench_distrib                        the benchmarks
//   bench_distrib --frames N tcp|udp     N frames and nothing else, to time
//                                        the whole program from outside
#include "cave/cave.distrib.h"
#include "harness/cluster.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const int kFrameBytes = CAVE_FRAME_DATA_BYTES;
const int kSlaves = 2;
const int kConn = CAVE_DISTRIB_FRAME_CONN;

CAVE_SYNC_ST masterSync;

// A slave of the frame loop: takes each frame and passes the barrier.
int slaveFrames(long frames, int transport)
{
    if (transport == CAVE_DISTRIB_UDP)
        usleep(200000); // a hello before the master is bound would wait a second to be resent
    if (!CAVEDistribOpenConnection(kConn))
        return 1;
    std::vector<unsigned char> frame(kFrameBytes);
    for (long i = 0; i < frames; i++) {
        if (CAVEDistribRead(kConn, frame.data(), kFrameBytes) != kFrameBytes)
            return 2;
        CAVEDistribBarrier(kConn);
    }
    CAVEDistribCloseConnection(kConn);
    return 0;
}

// A cluster of this process as master and two forked slaves, connected on
// fresh ports; the slaves run the given number of frames.
struct Cluster {
    Cluster(int transport, long frames)
    {
        harness::ClusterSetup setup{transport, kSlaves + 1, harness::freeClusterBasePort()};
        for (int id = 1; id <= kSlaves; id++)
            slaves.push_back(std::make_unique<harness::ClusterNode>(
                setup, id, [frames, transport] { return slaveFrames(frames, transport); }));
        harness::configureClusterNode(setup, 0, &masterSync);
        connected = CAVEDistribOpenConnection(kConn) != 0;
    }
    // True when every slave took every frame and ended well.
    bool finish()
    {
        CAVEDistribCloseConnection(kConn);
        bool passed = connected;
        for (auto &slave : slaves) {
            int status = slave->wait(30);
            passed = passed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return passed;
    }
    std::vector<std::unique_ptr<harness::ClusterNode>> slaves;
    bool connected = false;
};

void masterFrame(const std::vector<unsigned char> &frame)
{
    CAVEDistribWrite(kConn, frame.data(), kFrameBytes);
    CAVEDistribBarrier(kConn);
}

void BM_FrameToTwoSlaves(benchmark::State &state)
{
    const int transport = static_cast<int>(state.range(0));
    const long frames = static_cast<long>(state.max_iterations);
    Cluster cluster(transport, frames);
    std::vector<unsigned char> frame(kFrameBytes, 0x5a);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        masterFrame(frame);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["frame_us"] = seconds * 1e6 / static_cast<double>(frames);
    if (!cluster.finish())
        state.SkipWithError("a slave did not take every frame");
}
BENCHMARK(BM_FrameToTwoSlaves)
    ->ArgName("transport")
    ->Arg(CAVE_DISTRIB_TCP)
    ->Arg(CAVE_DISTRIB_UDP)
    ->Iterations(20000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Runs frames and nothing else, for an outside measurement of the program.
int frameLoop(long frames, const std::string &name)
{
    int transport = name == "tcp" ? CAVE_DISTRIB_TCP : name == "udp" ? CAVE_DISTRIB_UDP : 0;
    if (!transport || frames <= 0) {
        fprintf(stderr, "usage: bench_distrib --frames N tcp|udp\n");
        return 2;
    }
    Cluster cluster(transport, frames);
    std::vector<unsigned char> frame(kFrameBytes, 0x5a);
    for (long i = 0; i < frames; i++)
        masterFrame(frame);
    return cluster.finish() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--frames")
        return frameLoop(atol(argv[2]), argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
