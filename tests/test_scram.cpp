// Reflective memory in software: the segment table, its fatal errors, the
// keyed area shared by families and removed by the last, the lock across
// processes, the allocator, and the cluster transport between nodes that
// are separate families meeting in one keyed area.
#include "cave/cave.distrib.h"
#include "cave/cave.root.h"
#include "cave/cave.scram.h"
#include "harness/child.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <ostream>
#include <sched.h>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDeadlineSeconds = 30; // a broken wait fails the test, never hangs it

// An empty home for every node's configuration, made by the test program
// (the nodes are its children and end without destructors).
harness::TempDir home;

// Configuration of every node: defaults, no walls, then the test's lines.
void configure(const std::vector<std::string> &lines)
{
    setenv("CAVE_HOME", home.path().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    static std::vector<std::string> kept;
    kept = lines;
    kept.insert(kept.begin(), "walls");
    static std::vector<char *> appdefaults;
    appdefaults.clear();
    for (std::string &line : kept)
        appdefaults.push_back(&line[0]);
    appdefaults.push_back(nullptr);
    CAVEConfigure(nullptr, nullptr, appdefaults.data());
}

// Ends a node's family the way CAVEHalt does for this module, then removes
// the family's semaphores.
void closeNode()
{
    CAVEScramClose(CAVEptr);
    CAVEReleaseFamily();
}

char *memoryBase()
{
    return static_cast<char *>(CAVEScramnetVMem(CAVEptr));
}

bool keyExists(int key)
{
    return shmget(key, 0, 0) >= 0;
}

std::string keyLine(int key)
{
    return "simscramnetkey " + std::to_string(key);
}

// Memory that the test and the processes it forks share, without any
// System V object of its own.
template <typename T> T *sharedPage()
{
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

int load(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

void add(int *p, int n)
{
    __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST);
}

// Processes the test forks; each exits with its body's result and is killed
// when the test ends early.
class Processes {
public:
    ~Processes()
    {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t start(const std::function<int()> &body)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(kDeadlineSeconds);
            _exit(body());
        }
        pids_.push_back(pid);
        return pid;
    }
    // Wait statuses of all processes in start order; -1 for one that did not
    // end in time (it is killed).
    std::vector<int> finish()
    {
        std::vector<int> statuses;
        for (pid_t pid : pids_) {
            int status = -1;
            bool ended = harness::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kDeadlineSeconds);
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                status = -1;
            }
            statuses.push_back(status);
        }
        pids_.clear();
        return statuses;
    }

private:
    std::vector<pid_t> pids_;
};

bool exitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A body run in a child whose standard error is captured: its exit status
// and what it printed.
struct Captured {
    int status = -1;
    std::string errors;
};

Captured runCapturingErrors(const std::function<int()> &body)
{
    char path[] = "/tmp/kavrel-scram-XXXXXX";
    int fd = mkstemp(path);
    Captured run;
    if (fd < 0)
        return run;
    Processes child;
    child.start([&] {
        dup2(fd, STDERR_FILENO);
        return body();
    });
    run.status = child.finish()[0];
    // A body that ended the process at once left its family's semaphores,
    // as any family killed whole does; the framework's own reclamation
    // removes them.
    CAVEipcReclaimLeftovers();
    char buffer[4096];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    run.errors.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    close(fd);
    unlink(path);
    return run;
}

// ---------------------------------------------------------------------------
// Segment table

TEST(ScramSegments, AreFoundByIdAndHandedOutOneAfterAnother)
{
    harness::ChildRun run = harness::runInChild([](const harness::Report &report) {
        configure({"scramnetprefix 2"});
        int created[3] = {-1, -1, -1};
        char *first = static_cast<char *>(CAVEScramAlloc(CAVEptr, 1, 10, &created[0]));
        char *again = static_cast<char *>(CAVEScramAlloc(CAVEptr, 1, 8, &created[1]));
        char *second = static_cast<char *>(CAVEScramAlloc(CAVEptr, 2, 4, &created[2]));
        const CAVE_SCRAM_SEGMENT_ST &entry = CAVEptr->ScramnetMalloc->Table[0];
        char line[256];
        snprintf(line, sizeof line, "%td %d %td %d %td %d key %u size %u users %d", first - memoryBase(),
                 created[0], again - memoryBase(), created[1], second - memoryBase(), created[2], entry.Key,
                 entry.Size, CAVEptr->ScramnetMalloc->Header->Users);
        report(line);
        closeNode();
    });
    ASSERT_TRUE(run.completed()) << run.failure();
    // Id 1 of 10 bytes takes 12 bytes at the start of the data; with prefix
    // 2 its key is 2 << 16 | 1.
    EXPECT_EQ(run.result, "400 1 400 0 412 1 key 131073 size 12 users 1");
}

