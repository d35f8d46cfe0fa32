// The user table: the shared block that holds it and the network state,
// the local user's record, and the remote users found, added and deleted
// by their identities.
#include "cave/cave.options.h"
#include "cave/cave.net.internal.h"
#include "cave/cave.config.h"
#include "cave/cave.ipc.h"
#include "cave/cave.tracker.h"
#include "cave/cave.util.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

int *CAVENumUsers = nullptr;
CAVE_USER_ST **CAVEUser = nullptr;

namespace {

// Defaults of the option words that size the queue of application
// messages.
constexpr int kDefaultNumBuffers = 32;
constexpr int kDefaultBufferSize = 4096;

// Handle of the shared block: process memory, inherited by fork.
void *sharedBlock = nullptr;

bool sameId(CAVE_NETID_ST a, CAVE_NETID_ST b)
{
    return a.Host == b.Host && a.Process == b.Process;
}

// ---------------------------------------------------------------------------
// The shared block

struct BlockLayout {
    int maxUsers;
    int numBuffers; // Q, 0 without a transport
    int bufferSize; // B, 0 without a transport
};

// An option that cannot size the queue is replaced by its default.
int validOption(int word, int fallback, const char *name)
{
    int value = CAVEOptions[word];
    if (value >= 1)
        return value;
    CAVEFPrintf(stderr, "CAVE WARNING (CAVENetInitData): %s %d is not positive; using %d\n", name, value, fallback);
    return fallback;
}

BlockLayout layoutOf(const CAVE_CONFIG_ST *config)
{
    BlockLayout layout{config->NetworkMaxUsers, 0, 0};
    if (layout.maxUsers < 1) {
        CAVEFPrintf(stderr, "CAVE WARNING (CAVENetInitData): NetworkMaxUsers %d leaves no room for the local user; "
                            "using 1\n",
                    layout.maxUsers);
        layout.maxUsers = 1;
    }
    if (config->Network != CAVE_NET_NONE) {
        layout.numBuffers = validOption(CAVE_OPTION_NET_NUMBUFFERS, kDefaultNumBuffers, "the number of network buffers");
        layout.bufferSize = validOption(CAVE_OPTION_NET_BUFFERSIZE, kDefaultBufferSize, "the network buffer size");
    }
    return layout;
}

// Bytes one allocation takes from a heap: its data rounded to a word, and
// the block header.
uint64_t heapCost(uint64_t bytes)
{
    return (bytes + CAVE_HEAP_WORD - 1) / CAVE_HEAP_WORD * CAVE_HEAP_WORD + sizeof(CAVE_HEAP_BLOCK_ST);
}

uint64_t slotBytes(const BlockLayout &layout)
{
    return static_cast<uint64_t>(layout.bufferSize) + CAVE_NET_ID_BYTES;
}

// Size of the block for everything allocateUserTable and allocateNetState
// take from it.  The heap splits a free block only when the rest can hold a
// header and four words; the slack at the end keeps the last allocations
// from being merged into the one before them.
uint64_t blockSize(const BlockLayout &layout)
{
    uint64_t slack = sizeof(CAVE_HEAP_BLOCK_ST) + 4 * CAVE_HEAP_WORD;
    uint64_t size = sizeof(CAVE_HEAP_ST) + slack + heapCost(sizeof(int)) +
                    heapCost(static_cast<uint64_t>(layout.maxUsers) * sizeof(CAVE_USER_ST *)) +
                    heapCost(static_cast<uint64_t>(layout.maxUsers) * sizeof(CAVE_USER_ST));
    if (layout.numBuffers > 0)
        size += heapCost(sizeof(CAVE_NET_ST)) + heapCost(slotBytes(layout)) +
                heapCost(static_cast<uint64_t>(layout.numBuffers) * slotBytes(layout)) +
                heapCost(static_cast<uint64_t>(layout.numBuffers) * sizeof(int));
    return size;
}

void allocationFailed()
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVENetInitData): amalloc of shared data failed\n");
    CAVEPerror("amalloc");
    CAVENetCleanup();
    CAVETerminate(1);
}

void *blockAlloc(uint64_t bytes)
{
    void *p = bytes <= UINT_MAX ? CAVEArenaMalloc(static_cast<unsigned int>(bytes), sharedBlock) : nullptr;
    if (!p) {
        if (!errno)
            errno = ENOMEM;
        allocationFailed();
    }
    memset(p, 0, bytes);
    return p;
}

