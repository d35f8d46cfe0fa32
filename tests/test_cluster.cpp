// Cluster nodes: the frame-data and application-message parsers on their
// own, then whole clusters of three framework families on 127.0.0.1 (each
// node its own family and window on the test's X server) that must swap
// the same frames on the master's data, deliver display data to the
// slaves' display processes, and end together however one of them ends.
#include "cave/cave.distrib.h"
#include "cave/cave.ipc.h"
#include "harness/cluster.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Frame data

CAVE_FRAME_DATA_ST validFrame()
{
    CAVE_FRAME_DATA_ST frame;
    memset(&frame, 0, sizeof frame);
    frame.Sensors[0].Y = 5.0f;
    frame.Controller.NumButtons = 3;
    frame.Controller.NumValuators = 2;
    frame.Controller.Valuator[1] = -0.5f;
    frame.Time = 12.5f;
    frame.Devices[44] = 1;
    return frame;
}

struct FrameCase {
    const char *name;
    std::function<void(CAVE_FRAME_DATA_ST &)> damage;
    size_t length;
    bool taken;
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.name;
}

class FrameDataParse : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameDataParse, TakesOnlyWholeFiniteFramesWithinTheRecords)
{
    const FrameCase &c = GetParam();
    CAVE_FRAME_DATA_ST sent = validFrame();
    c.damage(sent);
    std::vector<unsigned char> bytes(sizeof sent + 8);
    memcpy(bytes.data(), &sent, sizeof sent);
    CAVE_FRAME_DATA_ST kept = validFrame();
    kept.Time = -1.0f; // what the node had before
    const char *refused = CAVEDistribParseFrameData(bytes.data(), c.length, &kept);
    if (c.taken) {
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(memcmp(&kept, &sent, sizeof sent), 0);
    } else {
        EXPECT_NE(refused, nullptr);
        EXPECT_EQ(kept.Time, -1.0f); // left as it was
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, FrameDataParse,
    ::testing::Values(FrameCase{"Valid", [](CAVE_FRAME_DATA_ST &) {}, CAVE_FRAME_DATA_BYTES, true},
                      FrameCase{"NavigationIsCheckedWhereItIsTaken",
                                [](CAVE_FRAME_DATA_ST &f) { f.Navigation[3] = kNaN; }, CAVE_FRAME_DATA_BYTES, true},
                      FrameCase{"Short", [](CAVE_FRAME_DATA_ST &) {}, CAVE_FRAME_DATA_BYTES - 1, false},
                      FrameCase{"Long", [](CAVE_FRAME_DATA_ST &) {}, CAVE_FRAME_DATA_BYTES + 8, false},
                      FrameCase{"SensorNaN", [](CAVE_FRAME_DATA_ST &f) { f.Sensors[31].Roll = kNaN; },
                                CAVE_FRAME_DATA_BYTES, false},
                      FrameCase{"SensorInfinite", [](CAVE_FRAME_DATA_ST &f) { f.Sensors[0].X = -kInf; },
                                CAVE_FRAME_DATA_BYTES, false},
                      FrameCase{"TimeInfinite", [](CAVE_FRAME_DATA_ST &f) { f.Time = kInf; }, CAVE_FRAME_DATA_BYTES,
                                false},
                      FrameCase{"ValuatorNaN", [](CAVE_FRAME_DATA_ST &f) { f.Controller.Valuator[31] = kNaN; },
                                CAVE_FRAME_DATA_BYTES, false},
                      FrameCase{"TooManyButtons", [](CAVE_FRAME_DATA_ST &f) { f.Controller.NumButtons = 33; },
                                CAVE_FRAME_DATA_BYTES, false},
                      FrameCase{"NegativeValuatorCount", [](CAVE_FRAME_DATA_ST &f) { f.Controller.NumValuators = -1; },
                                CAVE_FRAME_DATA_BYTES, false},
                      FrameCase{"KeyStateNeitherUpNorDown", [](CAVE_FRAME_DATA_ST &f) { f.Devices[ESCKEY] = 256; },
                                CAVE_FRAME_DATA_BYTES, false},
                      FrameCase{"DialBoxButtonStateNeitherUpNorDown",
                                [](CAVE_FRAME_DATA_ST &f) { f.Devices[BUT141] = -1; }, CAVE_FRAME_DATA_BYTES, false},
                      FrameCase{"ValuatorsHoldAnyNumber",
                                [](CAVE_FRAME_DATA_ST &f) {
                                    f.Devices[MOUSEX] = 1279;
                                    f.Devices[DIAL0] = -300;
                                },
                                CAVE_FRAME_DATA_BYTES, true}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Application messages on a slave, read from a byte stream

// Display-data records in process memory, a stream to read from, and what
// the receiver did with them.
class AppStream {
public:
    AppStream()
    {
        addRecord(5, 8);
        addRecord(6, 2);
    }

    void header(int type, int id, int size)
    {
        CAVE_APP_HEADER_ST h = {type, id, size};
        append(&h, sizeof h);
    }
    void data(const std::string &bytes) { append(bytes.data(), bytes.size()); }

    int receive()
    {
        CAVE_APP_RECEIVER_ST receiver = {read, acknowledge, find, publish, this};
        return CAVEDistribReceiveAppMessage(&receiver);
    }

    std::string published(int id) const
    {
        auto it = published_.find(id);
        return it == published_.end() ? "<none>" : it->second;
    }
    int acknowledgements = 0;
    size_t unread() const { return stream_.size() - at_; }

private:
    struct Record {
        CAVE_DISPLAY_DATA_ST record{};
        std::vector<char> buffers[4];
    };

    void addRecord(int id, int size)
    {
        auto r = std::make_unique<Record>();
        r->record.ID = id;
        r->record.Size = size;
        r->record.WriteIndex = 1;
        r->record.SpareIndex = 2;
        for (int b = 0; b < 4; b++) {
            r->buffers[b].assign(size, '\0');
            r->record.Buffers[b] = r->buffers[b].data();
        }
        records_[id] = std::move(r);
    }
    void append(const void *p, size_t n)
    {
        const char *c = static_cast<const char *>(p);
        stream_.insert(stream_.end(), c, c + n);
    }

    static AppStream *self(void *context) { return static_cast<AppStream *>(context); }
    static int read(void *context, void *buffer, int length)
    {
        AppStream *s = self(context);
        int n = static_cast<int>(std::min<size_t>(length, s->unread()));
        n = std::min(n, 3); // a stream hands bytes over in pieces
        if (n > 0) // an empty stream has no data pointer to copy from
            memcpy(buffer, s->stream_.data() + s->at_, n);
        s->at_ += n;
        return n;
    }
    static void acknowledge(void *context) { self(context)->acknowledgements++; }
    static CAVE_DISPLAY_DATA_ST *find(int id)
    {
        auto it = current->records_.find(id);
        return it == current->records_.end() ? nullptr : &it->second->record;
    }
    static void publish(CAVE_DISPLAY_DATA_ST *record, int size)
    {
        const char *written = static_cast<const char *>(record->Buffers[1 + record->WriteIndex]);
        current->published_[record->ID] = std::string(written, size);
    }

    std::vector<char> stream_;
    size_t at_ = 0;
    std::map<int, std::unique_ptr<Record>> records_;
    std::map<int, std::string> published_;

public:
    static AppStream *current; // the find and publish hooks take no context
};
AppStream *AppStream::current = nullptr;

class AppMessages : public ::testing::Test {
protected:
    void SetUp() override { AppStream::current = &stream; }
    AppStream stream;
};

TEST_F(AppMessages, DisplayDataIsStoredAcknowledgedTwiceAndPublished)
{
    stream.header(CAVE_APP_DISPLAY_DATA, 5, 6);
    stream.data("abcdef");
    EXPECT_EQ(stream.receive(), CAVE_APP_CONTINUE);
    EXPECT_EQ(stream.published(5), "abcdef");
    EXPECT_EQ(stream.acknowledgements, 2);
    EXPECT_EQ(stream.unread(), 0u);
}

// A refused block is read to its end and acknowledged, so the next message
// is understood and the master is not left waiting.
TEST_F(AppMessages, RefusedBlocksAreDiscardedAndTheStreamStaysInStep)
{
    stream.header(CAVE_APP_DISPLAY_DATA, 99, 4); // unknown identifier
    stream.data("zzzz");
    stream.header(CAVE_APP_DISPLAY_DATA, 6, 5); // larger than the record's 2 bytes
    stream.data("yyyyy");
    stream.header(7, 5, 1000); // unknown type: ignored
    stream.header(CAVE_APP_DISPLAY_DATA, 6, 2);
    stream.data("ok");
    stream.header(CAVE_APP_SHUTDOWN, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stream.receive(), CAVE_APP_CONTINUE);
    EXPECT_EQ(stream.receive(), CAVE_APP_CONTINUE);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("display data ID 99 is not allocated on this node; 4 bytes discarded"), std::string::npos)
        << messages;
    EXPECT_NE(messages.find("5 bytes for display data ID 6 of size 2; discarded"), std::string::npos) << messages;
    EXPECT_EQ(stream.published(99), "<none>");
    EXPECT_EQ(stream.published(6), "<none>");
    EXPECT_EQ(stream.acknowledgements, 4);
    EXPECT_EQ(stream.receive(), CAVE_APP_CONTINUE); // the unknown type
    EXPECT_EQ(stream.receive(), CAVE_APP_CONTINUE);
    EXPECT_EQ(stream.published(6), "ok");
    EXPECT_EQ(stream.receive(), CAVE_APP_STOP);
}

struct BrokenStream {
    const char *name;
    std::function<void(AppStream &)> write;
};

void PrintTo(const BrokenStream &c, std::ostream *os)
{
    *os << c.name;
}

class BrokenAppStream : public AppMessages, public ::testing::WithParamInterface<BrokenStream> {};

TEST_P(BrokenAppStream, EndsTheConnectionWithoutStoringAnything)
{
    GetParam().write(stream);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stream.receive(), CAVE_APP_LOST);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stream.published(5), "<none>");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenAppStream,
    ::testing::Values(BrokenStream{"EmptyStream", [](AppStream &) {}},
                      BrokenStream{"HalfAHeader", [](AppStream &s) { s.data("\x01\x00\x00\x00\x05"); }},
                      BrokenStream{"DataCutShort",
                                   [](AppStream &s) {
                                       s.header(CAVE_APP_DISPLAY_DATA, 5, 6);
                                       s.data("abc");
                                   }},
                      BrokenStream{"NegativeSize", [](AppStream &s) { s.header(CAVE_APP_DISPLAY_DATA, 5, -1); }},
                      BrokenStream{"SizeBeyondAnyDiscard",
                                   [](AppStream &s) { s.header(CAVE_APP_DISPLAY_DATA, 99, 0x7fffffff); }}),
    [](const ::testing::TestParamInfo<BrokenStream> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Whole clusters

struct ClusterKind {
    const char *name;
    const char *transport;
    bool gangSwap;
    bool applicationOnly = false; // only -appdistribution: no frame transport
};

void PrintTo(const ClusterKind &k, std::ostream *os)
{
    *os << k.name;
}

constexpr int kNodes = 3;

// Three nodes of cluster_app: node 0 the master, 1 and 2 slaves, each its
// own family with its own home and log.
class Cluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        HARNESS_REQUIRE_XVFB(xvfb);
        basePort = harness::freeClusterBasePort();
        ASSERT_NE(basePort, 0);
    }

