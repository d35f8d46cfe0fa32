// TCP cluster transport: one stream per slave and connection.  The master
// listens on the connection's port (base port + connection number) and
// keeps each slave's stream under the node id of the slave's hello; a slave
// connects to the master, retrying every second until the master listens.
// Streams carry raw bytes; every send and receive runs until the whole
// count has passed.

#include "cave/cave.distrib.socket.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kLingerSeconds = 1000;
const int kHelloBytes = 4;
const int kSendSliceMs = 100;
// A slave sends its hello right after it connects: a stream that has not
// sent it within this time is dropped, so that silent connections cannot
// hold the places of the slaves.
const int kHelloSeconds = 2;
// What a slave sends on a stream before the master first answers on it (a
// barrier byte): sent again on a new stream when the master dropped the
// first.
const int kUnansweredBytes = 16;
const int kReconnectPauseMicroseconds = 100000;

void setOption(int fd, int level, int option, const void *value, socklen_t size)
{
    if (setsockopt(fd, level, option, value, size) < 0)
        CAVEPerror("setsockopt");
}

// The options every cluster stream gets.
void setStreamOptions(int fd)
{
    const int on = 1;
    const linger lingering = {1, kLingerSeconds};
    // The send buffer is left to the system's autotuning: a fixed buffer
    // smaller than a few segments (64 KB each on loopback) keeps one segment
    // in flight, which the receiver acknowledges only after its delayed-
    // acknowledgement time, some 40 ms per segment.
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setOption(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    // A send blocks in the kernel for at most this long, so a large block
    // leaves in few calls while the loop around it still sees the quit flag
    // and its time-out.
    const timeval slice = {0, kSendSliceMs * 1000};
    setOption(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}

// Address of each node's stream per connection (the master is node 0 on
// a slave), kept when the stream is made: messages about a broken stream
// must name its peer after the stream can no longer tell.
char peerNames[CAVE_DISTRIB_CONNECTIONS][CAVE_DISTRIB_MAX_NODES][CAVE_DISTRIB_PEER_NAME];

// One end of a stream: the socket, its connection and the node at its
// other end.
struct Peer {
    int fd;
    int conn;
    int node;
    const char *name;
};

// A slave's stream to the master per connection: whether the master has
// answered on it yet, and what the slave sent before that.  A stream that
// ends before the master's first byte was dropped by the master (its start
// was flooded, or the hello came late), not lost: the slave connects again.
struct SlaveStream {
    bool joining; // the hello is being sent: it is not kept
    bool answered;
    int unanswered;
    unsigned char sent[kUnansweredBytes];
};
SlaveStream slaveStreams[CAVE_DISTRIB_CONNECTIONS];
// Until when a slave whose stream the master dropped may connect again
// (-1: no stream was dropped since the master last answered).
long long reconnectDeadline[CAVE_DISTRIB_CONNECTIONS] = {-1, -1, -1, -1};

bool isSlaveStream(const Peer &peer)
{
    return peer.node == 0 && CAVEptr->Distrib->NodeID != 0;
}

// What reconnect answers besides a socket.
const int kQuitting = -1;
const int kMasterGone = -2;
int reconnect(const Peer &peer);

Peer peerOf(const CAVE_DISTRIB_ST *distrib, int conn, int node)
{
    const CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    int fd = distrib->NodeID == 0 ? connection->TCP.Node[node] : connection->TCP.Socket;
    return {fd, conn, node, peerNames[conn][node]};
}

void closeSocket(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void resetEndpoints(CAVE_DISTRIB_CONN_ST *connection)
{
    connection->TCP.Socket = -1;
    for (int &node : connection->TCP.Node)
        node = -1;
}

// Names the node whose stream failed, after the system's reason.
void reportLostStream(const char *function, const Peer &peer)
{
    CAVEFPrintf(stderr, "CAVE ERROR (%s): lost the stream of node %d (%s)\n", function, peer.node, peer.name);
}

// Sends every byte to the peer.  A peer that takes no byte for the
// time-out, or a failed send, ends the node with failure as the message
// and the node it was sending to.
void sendAll(const Peer &peer, const void *buffer, int length, const char *function, const char *failure)
{
    int fd = peer.fd;
    const char *bytes = static_cast<const char *>(buffer);
    int timeout = CAVEDistribTimeout();
    SlaveStream *stream = isSlaveStream(peer) ? &slaveStreams[peer.conn] : nullptr;
    if (stream && !stream->joining && !stream->answered && stream->unanswered + length <= kUnansweredBytes) {
        memcpy(stream->sent + stream->unanswered, buffer, static_cast<size_t>(length));
        stream->unanswered += length;
    }
    for (int sent = 0; sent < length;) {
        pollfd writable = {fd, POLLOUT, 0};
        int ready = CAVEDistribPoll(&writable, 1, CAVEDistribDeadline(timeout));
        if (ready < 0)
            return;
        if (ready == 0) {
            CAVEFPrintf(stderr, "CAVE ERROR (%s): node %d (%s) took no data for %d seconds\n", function, peer.node,
                        peer.name, timeout);
            CAVEDistribFail();
        }
        ssize_t done = send(fd, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (done < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        int again = done < 0 && stream && !stream->answered ? reconnect(peer) : kMasterGone;
        if (again == kQuitting)
            return;
        if (again >= 0)
            break; // the new stream has been sent all of this already
        if (done < 0 && CAVEDistribPeerEndExpected(peer.conn))
            return;
        if (done < 0) {
            CAVEFPrintf(stderr, "%s", failure);
            CAVEPerror("send");
            reportLostStream(function, peer);
            CAVEDistribFail();
        }
        sent += static_cast<int>(done);
    }
}

// A failed receive or the end of the peer's stream ends the node.
void receiveFailed(const Peer &peer, ssize_t result)
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribTCPRead):  socket failed\n");
    if (result < 0)
        CAVEPerror("recv");
    else
        CAVEFPrintf(stderr, "recv: end of stream\n");
    reportLostStream("CAVEDistribTCPRead", peer);
    CAVEDistribFail();
}

// Receives length bytes from the peer.  The first byte must come by
// firstDeadline (-1: no bound), each later one within the time-out.  False
// when the quit flag ended the wait.
bool receiveAll(const Peer &peer, void *buffer, int length, long long firstDeadline)
{
    int fd = peer.fd;
    char *bytes = static_cast<char *>(buffer);
    int timeout = CAVEDistribTimeout();
    long long deadline = firstDeadline;
    SlaveStream *stream = isSlaveStream(peer) ? &slaveStreams[peer.conn] : nullptr;
    for (int got = 0; got < length;) {
        pollfd readable = {fd, POLLIN, 0};
        int ready = CAVEDistribPoll(&readable, 1, deadline);
        if (ready < 0)
            return false;
        if (ready == 0)
            CAVEDistribPeerTimedOut("CAVEDistribTCPRead", peer.node, peer.name);
        ssize_t done = recv(fd, bytes + got, static_cast<size_t>(length - got), MSG_DONTWAIT);
        if (done < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        int again = done <= 0 && stream && !stream->answered ? reconnect(peer) : kMasterGone;
        if (again == kQuitting)
            return false;
        if (again >= 0) {
            fd = again;
            continue;
        }
        if (done <= 0 && CAVEDistribPeerEndExpected(peer.conn))
            return false; // the peer stopped with this node: no failure
        if (stream) {
            stream->answered = true;
            reconnectDeadline[peer.conn] = -1;
        }
        if (done <= 0)
            receiveFailed(peer, done);
        got += static_cast<int>(done);
        deadline = CAVEDistribDeadline(timeout);
    }
    return true;
}

// ---- Master: listening and taking the slaves' hellos ----

// An accepted stream whose hello has not fully arrived.
struct PendingHello {
    int fd;
    unsigned char bytes[kHelloBytes];
    int got;
    long long deadline;
    char peer[CAVE_DISTRIB_PEER_NAME];
};

void refuse(PendingHello *pending, const char *reason)
{
    if (CAVEDistribRefusalShown(CAVE_DISTRIB_REFUSED_STREAM, pending->peer))
        CAVEFPrintf(stderr, "CAVE WARNING: CAVEDistribTCPOpen refused the connection of %s: %s\n", pending->peer,
                    reason);
    closeSocket(&pending->fd);
}

// A stream socket with the cluster's options; a failure ends the node with
// the message.
int streamSocket(const char *failure)
{
    int fd = CAVEDistribSocket(SOCK_STREAM);
    if (fd < 0) {
        CAVEFPrintf(stderr, "%s", failure);
        CAVEPerror("socket");
        CAVEDistribFail();
    }
    setStreamOptions(fd);
    return fd;
}

int listenOn(int port, int backlog)
{
    int fd = streamSocket("CAVE ERROR (CAVEDistribTCPOpen): failed to create socket\n");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const char *call = "bind";
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        call = "listen";
        if (listen(fd, backlog) == 0)
            return fd;
    }
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribTCPOpen): failed to bind master input socket (port %d)\n", port);
    CAVEPerror(call);
    CAVEDistribFail();
    return -1;
}

void readHello(CAVE_DISTRIB_ST *distrib, int conn, PendingHello *pending);

// Takes one waiting connection into the pending hellos and reads its hello
// at once: a slave's is there as a rule.  When every place is taken the
// oldest waiting connection gives up its place, so a flood of silent
// connections cannot keep the slaves out.
void acceptOne(CAVE_DISTRIB_ST *distrib, int conn, int listener, PendingHello *pending, int *numPending)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &size, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
            return;
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribTCPOpen): accept on master input socket failed\n");
        CAVEPerror("accept");
        CAVEDistribFail();
    }
    PendingHello hello = {fd, {0}, 0, CAVEDistribDeadline(kHelloSeconds), ""};
    CAVEDistribAddressName(&address, hello.peer);
    setStreamOptions(fd);
    if (*numPending == CAVE_DISTRIB_MAX_NODES) {
        refuse(&pending[0], "too many connections wait for their hello");
        memmove(pending, pending + 1, sizeof *pending * (CAVE_DISTRIB_MAX_NODES - 1));
        (*numPending)--;
    }
    pending[*numPending] = hello;
    readHello(distrib, conn, &pending[(*numPending)++]);
}

