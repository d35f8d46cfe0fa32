// The TCP and UDP cluster transports between a master and two slaves, each
// a forked process on the loopback address: connecting, frames and
// barriers, refused hellos, strangers, and nodes that die or stall.
#include "cave/cave.distrib.h"
#include "harness/cluster.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using harness::ClusterNode;
using harness::ClusterSetup;

namespace {

// Runs master and slave processes against each other through the CAVEDistrib open, read, write,
// barrier and close calls, and judges them from outside. A test fills in a ClusterSetup, starts a
// ClusterNode per node with a function as its body, and learns the outcome from the exit status,
// the node's log and the quit flag. The bodies of one cluster must make matching calls in the same
// order, since a barrier waits for the other nodes and a read needs a write at the far end. Both
// ends compute the test data from a frame number, so a reader can check what it got without a
// second channel.
const int kFrameBytes = CAVE_FRAME_DATA_BYTES;
const int kFrames = 50;

// Exit statuses a node body reports; a node prints what went wrong.
const int kPassed = 0;
// Differs from 1, the status the transport itself ends a node with, so a failed check and a failed
// connection can be told apart.
const int kWrong = 7;

// Returns the status so that a body can write "return fail(...)". The text goes to stderr, which
// the tests read back through the node's log.
int fail(const char *what)
{
    fprintf(stderr, "node check failed: %s\n", what);
    return kWrong;
}

// Ids are shifted by CAVE_DISTRIB_CONNECTIONS to index the array, the same shift port() adds to
// the base port, so slot 0 belongs to id -CAVE_DISTRIB_CONNECTIONS.
CAVE_DISTRIB_CONN_ST &connection(int id)
{
    return CAVEptr->Distrib->Conn[id + CAVE_DISTRIB_CONNECTIONS];
}

// The i * 7 term alone repeats after 256 bytes; the i >> 8 term makes neighbouring 256-byte blocks
// differ, so misplaced blocks are noticed. In frame 0, byte 0 is 0 and byte 256 is 1792 + 1, which
// the cast cuts to 1. The factor 31 is odd, so frames repeat only after 256 numbers.
unsigned char patternByte(int frame, int i)
{
    return static_cast<unsigned char>(frame * 31 + i * 7 + (i >> 8));
}

// Negative frame numbers work too, because the cast wraps modulo 256: frame -1 starts with -31,
// stored as 225, and frame -2 with 194. Neither number is used by exchangeFrames, which counts
// from 0.
std::vector<unsigned char> frameBytes(int frame, int size = kFrameBytes)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    for (int i = 0; i < size; i++)
        bytes[static_cast<size_t>(i)] = patternByte(frame, i);
    return bytes;
}

