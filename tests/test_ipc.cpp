// IPC arena, semaphores, locks, barriers, read/write locks and shared heaps,
// exercised across real forked processes.
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.options.h"
#include "cave/cave.util.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <cstdint>
#include <functional>
#include <vector>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises semaphores, locks, barriers, shared heaps and the registry of semaphore sets from a
// test process and the children it forks. A test makes its objects first and forks afterwards, so
// a child inherits both the mapped memory and the pointers and identifiers that refer to it.
// Children answer through shared integers and their exit status, while the parent learns that one
// is blocked from the kernel's own waiter counts, not from a guessed delay. The fixture builds the
// arena before a test and afterwards kills leftover children, then removes the sets, then the
// arena.
constexpr unsigned kArenaSize = 65536;
constexpr int kDeadlineSeconds = 10; // a broken primitive fails, never hangs
constexpr int kPollMicroseconds = 1000;
// Offset of the first payload from the heap pointer. The sizes expected below split it into 24
// bytes of arena header and 24 of block header: a 1024-byte heap starts with 976 free, and taking
// 8 leaves 976 - 8 - 24 = 944.
constexpr size_t kHeapOverhead = 48; // arena header and one block header

// Sequentially consistent, so a process that sees a flag set by store() also sees what the other
// process wrote before it, plain writes included.
int load(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

void store(int *p, int value)
{
    __atomic_store_n(p, value, __ATOMIC_SEQ_CST);
}

void increment(int *p)
{
    __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

// A process counted here is already asleep in the kernel, which lets a test act at a known moment.
// An error gives -1, which matches none of the counts waited for.
int waitersFor(CAVESema sema) // processes blocked in a decrement
{
    return semctl(sema, 0, GETNCNT);
}

// A post first waits for the value to reach zero and then adds its token, so a blocked poster
// shows up in this count and not in the one above.
int waitersForZero(CAVESema sema) // processes blocked in a post
{
    return semctl(sema, 0, GETZCNT);
}

// A failed query of any kind counts as "does not exist". That is precise enough here, because the
// sets belong to the user who runs the test.
bool semaphoreExists(int sema)
{
    struct semid_ds ds;
    return semctl(sema, 0, IPC_STAT, &ds) == 0;
}

// Polls with whole seconds, so the limit lies between 10 and 11 seconds: started at 100.9 it reads
// 100, sets the deadline to 110 and gives up when the clock shows 111. The condition is tested
// before the clock, so one that already holds succeeds without sleeping.
bool waitUntil(const std::function<bool()> &condition)
{
    time_t deadline = time(nullptr) + kDeadlineSeconds;
    while (!condition()) {
        if (time(nullptr) > deadline)
            return false;
        usleep(kPollMicroseconds);
    }
    return true;
}

// Payload sizes in list order, headers not counted. The walk takes no lock, so call it only while
// no child is allocating or freeing in the heap.
std::vector<size_t> freeBlockSizes(void *heap)
{
    std::vector<size_t> sizes;
    for (CAVE_HEAP_BLOCK_ST *b = static_cast<CAVE_HEAP_ST *>(heap)->FreeList; b; b = b->Next)
        sizes.push_back(b->Size);
    return sizes;
}

// Head of the list of blocks handed out, null when there are none. After a single allocation it is
// that allocation's block.
CAVE_HEAP_BLOCK_ST *usedBlocks(void *heap)
{
    return static_cast<CAVE_HEAP_ST *>(heap)->UsedList;
}

// Every test gets a fresh IPC arena (and with it an empty ownership
// registry) and leaves no process, semaphore or segment behind, even when an
// assertion fails half-way.
class IpcTest : public harness::FrameworkGlobalsReset {
protected:
    void SetUp() override
    {
        CAVEipcInit(&root_, kArenaSize);
        ASSERT_NE(root_.Ipc, nullptr);
        // CAVEMalloc and other calls that take no root argument work on this one, so it has to be
        // set before a test uses them.
        CAVEptr = &root_;
    }

    void TearDown() override
    {
        // Children go first, so that none is still using a semaphore or the arena while these are
        // taken away. SIGKILL also ends a child that a test left stopped or paused, so the waitpid
        // that follows cannot hang.
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        CAVEMallocCleanup(&root_);
        // The sets are removed while the arena still exists; CAVEipcCleanup comes after it for
        // that reason.
        CAVEipcRemoveAll();
        CAVEipcCleanup(&root_);
        FrameworkGlobalsReset::TearDown();
    }

    // Runs `body` in a forked child, which exits 0 when it returns true.
    pid_t spawn(const std::function<bool()> &body)
    {
        // The child works on copies of the captured variables. What it changes there is lost to
        // the parent; results must go through shared memory or the return value.
        pid_t pid = fork();
        if (pid == 0) {
            // A child blocked for good dies of SIGALRM, which finishedCleanly reports as a failure
            // because the child did not exit. Alarms are not inherited across fork, so each child
            // sets its own.
            alarm(kDeadlineSeconds);
            // _exit skips the exit handlers and destructors inherited from the test process, which
            // must run once, in the parent.
            _exit(body() ? 0 : 1);
        }
        children_.push_back(pid);
        return pid;
    }

    // Reaps a child; false when it failed or was still running at the
    // deadline (it is killed then).
    bool finishedCleanly(pid_t pid)
    {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child still runs, so the poll goes on until the
        // child's own pid comes back.
        bool reaped = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // Once reaped, the pid may be given to an unrelated process; TearDown must not find it in
        // the list and kill it.
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool allFinishedCleanly()
    {
        bool clean = true;
        // Iterates over a copy because finishedCleanly erases from children_. It also stands on
        // the left of the && so that the remaining children are reaped even after one has failed.
        for (pid_t pid : std::vector<pid_t>(children_))
            clean = finishedCleanly(pid) && clean;
        return clean;
    }

    template <typename T> T *shared(unsigned count = 1)
    {
        // Zeroed memory from the arena, released with the arena and not one by one. Allocate
        // before the spawn that uses it, or the child has no valid pointer to it.
        return static_cast<T *>(CAVEipcCalloc(&root_, count, sizeof(T)));
    }

    CAVE_ROOT_ST root_{};
    std::vector<pid_t> children_;
};

// ---------------------------------------------------------------------------
// IPC arena

TEST_F(IpcTest, CallocZeroesAlignsAndStopsAtTheEnd)
{
    CAVE_IPC_ST *ipc = root_.Ipc;
    // A new segment is zero already, so without this pattern the test could not tell zeroing from
    // doing nothing.
    memset(ipc->Base, 0xAB, ipc->Size);

    auto *p = static_cast<unsigned char *>(CAVEipcCalloc(&root_, 1, 5));
    ASSERT_EQ(p, reinterpret_cast<unsigned char *>(ipc->Base));
    EXPECT_EQ(std::count(p, p + 5, 0), 5);
    EXPECT_EQ(p[5], 0xAB); // only the requested bytes are zeroed
    // Five bytes move the arena's next free address by eight, which keeps the following allocation
    // aligned.
    EXPECT_EQ(ipc->Next, ipc->Base + 8);

    // One byte more than the 65528 that remain. A refused request must leave Next where it was,
    // which the check after the two refusals confirms.
    EXPECT_EQ(CAVEipcCalloc(&root_, 1, kArenaSize - 8 + 1), nullptr);
    EXPECT_EQ(CAVEipcCalloc(&root_, 0x10000, 0x10000), nullptr); // product wraps to 0 in 32 bits
    EXPECT_EQ(ipc->Next, ipc->Base + 8);

    EXPECT_EQ(CAVEipcCalloc(&root_, 1, kArenaSize - 8), ipc->Base + 8); // exactly the rest
    EXPECT_EQ(ipc->Next, ipc->Base + kArenaSize);
    EXPECT_EQ(CAVEipcCalloc(&root_, 1, 1), nullptr);
}

TEST(IpcArena, CallsWithoutAnArenaDoNothing)
{
    // A root with no arena and a null root are both accepted: allocations answer null and the
    // clean-ups return.
    CAVE_ROOT_ST root{};
    EXPECT_EQ(CAVEipcCalloc(&root, 1, 8), nullptr);
    EXPECT_EQ(CAVEipcCalloc(nullptr, 1, 8), nullptr);
    EXPECT_EQ(CAVEipcNewBarrier(&root), nullptr);
    CAVEipcCleanup(&root);
    CAVEipcCleanup(nullptr);
    EXPECT_EQ(root.Ipc, nullptr);
}

TEST_F(IpcTest, SegmentsAreMarkedForRemovalAsSoonAsTheyExist)
{
    void *heap = CAVEUserSharedMemory(4096);
    ASSERT_NE(heap, nullptr);
    // The segment's identifier is kept in the word just before the heap pointer. It is read now
    // because the word is unmapped once the heap is deleted.
    int heapId = static_cast<int>(*reinterpret_cast<intptr_t *>(static_cast<char *>(heap) - sizeof(void *)));
    for (int id : {root_.Ipc->ShmId, heapId}) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        // Linux destroys a marked segment at its last detach. Marked from the start, a segment
        // goes away even if its processes are killed before any clean-up.
        EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "segment " << id;
    }
    CAVEDeleteUserSharedMemory(heap);
    struct shmid_ds ds;
    EXPECT_EQ(shmctl(heapId, IPC_STAT, &ds), -1); // gone with the last detach
}

// ---------------------------------------------------------------------------
// Semaphores and locks

TEST_F(IpcTest, SemaValIsTheValueOrMinusTheWaiters)
{
    CAVESema one = CAVEipcNewSema(&root_, 1);
    CAVESema zero = CAVEipcNewSema(&root_, 0);
    ASSERT_GT(one, 0);
    ASSERT_GT(zero, 0);
    EXPECT_EQ(CAVEipcSemaVal(&root_, one), 1);
    EXPECT_EQ(CAVEipcSemaVal(&root_, zero), 0);

    for (int i = 0; i < 2; i++)
        spawn([&] {
            CAVEipcPSema(&root_, zero);
            return true;
        });
    // With the value at 0 and two processes asleep the result is -2. Waiting for it makes sure
    // that both children are queued before the first post.
    EXPECT_TRUE(waitUntil([&] { return CAVEipcSemaVal(&root_, zero) == -2; }));
    CAVEipcVSema(&root_, zero);
    CAVEipcVSema(&root_, zero); // waits until the first token was taken
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(CAVEipcSemaVal(&root_, zero), 0);
}

TEST_F(IpcTest, SecondPostBlocksUntilTheFirstTokenIsTaken)
{
    CAVESema sema = CAVEipcNewSema(&root_, 0);
    int *posts = shared<int>();
    spawn([&] {
        for (int i = 0; i < 2; i++) {
            CAVEipcVSema(&root_, sema);
            increment(posts);
        }
        return true;
    });
    // The child counts its first post before it tries the second. Once it is asleep waiting for
    // zero, posts must therefore be 1 and the value 1.
    ASSERT_TRUE(waitUntil([&] { return waitersForZero(sema) == 1; }));
    EXPECT_EQ(load(posts), 1);
    EXPECT_EQ(CAVEipcSemaVal(&root_, sema), 1);

    CAVEipcPSema(&root_, sema); // takes the first token, lets the second in
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(load(posts), 2);
    EXPECT_EQ(CAVEipcSemaVal(&root_, sema), 1); // never more than one token
}

TEST_F(IpcTest, LockHasNoOwnerAndComesBackWhenItsHolderIsKilled)
{
    CAVESema lock = CAVEipcNewLock(&root_);
    ASSERT_GT(lock, 0);
    // The lock starts free at 1. Raising it to 2 here would let two processes hold it at once.
    CAVEipcUnsetLock(&root_, lock);
    EXPECT_EQ(CAVEipcSemaVal(&root_, lock), 1); // unsetting an unset lock

    pid_t holder = spawn([&] {
        CAVEipcSetLock(&root_, lock);
        pause();
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return CAVEipcSemaVal(&root_, lock) == 0; }));
    kill(holder, SIGKILL);
    // Reaping the holder first guarantees that the kernel has finished its exit, and with it the
    // return of the semaphore unit, before the value is read. The result is ignored, since a
    // killed child counts as failed.
    finishedCleanly(holder);
    EXPECT_EQ(CAVEipcSemaVal(&root_, lock), 1);

    // Unset by another process: the holder's exit must not add a second unit.
    int *stage = shared<int>();
    // Stage 1 says that the child holds the lock, stage 2 that the parent has unset it. The child
    // has to outlive the unset: its exit then happens with the lock already at 1, and giving the
    // unit back again would make it 2.
    spawn([&] {
        CAVEipcSetLock(&root_, lock);
        store(stage, 1);
        return waitUntil([&] { return load(stage) == 2; });
    });
    ASSERT_TRUE(waitUntil([&] { return load(stage) == 1; }));
    EXPECT_EQ(CAVEipcSemaVal(&root_, lock), 0);
    CAVEipcUnsetLock(&root_, lock);
    store(stage, 2);
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(CAVEipcSemaVal(&root_, lock), 1);
}

TEST_F(IpcTest, OperationsOnAMissingSemaphoreReturn)
{
    CAVESema sema = CAVEipcNewSema(&root_, 0);
    CAVEipcFreeSema(&root_, sema);
    EXPECT_FALSE(semaphoreExists(sema));
    // Runs in a child so that a call which blocks on the removed set ends with the alarm instead
    // of hanging the test. Identifier 0 stands for "no semaphore", the value CAVEipcNewSema
    // returns when it makes none.
    pid_t child = spawn([&] {
        CAVEipcPSema(&root_, sema);
        CAVEipcVSema(&root_, sema);
        CAVEipcSetLock(&root_, sema);
        CAVEipcPSema(&root_, 0);
        CAVEipcSetLock(&root_, 0);
        return CAVEipcSemaVal(&root_, 0) == 0;
    });
    EXPECT_TRUE(finishedCleanly(child));
}

// A set freed twice may have been replaced under its identifier by a set of
// another program or family: the second free must leave that set alone.
TEST_F(IpcTest, FreeingLeavesSetsThatAreNotThisFamilysAlone)
{
    // Another program's set, and a set marked as another family's (magic
    // 0x4b57, family pieces of an identifier that is not ours).
    int foreign = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    int otherFamily = semget(IPC_PRIVATE, 5, IPC_CREAT | 0600);
    ASSERT_GE(foreign, 0);
    ASSERT_GE(otherFamily, 0);
    unsigned short mark[5] = {0, 0x4b57, 12345, 1, 0};
    // On Linux the caller has to define this union itself for semctl calls that pass a value or an
    // array.
    union semun {
        int val;
        struct semid_ds *buf;
        unsigned short *array;
    } arg;
    arg.array = mark;
    // Writes all five values of the set in one call, so the array needs exactly one entry per
    // semaphore.
    ASSERT_EQ(semctl(otherFamily, 0, SETALL, arg), 0);
    for (int set : {foreign, otherFamily}) {
        CAVEipcFreeSema(&root_, set);
        EXPECT_TRUE(semaphoreExists(set)) << "set " << set << " was removed";
        // These sets were made with plain semget, so the test removes them itself instead of
        // leaving them to the fixture.
        semctl(set, 0, IPC_RMID);
    }

    // The counterpart: a free that refused every set would pass the loop above but fail here.
    CAVESema own = CAVEipcNewSema(&root_, 0);
    ASSERT_GT(own, 0);
    CAVEipcFreeSema(&root_, own);
    EXPECT_FALSE(semaphoreExists(own));
}

// ---------------------------------------------------------------------------
// Barriers

TEST_F(IpcTest, BarrierReleasesAllThreeOnlyWhenTheThirdArrives)
{
    CAVEBarrier b = CAVEipcNewBarrier(&root_);
    ASSERT_NE(b, nullptr);
    CAVESema go = CAVEipcNewSema(&root_, 0);
    int *passed = shared<int>();
    for (int i = 0; i < 3; i++)
        spawn([&, i] {
            if (i == 2)
                CAVEipcPSema(&root_, go);
            CAVEipcBarrier(&root_, b, 3);
            increment(passed);
            return true;
        });
    // Two children sleep in the barrier and the third is held back on its own semaphore. Nothing
    // moves in this state, so Count and passed can be read without a race.
    ASSERT_TRUE(waitUntil([&] { return waitersFor(b->ReleaseSema) == 2 && waitersFor(go) == 1; }));
    EXPECT_EQ(b->Count, 2);
    EXPECT_EQ(load(passed), 0);

    CAVEipcVSema(&root_, go);
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(load(passed), 3);
    EXPECT_EQ(b->Count, 0);
}

TEST_F(IpcTest, BarrierIsReusableAtOnceForManyRounds)
{
    constexpr int kRounds = 1000;
    constexpr int kProcesses = 4;
    CAVEBarrier b = CAVEipcNewBarrier(&root_);
    ASSERT_NE(b, nullptr);
    // One counter per round. Each process adds itself before entering the barrier, so on leaving
    // it must read 4. A smaller number means that it was let out before its round was complete.
    int *arrivals = shared<int>(kRounds);
    for (int i = 0; i < kProcesses; i++)
        spawn([&] {
            // A process counted into the wrong round would leave the barrier
            // before every process of its own round has arrived.
            for (int round = 0; round < kRounds; round++) {
                increment(&arrivals[round]);
                CAVEipcBarrier(&root_, b, kProcesses);
                if (load(&arrivals[round]) != kProcesses)
                    return false;
            }
            return true;
        });
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(b->Count, 0);
}

TEST_F(IpcTest, NextRoundWaitsUntilTheLastRoundHasLeft)
{
    CAVEBarrier b = CAVEipcNewBarrier(&root_);
    ASSERT_NE(b, nullptr);
    int *passed = shared<int>(2);
    // Counts a process after it leaves each round. The one-round helpers below are not counted, so
    // passed ends at 2 for both rounds although three processes take part in each.
    auto twoRounds = [&] {
        for (int round = 0; round < 2; round++) {
            CAVEipcBarrier(&root_, b, 3);
            increment(&passed[round]);
        }
        return true;
    };
    auto oneRound = [&] {
        CAVEipcBarrier(&root_, b, 3);
        return true;
    };
    spawn(twoRounds); // first in the queue, so released first
    ASSERT_TRUE(waitUntil([&] { return waitersFor(b->ReleaseSema) == 1; }));
    pid_t stopped = spawn(twoRounds);
    // Starting the second process only after the first is asleep fixes their order in the queue,
    // so the process that gets stopped is the one released second.
    ASSERT_TRUE(waitUntil([&] { return waitersFor(b->ReleaseSema) == 2; }));
    kill(stopped, SIGSTOP); // cannot leave: the release stalls half-way
    spawn(oneRound);

    // The first process leaves and comes back for the next round at once;
    // it must wait at the entry instead of joining the round being released.
    ASSERT_TRUE(waitUntil([&] { return load(&passed[0]) == 1 && waitersFor(b->EntryLock) == 1; }));
    // Count is already back to 0 while a process is still to leave. The early returner has not
    // been added to it, which shows that it waits at the entry lock.
    EXPECT_EQ(b->Count, 0);

    kill(stopped, SIGCONT);
    // Round one consisted of the first process, the stopped one and a helper. Round two needs a
    // third member again, and without this helper the other two would wait until their alarms.
    spawn(oneRound); // completes the second round
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(load(&passed[0]), 2);
    EXPECT_EQ(load(&passed[1]), 2);
}

TEST_F(IpcTest, BarrierForOneOrFewerReturnsAtOnce)
{
    CAVEBarrier b = CAVEipcNewBarrier(&root_);
    ASSERT_NE(b, nullptr);
    // Counts of 1, 0 and -3 and a null barrier must all return without waiting. The child also
    // checks that none of them left an arrival behind in Count.
    pid_t child = spawn([&] {
        for (int n : {1, 0, -3})
            CAVEipcBarrier(&root_, b, n);
        CAVEipcBarrier(&root_, nullptr, 2);
        return b->Count == 0;
    });
    EXPECT_TRUE(finishedCleanly(child));
}

TEST_F(IpcTest, BreakBarrierReleasesTheWaitersAndLeavesItUsable)
{
    CAVEBarrier b = CAVEipcNewBarrier(&root_);
    ASSERT_NE(b, nullptr);
    // Breaking an idle barrier must leave its resting state: no arrivals, no release token, and
    // both locks free at 1. A token left here would let a later process through too early.
    CAVEipcBreakBarrier(&root_, b); // no waiters
    EXPECT_EQ(b->Count, 0);
    EXPECT_EQ(CAVEipcSemaVal(&root_, b->ReleaseSema), 0);
    EXPECT_EQ(CAVEipcSemaVal(&root_, b->EntryLock), 1);
    EXPECT_EQ(CAVEipcSemaVal(&root_, b->ReleaseLock), 1);

    for (int i = 0; i < 2; i++)
        spawn([&] {
            CAVEipcBarrier(&root_, b, 3);
            return true;
        });
    // The barrier is set for three and no third process comes, so only the break can free these
    // two.
    ASSERT_TRUE(waitUntil([&] { return waitersFor(b->ReleaseSema) == 2; }));
    spawn([&] {
        CAVEipcBreakBarrier(&root_, b);
        return true;
    });
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(b->Count, 0);

    // A full round of two on the same barrier shows that the break left neither a stale count nor
    // a held lock.
    for (int i = 0; i < 2; i++)
        spawn([&] {
            CAVEipcBarrier(&root_, b, 2);
            return true;
        });
    EXPECT_TRUE(allFinishedCleanly());
}

// ---------------------------------------------------------------------------
// Read/write locks

TEST_F(IpcTest, ReadersShareAndAWriterWaitsForTheLastReader)
{
    CAVELOCK lock = CAVENewLock();
    ASSERT_NE(lock, nullptr);
    CAVESetReadLock(lock);
    pid_t reader = spawn([&] {
        CAVESetReadLock(lock);
        // The parent's read lock and the child's own make 2. Had the readers excluded each other,
        // the child would have blocked until its alarm.
        bool shared = lock->Readers == 2;
        CAVEUnsetReadLock(lock);
        return shared;
    });
    EXPECT_TRUE(finishedCleanly(reader));

    int *written = shared<int>();
    spawn([&] {
        CAVESetWriteLock(lock);
        store(written, 1);
        CAVEUnsetWriteLock(lock);
        return true;
    });
    // The writer sleeps on the semaphore that the readers hold together. The child's earlier unset
    // took Readers from 2 to 1 and must not have released it; the parent's unset, the last, does.
    ASSERT_TRUE(waitUntil([&] { return waitersFor(lock->WriteLock) == 1; }));
    EXPECT_EQ(load(written), 0);
    CAVEUnsetReadLock(lock);
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(load(written), 1);
    EXPECT_EQ(lock->Readers, 0);

    CAVEFreeLock(lock);
    EXPECT_FALSE(semaphoreExists(lock->Guard));
    EXPECT_FALSE(semaphoreExists(lock->WriteLock));
    CAVEFreeLock(nullptr);
}

TEST_F(IpcTest, AWriterExcludesReaders)
{
    CAVELOCK lock = CAVENewLock();
    ASSERT_NE(lock, nullptr);
    CAVESetWriteLock(lock);
    // Must change nothing: taking Readers below 0 would upset later counting, and releasing
    // WriteLock would let others in while the writer still holds it.
    CAVEUnsetReadLock(lock); // stray: there is no reader to let go
    EXPECT_EQ(CAVEipcSemaVal(&root_, lock->WriteLock), 0);
    EXPECT_EQ(lock->Readers, 0);

    int *read = shared<int>();
    spawn([&] {
        CAVESetReadLock(lock);
        store(read, 1);
        CAVEUnsetReadLock(lock);
        return true;
    });
    // The first reader needs the same semaphore as a writer, so it sleeps here until the writer
    // lets go. Being also the last reader it gives the unit back, hence the 1 at the end.
    ASSERT_TRUE(waitUntil([&] { return waitersFor(lock->WriteLock) == 1; }));
    EXPECT_EQ(load(read), 0);
    CAVEUnsetWriteLock(lock);
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(load(read), 1);
    EXPECT_EQ(CAVEipcSemaVal(&root_, lock->WriteLock), 1);
}

// ---------------------------------------------------------------------------
// Shared heaps

TEST_F(IpcTest, HeapOf1024BytesServesFirstFit)
{
    void *heap = CAVEUserSharedMemory(1024);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{1024 - kHeapOverhead});

    char *p = static_cast<char *>(CAVEArenaMalloc(5, heap));
    EXPECT_EQ(p, static_cast<char *>(heap) + kHeapOverhead);
    ASSERT_NE(usedBlocks(heap), nullptr);
    // Requests are rounded up to a multiple of 8, so 5 bytes take a block of 8.
    EXPECT_EQ(usedBlocks(heap)->Size, 8u);
    EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{944});

    // The free block holds 944 bytes, fewer than asked for. The request fails as a whole and the
    // free list stays as it was.
    EXPECT_EQ(CAVEArenaMalloc(950, heap), nullptr);
    EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{944});
    CAVEDeleteUserSharedMemory(heap);
}

