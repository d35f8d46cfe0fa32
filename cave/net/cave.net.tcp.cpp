// The TCP transport: one stream to the relay server per channel (user data
// on NetworkPort, application data on NetworkAppPort).  The relay passes
// what one user writes to every other user; each read of up to the
// buffer's size is taken as one packet.
//
// A stream has no packet boundaries of its own: a reader finds them only
// when every packet is there whole.  The sockets do not block, so a send
// may take only part of a packet; the rest is kept and written before
// anything else, and a packet that comes while a rest still waits is
// dropped whole, as a datagram would be lost.
#include "cave/cave.net.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a channel's stream has not yet taken of the last packet.  It lives
// in the process that owns the socket, not in the shared record; a rest
// kept for an earlier socket of the channel is forgotten.
struct Unsent {
    int socket = -1;
    std::string bytes;
};
std::map<const CAVE_NET_CHANNEL_ST *, Unsent> unsentRests;

Unsent &unsentOf(const CAVE_NET_CHANNEL_ST *channel)
{
    Unsent &rest = unsentRests[channel];
    if (rest.socket != channel->Socket) {
        rest.socket = channel->Socket;
        rest.bytes.clear();
    }
    return rest;
}

// Bytes the stream took now (0 when it is full), -1 when it failed.  A
// relay that went away costs nothing (no SIGPIPE).
ssize_t sendWithoutWaiting(int socket, const void *data, size_t length)
{
    ssize_t sent;
    do
        sent = send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return sent;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes the rest, waiting up to the time for the stream to take it; true
// when nothing is left.  A failed stream keeps nothing: its peer is gone.
bool writeRest(int socket, Unsent &rest, int waitMilliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    while (!rest.bytes.empty()) {
        ssize_t sent = sendWithoutWaiting(socket, rest.bytes.data(), rest.bytes.size());
        if (sent < 0) {
            rest.bytes.clear();
            break;
        }
        rest.bytes.erase(0, static_cast<size_t>(sent));
        int left = millisecondsUntil(deadline);
        if (rest.bytes.empty() || left == 0)
            break;
        struct pollfd writable = {socket, POLLOUT, 0};
        poll(&writable, 1, left);
    }
    return rest.bytes.empty();
}

void failed(const char *message, const char *call)
{
    int error = errno;
    CAVEFPrintf(stderr, "%s", message);
    errno = error;
    CAVEPerror(call);
    CAVENetFail();
}

// A stream connected to the server at the port, then made non-blocking.
void openChannel(CAVE_NET_CHANNEL_ST *channel, const char *server, struct in_addr address, int port,
                 const char *socketFailure)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        failed(socketFailure, "socket");
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr = address;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    int connected;
    do
        connected = connect(fd, reinterpret_cast<struct sockaddr *>(&peer), sizeof peer);
    while (connected != 0 && errno == EINTR);
    if (connected != 0 || port < 0 || port > 65535) {
        int error = connected != 0 ? errno : EINVAL;
        close(fd);
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetTCPInit): failed to connect to %s:%d\n", server, port);
        errno = error;
        CAVEPerror("connect");
        CAVENetFail();
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    CAVENetSetChannel(channel, fd);
    channel->Send = CAVENetTCPSend;
    channel->Receive = CAVENetTCPRcv;
    channel->Finish = CAVENetTCPFinish;
    channel->Stream = 1;
}

} // namespace

void CAVENetTCPInit(CAVE_NET_ST *net, CAVE_CONFIG_ST *config)
{
    const char *server = config->NetworkTCPServer;
    if (!server) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetTCPInit): NetworkTCPServer was not specified in configuration\n");
        CAVENetFail();
    }
    struct in_addr address;
    if (!CAVENetResolve(server, &address)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetTCPInit): failed to get address for \"%s\"\n", server);
        errno = ENOENT;
        CAVEPerror("gethostbyname");
        CAVENetFail();
    }
    openChannel(&net->UserChannel, server, address, config->NetworkPort,
                "CAVE ERROR (CAVENetTCPInit): failed to get lib socket\n");
    openChannel(&net->AppChannel, server, address, config->NetworkAppPort,
                "CAVE ERROR (CAVENetTCPInit): failed to get app socket\n");
}

void CAVENetTCPSend(CAVE_NET_CHANNEL_ST *channel, const void *data, int length)
{
    Unsent &rest = unsentOf(channel);
    if (length <= 0 || !writeRest(channel->Socket, rest, 0))
        return;
    ssize_t sent = sendWithoutWaiting(channel->Socket, data, static_cast<size_t>(length));
    if (sent >= 0 && sent < length)
        rest.bytes.assign(static_cast<const char *>(data) + sent, static_cast<size_t>(length - sent));
}

int CAVENetTCPFinish(CAVE_NET_CHANNEL_ST *channel, int waitMilliseconds)
{
    return writeRest(channel->Socket, unsentOf(channel), waitMilliseconds) ? 1 : 0;
}

int CAVENetTCPRcv(CAVE_NET_CHANNEL_ST *channel, void *buffer, int size)
{
    ssize_t received = recv(channel->Socket, buffer, size, MSG_DONTWAIT);
    return received > 0 ? static_cast<int>(received) : 0;
}
