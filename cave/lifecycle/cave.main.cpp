// Framework lifecycle: configuration, start, halt and exit of the process
// family, callback registration, the application process's signal handlers
// and the supervision of its children, so that every way the family can end
// cleans up.
#include "cave/cave.root.h"
#include "cave/cave.util.h"
#include "cave/cave.ipc.h"
#include "cave/cave.pipes.h"
#include "cave/cave.display.h"
#include "cave/cave.distrib.h"
#include "cave/cave.devices.h"
#include "cave/cave.tracker.h"
#include "cave/cave.config.h"
#include "cave/cave.proj.h"
#include "cave/cave.navigation.h"
#include "cave/cave.simdisp.h"
#include "cave/cave.scram.h"
#include "cave/cave.net.h"
#include "cave/cave.opengl.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

constexpr unsigned kIpcArenaSize = 262144;
constexpr int kHaltRounds = 3;
constexpr int kHaltPollMicroseconds = 10000;

bool halted = false; // this process has run CAVEHalt's clean-up

// ---------------------------------------------------------------------------
// Allocation with the framework's fatal messages

void *processCalloc(size_t size)
{
    void *p = calloc(1, size);
    if (!p) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEConfigure):  memory allocation failed (%d*%d bytes)\n", 1,
                    static_cast<int>(size));
        CAVEPerror("calloc");
        CAVETerminate(1);
    }
    return p;
}

template <typename T> T *sharedCalloc()
{
    static const char failed[] = "CAVE ERROR (CAVEConfigure): shared memory allocation  failed (%d*%d bytes)\n";
    return static_cast<T *>(CAVESharedCallocOrTerminate(CAVEptr, 1, sizeof(T), failed));
}

// ---------------------------------------------------------------------------
// Ending the family on every path
//
// Segments are marked for removal as soon as they are attached, so the
// system frees them when the last process detaches.  Semaphores are removed
// through the ownership registry by whichever process of the family notices
// first that the family is ending: CAVEHalt in the application process, the
// application's signal and exit handlers, or a framework child whose
// application process died (PR_SET_PDEATHSIG) or that was told to stop.
// The first stop signal that reaches any member is recorded as the reason
// the family ends: an interrupt of the whole process group (Ctrl-C) reaches
// the children too, and their ends are then part of the interrupt, not a
// failure.

// Ends the application process with the signal that ended the family, as if
// the signal had reached it without a handler.
void endWithSignal(int sig)
{
    CAVEEndFamily();
    signal(sig, SIG_DFL);
    // Inside its own handler the signal is blocked: let it through.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached for a signal that ends the process
}

void onApplicationSignal(int sig)
{
    CAVEipcRecordEndSignal(sig);
    endWithSignal(sig);
}


// An application that returns from main or calls exit() without CAVEExit
// still leaves nothing behind.
void onApplicationExit()
{
    if (getpid() != CAVEApplicationPid || halted || !CAVESync)
        return;
    if (CAVESync->Initialized) {
        CAVEHalt();
        return;
    }
    CAVEReleaseFamily();
    halted = true;
}

// A framework child that ends before the application halts the family
// breaks it: display processes meet at barriers for a fixed number of
// processes, so the others would wait for the missing one forever.  The
// application process then reports which one ended, releases the family and
// ends with a failure status, which lets every other child finish its loop.

bool watchingChildren = false; // onChildEnded is installed

// Small async-signal-safe text building for the handler's message.
struct SignalMessage {
    char text[160];
    size_t length = 0;
    void add(const char *s)
    {
        while (*s && length < sizeof text - 1)
            text[length++] = *s++;
    }
    void add(long value)
    {
        char digits[24];
        int n = 0;
        bool negative = value < 0;
        unsigned long v = negative ? -static_cast<unsigned long>(value) : value;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        if (negative)
            add("-");
        while (n > 0 && length < sizeof text - 1)
            text[length++] = digits[--n];
    }
};