TEST_F(IpcTest, HeapSplitsABlockOnlyWhenTheRestCanHoldOne)
{
    struct Case {
        size_t freeSize;
        size_t usedSize;
        std::vector<size_t> freeAfter;
    };
    // Both cases ask for 8 bytes. From 64, a split would leave 64 - 8 - 24 = 32, too little for a
    // block of its own, so the caller gets all 64. From 72 it leaves 40, which becomes a new free
    // block.
    const Case cases[] = {
        {64, 64, {}},   // handed out whole
        {72, 8, {40}},  // split
    };
    for (const Case &c : cases) {
        // Adding the overhead gives a heap whose single free block has exactly the wanted size,
        // for example 64 + 48 = 112.
        void *heap = CAVEUserSharedMemory(static_cast<int>(c.freeSize + kHeapOverhead));
        ASSERT_NE(heap, nullptr);
        ASSERT_EQ(freeBlockSizes(heap), std::vector<size_t>{c.freeSize});
        EXPECT_NE(CAVEArenaMalloc(8, heap), nullptr);
        EXPECT_EQ(usedBlocks(heap)->Size, c.usedSize) << "free block " << c.freeSize;
        EXPECT_EQ(freeBlockSizes(heap), c.freeAfter) << "free block " << c.freeSize;
        CAVEDeleteUserSharedMemory(heap);
    }
}

