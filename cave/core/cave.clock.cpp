// The framework's clock: seconds since the family started, shared by every
// member through the start time in the IPC arena.
#include "cave/cave.clock.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"

#include <cstdio>
#include <sys/time.h>

namespace {

float secondsSinceStart(const struct timeval &now)
{
    return static_cast<float>(now.tv_sec - CAVEStartTime->tv_sec) +
           static_cast<float>(now.tv_usec - CAVEStartTime->tv_usec) / 1000000.0f;
}

} // namespace

float CAVEGetFrameTime(void)
{
    static bool started = false; // a forked child shares its parent's start
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        CAVEFPrintf(stderr, "CAVE WARNING (CAVEGetFrameTime): error getting time\n");
        CAVEPerror("gettimeofday");
        return 0.0f;
    }
    if (!started) {
        *CAVEStartTime = now;
        started = true;
    }
    return secondsSinceStart(now);
}

double CAVEFrameClock(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec - CAVEStartTime->tv_sec) +
           static_cast<double>(now.tv_usec - CAVEStartTime->tv_usec) / 1000000.0;
}

float CAVEGetTime(void)
{
    if (!CAVESync || !CAVESync->Initialized)
        return 0.0f;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return secondsSinceStart(now);
}
