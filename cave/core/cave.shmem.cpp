// The IPC arena: one System V segment, created before the first fork, from
// which the framework takes its fixed shared records by bump allocation.
// Behind the arena's bytes lies the family record: the family's identity,
// the ownership registry, a table of every semaphore set the process family
// has made, so that whichever process sees the family end first can remove
// them all, and the signal that ended the family.
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

constexpr size_t kAlignment = sizeof(void *); // every record is pointer aligned
constexpr uint32_t kRegistryMagic = 0x4b495043; // marks a live registry
constexpr int kSegmentPermissions = 0600;        // private to the user

// The registry has a slot for as many sets as the system lets exist at once
// (SEMMNI), so the family can never make a set it could not remove.  The
// bounds keep the table's size sane should the limit be unreadable or huge.
constexpr int kFallbackSetLimit = 32000;
constexpr int kMaxRegistrySlots = 1 << 18;

struct IpcRegistry {
    uint32_t Magic;
    int32_t EndSignal; // the stop signal that ended the family, or 0
    int32_t Capacity;  // slots behind the header
    int32_t Family;    // the family's liveness set, 0 while it is being made
    // Capacity slots follow; 0 marks a free one.
};

// Set by CAVEipcInit and inherited by fork; every process of the family
// reaches the same shared table through it.
IpcRegistry *registry = nullptr;

size_t roundUp(size_t n, size_t multiple)
{
    return (n + multiple - 1) / multiple * multiple;
}

IpcRegistry *registryBehind(char *base, size_t arenaSize)
{
    return reinterpret_cast<IpcRegistry *>(base + roundUp(arenaSize, kAlignment));
}

int *slotsOf(IpcRegistry *table)
{
    return reinterpret_cast<int *>(table + 1);
}

// The system's limit on semaphore sets: the fourth figure of
// /proc/sys/kernel/sem.
int semaphoreSetLimit()
{
    int semmsl, semmns, semopm, semmni = kFallbackSetLimit;
    if (FILE *limits = fopen("/proc/sys/kernel/sem", "r")) {
        if (fscanf(limits, "%d %d %d %d", &semmsl, &semmns, &semopm, &semmni) != 4)
            semmni = kFallbackSetLimit;
        fclose(limits);
    }
    return semmni < 1 ? 1 : (semmni > kMaxRegistrySlots ? kMaxRegistrySlots : semmni);
}

// Segments vanish when their last process detaches or dies; errors are of no
// interest because a segment already removed is what we want.
void markForRemoval(int shmId)
{
    int saved = errno;
    shmctl(shmId, IPC_RMID, nullptr);
    errno = saved;
}

CAVE_IPC_ST *allocateHandle()
{
    auto *ipc = static_cast<CAVE_IPC_ST *>(calloc(1, sizeof(CAVE_IPC_ST)));
    if (!ipc) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEipcInit): memory allocation failed (%d*%d bytes)\n", 1,
                    static_cast<int>(sizeof(CAVE_IPC_ST)));
        CAVEPerror("calloc");
        CAVETerminate(1);
    }
    return ipc;
}

} // namespace

void CAVEipcInit(CAVE_ROOT_ST *root, unsigned int size)
{
    if (!root)
        return;
    CAVE_IPC_ST *ipc = allocateHandle();
    int slots = semaphoreSetLimit();
    size_t segmentSize = roundUp(size, kAlignment) + sizeof(IpcRegistry) + slots * sizeof(int);
    int shmId = shmget(IPC_PRIVATE, segmentSize, IPC_CREAT | kSegmentPermissions);
    if (shmId < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEipcInit): shmget failed (size: %d)\n", static_cast<int>(size));
        CAVEPerror("shmget");
        CAVETerminate(1);
    }
    void *base = shmat(shmId, nullptr, 0);
    if (base == reinterpret_cast<void *>(-1)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEipcInit): shmat failed (shared mem id: %d)\n", shmId);
        CAVEPerror("CAVEipcInit");
        markForRemoval(shmId);
        CAVETerminate(1);
    }
    markForRemoval(shmId); // children inherit the attachment across fork

    ipc->ShmId = shmId;
    ipc->Base = static_cast<char *>(base);
    ipc->Size = size;
    ipc->Next = ipc->Base;
    root->Ipc = ipc;

    registry = registryBehind(ipc->Base, size);
    registry->Capacity = slots;
    __atomic_store_n(&registry->Magic, kRegistryMagic, __ATOMIC_RELEASE);

    // The family's liveness set is its first set: every set made after it
    // carries its identity.  Without it no set could be told from a leftover.
    registry->Family = CAVEipcNewFamily();
    if (!registry->Family)
        CAVETerminate(1);
}

