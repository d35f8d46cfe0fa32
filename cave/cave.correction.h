/*
 * Calibration correction of raw tracker readings: a table loaded from a
 * calibration file, and the correction that moves a reading by it.
 */
#ifndef KAVREL_CAVE_CORRECTION_H
#define KAVREL_CAVE_CORRECTION_H

#include "cave.h"

#ifdef __cplusplus
extern "C" {
#endif

void CAVEInitCorrectionTable(const char *path);
void CAVEPositionCorrect(CAVE_SENSOR_ST *sensor, int index);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_CORRECTION_H */
