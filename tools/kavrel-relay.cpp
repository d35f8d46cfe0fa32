// kavrel-relay: the relay server of the framework's TCP transport for
// networked users.  It listens on two ports, user data and application
// data; every chunk a client writes is passed to every other client of the
// same port, each chunk in one write, so that a reader takes it as one
// packet.  On the user-data port a chunk holds whole user packets only: a
// packet that reaches the relay in parts is passed on once it is whole, so
// another client's packet never lands inside it.  Application messages
// carry no length, so their chunks pass as they come.  Clients are bounded,
// and so is what waits for each of them:
// while a client has more than the bound waiting, the relay reads nothing
// more on its port, and a client that takes nothing of it for a while is
// dropped rather than holding up the others for longer.  Out of
// descriptors, it rests from accepting instead of spinning on the clients
// it cannot take, and goes on serving those it has.
#include "cave/cave.net.packet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kDefaultMaxClients = 64;           // per port
constexpr size_t kDefaultMaxPending = 262144;    // bytes waiting for one client
constexpr size_t kChunkSize = 65536;             // at most this much per read
constexpr double kStallSeconds = 2.0;            // a client over the bound that long is dropped
constexpr int kPollMilliseconds = 250;           // how often stalls are looked for
constexpr double kAcceptPauseSeconds = 0.5;      // a port out of descriptors rests this long

struct Options {
    std::string bind = "127.0.0.1";
    int port = 0;     // 0: any free port
    int appPort = -1; // -1: port + 1, or any free port when port is 0
    int maxClients = kDefaultMaxClients;
    size_t maxPending = kDefaultMaxPending;
};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Client {
    int fd = -1;
    std::deque<std::string> chunks; // waiting to be written, one write each
    size_t written = 0;             // bytes of the first chunk already out
    size_t pending = 0;             // bytes of all chunks not yet out
    double progressAt = now();      // last time it took bytes, or had none waiting
    std::string unframed;           // user-data port: the start of a packet not yet whole
};

// One listening port and its clients.
struct Port {
    const char *name;
    bool userPackets = false; // chunks are cut at the user packets' own bounds
    int listener = -1;
    int number = 0;
    std::vector<Client> clients;
    // Out of descriptors, a waiting client cannot be taken and the listener
    // stays readable: it is left out of the poll for a short rest, and the
    // trouble is told once, not at every try.
    double acceptPausedUntil = 0.0;
    bool outOfDescriptors = false;
    bool full = false; // at the bound of clients, and said so
};

volatile sig_atomic_t stopSignal = 0;

void onStop(int sig)
{
    stopSignal = sig;
}

void usage()
{
    fprintf(stderr, "usage: kavrel-relay [--bind ADDRESS] [--port N] [--app-port N] [--max-clients N] "
                    "[--max-pending BYTES]\n");
    exit(2);
}

long numberArgument(const char *option, const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high) {
        fprintf(stderr, "kavrel-relay: %s %s: not a number from %ld to %ld\n", option, text, low, high);
        exit(2);
    }
    return value;
}

Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *value = argv[++i];
        if (option == "--bind")
            options.bind = value;
        else if (option == "--port")
            options.port = static_cast<int>(numberArgument("--port", value, 0, 65535));
        else if (option == "--app-port")
            options.appPort = static_cast<int>(numberArgument("--app-port", value, 0, 65535));
        else if (option == "--max-clients")
            options.maxClients = static_cast<int>(numberArgument("--max-clients", value, 1, 1024));
        else if (option == "--max-pending")
            options.maxPending = static_cast<size_t>(numberArgument("--max-pending", value, 1, 1L << 30));
        else
            usage();
    }
    if (options.appPort < 0)
        options.appPort = options.port == 0 ? 0 : options.port + 1;
    if (options.appPort != 0 && options.appPort == options.port) {
        fprintf(stderr, "kavrel-relay: the two ports must differ (%d)\n", options.port);
        exit(2);
    }
    return options;
}