void CAVEipcCleanup(CAVE_ROOT_ST *root)
{
    if (!root || !root->Ipc)
        return;
    CAVE_IPC_ST *ipc = root->Ipc;
    if (registry == registryBehind(ipc->Base, ipc->Size))
        registry = nullptr;
    shmdt(ipc->Base);
    markForRemoval(ipc->ShmId);
    free(ipc);
    root->Ipc = nullptr;
}

void *CAVEipcCalloc(CAVE_ROOT_ST *root, unsigned int count, unsigned int size)
{
    if (!root || !root->Ipc) {
        errno = ENOMEM;
        return nullptr;
    }
    CAVE_IPC_ST *ipc = root->Ipc;
    // In 64 bits: count * size cannot wrap around to a small request.
    uint64_t request = static_cast<uint64_t>(count) * size;
    char *end = ipc->Base + ipc->Size;
    if (request > static_cast<uint64_t>(end - ipc->Next)) {
        errno = ENOMEM; // callers report the system error text
        return nullptr;
    }
    char *p = ipc->Next;
    memset(p, 0, request);
    // Rounding may pass the end only when Size is no multiple of a word.
    size_t advance = roundUp(request, kAlignment);
    ipc->Next = advance < static_cast<size_t>(end - p) ? p + advance : end;
    return p;
}

void CAVEipcFree(CAVE_ROOT_ST *, void *)
{
    // IPC arena memory lives until the arena is removed.
}

// ---------------------------------------------------------------------------
// Ownership registry

namespace {

// Swaps `from` for `to` in the first slot that holds `from`; false when
// none does.
bool swapSlot(IpcRegistry *table, int from, int to)
{
    int *slots = slotsOf(table);
    for (int i = 0; i < table->Capacity; i++) {
        int expected = from;
        if (__atomic_compare_exchange_n(&slots[i], &expected, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

} // namespace

int CAVEipcRegisterSema(CAVESema sema)
{
    IpcRegistry *table = registry;
    if (sema <= 0)
        return 0;
    return !table || swapSlot(table, 0, sema); // without an arena the creator owns it alone
}

void CAVEipcUnregisterSema(CAVESema sema)
{
    IpcRegistry *table = registry;
    if (table && sema > 0)
        swapSlot(table, sema, 0);
}

// Async-signal-safe: no allocation, no stdio, no locks.  Each slot is
// emptied before its set is removed, so a set whose identifier the system
// hands out again later can never be removed by mistake.
void CAVEipcRemoveAll(void)
{
    IpcRegistry *table = registry;
    if (!table || __atomic_load_n(&table->Magic, __ATOMIC_ACQUIRE) != kRegistryMagic)
        return;
    int saved = errno;
    int *slots = slotsOf(table);
    for (int i = 0; i < table->Capacity; i++) {
        int sema = __atomic_exchange_n(&slots[i], 0, __ATOMIC_SEQ_CST);
        if (sema > 0)
            semctl(sema, 0, IPC_RMID);
    }
    errno = saved;
}

void CAVEipcRecordEndSignal(int sig)
{
    IpcRegistry *table = registry;
    int none = 0;
    if (table)
        __atomic_compare_exchange_n(&table->EndSignal, &none, sig, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

int CAVEipcFamily(void)
{
    IpcRegistry *table = registry;
    return table ? table->Family : 0;
}

int CAVEipcEndSignal(void)
{
    IpcRegistry *table = registry;
    return table ? __atomic_load_n(&table->EndSignal, __ATOMIC_SEQ_CST) : 0;
}

// ---------------------------------------------------------------------------
// Allocation with the caller's fatal message

void *CAVESharedCallocOrTerminate(CAVE_ROOT_ST *root, unsigned int count, unsigned int size, const char *message)
{
    void *block = CAVEipcCalloc(root, count, size);
    if (!block) {
        CAVEFPrintf(stderr, message, static_cast<int>(count), static_cast<int>(size));
        CAVEPerror("CAVEipcCalloc");
        CAVETerminate(1);
    }
    return block;
}
