/*
 * Runs cluster nodes as forked processes on this machine, plays a scripted master against a slave
 * over plain TCP streams, and checks what the nodes log. A ClusterNode forks, configures itself as
 * one node and runs a body; the caller follows it through a shared mapping of the sync flags and a
 * log file holding its standard error. A TableMaster stays in the caller's process: its
 * constructor listens, admit must then take the slave's streams, and only after that can send and
 * barrier work. Both start from a base port to which connection numbers are added. The functions
 * at the end parse logs and raise test expectations on them.
 */
#include "harness/cluster.h"

#include "cave/cave.distrib.h"
#include "cave/cave.ipc.h"

#include <arpa/inet.h>
#include <chrono>
#include <poll.h>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {
namespace {

constexpr unsigned kNodeArenaBytes = 65536;

bool portBindable(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // With this option a TCP port whose old connections are only waiting out their close still
    // counts as free.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// The node's IPC arena, for the parts of the distribution record that its
// processes share (the display-data table, how the node ended): one per
// process, made anew in a forked node rather than shared with its parent.
void giveNodeAnArena(CAVE_ROOT_ST *root)
{
    // Fork copies this value, so a child finds its parent's pid here, sees that it differs from
    // its own and makes a new arena.
    static pid_t arenaOwner = 0;
    if (arenaOwner == getpid())
        return;
    CAVEipcInit(root, kNodeArenaBytes);
    arenaOwner = getpid();
}

// Waits until fd is readable; false after the time.
bool readableWithin(int fd, double seconds)
{
    // A closed peer also counts as readable, and the read that follows then reports the end. A
    // negative fd is ignored by poll, so a listener that failed to open simply waits out the time
    // and gives false.
    pollfd readable = {fd, POLLIN, 0};
    return poll(&readable, 1, static_cast<int>(seconds * 1000)) == 1;
}

// A stream may deliver a message in pieces, so this loops until length bytes are in. The time
// limit applies to each wait, not to the whole message.
bool readAll(int fd, void *buffer, size_t length, double seconds)
{
    char *bytes = static_cast<char *>(buffer);
    for (size_t got = 0; got < length;) {
        if (!readableWithin(fd, seconds))
            return false;
        ssize_t done = recv(fd, bytes + got, length - got, 0);
        if (done <= 0)
            return false;
        got += static_cast<size_t>(done);
    }
    return true;
}

// Accepts one stream on the listener and takes node 1's hello from it.
int acceptNodeOne(int listener, double seconds)
{
    if (!readableWithin(listener, seconds))
        return -1;
    // The hello is one int in the host's byte order. A stream that sends another id, or too little
    // in time, is closed here, so the caller owns only an fd that is returned.
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int id = -1;
    if (fd >= 0 && readAll(fd, &id, sizeof id, seconds) && id == 1)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

TableMaster::TableMaster(int basePort)
{
    // Slot 0 stays -1, so that connection numbers index the arrays directly.
    for (int conn = 1; conn <= 3; conn++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(basePort + conn));
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
            close(fd);
            // A constructor returns nothing, so -1 records the failure for listening() to report.
            fd = -1;
        }
        listeners_[conn] = fd;
    }
}

TableMaster::~TableMaster()
{
    for (int conn = 1; conn <= 3; conn++) {
        if (listeners_[conn] >= 0)
            close(listeners_[conn]);
        if (streams_[conn] >= 0)
            close(streams_[conn]);
    }
}

bool TableMaster::listening() const
{
    return listeners_[1] >= 0 && listeners_[2] >= 0 && listeners_[3] >= 0;
}

bool TableMaster::admit(double seconds, int dropFirstOn)
{
    auto take = [&](int conn) {
        // After the drop the normal accept below still runs, so the slave has to connect a second
        // time on the same listener.
        if (conn == dropFirstOn && readableWithin(listeners_[conn], seconds)) {
            int dropped = accept4(listeners_[conn], nullptr, nullptr, SOCK_CLOEXEC);
            readableWithin(dropped, seconds); // its hello: closed unread, the stream is reset
            close(dropped);
        }
        streams_[conn] = acceptNodeOne(listeners_[conn], seconds);
        return streams_[conn] >= 0;
    };
    const int32_t sensors = 2;
    // The chain fixes the order: the sensor count goes out before connections 1 and 3 are taken,
    // and the first failure stops the rest. Each step has its own time limit, so the whole can
    // take several times the given seconds.
    return take(2) && send(2, &sensors, sizeof sensors) && take(1) && take(3) && barrier('x', seconds);
}

bool TableMaster::send(int conn, const void *bytes, size_t length)
{
    // MSG_NOSIGNAL turns a vanished slave into a false result; otherwise SIGPIPE could end the
    // test process. A partial send counts as failure too.
    return streams_[conn] >= 0 && ::send(streams_[conn], bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// The slave's byte must be 'x', and the answer leaves only after it arrived. Another answer lets a
// test break the barrier on purpose.
bool TableMaster::barrier(unsigned char answer, double seconds)
{
    unsigned char byte = 0;
    return streams_[3] >= 0 && readAll(streams_[3], &byte, 1, seconds) && byte == 'x' && send(3, &answer, 1);
}

std::vector<unsigned char> TableMaster::frame(float time, const std::vector<int> &keysDown)
{
    // 32 sensors of 40 bytes, the controller's 264, then the navigation
    // matrix, the time and the 175 device states.
    const size_t navigation = 32 * 40 + 264, timeAt = navigation + 16 * 4, devices = timeAt + 4;
    // The offsets come to 1544 for the navigation matrix, 1608 for the time and 1612 for the
    // device states, 2312 bytes in all.
    std::vector<unsigned char> bytes(devices + 175 * 4, 0);
    for (int i = 0; i < 4; i++) {
        // Steps of five floats hit elements 0, 5, 10 and 15, the diagonal of the 4 by 4 matrix.
        const float one = 1.0f;
        memcpy(&bytes[navigation + static_cast<size_t>(i * 5) * 4], &one, sizeof one);
    }
    memcpy(&bytes[timeAt], &time, sizeof time);
    // A key indexes the 175 states, so it has to lie in 0 to 174; key 10 lands at byte 1612 + 40 =
    // 1652.
    for (int key : keysDown) {
        const int32_t down = 1;
        memcpy(&bytes[devices + static_cast<size_t>(key) * 4], &down, sizeof down);
    }
    return bytes;
}

void configureClusterNode(const ClusterSetup &setup, int nodeId, CAVE_SYNC_ST *sync)
{
    // Static because CAVEptr keeps pointing at it after the return; the config and host name stay
    // allocated for the same reason.
    static CAVE_ROOT_ST root;
    giveNodeAnArena(&root);
    auto *config = static_cast<CAVE_CONFIG_ST *>(calloc(1, sizeof(CAVE_CONFIG_ST)));
    char *master = strdup(setup.masterHost);
    config->AppDistribution = setup.transport;
    config->Distribution = setup.applicationOnly ? 0 : setup.transport;
    config->DistribNodes = setup.numNodes;
    config->DistribID = nodeId;
    config->DistribTCPMaster = config->DistribUDPMaster = master;
    config->DistribTCPPort = config->DistribUDPPort = setup.basePort;
    root.Config = config;
    root.Sync = sync;
    CAVEptr = &root;
    CAVESync = sync;
    // The transport is reached through root.Distrib, so this call must come before Init, and the
    // config and sync pointers before both.
    CAVEDistribConfigure(&root);
    root.Distrib->AppTransport->Init(&root);
}

int freeClusterBasePort()
{
    // Each call starts elsewhere: a port a finished test used may still be
    // held by a closing stream.
    static int calls = 0;
    calls++;
    for (int attempt = 0; attempt < 200; attempt++) {
        // Bases fall in 20000 to 59999. With pid 1000, the first call's first attempt gives
        // (131000 + 200 * 7919) % 40000 = 34800, so base 54800; the next attempt gives 22719. Each
        // call has its own 200 attempt numbers.
        int base = 20000 + static_cast<int>((getpid() * 131 + (calls * 200 + attempt) * 7919) % 40000);
        bool free = true;
        for (int k = 0; free && k < CAVE_DISTRIB_CONNECTIONS; k++)
            free = portBindable(SOCK_STREAM, base + k) && portBindable(SOCK_DGRAM, base + k);
        if (free)
            return base;
    }
    return 0;
}

bool clusterPortsFree(int basePort)
{
    for (int k = 0; k < CAVE_DISTRIB_CONNECTIONS; k++)
        if (!portBindable(SOCK_STREAM, basePort + k) || !portBindable(SOCK_DGRAM, basePort + k))
            return false;
    return true;
}

ClusterNode::ClusterNode(const ClusterSetup &setup, int nodeId, const std::function<int()> &body, int timeoutSeconds)
{
    char path[] = "/tmp/kavrel-node-XXXXXX";
    int logFd = mkstemp(path);
    logPath_ = path;
    // A shared mapping made before the fork is the same memory in both processes, so a quit flag
    // set by one is seen by the other.
    void *shared = mmap(nullptr, sizeof(CAVE_SYNC_ST), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    sync_ = shared == MAP_FAILED ? nullptr : static_cast<CAVE_SYNC_ST *>(shared);
    // Text still buffered here would be copied into the child and printed again by its own flush.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(logFd, STDERR_FILENO);
        setenv("CAVEDISTRIBTIMEOUT", std::to_string(timeoutSeconds).c_str(), 1);
        configureClusterNode(setup, nodeId, sync_);
        int status = body();
        // _exit skips stdio flushing and exit handlers, so output and IPC objects are dealt with
        // by hand first.
        fflush(nullptr);
        CAVEipcRemoveAll();
        _exit(status);
    }
    close(logFd);
}

ClusterNode::~ClusterNode()
{
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (sync_)
        munmap(sync_, sizeof(CAVE_SYNC_ST));
    unlink(logPath_.c_str());
}

// Polls every 5 ms, and later calls return the stored status. This is the raw wait status: on
// Linux a body returning 3 gives 768, so use WEXITSTATUS.
int ClusterNode::wait(double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!reaped_ && pid_ > 0) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::string ClusterNode::log() const
{
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rereads the whole log each round, so text written in pieces is still found. The search comes
// before the clock check, so text already there succeeds even with no time left.
bool ClusterNode::waitForLog(const std::string &text, double seconds) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<ClusterAppFrame> readClusterAppLog(const std::string &path)
{
    std::vector<ClusterAppFrame> lines;
    std::ifstream in(path);
    std::regex format("pipe=0 frame=(\\d+) time=([-0-9.]+) value=(-?\\d+) again=(-?\\d+) size=(-?\\d+) changed=(\\d)");
    std::smatch m;
    // Lines that don't match as a whole, such as those of other pipes, are skipped. The time stays
    // text and goes last, following the struct's field order.
    for (std::string text; std::getline(in, text);)
        if (std::regex_match(text, m, format))
            lines.push_back({std::stoi(m[1]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]), m[2]});
    return lines;
}

void expectSlaveFollowsMaster(const std::vector<ClusterAppFrame> &master, const std::vector<ClusterAppFrame> &slave,
                              int minShared, int minPasses)
{
    // Times are compared as printed, so they must agree to the last digit.
    std::map<int, std::string> masterTimes;
    for (const ClusterAppFrame &l : master)
        masterTimes[l.frame] = l.time;
    int shared = 0, lastValue = 0, passes = 0;
    for (size_t i = 0; i < slave.size(); i++) {
        const ClusterAppFrame &l = slave[i];
        SCOPED_TRACE("frame " + std::to_string(l.frame));
        if (i > 0) {
            EXPECT_EQ(l.frame, slave[i - 1].frame + 1);
        }
        // Frame 0 runs on each node's own clock: the master's first frame
        // data follows its drawing of frame 0 and drives frame 1.
        if (l.frame > 0 && masterTimes.count(l.frame)) {
            EXPECT_EQ(l.time, masterTimes[l.frame]);
            shared++;
        }
        // Two reads in one frame differ if the data switched in the middle of it.
        EXPECT_EQ(l.value, l.again);
        EXPECT_GE(l.value, lastValue);
        EXPECT_EQ(l.changed, l.value != lastValue ? 1 : 0);
        // A value of 9 needs size 4 * (1 + 1) = 8, and 0 means no data has come yet.
        if (l.value > 0) {
            EXPECT_EQ(l.size, 4 * (1 + l.value % 8)); // cluster_app's size for a value
        }
        // Values 0, 0, 3, 3, 5 make two passes with changed flags 0, 0, 1, 0, 1; skipped values
        // are fine.
        passes += l.value != lastValue;
        lastValue = l.value;
    }
    // Without these minimums an empty slave log would pass, since the loop would check nothing.
    EXPECT_GE(shared, minShared);
    EXPECT_GE(passes, minPasses);
}

void expectOrderlyOutput(const std::string &output, const std::string &allowed)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        bool error = line.find("ERROR") != std::string::npos || line.find("ended unexpectedly") != std::string::npos ||
                     line.find("not finished") != std::string::npos;
        // The allowed text must equal the whole line, while the retry notice may stand anywhere in
        // it.
        bool expected = (!allowed.empty() && line == allowed) || line.find("retrying in 1 second") != std::string::npos;
        EXPECT_FALSE(error && !expected) << line << "\nin\n" << output;
    }
}

} // namespace harness
