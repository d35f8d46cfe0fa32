// Reflective memory in software.  Without a key the area lives in the IPC
// arena and is shared by this family only; with a key it is a System V
// segment that every family of this user on the machine may attach, which
// is what lets cluster nodes (even in separate network namespaces, which do
// not separate System V IPC) reach one another through it.
//
// A keyed segment cannot be marked for removal at once like the family's
// private segments: its key would vanish and the next family would create
// a second area.  Instead the header counts the families that use it, the
// last one to leave removes it, and every way a family ends (CAVEHalt, the
// stop and exit handlers, a child that outlives its application) passes
// through CAVEScramClose or CAVEScramRelease.  A segment that nobody has
// attached any more although its users never left (a family killed whole)
// is recognised at the next open and replaced.
#include "cave/cave.options.h"
#include "cave/cave.scram.h"
#include "cave/cave.config.h"
#include "cave/cave.list.h"
#include "cave/cave.util.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

constexpr int kSegmentPermissions = 0600; // the cluster's memory is the user's alone
constexpr int kTableEntries = CAVE_SCRAM_TABLE_ENTRIES;
constexpr int kModeRegister = 4;          // byte offsets in the register block
constexpr int kNodeRegister = 6;
constexpr uint16_t kModeLocking = 0x8340; // written while a lock is being taken
constexpr uint16_t kModeIdle = 0x8040;
constexpr int kLockPollMicroseconds = 50;
constexpr size_t kBookkeepingSize = 0x40000;
constexpr size_t kSplitRemainder = 16;    // a smaller rest stays with the block

// The area this process registered with under a key, for the family's
// clean-up from a signal handler.
CAVE_SCRAMNET_MALLOC_ST *keyedArea = nullptr;

bool quitting()
{
    return CAVESync && CAVESync->Quit;
}

CAVE_SCRAMNET_MALLOC_ST *recordOf(CAVE_ROOT_ST *root)
{
    return root ? root->ScramnetMalloc : nullptr;
}

bool keyed(const CAVE_SCRAMNET_MALLOC_ST *rec)
{
    return rec->ShmId >= 0;
}

size_t roundUpTo4(size_t n)
{
    return (n + 3) / 4 * 4;
}

void writeRegister(unsigned char *registers, int offset, uint16_t value)
{
    __atomic_store_n(reinterpret_cast<uint16_t *>(registers + offset), value, __ATOMIC_SEQ_CST);
}

uint16_t readRegister(const unsigned char *registers, int offset)
{
    return __atomic_load_n(reinterpret_cast<const uint16_t *>(registers + offset), __ATOMIC_SEQ_CST);
}

// Reports the system error of a call and ends the process.
void fail(const char *call)
{
    CAVEPerror(call);
    CAVETerminate(1);
}

// ---------------------------------------------------------------------------
// The keyed segment

// Refuses a segment with our key that another user owns, that is open to
// other users, or whose size is not ours, naming the key and the reason.
// Otherwise tells whether it is a leftover: attached before (it has an
// attach time) but by nobody now, although the last user removes it on
// leaving, so its users all died.  A segment that was never attached is
// being created right now and is left alone.
bool acceptedLeftover(int key, int shmId, size_t size)
{
    struct shmid_ds ds;
    if (shmctl(shmId, IPC_STAT, &ds) < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVESimScramOpen): segment of key %d cannot be examined\n", key);
        fail("shmctl");
    }
    const char *reason = nullptr;
    if (ds.shm_perm.uid != geteuid() || ds.shm_perm.cuid != geteuid())
        reason = "belongs to another user";
    else if ((ds.shm_perm.mode & 077) != 0)
        reason = "is open to other users";
    else if (ds.shm_segsz != size)
        reason = "has the wrong size";
    if (reason) {
        CAVEFPrintf(stderr,
                    "CAVE ERROR (CAVESimScramOpen): the segment of key %d %s (%d bytes, mode %o; expected %d bytes, "
                    "mode 600); refused\n",
                    key, reason, static_cast<int>(ds.shm_segsz), static_cast<unsigned>(ds.shm_perm.mode & 0777),
                    static_cast<int>(size));
        CAVETerminate(1);
    }
    return ds.shm_nattch == 0 && ds.shm_atime != 0;
}

