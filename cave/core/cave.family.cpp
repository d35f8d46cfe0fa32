// The process family: forking a framework process into it, and releasing or
// ending it on every path.  The floors above add what they must undo when
// the family ends (reflective memory, the tracker's pid file) as actions,
// installed before the first fork so that every process holds them.
#include "cave/cave.root.h"
#include "cave/cave.ipc.h"
#include "cave/cave.util.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kMaxActions = 4;

// A fixed list of functions: run from signal handlers, so it never
// allocates, and adding one twice keeps one entry.
struct ActionList {
    void (*actions[kMaxActions])(void) = {};
    int count = 0;

    void add(void (*action)(void))
    {
        for (int i = 0; i < count; i++)
            if (actions[i] == action)
                return;
        if (count < kMaxActions)
            actions[count++] = action;
        else
            CAVEFPrintf(stderr, "CAVE ERROR: more than %d family clean-up actions; one is not run\n", kMaxActions);
    }

    void run() const
    {
        for (int i = 0; i < count; i++)
            actions[i]();
    }
};

ActionList releaseActions;
ActionList applicationEndActions;

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Tells a child its application died.  SIGCONT, because it is the one signal
// a stopped process acts on: after Ctrl-Z and a kill of the application
// alone, a child left stopped would keep its segments and semaphores for
// ever.  The handler tells the notice from an ordinary continue (fg, or the
// halt's own) by the parent: the application has given the child away.
constexpr int kParentDeathSignal = SIGCONT;

void onChildSignal(int sig)
{
    CAVEipcRecordEndSignal(sig);
    CAVEReleaseFamily();
}

void onParentDeathNotice(int)
{
    if (getppid() != CAVEApplicationPid)
        CAVEReleaseFamily();
}

// Restarting keeps a child's blocking calls whole across an ordinary
// continue, which also runs the handler.
void watchApplicationDeath()
{
    CAVEInstallSignalHandler(kParentDeathSignal, onParentDeathNotice, SA_RESTART);
    prctl(PR_SET_PDEATHSIG, kParentDeathSignal);
}

bool keepsDisposition(void (*old)(int), int keep)
{
    if (keep == CAVE_KEEP_HANDLED_OR_IGNORED)
        return old != SIG_DFL;
    return old == SIG_IGN;
}

} // namespace

void CAVEInstallStopHandlers(void (*handler)(int), int keep)
{
    for (int sig : kStopSignals) {
        struct sigaction old;
        sigaction(sig, nullptr, &old);
        if (!keepsDisposition(old.sa_handler, keep))
            CAVEInstallSignalHandler(sig, handler, 0);
    }
}

void CAVEOnFamilyRelease(void (*action)(void))
{
    releaseActions.add(action);
}

void CAVEOnApplicationEnd(void (*action)(void))
{
    applicationEndActions.add(action);
}

void CAVEContinueChildren(void)
{
    for (int slot = 0; slot < CAVE_MAX_PROCESSES; slot++)
        if (slot != CAVE_APP_INDEX && forkPID[slot] > 0)
            kill(forkPID[slot], SIGCONT);
}

void CAVEReleaseFamily(void)
{
    if (CAVESync)
        CAVESync->Quit = 1;
    releaseActions.run();
    CAVEipcRemoveAll();
    if (getpid() == CAVEApplicationPid)
        CAVEContinueChildren();
}

void CAVEEndFamily(void)
{
    CAVEReleaseFamily();
    if (getpid() == CAVEApplicationPid)
        applicationEndActions.run();
}

pid_t CAVEForkProcess(int type, int slot)
{
    fflush(nullptr); // or buffered output would be printed twice
    // The end of a child is handled from the process table: until its id is
    // there, its SIGCHLD waits.
    sigset_t childEnds, previous;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnds, &previous);
    pid_t pid = fork();
    if (pid > 0)
        forkPID[slot] = pid;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid != 0)
        return pid;
    CAVEipcJoinFamily(); // first: the family must not look dead while this process lives
    CAVEptr->Process->Type = type;
    CAVEInstallStopHandlers(onChildSignal, CAVE_KEEP_IGNORED);
    watchApplicationDeath();
    if (getppid() != CAVEApplicationPid) // the application died before prctl
        CAVEReleaseFamily();
    return 0;
}