    void start(const ClusterKind &kind, int frames)
    {
        bool datagrams = strcmp(kind.transport, "udp") == 0;
        // Over TCP slaves retry until the master listens: start them first.
        // A datagram hello is sent once: the master must wait for it.
        for (int i = 0; i < kNodes; i++) {
            int node = datagrams ? i : kNodes - 1 - i;
            startApp(kind, node, frames);
            if (datagrams && node == 0) {
                ASSERT_TRUE(nodes[0]->waitForOutput("waiting for 2 slave nodes", 30)) << nodes[0]->output();
            }
        }
    }

    // Node node of cluster_app, ending the cluster after frames frames when
    // it is the master.
    void startApp(const ClusterKind &kind, int node, int frames)
    {
        bool datagrams = strcmp(kind.transport, "udp") == 0;
        const char *portKeyword = datagrams ? "-distribudpport" : "-distribtcpport";
        const char *masterKeyword = datagrams ? "-distribudpmaster" : "-distribtcpmaster";
        std::vector<std::string> argv = {harness::programPath("cluster_app"), log(node), std::to_string(frames)};
        if (node > 0)
            argv.push_back("slave");
        if (!kind.applicationOnly)
            argv.insert(argv.end(), {"-distribution", kind.transport});
        argv.insert(argv.end(), {"-appdistribution", kind.transport});
        argv.insert(argv.end(), {"-distribnodes", std::to_string(kNodes), "-distribid", std::to_string(node),
                                 masterKeyword, "127.0.0.1", portKeyword, std::to_string(basePort), "-gangswap",
                                 kind.gangSwap ? "y" : "n"});
        argv.insert(argv.end(), options.begin(), options.end());
        nodes[node] = std::make_unique<harness::FamilyRun>(
            argv, std::vector<std::string>{"DISPLAY=" + xvfb.display(), "HOME=" + home.path(),
                                           "CAVE_HOME=" + home.path(), "CAVEDISTRIBTIMEOUT=5"});
    }

