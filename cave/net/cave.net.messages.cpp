// Application messages between the users: the hand-over of a message from
// an application process to the network process, which sends it; the queue
// the network process fills and CAVENetReceive empties; and the callbacks
// of users added and deleted and of messages that arrive.
#include "cave/cave.net.internal.h"
#include "cave/cave.config.h"
#include "cave/cave.ipc.h"
#include "cave/cave.util.h"

#include <cstring>
#include <vector>

namespace {

bool stealthMode()
{
    return CAVEConfig->NetworkUpdateInterval < 0.0f;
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
    if (CAVE_NET_ST *net = CAVENetState()) {
        net->*callback = fn;
        net->*dataWord = data;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Steps of the network process

void CAVENetBroadcastApplicationData(void)
{
    CAVE_NET_ST *net = CAVENetState();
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
    CAVE_NET_ST *net = CAVENetState();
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
    CAVE_NET_ST *net = CAVENetState();
    if (length <= CAVE_NET_ID_BYTES || length > net->BufferSize + CAVE_NET_ID_BYTES)
        return;
    unsigned char *bytes = queueSlot(net, slot);
    CAVE_NETID_ST id;
    memcpy(&id, bytes, CAVE_NET_ID_BYTES);
    if (CAVENetIsLocalUser(id))
        return;
    CAVE_USER_ST *user = CAVENetFindOrAddUser(id);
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
    CAVE_NET_ST *net = CAVENetState();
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
    CAVE_NET_ST *net = CAVENetState();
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
    if (!CAVENetIsLocalUser(id)) {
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
