// Networked users: the shared block with the user table and the network
// state, the local user's record, the user packets, the network process
// and its loop, application messages and the network callbacks.
#include "cave/cave.options.h"
#include "cave/cave.net.h"
#include "cave/cave.config.h"
#include "cave/cave.distrib.h"
#include "cave/cave.ipc.h"
#include "cave/cave.ratelimit.h"
#include "cave/cave.tracker.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int *CAVENumUsers = nullptr;
CAVE_USER_ST **CAVEUser = nullptr;

namespace {

// Option words of CAVESetOption (codes 56, 55, 54 and 47).
constexpr int kDefaultNumBuffers = 32;
constexpr int kDefaultBufferSize = 4096;
constexpr int kLoopMicroseconds = 10000;
// How long the network process, quitting, waits for a stream to take the
// rest of a packet and then its exit packet.
constexpr int kQuitFinishMilliseconds = 500;
constexpr float kFirstBroadcastTime = -100000.0f;

// Handle of the shared block: process memory, inherited by fork.
void *sharedBlock = nullptr;

// The start of a user packet that the user stream has not yet delivered
// whole; only the network process reads the channel.  A rest belongs to the
// stream it came from: a new socket of the channel starts with none.
struct StreamRest {
    int socket = -1;
    unsigned char bytes[CAVE_NET_MAX_PACKET];
    int length = 0;
};
StreamRest userStreamRest;

StreamRest &restOf(const CAVE_NET_CHANNEL_ST *channel)
{
    if (userStreamRest.socket != channel->Socket) {
        userStreamRest.socket = channel->Socket;
        userStreamRest.length = 0;
    }
    return userStreamRest;
}

// The bytes begin a packet whose rest is still to come: its counts are not
// all there, or it is longer than what arrived.  Bytes as long as the
// longest packet are never waited on: they hold no packet that fits.
bool awaitsRest(const unsigned char *bytes, int length)
{
    if (length >= CAVE_NET_MAX_PACKET)
        return false;
    int extent = CAVENetUserPacketExtent(bytes, length);
    return extent == 0 || (extent > length && extent <= CAVE_NET_MAX_PACKET);
}

// Refused packets and senders that find the table full are told once per
// sender, then counted: a peer that floods the stream cannot flood the
// output.
CAVE_RATELIMIT_ST refusedPackets = CAVE_RATELIMIT_INIT("CAVE ERROR (CAVENetProcessPacket)", "dropped user packets");
CAVE_RATELIMIT_ST tableFull = CAVE_RATELIMIT_INIT("CAVE WARNING (CAVENetAddUser)", "too-many-users warnings");

CAVE_NET_ST *netState()
{
    return CAVEptr ? CAVEptr->Net : nullptr;
}

bool sameId(CAVE_NETID_ST a, CAVE_NETID_ST b)
{
    return a.Host == b.Host && a.Process == b.Process;
}

bool isLocalId(CAVE_NETID_ST id)
{
    return CAVEUser && sameId(id, CAVEUser[0]->ID);
}

int clampCount(int count)
{
    return count < 0 ? 0 : (count > CAVE_USER_ENTRIES ? CAVE_USER_ENTRIES : count);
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

// On a cluster the master's identity is every node's: the nodes show one
// user.
void agreeIdentityAcrossCluster(CAVE_NETID_ST *id)
{
    if (CAVEDistribNumNodes() < 2)
        return;
    CAVEDistribOpenConnection(CAVE_DISTRIB_NET_CONN);
    unsigned char bytes[CAVE_NET_ID_BYTES];
    if (CAVEDistribMaster()) {
        memcpy(bytes, id, sizeof bytes);
        CAVEDistribWrite(CAVE_DISTRIB_NET_CONN, bytes, sizeof bytes);
    } else if (CAVEDistribRead(CAVE_DISTRIB_NET_CONN, bytes, sizeof bytes) == sizeof bytes) {
        memcpy(id, bytes, sizeof bytes);
    }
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

// ---------------------------------------------------------------------------
// Refused packets

uint64_t senderKey(CAVE_NETID_ST id)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(id.Host)) << 32 | static_cast<uint32_t>(id.Process);
}

void reportRefusal(CAVE_NETID_ST id, CAVE_NET_PACKET_CHECK check)
{
    if (!CAVERateLimitFirst(&refusedPackets, senderKey(id), CAVERateLimitNow()))
        return;
    char host[INET_ADDRSTRLEN];
    struct in_addr address;
    address.s_addr = id.Host;
    inet_ntop(AF_INET, &address, host, sizeof host);
    CAVEFPrintf(stderr,
                "CAVE ERROR (CAVENetProcessPacket): dropped a user packet from host %s process %d: %s "
                "(later faults of this sender are counted)\n",
                host, static_cast<int>(id.Process), CAVENetPacketCheckText(check));
}

// The counts of messages held back, once they are due, also after the flood
// that caused them has stopped.
void reportCountedMessages()
{
    double now = CAVERateLimitNow();
    CAVERateLimitReport(&refusedPackets, now);
    CAVERateLimitReport(&tableFull, now);
}

// ---------------------------------------------------------------------------
// Packet reading helpers: bounds are checked by the caller.

float floatAt(const unsigned char *p)
{
    float value;
    memcpy(&value, p, sizeof value);
    return value;
}

void putFloat(CAVE_NET_PACKET_ST *packet, float value)
{
    CAVENetPacketAdd(packet, &value, sizeof value);
}

void putByte(CAVE_NET_PACKET_ST *packet, unsigned char value)
{
    CAVENetPacketAdd(packet, &value, 1);
}

void copyUserData(const CAVE_USER_ST *from, CAVE_USER_ST *to)
{
    to->NumSensors = from->NumSensors;
    memcpy(to->Sensor, from->Sensor, sizeof to->Sensor);
    to->NumButtons = from->NumButtons;
    to->NumValuators = from->NumValuators;
    memcpy(to->Button, from->Button, sizeof to->Button);
    memcpy(to->Valuator, from->Valuator, sizeof to->Valuator);
}

CAVE_USER_ST *findOrAddUser(CAVE_NETID_ST id)
{
    CAVE_USER_ST *user = CAVENetFindUser(id);
    return user ? user : CAVENetAddUser(id);
}

// ---------------------------------------------------------------------------
// The network process

bool broadcasting()
{
    return CAVEDistribMaster() && CAVEConfig->NetworkUpdateInterval >= 0.0f;
}

bool stealthMode()
{
    return CAVEConfig->NetworkUpdateInterval < 0.0f;
}

bool familyEnding()
{
    return CAVESync->Quit || getppid() != CAVEApplicationPid;
}

// A stream's rest of a packet goes out before anything else is written;
// datagram channels have none.
void finishPackets(CAVE_NET_ST *net, int waitMilliseconds)
{
    for (CAVE_NET_CHANNEL_ST *channel : {&net->UserChannel, &net->AppChannel})
        if (channel->Finish)
            channel->Finish(channel, waitMilliseconds);
}

unsigned char *queueSlot(CAVE_NET_ST *net, int slot)
{
    return net->Queue + static_cast<size_t>(slot) * (static_cast<size_t>(net->BufferSize) + CAVE_NET_ID_BYTES);
}

void writeLocalId(unsigned char *bytes)
{
    memcpy(bytes, &CAVEUser[0]->ID, CAVE_NET_ID_BYTES);
}

// A message from inside the network process (an application-data
// callback) goes out at once, from a buffer of its own.
void sendFromNetworkProcess(CAVE_NET_ST *net, const void *data, int length)
{
    std::vector<unsigned char> packet(CAVE_NET_ID_BYTES + static_cast<size_t>(length));
    writeLocalId(packet.data());
    memcpy(packet.data() + CAVE_NET_ID_BYTES, data, length);
    net->AppChannel.Send(&net->AppChannel, packet.data(), static_cast<int>(packet.size()));
}

// Any other process hands the message over: it waits until the network
// process grants the send buffer, fills it and signals that it is done.
void handOver(CAVE_NET_ST *net, const void *data, int length)
{
    CAVEipcPSema(CAVEptr, net->SendRequest);
    if (CAVESync->Quit)
        return;
    memcpy(net->SendBuffer + CAVE_NET_ID_BYTES, data, length);
    net->SendLength = length;
    CAVEipcVSema(CAVEptr, net->SendDone);
}

// Stores a callback and its data word in the shared network state, where
// the network process finds it; without a transport there is none.
template <typename Fn>
void installCallback(const char *function, Fn CAVE_NET_ST::*callback, void *CAVE_NET_ST::*dataWord, Fn fn, void *data)
{
    if (!CAVEptr) {
        CAVEFPrintf(stderr, "CAVE ERROR (%s): called before CAVEConfigure\n", function);
        return;
    }
    if (CAVE_NET_ST *net = netState()) {
        net->*callback = fn;
        net->*dataWord = data;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Packets

void CAVENetPacketAdd(CAVE_NET_PACKET_ST *packet, const void *bytes, int count)
{
    if (count < 0 || packet->Length + count > CAVE_NET_MAX_PACKET) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetPacketAdd): Packet overflow\n");
        return;
    }
    memcpy(packet->Data + packet->Length, bytes, count);
    packet->Length += count;
}

int CAVENetPacketGet(CAVE_NET_PACKET_ST *packet, void *bytes, int count)
{
    if (count < 0 || packet->Length - packet->Read < count) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetPacketGet): Packet underflow\n");
        return 0;
    }
    memcpy(bytes, packet->Data + packet->Read, count);
    packet->Read += count;
    return 1;
}

