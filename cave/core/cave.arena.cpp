// Shared heaps: first-fit allocation from an arena in a System V segment,
// serialised across processes by a lock, plus the framework's own heap
// behind CAVEMalloc.
#include "cave/cave.options.h"
#include "cave/cave.util.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.list.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

constexpr size_t kWord = CAVE_HEAP_WORD;
constexpr size_t kBlockHeader = sizeof(CAVE_HEAP_BLOCK_ST);
constexpr size_t kArenaHeader = sizeof(CAVE_HEAP_ST);
// A block is split only when the rest can hold a header and four words of
// data; smaller remainders stay with the allocation.
constexpr size_t kSplitSlack = kBlockHeader + 4 * kWord;
constexpr int kDefaultHeapSize = 8388608;
constexpr int kSegmentPermissions = 0600; // private to the user

static_assert(kBlockHeader == 3 * kWord, "block header is three words");
static_assert(kArenaHeader == 3 * kWord, "arena header is three words");

size_t roundUpToWord(size_t n)
{
    return (n + kWord - 1) / kWord * kWord;
}

CAVE_HEAP_ST *heapOf(void *heap)
{
    return static_cast<CAVE_HEAP_ST *>(heap);
}

char *dataOf(CAVE_HEAP_BLOCK_ST *block)
{
    return reinterpret_cast<char *>(block) + kBlockHeader;
}

CAVE_HEAP_BLOCK_ST *blockOf(void *data)
{
    return reinterpret_cast<CAVE_HEAP_BLOCK_ST *>(static_cast<char *>(data) - kBlockHeader);
}

// Address where the block's data ends and the next block's header begins.
char *endOf(CAVE_HEAP_BLOCK_ST *block)
{
    return dataOf(block) + block->Size;
}

void lockHeap(CAVE_HEAP_ST *h)
{
    CAVEipcSetLock(CAVEptr, static_cast<CAVESema>(h->Lock));
}

void unlockHeap(CAVE_HEAP_ST *h)
{
    CAVEipcUnsetLock(CAVEptr, static_cast<CAVESema>(h->Lock));
}

// ---------------------------------------------------------------------------
// Doubly linked lists through the block headers

// Puts `replacement` where `block` is in the list, with the same neighbours.
void replace(CAVE_HEAP_BLOCK_ST **head, CAVE_HEAP_BLOCK_ST *block, CAVE_HEAP_BLOCK_ST *replacement)
{
    CAVEListLinkAfter(head, block->Prev, replacement);
    CAVEListUnlink(head, block);
}