void reportBrokenFamily(int slot, pid_t pid)
{
    SignalMessage message;
    if (slot < CAVE_APP_INDEX && CAVEptr->Shared->NumPipes > 0) {
        message.add("CAVE ERROR: the display process of pipe ");
        message.add(static_cast<long>(slot));
    } else if (slot == 0) {
        message.add("CAVE ERROR: the dummy display process");
    } else if (slot == CAVE_TRACKER_INDEX) {
        message.add("CAVE ERROR: the tracker process");
    } else if (slot == CAVE_NETWORK_INDEX) {
        message.add("CAVE ERROR: the network process");
    } else {
        message.add("CAVE ERROR: framework process ");
        message.add(static_cast<long>(slot));
    }
    message.add(" (PID=");
    message.add(static_cast<long>(pid));
    message.add(") ended unexpectedly; halting\n");
    ssize_t ignored = write(STDERR_FILENO, message.text, message.length);
    (void)ignored;
}

// The application ends with the status of a child that failed with one
// (a display process that found no usable driver, say), else with 1.
int failureStatus(int childStatus)
{
    if (WIFEXITED(childStatus) && WEXITSTATUS(childStatus) != 0)
        return WEXITSTATUS(childStatus);
    return 1;
}

// The cluster stopped this node: the master shut it down, or a peer was
// lost (already reported).  The node ends as its application would at
// CAVEExit, with the cluster's status.
[[noreturn]] void endWithCluster(int status)
{
    CAVEEndFamily();
    _exit(status);
}