const char *CAVENetPacketCheckText(CAVE_NET_PACKET_CHECK check)
{
    switch (check) {
    case CAVE_NET_PACKET_OK:
        return "accepted";
    case CAVE_NET_PACKET_SHORT:
        return "shorter than its counts announce";
    case CAVE_NET_PACKET_UNKNOWN_TYPE:
        return "unknown packet type";
    case CAVE_NET_PACKET_TOO_MANY:
        return "more than 32 sensors, buttons or valuators";
    case CAVE_NET_PACKET_NOT_FINITE:
        return "a sensor value that is not a finite number";
    }
    return "refused";
}

unsigned char CAVENetValuatorByte(float value)
{
    if (!(value >= -1.0f)) // NaN as well
        value = -1.0f;
    if (value > 1.0f)
        value = 1.0f;
    return static_cast<unsigned char>(std::trunc((value + 1.0f) * 127.5f));
}

float CAVENetValuatorValue(unsigned char byte)
{
    return byte / 127.5f - 1.0f;
}

int CAVENetEncodeUserPacket(const CAVE_USER_ST *user, unsigned char out[CAVE_NET_MAX_PACKET])
{
    CAVE_NET_PACKET_ST packet;
    packet.Length = packet.Read = 0;
    CAVENetPacketAdd(&packet, &user->ID, CAVE_NET_ID_BYTES);
    putByte(&packet, CAVE_NET_PACKET_USER);
    int sensors = clampCount(user->NumSensors);
    putByte(&packet, static_cast<unsigned char>(sensors));
    for (int i = 0; i < sensors; i++) {
        const CAVE_SENSOR_ST &s = user->Sensor[i];
        for (float value : {s.X, s.Y, s.Z, s.Azimuth, s.Elevation, s.Roll})
            putFloat(&packet, value);
    }
    int buttons = clampCount(user->NumButtons);
    putByte(&packet, static_cast<unsigned char>(buttons));
    for (int i = 0; i < buttons; i++)
        putByte(&packet, static_cast<unsigned char>(user->Button[i] & 0xff));
    int valuators = clampCount(user->NumValuators);
    putByte(&packet, static_cast<unsigned char>(valuators));
    for (int i = 0; i < valuators; i++)
        putByte(&packet, CAVENetValuatorByte(user->Valuator[i]));
    memcpy(out, packet.Data, packet.Length);
    return packet.Length;
}

