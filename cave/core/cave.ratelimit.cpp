// Limiters of messages that peers can cause at will: the first message of
// each key in full, the rest counted and told at most once a second.
#include "cave/cave.ratelimit.h"
#include "cave/cave.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

CAVE_RATELIMIT_KEY_ST *findKey(CAVE_RATELIMIT_ST *limit, uint64_t key)
{
    for (CAVE_RATELIMIT_KEY_ST &seen : limit->Seen)
        if (seen.LastSeen > 0.0 && seen.Key == key)
            return &seen;
    return nullptr;
}

// A free place, or one whose key has been silent long enough to be
// forgotten; null when every place is taken by a key heard lately.
CAVE_RATELIMIT_KEY_ST *freePlace(CAVE_RATELIMIT_ST *limit, double now)
{
    for (CAVE_RATELIMIT_KEY_ST &seen : limit->Seen)
        if (seen.LastSeen <= 0.0 || now - seen.LastSeen > CAVE_RATELIMIT_FORGET_SECONDS)
            return &seen;
    return nullptr;
}

void count(CAVE_RATELIMIT_ST *limit, double now)
{
    if (limit->Suppressed == 0)
        limit->CountingSince = now;
    limit->Suppressed++;
    CAVERateLimitReport(limit, now);
}

} // namespace

double CAVERateLimitNow(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int CAVERateLimitFirst(CAVE_RATELIMIT_ST *limit, uint64_t key, double now)
{
    // A key that keeps sending stays remembered, and stays counted.
    if (CAVE_RATELIMIT_KEY_ST *seen = findKey(limit, key)) {
        seen->LastSeen = now;
        count(limit, now);
        return 0;
    }
    CAVE_RATELIMIT_KEY_ST *place = freePlace(limit, now);
    if (!place) {
        count(limit, now);
        return 0;
    }
    place->Key = key;
    place->LastSeen = now;
    return 1;
}

void CAVERateLimitReport(CAVE_RATELIMIT_ST *limit, double now)
{
    if (limit->Suppressed == 0 || now - limit->CountingSince < CAVE_RATELIMIT_REPORT_SECONDS)
        return;
    CAVEFPrintf(stderr, "%s: %ld more %s not shown\n", limit->Label, limit->Suppressed, limit->What);
    limit->Suppressed = 0;
}

void CAVERateLimitReset(CAVE_RATELIMIT_ST *limit)
{
    memset(limit->Seen, 0, sizeof limit->Seen);
    limit->Suppressed = 0;
    limit->CountingSince = 0.0;
}