TEST_F(IpcTest, FreeingThreeBlocksInAnyOrderMergesBackToOneBlock)
{
    constexpr int kHeapSize = 1024;
    const unsigned sizes[] = {5, 40, 100};
    // Must start sorted, because next_permutation stops after the last order in ascending
    // sequence. From 0, 1, 2 it goes through all six.
    int order[] = {0, 1, 2};
    void *heap = CAVEUserSharedMemory(kHeapSize);
    ASSERT_NE(heap, nullptr);
    do {
        void *blocks[3];
        for (int i = 0; i < 3; i++) {
            blocks[i] = CAVEArenaMalloc(sizes[i], heap);
            ASSERT_NE(blocks[i], nullptr);
            // Fills every byte asked for. A block smaller than its request would have a
            // neighbour's header overwritten, and the merge below would then fail.
            memset(blocks[i], 0x5A, sizes[i]);
        }
        for (int i : order)
            CAVEArenaFree(blocks[i], heap);
        // The same heap serves the next order, so each pass has to end with the single block of
        // 976 bytes it began with.
        EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{kHeapSize - kHeapOverhead})
            << "order " << order[0] << order[1] << order[2];
        EXPECT_EQ(usedBlocks(heap), nullptr);
    } while (std::next_permutation(order, order + 3));
    CAVEDeleteUserSharedMemory(heap);
}

