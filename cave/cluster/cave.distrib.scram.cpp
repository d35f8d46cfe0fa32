// Cluster transport over reflective memory.  Each connection owns a region
// of the memory area that every node attaches (through the configured key):
//   words 0 to 31   ready flag of node i
//   words 32 to 63  taken flag of node i
//   word 64         length of the chunk in the region
//   word 65         1 while more chunks of the same buffer follow
//   bytes 264-775   the chunk, at most 512 bytes
// A sender writes a chunk and raises the receivers' ready flags; each
// receiver clears its flag, copies the chunk and raises its taken flag; the
// sender collects the taken flags before the next chunk.  A slave that
// wants to send first raises its own ready flag and waits for the master to
// clear it, so only one slave uses the chunk at a time.  Every wait gives
// up when the family's quit flag is set: a peer that died never keeps a
// node waiting past its shut-down.
#include "cave/cave.scram.h"
#include "cave/cave.distrib.h"
#include "cave/cave.util.h"

#include <cstring>
#include <unistd.h>

namespace {

constexpr int kRegionBase = 256; // region id of connection k is k + 256
constexpr int kReadyWord = 0;
constexpr int kTakenWord = CAVE_DISTRIB_MAX_NODES;
constexpr int kLengthWord = 2 * CAVE_DISTRIB_MAX_NODES;
constexpr int kMoreWord = kLengthWord + 1;
constexpr int kChunkOffset = (kMoreWord + 1) * 4; // 264
constexpr int kChunkBytes = 512;
constexpr int kRegionBytes = kChunkOffset + kChunkBytes; // 776
constexpr int kMasterNode = 0;
constexpr int kAlivePeriodMicroseconds = 10000;
constexpr int kPollMicroseconds = 50;

static_assert(kRegionBytes == 776, "region layout");

// A connection's region and this node's place in the cluster.
struct Region {
    int *words;
    unsigned char *bytes;
    int nodes;
    int self;
};

int load(const int *word)
{
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

void store(int *word, int value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

int *ready(const Region &r, int node)
{
    return &r.words[kReadyWord + node];
}

int *taken(const Region &r, int node)
{
    return &r.words[kTakenWord + node];
}

unsigned char *chunk(const Region &r)
{
    return r.bytes + kChunkOffset;
}

// During opening, byte i of the chunk counts node i's signs of life.
unsigned char *alive(const Region &r, int node)
{
    return chunk(r) + node;
}

bool quitting()
{
    return CAVESync && CAVESync->Quit;
}

// Polls until the condition holds (true) or the family quits (false).
template <typename Condition> bool waitFor(Condition condition)
{
    while (!condition()) {
        if (quitting())
            return false;
        usleep(kPollMicroseconds);
    }
    return true;
}

bool regionOf(CAVE_ROOT_ST *root, int conn, Region *r)
{
    CAVE_DISTRIB_ST *distrib = root ? root->Distrib : nullptr;
    if (!distrib || conn < 0 || conn >= CAVE_DISTRIB_CONNECTIONS || !distrib->Conn[conn].Scram.Memory)
        return false;
    r->words = const_cast<int *>(distrib->Conn[conn].Scram.Memory);
    r->bytes = reinterpret_cast<unsigned char *>(r->words);
    r->nodes = distrib->NumNodes < CAVE_DISTRIB_MAX_NODES ? distrib->NumNodes : CAVE_DISTRIB_MAX_NODES;
    r->self = distrib->NodeID;
    return r->self >= 0 && r->self < CAVE_DISTRIB_MAX_NODES;
}

// ---------------------------------------------------------------------------
// Opening

// A slave shows that it lives until the master has seen it and cleared its
// flag, then stays announced until the master has seen every node.
bool slaveOpen(const Region &r)
{
    store(ready(r, r.self), 1);
    while (load(ready(r, r.self)) != 0) {
        if (quitting())
            return false;
        __atomic_add_fetch(alive(r, r.self), 1, __ATOMIC_RELEASE);
        usleep(kAlivePeriodMicroseconds);
    }
    store(ready(r, r.self), 1);
    return waitFor([&] { return load(ready(r, kMasterNode)) == 0; });
}

// The master waits for a sign of life from each slave in turn (a stale
// flag of an earlier run does not count), then clears the region, its own
// flag last, which releases the slaves.
bool masterOpen(const Region &r)
{
    store(ready(r, kMasterNode), 1);
    for (int node = 1; node < r.nodes; node++) {
        unsigned char seen = __atomic_load_n(alive(r, node), __ATOMIC_ACQUIRE);
        if (!waitFor([&] { return __atomic_load_n(alive(r, node), __ATOMIC_ACQUIRE) != seen; }))
            return false;
        store(ready(r, node), 0);
        if (!waitFor([&] { return load(ready(r, node)) == 1; }))
            return false;
    }
    store(&r.words[kLengthWord], 0);
    store(&r.words[kMoreWord], 0);
    memset(chunk(r), 0, kChunkBytes);
    for (int node = CAVE_DISTRIB_MAX_NODES - 1; node >= 0; node--) {
        store(taken(r, node), 0);
        store(ready(r, node), 0);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Chunks

// Sends a buffer to the given nodes chunk by chunk; false when the family
// quit before every chunk was taken.
bool sendChunks(const Region &r, const int *receivers, int count, const unsigned char *buffer, int length)
{
    int sent = 0;
    do {
        int n = length - sent < kChunkBytes ? length - sent : kChunkBytes;
        store(&r.words[kMoreWord], sent + n < length ? 1 : 0);
        memcpy(chunk(r), buffer + sent, n);
        store(&r.words[kLengthWord], n);
        for (int i = 0; i < count; i++)
            store(ready(r, receivers[i]), 1);
        for (int i = 0; i < count; i++) {
            if (!waitFor([&] { return load(taken(r, receivers[i])) != 0; }))
                return false;
            store(taken(r, receivers[i]), 0);
        }
        sent += n;
    } while (sent < length);
    return true;
}

// Receives the chunks addressed to this node until the last one, keeping
// at most `length` bytes; the bytes kept, or 0 when the family quit.
int receiveChunks(const Region &r, unsigned char *buffer, int length)
{
    int received = 0;
    int more;
    do {
        if (!waitFor([&] { return load(ready(r, r.self)) != 0; }))
            return 0;
        store(ready(r, r.self), 0);
        int n = load(&r.words[kLengthWord]);
        more = load(&r.words[kMoreWord]);
        if (n < 0 || n > kChunkBytes)
            n = 0; // a damaged length is never followed
        int kept = n < length - received ? n : length - received;
        memcpy(buffer + received, chunk(r), kept);
        received += kept;
        store(taken(r, r.self), 1);
    } while (more);
    return received;
}

} // namespace

void CAVEDistribScramnetInit(CAVE_ROOT_ST *)
{
    // The memory area is opened with the framework.
}

int CAVEDistribScramnetOpen(CAVE_ROOT_ST *root, int conn)
{
    CAVE_DISTRIB_ST *distrib = root ? root->Distrib : nullptr;
    if (!distrib || conn < 0 || conn >= CAVE_DISTRIB_CONNECTIONS)
        return 0;
    CAVE_DISTRIB_CONN_ST &c = distrib->Conn[conn];
    c.Scram.Region = conn + kRegionBase;
    c.Scram.Memory = static_cast<int *>(CAVEScramAlloc(root, c.Scram.Region, kRegionBytes, nullptr));
    Region r;
    if (!regionOf(root, conn, &r))
        return 0;
    if (r.nodes < 2)
        return 1;
    if (root->ScramnetMalloc->ShmId < 0)
        CAVEFPrintf(stderr, "CAVE WARNING: the reflective memory of this node has no simscramnetkey; no other node "
                            "can reach it, so connection %d waits for nodes that cannot come\n",
                    conn);
    return (r.self == kMasterNode ? masterOpen(r) : slaveOpen(r)) ? 1 : 0;
}

void CAVEDistribScramnetClose(CAVE_ROOT_ST *, int)
{
    // The region lives as long as the memory area.
}

void CAVEDistribScramnetWriteToSlaves(CAVE_ROOT_ST *root, int conn, const void *buffer, int length)
{
    Region r;
    if (!regionOf(root, conn, &r) || !buffer || length < 0)
        return;
    int slaves[CAVE_DISTRIB_MAX_NODES];
    int count = 0;
    for (int node = 1; node < r.nodes; node++)
        slaves[count++] = node;
    sendChunks(r, slaves, count, static_cast<const unsigned char *>(buffer), length);
}

void CAVEDistribScramnetWriteToMaster(CAVE_ROOT_ST *root, int conn, const void *buffer, int length)
{
    Region r;
    if (!regionOf(root, conn, &r) || !buffer || length < 0)
        return;
    // Ask for the chunk area and wait until the master grants it.
    store(ready(r, r.self), 1);
    if (!waitFor([&] { return load(ready(r, r.self)) == 0; }))
        return;
    int master = kMasterNode;
    sendChunks(r, &master, 1, static_cast<const unsigned char *>(buffer), length);
}

int CAVEDistribScramnetRead(CAVE_ROOT_ST *root, int conn, void *buffer, int length)
{
    Region r;
    if (!regionOf(root, conn, &r) || !buffer || length < 0)
        return 0;
    if (r.self == kMasterNode) {
        // Grant the chunk area to the waiting slave with the highest id, but
        // only once the previous sender has collected the master's last
        // taken flag: the next sender would otherwise take that flag for
        // its own and leave the previous one waiting for ever.
        int sender = 0;
        bool asked = waitFor([&] { return load(taken(r, kMasterNode)) == 0; }) && waitFor([&] {
            for (int node = r.nodes - 1; node >= 1 && !sender; node--)
                if (load(ready(r, node)) != 0)
                    sender = node;
            return sender != 0;
        });
        if (!asked)
            return 0;
        store(ready(r, sender), 0);
    }
    return receiveChunks(r, static_cast<unsigned char *>(buffer), length);
}