// Reads what arrived of a pending hello; once complete, the stream becomes
// its node's, or is refused.
void readHello(CAVE_DISTRIB_ST *distrib, int conn, PendingHello *pending)
{
    ssize_t done = recv(pending->fd, pending->bytes + pending->got, static_cast<size_t>(kHelloBytes - pending->got),
                        MSG_DONTWAIT);
    if (done < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (done <= 0) {
        refuse(pending, done == 0 ? "closed before its hello" : strerror(errno));
        return;
    }
    pending->got += static_cast<int>(done);
    if (pending->got < kHelloBytes)
        return;
    int id;
    memcpy(&id, pending->bytes, sizeof id);
    int *nodes = distrib->Conn[conn].TCP.Node;
    int taken[CAVE_DISTRIB_MAX_NODES];
    for (int i = 0; i < CAVE_DISTRIB_MAX_NODES; i++)
        taken[i] = nodes[i] >= 0;
    if (CAVEDistribCheckHello("CAVEDistribTCPOpen", id, distrib->NumNodes, taken, pending->peer) < 0) {
        closeSocket(&pending->fd);
        return;
    }
    nodes[id] = pending->fd;
    snprintf(peerNames[conn][id], CAVE_DISTRIB_PEER_NAME, "%s", pending->peer);
    CAVEDistribHeardFrom(conn, id);
    pending->fd = -1;
}

// Drops the finished entries of the pending list and refuses those whose
// hello did not arrive in time.  Answers the earliest deadline left (-1:
// none).
long long tidyPending(PendingHello *pending, int *numPending)
{
    long long now = CAVEDistribNow();
    long long earliest = -1;
    int kept = 0;
    for (int i = 0; i < *numPending; i++) {
        PendingHello *hello = &pending[i];
        if (hello->fd >= 0 && now >= hello->deadline) {
            char reason[80];
            snprintf(reason, sizeof reason, "%d of %d hello bytes in %d seconds", hello->got, kHelloBytes,
                     kHelloSeconds);
            refuse(hello, reason);
        }
        if (hello->fd < 0)
            continue;
        if (earliest < 0 || hello->deadline < earliest)
            earliest = hello->deadline;
        pending[kept++] = *hello;
    }
    *numPending = kept;
    return earliest;
}

int connectedSlaves(const CAVE_DISTRIB_CONN_ST *connection, int numNodes)
{
    int count = 0;
    for (int i = 1; i < numNodes; i++)
        count += connection->TCP.Node[i] >= 0;
    return count;
}

// The connection every slave makes first (the sensor count's): a slave
// that closed it has died, and will not make its other connections.
constexpr int kFirstConnection = CAVE_DISTRIB_APP_CONN + CAVE_DISTRIB_CONNECTIONS;

// Adds to fds the first-connection streams of the slaves that have not
// connected on conn yet, with their node ids in nodes; answers the count.
int watchFirstStreams(const CAVE_DISTRIB_ST *distrib, int conn, pollfd *fds, int *nodes)
{
    int count = 0;
    for (int i = 1; conn != kFirstConnection && i < distrib->NumNodes; i++) {
        int first = distrib->Conn[kFirstConnection].TCP.Node[i];
        if (first >= 0 && distrib->Conn[conn].TCP.Node[i] < 0) {
            fds[count] = {first, POLLRDHUP, 0};
            nodes[count++] = i;
        }
    }
    return count;
}

// Ends the node when a watched slave closed its first connection.
void checkFirstStreams(const CAVE_DISTRIB_ST *distrib, int conn, const pollfd *fds, const int *nodes, int count)
{
    for (int i = 0; i < count; i++)
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribTCPOpen): node %d (%s) closed its connection on port %d "
                                "before it connected on port %d\n", nodes[i], peerNames[kFirstConnection][nodes[i]],
                        distrib->Conn[kFirstConnection].Port, distrib->Conn[conn].Port);
            CAVEDistribFail();
        }
}