void onChildEnded(int)
{
    int savedErrno = errno;
    for (int slot = 0; slot < CAVE_MAX_PROCESSES; slot++) {
        pid_t pid = forkPID[slot];
        int status;
        if (slot == CAVE_APP_INDEX || pid <= 0 || waitpid(pid, &status, WNOHANG) != pid)
            continue;
        forkPID[slot] = 0;
        // The ended display process is counted as having left, so the others
        // do not wait for it on their way out.
        if (slot < CAVE_APP_INDEX)
            __atomic_add_fetch(&CAVEptr->Shared->ExitCount, 1, __ATOMIC_SEQ_CST);
        if (int sig = CAVEipcEndSignal())
            endWithSignal(sig); // the child was stopped with the family: no failure
        if (int clusterStatus = CAVEDistribEndStatus(); clusterStatus != CAVE_DISTRIB_RUNNING)
            endWithCluster(clusterStatus); // the cluster stopped this node, and said why
        // A tracker process that ended with success was stopped on purpose
        // (SIGHUP): it meets no barrier, and the family goes on with the
        // last readings.
        if (slot == CAVE_TRACKER_INDEX && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            continue;
        reportBrokenFamily(slot, pid);
        CAVEEndFamily();
        _exit(failureStatus(status));
    }
    errno = savedErrno;
}

// Watches the framework children from now on, unless the application
// handles SIGCHLD itself.
void watchChildren()
{
    struct sigaction old;
    sigaction(SIGCHLD, nullptr, &old);
    if (old.sa_handler != SIG_DFL)
        return;
    CAVEInstallSignalHandler(SIGCHLD, onChildEnded, SA_NOCLDSTOP | SA_RESTART);
    watchingChildren = true;
}

// From the halt on, children end because they were told to.
void stopWatchingChildren()
{
    if (!watchingChildren)
        return;
    signal(SIGCHLD, SIG_DFL);
    watchingChildren = false;
}

// ---------------------------------------------------------------------------
// Children

bool childRunning(int slot)
{
    if (forkPID[slot] <= 0)
        return false;
    if (waitpid(forkPID[slot], nullptr, WNOHANG) == 0)
        return true;
    forkPID[slot] = 0; // reaped (or not ours): never signalled again
    return false;
}

bool anyChildRunning()
{
    bool running = false;
    for (int slot = 0; slot < CAVE_MAX_PROCESSES; slot++)
        if (slot != CAVE_APP_INDEX && childRunning(slot))
            running = true;
    return running;
}

// Every framework child leaves its loop by itself once the quit flag is set
// and the semaphores are gone.  Wait for that in rounds of one second; a
// child still running after the last round is killed and reaped.
void reapChildren()
{
    for (int round = 0; round < kHaltRounds && anyChildRunning(); round++)
        for (int t = 0; t < 1000000 / kHaltPollMicroseconds && anyChildRunning(); t++)
            CAVEUSleep(kHaltPollMicroseconds);
    for (int slot = 0; slot < CAVE_MAX_PROCESSES; slot++) {
        if (slot == CAVE_APP_INDEX || !childRunning(slot))
            continue;
        kill(forkPID[slot], SIGKILL);
        waitpid(forkPID[slot], nullptr, 0);
        CAVEFPrintf(stderr, "CAVE WARNING: All process not finished %d\n", static_cast<int>(forkPID[slot]));
        forkPID[slot] = 0;
    }
}


void freeFrameSemaphores(CAVE_SHARED_ST *shared)
{
    CAVEipcFreeSema(CAVEptr, shared->StartSema);
    CAVEipcFreeSema(CAVEptr, shared->CallbackMutex);
    CAVEipcFreeSema(CAVEptr, shared->CallbackHandoff);
    CAVEipcFreeBarrier(CAVEptr, shared->DrawBarrier);
    CAVEipcFreeBarrier(CAVEptr, shared->FrameBarrier);
    CAVEipcFreeLock(CAVEptr, shared->ExitLock);
    CAVEipcFreeSema(CAVEptr, shared->SyncSema);
}

// Detaches the IPC arena and maps zero-filled private memory at its address,
// so that pointers the application still holds into it (time, flags, device
// states, sensors) read zeros after the halt instead of faulting.
void retireIpcArena()
{
    CAVE_IPC_ST *ipc = CAVEptr->Ipc;
    if (!ipc)
        return;
    void *base = ipc->Base;
    struct shmid_ds ds;
    size_t length = shmctl(ipc->ShmId, IPC_STAT, &ds) == 0 ? ds.shm_segsz : ipc->Size;
    CAVEipcCleanup(CAVEptr);
    if (base && mmap(base, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
        CAVESync->Quit = 1; // halted for good: later calls on removed semaphores stay silent
}

// ---------------------------------------------------------------------------
// Configuration steps

void allocateSharedRecords()
{
    CAVEptr->Sync = CAVESync = sharedCalloc<CAVE_SYNC_ST>();
    CAVEDisplay_fn = sharedCalloc<CAVE_CALLBACK_ST>();
    CAVEDisplayInit_fn = sharedCalloc<CAVE_CALLBACK_ST>();
    CAVEFrame_fn = sharedCalloc<CAVE_CALLBACK_ST>();
    CAVEptr->FramesPerSecond = CAVEFramesPerSecond = sharedCalloc<float>();
    CAVEStartTime = sharedCalloc<struct timeval>();
    CAVEptr->Time = CAVETime = sharedCalloc<float>();
    CAVEptr->Shared = sharedCalloc<CAVE_SHARED_ST>();
}

void createFrameSemaphores(CAVE_SHARED_ST *shared)
{
    shared->StartSema = CAVEipcNewSema(CAVEptr, 0);
    shared->CallbackMutex = CAVEipcNewSema(CAVEptr, 1);
    shared->CallbackHandoff = CAVEipcNewSema(CAVEptr, 0);
    shared->DrawBarrier = CAVEipcNewBarrier(CAVEptr);
    shared->FrameBarrier = CAVEipcNewBarrier(CAVEptr);
    shared->ExitLock = CAVEipcNewLock(CAVEptr);
    shared->ExitCount = 0;
    shared->SyncSema = CAVEipcNewSema(CAVEptr, 0);
}

// Any object of the family that could not be created ends the start: a
// family without its barriers, locks or heap would run wrong or not at all.
void requireFamilyObjects(int failedBefore)
{
    bool heapMissing = !CAVEptr->Malloc || !CAVEptr->Malloc->Heap;
    if (CAVEipcFailedCreations() == failedBefore && !heapMissing)
        return;
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEConfigure): %s could not be created; the process family does not start\n",
                heapMissing ? "the shared heap" : "semaphores of the process family");
    CAVETerminate(1);
}

void initModules()
{
    CAVEGetStereoFlag(CAVEptr);
    CAVEMallocInit(CAVEptr);
    CAVEScramInit(CAVEptr);
    CAVEDistribConfigure(CAVEptr);
    CAVENavInitialize(CAVEptr);
    CAVETrackerInit(CAVEptr);
    CAVEScramnetMallocInit(CAVEptr);
    CAVENetInitData(CAVEptr);
    CAVEInitPipes(CAVEptr);
    CAVEInitSimData();
    CAVEInitVariables();
}

// ---------------------------------------------------------------------------
// Callback registration

void buildRecord(CAVE_CALLBACK_ST *record, CAVECALLBACK fn, int count, va_list ap)
{
    record->Function = fn;
    for (int k = 0; k < 5; k++)
        record->Args[k] = k < count ? va_arg(ap, CAVEArg) : 0;
}

// The checks every registration makes first; prints the function's warning.
bool registrationAllowed(const char *function)
{
    if (!CAVESync) {
        CAVEFPrintf(stderr, "CAVE WARNING: %s called before CAVEConfigure\n", function);
        return false;
    }
    if (CAVEProcessType() == CAVE_DISPLAY_PROCESS) {
        CAVEFPrintf(stderr, "CAVE WARNING: %s called from display process\n", function);
        return false;
    }
    return true;
}

// On a running cluster every node changes its callbacks in step with the
// others.
void changeInStepWithTheCluster()
{
    if (CAVESync->Initialized)
        CAVEDistribBarrier(CAVE_DISTRIB_APP_CONN);
}

// Takes CallbackMutex.  Once the framework runs, the master display process
// grants it at its next frame boundary and waits for the matching release.
void beginCallbackChange()
{
    CAVEipcPSema(CAVEptr, CAVEptr->Shared->CallbackMutex);
}

void endCallbackChange()
{
    CAVE_SHARED_ST *shared = CAVEptr->Shared;
    CAVEipcVSema(CAVEptr, CAVESync->Initialized ? shared->CallbackHandoff : shared->CallbackMutex);
}

void registerCallback(CAVE_CALLBACK_ST *target, const char *function, CAVECALLBACK fn, int count, va_list ap)
{
    if (!registrationAllowed(function))
        return;
    CAVE_CALLBACK_ST record;
    buildRecord(&record, fn, count, ap);
    changeInStepWithTheCluster();
    beginCallbackChange();
    *target = record;
    endCallbackChange();
}

} // namespace