// Finds the keyed segment or creates it (then Created is set); a leftover
// is removed and replaced by a fresh one.
int findOrCreateSegment(CAVE_SCRAMNET_MALLOC_ST *rec, int key, size_t size)
{
    for (;;) {
        int shmId = shmget(key, 0, 0);
        if (shmId >= 0) {
            if (!acceptedLeftover(key, shmId, size))
                return shmId;
            shmctl(shmId, IPC_RMID, nullptr); // by identifier: a newer segment is never touched
            continue;
        }
        if (errno == ENOENT) {
            shmId = shmget(key, size, IPC_CREAT | IPC_EXCL | kSegmentPermissions);
            if (shmId >= 0) {
                rec->Created = 1;
                return shmId;
            }
            if (errno == EEXIST)
                continue; // another family created it first
        }
        CAVEFPrintf(stderr, "CAVE ERROR (CAVESimScramOpen): shmget failed (key: %d  size: %d)\n", key,
                    static_cast<int>(size));
        fail("shmget");
        return -1;
    }
}

void openKeyedArea(CAVE_SCRAMNET_MALLOC_ST *rec, int key)
{
    size_t size = static_cast<size_t>(rec->MemSize) + CAVE_SCRAM_KEYED_REGISTERS;
    rec->Created = 0;
    int shmId = findOrCreateSegment(rec, key, size);
    void *base = shmat(shmId, nullptr, 0);
    if (base == reinterpret_cast<void *>(-1)) {
        int error = errno;
        if (rec->Created)
            shmctl(shmId, IPC_RMID, nullptr);
        CAVEFPrintf(stderr, "CAVE ERROR (CAVESimScramOpen): shmat failed (key: %d  id: %d)\n", key, shmId);
        errno = error;
        fail("shmat");
    }
    rec->ShmId = shmId;
    rec->Registers = static_cast<unsigned char *>(base);
    rec->Memory = static_cast<char *>(base) + CAVE_SCRAM_KEYED_REGISTERS;
}

void openArenaArea(CAVE_ROOT_ST *root, CAVE_SCRAMNET_MALLOC_ST *rec)
{
    static const char failed[] = "CAVE ERROR (CAVESimScramOpen): shared memory allocation failed (%d*%d bytes)\n";
    rec->ShmId = -1;
    rec->Registers =
        static_cast<unsigned char *>(CAVESharedCallocOrTerminate(root, 1, CAVE_SCRAM_ARENA_REGISTERS, failed));
    rec->Memory = static_cast<char *>(CAVESharedCallocOrTerminate(root, 1, rec->MemSize, failed));
}

bool markedForRemoval(int shmId)
{
    struct shmid_ds ds;
    return shmctl(shmId, IPC_STAT, &ds) < 0 || (ds.shm_perm.mode & SHM_DEST) != 0;
}

// Takes this family out of the area's users, once whichever path gets here
// first; true when no user is left.
bool unregister(CAVE_SCRAMNET_MALLOC_ST *rec)
{
    if (!rec->Registered || __atomic_exchange_n(rec->Registered, 0, __ATOMIC_SEQ_CST) == 0)
        return false;
    return __atomic_sub_fetch(&rec->Header->Users, 1, __ATOMIC_SEQ_CST) <= 0;
}

// ---------------------------------------------------------------------------
// Segment table

// Reports a failed segment allocation and ends the process, with the
// area closed so that a keyed one is not left behind.
void *allocationFailed(CAVE_ROOT_ST *root, const char *format, uint32_t key)
{
    CAVEScramUnlock(root);
    CAVEFPrintf(stderr, format, static_cast<int>(key));
    CAVEScramClose(root);
    CAVETerminate(1);
    return nullptr;
}

// The table lies in memory that other processes write: an entry that points
// outside the area is never followed.
bool entryInside(const CAVE_SCRAM_SEGMENT_ST &entry, int memSize)
{
    return entry.Offset >= CAVE_SCRAM_DATA_OFFSET && entry.Offset <= static_cast<uint32_t>(memSize) &&
           entry.Size <= static_cast<uint32_t>(memSize) - entry.Offset;
}

// ---------------------------------------------------------------------------
// Allocator lists (called with the allocator's lock held)

CAVE_SCRAM_ALLOCATOR_ST *allocator()
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(CAVEptr);
    return rec ? rec->Allocator : nullptr;
}

