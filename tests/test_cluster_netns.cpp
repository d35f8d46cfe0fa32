// Clusters of three nodes, each node a framework family in a network
// namespace of its own on one bridge, as three machines would be: node 0,
// the master, at the first address.  The windows open on the test's X
// servers through their filesystem sockets, which namespaces do not
// separate: the master's on a server of its own, where a key typed reaches
// the master's window as a user's would, the slaves' on another.  Every
// node writes its swap log; the skew tool reads the three logs.
#include "cave/cave.ipc.h"
#include "harness/cluster.h"
#include "harness/harness.h"
#include "harness/netns.h"
#include "harness/xinput.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kNodes = 3;
constexpr int kBasePort = 7100; // the namespaces' ports are theirs alone

std::string skewTool()
{
    return std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-skew";
}

bool exitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

struct Transport {
    const char *name;
    const char *keyword;        // value of -distribution and -appdistribution
    const char *masterKeyword;  // "" when the transport has no master host
    const char *portKeyword;
    bool masterFirst;           // a datagram hello is sent once: the master must listen first
};

void PrintTo(const Transport &t, std::ostream *os)
{
    *os << t.name;
}

const Transport kTcp = {"Tcp", "tcp", "-distribtcpmaster", "-distribtcpport", false};
const Transport kUdp = {"Udp", "udp", "-distribudpmaster", "-distribudpport", true};
const Transport kReflectiveMemory = {"ReflectiveMemory", "scramnet", "", "", false};

// The same small room on every node: one simulator window, so that three
// nodes drawing on two cores measure the cluster rather than the drawing.
const char kRoom[] = "walls simulator\n"
                     "walldisplay simulator - window 96x72+0+0\n"
                     "walleyes simulator left\n";

class NamespaceCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        HARNESS_SKIP_WITHOUT_XVFB();
        if (access("/usr/bin/nsenter", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/nsenter to start programs in a namespace";
        SKIP_WITHOUT_NETNS(ns);
        ASSERT_TRUE(xvfb.running());
        ASSERT_TRUE(masterXvfb.running());
        std::ofstream(home.path() + "/.caverc") << kRoom;
        ASSERT_EQ(mkdir(swapDir().c_str(), 0700), 0);
    }

    void TearDown() override
    {
        if (scramKey != 0) {
            EXPECT_LT(shmget(scramKey, 0, 0), 0) << "the reflective memory of key " << scramKey << " is left";
        }
    }

    // The swap logs of the current run of the cluster.
    std::string swapDir() const { return home.path() + "/swaps" + std::to_string(run); }
    std::string log(int node) const { return home.path() + "/node" + std::to_string(node) + ".log"; }

    // Starts node i of program with its arguments and the cluster options.
    void startNode(int node, const Transport &transport, const std::vector<std::string> &programArgs)
    {
        std::vector<std::string> argv = programArgs;
        for (const char *option : {"-distribution", "-appdistribution"})
            argv.insert(argv.end(), {option, transport.keyword});
        argv.insert(argv.end(), {"-distribnodes", std::to_string(kNodes), "-distribid", std::to_string(node)});
        if (*transport.masterKeyword)
            argv.insert(argv.end(), {transport.masterKeyword, ns.address(0), transport.portKeyword,
                                     std::to_string(kBasePort)});
        else
            argv.insert(argv.end(), {"-simscramnetkey", std::to_string(scramKey)});
        nodes[node] = std::make_unique<harness::FamilyRun>(
            ns.inside(node, argv),
            std::vector<std::string>{"DISPLAY=" + (node == 0 ? masterXvfb : xvfb).display(), "HOME=" + home.path(),
                                     "CAVE_HOME=" + home.path(), "CAVE_SWAPLOG=" + swapDir(), "CAVEDISTRIBTIMEOUT=5"});
    }

    // Starts the three nodes, each with its own program arguments.
    void startCluster(const Transport &transport, const std::function<std::vector<std::string>(int)> &programArgs)
    {
        if (strcmp(transport.keyword, "scramnet") == 0)
            scramKey = harness::unusedSegmentKey();
        for (int i = 0; i < kNodes; i++) {
            int node = transport.masterFirst ? i : kNodes - 1 - i;
            startNode(node, transport, programArgs(node));
            if (transport.masterFirst && node == 0) {
                ASSERT_TRUE(nodes[0]->waitForOutput("waiting for 2 slave nodes", 30)) << outputs();
            }
        }
    }

    std::string outputs() const
    {
        std::string all;
        for (int node = 0; node < kNodes; node++)
            if (nodes[node])
                all += "---- node " + std::to_string(node) + "\n" + nodes[node]->output();
        return all;
    }

    // Until every node has started and the skew tool finds frames that all
    // three swapped (the logs are written in buffers of 64 records).
    bool allNodesSwapping()
    {
        return harness::eventually(
            [&] {
                for (int node = 0; node < kNodes; node++)
                    if (nodes[node]->output().find("CAVE Initialization successful") == std::string::npos)
                        return false;
                return true;
            },
            60) &&
               harness::eventually([&] { return skewReport().second.find("frames compared") != std::string::npos; },
                                   30);
    }

    // Waits for the given nodes to end within seconds of start (as a time
    // limit of the harness); false with a message for the first that did not.
    ::testing::AssertionResult endWithin(std::chrono::steady_clock::time_point start, double limit,
                                         const std::vector<int> &which)
    {
        const double seconds = harness::timeLimit(limit);
        for (int node : which) {
            double left = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            statuses[node] = nodes[node]->waitExit(left > 0.01 ? left : 0.01);
            if (statuses[node] == -1)
                return ::testing::AssertionFailure() << "node " << node << " still runs " << seconds << " s later\n"
                                                     << outputs();
        }
        return ::testing::AssertionSuccess();
    }

    // A family killed whole cannot remove its semaphores; the framework's
    // next start on the machine takes them back, as done here.
    void expectNothingLeft(bool aNodeWasKilledWhole = false)
    {
        if (aNodeWasKilledWhole)
            CAVEipcReclaimLeftovers();
        for (int node = 0; node < kNodes; node++)
            EXPECT_EQ(nodes[node]->leftovers(), "") << "node " << node;
    }

    // The skew tool over the three logs: its exit status and report.
    std::pair<int, std::string> skewReport()
    {
        std::string report = harness::shell(skewTool() + " '" + swapDir() + "' 2>&1; echo \"status=$?\"");
        std::smatch m;
        int status = std::regex_search(report, m, std::regex("status=(\\d+)\n$")) ? std::stoi(m[1]) : -1;
        return {status, report};
    }

    harness::NetNamespaces ns{kNodes};
    harness::Xvfb xvfb;       // the slaves' windows
    harness::Xvfb masterXvfb; // the master's window alone
    harness::TempDir home;
    int scramKey = 0;
    int run = 0; // runs of the cluster in this test
    std::array<std::unique_ptr<harness::FamilyRun>, kNodes> nodes;
    std::array<int, kNodes> statuses{-1, -1, -1};
};

