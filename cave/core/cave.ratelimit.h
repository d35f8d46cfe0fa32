/*
 * Messages that peers can cause at will: refused datagrams, senders that
 * find a table full.  A peer may send thousands a second; printing a line
 * for each floods the output and buries every other message.  A limiter
 * prints the first message of each kind and sender in full and only counts
 * the repeats, with a line of the count at most once a second.
 *
 * A limiter belongs to one process (the one reading the sockets) and is
 * plain process memory.  The caller says which kind and sender a message
 * is by a key of its own making, and prints the first message itself, so
 * each message keeps its own text; the count line reads
 * "<Label>: N more <what> not shown".
 *
 *   static CAVE_RATELIMIT_ST refusals = CAVE_RATELIMIT_INIT(
 *       "CAVE ERROR (CAVESimCheckNetworkCommands)", "refused commands");
 *   if (CAVERateLimitFirst(&refusals, key, CAVERateLimitNow()))
 *       CAVEFPrintf(stderr, ...the message...);
 *   ...and once per pass of the reading loop:
 *   CAVERateLimitReport(&refusals, CAVERateLimitNow());
 */
#ifndef KAVREL_CAVE_RATELIMIT_H
#define KAVREL_CAVE_RATELIMIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds and senders remembered at once.  A full table counts messages of
 * new keys instead of printing them, so a flood from ever new senders
 * prints no more than this many lines per forgetting time. */
#define CAVE_RATELIMIT_KEYS 64
/* A key not seen for this long gives up its place; its sender may be
 * reported again later. */
#define CAVE_RATELIMIT_FORGET_SECONDS 60.0
/* The shortest time between two count lines. */
#define CAVE_RATELIMIT_REPORT_SECONDS 1.0

typedef struct CAVE_RATELIMIT_KEY_ST {
    uint64_t Key;
    double LastSeen; /* 0: the place is free */
} CAVE_RATELIMIT_KEY_ST;

typedef struct CAVE_RATELIMIT_ST {
    const char *Label; /* starts the count line, e.g. "CAVE WARNING (CAVENetAddUser)" */
    const char *What;  /* what was counted, e.g. "too-many-users warnings" */
    CAVE_RATELIMIT_KEY_ST Seen[CAVE_RATELIMIT_KEYS];
    long Suppressed;     /* messages counted and not yet reported */
    double CountingSince; /* when the first of them came */
} CAVE_RATELIMIT_ST;

#define CAVE_RATELIMIT_INIT(label, what) {(label), (what), {{0, 0.0}}, 0, 0.0}

/* Seconds of a monotonic clock, the time limiters are given. */
double CAVERateLimitNow(void);
/* 1 when the message of this kind and sender is to be printed now (the
 * first of its key); 0 when it is counted instead, and then the count line
 * is printed when it is due. */
int CAVERateLimitFirst(CAVE_RATELIMIT_ST *limit, uint64_t key, double now);
/* Prints the count line when messages were counted and a second has passed
 * since the first of them; call it regularly, so the count of a flood that
 * stopped is still told. */
void CAVERateLimitReport(CAVE_RATELIMIT_ST *limit, double now);
/* Forgets every key and drops the count, for a fresh start. */
void CAVERateLimitReset(CAVE_RATELIMIT_ST *limit);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_RATELIMIT_H */
