// Cluster nodes: start-up (transports, the sensor count, the slave's
// administration process), the frame data the master display processes
// exchange every frame, display data sent from the master to the slaves,
// and the way a cluster ends.  Everything a slave receives comes from the
// network and is checked before it is used.
#include "cave/cave.distrib.h"
#include "cave/cave.distrib.socket.h"
#include "cave/cave.config.h"
#include "cave/cave.clock.h"
#include "cave/cave.navigation.h"
#include "cave/cave.swaplog.h"
#include "cave/cave.util.h"
#include "cave/cave.window.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kDiscardChunk = 65536;
constexpr unsigned char kAcknowledgement = 'x';
constexpr int kAdminPauseMicroseconds = 10000;
constexpr int kVerdictPollMicroseconds = 10000;

// The process that opened the display-data connection: only it may talk
// on it (its children inherit the socket, but a second writer would
// interleave its bytes with the owner's).
pid_t dataConnectionOwner = 0;

CAVE_DISTRIB_ST *record()
{
    return CAVEptr ? CAVEptr->Distrib : nullptr;
}

// A start that cannot complete ends the family before it runs.
void failStart(const char *why)
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribInit): %s\n", why);
    CAVEReleaseFamily();
    CAVETerminate(1);
}

// ---------------------------------------------------------------------------
// Start-up

// Slaves take the master's sensor count, so that every node publishes the
// same sensors.
void exchangeSensorCount(CAVE_ROOT_ST *root)
{
    if (!root->Distrib->FrameTransport || CAVEDistribNumNodes() < 2)
        return;
    int32_t count = root->NumSensors;
    if (CAVEDistribMaster()) {
        CAVEDistribWrite(CAVE_DISTRIB_APP_CONN, &count, sizeof count);
        return;
    }
    if (CAVEDistribRead(CAVE_DISTRIB_APP_CONN, &count, sizeof count) != sizeof count)
        failStart("the sensor count did not arrive from the master node");
    if (count < 0 || count > CAVE_MAX_SENSORS) {
        char why[96];
        snprintf(why, sizeof why, "sensor count %d from the master node is outside 0 to %d", count, CAVE_MAX_SENSORS);
        failStart(why);
    }
    root->NumSensors = count;
    CAVETrackerInitSensors(root);
}

void initTransports(CAVE_ROOT_ST *root)
{
    const CAVE_DISTRIB_PROTOCOL_ST *frame = root->Distrib->FrameTransport;
    const CAVE_DISTRIB_PROTOCOL_ST *app = root->Distrib->AppTransport;
    if (frame && frame->Init)
        frame->Init(root);
    if (app && app->Init && (!frame || app->Type != frame->Type))
        app->Init(root);
}

void startAdminProcess(CAVE_ROOT_ST *root)
{
    pid_t pid = CAVEForkProcess(CAVE_DISTRIB_PROCESS, CAVE_DISTRIB_INDEX);
    if (pid < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribInit): distribution admin fork failed\n");
        CAVEPerror("fork");
        CAVEReleaseFamily();
        CAVETerminate(1);
    }
    if (pid == 0)
        CAVEDistribAdminLoop(root);
}

bool recordEnd(int status);
bool hasAdminProcess();

// ---------------------------------------------------------------------------
// Application messages on the slave

bool readFully(const CAVE_APP_RECEIVER_ST *receiver, void *buffer, int length)
{
    char *bytes = static_cast<char *>(buffer);
    for (int arrived = 0; arrived < length;) {
        int n = receiver->Read(receiver->Context, bytes + arrived, length - arrived);
        if (n <= 0 || n > length - arrived)
            return false;
        arrived += n;
    }
    return true;
}

bool discard(const CAVE_APP_RECEIVER_ST *receiver, int length)
{
    static char sink[kDiscardChunk];
    for (int left = length; left > 0;) {
        int chunk = left < kDiscardChunk ? left : kDiscardChunk;
        if (!readFully(receiver, sink, chunk))
            return false;
        left -= chunk;
    }
    return true;
}

