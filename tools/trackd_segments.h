// How kavrel-trackd fills the tracker daemon's two segments, whose layout
// the framework defines (cave/cave.trackd.layout.h): where it puts the
// records, the version it writes, and the mark in the headers' reserved
// bytes by which it recognises a segment a dead daemon of its own left.
#pragma once

#include "cave/cave.trackd.layout.h"

#include <cstddef>
#include <cstdint>

namespace trackd {

constexpr uint32_t kVersion = 1;
constexpr char kMark[8] = {'k', 'v', 't', 'r', 'a', 'c', 'k', 'd'};
constexpr size_t kTrackerMarkOffset = offsetof(CAVE_TRACKD_TRACKER_ST, Reserved);
constexpr size_t kControllerMarkOffset = offsetof(CAVE_TRACKD_CONTROLLER_ST, Reserved);
static_assert(sizeof kMark <= sizeof(CAVE_TRACKD_TRACKER_ST::Reserved) &&
                  sizeof kMark <= sizeof(CAVE_TRACKD_CONTROLLER_ST::Reserved),
              "the mark fits in the reserved bytes of both headers");

// Records start on an 8-byte boundary after each header.
constexpr uint32_t kSensorOffset = 32;
constexpr uint32_t kButtonOffset = 32;
static_assert(kSensorOffset >= sizeof(CAVE_TRACKD_TRACKER_ST) && kButtonOffset >= sizeof(CAVE_TRACKD_CONTROLLER_ST),
              "records start after their header");

inline uint32_t trackerSegmentSize(uint32_t sensors)
{
    return kSensorOffset + sensors * sizeof(CAVE_SENSOR_ST);
}

// The valuators follow the buttons.
inline uint32_t valuatorOffset(uint32_t buttons)
{
    return kButtonOffset + 4 * buttons;
}

inline uint32_t controllerSegmentSize(uint32_t buttons, uint32_t valuators)
{
    return valuatorOffset(buttons) + 4 * valuators;
}

} // namespace trackd
