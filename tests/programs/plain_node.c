/* A cluster node of its own, for the tests that hold the framework's
 * cluster to its message tables: it uses none of the framework's code,
 * only the messages and their order (a hello on each connection, the
 * sensor count, barrier bytes, 2312 bytes of frame data, 12-byte
 * application headers, data and one-byte acknowledgements), and checks
 * everything it receives.
 *
 *   plain_node master|slave tcp|udp NODES ID HOST BASEPORT FRAMES [BURST]
 *
 * Connection k (the framework's id k - 4) uses port BASEPORT + k: 3 frame
 * data and frame barrier, 2 sensor count, 1 application data.
 *
 * master: takes the slaves' hellos on connections 2, 1 and 3 in that
 * order, sends the sensor count 2, passes the frame barrier and then sends
 * FRAMES frames, each followed by the frame barrier; frame k carries the
 * time 10 + k / 8 seconds and an identity navigation matrix.  Every fourth
 * frame it passes display data ID -1: value v = 1, 2, 3, ... in the first
 * word, 4 * (1 + v % 8) bytes, header, acknowledgements, data,
 * acknowledgements.  After the frames it makes BURST more passes (default
 * 0) one right after the other and prints "plain node 0: BURST passes in a
 * row took MS ms, the quickest US us" (the quickest after the first).  Then it sends the shut-down header (2, 0, 0) and ends.
 * It prints "plain node 0: listening" once its first port is bound.
 *
 * slave: connects on 2 (sensor count), 1 and 3, passes the frame barrier
 * one second later and then follows the frames until the master's
 * shut-down header arrives; display data is acknowledged before and after
 * its bytes.  A frame stream that ends or is refused before the shut-down
 * header is a failure unless the header follows within the time-out.
 *
 * The last line says what passed ("plain node N: F frames, P passes, shut
 * down in order"); status 0 when every check held, 1 with "plain node N:
 * FAILED: ..." otherwise. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { FRAME_CONN = 3, SENSOR_CONN = 2, APP_CONN = 1, CONNS = 4, MAX_NODES = 32 };
enum { FRAME_BYTES = 2312, TIME_OFFSET = 32 * 40 + 264 + 16 * 4, NAV_OFFSET = 32 * 40 + 264 };
enum { HEADER_BYTES = 12, TYPE_DATA = 1, TYPE_SHUTDOWN = 2, SENSOR_COUNT = 2 };
enum { WAIT_MS = 20000, FRAME_PAUSE_US = 20000, PASS_EVERY = 4, PASS_ID = -1, MAX_PASS = 64 };
static const unsigned char BARRIER = 'x';

static int nodeId, numNodes, datagrams;
static int isMaster;
static const char *masterHost;
static int basePort;

/* One connection: a master keeps a stream or an address per slave. */
struct Conn {
    int fd;                               /* slave's stream or datagram socket; master's datagram socket */
    int slaveFd[MAX_NODES];               /* master, streams */
    struct sockaddr_in slaveAddr[MAX_NODES]; /* master, datagrams */
    int known[MAX_NODES];
    int earlyBarrier[MAX_NODES]; /* datagrams: barrier bytes that came with the hellos */
};
static struct Conn conns[CONNS];

static void fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    printf("plain node %d: FAILED: ", nodeId);
    vprintf(format, ap);
    printf("\n");
    va_end(ap);
    fflush(stdout);
    exit(1);
}

static long long nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits until fd is readable; 0 after WAIT_MS. */
static int readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&p, 1, ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

/* ---- Streams ---- */