// Accepts streams until every slave has sent a valid hello; a stream with a
// bad or missing hello is refused and the master goes on waiting.  A slave
// that dies after its first connection ends the node.  False when the quit
// flag ended the wait.
bool acceptSlaves(CAVE_DISTRIB_ST *distrib, int conn, int listener)
{
    PendingHello pending[CAVE_DISTRIB_MAX_NODES];
    int numPending = 0;
    bool quit = false;
    while (!quit && connectedSlaves(&distrib->Conn[conn], distrib->NumNodes) < distrib->NumNodes - 1) {
        long long deadline = tidyPending(pending, &numPending);
        long long nextReport = CAVEDistribDeadline(1);
        pollfd fds[1 + 2 * CAVE_DISTRIB_MAX_NODES] = {{listener, POLLIN, 0}};
        for (int i = 0; i < numPending; i++)
            fds[1 + i] = {pending[i].fd, POLLIN, 0};
        int watched[CAVE_DISTRIB_MAX_NODES];
        int numWatched = watchFirstStreams(distrib, conn, fds + 1 + numPending, watched);
        int ready = CAVEDistribPoll(fds, 1 + numPending + numWatched,
                                    deadline < 0 || nextReport < deadline ? nextReport : deadline);
        quit = ready < 0;
        if (ready > 0)
            checkFirstStreams(distrib, conn, fds + 1 + numPending, watched, numWatched);
        for (int i = 0; ready > 0 && i < numPending; i++)
            if (fds[1 + i].revents)
                readHello(distrib, conn, &pending[i]);
        if (ready > 0 && fds[0].revents) {
            tidyPending(pending, &numPending); // a hello just read frees its place
            acceptOne(distrib, conn, listener, pending, &numPending);
        }
        CAVEDistribReportRefusals();
    }
    for (int i = 0; i < numPending; i++)
        closeSocket(&pending[i].fd);
    return !quit;
}