// Every socket of the connection is closed on exec: programs the
// application starts must not hold the cluster's connections.
int socketsCloseOnExec(int id)
{
    const CAVE_DISTRIB_CONN_ST &conn = connection(id);
    std::vector<int> sockets = {conn.TCP.Socket, conn.UDP.Socket};
    // The per-node streams start at index 1, as node 0 is the master itself. With three nodes,
    // entries 1 and 2 are added.
    sockets.insert(sockets.end(), conn.TCP.Node + 1, conn.TCP.Node + CAVEDistribNumNodes());
    // One list serves both transports and both roles, so entries of zero or less are passed over
    // as holding no socket.
    for (int fd : sockets)
        if (fd > 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            return fail("a socket is inherited by programs the node starts");
    return kPassed;
}

// Master: tells each slave the id it was found under, straight on that
// slave's stream.  Slave: checks it is its own.
int exchangeIdsOverTcp(int id)
{
    if (CAVEDistribMaster()) {
        // A raw send is used because CAVEDistribWrite on the master gives all slaves the same
        // bytes, while here each stream must carry a different number. The int travels in host
        // byte order, which both ends share on one machine.
        for (int node = 1; node < CAVEDistribNumNodes(); node++)
            if (send(connection(id).TCP.Node[node], &node, sizeof node, 0) != sizeof node)
                return fail("sending a slave its id");
        return kPassed;
    }
    // No node has the id -1, so a read that delivers nothing fails the comparison instead of
    // passing by chance.
    int found = -1;
    CAVEDistribRead(id, &found, sizeof found);
    return found == CAVEptr->Distrib->NodeID ? kPassed : fail("slave found under another id");
}

// Frames master to slaves, each followed by a barrier.  Over UDP the
// master waits at the barrier before sending, so no frame overruns a slave.
int exchangeFrames(int id)
{
    for (int frame = 0; frame < kFrames; frame++) {
        std::vector<unsigned char> expected = frameBytes(frame);
        // All nodes must pass this the same number of times. It stands before the frame, so the
        // last frame has no barrier after it inside this function; whatever runs next has to read
        // on from there in order.
        CAVEDistribBarrier(id);
        if (CAVEDistribMaster()) {
            CAVEDistribWrite(id, expected.data(), kFrameBytes);
            continue;
        }
        std::vector<unsigned char> got(kFrameBytes);
        // A frame has to arrive whole from a single read. A short count fails even if the bytes
        // that did come are right.
        if (CAVEDistribRead(id, got.data(), kFrameBytes) != kFrameBytes || got != expected)
            return fail("frame data differs");
    }
    return kPassed;
}

// Sends 1048576 bytes in one write and expects one read to return them all, however the stream
// splits them. No barrier comes first: TCP holds the sender back when the reader is slow.
// exchangeBlock is the counterpart for UDP, where the reader has to loop.
int exchangeMegabyte(int id)
{
    const int size = 1 << 20;
    std::vector<unsigned char> expected = frameBytes(3, size);
    if (CAVEDistribMaster()) {
        CAVEDistribWrite(id, expected.data(), size);
        return kPassed;
    }
    std::vector<unsigned char> got(size);
    if (CAVEDistribRead(id, got.data(), size) != size || got != expected)
        return fail("megabyte differs");
    return kPassed;
}

// Holds the cluster's setup and its running nodes. A test adjusts setup first and then calls
// start(), because each node is created from the setup as it is at that moment.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        setup.basePort = harness::freeClusterBasePort();
        // A base port of 0 means that no range was found. The assertion returns from this function
        // alone, so a derived SetUp still runs its own line, but GoogleTest then skips the test
        // body.
        ASSERT_NE(setup.basePort, 0) << "no free ports";
        setup.numNodes = 3;
    }

    // Nodes are held by pointer, so a returned reference stays valid when later calls make the
    // vector grow.
    ClusterNode &start(int nodeId, const std::function<int()> &body, int timeoutSeconds = 10)
    {
        nodes.push_back(std::make_unique<ClusterNode>(setup, nodeId, body, timeoutSeconds));
        return *nodes.back();
    }

    // Every node ends with the status; afterwards no process holds a port.
    void expectAllExit(int status, double seconds = 20)
    {
        // The time limit applies to each node in turn, so three nodes can take up to three times
        // as long. wait() gives -1 for a node that is still running, which WIFEXITED does not
        // accept. The assertion then leaves this function, and the remaining nodes and the ports
        // go unchecked. Nodes a test has already waited for are simply waited for again.
        for (auto &node : nodes) {
            int waited = node->wait(seconds);
            ASSERT_TRUE(WIFEXITED(waited)) << "node " << node->pid() << " did not end:\n" << node->log();
            EXPECT_EQ(WEXITSTATUS(waited), status) << node->log();
        }
        EXPECT_TRUE(harness::clusterPortsFree(setup.basePort));
    }

    int port(int id) const { return setup.basePort + id + CAVE_DISTRIB_CONNECTIONS; }

    ClusterSetup setup;
    // Declared after setup, so the nodes are destroyed before the setup they were created from.
    std::vector<std::unique_ptr<ClusterNode>> nodes;
};

// A stream socket of the test itself, connected to the master.
int connectStranger(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // 200 tries, 25 ms apart, give the master about 5 seconds to start listening. The caller owns
    // the returned descriptor; after the last failed try it is closed here and -1 is returned.
    for (int attempt = 0; attempt < 200; attempt++) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    close(fd);
    return -1;
}

