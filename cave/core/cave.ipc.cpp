// Semaphores, locks, barriers and read/write locks over System V semaphore
// sets of one semaphore each.  A post is a hand-off of one token, a lock has
// no owner and is given back when its holder dies.
#include "cave/cave.ipc.h"
#include "cave/cave.util.h"
#include "cave/cave.root.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace {

constexpr int kSemaphorePermissions = 0600; // private to the user

// The caller defines this union for semctl.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

bool quitting()
{
    return CAVESync && CAVESync->Quit;
}

// Setting a lock and posting a token wait for a partner that usually answers
// within microseconds (a barrier's released process unsets ReleaseLock, a
// waiter takes the token).  Trying those operations a few times without
// blocking, yielding the processor in between, saves the sleep and wake-up
// of a blocking wait in that common case; a longer wait then blocks.  Waits
// for a token block at once: they usually last until another event (a
// barrier's last arrival, a frame boundary), and spinning there would take
// the processor from the very process they wait for.
constexpr int kNonBlockingAttempts = 256;

bool tryBrieflyWithoutBlocking(CAVESema sema, struct sembuf *ops, size_t count)
{
    struct sembuf attempt[2];
    if (count > 2)
        return false;
    for (size_t i = 0; i < count; i++) {
        attempt[i] = ops[i];
        attempt[i].sem_flg = static_cast<short>(attempt[i].sem_flg | IPC_NOWAIT);
    }
    for (int i = 0; i < kNonBlockingAttempts; i++) {
        if (semop(sema, attempt, count) == 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false; // the blocking call reports the error
        sched_yield();
    }
    return false;
}

// Repeats the operations while a signal interrupts them.  Returns 0, or the
// errno of the failure.  Handle 0 ("none", e.g. a failed creation) never
// reaches the system, where set 0 may belong to somebody else.
int semopRetrying(CAVESema sema, struct sembuf *ops, size_t count, bool tryFirst)
{
    if (sema <= 0)
        return EINVAL;
    if (tryFirst && tryBrieflyWithoutBlocking(sema, ops, count))
        return 0;
    while (semop(sema, ops, count) < 0) {
        int error = errno;
        if (error != EINTR)
            return error;
    }
    return 0;
}

// Reports a failed wait or post, unless the family is shutting down: then
// removed semaphores are expected and their waiters leave silently.
void reportSemopFailure(const char *function, int error)
{
    if (quitting())
        return;
    CAVEFPrintf(stderr, "CAVE ERROR (%s): semop failed (error: %d)\n", function, error);
    errno = error;
    CAVEPerror("semop");
}

// Every set carries an ownership mark behind the semaphore that is used
// (number 0): a magic value and the identity of its family, split into
// 15-bit pieces because a semaphore value holds at most 32767.  A family's
// identity is the identifier of its liveness set, whose semaphore 0 every
// member raises by one with undo on exit: the kernel takes each member's
// share back when it ends, however it ends, so the count falls to 0 exactly
// when the whole family is gone.  Unlike a process id this holds across PID
// namespaces, where the same number names different processes or none.
// When a whole family dies at once (SIGKILL to its process group, the
// out-of-memory killer) nobody is left to remove its sets; the next family
// that starts recognises them by the mark and removes them.
constexpr int kMarkedSetSize = 5;
constexpr int kMagicIndex = 1;
constexpr int kFamilyIndex = 2; // three pieces from here on
constexpr unsigned short kOwnerMagic = 0x4b57;
constexpr int kPieceBits = 15;
constexpr int kPieceMask = (1 << kPieceBits) - 1;

// Sets that this process failed to create since it started.
int failedCreations = 0;

void setFamilyPieces(unsigned short *values, int family)
{
    for (int i = 0; i < 3; i++)
        values[kFamilyIndex + i] = static_cast<unsigned short>((family >> (i * kPieceBits)) & kPieceMask);
}

int familyFromPieces(const unsigned short *values)
{
    int family = 0;
    for (int i = 0; i < 3; i++)
        family |= static_cast<int>(values[kFamilyIndex + i]) << (i * kPieceBits);
    return family;
}

// Identifier 0 is a valid set on this system but means "none" to callers, so
// a set that happens to get it is traded for another one.  Every value of a
// new set is 0: no mark yet, so nobody mistakes it for a leftover.
int createSemaphoreSet()
{
    int sema = semget(IPC_PRIVATE, kMarkedSetSize, IPC_CREAT | kSemaphorePermissions);
    if (sema != 0)
        return sema;
    int replacement = semget(IPC_PRIVATE, kMarkedSetSize, IPC_CREAT | kSemaphorePermissions);
    int error = errno;
    semctl(0, 0, IPC_RMID);
    errno = error;
    return replacement;
}

// Gives the set its value and its family's mark in one call.  Without a
// family (no IPC arena in this process) the set stays unmarked: it then
// belongs to its creator alone and is never taken for a leftover.
int setValueAndMark(CAVESema sema, int value)
{
    unsigned short values[kMarkedSetSize] = {static_cast<unsigned short>(value)};
    if (int family = CAVEipcFamily()) {
        values[kMagicIndex] = kOwnerMagic;
        setFamilyPieces(values, family);
    }
    union semun arg;
    arg.array = values;
    return semctl(sema, 0, SETALL, arg);
}

void reportCreationFailure(const char *function, const char *what, const char *call)
{
    failedCreations++;
    CAVEFPrintf(stderr, "CAVE ERROR (%s): %s failed\n", function, what);
    CAVEPerror(call);
}

// Creates and registers a set and gives it its value; reports failures under
// the name of the calling function.  A set the ownership registry cannot
// hold is removed again: every set of the family must be removable by
// whichever member ends it.  Returns 0 on failure.
CAVESema newSemaphore(const char *function, int value)
{
    CAVESema sema = createSemaphoreSet();
    if (sema < 0) {
        reportCreationFailure(function, "semget", "semget");
        return 0;
    }
    if (!CAVEipcRegisterSema(sema)) {
        semctl(sema, 0, IPC_RMID);
        errno = ENOSPC;
        reportCreationFailure(function, "registering the set", "CAVEipcRegisterSema");
        return 0;
    }
    if (setValueAndMark(sema, value) < 0) {
        reportCreationFailure(function, "semctl SETVAL", "semctl");
        CAVEipcFreeSema(nullptr, sema);
        return 0;
    }
    return sema;
}

// The values of a set of this user that has the size of ours, or false
// when the set is gone or foreign.
bool readOwnSet(int sema, unsigned short (&values)[kMarkedSetSize])
{
    struct semid_ds info;
    union semun arg;
    arg.buf = &info;
    if (semctl(sema, 0, IPC_STAT, arg) < 0 || info.sem_nsems != kMarkedSetSize || info.sem_perm.uid != geteuid())
        return false;
    arg.array = values;
    return semctl(sema, 0, GETALL, arg) == 0;
}

// The mark of a set of this user: its values, or false when the set is gone,
// foreign or unmarked.
bool readMark(int sema, unsigned short (&values)[kMarkedSetSize])
{
    return readOwnSet(sema, values) && values[kMagicIndex] == kOwnerMagic;
}

// Counts the calling process as a member of the family until it ends.
int joinFamily(CAVESema family)
{
    struct sembuf join = {0, 1, SEM_UNDO};
    return semopRetrying(family, &join, 1, false);
}

// A family lives while its liveness set exists, is marked as its own family
// and counts at least one member.
bool familyAlive(int family)
{
    unsigned short values[kMarkedSetSize];
    return readMark(family, values) && familyFromPieces(values) == family && values[0] > 0;
}

// A set that was freed once may be gone and its identifier reused by
// someone else's set; only a set that is still this user's and carries this
// family's mark (or no mark: a set made outside any family) is removed.
bool removableByThisFamily(CAVESema sema)
{
    unsigned short values[kMarkedSetSize];
    if (!readOwnSet(sema, values))
        return false;
    if (values[kMagicIndex] != kOwnerMagic)
        return true;
    int family = familyFromPieces(values);
    return family == CAVEipcFamily() || family == sema;
}

} // namespace

