/*
 * The mouse tracker: a head and a wand placed directly from the absolute
 * pointer position on a 1280 by 1024 screen (mode 1 moves in x and y, Shift
 * in z and y, Alt turns), the wand while Caps Lock is held, else the head.
 */
#ifndef KAVREL_CAVE_MTRACK_H
#define KAVREL_CAVE_MTRACK_H

#include "cave/cave.root.h"

#ifdef __cplusplus
extern "C" {
#endif

void CAVEInitMouseTracking(CAVE_ROOT_ST *root);
/* Fills buffer entries 0 (head) and 1 (the wand relative to the head). */
int CAVEGetMouseTracking(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *buffer);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_MTRACK_H */