// Gives the address under which the master sees this socket, to match its log lines. The socket
// must be connected already, since that is when the kernel assigns its port.
std::string localName(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// True when the master closed the stranger's stream.
bool closedByPeer(int fd)
{
    pollfd readable = {fd, POLLIN, 0};
    char byte;
    // Both an orderly end (0) and a reset (-1) count as closed; a reset is what a peer causes by
    // closing with bytes still unread. Silence for 5 seconds or a byte of data counts as still
    // open.
    return poll(&readable, 1, 5000) == 1 && recv(fd, &byte, 1, 0) <= 0;
}

int countOf(const std::string &text, const std::string &part)
{
    int count = 0;
    // The search resumes one character after each hit, so overlapping matches count as well: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

class TcpTransport : public Transport {
protected:
    void SetUp() override
    {
        Transport::SetUp();
        setup.transport = CAVE_DISTRIB_TCP;
    }
};

TEST_F(TcpTransport, SlavesConnectInAnyOrderAndCarryFramesBarriersAndAMegabyte)
{
    // The same body runs on the master and both slaves; the helpers choose the role. Once a check
    // has failed, the later exchanges are skipped and the first failure is kept as the status.
    auto node = [] {
        if (!CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN))
            return fail("open");
        int result = socketsCloseOnExec(CAVE_DISTRIB_FRAME_CONN);
        if (result == kPassed)
            result = exchangeIdsOverTcp(CAVE_DISTRIB_FRAME_CONN);
        if (result == kPassed)
            result = exchangeFrames(CAVE_DISTRIB_FRAME_CONN);
        if (result == kPassed)
            result = exchangeMegabyte(CAVE_DISTRIB_FRAME_CONN);
        // Keeps a node from closing its streams while another is still reading the megabyte. A
        // node whose check failed comes here too.
        CAVEDistribBarrier(CAVE_DISTRIB_FRAME_CONN);
        CAVEDistribCloseConnection(CAVE_DISTRIB_FRAME_CONN);
        return result;
    };
    // Slave 2 comes first and retries once per second until the master listens.
    ClusterNode &early = start(2, node);
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string retry = "CAVE ERROR (CAVEDistribTCPOpen): failed to connect to master node (127.0.0.1:" +
                        std::to_string(port(CAVE_DISTRIB_FRAME_CONN)) + ")  -  retrying in 1 second\n";
    int retries = countOf(early.log(), retry);
    // Measured after the log was read, so a test that was held up allows for the retries made
    // meanwhile. After 2.5 seconds the upper limit is 2 + 1 = 3 lines, for tries at about 0, 1 and
    // 2 seconds; a slave that retried faster would exceed it.
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(retries, 2) << early.log();
    EXPECT_LE(retries, static_cast<int>(waited) + 1) << early.log();
    EXPECT_NE(early.log().find("connect: Connection refused\n"), std::string::npos) << early.log();
    start(0, node);
    start(1, node);
    expectAllExit(kPassed);
}

TEST_F(TcpTransport, BadHellosAreRefusedWhileTheSlavesStillConnect)
{
    // The 2 passed at the end is the node's time-out in seconds, and it appears in the refusal of
    // the silent peer below. The ids exchanged after opening show that the refused hellos did not
    // shift any slave to another stream.
    ClusterNode &master = start(
        0, [] { return CAVEDistribOpenConnection(CAVE_DISTRIB_APP_CONN) ? exchangeIdsOverTcp(CAVE_DISTRIB_APP_CONN)
                                                                         : fail("open"); },
        2);
    auto slave = [] {
        return CAVEDistribOpenConnection(CAVE_DISTRIB_APP_CONN) ? exchangeIdsOverTcp(CAVE_DISTRIB_APP_CONN)
                                                                : fail("open");
    };
    const int masterPort = port(CAVE_DISTRIB_APP_CONN);
    // A peer that sends half a hello and goes silent must not hold the
    // others up.
    int silent = connectStranger(masterPort);
    ASSERT_GE(silent, 0);
    // Two of the four bytes of a hello. The length is given explicitly because the second byte is
    // a zero, where a C string would end.
    ASSERT_EQ(send(silent, "\1\0", 2, 0), 2);
    ClusterNode &first = start(1, slave);
    // Gives slave 1 time to be accepted, so that the later hello with id 1 is a duplicate and not
    // the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    struct BadHello {
        int id;
        const char *reason;
    } cases[] = {
        {0, "node id 0 is not between 1 and 2"},
        {3, "node id 3 is not between 1 and 2"},
        {-5, "node id -5 is not between 1 and 2"},
        {1, "node id 1 is already connected"},
    };
    for (const BadHello &bad : cases) {
        int fd = connectStranger(masterPort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, &bad.id, sizeof bad.id, 0), 4);
        // The stranger's own port is part of the line, so a refusal logged for an earlier case
        // cannot satisfy this wait.
        std::string expected = "CAVE WARNING: CAVEDistribTCPOpen refused the hello of " + localName(fd) + ": " +
                               bad.reason + "\n";
        EXPECT_TRUE(master.waitForLog(expected, 5)) << expected << "not in:\n" << master.log();
        EXPECT_TRUE(closedByPeer(fd)) << bad.id;
        close(fd);
    }
    std::string silentRefusal = "refused the connection of " + localName(silent) + ": 2 of 4 hello bytes in 2 seconds";
    EXPECT_TRUE(master.waitForLog(silentRefusal, 5)) << master.log();
    EXPECT_TRUE(closedByPeer(silent));
    close(silent);
    // Slave 1 cannot finish yet: its read waits for its id, and the master sends that after its
    // open has returned, which takes slave 2 as well.
    EXPECT_EQ(first.wait(0), -1) << "slave 1 ended before the master had all slaves";
    start(2, slave);
    expectAllExit(kPassed);
}