    // Node node as the plain node, a node written from the message tables
    // alone (tests/programs/plain_node.c).
    // As master it then makes burst passes in a row.
    void startPlain(const ClusterKind &kind, int node, int frames, int burst = 0)
    {
        nodes[node] = std::make_unique<harness::FamilyRun>(std::vector<std::string>{
            harness::programPath("plain_node"), node == 0 ? "master" : "slave", kind.transport,
            std::to_string(kNodes), std::to_string(node), "127.0.0.1", std::to_string(basePort),
            std::to_string(frames), std::to_string(burst)});
    }

    std::string log(int node) const { return home.path() + "/node" + std::to_string(node) + ".log"; }

    bool allFramesRunning(size_t frames)
    {
        return harness::eventually(
            [&] {
                for (int node = 0; node < kNodes; node++)
                    if (harness::readClusterAppLog(log(node)).size() < frames)
                        return false;
                return true;
            },
            60);
    }

    std::string outputs() const
    {
        std::string all;
        for (int node = 0; node < kNodes; node++)
            all += "---- node " + std::to_string(node) + "\n" + nodes[node]->output();
        return all;
    }

    // Every node ends within the time; the statuses.
    std::vector<int> waitAll(double seconds)
    {
        std::vector<int> statuses;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int node = 0; node < kNodes; node++) {
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            statuses.push_back(nodes[node]->waitExit(left > 0.05 ? left : 0.05));
        }
        return statuses;
    }

    // A node killed whole cannot remove its semaphores; the framework's next
    // start on the machine takes them back, as done here first.
    void expectNothingLeft(bool aNodeWasKilledWhole = false)
    {
        if (aNodeWasKilledWhole)
            CAVEipcReclaimLeftovers();
        for (int node = 0; node < kNodes; node++)
            EXPECT_EQ(nodes[node]->leftovers(), "") << "node " << node;
        EXPECT_TRUE(harness::eventually([&] { return harness::clusterPortsFree(basePort); }, 5))
            << "cluster ports still held";
    }

    harness::Xvfb xvfb;
    harness::TempDir home;
    int basePort = 0;
    std::vector<std::string> options; // further framework options of every cluster_app node
    std::unique_ptr<harness::FamilyRun> nodes[kNodes];
};

class ClusterRun : public Cluster, public ::testing::WithParamInterface<ClusterKind> {};

