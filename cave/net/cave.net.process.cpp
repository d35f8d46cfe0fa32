// The network process: its start, its transport, and its loop, which
// broadcasts the local user, reads the other users' packets into the user
// table, deletes the silent ones, passes application messages and reports
// what it counted instead of printing; and its end.
#include "cave/cave.options.h"
#include "cave/cave.net.internal.h"
#include "cave/cave.config.h"
#include "cave/cave.distrib.h"
#include "cave/cave.ipc.h"
#include "cave/cave.util.h"

#include <arpa/inet.h>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

CAVE_NET_COUNTED_ST CAVENetCounted = {
    CAVE_RATELIMIT_INIT("CAVE ERROR (CAVENetProcessPacket)", "dropped user packets"),
    CAVE_RATELIMIT_INIT("CAVE WARNING (CAVENetAddUser)", "too-many-users warnings"),
};

namespace {

constexpr int kLoopMicroseconds = 10000;
// How long the network process, quitting, waits for a stream to take the
// rest of a packet and then its exit packet.
constexpr int kQuitFinishMilliseconds = 500;
constexpr float kFirstBroadcastTime = -100000.0f;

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

// ---------------------------------------------------------------------------
// Refused packets

void reportRefusal(CAVE_NETID_ST id, CAVE_NET_PACKET_CHECK check)
{
    if (!CAVERateLimitFirst(&CAVENetCounted.RefusedPackets, CAVENetSenderKey(id), CAVERateLimitNow()))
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
    CAVERateLimitReport(&CAVENetCounted.RefusedPackets, now);
    CAVERateLimitReport(&CAVENetCounted.TableFull, now);
}

// ---------------------------------------------------------------------------
// What the loop asks

bool broadcasting()
{
    return CAVEDistribMaster() && CAVEConfig->NetworkUpdateInterval >= 0.0f;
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

} // namespace

// ---------------------------------------------------------------------------
// Start and end

void CAVENetStart(CAVE_CONFIG_ST *config)
{
    CAVE_NET_ST *net = CAVENetState();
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
    CAVE_NET_ST *net = CAVENetState();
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

// ---------------------------------------------------------------------------
// The loop and its steps

void CAVENetLoop(void)
{
    bool broadcast = broadcasting();
    CAVENetInit();
    float lastBroadcast = kFirstBroadcastTime;
    CAVE_NET_ST *net = CAVENetState();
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

void CAVENetBroadcastLocalData(void)
{
    CAVE_NET_ST *net = CAVENetState();
    unsigned char packet[CAVE_NET_MAX_PACKET];
    int length = CAVENetEncodeUserPacket(CAVEUser[0], packet);
    net->UserChannel.Send(&net->UserChannel, packet, length);
}

void CAVENetSendExitMessage(void)
{
    CAVE_NET_ST *net = CAVENetState();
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
    CAVE_NET_CHANNEL_ST *channel = &CAVENetState()->UserChannel;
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
    if (check == CAVE_NET_PACKET_OK && CAVENetIsLocalUser(id))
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
    CAVE_USER_ST *user = CAVENetFindOrAddUser(id);
    if (!user)
        return;
    user->Time = CAVEGetTime();
    CAVENetCopyUserData(&decoded, user);
}