TEST_F(TcpTransport, WaitsWithoutBoundEndWhenTheFamilyQuits)
{
    setup.numNodes = 2;
    // Success is reversed here: open has to give up and return 0, and a connection would be the
    // failure.
    auto open = [] { return CAVEDistribOpenConnection(CAVE_DISTRIB_APP_CONN) == 0 ? kPassed : fail("opened"); };
    ClusterNode &lonelyMaster = start(0, open);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The test sets the flag from its own process while the node waits inside open, so sync() has
    // to give memory that both share.
    lonelyMaster.sync()->Quit = 1;
    EXPECT_TRUE(WIFEXITED(lonelyMaster.wait(2))) << "the master kept waiting for its slave";

    // The master is gone: a slave retries until its family quits.
    ClusterNode &lonelySlave = start(1, open);
    ASSERT_TRUE(lonelySlave.waitForLog("retrying in 1 second", 5));
    lonelySlave.sync()->Quit = 1;
    EXPECT_TRUE(WIFEXITED(lonelySlave.wait(2))) << "the slave kept retrying";
    expectAllExit(kPassed);
}

class UdpTransport : public Transport {
protected:
    void SetUp() override
    {
        Transport::SetUp();
        setup.transport = CAVE_DISTRIB_UDP;
    }
};

// With only application data distributed every node counts as a master of
// frames, yet a slave's acknowledgements must still reach the master.
TEST_F(UdpTransport, ASlaveWritesToTheMasterWhenOnlyApplicationDataIsDistributed)
{
    setup.applicationOnly = true;
    setup.numNodes = 2;
    auto node = [] {
        if (!CAVEDistribOpenConnection(CAVE_DISTRIB_DATA_CONN))
            return fail("open");
        unsigned char ack = 'x';
        // The role is taken from the node id, because in this mode CAVEDistribMaster() would hold
        // on the slave too.
        if (CAVEptr->Distrib->NodeID != 0) {
            CAVEDistribWrite(CAVE_DISTRIB_DATA_CONN, &ack, 1);
            return kPassed;
        }
        // Cleared first, so that an 'x' found afterwards can only have come from the slave.
        ack = 0;
        return CAVEDistribRead(CAVE_DISTRIB_DATA_CONN, &ack, 1) == 1 && ack == 'x' ? kPassed
                                                                                   : fail("no acknowledgement");
    };
    start(0, node, 3);
    start(1, node, 3);
    expectAllExit(kPassed);
}

// A datagram socket of the test itself on the loopback address.
struct Stranger {
    Stranger() : fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one. Binding now makes the port known
        // before the first send, which the expected log lines need.
        bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    }
    // The object owns the descriptor. A copy would close it a second time, so pass it by
    // reference.
    ~Stranger() { close(fd); }
    // True means that the kernel took the whole datagram, not that anyone received it.
    bool send(int port, const void *bytes, size_t size) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        return sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == static_cast<ssize_t>(size);
    }
    int fd;
};

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// The text of a node's greeting datagram, which strangers must not pass for.
std::string greeting(int node)
{
    return "node " + std::to_string(node);
}

// A block larger than one datagram goes in several; the reader gathers
// them as the display-data receiver does, asking each time for the rest.
int exchangeBlock(int id)
{
    // More than the 65507 bytes that one UDP datagram can carry over IPv4, so at least two are
    // needed.
    const int size = 100000;
    std::vector<unsigned char> expected = frameBytes(5, size);
    CAVEDistribBarrier(id);
    if (CAVEDistribMaster()) {
        CAVEDistribWrite(id, expected.data(), size);
        return kPassed;
    }
    std::vector<unsigned char> got(size);
    for (int have = 0; have < size;) {
        // Each read asks for the rest and may return less, so have moves on by what actually came.
        // A result of zero or less stops the loop, which would otherwise spin without progress.
        int n = CAVEDistribRead(id, got.data() + have, size - have);
        if (n <= 0)
            return fail("block ended early");
        have += n;
    }
    return got == expected ? kPassed : fail("block differs");
}

int udpExchanges(int id)
{
    int result = socketsCloseOnExec(id);
    if (result == kPassed)
        result = exchangeFrames(id);
    return result == kPassed ? exchangeBlock(id) : result;
}