struct FatalCase {
    const char *name;
    std::vector<std::string> lines;
    std::function<void()> calls;
    const char *message;
};

void allocateMany(int count, int size)
{
    for (int id = 1; id <= count; id++)
        CAVEScramAlloc(CAVEptr, id, size, nullptr);
}

void PrintTo(const FatalCase &c, std::ostream *out)
{
    *out << c.name;
}

class ScramFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(ScramFatal, PrintsItsMessageAndEndsWithStatus1)
{
    const FatalCase &c = GetParam();
    Captured run = runCapturingErrors([&] {
        configure(c.lines);
        c.calls();
        return 0; // not reached when the call is fatal
    });
    EXPECT_TRUE(exitedWith(run.status, 1)) << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScramFatal,
    ::testing::Values(
        FatalCase{"TooSmall", {},
                  [] {
                      allocateMany(1, 10);
                      CAVEScramAlloc(CAVEptr, 1, 16, nullptr);
                  },
                  "CAVE ERROR (CAVEScramAlloc): Memory segment already allocated for ID 1 is too small\n"},
        FatalCase{"TooSmallWithPrefix", {"scramnetprefix 2"},
                  [] {
                      allocateMany(1, 10);
                      CAVEScramAlloc(CAVEptr, 1, 16, nullptr);
                  },
                  "CAVE ERROR (CAVEScramAlloc): Memory segment already allocated for ID 131073 is too small\n"},
        FatalCase{"OutOfMemory", {"scramnetmemsize 1024"}, [] { allocateMany(2, 316); },
                  "CAVE ERROR (CAVEScramAlloc): Not enough memory for ID 2\n"},
        FatalCase{"NegativeSize", {}, [] { CAVEScramAlloc(CAVEptr, 5, -4, nullptr); },
                  "CAVE ERROR (CAVEScramAlloc): Not enough memory for ID 5\n"},
        FatalCase{"TableFull", {}, [] { allocateMany(33, 4); },
                  "CAVE ERROR (CAVEScramAlloc): Could not allocate space for segment ID 33\n"},
        FatalCase{"AreaSmallerThanItsHeader", {"scramnetmemsize 100"}, [] { CAVEScramAlloc(CAVEptr, 1, 4, nullptr); },
                  "CAVE ERROR (CAVEScramInit): scramnetmemsize 100 is smaller than the 400 bytes"},
        FatalCase{"NotInitialised", {},
                  [] {
                      CAVE_ROOT_ST bare{};
                      CAVEScramAlloc(&bare, 1, 4, nullptr);
                  },
                  "CAVE ERROR (CAVEScramAlloc): Scramnet not initialized\n"}),
    [](const ::testing::TestParamInfo<FatalCase> &info) { return std::string(info.param.name); });

TEST(ScramSegments, AFatalAllocationRemovesTheKeyedArea)
{
    int key = harness::unusedSegmentKey();
    Captured run = runCapturingErrors([&] {
        configure({keyLine(key)});
        CAVEScramAlloc(CAVEptr, 1, 10, nullptr);
        CAVEScramAlloc(CAVEptr, 1, 16, nullptr);
        return 0;
    });
    EXPECT_TRUE(exitedWith(run.status, 1)) << run.errors;
    EXPECT_NE(run.errors.find("is too small"), std::string::npos) << run.errors;
    EXPECT_FALSE(keyExists(key));
}

// An area of exactly header, table and two 312-byte segments is full, not
// overfull: the boundary of the out-of-memory check.
TEST(ScramSegments, TheLastByteOfTheAreaCanBeAllocated)
{
    harness::ChildRun run = harness::runInChild([](const harness::Report &report) {
        configure({"scramnetmemsize 1024"});
        char *a = static_cast<char *>(CAVEScramAlloc(CAVEptr, 1, 312, nullptr));
        char *b = static_cast<char *>(CAVEScramAlloc(CAVEptr, 2, 312, nullptr));
        report(std::to_string(a - memoryBase()) + " " + std::to_string(b - memoryBase()));
        closeNode();
    });
    ASSERT_TRUE(run.completed()) << run.failure();
    EXPECT_EQ(run.result, "400 712");
}

