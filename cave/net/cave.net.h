/*
 * Networked users: the user table and the network state in one block of
 * user shared memory, the network process that broadcasts the local user
 * and receives the others, the packets, and the three transports
 * (multicast, TCP to a relay server, UDP to one peer).
 *
 * Everything received is untrusted: a user packet is checked whole before
 * any of it is applied, and an application packet never exceeds its queue
 * slot.
 */
#ifndef KAVREL_CAVE_NET_H
#define KAVREL_CAVE_NET_H

#include "cave/cave.root.h"
#include "cave/cave.codes.h"
#include "cave/cave.net.packet.h"

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A remote user silent for longer than this is deleted. */
#define CAVE_NET_DEAD_SECONDS 60.0f
/* Time given to a user that sent its exit packet, so the next check deletes it. */
#define CAVE_NET_EXIT_TIME (-120.0f)

/* One channel of a transport.  Send writes one packet whole or not at
 * all; Receive reads one packet of at most size bytes and returns its
 * length, 0 when none is waiting.  A stream transport may have part of a
 * packet still to write: Finish writes it, waiting up to the time for the
 * socket to take it, and returns 1 when nothing is left; transports that
 * write whole datagrams have none. */
typedef struct CAVE_NET_CHANNEL_ST {
    int Socket;                      /* -1 when closed */
    int Owner;                       /* process id of the socket's owner */
    struct sockaddr_in Destination;  /* multicast group or UDP peer */
    void (*Send)(struct CAVE_NET_CHANNEL_ST *channel, const void *data, int length);
    int (*Receive)(struct CAVE_NET_CHANNEL_ST *channel, void *buffer, int size);
    int (*Finish)(struct CAVE_NET_CHANNEL_ST *channel, int waitMilliseconds);
    int Stream; /* 1: bytes without boundaries of their own (TCP), read on from where a packet was cut */
} CAVE_NET_CHANNEL_ST;

/* Network state, in the shared block; only with a transport configured. */
typedef struct CAVE_NET_ST {
    CAVESema SendRequest; /* a sender waits here until the network process takes it */
    CAVESema SendDone;    /* the sender has filled the send buffer */
    int BufferSize;       /* B: bytes of one application message */
    int NumBuffers;       /* Q: slots of the receive queue */
    unsigned char *SendBuffer; /* B + 8 bytes: identity, then the message */
    int SendLength;            /* message bytes in SendBuffer */
    unsigned char *Queue;      /* Q slots of B + 8 bytes each */
    int *QueueLength;          /* per slot: message bytes, 0 when empty */
    volatile int WriteIndex;
    volatile int ReadIndex;
    CAVENetUserCallback AddUser;
    void *AddUserData;
    CAVENetUserCallback DeleteUser;
    void *DeleteUserData;
    CAVENetAppDataCallback AppData;
    void *AppDataData;
    CAVE_NET_CHANNEL_ST UserChannel;
    CAVE_NET_CHANNEL_ST AppChannel;
    volatile int Active; /* set by the network process when it starts */
} CAVE_NET_ST;

/* A packet being built or read. */
typedef struct CAVE_NET_PACKET_ST {
    unsigned char Data[CAVE_NET_MAX_PACKET];
    int Length; /* bytes in Data */
    int Read;   /* bytes taken by CAVENetPacketGet */
} CAVE_NET_PACKET_ST;

/* Appends bytes while the packet stays within CAVE_NET_MAX_PACKET, else
 * reports the overflow and drops them. */
void CAVENetPacketAdd(CAVE_NET_PACKET_ST *packet, const void *bytes, int count);
/* Takes the next count bytes; reports the underflow and takes nothing
 * when fewer remain.  1 when taken. */
int CAVENetPacketGet(CAVE_NET_PACKET_ST *packet, void *bytes, int count);

/* Why a received user packet is refused; CAVE_NET_PACKET_OK when it is not. */
typedef enum CAVE_NET_PACKET_CHECK {
    CAVE_NET_PACKET_OK = 0,
    CAVE_NET_PACKET_SHORT,           /* shorter than its header or its counts */
    CAVE_NET_PACKET_UNKNOWN_TYPE,
    CAVE_NET_PACKET_TOO_MANY,        /* more than 32 sensors, buttons or valuators */
    CAVE_NET_PACKET_NOT_FINITE       /* a sensor value that is not a finite float */
} CAVE_NET_PACKET_CHECK;
/* Text of a refusal, for messages. */
const char *CAVENetPacketCheckText(CAVE_NET_PACKET_CHECK check);

