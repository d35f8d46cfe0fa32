// UDP cluster transport: one datagram socket per connection.  The master
// binds the connection's port (base port + connection number) and learns
// each slave's address from its hello; a slave sends from any port.  A
// write is one datagram per receiver (buffers beyond the largest datagram
// go in several), a read takes one datagram.  Nothing is resent: a lost
// datagram is lost, and the reader waits for the next one.  Datagrams from
// addresses other than the recorded nodes are dropped unread.

#include "cave/cave.distrib.socket.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kHelloBytes = 4;
const int kLargestDatagram = 65507; // IPv4 payload limit
// How long a slave listens for its master's host refusing the hello.
const int kRefusalWaitMs = 100;

// A slave goes on right after its hello, so its first barrier byte can
// reach the master while the master still waits for other slaves' hellos.
// Such early datagrams are kept here and handed out by the master's Read
// first, in arrival order.  What slaves send to the master is short (barrier
// bytes, acknowledgements), so a small store does.
const int kEarlyBytes = 64;
const int kEarlyDatagrams = 2 * CAVE_DISTRIB_MAX_NODES;

struct EarlyDatagram {
    int node;
    int length;
    unsigned char bytes[kEarlyBytes];
};

struct EarlyStore {
    int count;
    int first;
    EarlyDatagram datagrams[kEarlyDatagrams];
};

EarlyStore early[CAVE_DISTRIB_CONNECTIONS];

void keepEarly(int conn, int node, const unsigned char *bytes, int length, const char *peer)
{
    EarlyStore *store = &early[conn];
    if (store->count == kEarlyDatagrams || length > kEarlyBytes) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVEDistribUDPOpen dropped a datagram of %d bytes from node %d (%s)\n",
                    length, node, peer);
        return;
    }
    EarlyDatagram *datagram = &store->datagrams[(store->first + store->count++) % kEarlyDatagrams];
    datagram->node = node;
    datagram->length = length;
    memcpy(datagram->bytes, bytes, static_cast<size_t>(length));
}

// Hands out the oldest early datagram; -1 when there is none.
int takeEarly(int conn, void *buffer, int length)
{
    EarlyStore *store = &early[conn];
    if (store->count == 0)
        return -1;
    const EarlyDatagram *datagram = &store->datagrams[store->first];
    store->first = (store->first + 1) % kEarlyDatagrams;
    store->count--;
    int copied = datagram->length < length ? datagram->length : length;
    memcpy(buffer, datagram->bytes, static_cast<size_t>(copied));
    CAVEDistribHeardFrom(conn, datagram->node);
    return datagram->length;
}

bool sameAddress(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr &&
           a.sin_port == b.sin_port;
}

bool recorded(const sockaddr_in &address)
{
    return address.sin_family == AF_INET;
}

// The node a datagram came from (the master is node 0 on a slave), or -1
// for a stranger.
int senderNode(const CAVE_DISTRIB_ST *distrib, int conn, const sockaddr_in &from)
{
    const sockaddr_in *nodes = distrib->Conn[conn].UDP.Node;
    if (distrib->NodeID != 0)
        return sameAddress(nodes[0], from) ? 0 : -1;
    for (int i = 1; i < distrib->NumNodes; i++)
        if (sameAddress(nodes[i], from))
            return i;
    return -1;
}

int createSocket()
{
    int fd = CAVEDistribSocket(SOCK_DGRAM);
    if (fd < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribUDPOpen): failed to create socket\n");
        CAVEPerror("socket");
        CAVETerminate(1);
    }
    return fd;
}

void bindTo(int fd, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribUDPOpen): failed to bind socket (port %d)\n", port);
        CAVEPerror("bind");
        CAVETerminate(1);
    }
}

// A slave's socket is connected to the master: once the master's port is
// closed, its host refuses what the slave sends, and the socket reports it.
// (conn is -1 for the hello, whose refusal means the master does not listen
// yet.)
bool refusedByPeer(int error, int conn)
{
    return conn >= 0 && error == ECONNREFUSED && CAVEDistribPeerEndExpected(conn);
}

// Waits for the next datagram on connection conn and tells who sent it,
// leaving it queued.  False when the deadline passed or the quit flag ended
// the wait (quit tells which).
bool peekSender(int fd, int conn, long long deadline, sockaddr_in *from, bool *quit)
{
    for (;;) {
        pollfd readable = {fd, POLLIN, 0};
        int ready = CAVEDistribPoll(&readable, 1, deadline);
        *quit = ready < 0;
        if (ready <= 0)
            return false;
        socklen_t size = sizeof *from;
        char byte;
        ssize_t peeked = recvfrom(fd, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from),
                                  &size);
        if (peeked >= 0)
            return true;
        if (refusedByPeer(errno, conn)) {
            *quit = true;
            return false;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribUDPRead): receive failed\n");
            CAVEPerror("recvfrom");
            CAVEDistribFail();
        }
    }
}

void dropDatagram(int fd)
{
    char byte;
    recv(fd, &byte, sizeof byte, MSG_DONTWAIT);
}