/* Reads exactly n bytes; 0 when the stream ended or failed first. */
static int readStream(int fd, void *buffer, int n)
{
    char *bytes = buffer;
    for (int got = 0; got < n;) {
        if (!readable(fd, WAIT_MS))
            fail("no bytes for %d ms", WAIT_MS);
        ssize_t done = recv(fd, bytes + got, (size_t)(n - got), 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return 0;
        got += (int)done;
    }
    return 1;
}

static void writeStream(int fd, const void *buffer, int n)
{
    if (send(fd, buffer, (size_t)n, MSG_NOSIGNAL) != n)
        fail("send: %s", strerror(errno));
}

static int portOf(int conn)
{
    return basePort + conn;
}

static struct sockaddr_in addressOf(const char *host, int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1)
        fail("master host %s is not an IPv4 address", host);
    return a;
}

static int boundSocket(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        fail("bind port %d: %s", port, strerror(errno));
    return fd;
}

static void checkHelloId(int id, const struct Conn *c)
{
    if (id < 1 || id >= numNodes || c->known[id])
        fail("hello with node id %d", id);
}

/* ---- Opening a connection ---- */

static void masterOpenStream(int conn)
{
    struct Conn *c = &conns[conn];
    int listener = boundSocket(SOCK_STREAM, portOf(conn));
    if (listen(listener, numNodes) != 0)
        fail("listen: %s", strerror(errno));
    if (conn == SENSOR_CONN) {
        printf("plain node 0: listening\n");
        fflush(stdout);
    }
    for (int i = 1; i < numNodes; i++) {
        if (!readable(listener, 60000))
            fail("no slave connected on port %d", portOf(conn));
        int fd = accept(listener, NULL, NULL);
        int id, on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (!readStream(fd, &id, sizeof id))
            fail("no hello on port %d", portOf(conn));
        checkHelloId(id, c);
        c->slaveFd[id] = fd;
        c->known[id] = 1;
    }
    close(listener);
}

static void masterOpenDatagrams(int conn)
{
    struct Conn *c = &conns[conn];
    c->fd = boundSocket(SOCK_DGRAM, portOf(conn));
    if (conn == SENSOR_CONN) {
        printf("plain node 0: listening\n");
        fflush(stdout);
    }
    for (int heard = 0; heard < numNodes - 1;) {
        if (!readable(c->fd, 60000))
            fail("no hello on port %d", portOf(conn));
        unsigned char bytes[8];
        struct sockaddr_in from;
        socklen_t size = sizeof from;
        ssize_t got = recvfrom(c->fd, bytes, sizeof bytes, 0, (struct sockaddr *)&from, &size);
        int sender = 0;
        for (int i = 1; i < numNodes; i++)
            if (c->known[i] && c->slaveAddr[i].sin_addr.s_addr == from.sin_addr.s_addr &&
                c->slaveAddr[i].sin_port == from.sin_port)
                sender = i;
        if (sender && got == 1 && bytes[0] == BARRIER) { /* a slave already at the barrier */
            c->earlyBarrier[sender]++;
            continue;
        }
        if (got != 4)
            fail("a datagram of %d bytes where a hello was expected", (int)got);
        int id;
        memcpy(&id, bytes, sizeof id);
        checkHelloId(id, c);
        c->slaveAddr[id] = from;
        c->known[id] = 1;
        heard++;
    }
}

/* Slave: connects (streams: retrying every second) and sends the hello
 * (datagrams: again while the master's host refuses it, which means that
 * the master does not listen yet). */