int CAVENetEncodeExitPacket(CAVE_NETID_ST id, unsigned char out[CAVE_NET_MAX_PACKET])
{
    memcpy(out, &id, CAVE_NET_ID_BYTES);
    out[CAVE_NET_ID_BYTES] = CAVE_NET_PACKET_EXIT;
    return CAVE_NET_ID_BYTES + 1;
}

int CAVENetUserPacketLength(const unsigned char *packet, int length)
{
    int extent = CAVENetUserPacketExtent(packet, length);
    return extent > 0 && extent < length ? extent : length;
}

CAVE_NET_PACKET_CHECK CAVENetPacketHeader(const unsigned char *packet, int length, CAVE_NETID_ST *id, int *type)
{
    memset(id, 0, sizeof *id);
    if (length >= CAVE_NET_ID_BYTES)
        memcpy(id, packet, CAVE_NET_ID_BYTES);
    if (length < CAVE_NET_ID_BYTES + 1)
        return CAVE_NET_PACKET_SHORT;
    *type = packet[CAVE_NET_ID_BYTES];
    return *type == CAVE_NET_PACKET_USER || *type == CAVE_NET_PACKET_EXIT ? CAVE_NET_PACKET_OK
                                                                          : CAVE_NET_PACKET_UNKNOWN_TYPE;
}

