// The TCP transport: one stream to the relay server per channel (user data
// on NetworkPort, application data on NetworkAppPort).  The relay passes
// what one user writes to every other user; each read of up to the
// buffer's size is taken as one packet.
#include "cave.net.h"
#include "cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

// The stream does not block: what the relay cannot take now is lost, like
// a datagram, and a relay that went away costs nothing (no SIGPIPE).
void CAVENetTCPSend(CAVE_NET_CHANNEL_ST *channel, const void *data, int length)
{
    ssize_t sent;
    do
        sent = send(channel->Socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
}

int CAVENetTCPRcv(CAVE_NET_CHANNEL_ST *channel, void *buffer, int size)
{
    ssize_t received = recv(channel->Socket, buffer, size, MSG_DONTWAIT);
    return received > 0 ? static_cast<int>(received) : 0;
}