// Takes the queued datagram while the master waits for hellos: a hello
// records its peer under its node id or is refused with a message; a
// datagram of a recorded slave is kept for the master's Read.
void takeHello(CAVE_DISTRIB_ST *distrib, int conn, int *heard)
{
    CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    unsigned char bytes[kEarlyBytes];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t got = recvfrom(connection->UDP.Socket, bytes, sizeof bytes, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr *>(&from), &size);
    if (got < 0)
        return;
    char peer[CAVE_DISTRIB_PEER_NAME];
    CAVEDistribAddressName(&from, peer);
    int sender = senderNode(distrib, conn, from);
    if (sender > 0) {
        keepEarly(conn, sender, bytes, static_cast<int>(got), peer);
        return;
    }
    if (got != kHelloBytes) {
        if (CAVEDistribRefusalShown(CAVE_DISTRIB_REFUSED_LENGTH, peer))
            CAVEFPrintf(stderr, "CAVE WARNING: CAVEDistribUDPOpen refused the hello of %s: %d bytes, a hello has %d\n",
                        peer, static_cast<int>(got), kHelloBytes);
        return;
    }
    int id;
    memcpy(&id, bytes, sizeof id);
    int taken[CAVE_DISTRIB_MAX_NODES];
    for (int i = 0; i < CAVE_DISTRIB_MAX_NODES; i++)
        taken[i] = recorded(connection->UDP.Node[i]);
    if (CAVEDistribCheckHello("CAVEDistribUDPOpen", id, distrib->NumNodes, taken, peer) < 0)
        return;
    connection->UDP.Node[id] = from;
    CAVEDistribHeardFrom(conn, id);
    (*heard)++;
}

int masterOpen(CAVE_DISTRIB_ST *distrib, int conn)
{
    CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    bindTo(connection->UDP.Socket, connection->Port);
    int slaves = distrib->NumNodes - 1;
    CAVEFPrintf(stderr, "CAVE: CAVEDistribUDPOpen(%d) waiting for %d slave nodes\n", conn, slaves);
    for (int heard = 0; heard < slaves;) {
        pollfd readable = {connection->UDP.Socket, POLLIN, 0};
        int ready = CAVEDistribPoll(&readable, 1, CAVEDistribDeadline(1));
        if (ready < 0)
            return 0;
        if (ready > 0)
            takeHello(distrib, conn, &heard);
        CAVEDistribReportRefusals();
    }
    CAVEFPrintf(stderr, "CAVE: CAVEDistribUDPOpen heard from all slave nodes\n");
    return 1;
}

// Sends the buffer to one node on connection conn, in datagrams no larger
// than IPv4 allows.  A failed send is reported, unless the peer ended in
// order, and not retried: the receiver treats it as a lost datagram.
void sendTo(int fd, int conn, const sockaddr_in &to, int node, const void *buffer, int length, const char *function)
{
    const char *bytes = static_cast<const char *>(buffer);
    int sent = 0;
    do {
        int chunk = length - sent < kLargestDatagram ? length - sent : kLargestDatagram;
        ssize_t done;
        do
            done = sendto(fd, bytes + sent, static_cast<size_t>(chunk), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&to), sizeof to);
        while (done < 0 && errno == EINTR);
        if (done < 0 && refusedByPeer(errno, conn))
            return;
        if (done < 0) {
            char peer[CAVE_DISTRIB_PEER_NAME];
            CAVEDistribAddressName(&to, peer);
            CAVEFPrintf(stderr, "CAVE ERROR (%s): send to node %d (%s) failed\n", function, node, peer);
            CAVEPerror("sendto");
            return;
        }
        sent += chunk;
    } while (sent < length);
}

// True when the master's host answered the hello with "port unreachable"
// within a moment: the master does not listen yet.  Only a socket
// connected to the master learns of that answer.
bool helloRefused(int fd)
{
    pollfd failed = {fd, 0, 0}; // errors only; a datagram from the master is no answer here
    if (poll(&failed, 1, kRefusalWaitMs) != 1)
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size); // reads and clears the error
    errno = error;
    return error == ECONNREFUSED;
}

// Sends the hello until the master's port takes it.  A datagram has no
// answer, so a hello sent before the master listens would be lost and the
// master would wait for ever; the slave resends it every second while the
// master's host refuses it.  False when the quit flag ended the attempts.
bool sendHello(const CAVE_DISTRIB_ST *distrib, const CAVE_DISTRIB_CONN_ST *connection)
{
    const sockaddr_in &master = connection->UDP.Node[0];
    if (connect(connection->UDP.Socket, reinterpret_cast<const sockaddr *>(&master), sizeof master) < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribUDPOpen): failed to address the master node (%s:%d)\n",
                    distrib->UDPMaster, connection->Port);
        CAVEPerror("connect");
        CAVETerminate(1);
    }
    int hello = distrib->NodeID;
    for (;;) {
        if (CAVEDistribQuitting())
            return false;
        sendTo(connection->UDP.Socket, -1, master, 0, &hello, sizeof hello, "CAVEDistribUDPOpen");
        if (!helloRefused(connection->UDP.Socket))
            return true;
        int saved = errno;
        CAVEFPrintf(stderr,
                    "CAVE ERROR (CAVEDistribUDPOpen): master node (%s:%d) does not listen yet  -  retrying in 1 "
                    "second\n",
                    distrib->UDPMaster, connection->Port);
        errno = saved;
        CAVEPerror("send");
        sleep(1);
    }
}

