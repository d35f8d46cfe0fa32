// Display data: blocks of bytes that one writer hands to the display
// processes without ever waiting for them.  Each block has an application
// buffer and three exchange buffers in the framework's shared heap; a pass
// copies the application buffer into the free exchange buffer, and the
// master display process switches every display process to the newest pass
// at a frame boundary, while the others wait at the frame barrier.  Records
// are found through a table of 256 chains in the IPC arena.
#include "cave/cave.distrib.h"
#include "cave/cave.config.h"
#include "cave/cave.util.h"

#include <climits>
#include <cstring>

namespace {

constexpr size_t kBackLink = sizeof(void *); // each buffer starts with its record's address

int generatedID = 0; // per process: -1, -2, -3, ...

CAVE_DISPLAY_DATA_ST **chains()
{
    return CAVEptr && CAVEptr->Distrib ? CAVEptr->Distrib->DisplayDataTable : nullptr;
}

// |id| modulo the chain count, without overflow for INT_MIN.
int chainOf(int id)
{
    unsigned magnitude = id < 0 ? 0u - static_cast<unsigned>(id) : static_cast<unsigned>(id);
    return static_cast<int>(magnitude % CAVE_DISPLAY_DATA_CHAINS);
}

// Chain heads are written by the allocating process and read by the master
// display process at every frame boundary: a record is complete before its
// head is published.
CAVE_DISPLAY_DATA_ST *headOf(CAVE_DISPLAY_DATA_ST **table, int chain)
{
    return __atomic_load_n(&table[chain], __ATOMIC_ACQUIRE);
}

// The record whose buffer this is.  The pointer comes from the application,
// so the word in front of it is trusted only when it names a known record
// that owns exactly this buffer.
CAVE_DISPLAY_DATA_ST *recordOfBuffer(const void *buffer)
{
    CAVE_DISPLAY_DATA_ST **table = chains();
    if (!table || !buffer)
        return nullptr;
    for (int chain = 0; chain < CAVE_DISPLAY_DATA_CHAINS; chain++)
        for (CAVE_DISPLAY_DATA_ST *r = headOf(table, chain); r; r = r->Next)
            for (void *b : r->Buffers)
                if (b == buffer)
                    return *reinterpret_cast<CAVE_DISPLAY_DATA_ST **>(static_cast<char *>(b) - kBackLink);
    return nullptr;
}

char *exchangeBuffer(const CAVE_DISPLAY_DATA_ST *record, int index)
{
    return static_cast<char *>(record->Buffers[1 + index]);
}

void lockRecord(CAVE_DISPLAY_DATA_ST *record)
{
    CAVEipcSetLock(CAVEptr, record->Lock);
}

void unlockRecord(CAVE_DISPLAY_DATA_ST *record)
{
    CAVEipcUnsetLock(CAVEptr, record->Lock);
}

void freeBuffers(CAVE_DISPLAY_DATA_ST *record)
{
    for (void *&buffer : record->Buffers) {
        if (buffer)
            CAVEFree(static_cast<char *>(buffer) - kBackLink);
        buffer = nullptr;
    }
}

// Buffers of Size bytes behind the back link, zero-filled; false when the
// heap has no room (what was taken is given back).
bool allocateBuffers(CAVE_DISPLAY_DATA_ST *record)
{
    for (void *&buffer : record->Buffers) {
        auto *block = static_cast<char *>(CAVEMalloc(static_cast<int>(record->Size + kBackLink)));
        if (!block) {
            freeBuffers(record);
            return false;
        }
        memset(block, 0, record->Size + kBackLink);
        *reinterpret_cast<CAVE_DISPLAY_DATA_ST **>(block) = record;
        buffer = block + kBackLink;
    }
    return true;
}

bool onSlaveNode()
{
    return !CAVEDistribMaster() && CAVEConfig && CAVEConfig->AppDistribution != CAVE_DISTRIB_NONE;
}

// The byte count of a pass: 0 means the whole buffer; more than the buffer
// holds, or a negative count, is refused.
bool passSize(const CAVE_DISPLAY_DATA_ST *record, int requested, int *size)
{
    *size = requested == 0 ? record->Size : requested;
    if (requested >= 0 && requested <= record->Size)
        return true;
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEPassDisplayData): size %d outside 0 to %d of display data %d; not passed\n",
                requested, record->Size, record->ID);
    return false;
}