TEST_F(IpcTest, HeapIgnoresFreesOfBlocksItDidNotHandOut)
{
    void *heap = CAVEUserSharedMemory(1024);
    ASSERT_NE(heap, nullptr);
    void *a = CAVEArenaMalloc(16, heap);
    void *b = CAVEArenaMalloc(16, heap);
    CAVEArenaFree(a, heap);
    // The free list now holds a's 16 bytes and the untouched rest of 976 - 2 * (16 + 24) = 896.
    // They cannot merge while b lies between them.
    std::vector<size_t> afterFirstFree = freeBlockSizes(heap);
    CAVEArenaFree(a, heap); // twice
    long local[8] = {};
    // Points into the middle of the array, so a look at the 24 bytes where a header would lie
    // still reads valid memory.
    CAVEArenaFree(&local[4], heap); // foreign
    CAVEArenaFree(nullptr, heap);
    EXPECT_EQ(freeBlockSizes(heap), afterFirstFree);
    CAVEArenaFree(b, heap);
    EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{1024 - kHeapOverhead});
    CAVEDeleteUserSharedMemory(heap);
}

TEST_F(IpcTest, TooSmallOrNegativeHeaps)
{
    // Forty bytes are fewer than the 48 of overhead. The heap exists but has no free block, so
    // even one byte is refused.
    void *tiny = CAVEUserSharedMemory(40);
    ASSERT_NE(tiny, nullptr);
    EXPECT_TRUE(freeBlockSizes(tiny).empty());
    EXPECT_EQ(CAVEArenaMalloc(1, tiny), nullptr);
    CAVEDeleteUserSharedMemory(tiny);
    // An empty heap still gets a segment large enough for its arena header.
    void *empty = CAVEUserSharedMemory(0);
    ASSERT_NE(empty, nullptr);
    struct shmid_ds info;
    int shmId = static_cast<int>(*reinterpret_cast<intptr_t *>(static_cast<char *>(empty) - CAVE_HEAP_WORD));
    ASSERT_EQ(shmctl(shmId, IPC_STAT, &info), 0);
    // The segment has to hold the word with its identifier and the arena header, even when the
    // caller asked for no space at all.
    EXPECT_GE(info.shm_segsz, CAVE_HEAP_WORD + sizeof(CAVE_HEAP_ST));
    EXPECT_EQ(CAVEArenaMalloc(1, empty), nullptr);
    CAVEDeleteUserSharedMemory(empty);
    EXPECT_EQ(CAVEUserSharedMemory(-1), nullptr);
    EXPECT_EQ(CAVEArenaMalloc(8, nullptr), nullptr);
}

