// Networked users on a cluster: three nodes, each a framework family in a
// network namespace of its own on one bridge, with frame and application
// data over TCP and the networked users over multicast.  Every node shows
// the master's user: the identity is agreed over the cluster, whether or
// not the slaves run a network process of their own.
#include "harness/harness.h"
#include "harness/netns.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNodes = 3;
constexpr int kFrames = 60;
const char kClusterPort[] = "7100"; // the namespaces' ports are theirs alone
const char kRoom[] = "walls simulator\n"
                     "walldisplay simulator - window 96x72+0+0\n"
                     "walleyes simulator left\n";

struct SlaveNetwork {
    const char *name;
    bool slavesStartNetwork; // the option that makes a slave start the network process
};

void PrintTo(const SlaveNetwork &s, std::ostream *os)
{
    *os << s.name;
}

class NetCluster : public ::testing::TestWithParam<SlaveNetwork> {
protected:
    void SetUp() override
    {
        if (!harness::xvfbAvailable())
            GTEST_SKIP() << "Xvfb is not installed";
        if (access("/usr/bin/nsenter", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/nsenter to start programs in a namespace";
        SKIP_WITHOUT_NETNS(ns);
        ASSERT_TRUE(xvfb.running());
        std::ofstream(home.path() + "/.caverc") << kRoom;
    }

    std::vector<std::string> nodeArgs(int node) const
    {
        std::vector<std::string> argv = {harness::programPath("net_cluster_app"), std::to_string(kFrames)};
        if (node > 0)
            argv.push_back("slave");
        if (GetParam().slavesStartNetwork)
            argv.push_back("slavenet");
        argv.insert(argv.end(), {"-distribution", "tcp", "-appdistribution", "tcp", "-distribnodes",
                                 std::to_string(kNodes), "-distribid", std::to_string(node), "-distribtcpmaster",
                                 ns.address(0), "-distribtcpport", kClusterPort, "-network", "mcast",
                                 "-networkaddress", "239.255.43.9", "-networkport", "7300", "-networkappport", "7301",
                                 "-networkupdateinterval", "0.05"});
        return argv;
    }

    // Slaves first: they retry until the master listens.
    void startCluster()
    {
        for (int node = kNodes - 1; node >= 0; node--)
            nodes[node] = std::make_unique<harness::FamilyRun>(
                ns.inside(node, nodeArgs(node)),
                std::vector<std::string>{"DISPLAY=" + xvfb.display(), "HOME=" + home.path(),
                                         "CAVE_HOME=" + home.path(), "CAVEDISTRIBTIMEOUT=10"});
    }

    std::string outputs() const
    {
        std::string all;
        for (int node = 0; node < kNodes; node++)
            if (nodes[node])
                all += "---- node " + std::to_string(node) + "\n" + nodes[node]->output();
        return all;
    }

    // The "host H process P" of a node's user line, "" until it is printed.
    std::string userOf(int node) const
    {
        std::smatch m;
        std::string out = nodes[node]->output();
        return std::regex_search(out, m, std::regex("user (host \\S+ process \\d+)\n")) ? std::string(m[1]) : "";
    }

    harness::NetNamespaces ns{kNodes};
    harness::Xvfb xvfb;
    harness::TempDir home;
    std::array<std::unique_ptr<harness::FamilyRun>, kNodes> nodes;
};

TEST_P(NetCluster, AllNodesStartDrawShowTheMastersUserAndEndTogether)
{
    startCluster();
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

    std::array<int, kNodes> statuses{};
    for (int node = 0; node < kNodes; node++)
        statuses[node] = nodes[node]->waitExit(30);
    for (int node = 0; node < kNodes; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        std::string out = nodes[node]->output();
        EXPECT_TRUE(statuses[node] != -1 && WIFEXITED(statuses[node]) && WEXITSTATUS(statuses[node]) == 0)
            << outputs();
        bool startsNetwork = node == 0 || GetParam().slavesStartNetwork;
        EXPECT_EQ(out.find("CAVE networking started") != std::string::npos, startsNetwork) << out;
        EXPECT_EQ(out.find("CAVE network process exiting") != std::string::npos, startsNetwork) << out;
        // The master's packets are the node's own user's, never another's.
        EXPECT_EQ(out.find("added user"), std::string::npos) << out;
        EXPECT_EQ(nodes[node]->leftovers(3.0), "") << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Slaves, NetCluster,
                         ::testing::Values(SlaveNetwork{"WithoutNetworkProcess", false},
                                           SlaveNetwork{"WithNetworkProcess", true}),
                         [](const ::testing::TestParamInfo<SlaveNetwork> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