// ---------------------------------------------------------------------------
// Keyed area

struct Handshake {
    int step = 0;
    int value = 0;
};

TEST(ScramKeyedArea, IsPrivateSharedByTwoFamiliesAndRemovedAfterTheLastCloses)
{
    int key = harness::unusedSegmentKey();
    auto *h = sharedPage<Handshake>();
    ASSERT_NE(h, nullptr);
    Processes families;
    families.start([&] {
        configure({keyLine(key)});
        int created = -1;
        int *word = static_cast<int *>(CAVEScramAlloc(CAVEptr, 7, 4, &created));
        *word = 4711;
        h->value = CAVEptr->ScramnetMalloc->Created * 10 + created;
        add(&h->step, 1); // 1: area made
        if (!harness::eventually([&] { return load(&h->step) == 2; }, 20))
            return 2;
        closeNode();
        add(&h->step, 1); // 3: first family gone
        return 0;
    });
    ASSERT_TRUE(harness::eventually([&] { return load(&h->step) == 1; }, 20));
    EXPECT_EQ(h->value, 11) << "the first family creates the segment and the segment id";

    int shmId = shmget(key, 0, 0);
    ASSERT_GE(shmId, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmId, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, 131072u + 16u);

    families.start([&] {
        configure({keyLine(key)});
        int created = -1;
        int *word = static_cast<int *>(CAVEScramAlloc(CAVEptr, 7, 4, &created));
        int seen = *word;
        int users = CAVEptr->ScramnetMalloc->Header->Users;
        add(&h->step, 1); // 2: second family in
        if (!harness::eventually([&] { return load(&h->step) == 3; }, 20))
            return 2;
        bool survives = keyExists(key);
        closeNode();
        return created == 0 && seen == 4711 && users == 2 && !CAVEptr->ScramnetMalloc && survives ? 0 : 1;
    });
    std::vector<int> statuses = families.finish();
    EXPECT_TRUE(exitedWith(statuses[0], 0));
    EXPECT_TRUE(exitedWith(statuses[1], 0)) << "the second family finds the segment and it outlives the first";
    EXPECT_FALSE(keyExists(key));
}

// A segment under the key that is not ours to use is refused with the key
// and the reason; it stays as it was.
struct ForeignSegment {
    const char *name;
    size_t size;
    int mode;
    uid_t owner; // 0: this user
    const char *reason;
};

void PrintTo(const ForeignSegment &c, std::ostream *out)
{
    *out << c.name;
}

class ScramForeignSegment : public ::testing::TestWithParam<ForeignSegment> {};

TEST_P(ScramForeignSegment, IsRefused)
{
    const ForeignSegment &c = GetParam();
    int key = harness::unusedSegmentKey();
    int shmId = shmget(key, c.size, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_GE(shmId, 0);
    if (c.owner) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(shmId, IPC_STAT, &ds), 0);
        ds.shm_perm.uid = c.owner;
        ASSERT_EQ(shmctl(shmId, IPC_SET, &ds), 0);
    }
    Captured run = runCapturingErrors([&] {
        configure({keyLine(key)});
        return 0;
    });
    bool kept = shmget(key, 0, 0) == shmId;
    shmctl(shmId, IPC_RMID, nullptr);
    EXPECT_TRUE(exitedWith(run.status, 1)) << run.errors;
    std::string expected = "CAVE ERROR (CAVESimScramOpen): the segment of key " + std::to_string(key) + " " + c.reason;
    EXPECT_NE(run.errors.find(expected), std::string::npos) << run.errors;
    EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScramForeignSegment,
                         ::testing::Values(ForeignSegment{"WrongSize", 4096, 0600, 0, "has the wrong size"},
                                           ForeignSegment{"OpenToOthers", 131088, 0666, 0, "is open to other users"},
                                           ForeignSegment{"OtherOwner", 131088, 0600, 65534,
                                                          "belongs to another user"}),
                         [](const ::testing::TestParamInfo<ForeignSegment> &info) {
                             return std::string(info.param.name);
                         });