TEST_F(UdpTransport, CarriesFramesAndBarriersAndIgnoresStrangers)
{
    // Being a constant, id can be used in the node bodies without being captured.
    const int id = CAVE_DISTRIB_FRAME_CONN;
    ClusterNode &master = start(0, [] {
        if (!CAVEDistribOpenConnection(id))
            return fail("open");
        // The strangers' datagrams are queued before these.
        for (int i = 1; i < CAVEDistribNumNodes(); i++) {
            // The buffer is one byte larger than the read and starts out zeroed, so the text stays
            // terminated whatever its length.
            char text[32] = {};
            CAVEDistribRead(id, text, sizeof text - 1);
            // Either slave may be heard first, so both greetings are accepted on each pass.
            if (std::string(text) != greeting(1) && std::string(text) != greeting(2))
                return fail(text);
        }
        // The strangers send frame -2 to the slaves, so a slave that took a stranger's datagram
        // for the master's would see different bytes: 194 instead of 225 at the start.
        std::vector<unsigned char> first = frameBytes(-1);
        CAVEDistribWrite(id, first.data(), kFrameBytes);
        return udpExchanges(id);
    });
    auto slave = [] {
        if (!CAVEDistribOpenConnection(id))
            return fail("open");
        // The test needs this port to aim the strangers' datagrams at the slave, and the log is
        // how it learns it.
        fprintf(stderr, "port %d\n", localPort(connection(id).UDP.Socket));
        sleep(1); // the test's strangers send now
        std::string text = greeting(CAVEptr->Distrib->NodeID);
        CAVEDistribWrite(id, text.c_str(), static_cast<int>(text.size()));
        std::vector<unsigned char> got(kFrameBytes);
        if (CAVEDistribRead(id, got.data(), kFrameBytes) != kFrameBytes || got != frameBytes(-1))
            return fail("first frame");
        return udpExchanges(id);
    };
    ASSERT_TRUE(master.waitForLog("CAVE: CAVEDistribUDPOpen(3) waiting for 2 slave nodes\n", 5)) << master.log();
    Stranger stranger;
    std::string from = "CAVE WARNING: CAVEDistribUDPOpen refused the hello of 127.0.0.1:" +
                       std::to_string(localPort(stranger.fd)) + ": ";
    // An int has the right size for a hello but carries an unknown id; the two bytes sent next
    // have the wrong size. Each takes a different path to refusal.
    int outsider = 9;
    ASSERT_TRUE(stranger.send(port(id), &outsider, sizeof outsider));
    ASSERT_TRUE(stranger.send(port(id), "xx", 2));
    EXPECT_TRUE(master.waitForLog(from + "node id 9 is not between 1 and 2\n", 5)) << master.log();
    EXPECT_TRUE(master.waitForLog(from + "2 bytes, a hello has 4\n", 5)) << master.log();

    ClusterNode &slave1 = start(1, slave);
    ClusterNode &slave2 = start(2, slave);
    ASSERT_TRUE(master.waitForLog("CAVE: CAVEDistribUDPOpen heard from all slave nodes\n", 5)) << master.log();
    for (ClusterNode *node : {&slave1, &slave2}) {
        ASSERT_TRUE(node->waitForLog("\n", 5));
        // Skips the five characters of "port "; stoi then stops at the line end, so "port 40123\n"
        // gives 40123.
        int slavePort = std::stoi(node->log().substr(node->log().find("port ") + 5));
        EXPECT_TRUE(stranger.send(slavePort, frameBytes(-2).data(), kFrameBytes));
    }
    // Word for word what slave 1 sends, so the master can tell the two apart by the sender's
    // address but not by the content.
    std::string fake = greeting(1);
    EXPECT_TRUE(stranger.send(port(id), fake.c_str(), fake.size()));
    EXPECT_TRUE(stranger.send(port(id), "x", 1));
    expectAllExit(kPassed);
}