TEST_F(IpcTest, HeapIsSharedAndSerialisedAcrossProcesses)
{
    constexpr int kHeapSize = 65536;
    constexpr int kProcesses = 2;
    constexpr int kIterations = 2000;
    void *heap = CAVEUserSharedMemory(kHeapSize);
    ASSERT_NE(heap, nullptr);
    for (int id = 1; id <= kProcesses; id++)
        spawn([&, id] {
            for (int i = 0; i < kIterations; i++) {
                // Sizes run from 8 to 207 and change each time, for example 45 for i = 1 and 30
                // for i = 6, so blocks are split and merged in many ways. Each process holds one
                // block at a time, so a null result cannot mean that the heap is full.
                unsigned size = 8 + (i * 37) % 200;
                auto *p = static_cast<unsigned char *>(CAVEArenaMalloc(size, heap));
                if (!p)
                    return false;
                memset(p, id, size);
                // The two processes write different values, 1 and 2. A block given to both at once
                // can therefore show the other's bytes here.
                if (std::count(p, p + size, id) != static_cast<long>(size))
                    return false;
                CAVEArenaFree(p, heap);
            }
            return true;
        });
    EXPECT_TRUE(allFinishedCleanly());
    EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{kHeapSize - kHeapOverhead});
    CAVEDeleteUserSharedMemory(heap);
}