CAVE_SCRAM_BLOCK_ST *newNode(CAVE_SCRAM_ALLOCATOR_ST *a, char *address, size_t size)
{
    auto *node = static_cast<CAVE_SCRAM_BLOCK_ST *>(CAVEArenaMalloc(sizeof(CAVE_SCRAM_BLOCK_ST), a->Bookkeeping));
    if (node) {
        node->Address = address;
        node->Size = size;
        node->Prev = node->Next = nullptr;
    }
    return node;
}

// Takes `size` bytes from the front of a free block.  The rest becomes a
// free node of its own in the block's place when more than 16 bytes would
// remain (and a node can be had); otherwise the whole block is handed out.
void takeFromFreeList(CAVE_SCRAM_ALLOCATOR_ST *a, CAVE_SCRAM_BLOCK_ST *block, size_t size)
{
    CAVE_SCRAM_BLOCK_ST *rest = nullptr;
    if (block->Size - size > kSplitRemainder)
        rest = newNode(a, block->Address + size, block->Size - size);
    if (rest) {
        CAVEListLinkAfter(&a->FreeList, block, rest);
        block->Size = size;
    }
    CAVEListUnlink(&a->FreeList, block);
}

// Absorbs `next` into `block` when they touch; the absorbed node is freed.
void mergeIfAdjacent(CAVE_SCRAM_ALLOCATOR_ST *a, CAVE_SCRAM_BLOCK_ST *block, CAVE_SCRAM_BLOCK_ST *next)
{
    if (!block || !next || block->Address + block->Size != next->Address)
        return;
    block->Size += next->Size;
    CAVEListUnlink(&a->FreeList, next);
    CAVEArenaFree(next, a->Bookkeeping);
}

void returnToFreeList(CAVE_SCRAM_ALLOCATOR_ST *a, CAVE_SCRAM_BLOCK_ST *block)
{
    CAVE_SCRAM_BLOCK_ST *prev = nullptr;
    for (CAVE_SCRAM_BLOCK_ST *b = a->FreeList; b && b->Address < block->Address; b = b->Next)
        prev = b;
    CAVEListLinkAfter(&a->FreeList, prev, block);
    mergeIfAdjacent(a, block, block->Next);
    mergeIfAdjacent(a, prev, block);
}

} // namespace

// ---------------------------------------------------------------------------
// Opening and closing

void CAVEScramOpen(void)
{
    // No reflective-memory hardware is driven by this framework.
}

void CAVESimScramOpen(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    if (!rec)
        return;
    int key = root->Config->SimScramnetKey;
    if (key != 0)
        openKeyedArea(rec, key);
    else
        openArenaArea(root, rec);
    rec->Header = reinterpret_cast<CAVE_SCRAM_HEADER_ST *>(rec->Memory);
    rec->Table = rec->Header->Table;
}

int CAVEScramGetHeader(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    if (!rec)
        return 1;
    int locked = CAVEScramLock(root);
    // The last user of a keyed segment removes it under this lock: finding
    // it marked now means that this process attached a dying area.
    if (keyed(rec) && markedForRemoval(rec->ShmId)) {
        if (locked)
            CAVEScramUnlock(root);
        return 0;
    }
    CAVE_SCRAM_HEADER_ST *header = rec->Header;
    int users = __atomic_add_fetch(&header->Users, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(rec->Registered, 1, __ATOMIC_SEQ_CST);
    if (users == 1 && !root->Config->Scramnet) {
        memset(header->Table, 0, sizeof header->Table);
        header->TableSize = kTableEntries;
        header->NextFree = CAVE_SCRAM_DATA_OFFSET;
    }
    if (keyed(rec)) {
        keyedArea = rec;
        CAVEOnFamilyRelease(CAVEScramRelease); // a family that ends any way lets go of it
    }
    if (locked)
        CAVEScramUnlock(root);
    return 1;
}

void CAVEScramInit(CAVE_ROOT_ST *root)
{
    if (!root || !root->Config)
        return;
    int memSize = root->Config->ScramnetMemSize;
    if (memSize < CAVE_SCRAM_DATA_OFFSET) {
        CAVEFPrintf(stderr,
                    "CAVE ERROR (CAVEScramInit): scramnetmemsize %d is smaller than the %d bytes of header and "
                    "segment table; no reflective memory\n",
                    memSize, CAVE_SCRAM_DATA_OFFSET);
        return;
    }
    auto *rec = static_cast<CAVE_SCRAMNET_MALLOC_ST *>(calloc(1, sizeof(CAVE_SCRAMNET_MALLOC_ST)));
    if (!rec) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEScramInit): memory allocation failed (%d*%d bytes)\n", 1,
                    static_cast<int>(sizeof(CAVE_SCRAMNET_MALLOC_ST)));
        fail("calloc");
    }
    rec->MemSize = memSize;
    // The registration is the family's, whichever member ends it.
    static const char failed[] = "CAVE ERROR (CAVEScramInit): shared memory allocation failed (%d*%d bytes)\n";
    rec->Registered = static_cast<int *>(CAVESharedCallocOrTerminate(root, 1, sizeof(int), failed));
    root->ScramnetMalloc = rec;
    CAVEScramOpen();
    for (;;) {
        CAVESimScramOpen(root);
        if (CAVEScramGetHeader(root))
            return;
        shmdt(rec->Registers); // the area was being removed: open the next one
    }
}