TEST_F(UdpTransport, ALostDatagramIsNotResent)
{
    setup.numNodes = 2;
    const int id = CAVE_DISTRIB_FRAME_CONN;
    const int burst = 50;
    auto master = [] {
        if (!CAVEDistribOpenConnection(id))
            return fail("open");
        char signal;
        // Two signals from the slave steer this loop: "r" starts frames 1 to 50, and "d" releases
        // frame 51 once the slave has emptied its queue.
        CAVEDistribRead(id, &signal, 1); // the slave no longer reads
        for (int frame = 1; frame <= burst + 1; frame++) {
            if (frame == burst + 1)
                CAVEDistribRead(id, &signal, 1); // the slave took what it could
            std::vector<unsigned char> bytes = frameBytes(frame);
            // Overwrites the first bytes of the pattern with the frame number, from which the
            // slave sees what arrived and what was lost.
            memcpy(bytes.data(), &frame, sizeof frame);
            CAVEDistribWrite(id, bytes.data(), kFrameBytes);
        }
        return kPassed;
    };
    // The slave comes first: its hello is refused until the master listens.
    ClusterNode &slave = start(1, [] {
        if (!CAVEDistribOpenConnection(id))
            return fail("open");
        int fd = connection(id).UDP.Socket;
        int smallest = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest); // room for a few datagrams
        // Sent after the buffer has been made small; the other way round, the burst could still
        // fit into the larger one.
        CAVEDistribWrite(id, "r", 1);
        usleep(500000);
        std::vector<int> received;
        std::vector<unsigned char> bytes(kFrameBytes);
        pollfd queued = {fd, POLLIN, 0};
        // A zero time-out takes what is queued and then stops. Reading without this check would
        // wait for a frame that was dropped.
        while (poll(&queued, 1, 0) == 1) {
            if (CAVEDistribRead(id, bytes.data(), kFrameBytes) != kFrameBytes)
                return fail("short frame");
            int frame;
            memcpy(&frame, bytes.data(), sizeof frame);
            received.push_back(frame);
        }
        // Comes after the queue is empty, so frame 51 finds room and is not lost like those of the
        // burst.
        CAVEDistribWrite(id, "d", 1);
        if (CAVEDistribRead(id, bytes.data(), kFrameBytes) != kFrameBytes)
            return fail("short frame");
        int next;
        memcpy(&next, bytes.data(), sizeof next);
        fprintf(stderr, "received %d of %d, then frame %d\n", static_cast<int>(received.size()), burst, next);
        // With nothing received, or with all 50, no partial loss took place and the checks below
        // would prove nothing.
        if (received.empty() || static_cast<int>(received.size()) >= burst)
            return fail("no datagram was lost");
        // Gaps are allowed but the numbers must rise: 1, 2, 5 passes, while 1, 2, 2 and 1, 3, 2
        // fail.
        for (size_t i = 1; i < received.size(); i++)
            if (received[i] <= received[i - 1])
                return fail("a datagram came twice or out of order");
        // A resent datagram would show up here with a number of 50 or less.
        return next == burst + 1 ? kPassed : fail("the frame after the loss is not the next one sent");
    });
    std::string retry = "CAVE ERROR (CAVEDistribUDPOpen): master node (127.0.0.1:" + std::to_string(port(id)) +
                        ") does not listen yet  -  retrying in 1 second\nsend: Connection refused\n";
    EXPECT_TRUE(slave.waitForLog(retry, 5)) << slave.log();
    start(0, master);
    expectAllExit(kPassed);
    // The 51 is burst + 1 written out, so it has to change along with burst.
    EXPECT_NE(slave.log().find(", then frame 51\n"), std::string::npos) << slave.log();
}

// After Close the connection's descriptors are free for other files; the
// transport must neither read nor write them.
int closedConnectionStaysQuiet()
{
    const int id = CAVE_DISTRIB_APP_CONN;
    if (!CAVEDistribOpenConnection(id))
        return fail("open");
    // Nobody closes before all nodes have opened, so a slave still connecting does not lose its
    // master.
    CAVEDistribBarrier(id);
    CAVEDistribCloseConnection(id);
    FILE *reused = tmpfile(); // takes the lowest free descriptor, a closed socket's
    char byte = 'x';
    CAVEDistribWrite(id, &byte, 1);
    int read = CAVEDistribRead(id, &byte, 1);
    // A stray one-byte write would leave both the offset and the size at 1. The offset is read
    // first, because the lseek moves it.
    bool untouched = ftell(reused) == 0 && lseek(fileno(reused), 0, SEEK_END) == 0;
    fclose(reused);
    if (read != 0)
        return fail("read a closed connection");
    return untouched ? kPassed : fail("wrote into a file on a closed socket's descriptor");
}

TEST_F(TcpTransport, AClosedConnectionIsNeitherReadNorWritten)
{
    for (int node = 0; node < setup.numNodes; node++)
        start(node, closedConnectionStaysQuiet);
    expectAllExit(kPassed);
}

