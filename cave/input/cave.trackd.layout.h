/*
 * The tracker daemon's two System V shared-memory segments, byte for byte:
 * the contract between the framework's daemon readers (cave.trackd) and
 * any daemon, ours (tools/kavrel-trackd) or a site's own.  This header only
 * describes the layout: it declares no call and includes nothing of the
 * framework but its public header (for the sensor record), so a daemon
 * compiles against it without seeing the framework's insides.
 *
 * Tracker segment: a 28-byte header, then the sensors, each a 40-byte
 * CAVE_SENSOR_ST in the tracker's raw units, where the header says.
 * Controller segment: a 32-byte header, then wherever the header says, the
 * buttons (32-bit integers) and the valuators (32-bit floats), each array
 * contiguous.  All words are in the host's byte order.
 */
#ifndef KAVREL_CAVE_TRACKD_LAYOUT_H
#define KAVREL_CAVE_TRACKD_LAYOUT_H

#include "cave/cave.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Header at the start of the tracker segment. */
typedef struct CAVE_TRACKD_TRACKER_ST {
    uint32_t Version;      /* 0: a daemon for an earlier framework version */
    uint32_t NumSensors;
    uint32_t SensorOffset; /* bytes from the segment start to sensor 0 */
    uint32_t SensorStride; /* bytes from one sensor record to the next */
    uint32_t Reserved[2];  /* not read by the framework; a daemon may mark its segments here */
    uint32_t Command;      /* 0 idle; CAVE_TRACKD_RESET asks for a reset */
} CAVE_TRACKD_TRACKER_ST;

/* Header at the start of the controller segment. */
typedef struct CAVE_TRACKD_CONTROLLER_ST {
    uint32_t Version;        /* not read by the framework */
    uint32_t ButtonOffset;   /* bytes from the segment start */
    uint32_t ValuatorOffset; /* bytes from the segment start */
    uint32_t NumButtons;
    uint32_t NumValuators;
    uint32_t Reserved[3];    /* not read by the framework; a daemon may mark its segments here */
} CAVE_TRACKD_CONTROLLER_ST;

/* The only value the framework writes into the command word: the daemon
 * resets its tracker and sets the word back to 0. */
#define CAVE_TRACKD_RESET 1
/* The most sensors, buttons and valuators the framework reads: its records
 * hold that many. */
#define CAVE_TRACKD_MAX_ENTRIES 32

CAVE_STATIC_ASSERT(sizeof(CAVE_TRACKD_TRACKER_ST) == 28, "tracker daemon header is 28 bytes");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_TRACKER_ST, NumSensors) == 4, "sensor count at byte 4");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_TRACKER_ST, SensorOffset) == 8, "sensor offset at byte 8");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_TRACKER_ST, SensorStride) == 12, "sensor stride at byte 12");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_TRACKER_ST, Reserved) == 16, "8 reserved bytes at byte 16");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_TRACKER_ST, Command) == 24, "command word at byte 24");

CAVE_STATIC_ASSERT(sizeof(CAVE_TRACKD_CONTROLLER_ST) == 32, "controller daemon header is 32 bytes");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_CONTROLLER_ST, ButtonOffset) == 4, "button offset at byte 4");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_CONTROLLER_ST, ValuatorOffset) == 8, "valuator offset at byte 8");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_CONTROLLER_ST, NumButtons) == 12, "button count at byte 12");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_CONTROLLER_ST, NumValuators) == 16, "valuator count at byte 16");
CAVE_STATIC_ASSERT(offsetof(CAVE_TRACKD_CONTROLLER_ST, Reserved) == 20, "12 reserved bytes at byte 20");

/* The records the segments carry, as the framework copies them. */
CAVE_STATIC_ASSERT(sizeof(CAVE_SENSOR_ST) == 40, "a sensor in the segment is 40 bytes");
CAVE_STATIC_ASSERT(sizeof(int32_t) == 4 && sizeof(float) == 4, "buttons and valuators are 4 bytes each");
CAVE_STATIC_ASSERT(CAVE_TRACKD_MAX_ENTRIES == CAVE_CONTROLLER_ENTRIES, "the controller record holds 32 of each");

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_TRACKD_LAYOUT_H */
