// Pieces the TCP and UDP cluster transports share: sockets, the receive
// time-out, waits that notice the quit flag, and the check of a hello.

#include "cave/cave.distrib.socket.h"
#include "cave/cave.ratelimit.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// Longest single poll: how late a wait notices the quit flag.
const int kQuitCheckMs = 100;

// Messages the master received from node i on each connection.  The
// messages that run to the master (barrier bytes, acknowledgements) come
// one per slave per step, so a slave that sent fewer than the others is the
// one the step waits for.
long long messagesFrom[CAVE_DISTRIB_CONNECTIONS][CAVE_DISTRIB_MAX_NODES];
// The node the master received the last message from on each connection.
int lastSender[CAVE_DISTRIB_CONNECTIONS] = {-1, -1, -1, -1};

// Connections whose reader is inside a message: the rest of it is bounded
// by the time-out even where the wait for a message is not.
bool messageBegun[CAVE_DISTRIB_CONNECTIONS];

// Refusals that strangers can cause at will (hellos, connections): the
// first of each kind and sender is printed, the others are counted and the
// count is told at most once a second.
CAVE_RATELIMIT_ST refusals =
    CAVE_RATELIMIT_INIT("CAVE WARNING (cluster master)", "hellos or connections refused from senders already named");

uint64_t refusalKey(int kind, const char *peer)
{
    uint64_t key = 1469598103934665603ULL ^ static_cast<unsigned>(kind); // FNV-1a
    for (const char *c = peer; *c; c++)
        key = (key ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    return key;
}

void printSilence(const char *function, int node, const char *peer, int timeout)
{
    CAVEFPrintf(stderr, "CAVE ERROR (%s): no data from node %d (%s) for %d seconds\n", function, node, peer, timeout);
}

int timeoutFromEnvironment()
{
    const char *text = getenv("CAVEDISTRIBTIMEOUT");
    if (!text || !*text)
        return CAVE_DISTRIB_DEFAULT_TIMEOUT;
    char *end = nullptr;
    long seconds = strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 86400) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVEDISTRIBTIMEOUT \"%s\" is not a number of seconds from 1 to 86400; "
                            "using %d\n", text, CAVE_DISTRIB_DEFAULT_TIMEOUT);
        return CAVE_DISTRIB_DEFAULT_TIMEOUT;
    }
    return static_cast<int>(seconds);
}

} // namespace

int CAVEDistribTimeout(void)
{
    // Read once per process: every message asks, and a bad value is
    // reported once.
    static const int seconds = timeoutFromEnvironment();
    return seconds;
}

void CAVEDistribMessageBegun(int conn, int begun)
{
    messageBegun[conn] = begun != 0;
}

long long CAVEDistribFirstByteDeadline(const CAVE_DISTRIB_ST *distrib, int conn)
{
    bool slave = distrib->NodeID != 0;
    bool awaitsNextMessage = !messageBegun[conn] && (conn == CAVE_DISTRIB_NET_CONN + CAVE_DISTRIB_CONNECTIONS ||
                                                     (slave && conn == CAVE_DISTRIB_DATA_CONN + CAVE_DISTRIB_CONNECTIONS));
    if (awaitsNextMessage)
        return -1;
    return CAVEDistribDeadline(slave ? 2 * CAVEDistribTimeout() : CAVEDistribTimeout());
}

int CAVEDistribQuitting(void)
{
    return CAVESync && CAVESync->Quit;
}

void CAVEDistribFail(void)
{
    // The node ends because of the cluster, which the message before this
    // said: the application process ends the family with status 1 without
    // blaming the process that happened to end first.
    CAVEDistribStopped(1);
    CAVETerminate(1);
}

long long CAVEDistribNow(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long CAVEDistribDeadline(int seconds)
{
    return CAVEDistribNow() + static_cast<long long>(seconds) * 1000;
}

int CAVEDistribPoll(struct pollfd *fds, int count, long long deadline)
{
    for (;;) {
        if (CAVEDistribQuitting())
            return -1;
        long long slice = kQuitCheckMs;
        if (deadline >= 0) {
            long long left = deadline - CAVEDistribNow();
            if (left <= 0)
                return 0;
            if (left < slice)
                slice = left;
        }
        int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(slice));
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR) {
            CAVEPerror("poll");
            CAVEDistribFail();
        }
    }
}