// The body is read into a copy and the record is written only when every
// count fits the record, every announced byte is there and every sensor
// value is finite.
CAVE_NET_PACKET_CHECK CAVENetDecodeUserPacket(const unsigned char *packet, int length, CAVE_USER_ST *user)
{
    CAVE_USER_ST decoded;
    copyUserData(user, &decoded);
    int at = CAVE_NET_ID_BYTES + 1;
    if (length < at + 1)
        return CAVE_NET_PACKET_SHORT;
    int sensors = packet[at++];
    if (sensors > CAVE_USER_ENTRIES)
        return CAVE_NET_PACKET_TOO_MANY;
    if (length < at + 24 * sensors + 1)
        return CAVE_NET_PACKET_SHORT;
    decoded.NumSensors = sensors;
    for (int i = 0; i < sensors; i++, at += 24) {
        float v[6];
        for (int k = 0; k < 6; k++) {
            v[k] = floatAt(packet + at + 4 * k);
            if (!std::isfinite(v[k]))
                return CAVE_NET_PACKET_NOT_FINITE;
        }
        CAVE_SENSOR_ST &s = decoded.Sensor[i];
        s.X = v[0];
        s.Y = v[1];
        s.Z = v[2];
        s.Azimuth = v[3];
        s.Elevation = v[4];
        s.Roll = v[5];
        s.Frame = CAVE_WORLD_FRAME;
    }
    int buttons = packet[at++];
    if (buttons > CAVE_USER_ENTRIES)
        return CAVE_NET_PACKET_TOO_MANY;
    if (length < at + buttons + 1)
        return CAVE_NET_PACKET_SHORT;
    decoded.NumButtons = buttons;
    for (int i = 0; i < buttons; i++)
        decoded.Button[i] = packet[at++];
    int valuators = packet[at++];
    if (valuators > CAVE_USER_ENTRIES)
        return CAVE_NET_PACKET_TOO_MANY;
    if (length < at + valuators)
        return CAVE_NET_PACKET_SHORT;
    decoded.NumValuators = valuators;
    for (int i = 0; i < valuators; i++)
        decoded.Valuator[i] = CAVENetValuatorValue(packet[at++]);
    copyUserData(&decoded, user);
    return CAVE_NET_PACKET_OK;
}

// ---------------------------------------------------------------------------
// Shared block and lifecycle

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
    CAVERateLimitReset(&refusedPackets);
    CAVERateLimitReset(&tableFull);
    if (root->Config->Network != CAVE_NET_NONE)
        root->Net = allocateNetState(layout);
    CAVENetInitLocalData();
}

void CAVENetInitLocalData(void)
{
    CAVE_USER_ST *local = CAVEUser[0];
    local->ID.Host = localHostAddress();
    local->ID.Process = static_cast<int32_t>(getpid());
    *CAVENumUsers = 1;
}

void CAVENetCleanup(void)
{
    CAVE_NET_ST *net = netState();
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

void CAVENetStart(CAVE_CONFIG_ST *config)
{
    CAVE_NET_ST *net = netState();
    if (config->Network == CAVE_NET_NONE || !net)
        return;
    // Every node takes part, whether or not it runs a network process: the
    // master waits on the connection for all of its slaves.
    agreeIdentityAcrossCluster(&CAVEUser[0]->ID);
    if (!CAVEDistribMaster() && !CAVEOptions[CAVE_OPTION_DIST_NETWORKSLAVE])
        return;
    // Active from the fork on: a sender blocks until the network process
    // takes its message, so a message sent right after CAVEInit is not lost.
    net->Active = 1;
    pid_t pid = CAVEForkProcess(CAVE_NETWORK_PROCESS, CAVE_NETWORK_INDEX);
    if (pid < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetStart): network fork failed\n");
        CAVENetCleanup();
        CAVETerminate(1);
    }
    if (pid > 0)
        return;
    CAVEFPrintf(stderr, "CAVE networking started: PID %d\n", CAVEProcessID());
    net->Active = 1;
    CAVENetLoop();
}

