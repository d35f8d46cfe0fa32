// User packets read and written: the packet builder and reader, the
// user-data and exit packets, the checks a received packet passes before
// any of it is applied, and the valuators' bytes.
#include "cave/cave.net.internal.h"
#include "cave/cave.util.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

// Packet reading helpers: bounds are checked by the caller.

float floatAt(const unsigned char *p)
{
    float value;
    // Packet floats can start at odd addresses (the first sensor begins at byte 10), so the bytes
    // are copied out rather than read through a float pointer. They are taken in the machine's own
    // byte order, as putFloat wrote them.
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

} // namespace

int CAVENetClampCount(int count)
{
    return count < 0 ? 0 : (count > CAVE_USER_ENTRIES ? CAVE_USER_ENTRIES : count);
}

void CAVENetCopyUserData(const CAVE_USER_ST *from, CAVE_USER_ST *to)
{
    // ID and Time are left out, so a caller can set them on the target before or after this copy.
    to->NumSensors = from->NumSensors;
    memcpy(to->Sensor, from->Sensor, sizeof to->Sensor);
    to->NumButtons = from->NumButtons;
    to->NumValuators = from->NumValuators;
    memcpy(to->Button, from->Button, sizeof to->Button);
    memcpy(to->Valuator, from->Valuator, sizeof to->Valuator);
}

void CAVENetPacketAdd(CAVE_NET_PACKET_ST *packet, const void *bytes, int count)
{
    // A piece that does not fit is dropped whole and Length stays put. The negative test comes
    // first because memcpy would take such a count as a huge size.
    if (count < 0 || packet->Length + count > CAVE_NET_MAX_PACKET) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENetPacketAdd): Packet overflow\n");
        return;
    }
    memcpy(packet->Data + packet->Length, bytes, count);
    packet->Length += count;
}

int CAVENetPacketGet(CAVE_NET_PACKET_ST *packet, void *bytes, int count)
{
    // On failure neither the caller's bytes nor the read position change.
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
    // Written as a negation because every comparison with NaN is false; NaN must not reach the
    // cast below.
    if (!(value >= -1.0f)) // NaN as well
        value = -1.0f;
    if (value > 1.0f)
        value = 1.0f;
    // Truncation maps -1 to 0, 0 to 127 and 1 to 255, so a centred valuator comes back from
    // CAVENetValuatorValue as about -0.004, while both ends return exactly.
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
    // The identity travels as its raw memory, and CAVENetPacketHeader copies it back the same way.
    CAVENetPacketAdd(&packet, &user->ID, CAVE_NET_ID_BYTES);
    putByte(&packet, CAVE_NET_PACKET_USER);
    // The clamped count is both announced and looped over, so the count byte matches the entries
    // that follow.
    int sensors = CAVENetClampCount(user->NumSensors);
    putByte(&packet, static_cast<unsigned char>(sensors));
    for (int i = 0; i < sensors; i++) {
        const CAVE_SENSOR_ST &s = user->Sensor[i];
        // Six floats make the 24 bytes per sensor that CAVENetUserPacketExtent counts; the decoder
        // relies on this order.
        for (float value : {s.X, s.Y, s.Z, s.Azimuth, s.Elevation, s.Roll})
            putFloat(&packet, value);
    }
    int buttons = CAVENetClampCount(user->NumButtons);
    putByte(&packet, static_cast<unsigned char>(buttons));
    // Only the low byte travels: 256 arrives as 0 and -1 as 255.
    for (int i = 0; i < buttons; i++)
        putByte(&packet, static_cast<unsigned char>(user->Button[i] & 0xff));
    int valuators = CAVENetClampCount(user->NumValuators);
    putByte(&packet, static_cast<unsigned char>(valuators));
    for (int i = 0; i < valuators; i++)
        putByte(&packet, CAVENetValuatorByte(user->Valuator[i]));
    // Two sensors, three buttons and two valuators give 9 + 49 + 4 + 3 = 65 bytes.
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
    // An extent of 0, -1 or more than length yields all the bytes, so CAVENetReceiveData still
    // advances and the decoder refuses them. With a 9-byte exit packet ahead of other data, the
    // result is 9.
    int extent = CAVENetUserPacketExtent(packet, length);
    return extent > 0 && extent < length ? extent : length;
}

CAVE_NET_PACKET_CHECK CAVENetPacketHeader(const unsigned char *packet, int length, CAVE_NETID_ST *id, int *type)
{
    // Cleared first so that a refusal can be reported even when the identity is incomplete; type
    // stays unset for a short packet.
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
    // Starting from the record's present data keeps the entries beyond the announced counts as
    // they were.
    CAVENetCopyUserData(user, &decoded);
    int at = CAVE_NET_ID_BYTES + 1;
    if (length < at + 1)
        return CAVE_NET_PACKET_SHORT;
    int sensors = packet[at++];
    // Tested before the length, so an excessive count is reported as such even in a truncated
    // packet.
    if (sensors > CAVE_USER_ENTRIES)
        return CAVE_NET_PACKET_TOO_MANY;
    // The extra 1 covers the button count read after the loop: two sensors need 10 + 48 + 1 = 59
    // bytes.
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
        // The frame is not transmitted; received sensors are always marked as world coordinates.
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
    // Nothing follows the valuators, so no extra byte is required here.
    if (length < at + valuators)
        return CAVE_NET_PACKET_SHORT;
    decoded.NumValuators = valuators;
    for (int i = 0; i < valuators; i++)
        decoded.Valuator[i] = CAVENetValuatorValue(packet[at++]);
    CAVENetCopyUserData(&decoded, user);
    return CAVE_NET_PACKET_OK;
}