// ---------------------------------------------------------------------------
// The family

// Called while the process has no family yet, so the set starts unmarked.
// The mark is written last, piece by piece with SETVAL, which clears the
// undo adjustments of the written semaphore only: the creator's share in
// semaphore 0 survives.  Until the magic is there the set looks unmarked,
// so the moment between its creation and its first member is never taken
// for a dead family.
CAVESema CAVEipcNewFamily(void)
{
    CAVESema set = newSemaphore("CAVEipcNewFamily", 0);
    if (set == 0)
        return 0;
    unsigned short values[kMarkedSetSize] = {0, kOwnerMagic};
    setFamilyPieces(values, set);
    bool marked = joinFamily(set) == 0;
    for (int i = kMarkedSetSize - 1; marked && i >= kMagicIndex; i--) {
        union semun arg;
        arg.val = values[i];
        marked = semctl(set, i, SETVAL, arg) == 0;
    }
    if (!marked) {
        reportCreationFailure("CAVEipcNewFamily", "semctl SETVAL", "semctl");
        CAVEipcFreeSema(nullptr, set);
        return 0;
    }
    return set;
}

int CAVEipcJoinFamily(void)
{
    return joinFamily(CAVEipcFamily());
}

int CAVEipcFamilyOf(CAVESema sema)
{
    unsigned short values[kMarkedSetSize];
    return readMark(sema, values) ? familyFromPieces(values) : 0;
}

