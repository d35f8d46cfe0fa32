// Fuzzes the network process's reader of the relay's user stream: a byte
// stream of user packets, delivered in reads of arbitrary lengths (the
// stream's bytes come from the front of the input, the read lengths from
// its back).  Whatever the bytes, the reader stays in bounds and the user
// table stays sound.  Cut after its last whole packet, the stream must
// leave the table exactly as its packets taken one by one do, however the
// reads cut it: a packet that one read ends inside is read on, not lost or
// misread.
#include "cave/cave.config.h"
#include "cave/cave.net.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

CAVE_ROOT_ST root;
CAVE_CONFIG_ST config;
CAVE_NET_ST net;

// The stream and how its reads cut it.
struct Reads {
    const unsigned char *bytes = nullptr;
    size_t length = 0, at = 0;
    FuzzedDataProvider *cuts = nullptr;
};
Reads reads;

int readOfStream(CAVE_NET_CHANNEL_ST *, void *buffer, int size)
{
    size_t left = reads.length - reads.at;
    if (left == 0 || size <= 0)
        return 0;
    size_t most = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    size_t n = reads.cuts->ConsumeIntegralInRange<size_t>(1, most);
    memcpy(buffer, reads.bytes + reads.at, n);
    reads.at += n;
    return static_cast<int>(n);
}

// The user table of a configuration without a transport, and a stream
// channel of the network state in this process's memory that reads the
// fuzzer's bytes.
void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    CAVEConfigSetDefaults(&config);
    root.Config = CAVEConfig = &config;
    CAVEptr = &root;
    CAVENetInitData(&root);
    atexit(CAVENetCleanup); // the table's arena holds a semaphore set, which outlives a process
    net.UserChannel.Receive = readOfStream;
    net.UserChannel.Stream = 1;
    net.UserChannel.Socket = 0;
    root.Net = &net;
}

// A fresh table and a fresh stream (a new socket number, so no rest of the
// last input is read on).
void emptyTable()
{
    *CAVENumUsers = 1;
    net.UserChannel.Socket++;
}

std::vector<CAVE_USER_ST> remoteUsers()
{
    std::vector<CAVE_USER_ST> users;
    for (int i = 1; i < *CAVENumUsers; i++)
        users.push_back(*CAVEUser[i]);
    return users;
}

bool tableSound()
{
    if (*CAVENumUsers < 1 || *CAVENumUsers > config.NetworkMaxUsers)
        return false;
    for (const CAVE_USER_ST &user : remoteUsers()) {
        if (user.NumSensors < 0 || user.NumSensors > CAVE_USER_ENTRIES || user.NumButtons < 0 ||
            user.NumButtons > CAVE_USER_ENTRIES || user.NumValuators < 0 || user.NumValuators > CAVE_USER_ENTRIES)
            return false;
        for (int i = 0; i < user.NumSensors; i++)
            if (!std::isfinite(user.Sensor[i].X) || !std::isfinite(user.Sensor[i].Roll))
                return false;
    }
    return true;
}

// The stream's length up to the end of its last whole packet that can be
// told apart from the next.
size_t wholePackets(const unsigned char *bytes, size_t length)
{
    size_t at = 0;
    while (at < length) {
        int extent = CAVENetUserPacketExtent(bytes + at, static_cast<int>(length - at));
        if (extent <= 0 || extent > CAVE_NET_MAX_PACKET || at + static_cast<size_t>(extent) > length)
            break;
        at += static_cast<size_t>(extent);
    }
    return at;
}

void readStream(const std::vector<unsigned char> &stream, FuzzedDataProvider &cuts)
{
    emptyTable();
    reads.bytes = stream.data();
    reads.length = stream.size();
    reads.at = 0;
    reads.cuts = &cuts;
    CAVENetReceiveData(); // reads until nothing is waiting
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    FuzzedDataProvider input(data, size);
    size_t streamLength = input.ConsumeIntegralInRange<size_t>(0, size);
    std::vector<unsigned char> stream = input.ConsumeBytes<unsigned char>(streamLength);

    readStream(stream, input);
    if (!tableSound())
        abort();

    stream.resize(wholePackets(stream.data(), stream.size()));
    emptyTable();
    for (size_t at = 0, n; at < stream.size(); at += n) {
        n = static_cast<size_t>(CAVENetUserPacketExtent(stream.data() + at, static_cast<int>(stream.size() - at)));
        CAVENetProcessPacket(stream.data() + at, static_cast<int>(n));
    }
    std::vector<CAVE_USER_ST> oneByOne = remoteUsers();
    readStream(stream, input);
    std::vector<CAVE_USER_ST> read = remoteUsers();
    if (read.size() != oneByOne.size() ||
        (!read.empty() && memcmp(read.data(), oneByOne.data(), read.size() * sizeof read[0]) != 0))
        abort();
    return 0;
}