int slaveOpen(CAVE_DISTRIB_ST *distrib, int conn)
{
    CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    if (!CAVEDistribMasterAddress("CAVEDistribUDPOpen", distrib->UDPMaster, connection->Port, &connection->UDP.Node[0]))
        CAVETerminate(1);
    bindTo(connection->UDP.Socket, 0);
    return sendHello(distrib, connection) ? 1 : 0;
}

// Ends the node after a time-out, naming the silent peers.
void timedOut(const CAVE_DISTRIB_ST *distrib, int conn)
{
    const sockaddr_in *nodes = distrib->Conn[conn].UDP.Node;
    char peers[CAVE_DISTRIB_MAX_NODES][CAVE_DISTRIB_PEER_NAME] = {};
    if (distrib->NodeID != 0) {
        CAVEDistribAddressName(&nodes[0], peers[0]);
        CAVEDistribPeerTimedOut("CAVEDistribUDPRead", 0, peers[0]);
    }
    for (int i = 1; i < distrib->NumNodes; i++)
        if (recorded(nodes[i]))
            CAVEDistribAddressName(&nodes[i], peers[i]);
    CAVEDistribSlavesTimedOut("CAVEDistribUDPRead", distrib, conn, peers);
}

} // namespace

void CAVEDistribUDPInit(CAVE_ROOT_ST *root)
{
    const CAVE_CONFIG_ST *config = root->Config;
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    distrib->UDPMaster = config->DistribUDPMaster;
    distrib->UDPPort = config->DistribUDPPort;
    if (!distrib->UDPMaster || !*distrib->UDPMaster)
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribUDPInit): DistribUDPMaster was not specified in configuration\n");
}

int CAVEDistribUDPOpen(CAVE_ROOT_ST *root, int conn)
{
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    CAVEDistribStartOpen("CAVEDistribUDPOpen", distrib, conn, "DistribUDPPort", distrib->UDPPort);
    CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    memset(&connection->UDP, 0, sizeof connection->UDP);
    early[conn] = EarlyStore{};
    connection->Port = distrib->UDPPort + conn;
    connection->UDP.Socket = createSocket();
    return distrib->NodeID == 0 ? masterOpen(distrib, conn) : slaveOpen(distrib, conn);
}

void CAVEDistribUDPClose(CAVE_ROOT_ST *root, int conn)
{
    CAVE_DISTRIB_CONN_ST *connection = &root->Distrib->Conn[conn];
    if (connection->UDP.Socket >= 0)
        close(connection->UDP.Socket);
    memset(&connection->UDP, 0, sizeof connection->UDP);
    connection->UDP.Socket = -1;
}

void CAVEDistribUDPWriteToSlaves(CAVE_ROOT_ST *root, int conn, const void *buffer, int length)
{
    const CAVE_DISTRIB_ST *distrib = root->Distrib;
    const CAVE_DISTRIB_CONN_ST *connection = &distrib->Conn[conn];
    for (int i = 1; i < distrib->NumNodes; i++)
        if (connection->UDP.Socket >= 0 && recorded(connection->UDP.Node[i]))
            sendTo(connection->UDP.Socket, conn, connection->UDP.Node[i], i, buffer, length,
                   "CAVEDistribUDPWriteToSlaves");
}

void CAVEDistribUDPWriteToMaster(CAVE_ROOT_ST *root, int conn, const void *buffer, int length)
{
    const CAVE_DISTRIB_CONN_ST *connection = &root->Distrib->Conn[conn];
    if (connection->UDP.Socket >= 0 && recorded(connection->UDP.Node[0]))
        sendTo(connection->UDP.Socket, conn, connection->UDP.Node[0], 0, buffer, length, "CAVEDistribUDPWriteToMaster");
}

int CAVEDistribUDPRead(CAVE_ROOT_ST *root, int conn, void *buffer, int length)
{
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    int fd = distrib->Conn[conn].UDP.Socket;
    if (fd < 0 || length <= 0)
        return 0;
    int kept = distrib->NodeID == 0 ? takeEarly(conn, buffer, length) : -1;
    if (kept >= 0)
        return kept;
    long long deadline = CAVEDistribFirstByteDeadline(distrib, conn);
    for (;;) {
        sockaddr_in from{};
        bool quit = false;
        if (!peekSender(fd, conn, deadline, &from, &quit)) {
            if (quit)
                return 0;
            timedOut(distrib, conn);
        }
        int node = senderNode(distrib, conn, from);
        if (node < 0) {
            dropDatagram(fd);
            continue;
        }
        // The datagram's whole length is answered, also when it is longer
        // than asked for: the caller must see that it is not the message it
        // expects, rather than take its first bytes for one.
        ssize_t got = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0)
            continue;
        if (distrib->NodeID == 0)
            CAVEDistribHeardFrom(conn, node);
        return static_cast<int>(got);
    }
}