void allocateUserTable(const BlockLayout &layout)
{
    CAVENumUsers = static_cast<int *>(blockAlloc(sizeof(int)));
    CAVEUser = static_cast<CAVE_USER_ST **>(blockAlloc(static_cast<uint64_t>(layout.maxUsers) * sizeof(CAVE_USER_ST *)));
    auto *records = static_cast<CAVE_USER_ST *>(blockAlloc(static_cast<uint64_t>(layout.maxUsers) * sizeof(CAVE_USER_ST)));
    for (int i = 0; i < layout.maxUsers; i++)
        CAVEUser[i] = &records[i];
}

void channelClosed(CAVE_NET_CHANNEL_ST *channel)
{
    channel->Socket = -1;
    channel->Owner = 0;
}

CAVE_NET_ST *allocateNetState(const BlockLayout &layout)
{
    auto *net = static_cast<CAVE_NET_ST *>(blockAlloc(sizeof(CAVE_NET_ST)));
    net->BufferSize = layout.bufferSize;
    net->NumBuffers = layout.numBuffers;
    net->SendBuffer = static_cast<unsigned char *>(blockAlloc(slotBytes(layout)));
    net->Queue = static_cast<unsigned char *>(blockAlloc(static_cast<uint64_t>(layout.numBuffers) * slotBytes(layout)));
    net->QueueLength = static_cast<int *>(blockAlloc(static_cast<uint64_t>(layout.numBuffers) * sizeof(int)));
    net->SendRequest = CAVEipcNewSema(CAVEptr, 0);
    net->SendDone = CAVEipcNewSema(CAVEptr, 0);
    channelClosed(&net->UserChannel);
    channelClosed(&net->AppChannel);
    return net;
}

// Removes a semaphore of the block once, whichever process gets there
// first; the free itself leaves alone a set that is no longer this
// family's.
void freeSharedSema(CAVESema *sema)
{
    CAVESema taken = __atomic_exchange_n(sema, 0, __ATOMIC_SEQ_CST);
    if (taken > 0)
        CAVEipcFreeSema(CAVEptr, taken);
}

// ---------------------------------------------------------------------------
// The local user

// The first IPv4 address of this host's name, in network byte order; 0 when
// the name does not resolve.
uint32_t localHostAddress()
{
    char name[256];
    struct in_addr address;
    if (gethostname(name, sizeof name) != 0)
        return 0;
    name[sizeof name - 1] = '\0';
    return CAVENetResolve(name, &address) ? address.s_addr : 0;
}

void copySensorInWorld(const CAVE_SENSOR_ST *sensor, CAVE_SENSOR_ST *out)
{
    float position[3], orientation[3]; // orientation: elevation, azimuth, roll
    CAVEGetSensorPosition(sensor, CAVE_WORLD_FRAME, position);
    CAVEGetSensorOrientation(sensor, CAVE_WORLD_FRAME, orientation);
    *out = *sensor;
    out->X = position[0];
    out->Y = position[1];
    out->Z = position[2];
    out->Azimuth = orientation[1];
    out->Elevation = orientation[0];
    out->Roll = orientation[2];
    out->Frame = CAVE_WORLD_FRAME;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared block and its end

void CAVENetInitData(CAVE_ROOT_ST *root)
{
    BlockLayout layout = layoutOf(root->Config);
    uint64_t size = blockSize(layout);
    sharedBlock = size <= INT_MAX ? CAVEUserSharedMemory(static_cast<int>(size)) : nullptr;
    if (!sharedBlock) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetInitData): failed to get arena\n");
        CAVETerminate(1);
    }
    allocateUserTable(layout);
    CAVERateLimitReset(&CAVENetCounted.RefusedPackets);
    CAVERateLimitReset(&CAVENetCounted.TableFull);
    if (root->Config->Network != CAVE_NET_NONE)
        root->Net = allocateNetState(layout);
    CAVENetInitLocalData();
}

CAVE_NET_ST *CAVENetState(void)
{
    return CAVEptr ? CAVEptr->Net : nullptr;
}

void CAVENetCleanup(void)
{
    CAVE_NET_ST *net = CAVENetState();
    if (net) {
        net->Active = 0;
        CAVENetCloseChannel(&net->UserChannel);
        CAVENetCloseChannel(&net->AppChannel);
        freeSharedSema(&net->SendRequest);
        freeSharedSema(&net->SendDone);
        CAVEptr->Net = nullptr;
    }
    // The block's segment is marked for removal since it was made: it goes
    // with the last process that has it attached.
    CAVEDeleteUserSharedMemory(sharedBlock);
    sharedBlock = nullptr;
    CAVENumUsers = nullptr;
    CAVEUser = nullptr;
}