char *writeBufferOf(CAVE_DISPLAY_DATA_ST *record)
{
    return static_cast<char *>(record->Buffers[1 + record->WriteIndex]);
}

// A refused block is still read, so that the stream stays in step, and
// acknowledged, so that the master goes on.
int receiveDisplayData(const CAVE_APP_RECEIVER_ST *receiver, const CAVE_APP_HEADER_ST &header)
{
    receiver->Acknowledge(receiver->Context);
    if (header.Size < 0 || header.Size > CAVE_APP_MAX_DISCARD) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribAdminLoop): display data %d announces %d bytes; the stream "
                            "from the master cannot be followed\n", header.ID, header.Size);
        return CAVE_APP_LOST;
    }
    CAVE_DISPLAY_DATA_ST *target = receiver->Find(header.ID);
    if (!target || header.Size > target->Size) {
        if (!target)
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribAdminLoop): display data ID %d is not allocated on "
                                "this node; %d bytes discarded\n", header.ID, header.Size);
        else
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribAdminLoop): %d bytes for display data ID %d of size %d; "
                                "discarded\n", header.Size, header.ID, target->Size);
        if (!discard(receiver, header.Size))
            return CAVE_APP_LOST;
        receiver->Acknowledge(receiver->Context);
        return CAVE_APP_CONTINUE;
    }
    if (!readFully(receiver, writeBufferOf(target), header.Size))
        return CAVE_APP_LOST;
    receiver->Acknowledge(receiver->Context);
    receiver->Publish(target, header.Size);
    return CAVE_APP_CONTINUE;
}

// The application-message reader of a slave's administration process: its
// wait for a message's first bytes has no bound, the rest of the message
// must follow within the time-out.
struct MasterStream {
    bool begun;
};

int readFromMaster(void *context, void *buffer, int length)
{
    auto *stream = static_cast<MasterStream *>(context);
    CAVEDistribMessageBegun(CAVE_DISTRIB_DATA_CONN + CAVE_DISTRIB_CONNECTIONS, stream->begun);
    int got = CAVEDistribRead(CAVE_DISTRIB_DATA_CONN, buffer, length);
    stream->begun = true;
    return got;
}

void acknowledgeMaster(void *)
{
    unsigned char ack = kAcknowledgement;
    CAVEDistribWrite(CAVE_DISTRIB_DATA_CONN, &ack, 1);
}

// ---------------------------------------------------------------------------
// Display data on the master

// One acknowledgement from every slave on the display-data connection;
// false (the node halts) when one fails.
bool collectAcknowledgements()
{
    for (int slave = 1; slave < CAVEDistribNumNodes(); slave++)
        if (!CAVEDistribReadToken(CAVE_DISTRIB_DATA_CONN, "acknowledgement",
                                  "a slave node stopped acknowledging display data"))
            return false;
    return true;
}

bool ownsDataConnection()
{
    return dataConnectionOwner != 0 && dataConnectionOwner == getpid();
}

// Frame data that cannot be taken: over a stream the node reads the
// master out of step from then on, and a master that sends such datagrams
// does not follow the cluster's tables.  Either way the node halts.
void refuseFrame(const char *reason)
{
    char why[160];
    snprintf(why, sizeof why, "frame data from node 0, the master, refused (%s): the cluster is out of step", reason);
    CAVEDistribLost(why);
}

// Keys and buttons hold 1 while pressed and 0 otherwise; valuators (the
// pointer, the dials, the named-only devices) hold any number.
bool isButtonDevice(int device)
{
    return device <= RIGHTMOUSE || (device >= BUT110 && device <= BUT141);
}

} // namespace

// ---------------------------------------------------------------------------
// Parsers