// A family killed whole leaves its keyed segment with nobody attached; the
// next family replaces it with a fresh area instead of joining the dead.
TEST(ScramKeyedArea, OfAFamilyKilledWholeIsReplacedByTheNextOpen)
{
    int key = harness::unusedSegmentKey();
    auto *h = sharedPage<Handshake>();
    ASSERT_NE(h, nullptr);
    Processes killed;
    pid_t pid = killed.start([&] {
        configure({keyLine(key)});
        CAVEScramAlloc(CAVEptr, 9, 4, nullptr);
        add(&h->step, 1);
        pause();
        return 0;
    });
    ASSERT_TRUE(harness::eventually([&] { return load(&h->step) == 1; }, 20));
    kill(pid, SIGKILL);
    killed.finish();
    int dead = shmget(key, 0, 0);
    ASSERT_GE(dead, 0) << "nothing ran to remove it";

    harness::ChildRun next = harness::runInChild([&](const harness::Report &report) {
        configure({keyLine(key)});
        int created = -1;
        CAVEScramAlloc(CAVEptr, 9, 4, &created);
        report(std::to_string(CAVEptr->ScramnetMalloc->Created) + " " + std::to_string(created) + " " +
               std::to_string(CAVEptr->ScramnetMalloc->Header->Users) + " " +
               std::to_string(shmget(key, 0, 0) != dead));
        closeNode();
    });
    ASSERT_TRUE(next.completed()) << next.failure();
    EXPECT_EQ(next.result, "1 1 1 1");
    EXPECT_FALSE(keyExists(key));
}

// The framework's own ways out: a run of a real application with a keyed
// area (set on its command line) leaves neither the area nor any other
// object, however it ends.
struct KeyedExit {
    const char *name;
    const char *mode;
    int signal;
};

void PrintTo(const KeyedExit &c, std::ostream *out)
{
    *out << c.name;
}

class ScramKeyedExit : public ::testing::TestWithParam<KeyedExit> {};