TEST_F(IpcTest, CAVEMallocUsesTheHeapSizeOption)
{
    // The option is global and the test overwrites it, so the value is put back at the end.
    const int saved = CAVEOptions[0];
    struct Case {
        int option;
        int heapSize;
    };
    for (Case c : {Case{-1, 8388608}, Case{4096, 4096}}) {
        // Has to be set before CAVEMallocInit, which takes the heap's size from it. A value of -1
        // selects the default of 8388608 bytes.
        CAVEOptions[0] = c.option;
        CAVEMallocInit(&root_);
        ASSERT_NE(root_.Malloc, nullptr);
        EXPECT_EQ(root_.Malloc->Size, c.heapSize);
        EXPECT_EQ(CAVEOptions[0], c.heapSize); // a negative option stays replaced
        void *heap = root_.Malloc->Heap;
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{c.heapSize - kHeapOverhead});
        void *p = CAVEMalloc(100);
        EXPECT_EQ(p, static_cast<char *>(heap) + kHeapOverhead);
        EXPECT_EQ(CAVEMalloc(-1), nullptr);
        CAVEFree(p);
        EXPECT_EQ(freeBlockSizes(heap), std::vector<size_t>{c.heapSize - kHeapOverhead});
        CAVEMallocCleanup(&root_);
        EXPECT_EQ(root_.Malloc, nullptr);
        EXPECT_EQ(CAVEMalloc(8), nullptr);
    }
    CAVEOptions[0] = saved;
}

