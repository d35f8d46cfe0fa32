// The two shared-memory segments a tracker daemon publishes for the
// framework: a tracker segment with a header and sensor records, and a
// controller segment with a header, buttons and valuators.  Offsets are in
// bytes from the segment start; all words are 32-bit.
#pragma once

#include <cave/cave.h>

#include <cstdint>

namespace trackd {

struct TrackerHeader {
    uint32_t version;       // 0 would mark a daemon for an earlier framework
    uint32_t numSensors;
    uint32_t sensorOffset;
    uint32_t sensorStride;
    char mark[8];           // not read by the framework: tells our segments apart
    uint32_t command;       // the framework writes 1 to ask for a reset; 0 when done
};
static_assert(sizeof(TrackerHeader) == 28, "tracker header is 28 bytes");

struct ControllerHeader {
    uint32_t version;
    uint32_t buttonOffset;
    uint32_t valuatorOffset;
    uint32_t numButtons;
    uint32_t numValuators;
    char mark[8];           // not read by the framework
    uint32_t reserved;
};
static_assert(sizeof(ControllerHeader) == 32, "controller header is 32 bytes");

constexpr uint32_t kVersion = 1;
constexpr uint32_t kResetCommand = 1;
constexpr char kMark[8] = {'k', 'v', 't', 'r', 'a', 'c', 'k', 'd'};
constexpr uint32_t kMaxEntries = 32; // sensors, buttons, valuators

// Records start on an 8-byte boundary after each header.
constexpr uint32_t kSensorOffset = 32;
constexpr uint32_t kButtonOffset = 32;

inline uint32_t trackerSegmentSize(uint32_t sensors)
{
    return kSensorOffset + sensors * sizeof(CAVE_SENSOR_ST);
}

inline uint32_t controllerSegmentSize(uint32_t buttons, uint32_t valuators)
{
    return kButtonOffset + 4 * (buttons + valuators);
}

} // namespace trackd