/* Builds the user-data packet of a user record; returns its length. */
int CAVENetEncodeUserPacket(const CAVE_USER_ST *user, unsigned char packet[CAVE_NET_MAX_PACKET]);
/* Builds the exit packet of an identity (9 bytes); returns its length. */
int CAVENetEncodeExitPacket(CAVE_NETID_ST id, unsigned char packet[CAVE_NET_MAX_PACKET]);
/* Length of the first packet of received bytes: an exit packet's 9 bytes, a
 * user packet's length from its counts; all of them when that cannot be
 * told (a short packet or an unknown type, refused as a whole). */
int CAVENetUserPacketLength(const unsigned char *packet, int length);
/* Reads a received packet's identity and type; CAVE_NET_PACKET_SHORT when
 * it has fewer than 9 bytes. */
CAVE_NET_PACKET_CHECK CAVENetPacketHeader(const unsigned char *packet, int length, CAVE_NETID_ST *id, int *type);
/* Decodes the body of a user-data packet into the record: sensors (with
 * the world frame), buttons and valuators.  The whole packet is checked
 * first; when it is refused the record is left as it was. */
CAVE_NET_PACKET_CHECK CAVENetDecodeUserPacket(const unsigned char *packet, int length, CAVE_USER_ST *user);
/* One valuator to its byte and back. */
unsigned char CAVENetValuatorByte(float value);
float CAVENetValuatorValue(unsigned char byte);

/* Framework-internal calls. */
void CAVENetInitData(CAVE_ROOT_ST *root);
void CAVENetStart(CAVE_CONFIG_ST *config);
void CAVENetUpdateLocalData(void);
/* 1 when the master display process refreshes the local user every frame:
 * a transport is configured or option CAVE_NET_UPDATELOCALDATA is set. */
int CAVENetUpdatesLocalData(void);
/* Frees the semaphores (once, whichever process of the family gets there
 * first), closes the channels this process owns and detaches the block. */
void CAVENetCleanup(void);

/* The network process and its steps (exposed for the tests). */
void CAVENetLoop(void);
void CAVENetInit(void);
void CAVENetInitLocalData(void);
void CAVENetBroadcastLocalData(void);
void CAVENetSendExitMessage(void);
void CAVENetReceiveData(void);
void CAVENetProcessPacket(const unsigned char *packet, int length);
CAVE_USER_ST *CAVENetAddUser(CAVE_NETID_ST id);
void CAVENetDeleteDead(void);
void CAVENetBroadcastApplicationData(void);
void CAVENetReceiveApplicationData(void);
void CAVENetProcessApplicationPacket(int slot, int length);

/* Transports: each opens both channels of the network state or ends the
 * process with its message. */
void CAVENetMcastInit(CAVE_NET_ST *net, CAVE_CONFIG_ST *config);
void CAVENetTCPInit(CAVE_NET_ST *net, CAVE_CONFIG_ST *config);
void CAVENetUDPInit(CAVE_NET_ST *net, CAVE_CONFIG_ST *config);
void CAVENetMcastSend(CAVE_NET_CHANNEL_ST *channel, const void *data, int length);
int CAVENetMcastRcv(CAVE_NET_CHANNEL_ST *channel, void *buffer, int size);
void CAVENetTCPSend(CAVE_NET_CHANNEL_ST *channel, const void *data, int length);
int CAVENetTCPRcv(CAVE_NET_CHANNEL_ST *channel, void *buffer, int size);
int CAVENetTCPFinish(CAVE_NET_CHANNEL_ST *channel, int waitMilliseconds);
void CAVENetUDPSend(CAVE_NET_CHANNEL_ST *channel, const void *data, int length);
int CAVENetUDPRcv(CAVE_NET_CHANNEL_ST *channel, void *buffer, int size);
void CAVEOpenUDPSocket(CAVE_NET_CHANNEL_ST *channel, const char *host, int port);
/* Gives a channel its socket, owned by the calling process. */
void CAVENetSetChannel(CAVE_NET_CHANNEL_ST *channel, int socket);
/* Closes a channel's socket in the process that owns it; elsewhere the
 * number names some other file and is left alone. */
void CAVENetCloseChannel(CAVE_NET_CHANNEL_ST *channel);
/* A UDP socket, non-blocking and closed on exec, bound to the port on all
 * local addresses; with reuse, other sockets may bind the same port (a
 * multicast group shared by two programs on one host).  -1 with errno set;
 * *failedCall names the call that failed ("socket" or "bind"). */
int CAVENetBoundDatagramSocket(int port, int reuse, const char **failedCall);
/* The IPv4 address of a host name or dotted address, in network byte
 * order; 0 when it does not resolve. */
int CAVENetResolve(const char *host, struct in_addr *address);
/* The end of a transport's fatal error: clean-up, status 1. */
void CAVENetFail(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_NET_H */