void passRecord(CAVE_DISPLAY_DATA_ST *record, int requested)
{
    int size;
    if (!passSize(record, requested, &size))
        return;
    // The slaves are sent the application buffer itself, so that the copy
    // into the exchange buffer overlaps their taking in the last bytes.
    // The write buffer is neither displayed nor about to be, and only the
    // writer moves WriteIndex: the copy needs no lock.
    const void *source = record->Buffers[0];
    int pendingAnswers = CAVEDistribNumNodes() > 1 ? CAVEDistribSendDisplayData(record, source, size) : 0;
    memcpy(exchangeBuffer(record, record->WriteIndex), source, size);
    CAVEDistribAwaitDisplayData(pendingAnswers);
    CAVEPublishDisplayData(record, size);
}

} // namespace

void *CAVEAllocDisplayDataByID(int id, int size)
{
    CAVE_DISPLAY_DATA_ST **table = chains();
    if (!table) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEAllocDisplayDataByID): the framework is not configured\n");
        return nullptr;
    }
    if (CAVEFindDisplayData(id)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEAllocDisplayDataByID): ID %d already exists\n", id);
        return nullptr;
    }
    if (size < 0 || static_cast<size_t>(size) > INT_MAX - kBackLink) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEAllocDisplayDataByID): invalid size %d for ID %d\n", size, id);
        return nullptr;
    }
    auto *record = static_cast<CAVE_DISPLAY_DATA_ST *>(CAVEMalloc(sizeof(CAVE_DISPLAY_DATA_ST)));
    if (record) {
        memset(record, 0, sizeof *record);
        record->ID = id;
        record->Size = size;
    }
    if (!record || !allocateBuffers(record)) {
        CAVEFree(record);
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEAllocDisplayDataByID): Out of shared memory\n");
        return nullptr;
    }
    record->Lock = CAVEipcNewLock(CAVEptr);
    if (!record->Lock) { // reported by the lock's creation
        freeBuffers(record);
        CAVEFree(record);
        return nullptr;
    }
    record->DisplayIndex = 0;
    record->ReadyIndex = 0;
    record->WriteIndex = 1;
    record->SpareIndex = 2;
    int chain = chainOf(id);
    record->Next = table[chain];
    __atomic_store_n(&table[chain], record, __ATOMIC_RELEASE);
    return record->Buffers[0];
}

void *CAVEAllocDisplayData(int size)
{
    return CAVEAllocDisplayDataByID(--generatedID, size);
}

CAVE_DISPLAY_DATA_ST *CAVEFindDisplayData(int id)
{
    CAVE_DISPLAY_DATA_ST **table = chains();
    if (!table)
        return nullptr;
    for (CAVE_DISPLAY_DATA_ST *r = headOf(table, chainOf(id)); r; r = r->Next)
        if (r->ID == id)
            return r;
    return nullptr;
}

void CAVEPublishDisplayData(CAVE_DISPLAY_DATA_ST *record, int size)
{
    lockRecord(record);
    record->ReadyIndex = record->WriteIndex;
    record->WriteIndex = record->SpareIndex;
    record->SpareIndex = record->ReadyIndex;
    record->PassedSize = size;
    unlockRecord(record);
}

void CAVEPassDisplayData(void *buffer, int size)
{
    if (onSlaveNode()) {
        CAVEFPrintf(stderr, "CAVE ERROR: CAVEPassDisplayData() called by slave node\n");
        return;
    }
    if (CAVE_DISPLAY_DATA_ST *record = recordOfBuffer(buffer))
        passRecord(record, size);
}