void CAVENetFail(void)
{
    CAVENetCleanup();
    CAVETerminate(1);
}

void CAVENetInit(void)
{
    CAVENetUpdateLocalData();
    CAVE_NET_ST *net = netState();
    switch (CAVEConfig->Network) {
    case CAVE_NET_MCAST:
        CAVENetMcastInit(net, CAVEConfig);
        break;
    case CAVE_NET_TCP:
        CAVENetTCPInit(net, CAVEConfig);
        break;
    case CAVE_NET_UDP:
        CAVENetUDPInit(net, CAVEConfig);
        break;
    default:
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetInit): Unsupported networking type: %d\n", CAVEConfig->Network);
        CAVENetFail();
    }
}

void CAVENetLoop(void)
{
    bool broadcast = broadcasting();
    CAVENetInit();
    float lastBroadcast = kFirstBroadcastTime;
    CAVE_NET_ST *net = netState();
    for (;;) {
        if (familyEnding()) {
            finishPackets(net, kQuitFinishMilliseconds);
            if (broadcast)
                CAVENetSendExitMessage();
            finishPackets(net, kQuitFinishMilliseconds);
            CAVENetCleanup();
            CAVEFPrintf(stderr, "CAVE network process exiting (Process %d)\n", CAVEProcessID());
            CAVETerminate(0);
        }
        finishPackets(net, 0);
        float now = CAVEGetTime();
        if (broadcast && now - lastBroadcast > CAVEConfig->NetworkUpdateInterval) {
            CAVENetBroadcastLocalData();
            lastBroadcast = now;
        }
        CAVENetReceiveData();
        CAVENetDeleteDead();
        while (!CAVESync->Quit && CAVEipcSemaVal(CAVEptr, net->SendRequest) < 0)
            CAVENetBroadcastApplicationData();
        CAVENetReceiveApplicationData();
        reportCountedMessages();
        if (!CAVEConfig->NetworkCPUHog)
            CAVEUSleep(kLoopMicroseconds);
    }
}

void CAVENetUpdateLocalData(void)
{
    if (!CAVEUser || !CAVEptr->Sensor)
        return;
    CAVE_USER_ST *local = CAVEUser[0];
    local->Time = CAVEGetTime();
    int sensors = clampCount(CAVEptr->NumSensors);
    for (int i = 0; i < sensors; i++)
        copySensorInWorld(CAVEptr->Sensor[i], &local->Sensor[i]);
    local->NumSensors = sensors;
    const CAVE_CONTROLLER_ST *controller = CAVEptr->Controller;
    if (!controller)
        return;
    local->NumButtons = clampCount(controller->NumButtons);
    local->NumValuators = clampCount(controller->NumValuators);
    memcpy(local->Button, controller->Button, sizeof local->Button);
    memcpy(local->Valuator, controller->Valuator, sizeof local->Valuator);
}

int CAVENetUpdatesLocalData(void)
{
    return CAVEConfig && (CAVEConfig->Network != CAVE_NET_NONE || CAVEOptions[CAVE_OPTION_NET_UPDATELOCALDATA]);
}

void CAVENetBroadcastLocalData(void)
{
    CAVE_NET_ST *net = netState();
    unsigned char packet[CAVE_NET_MAX_PACKET];
    int length = CAVENetEncodeUserPacket(CAVEUser[0], packet);
    net->UserChannel.Send(&net->UserChannel, packet, length);
}

void CAVENetSendExitMessage(void)
{
    CAVE_NET_ST *net = netState();
    unsigned char packet[CAVE_NET_MAX_PACKET];
    int length = CAVENetEncodeExitPacket(CAVEUser[0]->ID, packet);
    net->UserChannel.Send(&net->UserChannel, packet, length);
}

// A stream joins the packets that reach it while the loop sleeps, and a
// read may end inside one: each read is split at the packets' own lengths,
// and on a stream the start of a packet not yet whole is kept and read on
// with the next bytes.  A datagram is whole or broken: nothing is kept.
void CAVENetReceiveData(void)
{
    CAVE_NET_CHANNEL_ST *channel = &netState()->UserChannel;
    StreamRest &rest = restOf(channel);
    unsigned char bytes[2 * CAVE_NET_MAX_PACKET];
    for (;;) {
        int kept = rest.length;
        memcpy(bytes, rest.bytes, kept);
        int received = channel->Receive(channel, bytes + kept, CAVE_NET_MAX_PACKET);
        if (received <= 0)
            return;
        int length = kept + received, at = 0;
        while (at < length && !(channel->Stream && awaitsRest(bytes + at, length - at))) {
            int n = CAVENetUserPacketLength(bytes + at, length - at);
            CAVENetProcessPacket(bytes + at, n);
            at += n;
        }
        rest.length = length - at;
        memcpy(rest.bytes, bytes + at, rest.length);
    }
}