static void slaveOpen(int conn)
{
    struct Conn *c = &conns[conn];
    struct sockaddr_in master = addressOf(masterHost, portOf(conn));
    long long deadline = nowMs() + 60000;
    for (;;) {
        c->fd = socket(AF_INET, datagrams ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (connect(c->fd, (struct sockaddr *)&master, sizeof master) == 0) {
            int on = 1;
            if (!datagrams)
                setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (send(c->fd, &nodeId, sizeof nodeId, MSG_NOSIGNAL) == sizeof nodeId) {
                struct pollfd refused = {c->fd, 0, 0};
                if (!datagrams || poll(&refused, 1, 200) == 0)
                    return;
            }
        }
        close(c->fd);
        if (nowMs() > deadline)
            fail("could not reach the master on port %d", portOf(conn));
        usleep(500000);
    }
}

static void openConnection(int conn)
{
    if (!isMaster)
        slaveOpen(conn);
    else if (datagrams)
        masterOpenDatagrams(conn);
    else
        masterOpenStream(conn);
}

/* ---- Master's sending and collecting ---- */

static void toSlaves(int conn, const void *buffer, int n)
{
    struct Conn *c = &conns[conn];
    for (int i = 1; i < numNodes; i++) {
        if (!datagrams)
            writeStream(c->slaveFd[i], buffer, n);
        else if (sendto(c->fd, buffer, (size_t)n, 0, (struct sockaddr *)&c->slaveAddr[i], sizeof c->slaveAddr[i]) != n)
            fail("sendto: %s", strerror(errno));
    }
}

/* One byte of value 'x' from every slave, in any order. */
static void collectFromSlaves(int conn, const char *what)
{
    struct Conn *c = &conns[conn];
    int from[MAX_NODES] = {0};
    for (int i = 1; i < numNodes; i++) {
        from[i] = c->earlyBarrier[i];
        c->earlyBarrier[i] = 0;
    }
    for (int i = 1; i < numNodes; i++) {
        unsigned char byte = 0;
        if (!datagrams) {
            if (!readStream(c->slaveFd[i], &byte, 1) || byte != BARRIER)
                fail("node %d's stream ended before its %s, or sent %d", i, what, byte);
            from[i]++;
        } else {
            while (from[i] == 0) {
                struct sockaddr_in a;
                socklen_t size = sizeof a;
                if (!readable(c->fd, WAIT_MS))
                    fail("no %s from node %d", what, i);
                ssize_t got = recvfrom(c->fd, &byte, 1, MSG_TRUNC, (struct sockaddr *)&a, &size);
                if (got != 1 || byte != BARRIER)
                    fail("a datagram of %d bytes (first %d) where a %s was expected", (int)got, byte, what);
                for (int j = 1; j < numNodes; j++)
                    if (c->slaveAddr[j].sin_port == a.sin_port && c->slaveAddr[j].sin_addr.s_addr == a.sin_addr.s_addr)
                        from[j]++;
            }
        }
    }
    for (int i = 1; i < numNodes; i++)
        if (from[i] != 1)
            fail("node %d sent %d bytes for one %s", i, from[i], what);
}

static void masterBarrier(void)
{
    collectFromSlaves(FRAME_CONN, "barrier byte");
    toSlaves(FRAME_CONN, &BARRIER, 1);
}

static void masterPass(int value)
{
    int size = 4 * (1 + value % 8);
    unsigned char data[MAX_PASS] = {0};
    memcpy(data, &value, sizeof value);
    int32_t header[3] = {TYPE_DATA, PASS_ID, size};
    toSlaves(APP_CONN, header, HEADER_BYTES);
    collectFromSlaves(APP_CONN, "acknowledgement");
    toSlaves(APP_CONN, data, size);
    collectFromSlaves(APP_CONN, "acknowledgement");
}

static float frameTime(int frame)
{
    return 10.0f + (float)frame / 8.0f;
}

static long long nowUs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* Passes one right after the other; the time they took, and the quickest
 * one's after the first (which may find the slaves idle, the others follow
 * a pass at once). */
static void passBurst(int burst, int *passes)
{
    long long start = nowUs(), quickest = -1;
    for (int i = 0; i < burst; i++) {
        long long begun = nowUs();
        masterPass(++*passes);
        long long took = nowUs() - begun;
        if (i > 0 && (quickest < 0 || took < quickest))
            quickest = took;
    }
    printf("plain node 0: %d passes in a row took %lld ms, the quickest %lld us\n", burst, (nowUs() - start) / 1000,
           quickest);
}

