/*
 * The framework's named codes in one place: the device codes' names, the
 * cluster's transport codes and sizes.  A code used by two floors lives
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