pid_t CAVEipcFamilyCreator(int family)
{
    // The process that wrote the magic of the liveness set, as this process
    // sees it; nobody operates on that semaphore afterwards.
    int pid = family > 0 ? semctl(family, kMagicIndex, GETPID) : -1;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

int CAVEipcFailedCreations(void)
{
    return failedCreations;
}

// ---------------------------------------------------------------------------
// Semaphores

CAVESema CAVEipcNewSema(CAVE_ROOT_ST *, int initial)
{
    return newSemaphore("CAVEipcNewSema", initial);
}

void CAVEipcFreeSema(CAVE_ROOT_ST *, CAVESema sema)
{
    if (sema <= 0)
        return;
    CAVEipcUnregisterSema(sema); // before removal: the identifier may be reused
    if (removableByThisFamily(sema))
        semctl(sema, 0, IPC_RMID);
}

int CAVEipcSemaVal(CAVE_ROOT_ST *, CAVESema sema)
{
    if (sema <= 0)
        return 0;
    int value = semctl(sema, 0, GETVAL);
    if (value > 0)
        return value;
    int waiting = semctl(sema, 0, GETNCNT);
    return waiting > 0 ? -waiting : 0;
}

void CAVEipcPSema(CAVE_ROOT_ST *, CAVESema sema)
{
    struct sembuf take = {0, -1, 0};
    if (int error = semopRetrying(sema, &take, 1, false))
        reportSemopFailure("CAVEipcPSema", error);
}

void CAVEipcVSema(CAVE_ROOT_ST *, CAVESema sema)
{
    // Wait for zero and add one, atomically: a token is never accumulated.
    struct sembuf handOff[2] = {{0, 0, 0}, {0, 1, 0}};
    if (int error = semopRetrying(sema, handOff, 2, true))
        reportSemopFailure("CAVEipcVSema", error);
}

// ---------------------------------------------------------------------------
// Locks

CAVESema CAVEipcNewLock(CAVE_ROOT_ST *)
{
    return newSemaphore("CAVEipcNewLock", 1);
}

void CAVEipcFreeLock(CAVE_ROOT_ST *root, CAVESema lock)
{
    CAVEipcFreeSema(root, lock);
}

void CAVEipcSetLock(CAVE_ROOT_ST *, CAVESema lock)
{
    // Undo on exit: a holder that dies gives the lock back.
    struct sembuf take = {0, -1, SEM_UNDO};
    semopRetrying(lock, &take, 1, true);
}

void CAVEipcUnsetLock(CAVE_ROOT_ST *, CAVESema lock)
{
    // Setting the value (rather than adding to it) keeps an unset lock at 1
    // and clears the holder's undo, whichever process unsets it.
    if (lock <= 0)
        return;
    union semun arg;
    arg.val = 1;
    semctl(lock, 0, SETVAL, arg);
}

// ---------------------------------------------------------------------------
// Barriers

CAVEBarrier CAVEipcNewBarrier(CAVE_ROOT_ST *root)
{
    auto *b = static_cast<CAVEBarrier>(CAVEipcCalloc(root, 1, sizeof(CAVE_BARRIER_ST)));
    if (!b) {
        failedCreations++;
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEipcNewBarrier): shared memory allocation failed\n");
        return nullptr;
    }
    b->EntryLock = CAVEipcNewLock(root);
    b->ReleaseSema = CAVEipcNewSema(root, 0);
    b->ReleaseLock = CAVEipcNewLock(root);
    if (!b->EntryLock || !b->ReleaseSema || !b->ReleaseLock) {
        CAVEipcFreeBarrier(root, b); // the record stays used: the arena never frees
        return nullptr;
    }
    return b;
}

void CAVEipcFreeBarrier(CAVE_ROOT_ST *root, CAVEBarrier b)
{
    if (!b)
        return;
    CAVEipcFreeLock(root, b->EntryLock);
    CAVEipcFreeSema(root, b->ReleaseSema);
    CAVEipcFreeLock(root, b->ReleaseLock);
}

