// The IPC arena: one System V segment, created before the first fork, from
// which the framework takes its fixed shared records by bump allocation.
// Behind the arena's bytes lies the ownership registry, a table of every
// semaphore set the process family has made, so that whichever process sees
// the family end first can remove them all.
#include "cave.util.h"
#include "cave.ipc.h"
#include "cave.main.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

constexpr size_t kAlignment = sizeof(void *); // every record is pointer aligned
constexpr uint32_t kRegistryMagic = 0x4b495043; // marks a live registry
constexpr int kSegmentPermissions = 0644;

struct IpcRegistry {
    uint32_t Magic;
    int32_t ApplicationPid; // the process that created the arena
    int Semas[CAVE_IPC_REGISTRY_SLOTS]; // 0 marks a free slot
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
    size_t segmentSize = roundUp(size, kAlignment) + sizeof(IpcRegistry);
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
    registry->ApplicationPid = getpid();
    __atomic_store_n(&registry->Magic, kRegistryMagic, __ATOMIC_RELEASE);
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

void CAVEipcRegisterSema(CAVESema sema)
{
    IpcRegistry *table = registry;
    if (!table || sema <= 0)
        return;
    for (int &slot : table->Semas) {
        int expected = 0;
        if (__atomic_compare_exchange_n(&slot, &expected, sema, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
    }
}

void CAVEipcUnregisterSema(CAVESema sema)
{
    IpcRegistry *table = registry;
    if (!table || sema <= 0)
        return;
    for (int &slot : table->Semas) {
        int expected = sema;
        if (__atomic_compare_exchange_n(&slot, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
    }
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
    for (int &slot : table->Semas) {
        int sema = __atomic_exchange_n(&slot, 0, __ATOMIC_SEQ_CST);
        if (sema > 0)
            semctl(sema, 0, IPC_RMID);
    }
    errno = saved;
}
