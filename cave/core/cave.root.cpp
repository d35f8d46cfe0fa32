// The root record's globals, the callback call, the window hooks and the
// queries that read only the shared records.
#include "cave/cave.root.h"
#include "cave/cave.window.h"

// Holds the globals through which a process reaches the root and shared records, runs callback
// records, and answers simple queries from those records. The pointers start null, and each query
// tests the ones it follows, so it returns a default before the records exist.
CAVE_ROOT_ST *CAVEptr = nullptr;
CAVE_SYNC_ST *CAVESync = nullptr;
CAVE_CALLBACK_ST *CAVEDisplay_fn = nullptr;
CAVE_CALLBACK_ST *CAVEDisplayInit_fn = nullptr;
CAVE_CALLBACK_ST *CAVEFrame_fn = nullptr;
struct timeval *CAVEStartTime = nullptr;
pid_t forkPID[CAVE_MAX_PROCESSES];
pid_t CAVEApplicationPid = 0;
CAVE_CONFIG_ST *CAVEConfig = nullptr;
int CAVEWall = 0;
int CAVEEye = 0;
float *CAVETime = nullptr;
float *CAVEFramesPerSecond = nullptr;
CAVE_SENSOR_ST *CAVESensor1 = nullptr;
CAVE_SENSOR_ST *CAVESensor2 = nullptr;
const CAVE_WINDOW_HOOKS_ST *CAVEWindowHooks = nullptr;

// The record and its Function must be non-null, as neither is tested here. All five words are
// passed whatever the function declares.
void CAVECallCallback(const CAVE_CALLBACK_ST *callback)
{
    using Fn = void (*)(CAVEArg, CAVEArg, CAVEArg, CAVEArg, CAVEArg);
    const CAVEArg *a = callback->Args;
    reinterpret_cast<Fn>(callback->Function)(a[0], a[1], a[2], a[3], a[4]);
}

int CAVEProcessType(void)
{
    // Without a process record the caller counts as the application process.
    return CAVEptr && CAVEptr->Process ? CAVEptr->Process->Type : CAVE_APP_PROCESS;
}

int CAVENumPipes(void)
{
    return CAVEptr && CAVEptr->Shared ? CAVEptr->Shared->NumPipes : 0;
}

int CAVEMasterWall(void)
{
    // Compares this process's own CAVEWall with the shared master wall; 0 while no shared record
    // exists.
    return CAVEptr && CAVEptr->Shared && CAVEWall == CAVEptr->Shared->MasterWall;
}

int CAVEGetFrameNumber(void)
{
    return CAVEptr && CAVEptr->Shared ? CAVEptr->Shared->FrameNumber : 0;
}

