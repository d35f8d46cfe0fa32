/*
 * Cluster distribution: the distribution record, the transport table and
 * the generic connection calls through which the nodes of a cluster
 * exchange frame data, barriers, application data and networked-user
 * identities.  Without a configured transport every call does nothing and
 * the node is a cluster of one.
 */
#ifndef KAVREL_CAVE_DISTRIB_H
#define KAVREL_CAVE_DISTRIB_H

#include "cave.main.h"

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Transport codes of the configuration's Distribution and AppDistribution. */
#define CAVE_DISTRIB_NONE 0
#define CAVE_DISTRIB_SCRAMNET 98
#define CAVE_DISTRIB_TCP 99
#define CAVE_DISTRIB_UDP 117

#define CAVE_DISTRIB_MAX_NODES 32
#define CAVE_DISTRIB_CONNECTIONS 4

/* Connection ids callers use; the connection number is id + 4. */
#define CAVE_DISTRIB_FRAME_CONN (-1) /* master display processes: frame data, frame barrier */
#define CAVE_DISTRIB_APP_CONN (-2)   /* application processes: sensor count, registration barrier */
#define CAVE_DISTRIB_DATA_CONN (-3)  /* display data and shut-down */
#define CAVE_DISTRIB_NET_CONN (-4)   /* networked users */

/* One row of the transport table.  Every operation takes the root record
 * and a connection number (0 to 3). */
typedef struct CAVE_DISTRIB_PROTOCOL_ST {
    int Type;
    void (*Init)(CAVE_ROOT_ST *root);
    int (*Open)(CAVE_ROOT_ST *root, int conn);
    void (*Close)(CAVE_ROOT_ST *root, int conn);
    void (*WriteToSlaves)(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
    void (*WriteToMaster)(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
    int (*Read)(CAVE_ROOT_ST *root, int conn, void *buffer, int length);
} CAVE_DISTRIB_PROTOCOL_ST;

/* The endpoints of one connection, per transport. */
typedef struct CAVE_DISTRIB_CONN_ST {
    int Port;
    struct {
        int Socket;                          /* slave: the socket to the master */
        int Node[CAVE_DISTRIB_MAX_NODES];    /* master: node i's socket in entry i */
    } TCP;
    struct {
        int Socket;
        struct sockaddr_in Node[CAVE_DISTRIB_MAX_NODES]; /* master: node i's address; slave: entry 0, the master's */
    } UDP;
    struct {
        int Region;              /* region id: connection number + 256 */
        volatile int *Memory;    /* the region in reflective memory */
    } Scram;
} CAVE_DISTRIB_CONN_ST;

/* Distribution record: process memory, root record field Distrib. */
typedef struct CAVE_DISTRIB_ST {
    int NumNodes; /* DistribNodes, or 0 when neither transport is set */
    int NodeID;   /* DistribID; 0 is the master */
    const CAVE_DISTRIB_PROTOCOL_ST *FrameTransport;
    const CAVE_DISTRIB_PROTOCOL_ST *AppTransport;
    char *TCPMaster;
    int TCPPort;
    char *UDPMaster;
    int UDPPort;
    const CAVE_DISTRIB_PROTOCOL_ST *ConnTransport[CAVE_DISTRIB_CONNECTIONS];
    CAVE_DISTRIB_CONN_ST Conn[CAVE_DISTRIB_CONNECTIONS];
    struct CAVE_DISPLAY_DATA_ST **DisplayDataTable;
} CAVE_DISTRIB_ST;

/* Builds the distribution record (CAVEConfigure). */
void CAVEDistribConfigure(CAVE_ROOT_ST *root);

/* 1 when this node drives the cluster: no frame transport, or node 0. */
int CAVEDistribMaster(void);
/* Nodes in the cluster; 1 without distribution. */
int CAVEDistribNumNodes(void);

/* Generic connection calls; id is one of the CAVE_DISTRIB_..._CONN ids.
 * Without a transport for the connection they do nothing (open answers 1,
 * read 0). */
int CAVEDistribOpenConnection(int id);
void CAVEDistribCloseConnection(int id);
void CAVEDistribWrite(int id, const void *buffer, int length);
int CAVEDistribRead(int id, void *buffer, int length);
/* Every node passes together: slaves send a byte and wait for the master's
 * answer, the master collects one byte per slave and answers them all. */
void CAVEDistribBarrier(int id);

/* TCP transport: a stream per slave and connection on port base + number.
 * A slave retries its connection every second until the master listens. */
void CAVEDistribTCPInit(CAVE_ROOT_ST *root);
int CAVEDistribTCPOpen(CAVE_ROOT_ST *root, int conn);
void CAVEDistribTCPClose(CAVE_ROOT_ST *root, int conn);
void CAVEDistribTCPWriteToSlaves(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
void CAVEDistribTCPWriteToMaster(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
int CAVEDistribTCPRead(CAVE_ROOT_ST *root, int conn, void *buffer, int length);

/* UDP transport: one datagram socket per connection, the master's on port
 * base + number.  A read takes one datagram and answers its length; lost
 * datagrams are not resent. */
void CAVEDistribUDPInit(CAVE_ROOT_ST *root);
int CAVEDistribUDPOpen(CAVE_ROOT_ST *root, int conn);
void CAVEDistribUDPClose(CAVE_ROOT_ST *root, int conn);
void CAVEDistribUDPWriteToSlaves(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
void CAVEDistribUDPWriteToMaster(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
int CAVEDistribUDPRead(CAVE_ROOT_ST *root, int conn, void *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_DISTRIB_H */
