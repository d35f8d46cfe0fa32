/*
 * What the TCP and UDP cluster transports share: close-on-exec sockets, the
 * receive time-out, waits that end when the family quits, the check of a
 * slave's hello, and the fatal end of a node.
 *
 * Time-out: once a message has begun, and whenever a node waits for
 * per-frame traffic (frame data, barrier bytes) or for a reply, the bytes
 * must arrive within CAVEDistribTimeout() seconds, or the node ends with a
 * message naming the silent peer.  The environment variable
 * CAVEDISTRIBTIMEOUT sets it (whole seconds, at least 1); the default is 10.
 * Only waits for something that comes when the application decides have no
 * bound: the master waiting for its slaves to connect, a slave waiting for
 * the master's next display-data header, and the networked users'
 * connection.  Those waits end when the family's quit flag is set.
 */
#ifndef KAVREL_CAVE_DISTRIB_SOCKET_H
#define KAVREL_CAVE_DISTRIB_SOCKET_H

#include "cave/cave.distrib.h"

#include <netinet/in.h>
#include <poll.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_DISTRIB_DEFAULT_TIMEOUT 10

/* Room for "255.255.255.255:65535" and its end. */
#define CAVE_DISTRIB_PEER_NAME 24

/* Seconds a started transfer, a reply or per-frame traffic may take. */
int CAVEDistribTimeout(void);

/* The deadline of the first byte of the next message on a connection (-1:
 * none).  The wait has no bound on connection -4, and on connection -3 on a
 * slave.  Otherwise a master waits one time-out; a slave waits two, since
 * the master may itself wait one time-out for another slave before it
 * answers, and it is the master that names the silent node. */
long long CAVEDistribFirstByteDeadline(const CAVE_DISTRIB_ST *distrib, int conn);

/* The reader of connection conn is inside a message (1) or waits for the
 * next one (0).  Inside a message every byte is bounded by the time-out,
 * also on the connections whose wait for a message has no bound. */
void CAVEDistribMessageBegun(int conn, int begun);

/* 1 once the family's quit flag is set. */
int CAVEDistribQuitting(void);

/* Records that the cluster ended the node (status 1) and sets the
 * family's quit flag, so the whole node halts, and ends this process with
 * status 1.  The caller has printed why. */
void CAVEDistribFail(void);

/* Polls the descriptors until one is ready (1), the deadline in
 * milliseconds of the monotonic clock passes (0; a deadline of -1 never
 * passes) or the quit flag is set (-1).  Interrupted polls are resumed. */
int CAVEDistribPoll(struct pollfd *fds, int count, long long deadline);

/* Monotonic clock in milliseconds, and the deadline that many seconds on. */
long long CAVEDistribNow(void);
long long CAVEDistribDeadline(int seconds);

/* A close-on-exec socket of the given type (SOCK_STREAM, SOCK_DGRAM);
 * -1 with errno on failure.  Children never inherit cluster sockets. */
int CAVEDistribSocket(int type);

/* "a.b.c.d:port" of an IPv4 address. */
void CAVEDistribAddressName(const struct sockaddr_in *address, char name[CAVE_DISTRIB_PEER_NAME]);

/* Kinds of refusal of a sender's hello or connection. */
#define CAVE_DISTRIB_REFUSED_ID 0     /* node id out of range */
#define CAVE_DISTRIB_REFUSED_TAKEN 1  /* node id already connected */
#define CAVE_DISTRIB_REFUSED_LENGTH 2 /* a datagram that is no hello */
#define CAVE_DISTRIB_REFUSED_STREAM 3 /* a stream without its hello */

/* Strangers can send hellos at will: 1 when the refusal of this kind from
 * peer is to be printed (the first of its kind and sender), 0 when it is
 * only counted.  CAVEDistribReportRefusals prints the count once a second
 * has passed since the first counted one; the loops that take hellos call
 * it on every pass. */
int CAVEDistribRefusalShown(int kind, const char *peer);
void CAVEDistribReportRefusals(void);

/* The hello's node id when a master of numNodes nodes may take it: within
 * 1 to numNodes - 1 and not yet connected (taken[id] is 0).  Otherwise
 * prints why the hello from peer is refused (in the words of function) and
 * answers -1. */
int CAVEDistribCheckHello(const char *function, int id, int numNodes, const int *taken, const char *peer);

/* The master received a message from node on connection conn. */
void CAVEDistribHeardFrom(int conn, int node);

/* Master: ends the node after a receive time-out on conn in the words of
 * function, naming the slaves that owe a message: those that sent fewer
 * messages than the others (all, when every slave sent as many).  peers[i]
 * is the address of node i, empty for a node that is not connected. */
void CAVEDistribSlavesTimedOut(const char *function, const CAVE_DISTRIB_ST *distrib, int conn,
                               const char (*peers)[CAVE_DISTRIB_PEER_NAME]);

/* Ends the node after a receive time-out in the words of function, naming
 * the peer that sent nothing. */
void CAVEDistribPeerTimedOut(const char *function, int node, const char *peer);

/* The IPv4 address of the master host at the port.  Prints the failure in
 * the words of function and answers 0 when the host has no address. */
int CAVEDistribMasterAddress(const char *function, const char *host, int port, struct sockaddr_in *address);

/* First step of opening connection conn: forgets what the master heard on
 * it, and ends the node when the configured node count does not fit the
 * connection tables or the transport's base port (the value of
 * portKeyword) leaves a connection's port outside 1 to 65535. */
void CAVEDistribStartOpen(const char *function, const CAVE_DISTRIB_ST *distrib, int conn, const char *portKeyword,
                          int basePort);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_DISTRIB_SOCKET_H */