// A socket of the test that holds a port on all interfaces.
int holdPort(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    if (type == SOCK_STREAM) // a stream of an earlier test may still close there
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Linux lets two stream sockets with SO_REUSEADDR bind the same port as long as neither
    // listens, so the listen is what makes the port reliably taken. The caller closes the returned
    // descriptor; -1 means the port could not be held.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        (type == SOCK_STREAM && listen(fd, 1) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Failures of opening end the node with status 1; over TCP they also set
// the quit flag, so the rest of the node halts, over UDP they do not.
TEST(TransportOpenFailures, EndTheNodeWithTheMessage)
{
    struct Case {
        int transport;
        int nodeId;
        bool portTaken; // else the slave has no master host
        // A printf format that is given the port. The messages without %d ignore the extra
        // argument.
        const char *message;
        int quit;
    } cases[] = {
        {CAVE_DISTRIB_TCP, 0, true, "CAVE ERROR (CAVEDistribTCPOpen): failed to bind master input socket (port %d)\n"
                                    "bind: Address already in use\n", 1},
        {CAVE_DISTRIB_UDP, 0, true, "CAVE ERROR (CAVEDistribUDPOpen): failed to bind socket (port %d)\n"
                                    "bind: Address already in use\n", 0},
        {CAVE_DISTRIB_TCP, 1, false, "CAVE ERROR (CAVEDistribTCPInit): DistribTCPMaster was not specified in "
                                     "configuration\nCAVE ERROR (CAVEDistribTCPOpen): failed to find address of "
                                     "master host (\"\")\n", 1},
        {CAVE_DISTRIB_UDP, 1, false, "CAVE ERROR (CAVEDistribUDPInit): DistribUDPMaster was not specified in "
                                     "configuration\nCAVE ERROR (CAVEDistribUDPOpen): failed to find address of "
                                     "master host (\"\")\n", 0},
    };
    for (const Case &c : cases) {
        ClusterSetup setup{c.transport, 2, harness::freeClusterBasePort()};
        // The same sum as Transport::port(), repeated because this test runs without that fixture.
        const int port = setup.basePort + CAVE_DISTRIB_APP_CONN + CAVE_DISTRIB_CONNECTIONS;
        // TCP and UDP have separate port numbers, so the holder must be of the type the node is
        // about to bind.
        int holder = c.portTaken ? holdPort(c.transport == CAVE_DISTRIB_TCP ? SOCK_STREAM : SOCK_DGRAM, port) : -1;
        ASSERT_EQ(holder >= 0, c.portTaken);
        if (!c.portTaken)
            setup.masterHost = "";
        // The body can end with 0 or 7 only, so a status of 1 shows that the node was ended inside
        // open and did not return from it.
        ClusterNode node(setup, c.nodeId,
                         [] { return CAVEDistribOpenConnection(CAVE_DISTRIB_APP_CONN) ? kWrong : kPassed; });
        int status = node.wait(10);
        char message[512];
        snprintf(message, sizeof message, c.message, port);
        SCOPED_TRACE(message);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << node.log();
        EXPECT_NE(node.log().find(message), std::string::npos) << node.log();
        EXPECT_EQ(node.sync()->Quit, c.quit);
        if (holder >= 0)
            close(holder);
    }
}

// Every node passes barriers until it fails; the test then kills or stops
// slave 2.
int barriersForever()
{
    // The loop has no way out, so a node that got this far ends only when the transport ends it or
    // a signal does.
    if (!CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN))
        return fail("open");
    fprintf(stderr, "connected\n");
    for (;;)
        CAVEDistribBarrier(CAVE_DISTRIB_FRAME_CONN);
}

class DeadSlave : public ::testing::TestWithParam<int> {};

