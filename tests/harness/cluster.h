// Cluster nodes on the loopback address for tests and benchmarks of the
// transports: each node is a forked process with a distribution record of
// its own, built as configuration would build it, and a quit flag the
// caller can see and set.
#pragma once

#include "cave/cave.root.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// Where the nodes of one cluster meet.
struct ClusterSetup {
    int transport = 0; // the frame and application transport, 99 or 117
    int numNodes = 0;
    int basePort = 0; // connection k uses basePort + k
    const char *masterHost = "127.0.0.1";
    // Only application data is distributed: no frame transport.
    bool applicationOnly = false;
};

// A base port whose four connection ports are free for TCP and UDP a
// moment ago; 0 when none was found.
int freeClusterBasePort();
// True when the four ports of a base port can be bound again for TCP and
// UDP: no process holds them.
bool clusterPortsFree(int basePort);

// Makes the calling process a node: builds its distribution record as
// configuration does, points the framework's root record and quit flag at
// it and calls the transport's Init.
void configureClusterNode(const ClusterSetup &setup, int nodeId, CAVE_SYNC_ST *sync);

// One node: a forked child that configures the transport, calls its Init
// and runs body, whose result is the exit status.  The node's standard
// error goes to a log the caller reads.  The receive time-out is set
// through the environment.  The node dies with the caller; the destructor
// kills and reaps it when it still runs.
class ClusterNode {
public:
    ClusterNode(const ClusterSetup &setup, int nodeId, const std::function<int()> &body, int timeoutSeconds = 10);
    ~ClusterNode();
    ClusterNode(const ClusterNode &) = delete;
    ClusterNode &operator=(const ClusterNode &) = delete;

    pid_t pid() const { return pid_; }
    // The node's wait status, or -1 when it still runs after the time.
    int wait(double seconds);
    bool reaped() const { return reaped_; }
    std::string log() const;
    bool waitForLog(const std::string &text, double seconds) const;
    // The node's shared flags (its quit flag).
    CAVE_SYNC_ST *sync() const { return sync_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string logPath_;
    CAVE_SYNC_ST *sync_ = nullptr;
};

// One line of the log of tests/programs/cluster_app from a node's master
// display process: frame number, CAVETime as printed, the display data's
// first word read twice in the frame, its size and its changed flag.
struct ClusterAppFrame {
    int frame, value, again, size, changed;
    std::string time;
};
std::vector<ClusterAppFrame> readClusterAppLog(const std::string &path);

// Checks, with test expectations, that a slave's frames follow the master's:
// consecutive frame numbers, the master's frame time in every frame both
// logged from frame 1 on (at least minShared of them), and the master's display data as
// whole passes with their sizes, switched only between frames and never
// going back (at least minPasses of them).
void expectSlaveFollowsMaster(const std::vector<ClusterAppFrame> &master, const std::vector<ClusterAppFrame> &slave,
                              int minShared, int minPasses);

// A master node of a two-node TCP cluster written from the cluster's
// message tables alone, driven step by step by a test, so that it can break
// them where a real slave must notice: it listens on the ports of
// connections 1 (display data), 2 (sensor count) and 3 (frame data and
// barrier) of basePort and takes the slave node 1.
class TableMaster {
public:
    explicit TableMaster(int basePort);
    ~TableMaster();
    TableMaster(const TableMaster &) = delete;
    TableMaster &operator=(const TableMaster &) = delete;

    bool listening() const;
    // Takes node 1's hellos on connections 2 (and sends it the sensor count
    // 2), 1 and 3, then passes the first frame barrier.  On connection
    // dropFirstOn (1 to 3, 0 for none) it first closes the slave's stream
    // unanswered, as a master does with a stream it cannot take.  False
    // when the slave did not come or answer within the time.
    bool admit(double seconds, int dropFirstOn = 0);
    // Sends bytes on a connection (1 to 3); false when the slave's stream
    // is gone.
    bool send(int conn, const void *bytes, size_t length);
    // The frame barrier: takes the slave's byte and answers with answer.
    // False when the slave's stream ended or sent nothing for the time.
    bool barrier(unsigned char answer = 'x', double seconds = 10);
    // Frame data of the tables' layout (2312 bytes): zero sensors and
    // controller, identity navigation, the frame time and the given key and
    // button states down.
    static std::vector<unsigned char> frame(float time, const std::vector<int> &keysDown = {});

private:
    int listeners_[4] = {-1, -1, -1, -1};
    int streams_[4] = {-1, -1, -1, -1};
};

// Checks, with test expectations, that a framework node's output holds no
// error but the allowed line ("" for none) and a slave's retries while the
// master does not listen yet: no "ERROR", no child that ended unexpectedly,
// no process the halt had to kill.
void expectOrderlyOutput(const std::string &output, const std::string &allowed);

} // namespace harness