int masterOpen(CAVE_DISTRIB_ST *distrib, int conn)
{
    CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    // A backlog as deep as the system allows: a burst of other connections
    // must not keep a slave's from being queued.
    int listener = listenOn(connection->Port, SOMAXCONN);
    if (distrib->NumNodes < 2) {
        close(listener);
        return 1;
    }
    bool complete = acceptSlaves(distrib, conn, listener);
    close(listener);
    if (!complete) {
        for (int &node : connection->TCP.Node)
            closeSocket(&node);
        return 0;
    }
    return 1;
}

// ---- Slave: connecting to the master ----

// One attempt to connect to the master; the socket, or -1 with errno.
int connectOnce(const CAVE_DISTRIB_ST *distrib, int port)
{
    sockaddr_in address;
    if (!CAVEDistribMasterAddress("CAVEDistribTCPOpen", distrib->TCPMaster, port, &address))
        CAVEDistribFail();
    int fd = streamSocket("CAVE ERROR (CAVEDistribTCPOpen): failed to create slave node socket\n");
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// Connects to the master, trying again every second; -1 when the quit flag
// ended the attempts.
int connectToMaster(const CAVE_DISTRIB_ST *distrib, int port)
{
    while (!CAVEDistribQuitting()) {
        int fd = connectOnce(distrib, port);
        if (fd >= 0)
            return fd;
        int saved = errno;
        CAVEFPrintf(stderr,
                    "CAVE ERROR (CAVEDistribTCPOpen): failed to connect to master node (%s:%d)  -  retrying in 1 "
                    "second\n",
                    distrib->TCPMaster, port);
        errno = saved;
        CAVEPerror("connect");
        sleep(1);
    }
    return -1;
}

// Takes fd, connected to the master, as the slave's stream on conn and
// sends the hello.
void greetMaster(CAVE_DISTRIB_ST *distrib, int conn, int fd)
{
    CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    connection->TCP.Socket = fd;
    slaveStreams[conn] = SlaveStream{};
    slaveStreams[conn].joining = true;
    snprintf(peerNames[conn][0], CAVE_DISTRIB_PEER_NAME, "%s:%d", distrib->TCPMaster, connection->Port);
    int hello = distrib->NodeID;
    sendAll(peerOf(distrib, conn, 0), &hello, sizeof hello, "CAVEDistribTCPOpen",
            "CAVE ERROR (CAVEDistribTCPOpen): send slave socket failed\n");
    slaveStreams[conn].joining = false;
}

// The master closed the slave's stream before it answered on it.  A master
// that still listens dropped it (its start was flooded, or the hello came
// late): the slave connects again, for at most the time-out in all, and
// sends what it had sent.  The new stream's socket; kMasterGone when the
// master no longer listens (the stream ended with the master), kQuitting
// when the quit flag is set.
int reconnect(const Peer &peer)
{
    CAVE_DISTRIB_ST *distrib = CAVEptr->Distrib;
    SlaveStream before = slaveStreams[peer.conn];
    closeSocket(&distrib->Conn[peer.conn].TCP.Socket);
    long long &deadline = reconnectDeadline[peer.conn];
    if (deadline < 0)
        deadline = CAVEDistribDeadline(CAVEDistribTimeout());
    if (CAVEDistribNow() >= deadline) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribTCPOpen): the master node (%s) kept closing the connection "
                            "before answering for %d seconds\n", peer.name, CAVEDistribTimeout());
        CAVEDistribFail();
    }
    CAVEUSleep(kReconnectPauseMicroseconds);
    if (CAVEDistribQuitting())
        return kQuitting;
    int fd = connectOnce(distrib, distrib->Conn[peer.conn].Port);
    if (fd < 0)
        return kMasterGone;
    CAVEFPrintf(stderr, "CAVE WARNING: CAVEDistribTCPOpen: the master node (%s) closed the connection before "
                        "answering; connected again\n", peer.name);
    greetMaster(distrib, peer.conn, fd);
    if (before.unanswered > 0)
        sendAll(peerOf(distrib, peer.conn, 0), before.sent, before.unanswered, "CAVEDistribTCPWriteToMaster",
                "CAVE ERROR (CAVEDistribTCPWriteToMaster): send slave socket failed\n");
    return distrib->Conn[peer.conn].TCP.Socket;
}

