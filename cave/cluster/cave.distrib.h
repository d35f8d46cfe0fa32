/*
 * Cluster distribution: the distribution record, the transport table and
 * the generic connection calls through which the nodes of a cluster
 * exchange frame data, barriers, application data and networked-user
 * identities.  Without a configured transport every call does nothing and
 * the node is a cluster of one.
 */
#ifndef KAVREL_CAVE_DISTRIB_H
#define KAVREL_CAVE_DISTRIB_H

#include "cave/cave.codes.h"
#include "cave/cave.config.h"
#include "cave/cave.root.h"
#include "cave/cave.devices.h"
#include "cave/cave.tracker.h"

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif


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

/* One block of display data, in the framework's shared heap.  Buffer 0 is
 * the application's; buffers 1 to 3 are exchange buffers, named by the
 * indices (0 to 2).  WriteIndex never equals DisplayIndex or ReadyIndex, so
 * a pass never writes into the buffer being displayed or about to be. */
typedef struct CAVE_DISPLAY_DATA_ST {
    int ID; /* positive: chosen by the application; negative: generated */
    void *Buffers[4];
    int DisplayIndex; /* exchange buffer the display processes read */
    int ReadyIndex;   /* exchange buffer holding the newest pass */
    int WriteIndex;   /* exchange buffer the next pass fills */
    int SpareIndex;
    int DisplaySize; /* valid bytes of the display buffer */
    int PassedSize;  /* bytes of the newest pass */
    int Size;        /* size of every buffer, given at allocation */
    int Changed;     /* the last frame boundary switched to newer data */
    CAVESema Lock;   /* guards the indices and the two sizes */
    struct CAVE_DISPLAY_DATA_ST *Next; /* next record of the same chain */
} CAVE_DISPLAY_DATA_ST;

#define CAVE_DISPLAY_DATA_CHAINS 256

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
    volatile int *EndStatus; /* IPC arena: CAVE_DISTRIB_RUNNING, or how the cluster ended the node */
} CAVE_DISTRIB_ST;

/* Builds the distribution record (CAVEConfigure). */
void CAVEDistribConfigure(CAVE_ROOT_ST *root);

/* 1 when this node drives the cluster: node 0, or a node of no cluster
 * (neither frame nor application data distributed). */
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
/* Reads one barrier byte or acknowledgement (value 120) on connection id:
 * 1 when it came.  Otherwise the node halts (CAVEDistribLost) and 0 is
 * answered: with the message left when the connection failed, else with a
 * message naming the node that sent something else (what names the
 * expected byte), since this node then reads that node out of step. */
int CAVEDistribReadToken(int id, const char *what, const char *left);
/* The node the master received its last message from on connection conn
 * (0 to 3); -1 when it is not known. */
int CAVEDistribLastSender(int conn);

/* Frame data: what the master node's master display process sends every
 * frame, in the layout of FrameData in the shared frame record. */
typedef struct CAVE_FRAME_DATA_ST {
    CAVE_SENSOR_ST Sensors[CAVE_MAX_SENSORS];
    CAVE_CONTROLLER_ST Controller;
    float Navigation[16];
    float Time; /* the master's frame time in seconds */
    int32_t Devices[CAVE_NUM_DEVICES];
} CAVE_FRAME_DATA_ST;
CAVE_STATIC_ASSERT(sizeof(CAVE_FRAME_DATA_ST) == CAVE_FRAME_DATA_BYTES, "frame data is 2312 bytes");

/* Checks received frame data and copies it into *frame.  Returns NULL when
 * it is taken, else the reason it is refused: a length other than the
 * record's, a non-finite sensor value, controller valuator or time, or
 * controller counts outside the record.  (The navigation matrix is checked
 * where it is taken.) */
const char *CAVEDistribParseFrameData(const void *bytes, size_t length, CAVE_FRAME_DATA_ST *frame);

/* Header of an application message from the master. */
#define CAVE_APP_DISPLAY_DATA 1
#define CAVE_APP_SHUTDOWN 2
#define CAVE_APP_HEADER_BYTES 12
typedef struct CAVE_APP_HEADER_ST {
    int32_t Type;
    int32_t ID;   /* display-data identifier */
    int32_t Size; /* bytes of data that follow */
} CAVE_APP_HEADER_ST;