const char *CAVEDistribParseFrameData(const void *bytes, size_t length, CAVE_FRAME_DATA_ST *frame)
{
    if (!bytes || length != sizeof(CAVE_FRAME_DATA_ST))
        return "wrong length";
    CAVE_FRAME_DATA_ST received;
    memcpy(&received, bytes, sizeof received);
    for (const CAVE_SENSOR_ST &sensor : received.Sensors)
        if (!CAVESensorPoseFinite(&sensor))
            return "a sensor value is not finite";
    if (!std::isfinite(received.Time))
        return "the frame time is not finite";
    if (const char *fault = CAVEControllerFault(&received.Controller))
        return fault;
    for (int device = 0; device < CAVE_NUM_DEVICES; device++)
        if (isButtonDevice(device) && received.Devices[device] != 0 && received.Devices[device] != 1)
            return "a key or button state other than 0 and 1";
    *frame = received;
    return nullptr;
}

int CAVEDistribReceiveAppMessage(const CAVE_APP_RECEIVER_ST *receiver)
{
    unsigned char bytes[CAVE_APP_HEADER_BYTES];
    if (!readFully(receiver, bytes, sizeof bytes))
        return CAVE_APP_LOST;
    CAVE_APP_HEADER_ST header;
    static_assert(sizeof header == CAVE_APP_HEADER_BYTES, "application header is 12 bytes");
    memcpy(&header, bytes, sizeof header);
    switch (header.Type) {
    case CAVE_APP_DISPLAY_DATA:
        return receiveDisplayData(receiver, header);
    case CAVE_APP_SHUTDOWN:
        return CAVE_APP_STOP;
    default:
        return CAVE_APP_CONTINUE; // a message this node does not know is ignored
    }
}

// ---------------------------------------------------------------------------
// Node life

void CAVEDistribInit(CAVE_ROOT_ST *root)
{
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    if (!distrib || (!distrib->FrameTransport && !distrib->AppTransport))
        return;
    bool master = CAVEDistribMaster();
    if (master)
        CAVEFPrintf(stderr, "CAVE Distribution: Initializing; waiting for slave node(s)\n");
    initTransports(root);
    CAVEDistribOpenConnection(CAVE_DISTRIB_APP_CONN);
    exchangeSensorCount(root);
    if (!master && distrib->AppTransport) {
        startAdminProcess(root);
    } else {
        CAVEDistribOpenConnection(CAVE_DISTRIB_DATA_CONN);
        dataConnectionOwner = getpid();
        if (master)
            CAVEPassAllDisplayData();
    }
}

void CAVEDistribAdminLoop(CAVE_ROOT_ST *root)
{
    CAVEFPrintf(stderr, "CAVE distribution admin process started: PID=%d\n", CAVEProcessID());
    // A datagram hello is sent once: give the master, which has just sent
    // the sensor count, time to listen on this connection.
    if (root->Distrib->AppTransport->Type == CAVE_DISTRIB_UDP)
        CAVESleep(1.0f);
    CAVEDistribOpenConnection(CAVE_DISTRIB_DATA_CONN);
    dataConnectionOwner = getpid();
    MasterStream stream = {false};
    const CAVE_APP_RECEIVER_ST receiver = {readFromMaster, acknowledgeMaster, CAVEFindDisplayData,
                                           CAVEPublishDisplayData, &stream};
    // The transport's wait for the next header ends when the quit flag is
    // set, whoever set it.
    while (!root->Sync->Quit) {
        stream.begun = false;
        int outcome = CAVEDistribReceiveAppMessage(&receiver);
        if (outcome == CAVE_APP_STOP)
            CAVEDistribStopped(0);
        else if (outcome == CAVE_APP_LOST)
            CAVEDistribLost("the display-data connection to the master node failed");
        else if (!root->Config->DistribCPUHog)
            CAVEUSleep(kAdminPauseMicroseconds); // leaves the processor to the node's display processes
    }
    CAVEFPrintf(stderr, "CAVE distribution admin process exiting\n");
    CAVEDistribCloseConnection(CAVE_DISTRIB_DATA_CONN);
    CAVETerminate(0);
}