TEST_P(ScramKeyedExit, LeavesNothing)
{
    const KeyedExit &c = GetParam();
    int key = harness::unusedSegmentKey();
    harness::TempDir home;
    harness::FamilyRun run({harness::programPath("family_app"), c.mode, "-simscramnetkey", std::to_string(key)},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    // A run that ends by itself may be gone already; one that waits shows
    // that the option reached the framework.
    if (c.signal) {
        EXPECT_TRUE(keyExists(key));
        run.signal(c.signal);
    }
    ASSERT_NE(run.waitExit(20), -1) << run.output();
    EXPECT_EQ(run.leftovers(5.0), "") << run.output();
    EXPECT_TRUE(harness::eventually([&] { return !keyExists(key); }, 5.0)) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Ways, ScramKeyedExit,
                         ::testing::Values(KeyedExit{"Exit", "exit", 0}, KeyedExit{"Return", "return", 0},
                                           KeyedExit{"Terminated", "wait", SIGTERM},
                                           KeyedExit{"ApplicationKilled", "wait", SIGKILL}),
                         [](const ::testing::TestParamInfo<KeyedExit> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Lock

TEST(ScramLock, ExcludesEveryOtherProcess)
{
    constexpr int kProcesses = 4;
    constexpr int kRounds = 3000;
    harness::ChildRun run = harness::runInChild([](const harness::Report &report) {
        configure({});
        auto *words = static_cast<int32_t *>(CAVEScramAlloc(CAVEptr, 3, 8, nullptr));
        int32_t *lock = &words[0];
        volatile int32_t *counter = &words[1];
        Processes workers;
        for (int p = 0; p < kProcesses; p++)
            workers.start([&] {
                for (int i = 0; i < kRounds; i++) {
                    if (!CAVEScramSetLock(CAVEptr, lock))
                        return 1;
                    int32_t value = *counter;
                    if (i % 16 == 0)
                        sched_yield(); // invites another process into a lock that would let it in
                    *counter = value + 1;
                    CAVEScramUnsetLock(CAVEptr, lock);
                }
                return 0;
            });
        int failed = 0;
        for (int status : workers.finish())
            failed += !exitedWith(status, 0);
        report(std::to_string(failed) + " " + std::to_string(*counter) + " " + std::to_string(*lock));
        closeNode();
    });
    ASSERT_TRUE(run.completed()) << run.failure();
    EXPECT_EQ(run.result, "0 " + std::to_string(kProcesses * kRounds) + " 0");
}

TEST(ScramLock, WaitingGivesUpWhenTheFamilyQuits)
{
    harness::ChildRun run = harness::runInChild([](const harness::Report &report) {
        configure({});
        CAVE_SCRAM_HEADER_ST *header = CAVEptr->ScramnetMalloc->Header;
        header->Lock = 12345; // held by a process that died
        Processes quitter;
        quitter.start([] {
            usleep(200000);
            CAVESync->Quit = 1;
            return 0;
        });
        int locked = CAVEScramLock(CAVEptr);
        void *segment = CAVEScramAlloc(CAVEptr, 1, 4, nullptr);
        quitter.finish();
        report(std::to_string(locked) + " " + std::to_string(segment == nullptr) + " " +
               std::to_string(header->Lock));
        closeNode();
    });
    ASSERT_TRUE(run.completed()) << run.failure();
    EXPECT_EQ(run.result, "0 1 12345");
}

// ---------------------------------------------------------------------------
// Allocator

// One step of an allocator script: allocate `size` bytes into slot `slot`,
// or (size 0) free the block in slot `slot`.
struct Step {
    int slot;
    int size;
};

struct AllocatorCase {
    const char *name;
    int arena;
    std::vector<Step> steps;
    std::string offsets;    // offset of each allocation in the segment, -1 for none
    std::string freeBlocks; // the free list afterwards: offset+size ...
};

std::string describeFreeList(const CAVE_SCRAM_ALLOCATOR_ST *a)
{
    std::string text;
    for (const CAVE_SCRAM_BLOCK_ST *b = a->FreeList; b; b = b->Next)
        text += (text.empty() ? "" : " ") + std::to_string(b->Address - a->Segment) + "+" + std::to_string(b->Size);
    return text;
}

void PrintTo(const AllocatorCase &c, std::ostream *out)
{
    *out << c.name;
}

class ScramAllocator : public ::testing::TestWithParam<AllocatorCase> {};

TEST_P(ScramAllocator, FirstFitSplitAndMerge)
{
    const AllocatorCase &c = GetParam();
    harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
        CAVESetOption(CAVE_SCRAMNET_ARENASIZE, c.arena);
        configure({});
        CAVE_SCRAM_ALLOCATOR_ST *a = CAVEptr->ScramnetMalloc->Allocator;
        void *slots[8] = {};
        std::string offsets;
        for (const Step &step : c.steps) {
            if (step.size == 0) {
                CAVEScramnetFree(slots[step.slot]);
                continue;
            }
            slots[step.slot] = CAVEScramnetMalloc(step.size);
            long offset = slots[step.slot] ? static_cast<char *>(slots[step.slot]) - a->Segment : -1;
            offsets += (offsets.empty() ? "" : " ") + std::to_string(offset);
        }
        report(std::to_string(a->Segment - memoryBase()) + " | " + offsets + " | " + describeFreeList(a));
        closeNode();
    });
    ASSERT_TRUE(run.completed()) << run.failure();
    EXPECT_EQ(run.result, "400 | " + c.offsets + " | " + c.freeBlocks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScramAllocator,
    ::testing::Values(
        // 10 bytes round up to 12; 98 to 100 for the whole heap.
        AllocatorCase{"SplitsFromTheFront", 98, {{0, 10}, {1, 20}}, "0 12", "32+68"},
        AllocatorCase{"MergesAdjacentFreedInOrder", 100, {{0, 12}, {1, 20}, {0, 0}, {1, 0}}, "0 12", "0+100"},
        AllocatorCase{"MergesAdjacentFreedInReverse", 100, {{0, 12}, {1, 20}, {1, 0}, {0, 0}}, "0 12", "0+100"},
        AllocatorCase{"MergesAHoleWithBothNeighbours",
                      100,
                      {{0, 12}, {1, 20}, {2, 8}, {0, 0}, {2, 0}, {1, 0}},
                      "0 12 32",
                      "0+100"},
        // The freed 12-byte hole comes first: a fitting request takes it whole
        // (4 bytes would remain), a larger one goes past it.
        AllocatorCase{"TakesTheFirstBlockThatFits",
                      100,
                      {{0, 12}, {1, 20}, {0, 0}, {2, 16}, {3, 8}},
                      "0 12 32 0",
                      "48+52"},
        // 36 bytes for 20: 16 would remain, not split; 40 bytes: 20 remain, split.
        AllocatorCase{"KeepsARestOf16BytesWithTheBlock", 36, {{0, 20}, {1, 4}}, "0 -1", ""},
        AllocatorCase{"SplitsARestOf20Bytes", 40, {{0, 20}}, "0", "20+20"},
        AllocatorCase{"RefusesMoreThanIsFree", 40, {{0, 44}, {1, 0}, {2, 0}}, "-1", "0+40"}),
    [](const ::testing::TestParamInfo<AllocatorCase> &info) { return std::string(info.param.name); });

TEST(ScramAllocator, WithoutAHeapMallocReportsAndFreeDoesNothing)
{
    Captured run = runCapturingErrors([] {
        configure({});
        int dummy = 0;
        CAVEScramnetFree(&dummy);
        bool none = CAVEScramnetMalloc(8) == nullptr && CAVEptr->ScramnetMalloc->Allocator == nullptr;
        closeNode();
        return none ? 0 : 1;
    });
    EXPECT_TRUE(exitedWith(run.status, 0)) << run.errors;
    EXPECT_NE(run.errors.find("CAVE ERROR (CAVEScramnetMalloc): Scramnet malloc arena has not been created\n"),
              std::string::npos)
        << run.errors;
}

// ---------------------------------------------------------------------------
// Cluster transport

// What the nodes of a cluster share with the test.
struct Cluster {
    int opened = 0;
    int arrived = 0;            // slaves that reached the barrier
    int arrivedSeenByMaster = -1;
    int arrivedSeenBySlave[3] = {-1, -1, -1};
    int checks[3] = {};         // per node: transfers that arrived intact
    int masterEnded = 0;
};

unsigned char patternByte(int seed, int i)
{
    return static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 9));
}

