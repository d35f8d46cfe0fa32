// The process that reads the tracker and the controller: the tracker
// process (or, with serial tracking, the master display process), its
// signals (SIGUSR2 resets the tracker, SIGHUP stops the tracker process
// alone) and the process-id file that lets outside tools find it.
#include "cave/cave.options.h"
#include "cave/cave.tracker.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"

#include <csignal>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A reading cycle lasts at least this long in the tracker process: readers
// that do not pause themselves (the mouse, a controller without a tracker)
// read device states that change once per frame, and would otherwise spin.
constexpr long kMinimumCycleMicroseconds = 10000;

// What the reading process knows about itself.  A forked child inherits its
// parent's values, so "first cycle" is decided by the process id.
struct ReadingProcess {
    pid_t firstCycleDone = 0;
    pid_t serialStarted = 0;
    volatile sig_atomic_t resetRequested = 0;
    volatile sig_atomic_t hangUp = 0;
};
ReadingProcess reading;

bool resetOptionOn()
{
    return CAVEOptions[CAVE_OPTION_TRACKER_SIGNALRESET] != 0;
}

void onResetSignal(int)
{
    reading.resetRequested = 1;
}

// The reset is done in the reading cycle, not in the handler: the reader's
// Reset and the messages are not safe inside a signal handler.  Without the
// reset option the signal is ignored, so that a request cannot end the
// reading process.
void takeResetSignal()
{
    if (resetOptionOn())
        CAVEInstallSignalHandler(SIGUSR2, onResetSignal, SA_RESTART);
    else
        signal(SIGUSR2, SIG_IGN);
}

// A hang-up that the application ignores is ignored here too.
void takeHangUpSignal()
{
    struct sigaction old;
    sigaction(SIGHUP, nullptr, &old);
    if (old.sa_handler != SIG_IGN)
        CAVEInstallSignalHandler(SIGHUP, CAVETrackerSigHUP, SA_RESTART);
}

void unblock(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void resetTracker(CAVE_ROOT_ST *root)
{
    CAVEFPrintf(stderr, "CAVE tracking: Resetting tracker\n");
    const CAVE_TRACKER_CLASS_ST *cls = root->Tracker->TrackerClass;
    if (cls->Reset)
        cls->Reset(root);
    else
        CAVEFPrintf(stderr, "CAVE tracking: No reset function available\n");
}

// Only a tracker that can be reset is announced to outside tools.
void writePidFile(const CAVE_ROOT_ST *root)
{
    if (!root->Tracker->TrackerClass->Reset)
        return;
    if (CAVETrackerCreatePidFile(getpid()) != 0)
        CAVEPerror(CAVE_TRACKER_PID_FILE);
}

long microsecondsSince(const struct timeval &start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_usec - start.tv_usec);
}

// The tracker quits while the family runs on: the devices are closed, but
// the readings lock stays, since the master display process still takes it
// every frame (the halt removes it with the family's other semaphores).
// Nothing names this process for a reset any more: its id may be reused.
void leaveRunningFamily(CAVE_ROOT_ST *root)
{
    CAVETrackerExitDevices(root);
    root->Tracker->TrackerPid = 0;
    CAVETrackerRemovePidFile();
}

} // namespace

void CAVEHandleTrackerRequests(CAVE_ROOT_ST *root)
{
    if (reading.firstCycleDone != getpid()) {
        reading.firstCycleDone = getpid();
        writePidFile(root);
    }
    if (reading.resetRequested) {
        reading.resetRequested = 0;
        resetTracker(root);
    }
}

void CAVEStartSerialTracking(CAVE_ROOT_ST *root)
{
    if (reading.serialStarted == getpid())
        return;
    reading.serialStarted = getpid();
    CAVETrackerInitializeDevice(root);
    takeResetSignal(); // before the process id is published for CAVEResetTracker
    root->Tracker->TrackerPid = getpid();
}

int CAVETrackerFamilyRunning(void)
{
    if (!CAVESync)
        return 1;
    return !CAVESync->Quit && (getpid() == CAVEApplicationPid || getppid() == CAVEApplicationPid);
}

void CAVEResetTracker(void)
{
    if (!resetOptionOn() || !CAVEptr || !CAVEptr->Tracker)
        return;
    pid_t pid = CAVEptr->Tracker->TrackerPid;
    if (pid > 0) // 0 would signal this whole process group
        kill(pid, SIGUSR2);
}

void CAVETrackerStart(CAVE_CONFIG_ST *config)
{
    if (!config->Tracking || config->SerialTracking)
        return;
    // Until the child takes the reset signal a request must not end it.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, &previous);
    pid_t pid = CAVEForkProcess(CAVE_TRACKER_PROCESS, CAVE_TRACKER_INDEX);
    if (pid < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVETrackerStart): tracker fork failed \n");
        CAVETerminate(1);
    }
    if (pid == 0)
        CAVETrackerLoop(CAVEptr);
    CAVEptr->Tracker->TrackerPid = pid;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void CAVETrackerLoop(CAVE_ROOT_ST *root)
{
    CAVEFPrintf(stderr, "CAVE tracking started: PID=%d\n", CAVEProcessID());
    takeHangUpSignal();
    takeResetSignal();
    unblock(SIGUSR2);
    CAVETrackerInitializeDevice(root);
    while (CAVETrackerFamilyRunning() && !reading.hangUp) {
        struct timeval start;
        gettimeofday(&start, nullptr);
        CAVETrackerGetNextReading(root);
        long rest = kMinimumCycleMicroseconds - microsecondsSince(start);
        if (rest > 0)
            CAVEUSleep(static_cast<int>(rest));
    }
    CAVETrackerQuit(root);
}

void CAVETrackerQuit(CAVE_ROOT_ST *root)
{
    // A second hang-up while the tracker quits changes nothing.
    signal(SIGHUP, SIG_IGN);
    if (reading.hangUp)
        CAVEFPrintf(stderr, "CAVETrackerSigHUP \n");
    CAVEFPrintf(stderr, "CAVE tracker exiting (Process %d Thread %d)\n", CAVEProcessID(), CAVEThreadID());
    if (CAVETrackerFamilyRunning())
        leaveRunningFamily(root);
    else
        CAVETrackerCleanup(root);
    CAVETerminate(0);
}

// A hang-up stops the tracker process alone: the display processes go on
// with the last readings, so the tracker leaves the loop and quits with its
// messages.  Its success status tells the application process that it was
// stopped on purpose.
void CAVETrackerSigHUP(int)
{
    reading.hangUp = 1;
}