int CAVEDistribSendDisplayData(const CAVE_DISPLAY_DATA_ST *record, const void *data, int size)
{
    if (!ownsDataConnection() || CAVESync->Quit)
        return 0;
    CAVE_APP_HEADER_ST header = {CAVE_APP_DISPLAY_DATA, record->ID, size};
    CAVEDistribWrite(CAVE_DISTRIB_DATA_CONN, &header, sizeof header);
    // A stream holds the data until the slave has read the header, so the
    // data follows at once and the answers to the header are taken with
    // those to the data: the bytes on the wire are the same, one round trip
    // fewer.  Datagrams would be dropped by a slave not yet reading.
    bool streamed = CAVEptr->Distrib->AppTransport->Type == CAVE_DISTRIB_TCP;
    if (!streamed && !collectAcknowledgements())
        return 0;
    CAVEDistribWrite(CAVE_DISTRIB_DATA_CONN, data, size);
    return streamed ? 2 : 1;
}

void CAVEDistribAwaitDisplayData(int rounds)
{
    for (int round = 0; round < rounds; round++)
        if (!collectAcknowledgements())
            return;
}

int CAVEDistribUpdateFrameData(CAVE_ROOT_ST *root)
{
    CAVE_FRAME_DATA_ST frame;
    if (CAVEDistribMaster()) {
        memset(&frame, 0, sizeof frame);
        CAVEDistribGetTracking(frame.Sensors, &frame.Controller);
        CAVEDistribGetNavigation(frame.Navigation);
        CAVEDistribGetDevice(frame.Devices);
        frame.Time = CAVEGetFrameTime();
        memcpy(root->Shared->FrameData, &frame, sizeof frame);
        CAVESwapLogFrameData(frame.Time, CAVEFrameClock());
        CAVEDistribWrite(CAVE_DISTRIB_FRAME_CONN, &frame, sizeof frame);
        return !root->Sync->Quit;
    }
    unsigned char bytes[CAVE_FRAME_DATA_BYTES];
    int length = CAVEDistribRead(CAVE_DISTRIB_FRAME_CONN, bytes, sizeof bytes);
    if (length <= 0) {
        CAVEDistribLost("the frame-data connection to the master node failed");
        return 0;
    }
    double arrival = CAVEFrameClock();
    if (const char *refused = CAVEDistribParseFrameData(bytes, static_cast<size_t>(length), &frame)) {
        refuseFrame(refused);
        return 0;
    }
    memcpy(root->Shared->FrameData, &frame, sizeof frame);
    CAVESwapLogFrameData(frame.Time, arrival);
    return 1;
}

void CAVEDistribSaveFrameData(CAVE_ROOT_ST *root)
{
    // A node that stops takes nothing more: the frame data it read last
    // may be what made it stop.
    if (root->Sync->Quit)
        return;
    CAVE_FRAME_DATA_ST frame;
    memcpy(&frame, root->Shared->FrameData, sizeof frame);
    *root->Time = frame.Time;
    CAVEDistribSaveNavigation(frame.Navigation);
    CAVEDistribSaveDevice(frame.Devices);
    if (root->Config->Tracking || !CAVEDistribMaster())
        CAVEDistribSaveTracking(frame.Sensors, &frame.Controller);
    else if (CAVEWindowHooks)
        CAVEWindowHooks->DiscardEvents(); // nobody reads this window's keys and buttons
}