bool contains(CAVE_HEAP_BLOCK_ST *list, CAVE_HEAP_BLOCK_ST *block)
{
    for (CAVE_HEAP_BLOCK_ST *b = list; b; b = b->Next)
        if (b == block)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Allocation steps, called with the heap locked

CAVE_HEAP_BLOCK_ST *firstFit(CAVE_HEAP_ST *h, size_t size)
{
    for (CAVE_HEAP_BLOCK_ST *b = h->FreeList; b; b = b->Next)
        if (b->Size >= size)
            return b;
    return nullptr;
}

// Takes `size` bytes of a free block out of the free list: the rest stays
// free as a block of its own when it is large enough to be worth one.
void takeFromFreeList(CAVE_HEAP_ST *h, CAVE_HEAP_BLOCK_ST *block, size_t size)
{
    if (block->Size > size + kSplitSlack) {
        auto *rest = reinterpret_cast<CAVE_HEAP_BLOCK_ST *>(dataOf(block) + size);
        rest->Size = block->Size - size - kBlockHeader;
        replace(&h->FreeList, block, rest);
        block->Size = size;
    } else {
        CAVEListUnlink(&h->FreeList, block);
    }
}

// Inserts a block into the free list in address order and merges it with
// the free neighbours it touches.
void returnToFreeList(CAVE_HEAP_ST *h, CAVE_HEAP_BLOCK_ST *block)
{
    CAVE_HEAP_BLOCK_ST *prev = nullptr;
    for (CAVE_HEAP_BLOCK_ST *b = h->FreeList; b && b < block; b = b->Next)
        prev = b;
    CAVEListLinkAfter(&h->FreeList, prev, block);

    CAVE_HEAP_BLOCK_ST *next = block->Next;
    if (next && endOf(block) == reinterpret_cast<char *>(next)) {
        block->Size += next->Size + kBlockHeader;
        CAVEListUnlink(&h->FreeList, next);
    }
    if (prev && endOf(prev) == reinterpret_cast<char *>(block)) {
        prev->Size += block->Size + kBlockHeader;
        CAVEListUnlink(&h->FreeList, block);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Arenas

void CAVEArenaMallocInit(void *heap, int size)
{
    if (!heap)
        return;
    CAVE_HEAP_ST *h = heapOf(heap);
    h->FreeList = nullptr;
    h->UsedList = nullptr;
    h->Lock = CAVEipcNewLock(CAVEptr);
    if (size < 0 || static_cast<size_t>(size) < kArenaHeader + kBlockHeader)
        return; // too small for a single block
    auto *block = reinterpret_cast<CAVE_HEAP_BLOCK_ST *>(static_cast<char *>(heap) + kArenaHeader);
    // Whole words only, so that every block stays word aligned.
    block->Size = (static_cast<size_t>(size) - kArenaHeader - kBlockHeader) / kWord * kWord;
    block->Next = nullptr;
    block->Prev = nullptr;
    h->FreeList = block;
}

void *CAVEArenaMalloc(unsigned int size, void *heap)
{
    if (!heap)
        return nullptr;
    CAVE_HEAP_ST *h = heapOf(heap);
    size_t rounded = roundUpToWord(size);
    lockHeap(h);
    CAVE_HEAP_BLOCK_ST *block = firstFit(h, rounded);
    if (block) {
        takeFromFreeList(h, block, rounded);
        CAVEListLinkAfter(&h->UsedList, nullptr, block);
    }
    unlockHeap(h);
    return block ? dataOf(block) : nullptr;
}

void CAVEArenaFree(void *p, void *heap)
{
    if (!p || !heap)
        return;
    CAVE_HEAP_ST *h = heapOf(heap);
    CAVE_HEAP_BLOCK_ST *block = blockOf(p);
    lockHeap(h);
    // Only blocks handed out by this heap are taken back: a second free of
    // the same block or a foreign pointer would otherwise corrupt the lists.
    if (contains(h->UsedList, block)) {
        CAVEListUnlink(&h->UsedList, block);
        returnToFreeList(h, block);
    }
    unlockHeap(h);
}

void CAVEArenaCleanup(void *heap)
{
    if (!heap)
        return;
    CAVE_HEAP_ST *h = heapOf(heap);
    CAVEipcFreeLock(CAVEptr, static_cast<CAVESema>(h->Lock));
    h->Lock = 0;
}

// ---------------------------------------------------------------------------
// User heaps: a segment of one word (its identifier) followed by the arena

void *CAVEUserSharedMemory(int size)
{
    // Reported as the segment size, one word more than the arena.
    int reportedSize = static_cast<int>(static_cast<long long>(size) + static_cast<long long>(kWord));
    int shmId = -1;
    if (size < 0)
        errno = EINVAL;
    else
        // The arena header is written even when the heap is too small to
        // hold a block, so the segment always has room for it.
        shmId = shmget(IPC_PRIVATE, std::max(static_cast<size_t>(size), kArenaHeader) + kWord,
                       IPC_CREAT | kSegmentPermissions);
    if (shmId < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEUserSharedMemory): shmget failed (arena size %d)\n", reportedSize);
        CAVEPerror("shmget");
        return nullptr;
    }
    void *segment = shmat(shmId, nullptr, 0);
    int error = errno;
    // Marked at once, so the segment vanishes with the last process that has
    // it attached, however the family ends.
    shmctl(shmId, IPC_RMID, nullptr);
    if (segment == reinterpret_cast<void *>(-1)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEUserSharedMemory): shmat failed (arena size %d, shmid %d)\n",
                    reportedSize, shmId);
        errno = error;
        CAVEPerror("shmat");
        return nullptr;
    }
    *static_cast<intptr_t *>(segment) = shmId;
    void *heap = static_cast<char *>(segment) + kWord;
    CAVEArenaMallocInit(heap, size);
    return heap;
}

void CAVEDeleteUserSharedMemory(void *heap)
{
    if (!heap)
        return;
    CAVEArenaCleanup(heap);
    char *segment = static_cast<char *>(heap) - kWord;
    int shmId = static_cast<int>(*reinterpret_cast<intptr_t *>(segment));
    shmdt(segment);
    shmctl(shmId, IPC_RMID, nullptr); // already marked: only a formality now
}

// ---------------------------------------------------------------------------
// The framework's heap

void CAVEMallocInit(CAVE_ROOT_ST *root)
{
    if (!root)
        return;
    auto *record = static_cast<CAVE_MALLOC_ST *>(calloc(1, sizeof(CAVE_MALLOC_ST)));
    if (!record) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEMallocInit): memory allocation failed (%d*%d bytes)\n", 1,
                    static_cast<int>(sizeof(CAVE_MALLOC_ST)));
        CAVEPerror("calloc");
        return;
    }
    if (CAVEOptions[CAVE_OPTION_SHMEM_SIZE] < 0)
        CAVEOptions[CAVE_OPTION_SHMEM_SIZE] = kDefaultHeapSize;
    record->Size = CAVEOptions[CAVE_OPTION_SHMEM_SIZE];
    record->Heap = CAVEUserSharedMemory(record->Size);
    root->Malloc = record;
}

void CAVEMallocCleanup(CAVE_ROOT_ST *root)
{
    if (!root || !root->Malloc)
        return;
    CAVEDeleteUserSharedMemory(root->Malloc->Heap);
    free(root->Malloc);
    root->Malloc = nullptr;
}

void *CAVEMalloc(int size)
{
    if (!CAVEptr || !CAVEptr->Malloc || size < 0)
        return nullptr;
    return CAVEArenaMalloc(static_cast<unsigned int>(size), CAVEptr->Malloc->Heap);
}

void CAVEFree(void *p)
{
    if (CAVEptr && CAVEptr->Malloc)
        CAVEArenaFree(p, CAVEptr->Malloc->Heap);
}
