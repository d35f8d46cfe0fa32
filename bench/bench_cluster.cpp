// Frame rate of a three-node cluster against one node alone, in one run.
//
// Both run the example application room_scene in its measuring mode
// ("room_scene SECONDS [FRAME_MS]": half a second of warm-up, then the
// frames drawn in SECONDS).  The cluster's nodes each sit in a network namespace of their
// own on one bridge and talk TCP, node 0 the master; the master's count is
// the cluster's, since every node swaps the master's frames.  Rounds
// alternate one node and the cluster.
//
// This machine has two cores and a software renderer: three nodes drawing
// share them.  Every node therefore draws a 96x72 simulator window, so that
// the figure measures distribution and synchronisation, not the drawing.
// Two cases: frames as fast as they go (the cluster's whole cost per frame
// shows), and frames paced to 16 ms by sleeping (FRAME_MS), as a 60 Hz
// display paces a real room's nodes without taking the processors.
// Free-running, three nodes on two cores cannot keep one node's rate even
// without any distribution, so each round also runs three independent
// nodes at once, one per namespace: the cluster against them is the cost of
// distribution and lockstep alone, on an equally loaded machine.
//
// Each program is also timed as a whole from outside (start to exit), and
// its swaps counted in a file the framework writes per swap: node 0's swap
// log in the cluster; alone, the input recording, which costs 2 KB a
// frame, so it is made in one extra run outside the compared rounds.  The
// whole-program rate must agree with the measured one, lower by the
// start-up and the end.  The skew tool reports how far apart the nodes
// swapped.
//
// Uses the X display in DISPLAY, or starts a virtual server for the run.
// Needs root, for the namespaces.
#include "bench/common/measure.h"
#include "cave/cave.record.h"
#include "cave/cave.swaplog.h"
#include "harness/harness.h"
#include "harness/netns.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kRounds = 3;
constexpr int kNodes = 3;
constexpr const char *kSeconds = "4";
constexpr int kBasePort = 7200;
const char kRoom[] = "walls simulator\n"
                     "walldisplay simulator - window 96x72+0+0\n"
                     "walleyes simulator left\n";

struct RunFigures {
    double framesPerSecond = 0;      // as room_scene measured it
    double wholeFramesPerSecond = 0; // node 0's swaps over the program's whole life
    double skewMedianMicroseconds = 0;
    double skewMaxMicroseconds = 0;
};

// The swaps node 0 logged.
long swapsLogged(const std::string &directory)
{
    std::ifstream in(directory + "/swaps.node0", std::ios::binary);
    CAVE_SWAPLOG_HEADER_ST header;
    if (!in.read(reinterpret_cast<char *>(&header), sizeof header))
        return 0;
    long swaps = 0;
    for (CAVE_SWAPLOG_RECORD_ST record; in.read(reinterpret_cast<char *>(&record), sizeof record);)
        swaps += record.Kind == CAVE_SWAPLOG_SWAP;
    return swaps;
}

// The frames a node alone recorded (one record after every swap).
long framesRecorded(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || info.st_size < off_t(sizeof(CAVE_INPUT_HEADER_ST)))
        return 0;
    return long((info.st_size - sizeof(CAVE_INPUT_HEADER_ST)) / sizeof(CAVE_INPUT_FRAME_ST));
}

double measuredRate(const std::string &output)
{
    std::smatch m;
    return std::regex_search(output, m, std::regex("frames in [0-9.]+ s: ([0-9.]+) frames per second"))
               ? std::stod(m[1])
               : 0.0;
}

double reportedMicroseconds(const std::string &report, const std::string &what)
{
    std::smatch m;
    return std::regex_search(report, m, std::regex(what + ": (\\d+) us")) ? std::stod(m[1]) : 0.0;
}

class Bench {
public:
    Bench() : namespaces_(kNodes)
    {
        std::ofstream(home_.path() + "/.caverc") << kRoom;
        display_ = harness::displayForRun();
    }
    std::string unavailable() const
    {
        if (display_.empty())
            return "no X display";
        return namespaces_.unavailable();
    }

    RunFigures oneNode(const std::string &frameMilliseconds, bool recorded = false)
    {
        return run(Layout::Alone, frameMilliseconds, recorded);
    }
    RunFigures threeApart(const std::string &frameMilliseconds)
    {
        return run(Layout::Apart, frameMilliseconds, false);
    }
    RunFigures cluster(const std::string &frameMilliseconds)
    {
        return run(Layout::Cluster, frameMilliseconds, false);
    }

private:
    // One node on the host; three independent nodes, one per namespace; or
    // the three nodes as a cluster.
    enum class Layout { Alone, Apart, Cluster };

    std::vector<std::string> nodeArguments(int node, Layout layout, const std::string &frameMilliseconds) const
    {
        // Slaves run until the cluster ends them (no measuring time).
        bool measures = layout != Layout::Cluster || node == 0;
        std::vector<std::string> argv = {harness::examplePath("room_scene"), measures ? kSeconds : "0",
                                         frameMilliseconds};
        if (layout == Layout::Alone)
            return argv;
        if (layout == Layout::Cluster)
            argv.insert(argv.end(), {"-distribution", "tcp", "-appdistribution", "tcp", "-distribnodes",
                                     std::to_string(kNodes), "-distribid", std::to_string(node),
                                     "-distribtcpmaster", namespaces_.address(0), "-distribtcpport",
                                     std::to_string(kBasePort)});
        return namespaces_.inside(node, argv);
    }

