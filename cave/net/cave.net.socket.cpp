// Sockets of the transports: a channel's socket and the process that owns
// it, the bound datagram socket of the multicast and UDP transports, and
// the resolution of host names.
#include "cave/cave.net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

void CAVENetSetChannel(CAVE_NET_CHANNEL_ST *channel, int socket)
{
    channel->Socket = socket;
    channel->Owner = static_cast<int>(getpid());
}

void CAVENetCloseChannel(CAVE_NET_CHANNEL_ST *channel)
{
    // The record is shared: another process's clean-up leaves it alone.
    if (channel->Socket < 0 || channel->Owner != static_cast<int>(getpid()))
        return;
    close(channel->Socket);
    channel->Socket = -1;
    channel->Owner = 0;
}

int CAVENetBoundDatagramSocket(int port, int reuse, const char **failedCall)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failedCall = "socket";
        return -1;
    }
    int on = 1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) || port < 0 || port > 65535 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        int error = port < 0 || port > 65535 ? EINVAL : errno;
        close(fd);
        errno = error;
        *failedCall = "bind";
        return -1;
    }
    return fd;
}

int CAVENetResolve(const char *host, struct in_addr *address)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return 0;
    *address = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 1;
}