/* What a slave's receiver needs: reading from the master (the count read,
 * 0 or less when the connection failed), acknowledging, and the display
 * data it delivers into. */
typedef struct CAVE_APP_RECEIVER_ST {
    int (*Read)(void *context, void *buffer, int length);
    void (*Acknowledge)(void *context);
    CAVE_DISPLAY_DATA_ST *(*Find)(int id);
    void (*Publish)(CAVE_DISPLAY_DATA_ST *record, int size);
    void *Context;
} CAVE_APP_RECEIVER_ST;

/* Outcome of one application message. */
#define CAVE_APP_CONTINUE 0
#define CAVE_APP_STOP 1 /* the master shut the cluster down */
#define CAVE_APP_LOST 2 /* the connection failed or the stream is unusable */
/* Receives one header and what follows it.  A header of unknown type is
 * ignored; display data whose identifier is unknown, or whose size exceeds
 * the record's, is refused with a message and its bytes are read and
 * discarded (at most CAVE_APP_MAX_DISCARD), never stored. */
#define CAVE_APP_MAX_DISCARD (256 * 1024 * 1024)
int CAVEDistribReceiveAppMessage(const CAVE_APP_RECEIVER_ST *receiver);

/* Node start-up (CAVEInit), the slave's administration process, frame data
 * of the master display processes, and shut-down (CAVEHalt, before the
 * quit flag is set: the master tells the slaves, then sets it; a slave
 * waits, at most the time-out, for the master's message, so that it does
 * not leave a running cluster). */
void CAVEDistribInit(CAVE_ROOT_ST *root);
void CAVEDistribAdminLoop(CAVE_ROOT_ST *root);
/* Master: fills FrameData and sends it; slave: receives it.  0 when the
 * cluster connection failed (the node is then stopping). */
int CAVEDistribUpdateFrameData(CAVE_ROOT_ST *root);
void CAVEDistribSaveFrameData(CAVE_ROOT_ST *root);
void CAVEDistribExit(CAVE_ROOT_ST *root);

/* How the cluster ended this node: 0 while it runs, else the exit status
 * the node's application process ends with (0 when the master shut the
 * cluster down, 1 when a peer was lost).  CAVEDistribLost records a lost
 * peer with a message and sets the quit flag. */
#define CAVE_DISTRIB_RUNNING (-1)
int CAVEDistribEndStatus(void);
void CAVEDistribStopped(int status);
void CAVEDistribLost(const char *what);
/* A peer's stream on connection conn (0 to 3) ended, or its host refused
 * a datagram: 1 when that is the orderly end of the cluster (the node then
 * stops), 0 when the peer is lost.  It is orderly once this node stops, once
 * this master has sent the shut-down, or, on a slave, once its
 * administration process has read the master's shut-down; a slave waits for
 * that process's verdict (at most the time-out), since the master's
 * streams may end before the message is read. */
int CAVEDistribPeerEndExpected(int conn);

/* Display data.  The master display process switches the display
 * processes to the newest passes at each frame boundary; CAVEHalt frees
 * every record. */
void CAVEUpdateDisplayData(CAVE_ROOT_ST *root);
void CAVEFreeDisplayData(CAVE_DISPLAY_DATA_ST *record);
void CAVEFreeAllDisplayData(CAVE_ROOT_ST *root);
/* The record with the given identifier, or null. */
CAVE_DISPLAY_DATA_ST *CAVEFindDisplayData(int id);
/* Makes bytes already written into a record's write buffer the newest
 * pass, of the given size (the pass's last step; the slave's
 * administration process calls it after receiving a pass). */
void CAVEPublishDisplayData(CAVE_DISPLAY_DATA_ST *record, int size);
/* Sends a pass to the slave nodes (the master's application process) and
 * returns the rounds of answers still to be collected, 0 when the pass
 * went nowhere.  The slaves take in the last bytes while the master goes
 * on with the pass's local work. */
int CAVEDistribSendDisplayData(const CAVE_DISPLAY_DATA_ST *record, const void *data, int size);
/* Collects the answers that CAVEDistribSendDisplayData left pending. */
void CAVEDistribAwaitDisplayData(int rounds);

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