    // The mean of the rates the independent nodes measured; 0 when one
    // measured nothing.
    static double meanMeasuredRate(const std::vector<std::unique_ptr<harness::FamilyRun>> &runs)
    {
        double sum = 0;
        for (const auto &r : runs) {
            double rate = measuredRate(r->output());
            if (rate <= 0)
                return 0.0;
            sum += rate;
        }
        return sum / double(runs.size());
    }

    // Runs the nodes (the master first: the slaves connect as soon as it
    // listens) until the master ends and every node has left.
    RunFigures run(Layout layout, const std::string &frameMilliseconds, bool recorded)
    {
        const int nodes = layout == Layout::Alone ? 1 : kNodes;
        harness::TempDir swaps;
        const std::string recording = swaps.path() + "/frames";
        std::vector<std::unique_ptr<harness::FamilyRun>> runs;
        auto start = std::chrono::steady_clock::now();
        for (int node = 0; node < nodes; node++)
            runs.push_back(std::make_unique<harness::FamilyRun>(
                nodeArguments(node, layout, frameMilliseconds),
                std::vector<std::string>{"DISPLAY=" + display_, "HOME=" + home_.path(), "CAVE_HOME=" + home_.path(),
                                         "CAVE_SWAPLOG=" + swaps.path(),
                                         recorded ? "CAVE_RECORD=" + recording : "CAVE_RECORD="}));
        RunFigures figures;
        bool ended = runs[0]->waitExit(60) != -1;
        double seconds = bench::secondsSince(start);
        for (int node = 1; node < nodes; node++)
            ended = runs[size_t(node)]->waitExit(10) != -1 && ended;
        std::string left;
        for (auto &r : runs)
            left += r->leftovers();
        if (!ended || !left.empty()) {
            fprintf(stderr, "a run of %d nodes did not end cleanly: %s\n%s\n", nodes, left.c_str(),
                    runs[0]->output().c_str());
            return figures;
        }
        if (layout == Layout::Apart) {
            figures.framesPerSecond = meanMeasuredRate(runs);
            return figures;
        }
        figures.framesPerSecond = measuredRate(runs[0]->output());
        figures.wholeFramesPerSecond =
            (layout == Layout::Cluster ? swapsLogged(swaps.path()) : framesRecorded(recording)) / seconds;
        if (layout == Layout::Cluster) {
            std::string report = harness::shell(std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-skew " + swaps.path());
            figures.skewMedianMicroseconds = reportedMicroseconds(report, "skew median");
            figures.skewMaxMicroseconds = reportedMicroseconds(report, "skew max");
            if (report.find("out of step") != std::string::npos)
                fprintf(stderr, "nodes out of step:\n%s", report.c_str());
        }
        return figures;
    }

    harness::NetNamespaces namespaces_;
    harness::TempDir home_;
    std::string display_;
};

// state.range(0): the milliseconds every frame sleeps.
void BM_ClusterOfThreeAgainstOneNode(benchmark::State &state)
{
    const std::string frameMilliseconds = std::to_string(state.range(0));
    Bench bench;
    if (!bench.unavailable().empty()) {
        state.SkipWithError(bench.unavailable().c_str());
        return;
    }
    std::vector<RunFigures> alone, apart, cluster;
    for (auto _ : state)
        for (int round = 0; round < kRounds; round++) {
            alone.push_back(bench.oneNode(frameMilliseconds));
            apart.push_back(bench.threeApart(frameMilliseconds));
            cluster.push_back(bench.cluster(frameMilliseconds));
        }
    auto medianOf = [](const std::vector<RunFigures> &runs, double RunFigures::*field) {
        std::vector<double> values;
        for (const RunFigures &r : runs)
            values.push_back(r.*field);
        return bench::median(values);
    };
    double one = medianOf(alone, &RunFigures::framesPerSecond);
    double three = medianOf(cluster, &RunFigures::framesPerSecond);
    state.counters["one_node_fps"] = one;
    state.counters["cluster_fps"] = three;
    state.counters["ratio"] = one > 0 && three > 0 ? three / one : 0.0;
    double independent = medianOf(apart, &RunFigures::framesPerSecond);
    state.counters["three_apart_fps"] = independent;
    state.counters["ratio_to_three_apart"] = independent > 0 && three > 0 ? three / independent : 0.0;
    RunFigures recorded = bench.oneNode(frameMilliseconds, true);
    state.counters["one_node_recorded_fps"] = recorded.framesPerSecond;
    state.counters["one_node_recorded_whole_fps"] = recorded.wholeFramesPerSecond;
    state.counters["cluster_whole_fps"] = medianOf(cluster, &RunFigures::wholeFramesPerSecond);
    state.counters["skew_median_us"] = medianOf(cluster, &RunFigures::skewMedianMicroseconds);
    state.counters["skew_max_us"] = medianOf(cluster, &RunFigures::skewMaxMicroseconds);
}
BENCHMARK(BM_ClusterOfThreeAgainstOneNode)->Arg(0)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