std::vector<unsigned char> pattern(int seed, int length)
{
    std::vector<unsigned char> bytes(length);
    for (int i = 0; i < length; i++)
        bytes[i] = patternByte(seed, i);
    return bytes;
}

void configureNode(int key, int nodes, int id)
{
    configure({keyLine(key), "distribution scramnet", "distribnodes " + std::to_string(nodes),
               "distribid " + std::to_string(id)});
}

constexpr int kFrame = CAVE_FRAME_DATA_BYTES;
constexpr int kLarge = 5000;
constexpr int kUpward = 700;  // two chunks from a slave to the master
constexpr int kPartial = 600; // a slave asks for 100 of these bytes

int runMaster(int key, Cluster *cluster)
{
    configureNode(key, 3, 0);
    if (CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN) != 1)
        return 2;
    add(&cluster->opened, 1);
    std::vector<unsigned char> frame = pattern(1, kFrame), large = pattern(2, kLarge), partial = pattern(3, kPartial);
    CAVEDistribWrite(CAVE_DISTRIB_FRAME_CONN, frame.data(), kFrame);
    CAVEDistribWrite(CAVE_DISTRIB_FRAME_CONN, large.data(), kLarge);
    CAVEDistribWrite(CAVE_DISTRIB_FRAME_CONN, partial.data(), kPartial);
    CAVEDistribBarrier(CAVE_DISTRIB_FRAME_CONN);
    cluster->arrivedSeenByMaster = load(&cluster->arrived);
    std::set<int> senders;
    for (int i = 0; i < 2; i++) {
        std::vector<unsigned char> got(kUpward);
        int n = CAVEDistribRead(CAVE_DISTRIB_FRAME_CONN, got.data(), kUpward);
        for (int slave = 1; slave <= 2; slave++)
            if (n == kUpward && got == pattern(10 + slave, kUpward))
                senders.insert(slave);
    }
    cluster->checks[0] = static_cast<int>(senders.size());
    closeNode();
    return 0;
}

int runSlave(int key, int id, Cluster *cluster)
{
    configureNode(key, 3, id);
    if (CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN) != 1)
        return 2;
    add(&cluster->opened, 1);
    std::vector<unsigned char> frame(kFrame), large(kLarge), partial(100);
    int intact = 0;
    intact += CAVEDistribRead(CAVE_DISTRIB_FRAME_CONN, frame.data(), kFrame) == kFrame && frame == pattern(1, kFrame);
    intact += CAVEDistribRead(CAVE_DISTRIB_FRAME_CONN, large.data(), kLarge) == kLarge && large == pattern(2, kLarge);
    intact += CAVEDistribRead(CAVE_DISTRIB_FRAME_CONN, partial.data(), 100) == 100 && partial == pattern(3, 100);
    add(&cluster->arrived, 1);
    if (id == 2)
        usleep(200000); // the last to arrive holds everybody up
    CAVEDistribBarrier(CAVE_DISTRIB_FRAME_CONN);
    cluster->arrivedSeenBySlave[id] = load(&cluster->arrived);
    std::vector<unsigned char> upward = pattern(10 + id, kUpward);
    CAVEDistribWrite(CAVE_DISTRIB_FRAME_CONN, upward.data(), kUpward);
    cluster->checks[id] = intact;
    closeNode();
    return 0;
}

