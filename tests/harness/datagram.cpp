#include "harness/datagram.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// True when /proc/net/udp lists a socket bound to 127.0.0.1 and the port.
bool loopbackPortListed(int port)
{
    char wanted[32];
    snprintf(wanted, sizeof wanted, " 0100007F:%04X ", port);
    std::ifstream table("/proc/net/udp");
    for (std::string line; std::getline(table, line);)
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

} // namespace

int freeLoopbackUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Port 0 makes the kernel choose, and getsockname reads its choice back.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool waitForLoopbackUdpPort(int port, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!loopbackPortListed(port)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool sendLoopbackDatagram(int port, const std::string &text)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = loopback(port);
    ssize_t sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    close(fd);
    // Success means the kernel took the datagram, not that a program read it.
    return sent == static_cast<ssize_t>(text.size());
}

} // namespace harness