static void runMaster(int frames, int burst)
{
    openConnection(SENSOR_CONN);
    int32_t count = SENSOR_COUNT;
    toSlaves(SENSOR_CONN, &count, sizeof count);
    openConnection(APP_CONN);
    openConnection(FRAME_CONN);
    masterBarrier();
    unsigned char frame[FRAME_BYTES];
    memset(frame, 0, sizeof frame);
    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(frame + NAV_OFFSET, identity, sizeof identity);
    int passes = 0;
    for (int k = 0; k < frames; k++) {
        usleep(FRAME_PAUSE_US); /* the drawing of frame k */
        float t = frameTime(k);
        memcpy(frame + TIME_OFFSET, &t, sizeof t);
        toSlaves(FRAME_CONN, frame, FRAME_BYTES);
        masterBarrier();
        if (k % PASS_EVERY == 0)
            masterPass(++passes);
    }
    if (burst > 0)
        passBurst(burst, &passes);
    int32_t shutdown[3] = {TYPE_SHUTDOWN, 0, 0};
    toSlaves(APP_CONN, shutdown, HEADER_BYTES);
    printf("plain node 0: %d frames, %d passes, shut down in order\n", frames, passes);
}

/* ---- Slave ---- */

/* Reads a whole message from the master on a connection: a stream's bytes
 * or one datagram of exactly n bytes.  0 when the stream ended or the
 * master's host refused what this node sent (its port is closed). */
static int fromMaster(int conn, void *buffer, int n)
{
    if (!datagrams)
        return readStream(conns[conn].fd, buffer, n);
    if (!readable(conns[conn].fd, WAIT_MS))
        fail("no datagram from the master for %d ms", WAIT_MS);
    ssize_t got = recv(conns[conn].fd, buffer, (size_t)n, MSG_TRUNC);
    if (got < 0 && errno == ECONNREFUSED)
        return 0;
    if (got != n)
        fail("a datagram of %d bytes where %d were expected on connection %d", (int)got, n, conn);
    return 1;
}

static void toMaster(int conn, const char *what)
{
    if (send(conns[conn].fd, &BARRIER, 1, MSG_NOSIGNAL) != 1 && errno != ECONNREFUSED && errno != EPIPE)
        fail("%s: %s", what, strerror(errno));
}

/* The application side, a process of its own as the document's
 * administration process: display data and the shut-down. */
static int passesTaken, lastValue;

static void takeDisplayData(int id, int size)
{
    toMaster(APP_CONN, "acknowledgement");
    if (size < 0 || size > MAX_PASS)
        fail("display data of %d bytes", size);
    unsigned char data[MAX_PASS];
    if (size > 0 && !fromMaster(APP_CONN, data, size))
        fail("the display data of ID %d was cut short", id);
    toMaster(APP_CONN, "acknowledgement");
    int value = 0;
    if (size >= 4)
        memcpy(&value, data, sizeof value);
    /* Passes of the first block carry increasing values, sized by value. */
    if (id == PASS_ID && value > 0) {
        if (value <= lastValue || size != 4 * (1 + value % 8))
            fail("display data value %d of %d bytes after value %d", value, size, lastValue);
        lastValue = value;
    }
    passesTaken++;
}

/* Follows the application connection to the shut-down, then tells the
 * frame side how many passes came. */
static void runApplicationSide(int toFrameSide)
{
    openConnection(APP_CONN);
    for (;;) {
        int32_t header[3];
        if (!fromMaster(APP_CONN, header, HEADER_BYTES))
            fail("the application stream ended without a shut-down");
        if (header[0] == TYPE_SHUTDOWN)
            break;
        if (header[0] != TYPE_DATA)
            fail("application header of type %d", header[0]);
        takeDisplayData(header[1], header[2]);
    }
    if (write(toFrameSide, &passesTaken, sizeof passesTaken) != sizeof passesTaken)
        fail("pipe: %s", strerror(errno));
    exit(0);
}

/* The frame side. */
static int fromApplicationSide = -1;
static pid_t applicationSide;
static int framesTaken;
static float lastTime = -1.0f;

