// The UDP transport: each channel is a socket bound to its port on all
// local addresses that sends to the same port of one peer host, and takes
// datagrams only from that host.
#include "cave/cave.net.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void failed(const char *call)
{
    CAVEPerror(call);
    CAVENetFail();
}

} // namespace

// Opens one channel to the peer at the port; ends the process with the
// message of the failed step.
void CAVEOpenUDPSocket(CAVE_NET_CHANNEL_ST *channel, const char *host, int port)
{
    struct in_addr peer;
    if (!CAVENetResolve(host, &peer)) {
        CAVEFPrintf(stderr, "ERROR: failed to get address for \"%s\"\n", host);
        errno = ENOENT;
        failed("gethostbyname");
    }
    const char *failedCall = "";
    int fd = CAVENetBoundDatagramSocket(port, 0, &failedCall);
    if (fd < 0) {
        int error = errno;
        if (strcmp(failedCall, "socket") == 0)
            CAVEFPrintf(stderr, "CAVE ERROR (CAVENetUDPInit): failed to get socket\n");
        else
            CAVEFPrintf(stderr, "CAVE ERROR (CAVENetUDPInit): failed to bind to port %d\n", port);
        errno = error;
        failed(failedCall);
    }
    CAVENetSetChannel(channel, fd);
    memset(&channel->Destination, 0, sizeof channel->Destination);
    channel->Destination.sin_family = AF_INET;
    channel->Destination.sin_addr = peer;
    channel->Destination.sin_port = htons(static_cast<uint16_t>(port));
    channel->Send = CAVENetUDPSend;
    channel->Receive = CAVENetUDPRcv;
}

void CAVENetUDPInit(CAVE_NET_ST *net, CAVE_CONFIG_ST *config)
{
    if (!config->NetworkUDPHost) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetUDPInit): NetworkUDPHost was not specified in configuration\n");
        CAVENetFail();
    }
    CAVEOpenUDPSocket(&net->UserChannel, config->NetworkUDPHost, config->NetworkPort);
    CAVEOpenUDPSocket(&net->AppChannel, config->NetworkUDPHost, config->NetworkAppPort);
}

void CAVENetUDPSend(CAVE_NET_CHANNEL_ST *channel, const void *data, int length)
{
    sendto(channel->Socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const struct sockaddr *>(&channel->Destination), sizeof channel->Destination);
}

// Datagrams from any host but the peer are read and dropped: only the
// configured peer speaks on this channel.
int CAVENetUDPRcv(CAVE_NET_CHANNEL_ST *channel, void *buffer, int size)
{
    for (;;) {
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        ssize_t received =
            recvfrom(channel->Socket, buffer, size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        if (received < 0)
            return 0;
        if (from.sin_family == AF_INET && from.sin_addr.s_addr == channel->Destination.sin_addr.s_addr)
            return static_cast<int>(received);
    }
}
