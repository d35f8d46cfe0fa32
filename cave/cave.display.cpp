// Frame timing and the between-frame update of the master display process,
// the dummy display loop used when no pipe is active, and the
// synchronisation calls offered to applications.
#include "cave.private.h"

#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kFrameRateHistory = 16;
constexpr int kDummyFrameMicroseconds = 20000;

// Frame-rate history of the master display process.
float frameTimes[kFrameRateHistory];
int nextFrameSlot = 0;

bool isDisplayProcess()
{
    return CAVEProcessType() == CAVE_DISPLAY_PROCESS;
}

// A process blocked in a wait hands one token per waiter: post the
// semaphore once for every process the value query reports as waiting.
void releaseSyncWaiters(CAVE_SHARED_ST *shared)
{
    for (int waiting = CAVEipcSemaVal(CAVEptr, shared->SyncSema); waiting < 0; waiting++)
        CAVEipcVSema(CAVEptr, shared->SyncSema);
}

// A registering process waits on CallbackMutex; let it write its record
// now, while no display process draws, and wait until it is done.
void handOverCallbacks(CAVE_SHARED_ST *shared)
{
    if (CAVEipcSemaVal(CAVEptr, shared->CallbackMutex) < 0) {
        CAVEipcVSema(CAVEptr, shared->CallbackMutex);
        CAVEipcPSema(CAVEptr, shared->CallbackHandoff);
    }
}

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

float CAVEGetTime(void)
{
    if (!CAVESync || !CAVESync->Initialized)
        return 0.0f;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return secondsSinceStart(now);
}

void CAVEComputeFrameRate(void)
{
    frameTimes[nextFrameSlot] = *CAVETime;
    nextFrameSlot = (nextFrameSlot + 1) % kFrameRateHistory;
    float fifteenFramesAgo = frameTimes[nextFrameSlot];
    *CAVEFramesPerSecond =
        *CAVETime > fifteenFramesAgo ? (kFrameRateHistory - 1) / (*CAVETime - fifteenFramesAgo) : -9999.0f;
}

void CAVECommonDisplayUpdate(CAVE_ROOT_ST *root)
{
    CAVE_SHARED_ST *shared = root->Shared;
    shared->FrameNumber++;
    CAVEDisplayInit_fn->Function = nullptr;
    handOverCallbacks(shared);
    releaseSyncWaiters(shared);
    CAVEComputeFrameRate();
}

void CAVEUpdateSharedMem(void)
{
    if (!CAVEMasterDisplay())
        return;
    *CAVETime = CAVEGetFrameTime();
    CAVECommonDisplayUpdate(CAVEptr);
    CAVESaveDevice();
}

void CAVEDummyDisplayLoop(void)
{
    CAVEFPrintf(stderr, "CAVE dummy display process started: PID=%d\n", CAVEProcessID());
    *CAVETime = CAVEGetFrameTime();
    while (!CAVESync->Quit) {
        CAVEUpdateSharedMem();
        CAVEUSleep(kDummyFrameMicroseconds);
    }
    CAVEFPrintf(stderr, "CAVE child exiting (process %d)\n", CAVEProcessID());
    CAVETerminate(0);
}

void CAVEDisplayBarrier(void)
{
    if (!isDisplayProcess()) {
        CAVEFPrintf(stderr, "CAVE ERROR: CAVEDisplayBarrier called by non-display process (PID=%d)\n",
                    CAVEProcessID());
        return;
    }
    if (CAVENumPipes() > 1)
        CAVEipcBarrier(CAVEptr, CAVEptr->Shared->DrawBarrier, CAVENumPipes());
}

void CAVEDisplaySync(void)
{
    if (CAVEptr && CAVEptr->Shared)
        CAVEipcPSema(CAVEptr, CAVEptr->Shared->SyncSema);
}