// ---------------------------------------------------------------------------
// Lifecycle

void CAVEConfigure(int *argc, char **argv, char **appdefaults)
{
    if (CAVEptr)
        return;
    memset(forkPID, 0, sizeof forkPID);
    CAVEFPrintf(stderr, "%s\n", CAVEVersion);

    CAVEptr = static_cast<CAVE_ROOT_ST *>(processCalloc(sizeof(CAVE_ROOT_ST)));
    CAVEptr->Config = CAVEConfig = static_cast<CAVE_CONFIG_ST *>(processCalloc(sizeof(CAVE_CONFIG_ST)));
    CAVEConfigurationInit(argc, argv, appdefaults, CAVEConfig);

    CAVEApplicationPid = getpid();
    CAVEInstallWindowHooks();
    CAVEipcReclaimLeftovers();
    CAVEipcInit(CAVEptr, kIpcArenaSize);
    // From here on the family owns System V objects: make sure every way out
    // of the application process removes them.
    CAVEInstallStopHandlers(onApplicationSignal, CAVE_KEEP_HANDLED_OR_IGNORED);
    atexit(onApplicationExit);

    int failedBefore = CAVEipcFailedCreations();
    allocateSharedRecords();
    CAVEptr->Process = static_cast<CAVE_PROCESS_ST *>(processCalloc(sizeof(CAVE_PROCESS_ST)));
    CAVEAllocOpenGLShmem(CAVEptr);
    createFrameSemaphores(CAVEptr->Shared);
    CAVEptr->Shared->HalfIOD = 0.5f * CAVEConfig->InterocularDistance;
    CAVEptr->Process->Type = CAVE_APP_PROCESS;
    initModules();
    requireFamilyObjects(failedBefore);
}

void CAVEInitVariables(void)
{
    CAVESync->Quit = 0;
    CAVEDisplay_fn->Function = nullptr;
    CAVEDisplayInit_fn->Function = nullptr;
    CAVEFrame_fn->Function = nullptr;
    *CAVETime = 0.0f;
    *CAVEFramesPerSecond = 0.0f;
    CAVEInitProjections();
}

void CAVEInit(void)
{
    if (CAVESync && CAVESync->Initialized) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVEInit() called more than once\n");
        return;
    }
    CAVEConfigure(nullptr, nullptr, nullptr);
    CAVEDistribInit(CAVEptr);
    CAVEipcPSema(CAVEptr, CAVEptr->Shared->CallbackMutex); // held from now on
    CAVEGetFrameTime();
    watchChildren();
    CAVEDisplayStart();
    if (CAVEProcessType() != CAVE_APP_PROCESS) {
        CAVEFPrintf(stderr, "\n\nCAVE ERROR (CAVEInit): child process returned!\n");
        CAVETerminate(1);
    }
    CAVETrackerStart(CAVEConfig);
    CAVENetStart(CAVEConfig);
    CAVESync->Initialized = 1;
    CAVEFPrintf(stderr, "CAVE Initialization successful ....\n");
}


