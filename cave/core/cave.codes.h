/*
 * The framework's named codes in one place: the device codes' names, the
 * codes of the configuration's value words (tracker, controller, display
 * mode, hemisphere, bird sync, network and cluster transports) and the
 * cluster's sizes.  A code used by two floors lives
 * here, never as a copy.
 */
#ifndef KAVREL_CAVE_CODES_H
#define KAVREL_CAVE_CODES_H

#include "cave/cave.util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_NUM_DEVICES 175 /* state words, indexed by device codes 0 to 174 */
#define CAVE_DEVICE_TABLE_ROWS 209

/* Every device name with its code, in fixed order, ended by a row whose Name
 * is null.  Where a code has several names its first row names it. */
extern const CAVE_TABLE_ENTRY CAVEdevice_table[CAVE_DEVICE_TABLE_ROWS + 1];

/* Code of a device name from CAVEdevice_table, without regard to case;
 * -1 for an unknown name or null. */
int CAVEDeviceCode(const char *name);

/* Codes of the configuration's value words (the word tables in the
 * configuration floor turn words into these).  The public codes (walls,
 * eyes, units, projection types) are in cave/cave.h. */

/* TrackerType. */
#define CAVE_TRACKER_NONE 0
#define CAVE_TRACKER_BIRDS 67
#define CAVE_TRACKER_LOGITECH 68
#define CAVE_TRACKER_MOUSE 69
#define CAVE_TRACKER_SIMULATOR 70
#define CAVE_TRACKER_SPACEBALL 71
#define CAVE_TRACKER_BOOM 72
#define CAVE_TRACKER_DAEMON 73
#define CAVE_TRACKER_SCRAMNET 74
#define CAVE_TRACKER_SPACEPAD 75

/* ControllerType. */
#define CAVE_CONTROLLER_NONE 0
#define CAVE_CONTROLLER_MOUSE 59
#define CAVE_CONTROLLER_PC 60
#define CAVE_CONTROLLER_SIMULATOR 61
#define CAVE_CONTROLLER_LOGITECH 62
#define CAVE_CONTROLLER_CUSTOM 63
#define CAVE_CONTROLLER_DAEMON 64
#define CAVE_CONTROLLER_SCRAMNET 65

/* DisplayMode. */
#define CAVE_DISPLAY_MONO 57
#define CAVE_DISPLAY_STEREO 58

/* BirdsHemisphere. */
#define CAVE_HEMISPHERE_FRONT 76
#define CAVE_HEMISPHERE_LEFT 77
#define CAVE_HEMISPHERE_RIGHT 78
#define CAVE_HEMISPHERE_AFT 79
#define CAVE_HEMISPHERE_UPPER 80
#define CAVE_HEMISPHERE_LOWER 81

/* SyncBirds. */
#define CAVE_SYNCBIRDS_NONE 0
#define CAVE_SYNCBIRDS_TYPE1 82
#define CAVE_SYNCBIRDS_TYPE2 83

/* Transport codes of the configuration's Network (networked users). */
#define CAVE_NET_NONE 0
#define CAVE_NET_MCAST 100
#define CAVE_NET_TCP 101
#define CAVE_NET_UDP 102

/* Transport codes of the configuration's Distribution and AppDistribution. */
#define CAVE_DISTRIB_NONE 0
#define CAVE_DISTRIB_SCRAMNET 98
#define CAVE_DISTRIB_TCP 99
#define CAVE_DISTRIB_UDP 117

#define CAVE_DISTRIB_MAX_NODES 32
#define CAVE_DISTRIB_CONNECTIONS 4

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_CODES_H */