// Every node logs one line per frame from its master display process: the
// frame number and CAVETime (from the master's frame data), and the display
// data it reads.  All nodes must show the same time for every frame they
// share, and CAVEExit on the master must end all of them within 2 s.
TEST_P(ClusterRun, NodesSwapTheMastersFramesAndEndWithIt)
{
    start(GetParam(), 80);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(nodes[0]->waitForOutput("CAVE EXITING", 40)) << outputs();
    auto exiting = std::chrono::steady_clock::now();
    for (int node = 1; node < kNodes; node++) {
        double left = 2.0 - std::chrono::duration<double>(std::chrono::steady_clock::now() - exiting).count();
        int status = nodes[node]->waitExit(left > 0 ? left : 0.01);
        ASSERT_NE(status, -1) << "node " << node << " still runs 2 s after the master's CAVEExit\n" << outputs();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node " << node << "\n" << outputs();
    }
    int masterStatus = nodes[0]->waitExit(10);
    EXPECT_TRUE(masterStatus != -1 && WIFEXITED(masterStatus) && WEXITSTATUS(masterStatus) == 0) << outputs();
    for (int node = 1; node < kNodes; node++) {
        std::string out = nodes[node]->output();
        EXPECT_NE(out.find("CAVE distribution admin process started: PID="), std::string::npos) << out;
        EXPECT_NE(out.find("CAVE distribution admin process exiting"), std::string::npos) << out;
        EXPECT_NE(out.find("CAVE ERROR: CAVEPassDisplayData() called by slave node\n"), std::string::npos) << out;
        // An orderly end: the display process leaves its loop, nothing fails.
        EXPECT_NE(out.find("CAVE child exiting (process "), std::string::npos) << out;
        EXPECT_EQ(out.find("ended unexpectedly"), std::string::npos) << out;
        EXPECT_EQ(out.find("CAVE ERROR (CAVEDistribTCPRead)"), std::string::npos) << out;
    }
    EXPECT_NE(nodes[0]->output().find("CAVE WARNING: Shutting down distributed children nodes"), std::string::npos);
    expectNothingLeft();

    std::vector<harness::ClusterAppFrame> master = harness::readClusterAppLog(log(0));
    ASSERT_GE(master.size(), 60u);
    for (int node = 1; node < kNodes; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        std::vector<harness::ClusterAppFrame> lines = harness::readClusterAppLog(log(node));
        ASSERT_GE(lines.size(), 40u);
        harness::expectSlaveFollowsMaster(master, lines, 40, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ClusterRun,
                         ::testing::Values(ClusterKind{"Tcp", "tcp", false}, ClusterKind{"TcpGangSwap", "tcp", true},
                                           ClusterKind{"Udp", "udp", false}),
                         [](const ::testing::TestParamInfo<ClusterKind> &info) { return std::string(info.param.name); });

const ClusterKind kTcp = {"Tcp", "tcp", false};

// Only application data shared: every node draws on its own clock, the
// slaves take the master's passes, and the master's CAVEExit ends them.
TEST_F(Cluster, ApplicationDataAloneReachesTheSlavesAndTheMasterEndsThem)
{
    start(ClusterKind{"TcpApplicationOnly", "tcp", false, true}, 80);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(nodes[0]->waitForOutput("CAVE EXITING", 60)) << outputs();
    std::vector<int> statuses = waitAll(10);
    for (int node = 0; node < kNodes; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        EXPECT_TRUE(statuses[node] != -1 && WIFEXITED(statuses[node]) && WEXITSTATUS(statuses[node]) == 0)
            << outputs();
    }
    for (int node = 1; node < kNodes; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        std::string out = nodes[node]->output();
        EXPECT_NE(out.find("CAVE ERROR: CAVEPassDisplayData() called by slave node\n"), std::string::npos) << out;
        EXPECT_NE(out.find("CAVE distribution admin process exiting"), std::string::npos) << out;
        std::vector<harness::ClusterAppFrame> lines = harness::readClusterAppLog(log(node));
        // The master passes value k with 4 * (1 + k % 8) bytes.
        bool tookAPass = std::any_of(lines.begin(), lines.end(), [](const harness::ClusterAppFrame &f) {
            return f.value > 0 && f.size == 4 * (1 + f.value % 8);
        });
        EXPECT_TRUE(tookAPass) << "no pass of the master reached node " << node;
    }
    expectNothingLeft();
}

TEST_F(Cluster, ASlaveThatDiesHaltsTheMasterWhichNamesIt)
{
    start(kTcp, 1000000);
    ASSERT_TRUE(allFramesRunning(10)) << outputs();
    nodes[1]->signal(SIGKILL); // its application process: the family then ends itself
    std::vector<int> statuses = waitAll(2.0 + 5.0);
    for (int node = 0; node < kNodes; node++)
        ASSERT_NE(statuses[node], -1) << "node " << node << " still runs\n" << outputs();
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) != 0) << outputs();
    EXPECT_NE(nodes[0]->output().find("node 1 "), std::string::npos) << outputs();
    expectNothingLeft(true);
}

// A stopped slave sends nothing: the master waits the receive time-out (5 s
// here), names the silent node and halts, which ends the other slave too.
TEST_F(Cluster, AStalledSlaveEndsTheClusterAfterTheTimeOut)
{
    start(kTcp, 1000000);
    ASSERT_TRUE(allFramesRunning(10)) << outputs();
    nodes[1]->signalGroup(SIGSTOP);
    int masterStatus = nodes[0]->waitExit(5.0 + 5.0);
    nodes[1]->signalGroup(SIGCONT);
    ASSERT_NE(masterStatus, -1) << outputs();
    EXPECT_TRUE(WIFEXITED(masterStatus) && WEXITSTATUS(masterStatus) != 0) << outputs();
    EXPECT_NE(nodes[0]->output().find("node 1 "), std::string::npos) << outputs();
    std::vector<int> statuses = waitAll(5.0);
    for (int node = 1; node < kNodes; node++)
        EXPECT_NE(statuses[node], -1) << "node " << node << " still runs\n" << outputs();
    expectNothingLeft();
}