TEST_P(DeadSlave, EndsTheMasterAndTheOtherSlaveWithAMessageWithinTheTimeout)
{
    for (int transport : {CAVE_DISTRIB_TCP, CAVE_DISTRIB_UDP}) {
        int sig = GetParam();
        // A killed slave's stream ends at once; a datagram has no end, so
        // over UDP it is found out like a stalled one, by the time-out.
        bool byTimeout = sig == SIGSTOP || transport == CAVE_DISTRIB_UDP;
        SCOPED_TRACE(std::string(strsignal(sig)) + (transport == CAVE_DISTRIB_TCP ? " TCP" : " UDP"));
        ClusterSetup setup{transport, 3, harness::freeClusterBasePort()};
        const int timeout = 2;
        ClusterNode master(setup, 0, barriersForever, timeout);
        ClusterNode slave1(setup, 1, barriersForever, timeout);
        ClusterNode slave2(setup, 2, barriersForever, timeout);
        ASSERT_TRUE(master.waitForLog("connected\n", 5)) << master.log(); // the slaves are connected too
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The master must still be running here, or an earlier failure could be taken for the
        // effect of the signal.
        ASSERT_EQ(master.wait(0), -1) << master.log();
        kill(slave2.pid(), sig);
        auto killed = std::chrono::steady_clock::now();

        int status = master.wait(timeout + 3);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        ASSERT_TRUE(WIFEXITED(status)) << master.log();
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(master.sync()->Quit, 1) << "the master's node was not told to halt";
        const char *read = transport == CAVE_DISTRIB_TCP ? "CAVEDistribTCPRead" : "CAVEDistribUDPRead";
        std::string message = byTimeout
                                  ? "CAVE ERROR (" + std::string(read) + "): no data from node 2 (127.0.0.1:"
                                  : std::string("CAVE ERROR (CAVEDistribTCPRead): lost the stream of node 2 "
                                                "(127.0.0.1:");
        EXPECT_NE(master.log().find(message), std::string::npos) << master.log();
        if (!byTimeout) {
            EXPECT_NE(master.log().find("CAVE ERROR (CAVEDistribTCPRead):  socket failed\n"), std::string::npos)
                << master.log();
        }
        EXPECT_EQ(master.log().find("from node 1 "), std::string::npos) << "a live slave was blamed";
        // A lost stream must be noticed within 1 second, well under the 2-second time-out, so the
        // time-out cannot have been the cause. A stalled node may take 2 + 1.5 = 3.5 seconds.
        EXPECT_LT(took, byTimeout ? timeout + 1.5 : 1.0);
        // Slave 1 waits at the barrier for the gone master and ends too.
        EXPECT_TRUE(WIFEXITED(slave1.wait(2 * timeout + 1))) << slave1.log();
        EXPECT_EQ(slave1.sync()->Quit, 1);
        // A stopped process still holds its sockets and cannot end by itself, but SIGKILL ends it
        // even while stopped. Waiting for it then has to come before the port check.
        kill(slave2.pid(), SIGKILL);
        slave2.wait(5);
        EXPECT_TRUE(harness::clusterPortsFree(setup.basePort));
    }
}

INSTANTIATE_TEST_SUITE_P(KilledOrStalled, DeadSlave, ::testing::Values(SIGKILL, SIGSTOP));

} // namespace

// A slave that dies with frames it never read resets its stream: the
// master's next send fails, and its message names the node it lost.
TEST(DeadSlaveOnSend, TheMastersFailedSendNamesTheNode)
{
    ClusterSetup setup{CAVE_DISTRIB_TCP, 3, harness::freeClusterBasePort()};
    auto sendForever = [] {
        if (!CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN))
            return fail("open");
        fprintf(stderr, "connected\n");
        std::vector<unsigned char> frame = frameBytes(1);
        for (;;) {
            CAVEDistribWrite(CAVE_DISTRIB_FRAME_CONN, frame.data(), kFrameBytes);
            usleep(2000);
        }
    };
    // Slave 1 keeps emptying its stream, so unread frames pile up at slave 2 alone.
    auto readForever = [] {
        if (!CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN))
            return fail("open");
        std::vector<unsigned char> frame(kFrameBytes);
        for (;;)
            CAVEDistribRead(CAVE_DISTRIB_FRAME_CONN, frame.data(), kFrameBytes);
    };
    auto readNothing = [] {
        if (!CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN))
            return fail("open");
        for (;;)
            pause();
    };
    ClusterNode master(setup, 0, sendForever);
    ClusterNode slave1(setup, 1, readForever);
    ClusterNode slave2(setup, 2, readNothing);
    ASSERT_TRUE(master.waitForLog("connected\n", 5)) << master.log();
    // With 2 ms between writes, this leaves time for up to about 50 frames. At least one must lie
    // unread when slave 2 dies, or its stream would end without a reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // frames wait unread at slave 2
    kill(slave2.pid(), SIGKILL);

    int status = master.wait(5);
    ASSERT_TRUE(WIFEXITED(status)) << master.log();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(master.log().find("CAVE ERROR (CAVEDistribTCPWriteToSlaves): send master socket failed\n"),
              std::string::npos)
        << master.log();
    EXPECT_NE(master.log().find("CAVE ERROR (CAVEDistribTCPWriteToSlaves): lost the stream of node 2 (127.0.0.1:"),
              std::string::npos)
        << master.log();
    EXPECT_EQ(master.log().find("node 1 "), std::string::npos) << "a live slave was blamed";
}