int CAVEDistribSocket(int type)
{
    return socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

void CAVEDistribAddressName(const struct sockaddr_in *address, char name[CAVE_DISTRIB_PEER_NAME])
{
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address->sin_addr, host, sizeof host);
    snprintf(name, CAVE_DISTRIB_PEER_NAME, "%s:%d", host, ntohs(address->sin_port));
}

int CAVEDistribRefusalShown(int kind, const char *peer)
{
    return CAVERateLimitFirst(&refusals, refusalKey(kind, peer), CAVERateLimitNow());
}

void CAVEDistribReportRefusals(void)
{
    CAVERateLimitReport(&refusals, CAVERateLimitNow());
}

int CAVEDistribCheckHello(const char *function, int id, int numNodes, const int *taken, const char *peer)
{
    if (id < 1 || id >= numNodes) {
        if (CAVEDistribRefusalShown(CAVE_DISTRIB_REFUSED_ID, peer))
            CAVEFPrintf(stderr, "CAVE WARNING: %s refused the hello of %s: node id %d is not between 1 and %d\n",
                        function, peer, id, numNodes - 1);
        return -1;
    }
    if (taken[id]) {
        if (CAVEDistribRefusalShown(CAVE_DISTRIB_REFUSED_TAKEN, peer))
            CAVEFPrintf(stderr, "CAVE WARNING: %s refused the hello of %s: node id %d is already connected\n",
                        function, peer, id);
        return -1;
    }
    return id;
}

void CAVEDistribStartOpen(const char *function, const CAVE_DISTRIB_ST *distrib, int conn, const char *portKeyword,
                          int basePort)
{
    for (long long &count : messagesFrom[conn])
        count = 0;
    lastSender[conn] = -1;
    if (distrib->NumNodes > CAVE_DISTRIB_MAX_NODES) {
        CAVEFPrintf(stderr, "CAVE ERROR (%s): DistribNodes is %d, a cluster has at most %d nodes\n", function,
                    distrib->NumNodes, CAVE_DISTRIB_MAX_NODES);
        CAVEDistribFail();
    }
    // A port number beyond sixteen bits would wrap to another port.
    if (!CAVEDistribBasePortUsable(basePort)) {
        CAVEFPrintf(stderr, "CAVE ERROR (%s): %s is %d; the cluster's connections use it and the %d ports above "
                            "it, all within 1 to 65535\n", function, portKeyword, basePort,
                    CAVE_DISTRIB_CONNECTIONS - 1);
        CAVEDistribFail();
    }
}

void CAVEDistribHeardFrom(int conn, int node)
{
    messagesFrom[conn][node]++;
    lastSender[conn] = node;
}

int CAVEDistribLastSender(int conn)
{
    return conn >= 0 && conn < CAVE_DISTRIB_CONNECTIONS ? lastSender[conn] : -1;
}

void CAVEDistribSlavesTimedOut(const char *function, const CAVE_DISTRIB_ST *distrib, int conn,
                               const char (*peers)[CAVE_DISTRIB_PEER_NAME])
{
    int timeout = CAVEDistribTimeout();
    long long most = 0;
    long long least = -1;
    for (int i = 1; i < distrib->NumNodes; i++) {
        if (!peers[i][0])
            continue;
        long long count = messagesFrom[conn][i];
        most = count > most ? count : most;
        least = least < 0 || count < least ? count : least;
    }
    int named = 0;
    for (int i = 1; i < distrib->NumNodes; i++)
        if (peers[i][0] && (messagesFrom[conn][i] < most || least == most)) {
            printSilence(function, i, peers[i], timeout);
            named++;
        }
    if (!named)
        CAVEFPrintf(stderr, "CAVE ERROR (%s): no data from the slave nodes for %d seconds\n", function, timeout);
    CAVEDistribFail();
}

void CAVEDistribPeerTimedOut(const char *function, int node, const char *peer)
{
    printSilence(function, node, peer, CAVEDistribTimeout());
    CAVEDistribFail();
}

int CAVEDistribMasterAddress(const char *function, const char *host, int port, struct sockaddr_in *address)
{
    const char *name = host ? host : "";
    hostent *entry = *name ? gethostbyname(name) : nullptr;
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) {
        CAVEFPrintf(stderr, "CAVE ERROR (%s): failed to find address of master host (\"%s\")\n", function, name);
        CAVEFPrintf(stderr, "gethostbyname: %s\n", *name ? hstrerror(h_errno) : "no host name configured");
        return 0;
    }
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    memcpy(&address->sin_addr, entry->h_addr_list[0], sizeof address->sin_addr);
    address->sin_port = htons(static_cast<uint16_t>(port));
    return 1;
}
