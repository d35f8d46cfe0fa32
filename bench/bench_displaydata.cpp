// Display data on a cluster: a 1 MB block passed on the master and
// delivered to two slave nodes over TCP on the loopback address (header,
// acknowledgements, data, acknowledgements), against a plain socket copy
// of the same block to two receivers with one acknowledgement each,
// measured in the same run.
//
// This process is the master node: a framework family without walls (its
// dummy display process keeps the frame boundary going).  The two slaves
// are framework families forked before it configures; each receives the
// passes in its administration process and ends when the master halts.
#include "cave/cave.distrib.h"
#include "harness/cluster.h"
#include "harness/harness.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBlockBytes = 1 << 20;
constexpr int kSlaves = 2;
constexpr int kPasses = 200;
constexpr double kMegabyte = 1024.0 * 1024.0;

using Clock = std::chrono::steady_clock;

void *block = nullptr;             // the master's display data
std::vector<pid_t> slaveNodes;

char noWalls[] = "walls";
char *appDefaults[] = {noWalls, nullptr};

// The framework options of a node of a three-node TCP cluster.
std::vector<std::string> nodeArguments(int node, int basePort)
{
    return {"bench_displaydata", "-distribution", "tcp", "-appdistribution", "tcp", "-distribnodes",
            std::to_string(kSlaves + 1), "-distribid", std::to_string(node), "-distribtcpmaster", "127.0.0.1",
            "-distribtcpport", std::to_string(basePort)};
}

void configureNode(int node, int basePort)
{
    std::vector<std::string> args = nodeArguments(node, basePort);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    CAVEConfigure(&argc, argv.data(), appDefaults);
}

// A slave node: allocates the same block (the same generated identifier),
// starts and waits until the master's halt ends its family.
void runSlave(int node, int basePort)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    configureNode(node, basePort);
    if (!CAVEAllocDisplayData(kBlockBytes))
        _exit(2);
    CAVEInit();
    for (;;)
        pause();
}

bool startCluster()
{
    static harness::TempDir home; // no site or user configuration
    setenv("HOME", home.path().c_str(), 1);
    setenv("CAVE_HOME", home.path().c_str(), 1);
    int basePort = harness::freeClusterBasePort();
    if (!basePort)
        return false;
    fflush(nullptr);
    for (int node = 1; node <= kSlaves; node++) {
        pid_t pid = fork();
        if (pid == 0)
            runSlave(node, basePort);
        slaveNodes.push_back(pid);
    }
    configureNode(0, basePort);
    block = CAVEAllocDisplayData(kBlockBytes);
    if (!block)
        return false;
    memset(block, 0x5a, kBlockBytes);
    CAVEInit();
    return true;
}

// ---------------------------------------------------------------------------
// The baseline: the same block to two receivers over plain TCP streams

void sendAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n <= 0)
            _exit(3);
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

bool receiveAll(int fd, char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = recv(fd, bytes, length, 0);
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A receiver reads whole blocks and acknowledges each with one byte.
void runReceiver(int port)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        _exit(4);
    std::vector<char> buffer(kBlockBytes);
    char ack = 'x';
    while (receiveAll(fd, buffer.data(), buffer.size()))
        sendAll(fd, &ack, 1);
    _exit(0);
}

// Two forked receivers on plain TCP streams, for copies of the block
// interleaved with the passes: both figures then see the same moments of a
// busy machine.
class PlainCopy {
public:
    PlainCopy()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
            listen(listener, kSlaves) < 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) < 0) {
            close(listener);
            return;
        }
        int port = ntohs(address.sin_port);
        fflush(nullptr);
        for (int i = 0; i < kSlaves; i++) {
            pid_t pid = fork();
            if (pid == 0)
                runReceiver(port);
            receivers_.push_back(pid);
        }
        const int on = 1;
        for (int i = 0; i < kSlaves; i++) {
            int fd = accept(listener, nullptr, nullptr);
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            streams_.push_back(fd);
        }
        close(listener);
        source_.assign(static_cast<const char *>(block), static_cast<const char *>(block) + kBlockBytes);
    }
    ~PlainCopy()
    {
        for (int fd : streams_)
            close(fd);
        for (pid_t pid : receivers_)
            waitpid(pid, nullptr, 0);
    }

    // Seconds for one copy of the block to both receivers and their
    // acknowledgements; negative when a receiver is gone.
    double copySeconds()
    {
        auto start = Clock::now();
        for (int fd : streams_)
            sendAll(fd, source_.data(), source_.size());
        for (int fd : streams_) {
            char ack;
            if (!receiveAll(fd, &ack, 1))
                return -1.0;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    std::vector<pid_t> receivers_;
    std::vector<int> streams_;
    std::vector<char> source_;
};

// One iteration is one pass of the whole block: the copy into the exchange
// buffer, the header, the data and both rounds of acknowledgements from
// the two slaves.
void BM_PassToTwoSlavesAgainstPlainCopy(benchmark::State &state)
{
    if (!block) {
        state.SkipWithError("the cluster did not start");
        return;
    }
    PlainCopy plain;
    double passSeconds = 0.0, plainSeconds = 0.0;
    for (auto _ : state) {
        auto start = Clock::now();
        CAVEPassDisplayData(block, 0);
        double pass = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(pass);
        passSeconds += pass;
        double copy = plain.copySeconds();
        if (copy < 0) {
            state.SkipWithError("a plain receiver is gone");
            return;
        }
        plainSeconds += copy;
    }
    double megabytes = static_cast<double>(state.iterations()) * kBlockBytes / kMegabyte;
    double passRate = megabytes / passSeconds;
    double plainRate = megabytes / plainSeconds;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
    state.counters["pass_MBps"] = passRate;
    state.counters["plain_MBps"] = plainRate;
    state.counters["ratio"] = passRate / plainRate;
}
BENCHMARK(BM_PassToTwoSlavesAgainstPlainCopy)
    ->Iterations(kPasses)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    startCluster();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (block)
        CAVEHalt(); // tells the slaves to shut down
    for (pid_t pid : slaveNodes)
        waitpid(pid, nullptr, 0);
    return 0;
}
