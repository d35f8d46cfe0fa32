// kavrel-trackd on an optical tracker's UDP stream, run as its own process
// on the loopback address, frames of 10 bodies from this program's sender:
//   - latency: from a datagram's send to the moment the head record in the
//     daemon's tracker segment holds the datagram's pose, this process
//     watching the record (mean, and the 99th percentile as p99_us);
//   - keeping up: 1000 datagrams per second for three seconds; the daemon's
//     own count of published frames, said when it ends, against the count
//     sent.
//
//   bench_trackstream                     the benchmarks
//   bench_trackstream --send PORT N RATE  N frames to a daemon started by
//                                         hand, RATE a second (0: as fast as
//                                         it goes): check the figures from
//                                         outside, with the daemon's count
//                                         and its processor time
#include "harness/datagram.h"
#include "harness/harness.h"
#include "harness/trackstreamsender.h"
#include "tools/trackd_segments.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/shm.h>
#include <time.h>
#include <vector>

namespace {

const std::string kDaemon = std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-trackd";
constexpr int kBodies = 10;

// A frame of kBodies bodies, body 0 (the head) at x = `headX` millimetres.
std::string frameOfBodies(long number, double headX)
{
    harness::StreamFrame frame;
    frame.number = number;
    frame.bodies.resize(kBodies);
    for (int i = 0; i < kBodies; i++) {
        frame.bodies[i].id = i;
        frame.bodies[i].position[0] = i == 0 ? headX : 100.0 * i;
        frame.bodies[i].position[1] = 1500;
        frame.bodies[i].position[2] = -20.5 * i;
    }
    return harness::streamDatagram(frame);
}

// The daemon with all 10 bodies mapped to sensors 0 to 9, its tracker
// segment attached read-only and marked gone with the daemon.
class StreamDaemon {
public:
    StreamDaemon() : port_(harness::freeLoopbackUdpPort())
    {
        std::string map = "wand=body:1";
        for (int i = 2; i < kBodies; i++)
            map += "," + std::to_string(i) + "=body:" + std::to_string(i);
        run_ = std::make_unique<harness::FamilyRun>(std::vector<std::string>{
            kDaemon, "--udp", std::to_string(port_), "--print-pid", "--tracker-key", std::to_string(trackerKey_),
            "--controller-key", std::to_string(harness::unusedSegmentKey()), "--map", map, "--units",
            "millimeters"});
        if (!run_->waitForOutput(std::to_string(run_->pid()) + "\n", 10.0))
            return;
        int id = shmget(trackerKey_, 0, 0);
        void *base = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (base == reinterpret_cast<void *>(-1))
            return;
        base_ = base;
        head_ = reinterpret_cast<const volatile CAVE_SENSOR_ST *>(static_cast<char *>(base) + trackd::kSensorOffset);
    }
    ~StreamDaemon()
    {
        if (base_ != nullptr)
            shmdt(base_);
    }
    bool ready() const { return head_ != nullptr; }
    int port() const { return port_; }
    float headX() const { return head_->X; }

    // Ends the daemon; the frames it says it published, or -1.
    long stop()
    {
        run_->signal(SIGTERM);
        run_->waitExit(10.0);
        std::string output = run_->output();
        size_t at = output.find(" tracking frames published");
        size_t start = output.rfind(' ', at - 1);
        return at == std::string::npos ? -1 : atol(output.c_str() + start + 1);
    }

private:
    int port_;
    int trackerKey_ = harness::unusedSegmentKey();
    std::unique_ptr<harness::FamilyRun> run_;
    void *base_ = nullptr;
    const volatile CAVE_SENSOR_ST *head_ = nullptr;
};

void BM_DatagramToPublishedRecord(benchmark::State &state)
{
    StreamDaemon daemon;
    harness::StreamSender sender(daemon.port());
    if (!daemon.ready() || !sender.ready()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    long number = 0;
    std::vector<double> latencies;
    for (auto _ : state) {
        // A head x the record has not held yet, exact in a float.
        double headX = static_cast<double>(++number % 100000) + 0.5;
        std::string datagram = frameOfBodies(number, headX);
        auto start = std::chrono::steady_clock::now();
        sender.send(datagram);
        while (daemon.headX() != static_cast<float>(headX)) {
        }
        auto end = std::chrono::steady_clock::now();
        latencies.push_back(std::chrono::duration<double>(end - start).count());
        state.SetIterationTime(latencies.back());
    }
    daemon.stop();
    // The slow tail: the goal holds for nearly every frame, not on average.
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
}
BENCHMARK(BM_DatagramToPublishedRecord)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Sends `count` frames at `rate` a second (0: without pause).
void sendFrames(const harness::StreamSender &sender, long count, int rate)
{
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < count; i++) {
        sender.send(frameOfBodies(i, 10.0 * i));
        if (rate == 0)
            continue;
        next.tv_nsec += 1000000000L / rate;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

void BM_ThousandFramesASecondOfTenBodies(benchmark::State &state)
{
    constexpr long kFrames = 3000;
    for (auto _ : state) {
        StreamDaemon daemon;
        harness::StreamSender sender(daemon.port());
        if (!daemon.ready() || !sender.ready()) {
            state.SkipWithError("the daemon did not start");
            return;
        }
        sendFrames(sender, kFrames, 1000);
        // The last frame's head in the record: everything sent was taken.
        harness::eventually([&] { return daemon.headX() == static_cast<float>(10.0 * (kFrames - 1)); }, 10.0);
        long published = daemon.stop();
        state.counters["sent"] = kFrames;
        state.counters["published"] = static_cast<double>(published);
        state.counters["lost"] = static_cast<double>(kFrames - published);
    }
}
BENCHMARK(BM_ThousandFramesASecondOfTenBodies)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == "--send") {
        harness::StreamSender sender(atoi(argv[2]));
        if (!sender.ready())
            return 1;
        sendFrames(sender, atol(argv[3]), atoi(argv[4]));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