TEST_F(Cluster, ADeadMasterHaltsEverySlaveWithinTwoSeconds)
{
    start(kTcp, 1000000);
    ASSERT_TRUE(allFramesRunning(10)) << outputs();
    nodes[0]->signal(SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    for (int node = 1; node < kNodes; node++) {
        double left = 2.0 - std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        ASSERT_NE(nodes[node]->waitExit(left > 0 ? left : 0.01), -1) << "node " << node << "\n" << outputs();
    }
    nodes[0]->waitExit(5);
    expectNothingLeft(true);
}

// A UDP master that loses its slave names the slave and ends with status 1;
// its own processes that end because of it (the display process that timed
// out, the tracker process that saw the quit flag) are not blamed.
TEST_F(Cluster, AUdpMasterThatLosesItsSlaveBlamesOnlyTheSlave)
{
    std::vector<std::unique_ptr<harness::FamilyRun>> pair;
    for (int node = 0; node < 2; node++) {
        pair.push_back(std::make_unique<harness::FamilyRun>(
            std::vector<std::string>{harness::examplePath("room_scene"), "-distribution", "udp", "-appdistribution",
                                     "udp", "-distribnodes", "2", "-distribid", std::to_string(node),
                                     "-distribudpmaster", "127.0.0.1", "-distribudpport", std::to_string(basePort),
                                     "-serialtracking", "n"},
            std::vector<std::string>{"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path(),
                                     "CAVEDISTRIBTIMEOUT=2"}));
        if (node == 0) {
            ASSERT_TRUE(pair[0]->waitForOutput("waiting for 1 slave nodes", 30)) << pair[0]->output();
        }
    }
    harness::FamilyRun &master = *pair[0];
    auto connections = [&] {
        const std::string heard = "heard from all slave nodes";
        std::string out = master.output();
        int count = 0;
        for (size_t at = out.find(heard); at != std::string::npos; at = out.find(heard, at + 1))
            count++;
        return count;
    };
    ASSERT_TRUE(harness::eventually([&] { return connections() == 3; }, 60)) << master.output();
    ASSERT_TRUE(master.waitForOutput("CAVE tracking started", 30)) << master.output();
    pair[1]->signalGroup(SIGKILL);
    int status = master.waitExit(2 + 10);
    ASSERT_NE(status, -1) << master.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << master.output();
    EXPECT_NE(master.output().find("CAVE ERROR (CAVEDistribUDPRead): no data from node 1 (127.0.0.1:"),
              std::string::npos)
        << master.output();
    EXPECT_EQ(master.output().find("ended unexpectedly"), std::string::npos) << master.output();
    pair[1]->waitExit(5);
    EXPECT_EQ(master.leftovers(), "");
    CAVEipcReclaimLeftovers(); // the slave was killed whole
    EXPECT_EQ(pair[1]->leftovers(), "");
}

// A base port whose connections would reach past port 65535 is refused
// where it is read, naming the option and its value; the node then has no
// usable port and ends at once instead of reaching a wrapped port.
TEST_F(Cluster, ABasePortThatTakesAConnectionBeyondPort65535IsRefused)
{
    struct Case {
        const char *transport, *keyword, *role, *id, *port;
    } cases[] = {
        {"tcp", "DistribTCPPort", "slave", "1", "70002"},
        {"udp", "DistribUDPPort", "master", "0", "65533"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + c.port);
        std::string lower = c.keyword;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        std::vector<std::string> argv = {harness::programPath("cluster_app"), log(0), "0", c.role, "-distribution",
                                         c.transport, "-distribnodes", "2", "-distribid", c.id,
                                         "-distrib" + lower.substr(7, 3) + "master", "127.0.0.1", "-" + lower, c.port};
        harness::FamilyRun node(argv, {"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
        int status = node.waitExit(20);
        ASSERT_NE(status, -1) << node.output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << node.output();
        long long port = std::stoll(c.port);
        std::string refused = "CAVE ERROR: " + std::string(c.keyword) + " " + c.port + " refused: the cluster's " +
                              "connections use ports " + c.port + " to " + std::to_string(port + 3) +
                              ", and a port is 1 to 65535\n";
        EXPECT_NE(node.output().find(refused), std::string::npos) << node.output();
        EXPECT_NE(node.output().find(std::string(c.keyword) + " is 0; the cluster's connections use it and the 3 "
                                     "ports above it, all within 1 to 65535\n"),
                  std::string::npos)
            << node.output();
        EXPECT_EQ(node.output().find("retrying"), std::string::npos) << node.output();
        EXPECT_EQ(node.leftovers(), "");
    }
}

// Strangers flood a UDP master waiting for its slave with hellos for two
// seconds: each sender's refusal of each kind is printed once and the rest
// are counted in a line at most once a second.  The slave still joins and
// the cluster runs to its end.
TEST_F(Cluster, AFloodOfHellosToAUdpMasterPrintsOneLinePerSenderAndKindThenCounts)
{
    const int kSenders = 4;
    std::vector<std::string> options = {"-distribution", "udp", "-appdistribution", "udp", "-distribnodes", "2",
                                        "-distribudpmaster", "127.0.0.1", "-distribudpport", std::to_string(basePort)};
    auto node = [&](int id) {
        std::vector<std::string> argv = {harness::programPath("cluster_app"), log(id), "20"};
        if (id > 0)
            argv.push_back("slave");
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-distribid", std::to_string(id)});
        nodes[id] = std::make_unique<harness::FamilyRun>(
            argv, std::vector<std::string>{"DISPLAY=" + xvfb.display(), "HOME=" + home.path(),
                                           "CAVE_HOME=" + home.path(), "CAVEDISTRIBTIMEOUT=5"});
    };
    node(0);
    ASSERT_TRUE(nodes[0]->waitForOutput("waiting for 1 slave nodes", 30)) << nodes[0]->output();
    std::vector<int> senders;
    for (int i = 0; i < kSenders; i++)
        senders.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in master{};
    master.sin_family = AF_INET;
    master.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    master.sin_port = htons(static_cast<uint16_t>(basePort + 2));
    long sent = 0;
    const int32_t strangerId = 9;
    const auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(2);
    for (int round = 0; std::chrono::steady_clock::now() < end; round++)
        for (int fd : senders) {
            bool bad = round % 2 == 0; // every sender sends both kinds
            sent += sendto(fd, bad ? static_cast<const void *>(&strangerId) : "xx", bad ? 4 : 2, 0,
                           reinterpret_cast<sockaddr *>(&master), sizeof master) > 0;
        }
    for (int fd : senders)
        close(fd);
    ASSERT_TRUE(nodes[0]->waitForOutput("more hellos or connections", 5)) << nodes[0]->output();
    std::string out = nodes[0]->output();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int refusals = 0, counts = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        refusals += line.find("refused the hello of 127.0.0.1:") != std::string::npos;
        counts += line.find("more hellos or connections") != std::string::npos;
    }
    std::cout << sent << " datagrams sent, " << refusals << " refusals and " << counts << " counts printed\n";
    EXPECT_GT(sent, 1000);
    EXPECT_EQ(refusals, 2 * kSenders) << out;
    EXPECT_GE(counts, 1);
    EXPECT_LE(counts, elapsed + 1) << out; // one count line a second at most
    EXPECT_NE(out.find("node id 9 is not between 1 and 1"), std::string::npos) << out;
    EXPECT_NE(out.find("2 bytes, a hello has 4"), std::string::npos) << out;
    node(1);
    ASSERT_TRUE(nodes[0]->waitForOutput("CAVE EXITING", 60)) << nodes[0]->output() << nodes[1]->output();
    for (int id = 0; id < 2; id++) {
        int status = nodes[id]->waitExit(15);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << nodes[id]->output();
        EXPECT_EQ(nodes[id]->leftovers(), "") << "node " << id;
    }
}

// A stream socket of the test connected to 127.0.0.1:port without waiting
// (a full listen queue must not hold the test up); -1 when it fails at once.
int connectNow(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// A slave that connected on the first connections and died before its
// next one: the master waiting for that one names it and ends with status
// 1, whichever of its processes was waiting.
TEST_F(Cluster, AMasterNamesASlaveThatDiedBeforeItsNextConnection)
{
    for (int connectionsMade : {1, 2}) {
        SCOPED_TRACE(std::to_string(connectionsMade) + " connections made");
        int port = harness::freeClusterBasePort();
        harness::FamilyRun master(
            {harness::examplePath("room_scene"), "-distribution", "tcp", "-appdistribution", "tcp", "-distribnodes",
             "2", "-distribid", "0", "-distribtcpmaster", "127.0.0.1", "-distribtcpport", std::to_string(port)},
            {"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
        // Node 1 as the tables have it: hello on connection 2, the sensor
        // count, hello on connection 1; then it is gone.
        const int32_t hello = 1;
        std::vector<int> streams;
        for (int made = 0; made < connectionsMade; made++) {
            int conn = made == 0 ? 2 : 1;
            int fd = -1;
            ASSERT_TRUE(harness::eventually(
                [&] {
                    if (fd >= 0)
                        close(fd);
                    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    address.sin_port = htons(static_cast<uint16_t>(port + conn));
                    return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
                },
                30))
                << master.output();
            ASSERT_EQ(send(fd, &hello, sizeof hello, 0), 4);
            int32_t sensors = -1;
            if (conn == 2) {
                ASSERT_EQ(recv(fd, &sensors, sizeof sensors, MSG_WAITALL), 4);
            }
            streams.push_back(fd);
        }
        // With both made the master's start-up has taken them, and its
        // display process waits for the frame connection.
        if (connectionsMade == 2) {
            ASSERT_TRUE(master.waitForOutput("CAVE Initialization successful", 30)) << master.output();
        }
        for (int fd : streams)
            close(fd);
        int status = master.waitExit(15);
        ASSERT_NE(status, -1) << "the master still waits\n" << master.output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << master.output();
        std::string named = "CAVE ERROR (CAVEDistribTCPOpen): node 1 (127.0.0.1:";
        std::string waited = " closed its connection on port " + std::to_string(port + 2) +
                             " before it connected on port " + std::to_string(port + (connectionsMade == 1 ? 1 : 3));
        EXPECT_NE(master.output().find(named), std::string::npos) << master.output();
        EXPECT_NE(master.output().find(waited), std::string::npos) << master.output();
        EXPECT_EQ(master.output().find("ended unexpectedly"), std::string::npos) << master.output();
        EXPECT_EQ(master.leftovers(), "");
    }
}

// Silent connections flood a TCP master's port before its slave comes:
// they neither fill its queue nor keep the slave's stream out, and the
// cluster runs to its end.
TEST_F(Cluster, AFloodOfSilentConnectionsDoesNotKeepTheSlaveOut)
{
    const int kFlood = 100;
    startApp(kTcp, 0, 20);
    nodes[0]->waitForOutput("waiting for slave node(s)", 30);
    std::vector<int> flood;
    for (int i = 0; i < kFlood; i++)
        flood.push_back(connectNow(basePort + 2));
    ASSERT_TRUE(nodes[0]->waitForOutput("too many connections wait for their hello", 30)) << nodes[0]->output();
    startApp(kTcp, 1, 0);
    startApp(kTcp, 2, 0);
    ASSERT_TRUE(nodes[0]->waitForOutput("CAVE EXITING", 60)) << outputs();
    std::vector<int> statuses = waitAll(15);
    for (int node = 0; node < kNodes; node++) {
        EXPECT_TRUE(statuses[node] != -1 && WIFEXITED(statuses[node]) && WEXITSTATUS(statuses[node]) == 0)
            << "node " << node << "\n" << outputs();
    }
    expectNothingLeft();
    for (int fd : flood)
        if (fd >= 0)
            close(fd);
}

// ---------------------------------------------------------------------------
// A real slave against a master that breaks the message tables

constexpr int kShortTimeout = 2; // CAVEDISTRIBTIMEOUT of the slave

class BrokenMaster : public ::testing::Test {
protected:
    void SetUp() override { SetUpWith(0); }

    // Starts the master and the slave and admits the slave, dropping its
    // first stream on connection dropFirstOn (0: none).
    void SetUpWith(int dropFirstOn)
    {
        HARNESS_REQUIRE_XVFB(xvfb);
        int basePort = harness::freeClusterBasePort();
        ASSERT_NE(basePort, 0);
        dataPort = basePort + 1;
        master = std::make_unique<harness::TableMaster>(basePort);
        ASSERT_TRUE(master->listening());
        slave = std::make_unique<harness::FamilyRun>(
            std::vector<std::string>{harness::programPath("cluster_app"), home.path() + "/slave.log", "0", "slave",
                                     "-distribution", "tcp", "-appdistribution", "tcp", "-distribnodes", "2",
                                     "-distribid", "1", "-distribtcpmaster", "127.0.0.1", "-distribtcpport",
                                     std::to_string(basePort)},
            std::vector<std::string>{"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path(),
                                     "CAVEDISTRIBTIMEOUT=" + std::to_string(kShortTimeout)});
        ASSERT_TRUE(master->admit(60, dropFirstOn)) << slave->output();
    }

    // Frame k carries the time k / 8, the given keys down and extra bytes of
    // value 120 after the 2312 of the tables; every frame is followed by the
    // barrier, answered with answer.  Until the slave leaves or the time
    // passes; then the master closes its streams.
    void sendFrames(size_t extra, unsigned char answer, const std::vector<int> &keysDown, double seconds,
                    const std::function<void(int)> &afterFrame = [](int) {})
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int k = 1; std::chrono::steady_clock::now() < deadline; k++) {
            std::vector<unsigned char> frame = harness::TableMaster::frame(k / 8.0f, keysDown);
            frame.insert(frame.end(), extra, 'x');
            if (!master->send(3, frame.data(), frame.size()) || !master->barrier(answer, 2 * kShortTimeout + 2))
                break;
            afterFrame(k);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        master.reset();
    }

    // The slave halts with the message, exit status 1 and nothing left.
    void expectSlaveHalted(const std::string &message)
    {
        int status = slave->waitExit(3 * kShortTimeout + 10);
        ASSERT_NE(status, -1) << "the slave still runs\n" << slave->output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << slave->output();
        EXPECT_NE(slave->output().find(message), std::string::npos) << message << "\nnot in\n" << slave->output();
        EXPECT_EQ(slave->output().find("ended unexpectedly"), std::string::npos) << slave->output();
        EXPECT_EQ(slave->leftovers(), "");
    }

    harness::Xvfb xvfb;
    harness::TempDir home;
    int dataPort = 0;
    std::unique_ptr<harness::TableMaster> master;
    std::unique_ptr<harness::FamilyRun> slave;
};

struct OutOfStep {
    const char *name;
    size_t extra;         // bytes after each frame's 2312
    unsigned char answer; // the master's barrier byte
    const char *message;
};

void PrintTo(const OutOfStep &c, std::ostream *os)
{
    *os << c.name;
}

class SlaveOutOfStep : public BrokenMaster, public ::testing::WithParamInterface<OutOfStep> {};

// Frame data four bytes too long: the slave's second frame begins with the
// rest of the first and the master's barrier byte, which shifts every
// device state by one; the master's G and no-scroll keys would become H
// (the simulator's help) and Escape, and the frame time device 0's state.
// A barrier byte other than 120 is the same fault seen at the barrier.
// Either way the slave halts before it takes a misread frame in.
TEST_P(SlaveOutOfStep, HaltsNamingTheMasterBeforeItTakesMisreadFrameData)
{
    const int kGKey = 7, kNoScrollKey = 43; // become H (8) and Escape (44) when shifted by one state
    sendFrames(GetParam().extra, GetParam().answer, {kGKey, kNoScrollKey}, 15);
    expectSlaveHalted(std::string("CAVE ERROR: ") + GetParam().message + ": the cluster is out of step; halting\n");
    EXPECT_EQ(slave->output().find("Simulator tracking controls"), std::string::npos) << "the help was printed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlaveOutOfStep,
    ::testing::Values(OutOfStep{"FrameDataTooLong", 4, 'x',
                                "frame data from node 0, the master, refused (a key or button state other than 0 "
                                "and 1)"},
                      OutOfStep{"BarrierByteNot120", 0, 'y', "node 0 sent 121 where the barrier byte (120) belongs"}),
    [](const ::testing::TestParamInfo<OutOfStep> &info) { return std::string(info.param.name); });

// The master begins a display-data message and sends no more of it while
// its frames go on: the slave's administration process waits the time-out
// for the rest (twice it, as for every wait of a slave on its master), then
// the slave halts naming the master.
TEST_F(BrokenMaster, ADisplayDataMessageThatStallsAfterItsHeaderHaltsTheSlave)
{
    sendFrames(0, 'x', {}, 2 * kShortTimeout + 8, [&](int k) {
        const int32_t header[3] = {CAVE_APP_DISPLAY_DATA, -1, 64}; // cluster_app's first block
        if (k == 3)
            master->send(1, header, sizeof header);
    });
    expectSlaveHalted("CAVE ERROR (CAVEDistribTCPRead): no data from node 0 (127.0.0.1:" + std::to_string(dataPort) +
                      ") for " + std::to_string(kShortTimeout) + " seconds\n");
}

// A master that drops the slave's first stream on a connection (as ours
// does with a stream whose hello is late or that a flood pushed out): the
// slave connects again and sends what it had sent, and the cluster runs to
// the master's shut-down.
class DroppedStream : public BrokenMaster, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {} // admitted in the test, dropping a stream on the way
};

TEST_P(DroppedStream, TheSlaveConnectsAgainAndTheClusterRuns)
{
    BrokenMaster::SetUpWith(GetParam());
    if (HasFatalFailure() || IsSkipped())
        return;
    for (int k = 1; k <= 10; k++) {
        std::vector<unsigned char> frame = harness::TableMaster::frame(k / 8.0f);
        ASSERT_TRUE(master->send(3, frame.data(), frame.size()) && master->barrier()) << slave->output();
    }
    const int32_t shutDown[3] = {CAVE_APP_SHUTDOWN, 0, 0};
    ASSERT_TRUE(master->send(1, shutDown, sizeof shutDown));
    master.reset();
    int status = slave->waitExit(20);
    ASSERT_NE(status, -1) << slave->output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slave->output();
    EXPECT_NE(slave->output().find("CAVE WARNING: CAVEDistribTCPOpen: the master node (127.0.0.1:" +
                                   std::to_string(dataPort - 1 + GetParam()) +
                                   ") closed the connection before answering; connected again\n"),
              std::string::npos)
        << slave->output();
    EXPECT_EQ(slave->leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Connections, DroppedStream, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == 1 ? "DisplayData"
                                                : info.param == 2 ? "SensorCount"
                                                                  : "FrameData");
                         });

// ---------------------------------------------------------------------------
// Against a node written from the message tables alone

const char kSlavePassRefused[] = "CAVE ERROR: CAVEPassDisplayData() called by slave node";

// The plain node's last line: the frames and passes it took.
std::pair<int, int> plainNodeCounts(const std::string &output)
{
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("plain node \\d+: (\\d+) frames, (\\d+) passes, shut down in order")))
        return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

class PlainNode : public Cluster, public ::testing::WithParamInterface<ClusterKind> {
protected:
    bool datagrams() const { return strcmp(GetParam().transport, "udp") == 0; }

    // The nodes still running end within the time, with status 0.
    void expectOrderlyEnds(double seconds)
    {
        std::vector<int> statuses = waitAll(seconds);
        for (int node = 0; node < kNodes; node++) {
            ASSERT_NE(statuses[node], -1) << "node " << node << " still runs\n" << outputs();
            EXPECT_TRUE(WIFEXITED(statuses[node]) && WEXITSTATUS(statuses[node]) == 0)
                << "node " << node << "\n" << outputs();
        }
    }
};

// The plain node drives the cluster: frame k carries the time 10 + k / 8,
// and every fourth frame it passes display data.  Our slaves swap on its
// frames, show its passes, and end in order on its one shut-down message.
TEST_P(PlainNode, AsMasterDrivesOurSlavesAndEndsThem)
{
    const int frames = 60;
    startPlain(GetParam(), 0, frames);
    ASSERT_TRUE(nodes[0]->waitForOutput("plain node 0: listening", 30)) << nodes[0]->output();
    startApp(GetParam(), 1, 0);
    startApp(GetParam(), 2, 0);
    ASSERT_NE(nodes[0]->waitExit(90), -1) << outputs();
    expectOrderlyEnds(2.0);
    EXPECT_EQ(plainNodeCounts(nodes[0]->output()), std::make_pair(frames, frames / 4)) << outputs();
    std::vector<harness::ClusterAppFrame> master;
    for (int frame = 1; frame <= frames; frame++) {
        char time[32];
        snprintf(time, sizeof time, "%.6f", 10.0 + (frame - 1) / 8.0);
        master.push_back({frame, 0, 0, 0, 0, time});
    }
    for (int node = 1; node < kNodes; node++) {
        SCOPED_TRACE("node " + std::to_string(node));
        harness::expectOrderlyOutput(nodes[node]->output(), kSlavePassRefused);
        EXPECT_NE(nodes[node]->output().find("CAVE distribution admin process exiting"), std::string::npos);
        std::vector<harness::ClusterAppFrame> lines = harness::readClusterAppLog(log(node));
        harness::expectSlaveFollowsMaster(master, lines, frames - 5, frames / 4 - 3);
    }
    expectNothingLeft();
}

// The plain node follows our master beside one of our slaves: it takes
// every frame and pass in the tables' order and sees the shut-down, and
// our master ends with status 0.
TEST_P(PlainNode, AsSlaveFollowsOurMasterToItsShutDown)
{
    startApp(GetParam(), 0, 80);
    if (datagrams()) {
        ASSERT_TRUE(nodes[0]->waitForOutput("waiting for 2 slave nodes", 30)) << nodes[0]->output();
    }
    startPlain(GetParam(), 1, 0);
    startApp(GetParam(), 2, 0);
    ASSERT_TRUE(nodes[0]->waitForOutput("CAVE EXITING", 60)) << outputs();
    expectOrderlyEnds(10.0);
    auto [frames, passes] = plainNodeCounts(nodes[1]->output());
    EXPECT_GE(frames, 75) << outputs();
    EXPECT_GE(passes, 10) << outputs();
    harness::expectOrderlyOutput(nodes[0]->output(), "");
    harness::expectOrderlyOutput(nodes[2]->output(), kSlavePassRefused);
    EXPECT_NE(nodes[0]->output().find("CAVE WARNING: Shutting down distributed children nodes"), std::string::npos);
    harness::expectSlaveFollowsMaster(harness::readClusterAppLog(log(0)), harness::readClusterAppLog(log(2)), 60, 10);
    expectNothingLeft();
}

// Every pass waits for the slaves' acknowledgements.  A slave's
// administration process pauses 10 ms after each message, so that it leaves
// the processor to the node's display processes: passes in a row take at
// least 10 ms each on the slave's side, however busy the machine.  With
// DistribCPUHog set it goes on at once: some pass of a burst after the
// first takes well under 10 ms even on a busy machine.  (With the pause,
// the quickest still takes the pause less the time between the two slaves'
// answers, some 6 ms.)
TEST_P(PlainNode, AdministrationProcessesPauseAfterEachMessageUnlessDistribCPUHogIsSet)
{
    const int burst = 40;
    std::map<std::string, std::pair<int, int>> took; // total ms, quickest us
    for (const char *hog : {"n", "y"}) {
        SCOPED_TRACE(std::string("DistribCPUHog ") + hog);
        options = {"-distribcpuhog", hog};
        startPlain(GetParam(), 0, 4, burst);
        ASSERT_TRUE(nodes[0]->waitForOutput("plain node 0: listening", 30)) << nodes[0]->output();
        startApp(GetParam(), 1, 0);
        startApp(GetParam(), 2, 0);
        ASSERT_NE(nodes[0]->waitExit(60), -1) << outputs();
        expectOrderlyEnds(2.0);
        std::smatch m;
        std::string out = nodes[0]->output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("passes in a row took (\\d+) ms, the quickest (\\d+) us")))
            << outputs();
        took[hog] = {std::stoi(m[1]), std::stoi(m[2])};
        expectNothingLeft();
    }
    std::cout << burst << " passes in a row: " << took["n"].first << " ms pausing, " << took["y"].first
              << " ms with DistribCPUHog, the quickest " << took["y"].second << " us\n";
    EXPECT_GE(took["n"].first, (burst - 1) * 10);
    EXPECT_LT(took["y"].second, 2000);
}

INSTANTIATE_TEST_SUITE_P(Transports, PlainNode,
                         ::testing::Values(ClusterKind{"Tcp", "tcp", false}, ClusterKind{"Udp", "udp", false}),
                         [](const ::testing::TestParamInfo<ClusterKind> &info) { return std::string(info.param.name); });

} // namespace
