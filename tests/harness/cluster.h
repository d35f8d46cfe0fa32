// Cluster nodes on the loopback address for tests and benchmarks of the
// transports: each node is a forked process with a distribution record of
// its own, built as configuration would build it, and a quit flag the
// caller can see and set.
#pragma once

#include "cave/cave.main.h"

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

// Checks, with test expectations, that a framework node's output holds no
// error but the allowed line ("" for none) and a slave's retries while the
// master does not listen yet: no "ERROR", no child that ended unexpectedly,
// no process the halt had to kill.
void expectOrderlyOutput(const std::string &output, const std::string &allowed);

} // namespace harness