// ---------------------------------------------------------------------------
// Ownership registry

TEST_F(IpcTest, RemoveAllRemovesTheSemaphoresOfEveryProcess)
{
    int *childSemas = shared<int>(2);
    std::vector<int> semas = {CAVEipcNewSema(&root_, 0), CAVEipcNewLock(&root_)};
    CAVEBarrier b = CAVEipcNewBarrier(&root_);
    CAVELOCK rw = CAVENewLock();
    ASSERT_NE(b, nullptr);
    ASSERT_NE(rw, nullptr);
    semas.insert(semas.end(), {b->EntryLock, b->ReleaseSema, b->ReleaseLock, rw->Guard, rw->WriteLock});

    pid_t killed = spawn([&] {
        childSemas[0] = CAVEipcNewSema(&root_, 0);
        // Stored last and atomically: when the parent sees it non-zero, the plain write to
        // childSemas[0] is visible as well.
        store(&childSemas[1], CAVEipcNewLock(&root_));
        pause();
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return load(&childSemas[1]) != 0; }));
    // Semaphore sets outlive the process that made them, so killing the creator leaves two sets
    // that only the shared registry can still name.
    kill(killed, SIGKILL);
    finishedCleanly(killed);
    semas.insert(semas.end(), {childSemas[0], childSemas[1]});

    // Checks that every set exists beforehand; otherwise a set that was missing all along would
    // pass as removed.
    for (int sema : semas)
        ASSERT_TRUE(semaphoreExists(sema)) << sema;
    CAVEipcRemoveAll();
    for (int sema : semas)
        EXPECT_FALSE(semaphoreExists(sema)) << sema;
    for (int sema : semas)
        CAVEipcFreeSema(&root_, sema); // survivors of a failure
}

// The registry once held 512 sets: an application with a few hundred
// read/write locks left every set beyond those behind.
TEST_F(IpcTest, RemoveAllRemovesEverySetOfManyReadWriteLocks)
{
    std::vector<int> semas;
    // Each lock has two sets, so 300 locks make 600, and the one made after the loop brings the
    // list to 602.
    for (int i = 0; i < 300; i++) {
        CAVELOCK lock = CAVENewLock();
        ASSERT_NE(lock, nullptr) << "lock " << i;
        semas.insert(semas.end(), {lock->Guard, lock->WriteLock});
    }
    CAVEFreeLock(CAVENewLock()); // a freed slot is simply reused
    CAVELOCK last = CAVENewLock();
    ASSERT_NE(last, nullptr);
    semas.insert(semas.end(), {last->Guard, last->WriteLock});

    CAVEipcRemoveAll();
    EXPECT_EQ(std::count_if(semas.begin(), semas.end(), semaphoreExists), 0);
    for (int sema : semas)
        CAVEipcFreeSema(&root_, sema); // survivors of a failure
}