class ScramTransport : public ::testing::TestWithParam<std::vector<int>> {};

// Nodes start in the given order, 150 ms apart; every open waits for the
// others whatever the order.
TEST_P(ScramTransport, ConnectsThreeNodesInAnyStartOrder)
{
    int key = harness::unusedSegmentKey();
    auto *cluster = sharedPage<Cluster>();
    ASSERT_NE(cluster, nullptr);
    Processes nodes;
    for (int id : GetParam()) {
        nodes.start([&] { return id == 0 ? runMaster(key, cluster) : runSlave(key, id, cluster); });
        usleep(150000);
    }
    for (int status : nodes.finish())
        EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(cluster->opened, 3);
    EXPECT_EQ(cluster->checks[1], 3) << "frame, several chunks and a shorter read on node 1";
    EXPECT_EQ(cluster->checks[2], 3) << "on node 2";
    EXPECT_EQ(cluster->arrivedSeenByMaster, 2) << "the master passes the barrier after both slaves arrived";
    EXPECT_EQ(cluster->arrivedSeenBySlave[1], 2);
    EXPECT_EQ(cluster->arrivedSeenBySlave[2], 2);
    EXPECT_EQ(cluster->checks[0], 2) << "the master hears both slaves";
    EXPECT_FALSE(keyExists(key));
}

INSTANTIATE_TEST_SUITE_P(Orders, ScramTransport,
                         ::testing::Values(std::vector<int>{0, 1, 2}, std::vector<int>{2, 1, 0},
                                           std::vector<int>{1, 0, 2}),
                         [](const ::testing::TestParamInfo<std::vector<int>> &info) {
                             std::string name = "Order";
                             for (int id : info.param)
                                 name += std::to_string(id);
                             return name;
                         });

TEST(ScramTransport, ASlaveWhoseMasterDiedReturnsOnceQuitIsSet)
{
    int key = harness::unusedSegmentKey();
    auto *cluster = sharedPage<Cluster>();
    ASSERT_NE(cluster, nullptr);
    Processes nodes;
    nodes.start([&] { // a master that ends right after the open
        configureNode(key, 2, 0);
        add(&cluster->opened, CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN));
        closeNode();
        add(&cluster->masterEnded, 1);
        return 0;
    });
    nodes.start([&] {
        configureNode(key, 2, 1);
        add(&cluster->opened, CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN));
        Processes quitter;
        quitter.start([&] { // waits for the master's end first
            harness::eventually([&] { return load(&cluster->masterEnded) == 1; }, 10);
            usleep(300000);
            CAVESync->Quit = 1;
            return 0;
        });
        unsigned char byte = 0;
        auto start = std::chrono::steady_clock::now();
        int n = CAVEDistribRead(CAVE_DISTRIB_FRAME_CONN, &byte, 1);
        CAVEDistribBarrier(CAVE_DISTRIB_FRAME_CONN); // returns at once now
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        quitter.finish();
        closeNode();
        return n == 0 && waited >= 0.2 && waited < 5 ? 0 : 1;
    });
    std::vector<int> statuses = nodes.finish();
    EXPECT_TRUE(exitedWith(statuses[1], 0));
    EXPECT_EQ(cluster->opened, 2);
}

TEST(ScramTransport, AnOpenWithoutAMasterReturnsOnceQuitIsSet)
{
    int key = harness::unusedSegmentKey();
    Captured run = runCapturingErrors([&] {
        configureNode(key, 2, 1);
        Processes quitter; // the family's shut-down, as a member sets it
        quitter.start([] {
            usleep(300000);
            CAVESync->Quit = 1;
            return 0;
        });
        int opened = CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN);
        quitter.finish();
        closeNode();
        return opened == 0 ? 0 : 1;
    });
    EXPECT_TRUE(exitedWith(run.status, 0)) << run.errors;
    EXPECT_FALSE(keyExists(key));
}

} // namespace
