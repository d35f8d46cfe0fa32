// The multicast transport: both channels are UDP sockets that are members
// of the configured group, each on its own port; every packet is one
// datagram to the group.  Sockets share their port (SO_REUSEADDR), so two
// programs on one host can join the same group.
#include "cave/cave.net.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Closes the socket on a failed step, keeping the step's error for the
// message.
int failStep(int fd, const char *label)
{
    int error = errno;
    close(fd);
    errno = error;
    CAVEPerror(label);
    return -1;
}

// The group in dotted form; false when it is no multicast address.
bool groupAddress(const char *group, struct in_addr *address)
{
    return inet_pton(AF_INET, group, address) == 1 && IN_MULTICAST(ntohl(address->s_addr));
}

// A socket bound to the port on all local addresses, with the time to
// live and membership of the group on the default interface.  Returns the
// socket, or -1 after reporting the failed call.
int getbroadcast(const char *group, int port, int ttl, struct sockaddr_in *destination)
{
    struct in_addr address;
    if (!groupAddress(group, &address)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetMcastInit): NetworkAddress \"%s\" is not a multicast group address\n",
                    group);
        return -1;
    }
    const char *failedCall = "";
    int fd = CAVENetBoundDatagramSocket(port, 1, &failedCall);
    if (fd < 0) {
        CAVEPerror(failedCall);
        return -1;
    }
    unsigned char timeToLive = static_cast<unsigned char>(ttl);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &timeToLive, sizeof timeToLive) != 0)
        return failStep(fd, "setsockopt mcast ttl");
    struct ip_mreq membership;
    membership.imr_multiaddr = address;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return failStep(fd, "Can't add mcast address");
    memset(destination, 0, sizeof *destination);
    destination->sin_family = AF_INET;
    destination->sin_addr = address;
    destination->sin_port = htons(static_cast<uint16_t>(port));
    return fd;
}

void sendbroadcast(const CAVE_NET_CHANNEL_ST *channel, const void *data, int length)
{
    // A datagram that cannot leave now is lost, as any datagram may be.
    sendto(channel->Socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const struct sockaddr *>(&channel->Destination), sizeof channel->Destination);
}

int recvbroadcast(const CAVE_NET_CHANNEL_ST *channel, void *buffer, int size)
{
    ssize_t received = recv(channel->Socket, buffer, size, MSG_DONTWAIT);
    if (received >= 0)
        return static_cast<int>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    CAVEPerror("recvbroadcast");
    CAVENetCleanup();
    CAVETerminate(-1);
    return 0;
}

bool openChannel(CAVE_NET_CHANNEL_ST *channel, const CAVE_CONFIG_ST *config, int port)
{
    int fd = getbroadcast(config->NetworkAddress, port, config->NetworkTTL, &channel->Destination);
    if (fd < 0)
        return false;
    CAVENetSetChannel(channel, fd);
    channel->Send = CAVENetMcastSend;
    channel->Receive = CAVENetMcastRcv;
    return true;
}

} // namespace

void CAVENetMcastInit(CAVE_NET_ST *net, CAVE_CONFIG_ST *config)
{
    if (!config->NetworkAddress) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetMcastInit): NetworkAddr was not specified in configuration\n");
        CAVENetFail();
    }
    if (!openChannel(&net->UserChannel, config, config->NetworkPort)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetMcastInit): failed to get lib socket\n");
        CAVENetFail();
    }
    if (config->NetworkAppPort == config->NetworkPort) {
        config->NetworkAppPort++;
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetMcastInit): lib port & app port are the same\n");
        CAVEFPrintf(stderr, "\tChanging app port to %d\n", config->NetworkAppPort);
    }
    if (!openChannel(&net->AppChannel, config, config->NetworkAppPort)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetMcastInit): failed to get app socket\n");
        CAVENetFail();
    }
}

void CAVENetMcastSend(CAVE_NET_CHANNEL_ST *channel, const void *data, int length)
{
    sendbroadcast(channel, data, length);
}

int CAVENetMcastRcv(CAVE_NET_CHANNEL_ST *channel, void *buffer, int size)
{
    return recvbroadcast(channel, buffer, size);
}