class NamespaceClusterRun : public NamespaceCluster, public ::testing::WithParamInterface<Transport> {};

// cluster_app on every node: the master passes display data every 2 ms and
// calls CAVEExit after 120 frames.
TEST_P(NamespaceClusterRun, SwapsInStepCarriesDisplayDataAndEndsWithTheMaster)
{
    startCluster(GetParam(), [&](int node) {
        std::vector<std::string> args = {harness::programPath("cluster_app"), log(node), "120"};
        if (node > 0)
            args.push_back("slave");
        return args;
    });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(nodes[0]->waitForOutput("CAVE EXITING", 90)) << outputs();
    ASSERT_TRUE(endWithin(std::chrono::steady_clock::now(), 2.0, {1, 2}));
    ASSERT_TRUE(endWithin(std::chrono::steady_clock::now(), 10.0, {0}));
    for (int node = 0; node < kNodes; node++)
        EXPECT_TRUE(exitedWith(statuses[node], 0)) << "node " << node << "\n" << outputs();
    expectNothingLeft();

    // The same frame numbers at every swap, on the master's clock.
    auto [status, report] = skewReport();
    std::cout << "kavrel-skew over the " << GetParam().name << " cluster:\n" << report;
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("nodes: 0 1 2\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("out of step"), std::string::npos) << report;
    std::smatch compared;
    ASSERT_TRUE(std::regex_search(report, compared, std::regex("frames compared: (\\d+)"))) << report;
    EXPECT_GE(std::stoi(compared[1]), 60) << report;

    // Display data: the slaves' display processes see whole passes of the
    // master's, with the passed size, switched only between frames, in the
    // frames with the master's frame times.
    std::vector<harness::ClusterAppFrame> master = harness::readClusterAppLog(log(0));
    for (int node = 1; node < kNodes; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        std::vector<harness::ClusterAppFrame> lines = harness::readClusterAppLog(log(node));
        ASSERT_GE(lines.size(), 60u);
        harness::expectSlaveFollowsMaster(master, lines, 60, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, NamespaceClusterRun, ::testing::Values(kTcp, kUdp, kReflectiveMemory),
                         [](const ::testing::TestParamInfo<Transport> &info) { return std::string(info.param.name); });

// The example application, left running until the cluster ends it.
std::vector<std::string> roomScene(int)
{
    return {harness::examplePath("room_scene")};
}

TEST_F(NamespaceCluster, ASlaveKilledHaltsTheMasterWhichNamesItAndNoNodeStaysInABarrier)
{
    startCluster(kTcp, roomScene);
    ASSERT_TRUE(allNodesSwapping()) << outputs();
    nodes[1]->signalGroup(SIGKILL);
    ASSERT_TRUE(endWithin(std::chrono::steady_clock::now(), 2.0 + 5.0, {1, 0, 2}));
    EXPECT_FALSE(exitedWith(statuses[0], 0)) << outputs();
    EXPECT_NE(nodes[0]->output().find("node 1 "), std::string::npos) << outputs();
    expectNothingLeft(true);
}

TEST_F(NamespaceCluster, TheMasterKilledHaltsEverySlaveWithinTwoSeconds)
{
    startCluster(kTcp, roomScene);
    ASSERT_TRUE(allNodesSwapping()) << outputs();
    nodes[0]->signalGroup(SIGKILL);
    ASSERT_TRUE(endWithin(std::chrono::steady_clock::now(), 2.0, {1, 2}));
    nodes[0]->waitExit(5);
    expectNothingLeft(true);
}

// The example application on every node, ended by Escape typed into the
// master's window: every node sees the key in the master's device states
// and its application calls CAVEExit; every node must end with status 0,
// without an error, within 2 s of the key going down.  The end races with
// itself (which node's application halts first, which stream a node reads
// when its peers stop), so the cluster is started and ended many times.
class EscapeOnTheMaster : public NamespaceCluster, public ::testing::WithParamInterface<Transport> {
protected:
    static constexpr int kRuns = 10;
    static constexpr double kEndSeconds = 2.0;

    // Types Escape into the master's window, held until the master's
    // application begins to exit, once every node swaps frames.
    void runAndEscape()
    {
        ASSERT_TRUE(allNodesSwapping()) << outputs();
        unsigned long window = harness::findWindow(masterXvfb.display(), "simulator");
        ASSERT_NE(window, 0u) << outputs();
        harness::XInput input(masterXvfb.display(), window);
        ASSERT_TRUE(input.found());
        input.focus();
        auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(input.holdKeysUntil(
            {"Escape"}, [&] { return nodes[0]->output().find("CAVE EXITING") != std::string::npos; }, 10))
            << outputs();
        ASSERT_TRUE(endWithin(pressed, kEndSeconds, {0, 1, 2}));
        for (int node = 0; node < kNodes; node++) {
            SCOPED_TRACE("node " + std::to_string(node));
            EXPECT_TRUE(exitedWith(statuses[node], 0)) << outputs();
            harness::expectOrderlyOutput(nodes[node]->output(), "");
        }
        EXPECT_NE(nodes[0]->output().find("CAVE WARNING: Shutting down distributed children nodes"),
                  std::string::npos);
        expectNothingLeft();
    }
};

TEST_P(EscapeOnTheMaster, EndsEveryNodeInOrderWithinTwoSecondsEveryTime)
{
    for (run = 0; run < kRuns && !HasFailure(); run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 0) {
            ASSERT_EQ(mkdir(swapDir().c_str(), 0700), 0);
        }
        startCluster(GetParam(), roomScene);
        if (HasFatalFailure())
            return;
        runAndEscape();
        for (auto &node : nodes)
            node.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, EscapeOnTheMaster, ::testing::Values(kTcp, kUdp),
                         [](const ::testing::TestParamInfo<Transport> &info) { return std::string(info.param.name); });

// Networked users on a cluster: frame and application data over TCP, the
// users over multicast.  Every node shows the master's user: the identity
// is agreed over the cluster, whether or not the slaves run a network
// process of their own.
struct SlaveNetwork {
    const char *name;
    bool slavesStartNetwork; // the option that makes a slave start the network process
};

void PrintTo(const SlaveNetwork &s, std::ostream *os)
{
    *os << s.name;
}

class NetworkedUsersCluster : public NamespaceCluster, public ::testing::WithParamInterface<SlaveNetwork> {
protected:
    static constexpr int kFrames = 60;

    std::vector<std::string> nodeArgs(int node) const
    {
        std::vector<std::string> argv = {harness::programPath("net_cluster_app"), std::to_string(kFrames)};
        if (node > 0)
            argv.push_back("slave");
        if (GetParam().slavesStartNetwork)
            argv.push_back("slavenet");
        argv.insert(argv.end(), {"-network", "mcast", "-networkaddress", "239.255.43.9", "-networkport", "7300",
                                 "-networkappport", "7301", "-networkupdateinterval", "0.05"});
        return argv;
    }

    // The "host H process P" of a node's user line, "" until it is printed.
    std::string userOf(int node) const
    {
        std::smatch m;
        std::string out = nodes[node]->output();
        return std::regex_search(out, m, std::regex("user (host \\S+ process \\d+)\n")) ? std::string(m[1]) : "";
    }
};

TEST_P(NetworkedUsersCluster, AllNodesStartDrawShowTheMastersUserAndEndTogether)
{
    startCluster(kTcp, [this](int node) { return nodeArgs(node); });
    for (int node = 0; node < kNodes; node++) {
        ASSERT_TRUE(harness::eventually([&] { return !userOf(node).empty(); }, 90))
            << "node " << node << " drew no " << kFrames << " frames\n"
            << outputs();
    }
    // The nodes share the machine's host name, so the master's process id
    // tells its identity from a slave's own.
    std::string masterUser = userOf(0);
    EXPECT_NE(masterUser.find(" process " + std::to_string(nodes[0]->pid())), std::string::npos) << masterUser;
    for (int node = 1; node < kNodes; node++)
        EXPECT_EQ(userOf(node), masterUser) << "node " << node;

    nodes[0]->signal(SIGUSR1); // the master ends the cluster

    ASSERT_TRUE(endWithin(std::chrono::steady_clock::now(), 30, {0, 1, 2}));
    for (int node = 0; node < kNodes; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        std::string out = nodes[node]->output();
        EXPECT_TRUE(exitedWith(statuses[node], 0)) << outputs();
        bool startsNetwork = node == 0 || GetParam().slavesStartNetwork;
        EXPECT_EQ(out.find("CAVE networking started") != std::string::npos, startsNetwork) << out;
        EXPECT_EQ(out.find("CAVE network process exiting") != std::string::npos, startsNetwork) << out;
        // The master's packets are the node's own user's, never another's.
        EXPECT_EQ(out.find("added user"), std::string::npos) << out;
    }
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Slaves, NetworkedUsersCluster,
                         ::testing::Values(SlaveNetwork{"WithoutNetworkProcess", false},
                                           SlaveNetwork{"WithNetworkProcess", true}),
                         [](const ::testing::TestParamInfo<SlaveNetwork> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

pid_t adminProcessOf(const harness::FamilyRun &node)
{
    std::smatch m;
    std::string out = node.output();
    return std::regex_search(out, m, std::regex("CAVE distribution admin process started: PID=(\\d+)"))
               ? static_cast<pid_t>(std::stoi(m[1]))
               : 0;
}

} // namespace

// A slave whose administration process reads the master's shut-down late
// still ends in order: its display process, whose frame stream ends first,
// waits for that process's verdict instead of taking the end for a lost
// master.
TEST_F(NamespaceCluster, ASlaveLateToReadTheShutDownStillEndsInOrder)
{
    startCluster(kTcp, [](int node) {
        std::vector<std::string> args = roomScene(node);
        if (node == 0)
            args.push_back("4"); // measures for 4 s, then CAVEExit
        return args;
    });
    ASSERT_TRUE(allNodesSwapping()) << outputs();
    pid_t admin = adminProcessOf(*nodes[1]);
    ASSERT_GT(admin, 0) << outputs();
    ASSERT_EQ(kill(admin, SIGSTOP), 0);
    ASSERT_EQ(nodes[0]->output().find("CAVE EXITING"), std::string::npos) << "the master ended too early";
    bool exiting = nodes[0]->waitForOutput("CAVE EXITING", 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(admin, SIGCONT);
    ASSERT_TRUE(exiting) << outputs();
    ASSERT_TRUE(endWithin(std::chrono::steady_clock::now(), 10.0, {0, 1, 2}));
    for (int node = 0; node < kNodes; node++)
        EXPECT_TRUE(exitedWith(statuses[node], 0)) << "node " << node << "\n" << outputs();
    expectNothingLeft();
}