// ---------------------------------------------------------------------------
// The local user

void CAVENetInitLocalData(void)
{
    CAVE_USER_ST *local = CAVEUser[0];
    local->ID.Host = localHostAddress();
    local->ID.Process = static_cast<int32_t>(getpid());
    *CAVENumUsers = 1;
}

void CAVENetUpdateLocalData(void)
{
    if (!CAVEUser || !CAVEptr->Sensor)
        return;
    CAVE_USER_ST *local = CAVEUser[0];
    local->Time = CAVEGetTime();
    int sensors = CAVENetClampCount(CAVEptr->NumSensors);
    for (int i = 0; i < sensors; i++)
        copySensorInWorld(CAVEptr->Sensor[i], &local->Sensor[i]);
    local->NumSensors = sensors;
    const CAVE_CONTROLLER_ST *controller = CAVEptr->Controller;
    if (!controller)
        return;
    local->NumButtons = CAVENetClampCount(controller->NumButtons);
    local->NumValuators = CAVENetClampCount(controller->NumValuators);
    memcpy(local->Button, controller->Button, sizeof local->Button);
    memcpy(local->Valuator, controller->Valuator, sizeof local->Valuator);
}

int CAVENetUpdatesLocalData(void)
{
    return CAVEConfig && (CAVEConfig->Network != CAVE_NET_NONE || CAVEOptions[CAVE_OPTION_NET_UPDATELOCALDATA]);
}

int CAVENetIsLocalUser(CAVE_NETID_ST id)
{
    return CAVEUser && sameId(id, CAVEUser[0]->ID);
}

// ---------------------------------------------------------------------------
// Remote users

CAVE_USER_ST *CAVENetFindUser(CAVE_NETID_ST id)
{
    if (!CAVEUser || !CAVENumUsers)
        return nullptr;
    for (int i = 0; i < *CAVENumUsers; i++)
        if (sameId(CAVEUser[i]->ID, id))
            return CAVEUser[i];
    return nullptr;
}

CAVE_USER_ST *CAVENetAddUser(CAVE_NETID_ST id)
{
    int maxUsers = CAVEConfig->NetworkMaxUsers < 1 ? 1 : CAVEConfig->NetworkMaxUsers;
    if (*CAVENumUsers >= maxUsers) {
        if (CAVERateLimitFirst(&CAVENetCounted.TableFull, CAVENetSenderKey(id), CAVERateLimitNow()))
            CAVEFPrintf(stderr, "CAVE WARNING (CAVENetAddUser): Too many remote users! (max is %d)\n", maxUsers);
        return nullptr;
    }
    CAVE_USER_ST *user = CAVEUser[*CAVENumUsers];
    user->NumSensors = user->NumButtons = user->NumValuators = 0;
    user->Spare = 0;
    user->ID = id;
    user->Time = CAVEGetTime();
    (*CAVENumUsers)++;
    CAVE_NET_ST *net = CAVENetState();
    if (net && net->AddUser)
        net->AddUser(user, net->AddUserData);
    return user;
}

CAVE_USER_ST *CAVENetFindOrAddUser(CAVE_NETID_ST id)
{
    CAVE_USER_ST *user = CAVENetFindUser(id);
    return user ? user : CAVENetAddUser(id);
}

void CAVENetDeleteDead(void)
{
    CAVE_NET_ST *net = CAVENetState();
    float now = CAVEGetTime();
    for (int i = 1; i < *CAVENumUsers;) {
        CAVE_USER_ST *user = CAVEUser[i];
        if (!(now - user->Time > CAVE_NET_DEAD_SECONDS)) {
            i++;
            continue;
        }
        if (net && net->DeleteUser)
            net->DeleteUser(user, net->DeleteUserData);
        // The record stays allocated behind the last slot, for reuse.
        int last = *CAVENumUsers - 1;
        CAVEUser[i] = CAVEUser[last];
        CAVEUser[last] = user;
        (*CAVENumUsers)--;
    }
}

uint64_t CAVENetSenderKey(CAVE_NETID_ST id)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(id.Host)) << 32 | static_cast<uint32_t>(id.Process);
}
