// Fuzzes the networked users' packet reader: each input is the bytes of one
// read from a transport, split into packets and checked as the network
// process does, decoded into a user record placed between guard bytes.  A
// decoded record must hold counts within its arrays and finite sensor
// values; a refused packet must leave the record as it was.
#include "cave/cave.net.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

struct Guarded {
    unsigned char before[64];
    CAVE_USER_ST user;
    unsigned char after[64];
};

bool guardsIntact(const Guarded &g)
{
    for (size_t i = 0; i < sizeof g.before; i++)
        if (g.before[i] != 0xa5 || g.after[i] != 0xa5)
            return false;
    return true;
}

bool recordSound(const CAVE_USER_ST &user)
{
    if (user.NumSensors < 0 || user.NumSensors > CAVE_USER_ENTRIES || user.NumButtons < 0 ||
        user.NumButtons > CAVE_USER_ENTRIES || user.NumValuators < 0 ||
        user.NumValuators > CAVE_USER_ENTRIES)
        return false;
    for (int i = 0; i < user.NumSensors; i++) {
        const CAVE_SENSOR_ST &s = user.Sensor[i];
        for (float v : {s.X, s.Y, s.Z, s.Azimuth, s.Elevation, s.Roll})
            if (!std::isfinite(v))
                return false;
    }
    for (int i = 0; i < user.NumValuators; i++)
        if (!(user.Valuator[i] >= -1.0f && user.Valuator[i] <= 1.0f))
            return false;
    return true;
}

void checkPacket(const unsigned char *packet, int length)
{
    Guarded g;
    memset(&g, 0xa5, sizeof g);
    memset(&g.user, 0, sizeof g.user);
    CAVE_USER_ST before = g.user;
    CAVE_NETID_ST id;
    int type = 0;
    CAVE_NET_PACKET_CHECK check = CAVENetPacketHeader(packet, length, &id, &type);
    if (check == CAVE_NET_PACKET_OK && type == CAVE_NET_PACKET_USER)
        check = CAVENetDecodeUserPacket(packet, length, &g.user);
    if (!guardsIntact(g))
        abort();
    if (check != CAVE_NET_PACKET_OK && memcmp(&g.user, &before, sizeof before) != 0)
        abort(); // a refused packet was applied in part
    if (check == CAVE_NET_PACKET_OK && !recordSound(g.user))
        abort();
    // What was accepted travels again unchanged in its counts.
    if (check == CAVE_NET_PACKET_OK && type == CAVE_NET_PACKET_USER) {
        unsigned char again[CAVE_NET_MAX_PACKET];
        int n = CAVENetEncodeUserPacket(&g.user, again);
        if (CAVENetUserPacketLength(again, n) != n)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int length = size > CAVE_NET_MAX_PACKET ? CAVE_NET_MAX_PACKET : static_cast<int>(size);
    for (int at = 0, n; at < length; at += n) {
        n = CAVENetUserPacketLength(data + at, length - at);
        if (n <= 0 || n > length - at)
            abort(); // the split must always advance within the read
        checkPacket(data + at, n);
    }
    return 0;
}