void CAVEScramClose(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    if (!rec)
        return;
    CAVEScramnetMallocCleanup(root);
    int locked = CAVEScramLock(root);
    bool lastUser = unregister(rec);
    // Removed while the lock is held, so that a family attaching meanwhile
    // sees the mark when it registers and opens a fresh area instead.
    if (keyed(rec) && lastUser)
        shmctl(rec->ShmId, IPC_RMID, nullptr);
    if (locked)
        CAVEScramUnlock(root);
    if (keyed(rec)) {
        if (keyedArea == rec)
            keyedArea = nullptr;
        shmdt(rec->Registers);
    }
    free(rec);
    root->ScramnetMalloc = nullptr;
}

void CAVEScramRelease(void)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = keyedArea;
    if (rec && unregister(rec)) {
        int saved = errno;
        shmctl(rec->ShmId, IPC_RMID, nullptr);
        errno = saved;
    }
}

// ---------------------------------------------------------------------------
// Locks

int CAVEScramID(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    int node = rec ? (readRegister(rec->Registers, kNodeRegister) >> 8) & 0xff : 0;
    return (((getpid() & 0xffff) << 8) | node) + 1;
}

int CAVEScramSetLock(CAVE_ROOT_ST *root, int32_t *lockWord)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    if (!rec || !lockWord)
        return 0;
    int32_t id = CAVEScramID(root);
    writeRegister(rec->Registers, kModeRegister, kModeLocking);
    // Only a successful exchange of 0 for our id takes the lock, so two
    // processes can never both own it, even if their ids were equal.
    for (;;) {
        int32_t expected = 0;
        if (__atomic_compare_exchange_n(lockWord, &expected, id, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        if (quitting()) {
            writeRegister(rec->Registers, kModeRegister, kModeIdle);
            return 0;
        }
        usleep(kLockPollMicroseconds);
    }
    writeRegister(rec->Registers, kModeRegister, kModeIdle);
    return 1;
}

void CAVEScramUnsetLock(CAVE_ROOT_ST *, int32_t *lockWord)
{
    if (lockWord)
        __atomic_store_n(lockWord, 0, __ATOMIC_RELEASE);
}

int CAVEScramLock(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    return rec ? CAVEScramSetLock(root, &rec->Header->Lock) : 0;
}

void CAVEScramUnlock(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    if (rec)
        CAVEScramUnsetLock(root, &rec->Header->Lock);
}

// ---------------------------------------------------------------------------
// Segments

void *CAVEScramAlloc(CAVE_ROOT_ST *root, int id, int size, int *created)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    if (!rec) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEScramAlloc): Scramnet not initialized\n");
        CAVETerminate(1);
        return nullptr;
    }
    uint32_t key = (static_cast<uint32_t>(root->Config->ScramnetPrefix) << 16) | (id & 0xffff);
    // A negative size is as unsatisfiable as one larger than the area.
    uint64_t wanted = size < 0 ? UINT64_MAX / 2 : roundUpTo4(static_cast<size_t>(size));
    if (!CAVEScramLock(root))
        return nullptr; // the family is ending
    CAVE_SCRAM_HEADER_ST *header = rec->Header;
    int entries = header->TableSize < kTableEntries ? header->TableSize : kTableEntries;
    for (int i = 0; i < entries; i++) {
        CAVE_SCRAM_SEGMENT_ST &entry = rec->Table[i];
        if (entry.Offset != 0 && !entryInside(entry, rec->MemSize))
            return allocationFailed(root, "CAVE ERROR (CAVEScramAlloc): Damaged segment table entry for ID %d\n", entry.Key);
        if (entry.Offset != 0 && entry.Key == key) {
            if (entry.Size < wanted)
                return allocationFailed(
                    root, "CAVE ERROR (CAVEScramAlloc): Memory segment already allocated for ID %d is too small\n",
                    key);
            CAVEScramUnlock(root);
            if (created)
                *created = 0;
            return rec->Memory + entry.Offset;
        }
        if (entry.Offset != 0)
            continue;
        uint64_t next = static_cast<uint32_t>(header->NextFree);
        if (next < CAVE_SCRAM_DATA_OFFSET || next + wanted > static_cast<uint64_t>(rec->MemSize))
            return allocationFailed(root, "CAVE ERROR (CAVEScramAlloc): Not enough memory for ID %d\n", key);
        entry.Key = key;
        entry.Size = static_cast<uint32_t>(wanted);
        entry.Offset = static_cast<uint32_t>(next);
        header->NextFree = static_cast<int32_t>(next + wanted);
        CAVEScramUnlock(root);
        if (created)
            *created = 1;
        return rec->Memory + next;
    }
    return allocationFailed(root, "CAVE ERROR (CAVEScramAlloc): Could not allocate space for segment ID %d\n",
                            key);
}