int slaveOpen(CAVE_DISTRIB_ST *distrib, int conn)
{
    int fd = connectToMaster(distrib, distrib->Conn[conn].Port);
    if (fd < 0)
        return 0;
    greetMaster(distrib, conn, fd);
    return 1;
}

// Master: the first slave in node order with data (or an ended stream) by
// the deadline; -1 when the deadline passed, 0 when there is no slave
// stream or the quit flag ended the wait.
int readableSlave(const CAVE_DISTRIB_ST *distrib, int conn, long long deadline)
{
    const CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    pollfd fds[CAVE_DISTRIB_MAX_NODES];
    int nodes[CAVE_DISTRIB_MAX_NODES];
    int count = 0;
    for (int i = 1; i < distrib->NumNodes; i++)
        if (connection->TCP.Node[i] >= 0) {
            fds[count] = {connection->TCP.Node[i], POLLIN, 0};
            nodes[count++] = i;
        }
    if (count == 0)
        return 0;
    int ready = CAVEDistribPoll(fds, count, deadline);
    if (ready < 0)
        return 0;
    for (int i = 0; ready > 0 && i < count; i++)
        if (fds[i].revents)
            return nodes[i];
    return -1;
}

// Master: ends the node after a time-out, naming the silent slaves.
void slavesTimedOut(const CAVE_DISTRIB_ST *distrib, int conn)
{
    char peers[CAVE_DISTRIB_MAX_NODES][CAVE_DISTRIB_PEER_NAME] = {};
    for (int i = 1; i < distrib->NumNodes; i++)
        if (distrib->Conn[conn].TCP.Node[i] >= 0)
            snprintf(peers[i], CAVE_DISTRIB_PEER_NAME, "%s", peerNames[conn][i]);
    CAVEDistribSlavesTimedOut("CAVEDistribTCPRead", distrib, conn, peers);
}