void CAVEHalt(void)
{
    if (halted && getpid() == CAVEApplicationPid)
        return;
    if (!CAVESync || !CAVESync->Initialized) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVEExit called before CAVEInit\n");
        CAVETerminate(1);
    }
    if (CAVEProcessType() == CAVE_DISPLAY_PROCESS) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVEExit called from display process\n");
        return;
    }
    stopWatchingChildren();
    CAVEDistribExit(CAVEptr);
    CAVESync->Quit = 1;
    freeFrameSemaphores(CAVEptr->Shared);
    if (CAVEConfig->SerialTracking)
        CAVETrackerCleanup(CAVEptr);
    CAVEFreeAllDisplayData(CAVEptr);
    CAVEMallocCleanup(CAVEptr);
    // The network process sends its exit packet and cleans up by itself;
    // this process lets go of the block in any case.
    CAVENetCleanup();
    CAVENavCleanup();
    CAVEScramClose(CAVEptr);
    CAVEipcRemoveAll(); // semaphores that other processes of the family made
    CAVEContinueChildren();
    reapChildren();
    CAVETrackerRemovePidFile(); // before the arena, which knows the file, is retired
    retireIpcArena();
    halted = true;
}

void CAVEExit(void)
{
    CAVEFPrintf(stderr, "CAVE EXITING .....\n");
    CAVEHalt();
    CAVESleep(1.0f);
    CAVETerminate(0);
}

// ---------------------------------------------------------------------------
// Callbacks


void CAVEInitApplication(CAVECALLBACK fn, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    registerCallback(CAVEDisplayInit_fn, "CAVEInitApplication", fn, count, ap);
    va_end(ap);
}

void CAVEFrameFunction(CAVECALLBACK fn, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    registerCallback(CAVEFrame_fn, "CAVEFrameFunction", fn, count, ap);
    va_end(ap);
}

void CAVEDisplay(CAVECALLBACK fn, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    registerCallback(CAVEDisplay_fn, "CAVEDisplay", fn, count, ap);
    va_end(ap);
}

void CAVEStopApplication(CAVECALLBACK fn, int count, ...)
{
    if (!registrationAllowed("CAVEStopApplication"))
        return;
    CAVE_CALLBACK_ST record;
    memset(&record, 0, sizeof record);
    if (fn) {
        va_list ap;
        va_start(ap, count);
        buildRecord(&record, fn, count, ap);
        va_end(ap);
    }
    changeInStepWithTheCluster();
    beginCallbackChange();
    memset(CAVEDisplay_fn, 0, sizeof *CAVEDisplay_fn);
    memset(CAVEFrame_fn, 0, sizeof *CAVEFrame_fn);
    *CAVEDisplayInit_fn = record;
    endCallbackChange();
    if (fn && CAVESync->Initialized) {
        // One boundary later every display process has run fn once and the
        // master display process has cleared it again.
        beginCallbackChange();
        endCallbackChange();
    }
}

void CAVEAddCallback(int type, CAVECALLBACK fn, void *data)
{
    CAVEArg arg = reinterpret_cast<CAVEArg>(data);
    switch (type) {
    case CAVE_DISPLAY_CALLBACK:
        CAVEDisplay(fn, 1, arg);
        return;
    case CAVE_INIT_CALLBACK:
        CAVEInitApplication(fn, 1, arg);
        return;
    case CAVE_FRAME_CALLBACK:
        CAVEFrameFunction(fn, 1, arg);
        return;
    case CAVE_NETADDUSER_CALLBACK:
        CAVENetAddAddUserCallback(reinterpret_cast<CAVENetUserCallback>(fn), data);
        return;
    case CAVE_NETDELETEUSER_CALLBACK:
        CAVENetAddDeleteUserCallback(reinterpret_cast<CAVENetUserCallback>(fn), data);
        return;
    case CAVE_NETAPPDATA_CALLBACK:
        CAVENetAddAppDataCallback(reinterpret_cast<CAVENetAppDataCallback>(fn), data);
        return;
    default:
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEAddCallback): Invalid callback type: %d\n", type);
    }
}