void *CAVEScramnetVMem(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    return rec ? rec->Memory : nullptr;
}

void *CAVEScramnetRegisters(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    return rec ? rec->Registers : nullptr;
}

// ---------------------------------------------------------------------------
// Allocator

void CAVEScramnetMallocInit(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    int size = CAVEOptions[CAVE_OPTION_SCRAMNET_ARENASIZE];
    if (!rec || size <= 0)
        return;
    void *bookkeeping = CAVEUserSharedMemory(static_cast<int>(kBookkeepingSize));
    if (!bookkeeping)
        return; // reported by CAVEUserSharedMemory
    auto *a = static_cast<CAVE_SCRAM_ALLOCATOR_ST *>(CAVEArenaMalloc(sizeof(CAVE_SCRAM_ALLOCATOR_ST), bookkeeping));
    a->Bookkeeping = bookkeeping;
    a->Size = roundUpTo4(static_cast<size_t>(size));
    a->Segment = static_cast<char *>(CAVEScramAlloc(root, CAVE_SCRAM_MALLOC_ID, static_cast<int>(a->Size), nullptr));
    a->Lock = CAVEipcNewLock(root);
    a->FreeList = newNode(a, a->Segment, a->Size);
    a->UsedList = nullptr;
    rec->Allocator = a;
}

void CAVEScramnetMallocCleanup(CAVE_ROOT_ST *root)
{
    CAVE_SCRAMNET_MALLOC_ST *rec = recordOf(root);
    if (!rec || !rec->Allocator)
        return;
    CAVE_SCRAM_ALLOCATOR_ST *a = rec->Allocator;
    rec->Allocator = nullptr;
    CAVESema lock = a->Lock; // the record goes with its arena
    CAVEDeleteUserSharedMemory(a->Bookkeeping);
    CAVEipcFreeLock(root, lock);
}

void *CAVEScramnetMalloc(int size)
{
    CAVE_SCRAM_ALLOCATOR_ST *a = allocator();
    if (!a) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEScramnetMalloc): Scramnet malloc arena has not been created\n");
        return nullptr;
    }
    if (size <= 0)
        return nullptr;
    size_t wanted = roundUpTo4(static_cast<size_t>(size));
    CAVEipcSetLock(CAVEptr, a->Lock);
    CAVE_SCRAM_BLOCK_ST *block = a->FreeList;
    while (block && block->Size < wanted)
        block = block->Next;
    if (block) {
        takeFromFreeList(a, block, wanted);
        CAVEListLinkAfter(&a->UsedList, nullptr, block);
    }
    CAVEipcUnsetLock(CAVEptr, a->Lock);
    return block ? block->Address : nullptr;
}

void CAVEScramnetFree(void *address)
{
    CAVE_SCRAM_ALLOCATOR_ST *a = allocator();
    if (!a || !address)
        return;
    CAVEipcSetLock(CAVEptr, a->Lock);
    CAVE_SCRAM_BLOCK_ST *block = a->UsedList;
    while (block && block->Address != address)
        block = block->Next;
    if (block) {
        CAVEListUnlink(&a->UsedList, block);
        returnToFreeList(a, block);
    }
    CAVEipcUnsetLock(CAVEptr, a->Lock);
}