void CAVEPassDisplayDataByID(int id, int size)
{
    if (onSlaveNode()) {
        CAVEFPrintf(stderr, "CAVE ERROR: CAVEPassDisplayData() called by slave node\n");
        return;
    }
    if (CAVE_DISPLAY_DATA_ST *record = CAVEFindDisplayData(id))
        passRecord(record, size);
}

void CAVEPassAllDisplayData(void)
{
    CAVE_DISPLAY_DATA_ST **table = chains();
    if (!table || onSlaveNode())
        return;
    for (int chain = 0; chain < CAVE_DISPLAY_DATA_CHAINS; chain++)
        for (CAVE_DISPLAY_DATA_ST *r = headOf(table, chain); r; r = r->Next)
            passRecord(r, r->Size);
}

void CAVEUpdateDisplayData(CAVE_ROOT_ST *root)
{
    CAVE_DISPLAY_DATA_ST **table = root && root->Distrib ? root->Distrib->DisplayDataTable : nullptr;
    if (!table)
        return;
    for (int chain = 0; chain < CAVE_DISPLAY_DATA_CHAINS; chain++)
        for (CAVE_DISPLAY_DATA_ST *r = headOf(table, chain); r; r = r->Next) {
            lockRecord(r);
            r->Changed = r->ReadyIndex != r->DisplayIndex;
            if (r->Changed) {
                r->SpareIndex = r->DisplayIndex;
                r->DisplayIndex = r->ReadyIndex;
                r->DisplaySize = r->PassedSize;
            }
            unlockRecord(r);
        }
}

namespace {

void *displayBuffer(CAVE_DISPLAY_DATA_ST *record, int *size)
{
    if (!record)
        return nullptr;
    lockRecord(record);
    void *buffer = exchangeBuffer(record, record->DisplayIndex);
    if (size)
        *size = record->DisplaySize;
    unlockRecord(record);
    return buffer;
}

} // namespace

void *CAVEGetDisplayData(void *buffer, int *size)
{
    return displayBuffer(recordOfBuffer(buffer), size);
}

void *CAVEGetDisplayDataByID(int id, int *size)
{
    return displayBuffer(CAVEFindDisplayData(id), size);
}

int CAVEDisplayDataChanged(void *buffer)
{
    CAVE_DISPLAY_DATA_ST *record = recordOfBuffer(buffer);
    return record ? record->Changed : 0;
}

int CAVEDisplayDataChangedByID(int id)
{
    CAVE_DISPLAY_DATA_ST *record = CAVEFindDisplayData(id);
    return record ? record->Changed : 0;
}

int CAVEDisplayDataIDExists(int id)
{
    return CAVEFindDisplayData(id) != nullptr;
}

int CAVEGetDisplayDataID(void *buffer)
{
    CAVE_DISPLAY_DATA_ST *record = recordOfBuffer(buffer);
    return record ? record->ID : 0;
}

void CAVEFreeDisplayData(CAVE_DISPLAY_DATA_ST *record)
{
    if (!record)
        return;
    freeBuffers(record);
    CAVEipcFreeLock(CAVEptr, record->Lock);
    CAVEFree(record);
}

void CAVEFreeAllDisplayData(CAVE_ROOT_ST *root)
{
    CAVE_DISPLAY_DATA_ST **table = root && root->Distrib ? root->Distrib->DisplayDataTable : nullptr;
    if (!table)
        return;
    for (int chain = 0; chain < CAVE_DISPLAY_DATA_CHAINS; chain++) {
        CAVE_DISPLAY_DATA_ST *r = table[chain];
        table[chain] = nullptr;
        while (r) {
            CAVE_DISPLAY_DATA_ST *next = r->Next; // read before the record is freed
            CAVEFreeDisplayData(r);
            r = next;
        }
    }
}