void CAVENetProcessPacket(const unsigned char *packet, int length)
{
    CAVE_NETID_ST id;
    int type = 0;
    CAVE_NET_PACKET_CHECK check = CAVENetPacketHeader(packet, length, &id, &type);
    if (check == CAVE_NET_PACKET_OK && isLocalId(id))
        return; // multicast delivers our own packets back
    CAVE_USER_ST decoded;
    memset(&decoded, 0, sizeof decoded);
    if (check == CAVE_NET_PACKET_OK && type == CAVE_NET_PACKET_USER)
        check = CAVENetDecodeUserPacket(packet, length, &decoded);
    if (check != CAVE_NET_PACKET_OK) {
        reportRefusal(id, check);
        return;
    }
    if (type == CAVE_NET_PACKET_EXIT) {
        // A user that was never seen is not added only to be deleted.
        if (CAVE_USER_ST *user = CAVENetFindUser(id))
            user->Time = CAVE_NET_EXIT_TIME;
        return;
    }
    CAVE_USER_ST *user = findOrAddUser(id);
    if (!user)
        return;
    user->Time = CAVEGetTime();
    copyUserData(&decoded, user);
}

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
        if (CAVERateLimitFirst(&tableFull, senderKey(id), CAVERateLimitNow()))
            CAVEFPrintf(stderr, "CAVE WARNING (CAVENetAddUser): Too many remote users! (max is %d)\n", maxUsers);
        return nullptr;
    }
    CAVE_USER_ST *user = CAVEUser[*CAVENumUsers];
    user->NumSensors = user->NumButtons = user->NumValuators = 0;
    user->Spare = 0;
    user->ID = id;
    user->Time = CAVEGetTime();
    (*CAVENumUsers)++;
    CAVE_NET_ST *net = netState();
    if (net && net->AddUser)
        net->AddUser(user, net->AddUserData);
    return user;
}

void CAVENetDeleteDead(void)
{
    CAVE_NET_ST *net = netState();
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

void CAVENetBroadcastApplicationData(void)
{
    CAVE_NET_ST *net = netState();
    CAVEipcVSema(CAVEptr, net->SendRequest);
    CAVEipcPSema(CAVEptr, net->SendDone);
    if (CAVESync->Quit)
        return;
    int length = net->SendLength;
    if (length < 0 || length > net->BufferSize)
        return;
    writeLocalId(net->SendBuffer);
    net->AppChannel.Send(&net->AppChannel, net->SendBuffer, length + CAVE_NET_ID_BYTES);
}

void CAVENetReceiveApplicationData(void)
{
    CAVE_NET_ST *net = netState();
    int slotSize = net->BufferSize + CAVE_NET_ID_BYTES;
    for (;;) {
        int slot = net->WriteIndex;
        if (__atomic_load_n(&net->QueueLength[slot], __ATOMIC_ACQUIRE) != 0)
            return; // queue full: the data waits in the transport
        int length = net->AppChannel.Receive(&net->AppChannel, queueSlot(net, slot), slotSize);
        if (length <= 0)
            return;
        CAVENetProcessApplicationPacket(slot, length);
    }
}

void CAVENetProcessApplicationPacket(int slot, int length)
{
    CAVE_NET_ST *net = netState();
    if (length <= CAVE_NET_ID_BYTES || length > net->BufferSize + CAVE_NET_ID_BYTES)
        return;
    unsigned char *bytes = queueSlot(net, slot);
    CAVE_NETID_ST id;
    memcpy(&id, bytes, CAVE_NET_ID_BYTES);
    if (isLocalId(id))
        return;
    CAVE_USER_ST *user = findOrAddUser(id);
    if (!user)
        return;
    int payload = length - CAVE_NET_ID_BYTES;
    if (net->AppData) {
        net->AppData(user, bytes + CAVE_NET_ID_BYTES, payload, net->AppDataData);
        return;
    }
    __atomic_store_n(&net->QueueLength[slot], payload, __ATOMIC_RELEASE);
    net->WriteIndex = (slot + 1) % net->NumBuffers;
}

// ---------------------------------------------------------------------------
// Public calls

void CAVENetSend(const void *data, int length)
{
    if (!CAVEptr || !CAVESync) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVENetSend called before CAVEInit\n");
        return;
    }
    if (CAVEConfig->Network == CAVE_NET_NONE)
        return;
    CAVE_NET_ST *net = netState();
    if (!CAVESync->Initialized || !net || !net->Active) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVENetSend called before CAVEInit\n");
        return;
    }
    if (stealthMode()) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVENetSend called in stealth mode; ignored\n");
        return;
    }
    if (!data || length <= 0)
        return;
    if (length > net->BufferSize) {
        CAVEFPrintf(stderr, "CAVE WARNING (CAVENetSend): data larger than buffer size; sending only %d bytes\n",
                    net->BufferSize);
        length = net->BufferSize;
    }
    if (CAVEProcessType() == CAVE_NETWORK_PROCESS)
        sendFromNetworkProcess(net, data, length);
    else
        handOver(net, data, length);
}