int masterRead(CAVE_DISTRIB_ST *distrib, int conn, void *buffer, int length)
{
    int node = readableSlave(distrib, conn, CAVEDistribFirstByteDeadline(distrib, conn));
    if (node < 0)
        slavesTimedOut(distrib, conn);
    if (node <= 0)
        return 0;
    if (!receiveAll(peerOf(distrib, conn, node), buffer, length, -1))
        return 0;
    CAVEDistribHeardFrom(conn, node);
    return length;
}

} // namespace

void CAVEDistribTCPInit(CAVE_ROOT_ST *root)
{
    const CAVE_CONFIG_ST *config = root->Config;
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    distrib->TCPMaster = config->DistribTCPMaster;
    distrib->TCPPort = config->DistribTCPPort;
    if (!distrib->TCPMaster || !*distrib->TCPMaster)
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribTCPInit): DistribTCPMaster was not specified in configuration\n");
}

int CAVEDistribTCPOpen(CAVE_ROOT_ST *root, int conn)
{
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    CAVEDistribStartOpen("CAVEDistribTCPOpen", distrib, conn, "DistribTCPPort", distrib->TCPPort);
    CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    resetEndpoints(connection);
    connection->Port = distrib->TCPPort + conn;
    return distrib->NodeID == 0 ? masterOpen(distrib, conn) : slaveOpen(distrib, conn);
}

void CAVEDistribTCPClose(CAVE_ROOT_ST *root, int conn)
{
    CAVE_DISTRIB_CONN_ST *connection = &root->Distrib->Conn[conn];
    closeSocket(&connection->TCP.Socket);
    for (int &node : connection->TCP.Node)
        closeSocket(&node);
}

void CAVEDistribTCPWriteToSlaves(CAVE_ROOT_ST *root, int conn, const void *buffer, int length)
{
    const CAVE_DISTRIB_ST *distrib = root->Distrib;
    for (int i = 1; i < distrib->NumNodes; i++) {
        Peer slave = peerOf(distrib, conn, i);
        if (slave.fd >= 0)
            sendAll(slave, buffer, length, "CAVEDistribTCPWriteToSlaves",
                    "CAVE ERROR (CAVEDistribTCPWriteToSlaves): send master socket failed\n");
    }
}

void CAVEDistribTCPWriteToMaster(CAVE_ROOT_ST *root, int conn, const void *buffer, int length)
{
    Peer master = peerOf(root->Distrib, conn, 0);
    if (master.fd >= 0)
        sendAll(master, buffer, length, "CAVEDistribTCPWriteToMaster",
                "CAVE ERROR (CAVEDistribTCPWriteToMaster): send slave socket failed\n");
}

int CAVEDistribTCPRead(CAVE_ROOT_ST *root, int conn, void *buffer, int length)
{
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    if (length <= 0)
        return 0;
    if (distrib->NodeID == 0)
        return masterRead(distrib, conn, buffer, length);
    Peer master = peerOf(distrib, conn, 0);
    if (master.fd < 0 || !receiveAll(master, buffer, length, CAVEDistribFirstByteDeadline(distrib, conn)))
        return 0;
    return length;
}