/* Waits until the frame connection has something or the application side
 * has ended; 1 in the second case. */
static int awaitFrameConnection(void)
{
    struct pollfd fds[2] = {{conns[FRAME_CONN].fd, POLLIN, 0}, {fromApplicationSide, POLLIN, 0}};
    int ready;
    do
        ready = poll(fds, 2, WAIT_MS);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        fail("no frame data for %d ms", WAIT_MS);
    return fds[1].revents != 0;
}

/* The master's shut-down reached the application side (which has ended
 * then): the number of passes it took.  A frame stream that ends first
 * waits for it. */
static int passesAtShutDown(void)
{
    int passes = -1;
    if (!readable(fromApplicationSide, WAIT_MS))
        fail("the frame stream ended and no shut-down followed");
    ssize_t got = read(fromApplicationSide, &passes, sizeof passes);
    int status = -1;
    waitpid(applicationSide, &status, 0);
    if (got != sizeof passes || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the application side failed");
    return passes;
}

static void checkFrame(const unsigned char *frame)
{
    float t;
    memcpy(&t, frame + TIME_OFFSET, sizeof t);
    if (!(t > lastTime))
        fail("frame time %f after %f", t, lastTime);
    lastTime = t;
    framesTaken++;
}

/* Reads one frame-connection message of n bytes; 0 when the cluster ended
 * instead. */
static int frameMessage(void *buffer, int n)
{
    return !awaitFrameConnection() && fromMaster(FRAME_CONN, buffer, n);
}

static int barrier(void)
{
    unsigned char answer = 0;
    toMaster(FRAME_CONN, "barrier byte");
    if (!frameMessage(&answer, 1))
        return 0;
    if (answer != BARRIER)
        fail("barrier answer of value %d", answer);
    return 1;
}

static void runSlave(void)
{
    openConnection(SENSOR_CONN);
    int32_t count = -1;
    if (!fromMaster(SENSOR_CONN, &count, sizeof count) || count < 0 || count > 32)
        fail("sensor count %d", count);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        fail("pipe: %s", strerror(errno));
    fflush(stdout);
    applicationSide = fork();
    if (applicationSide == 0) {
        close(pipeFds[0]);
        runApplicationSide(pipeFds[1]);
    }
    close(pipeFds[1]);
    fromApplicationSide = pipeFds[0];
    openConnection(FRAME_CONN);
    sleep(1);
    unsigned char frame[FRAME_BYTES];
    if (barrier())
        while (frameMessage(frame, FRAME_BYTES)) {
            checkFrame(frame);
            if (!barrier())
                break;
        }
    int passes = passesAtShutDown();
    printf("plain node %d: %d frames, %d passes, shut down in order\n", nodeId, framesTaken, passes);
}

int main(int argc, char **argv)
{
    if ((argc != 8 && argc != 9) || (strcmp(argv[1], "master") && strcmp(argv[1], "slave")) ||
        (strcmp(argv[2], "tcp") && strcmp(argv[2], "udp"))) {
        fprintf(stderr, "usage: plain_node master|slave tcp|udp NODES ID HOST BASEPORT FRAMES [BURST]\n");
        return 2;
    }
    isMaster = strcmp(argv[1], "master") == 0;
    datagrams = strcmp(argv[2], "udp") == 0;
    numNodes = atoi(argv[3]);
    nodeId = atoi(argv[4]);
    masterHost = argv[5];
    basePort = atoi(argv[6]);
    if (numNodes < 2 || numNodes > MAX_NODES || (nodeId == 0) != isMaster) {
        fprintf(stderr, "plain_node: %d nodes, node %d as %s\n", numNodes, nodeId, argv[1]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (isMaster)
        runMaster(atoi(argv[7]), argc == 9 ? atoi(argv[8]) : 0);
    else
        runSlave();
    fflush(stdout);
    return 0;
}