namespace {

// Called with EntryLock held.  Posts ReleaseSema once per waiter and waits,
// by setting ReleaseLock again, until that waiter has left before releasing
// the next, then lets new arrivals in.
void releaseWaiters(CAVE_ROOT_ST *root, CAVEBarrier b, int waiters)
{
    CAVEipcSetLock(root, b->ReleaseLock);
    for (int i = 0; i < waiters; i++) {
        CAVEipcVSema(root, b->ReleaseSema);
        CAVEipcSetLock(root, b->ReleaseLock);
    }
    CAVEipcUnsetLock(root, b->ReleaseLock);
    CAVEipcUnsetLock(root, b->EntryLock);
}

} // namespace

void CAVEipcBarrier(CAVE_ROOT_ST *root, CAVEBarrier b, int n)
{
    if (!b)
        return;
    CAVEipcSetLock(root, b->EntryLock);
    int arrived = ++b->Count;
    // The last arrival keeps EntryLock until all waiters have left, so no
    // process can be counted into the round that is being released.  A count
    // of n or more (n below 1, or callers disagreeing on n) releases all.
    if (arrived >= n) {
        b->Count = 0;
        releaseWaiters(root, b, arrived - 1);
        return;
    }
    CAVEipcUnsetLock(root, b->EntryLock);
    CAVEipcPSema(root, b->ReleaseSema);
    CAVEipcUnsetLock(root, b->ReleaseLock);
}

void CAVEipcBreakBarrier(CAVE_ROOT_ST *root, CAVEBarrier b)
{
    if (!b)
        return;
    CAVEipcSetLock(root, b->EntryLock);
    int waiters = b->Count;
    b->Count = 0;
    releaseWaiters(root, b, waiters);
}

// ---------------------------------------------------------------------------
// Read/write locks for applications; readers are preferred.

CAVELOCK CAVENewLock(void)
{
    auto *lock = static_cast<CAVELOCK>(CAVEipcCalloc(CAVEptr, 1, sizeof(CAVE_LOCK_ST)));
    if (!lock)
        return nullptr;
    lock->Guard = CAVEipcNewLock(CAVEptr);
    if (!lock->Guard)
        return nullptr;
    lock->WriteLock = CAVEipcNewLock(CAVEptr);
    if (!lock->WriteLock) {
        CAVEipcFreeLock(CAVEptr, lock->Guard);
        return nullptr;
    }
    return lock;
}

void CAVEFreeLock(CAVELOCK lock)
{
    if (!lock)
        return;
    CAVEipcFreeLock(CAVEptr, lock->Guard);
    CAVEipcFreeLock(CAVEptr, lock->WriteLock);
}

void CAVESetReadLock(CAVELOCK lock)
{
    if (!lock)
        return;
    CAVEipcSetLock(CAVEptr, lock->Guard);
    if (++lock->Readers == 1)
        CAVEipcSetLock(CAVEptr, lock->WriteLock); // on behalf of all readers
    CAVEipcUnsetLock(CAVEptr, lock->Guard);
}

void CAVEUnsetReadLock(CAVELOCK lock)
{
    if (!lock)
        return;
    CAVEipcSetLock(CAVEptr, lock->Guard);
    // A stray unlock without readers must not release a writer's lock.
    if (lock->Readers > 0 && --lock->Readers == 0)
        CAVEipcUnsetLock(CAVEptr, lock->WriteLock);
    CAVEipcUnsetLock(CAVEptr, lock->Guard);
}

void CAVESetWriteLock(CAVELOCK lock)
{
    if (lock)
        CAVEipcSetLock(CAVEptr, lock->WriteLock);
}

void CAVEUnsetWriteLock(CAVELOCK lock)
{
    if (lock)
        CAVEipcUnsetLock(CAVEptr, lock->WriteLock);
}

// ---------------------------------------------------------------------------
// Leftovers of families that died whole

int CAVEipcReclaimLeftovers(void)
{
    FILE *table = fopen("/proc/sysvipc/sem", "r");
    if (!table)
        return 0;
    int removed = 0;
    char line[256];
    if (!fgets(line, sizeof line, table)) { // column headings
        fclose(table);
        return 0;
    }
    while (fgets(line, sizeof line, table)) {
        long key;
        int sema;
        if (sscanf(line, "%ld %d", &key, &sema) != 2 || key != IPC_PRIVATE)
            continue;
        int family = CAVEipcFamilyOf(sema);
        if (family > 0 && !familyAlive(family) && semctl(sema, 0, IPC_RMID) == 0)
            removed++;
    }
    fclose(table);
    return removed;
}