int CAVENetReceive(void *buffer, int size, CAVE_USER_ST **user)
{
    if (CAVEptr && CAVEConfig->Network == CAVE_NET_NONE)
        return 0;
    CAVE_NET_ST *net = netState();
    if (!CAVESync || !CAVESync->Initialized || !net || !net->Active) {
        CAVEFPrintf(stderr, "CAVE WARNING: CAVENetReceive called before CAVEInit\n");
        return 0;
    }
    int slot = net->ReadIndex;
    int length = __atomic_load_n(&net->QueueLength[slot], __ATOMIC_ACQUIRE);
    if (length <= 0)
        return 0;
    const unsigned char *bytes = queueSlot(net, slot);
    CAVE_NETID_ST id;
    memcpy(&id, bytes, CAVE_NET_ID_BYTES);
    CAVE_USER_ST *sender = CAVENetFindUser(id);
    int copied = 0;
    if (!isLocalId(id)) {
        copied = size < length ? (size > 0 ? size : 0) : length;
        if (buffer && copied > 0)
            memcpy(buffer, bytes + CAVE_NET_ID_BYTES, copied);
        if (user)
            *user = sender;
    }
    __atomic_store_n(&net->QueueLength[slot], 0, __ATOMIC_RELEASE);
    net->ReadIndex = (slot + 1) % net->NumBuffers;
    return copied;
}

void CAVENetAddAddUserCallback(CAVENetUserCallback fn, void *data)
{
    installCallback("CAVENetAddAddUserCallback", &CAVE_NET_ST::AddUser, &CAVE_NET_ST::AddUserData, fn, data);
}

void CAVENetAddDeleteUserCallback(CAVENetUserCallback fn, void *data)
{
    installCallback("CAVENetAddDeleteUserCallback", &CAVE_NET_ST::DeleteUser, &CAVE_NET_ST::DeleteUserData, fn, data);
}

void CAVENetAddAppDataCallback(CAVENetAppDataCallback fn, void *data)
{
    installCallback("CAVENetAddAppDataCallback", &CAVE_NET_ST::AppData, &CAVE_NET_ST::AppDataData, fn, data);
}

// ---------------------------------------------------------------------------
// Sockets of the transports

void CAVENetSetChannel(CAVE_NET_CHANNEL_ST *channel, int socket)
{
    channel->Socket = socket;
    channel->Owner = static_cast<int>(getpid());
}

void CAVENetCloseChannel(CAVE_NET_CHANNEL_ST *channel)
{
    // The record is shared: another process's clean-up leaves it alone.
    if (channel->Socket < 0 || channel->Owner != static_cast<int>(getpid()))
        return;
    close(channel->Socket);
    channel->Socket = -1;
    channel->Owner = 0;
}

int CAVENetBoundDatagramSocket(int port, int reuse, const char **failedCall)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failedCall = "socket";
        return -1;
    }
    int on = 1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) || port < 0 || port > 65535 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        int error = port < 0 || port > 65535 ? EINVAL : errno;
        close(fd);
        errno = error;
        *failedCall = "bind";
        return -1;
    }
    return fd;
}

int CAVENetResolve(const char *host, struct in_addr *address)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return 0;
    *address = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 1;
}