bool listenOn(Port &port, const std::string &address, int number)
{
    struct sockaddr_in where;
    memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(number));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        fprintf(stderr, "kavrel-relay: --bind %s: not an IPv4 address\n", address.c_str());
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    socklen_t length = sizeof where;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&where), sizeof where) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&where), &length) != 0) {
        fprintf(stderr, "kavrel-relay: cannot listen for %s on %s:%d: %s\n", port.name, address.c_str(), number,
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    port.listener = fd;
    port.number = ntohs(where.sin_port);
    return true;
}

void dropClient(Port &port, size_t index)
{
    close(port.clients[index].fd);
    port.clients.erase(port.clients.begin() + static_cast<long>(index));
}

bool lacksDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void pauseAccepting(Port &port, int error)
{
    port.acceptPausedUntil = now() + kAcceptPauseSeconds;
    if (port.outOfDescriptors)
        return;
    port.outOfDescriptors = true;
    fprintf(stderr, "kavrel-relay: %s: cannot accept a client: %s; trying again every %.1f s\n", port.name,
            strerror(error), kAcceptPauseSeconds);
}

void acceptingAgain(Port &port)
{
    if (!port.outOfDescriptors)
        return;
    port.outOfDescriptors = false;
    fprintf(stderr, "kavrel-relay: %s: accepting clients again\n", port.name);
}

// A client over the bound is closed at once.  The first of a run of them is
// told; the next is told only once a client was taken in between, so a
// flood of connections does not flood the output.
void refuseClient(Port &port, int fd, const Options &options)
{
    close(fd);
    if (port.full)
        return;
    port.full = true;
    fprintf(stderr, "kavrel-relay: %s: refusing a client, %d are connected\n", port.name, options.maxClients);
}

void acceptClients(Port &port, const Options &options)
{
    for (;;) {
        int fd = accept4(port.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (lacksDescriptors(errno))
                pauseAccepting(port, errno);
            return;
        }
        acceptingAgain(port);
        if (static_cast<int>(port.clients.size()) >= options.maxClients) {
            refuseClient(port, fd, options);
            continue;
        }
        port.full = false;
        Client client;
        client.fd = fd;
        port.clients.push_back(std::move(client));
    }
}

// Writes waiting chunks, one write per chunk, until the client's socket
// takes no more.  False when the client is gone.
bool flush(Client &client)
{
    while (!client.chunks.empty()) {
        const std::string &chunk = client.chunks.front();
        ssize_t n = send(client.fd, chunk.data() + client.written, chunk.size() - client.written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.written += static_cast<size_t>(n);
        client.pending -= static_cast<size_t>(n);
        client.progressAt = now();
        if (client.written == chunk.size()) {
            client.chunks.pop_front();
            client.written = 0;
        }
    }
    return true;
}

// Queues a chunk for every client but its sender.
void forward(Port &port, size_t from, const std::string &chunk)
{
    for (size_t i = 0; i < port.clients.size(); i++) {
        if (i == from)
            continue;
        Client &client = port.clients[i];
        if (client.pending == 0)
            client.progressAt = now();
        client.chunks.push_back(chunk);
        client.pending += chunk.size();
        flush(client);
    }
}

// The whole user packets a client has written so far, taken from what it
// wrote before and the bytes just read; the start of a packet that is not
// yet whole waits for the rest.  Bytes that are no user packet cannot be
// cut at all, and pass on as they are.
std::string wholeUserPackets(Client &client, const char *bytes, size_t count)
{
    std::string &unframed = client.unframed;
    unframed.append(bytes, count);
    const auto *data = reinterpret_cast<const unsigned char *>(unframed.data());
    size_t whole = 0;
    while (whole < unframed.size()) {
        int extent = CAVENetUserPacketExtent(data + whole, static_cast<int>(unframed.size() - whole));
        if (extent < 0)
            whole = unframed.size();
        else if (extent == 0 || whole + static_cast<size_t>(extent) > unframed.size())
            break;
        else
            whole += static_cast<size_t>(extent);
    }
    std::string packets = unframed.substr(0, whole);
    unframed.erase(0, whole);
    return packets;
}

// Reads what a client wrote and passes it on.  False when the client is
// gone (closed or failed).
bool serveClient(Port &port, size_t index)
{
    char buffer[kChunkSize];
    ssize_t n = recv(port.clients[index].fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::string chunk = port.userPackets ? wholeUserPackets(port.clients[index], buffer, static_cast<size_t>(n))
                                         : std::string(buffer, static_cast<size_t>(n));
    if (!chunk.empty())
        forward(port, index, chunk);
    return true;
}

// A port reads nothing while one of its clients has more than the bound
// waiting: what waits for each client stays within the bound and a chunk
// per other client.
bool portFull(const Port &port, const Options &options)
{
    for (const Client &client : port.clients)
        if (client.pending > options.maxPending)
            return true;
    return false;
}

bool stalled(const Client &client, const Options &options)
{
    return client.pending > options.maxPending && now() - client.progressAt > kStallSeconds;
}

void installStopHandlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// One pass over both ports: wait for activity, accept, read and forward,
// write what waits, and drop the clients that left.
void servePass(Port *ports, int numPorts, const Options &options, const sigset_t &waitMask)
{
    std::vector<struct pollfd> fds;
    for (int p = 0; p < numPorts; p++) {
        bool accepting = now() >= ports[p].acceptPausedUntil;
        fds.push_back({accepting ? ports[p].listener : -1, POLLIN, 0}); // poll skips a negative descriptor
        short reading = portFull(ports[p], options) ? 0 : POLLIN;
        for (const Client &client : ports[p].clients)
            fds.push_back({client.fd, static_cast<short>(reading | (client.chunks.empty() ? 0 : POLLOUT)), 0});
    }
    struct timespec timeout = {0, kPollMilliseconds * 1000000L};
    if (ppoll(fds.data(), fds.size(), &timeout, &waitMask) < 0)
        return; // a signal: the caller looks at it
    size_t at = 0;
    for (int p = 0; p < numPorts; p++) {
        Port &port = ports[p];
        bool newClients = fds[at++].revents & POLLIN;
        std::vector<bool> gone(port.clients.size(), false);
        for (size_t i = 0; i < port.clients.size(); i++, at++) {
            short events = fds[at].revents;
            if (events & (POLLIN | POLLHUP | POLLERR))
                gone[i] = !serveClient(port, i);
            if (!gone[i] && (events & POLLOUT))
                gone[i] = !flush(port.clients[i]);
            if (!gone[i] && stalled(port.clients[i], options)) {
                fprintf(stderr, "kavrel-relay: %s: dropping a client that does not read\n", port.name);
                gone[i] = true;
            }
        }
        for (size_t i = port.clients.size(); i-- > 0;)
            if (gone[i])
                dropClient(port, i);
        if (newClients)
            acceptClients(port, options);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options = parseOptions(argc, argv);
    Port ports[2];
    ports[0].name = "user data";
    ports[0].userPackets = true;
    ports[1].name = "application data";
    if (!listenOn(ports[0], options.bind, options.port) || !listenOn(ports[1], options.bind, options.appPort))
        return 1;
    // Stop signals are taken only while waiting, so none is lost between
    // the check and the wait.
    sigset_t stops, waitMask;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &waitMask);
    installStopHandlers();
    printf("kavrel-relay: user data on %s:%d, application data on %s:%d\n", options.bind.c_str(), ports[0].number,
           options.bind.c_str(), ports[1].number);
    fflush(stdout);
    while (!stopSignal)
        servePass(ports, 2, options, waitMask);
    for (Port &port : ports) {
        for (const Client &client : port.clients)
            close(client.fd);
        close(port.listener);
    }
    fprintf(stderr, "kavrel-relay: ending on signal %d\n", static_cast<int>(stopSignal));
    return 0;
}
