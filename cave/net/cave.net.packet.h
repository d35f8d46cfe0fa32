/*
 * The user packets of networked users as they travel: the header every
 * packet starts with, the two types, and the rule that tells where a packet
 * ends.  A stream (the relay transport) has no boundaries of its own, so
 * whoever reads one, the framework or the relay server, finds them here.
 * Nothing but this header is shared with the relay server.
 *
 * A packet: the sender's identity (8 bytes), the type byte; a user-data
 * packet then holds a sensor count n and 24 bytes per sensor, a button count
 * b and b bytes, a valuator count v and v bytes.  An exit packet ends after
 * its type byte.
 */
#ifndef KAVREL_CAVE_NET_PACKET_H
#define KAVREL_CAVE_NET_PACKET_H

/* User packets: at most this long; type byte values. */
#define CAVE_NET_MAX_PACKET 4096
#define CAVE_NET_PACKET_USER 1
#define CAVE_NET_PACKET_EXIT 2
#define CAVE_NET_ID_BYTES 8

/* The whole length of the first packet of the bytes, once its type and
 * counts are there; it may exceed length while the rest has not arrived.
 * 0 when more bytes are needed to tell; -1 when the type is unknown, so
 * that no boundary can be told at all. */
static inline int CAVENetUserPacketExtent(const unsigned char *bytes, int length)
{
    static const int entryBytes[] = {24, 1, 1}; /* per sensor, button, valuator */
    int at = CAVE_NET_ID_BYTES + 1;
    if (length < at)
        return 0;
    if (bytes[CAVE_NET_ID_BYTES] == CAVE_NET_PACKET_EXIT)
        return at;
    if (bytes[CAVE_NET_ID_BYTES] != CAVE_NET_PACKET_USER)
        return -1;
    for (int i = 0; i < 3; i++) {
        if (at >= length)
            return 0;
        at += 1 + entryBytes[i] * bytes[at];
    }
    return at;
}

#endif /* KAVREL_CAVE_NET_PACKET_H */
