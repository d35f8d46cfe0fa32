/*
 * What the files of the networked users share among themselves and nothing
 * outside them uses: the way to the network state, the identities of the
 * user table, the copy of a user's data, and the messages about peers that
 * are told once per sender and then counted.
 *
 * The user table and the shared block: cave.net.users.cpp.  Packets read
 * and written: cave.net.packet.cpp.  The network process: cave.net.process.cpp.
 * Application messages and the callbacks: cave.net.messages.cpp.  Sockets of
 * the transports: cave.net.socket.cpp.
 */
#ifndef KAVREL_CAVE_NET_INTERNAL_H
#define KAVREL_CAVE_NET_INTERNAL_H

#include "cave/cave.net.h"
#include "cave/cave.ratelimit.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The network state in the shared block; NULL before CAVEConfigure and
 * without a transport. */
CAVE_NET_ST *CAVENetState(void);

/* 1 when the identity is the local user's (multicast delivers our own
 * packets back). */
int CAVENetIsLocalUser(CAVE_NETID_ST id);
/* The remote user of an identity, added when it is new; NULL when the
 * table is full. */
CAVE_USER_ST *CAVENetFindOrAddUser(CAVE_NETID_ST id);

/* A count of sensors, buttons or valuators, within the record's arrays. */
int CAVENetClampCount(int count);
/* Copies what a user packet carries: sensors, buttons and valuators with
 * their counts; identity and time stay. */
void CAVENetCopyUserData(const CAVE_USER_ST *from, CAVE_USER_ST *to);

/* Refused packets and senders that find the table full are told once per
 * sender, then counted: a peer that floods the stream cannot flood the
 * output.  The limiters are reset with the user table; the network process
 * reports their counts on every pass of its loop. */
typedef struct CAVE_NET_COUNTED_ST {
    CAVE_RATELIMIT_ST RefusedPackets;
    CAVE_RATELIMIT_ST TableFull;
} CAVE_NET_COUNTED_ST;
extern CAVE_NET_COUNTED_ST CAVENetCounted;
/* The key of a sender for the limiters. */
uint64_t CAVENetSenderKey(CAVE_NETID_ST id);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_NET_INTERNAL_H */