// The registry has room for as many sets as the system allowed at the
// start.  Should the limit be raised later, a set beyond the registry is
// refused rather than left unowned.  The limit is changed in an IPC
// namespace of a child of the test's own.
TEST(IpcRegistry, ASetTheRegistryCannotHoldIsNotMade)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The parent waits for this child without a deadline of its own, so the alarm is what
        // keeps the test from hanging.
        alarm(kDeadlineSeconds);
        auto setLimit = [](const char *limits) {
            FILE *f = fopen("/proc/sys/kernel/sem", "w");
            bool written = f && fputs(limits, f) >= 0;
            // fputs only fills the buffer; the write reaches the kernel at fclose, so a refused
            // limit shows up in its result.
            return f && fclose(f) == 0 && written;
        };
        // The fourth number is the largest number of semaphore sets, here 3. Exit code 77 tells
        // the parent to skip the test, since a new namespace or a change of the limit needs rights
        // the user may lack.
        if (unshare(CLONE_NEWIPC) != 0 || !setLimit("250 32000 32 3"))
            _exit(77);
        CAVE_ROOT_ST root{};
        CAVEipcInit(&root, 4096); // the family's own set takes the first slot
        bool made = CAVEipcNewSema(&root, 0) > 0 && CAVEipcNewLock(&root) > 0;
        // The kernel would now allow 100 sets, so a refusal of the next one can come only from the
        // registry, whose three slots are taken by the family's set, the semaphore and the lock.
        if (!setLimit("250 32000 32 100"))
            _exit(77);
        bool refused = CAVEipcNewSema(&root, 0) == 0;
        FILE *table = fopen("/proc/sysvipc/sem", "r");
        int lines = 0;
        for (int c; table && (c = fgetc(table)) != EOF;)
            lines += c == '\n';
        // The table has a heading and one line per set, so four lines mean the three sets made. A
        // fifth would be a set that was created and then left behind by the refused call.
        _exit(made && refused && lines == 1 + 3 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "IPC namespaces are not available";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Segments and semaphore sets are readable and writable by their user only:
// the arena holds process ids and addresses, and anybody who could set a
// semaphore could freeze the family.
TEST_F(IpcTest, EveryObjectIsPrivateToItsUser)
{
    void *heap = CAVEUserSharedMemory(1024);
    ASSERT_NE(heap, nullptr);
    int heapSegment = static_cast<int>(*reinterpret_cast<intptr_t *>(static_cast<char *>(heap) - CAVE_HEAP_WORD));
    struct {
        const char *what;
        int id;
        bool segment;
    } objects[] = {{"IPC arena", root_.Ipc->ShmId, true},
                   {"user heap", heapSegment, true},
                   {"semaphore", CAVEipcNewSema(&root_, 0), false},
                   {"lock", CAVEipcNewLock(&root_), false}};
    for (const auto &object : objects) {
        unsigned mode = 0;
        if (object.segment) {
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(object.id, IPC_STAT, &ds), 0) << object.what;
            // The mask keeps the permission bits and drops flags such as the removal mark, which
            // shares this field.
            mode = ds.shm_perm.mode & 0777;
        } else {
            struct semid_ds ds;
            ASSERT_EQ(semctl(object.id, 0, IPC_STAT, &ds), 0) << object.what;
            mode = ds.sem_perm.mode & 0777;
        }
        EXPECT_EQ(mode, 0600u) << object.what;
    }
    CAVEDeleteUserSharedMemory(heap);
}

// A family lives while any member does: its sets carry the family's
// identity, and the liveness count falls to 0 only when the last member,
// however it ends, is gone.
TEST_F(IpcTest, SetsBelongToTheFamilyWhileAnyMemberLives)
{
    CAVESema sema = CAVEipcNewSema(&root_, 0);
    int family = CAVEipcFamilyOf(sema);
    // The family is itself a semaphore set, and asking for its family gives the same identifier.
    // Its first semaphore holds the number of living members, 1 at this point.
    ASSERT_GT(family, 0);
    EXPECT_EQ(CAVEipcFamilyOf(family), family);
    EXPECT_EQ(CAVEipcFamilyCreator(family), getpid());
    EXPECT_EQ(semctl(family, 0, GETVAL), 1);

    int *joined = shared<int>();
    pid_t member = spawn([&] {
        // Failure is stored as -1, so the parent's wait ends at once and the next check reports
        // it, rather than the wait running into its deadline.
        store(joined, CAVEipcJoinFamily() == 0 ? 1 : -1);
        pause();
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return load(joined) != 0; }));
    EXPECT_EQ(load(joined), 1);
    EXPECT_EQ(semctl(family, 0, GETVAL), 2);
    // The member gets no chance to sign off, so the count can fall back to 1 only through the
    // kernel undoing its share at exit.
    kill(member, SIGKILL);
    finishedCleanly(member);
    EXPECT_EQ(semctl(family, 0, GETVAL), 1) << "a killed member's share is taken back";

    // While this process lives, another start must not take the sets.
    CAVEipcReclaimLeftovers();
    EXPECT_TRUE(semaphoreExists(sema));
    EXPECT_TRUE(semaphoreExists(family));
}

} // namespace
