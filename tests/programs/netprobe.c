/* A plain socket program for network tests: one side listens or receives,
 * the other connects or sends, and each prints what it saw.
 *
 *   netprobe tcp-listen PORT            accept one connection, read a line, answer "ack"
 *   netprobe tcp-send HOST PORT TEXT    connect (retrying while refused), send TEXT, print the answer
 *   netprobe udp-recv PORT [GROUP]      receive one datagram, joining the multicast GROUP if given
 *   netprobe udp-send HOST PORT TEXT    send TEXT five times, 100 ms apart (HOST may be a group)
 *
 * A receiver prints "ready" once it can receive, then "got TEXT from ADDRESS".
 * Every wait is bounded (10 s): the program never hangs a test. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define WAIT_MS 10000

static int fail(const char *what)
{
    fprintf(stderr, "netprobe: %s: %s\n", what, strerror(errno));
    return 1;
}

static struct sockaddr_in addressOf(const char *host, const char *port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(port));
    a.sin_addr.s_addr = host ? inet_addr(host) : htonl(INADDR_ANY);
    return a;
}

static int boundSocket(int type, const char *port)
{
    int s = socket(AF_INET, type, 0);
    int on = 1;
    struct sockaddr_in a = addressOf(NULL, port);
    if (s < 0)
        return -1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

static int readable(int s)
{
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, WAIT_MS) == 1;
}

static void ready(void)
{
    printf("ready\n");
    fflush(stdout);
}

static int tcpListen(const char *port)
{
    char text[256];
    struct sockaddr_in from;
    socklen_t size = sizeof from;
    int s = boundSocket(SOCK_STREAM, port), c;
    ssize_t n;
    if (s < 0 || listen(s, 1) != 0)
        return fail("tcp listen");
    ready();
    if (!readable(s))
        return fail("no connection");
    if ((c = accept(s, (struct sockaddr *)&from, &size)) < 0)
        return fail("accept");
    if (!readable(c) || (n = read(c, text, sizeof text - 1)) <= 0)
        return fail("tcp read");
    text[n] = 0;
    printf("got %s from %s\n", text, inet_ntoa(from.sin_addr));
    if (write(c, "ack", 3) != 3)
        return fail("tcp write");
    close(c);
    close(s);
    return 0;
}

static int tcpSend(const char *host, const char *port, const char *text)
{
    struct sockaddr_in a = addressOf(host, port);
    char answer[64];
    ssize_t n;
    int tries, s = -1;
    for (tries = 0; tries < 100; tries++) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        if (s >= 0 && connect(s, (struct sockaddr *)&a, sizeof a) == 0)
            break;
        if (s >= 0)
            close(s);
        s = -1;
        usleep(100000);
    }
    if (s < 0)
        return fail("connect");
    if (write(s, text, strlen(text)) != (ssize_t)strlen(text))
        return fail("tcp write");
    if (!readable(s) || (n = read(s, answer, sizeof answer - 1)) <= 0)
        return fail("no answer");
    answer[n] = 0;
    printf("answer %s\n", answer);
    close(s);
    return 0;
}

static int udpReceive(const char *port, const char *group)
{
    char text[256];
    struct sockaddr_in from;
    socklen_t size = sizeof from;
    int s = boundSocket(SOCK_DGRAM, port);
    ssize_t n;
    if (s < 0)
        return fail("udp bind");
    if (group) {
        struct ip_mreq m;
        m.imr_multiaddr.s_addr = inet_addr(group);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            return fail("join group");
    }
    ready();
    if (!readable(s) || (n = recvfrom(s, text, sizeof text - 1, 0, (struct sockaddr *)&from, &size)) <= 0)
        return fail("no datagram");
    text[n] = 0;
    printf("got %s from %s\n", text, inet_ntoa(from.sin_addr));
    close(s);
    return 0;
}

static int udpSend(const char *host, const char *port, const char *text)
{
    struct sockaddr_in a = addressOf(host, port);
    int s = socket(AF_INET, SOCK_DGRAM, 0), i;
    if (s < 0)
        return fail("socket");
    for (i = 0; i < 5; i++) {
        if (sendto(s, text, strlen(text), 0, (struct sockaddr *)&a, sizeof a) < 0)
            return fail("sendto");
        usleep(100000);
    }
    close(s);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "tcp-listen") == 0)
        return tcpListen(argv[2]);
    if (argc == 5 && strcmp(argv[1], "tcp-send") == 0)
        return tcpSend(argv[2], argv[3], argv[4]);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "udp-recv") == 0)
        return udpReceive(argv[2], argc == 4 ? argv[3] : NULL);
    if (argc == 5 && strcmp(argv[1], "udp-send") == 0)
        return udpSend(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: netprobe tcp-listen PORT | tcp-send HOST PORT TEXT | udp-recv PORT [GROUP] | "
                    "udp-send HOST PORT TEXT\n");
    return 2;
}