namespace {

// Waits until this node knows how the cluster ends for it (the master's
// shut-down, a lost peer, or the quit flag), at most the time-out; false
// when it passed first.
bool awaitClusterEnd()
{
    for (long long deadline = CAVEDistribDeadline(CAVEDistribTimeout());
         CAVEDistribEndStatus() == CAVE_DISTRIB_RUNNING && !CAVEDistribQuitting();) {
        if (CAVEDistribNow() >= deadline)
            return false;
        CAVEUSleep(kVerdictPollMicroseconds);
    }
    return true;
}

// A slave's application that halts: every node sees the same input (the
// master's device states), so the master's application halts in the same
// frame and shuts the cluster down.  Until its message arrives this node
// goes on drawing, so that the master does not lose it first.
void awaitMastersShutDown()
{
    if (awaitClusterEnd())
        return;
    CAVEFPrintf(stderr, "CAVE WARNING: the master node did not shut the cluster down within %d seconds; this node "
                        "leaves it\n", CAVEDistribTimeout());
}

// The master tells the slaves that the cluster ends.  From then on the end
// of their streams is expected.  The message is the last thing the master
// sends on the connection and a stream delivers it before its end, so
// nothing needs waiting for: a slave's administration process reads it
// before it sees the connection close.
void shutDownSlaves(CAVE_ROOT_ST *root)
{
    bool announce = CAVEDistribNumNodes() > 1 && CAVEDistribEndStatus() == CAVE_DISTRIB_RUNNING && !root->Sync->Quit;
    if (announce) {
        recordEnd(0);
        const CAVE_APP_HEADER_ST header = {CAVE_APP_SHUTDOWN, 0, 0};
        CAVEDistribWrite(CAVE_DISTRIB_DATA_CONN, &header, sizeof header);
        CAVEFPrintf(stderr, "CAVE WARNING: Shutting down distributed children nodes\n");
    }
    root->Sync->Quit = 1;
    CAVEDistribCloseConnection(CAVE_DISTRIB_DATA_CONN);
    CAVEDistribCloseConnection(CAVE_DISTRIB_APP_CONN);
    dataConnectionOwner = 0;
}

} // namespace

void CAVEDistribExit(CAVE_ROOT_ST *root)
{
    CAVE_DISTRIB_ST *distrib = root->Distrib;
    if (!distrib || !distrib->AppTransport)
        return;
    if (hasAdminProcess())
        awaitMastersShutDown();
    else if (CAVEDistribMaster() && ownsDataConnection())
        shutDownSlaves(root);
}

// ---------------------------------------------------------------------------
// How the cluster ends a node

int CAVEDistribEndStatus(void)
{
    CAVE_DISTRIB_ST *distrib = record();
    return distrib && distrib->EndStatus ? *distrib->EndStatus : CAVE_DISTRIB_RUNNING;
}

namespace {

// The first reason recorded is the node's; false when one was already.
bool recordEnd(int status)
{
    CAVE_DISTRIB_ST *distrib = record();
    if (!distrib || !distrib->EndStatus)
        return false;
    int running = CAVE_DISTRIB_RUNNING;
    return __atomic_compare_exchange_n(const_cast<int *>(distrib->EndStatus), &running, status, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

} // namespace

namespace {

// A slave whose administration process reads the master's messages.
bool hasAdminProcess()
{
    const CAVE_DISTRIB_ST *distrib = record();
    return distrib && distrib->NodeID != 0 && distrib->AppTransport && !CAVEDistribMaster();
}

} // namespace

int CAVEDistribPeerEndExpected(int conn)
{
    // The display-data connection carries the shut-down itself, ahead of
    // its end; the other connections of a slave may end first.
    if (hasAdminProcess() && conn != CAVE_DISTRIB_DATA_CONN + CAVE_DISTRIB_CONNECTIONS)
        awaitClusterEnd();
    if (CAVEDistribEndStatus() == 0)
        CAVEDistribStopped(0);
    return CAVEDistribQuitting();
}

void CAVEDistribStopped(int status)
{
    recordEnd(status);
    if (CAVESync)
        CAVESync->Quit = 1;
}

void CAVEDistribLost(const char *what)
{
    // A node that is already stopping loses its peers as they stop too.
    if (CAVESync && CAVESync->Quit)
        return;
    if (recordEnd(1))
        CAVEFPrintf(stderr, "CAVE ERROR: %s; halting\n", what);
    if (CAVESync)
        CAVESync->Quit = 1;
}
