/*
 * Calibration correction: a measured table over a regular grid of the
 * tracked volume gives, for each grid point as the tracker reports it, the
 * true position there; a reading is corrected by trilinear interpolation
 * between the eight grid points around it.
 */
#ifndef KAVREL_CAVE_CORRECTION_H
#define KAVREL_CAVE_CORRECTION_H

#include "cave/cave.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest table accepted, in grid points (three floats each): a file whose
 * ranges and spacing ask for more is refused rather than allocated. */
#define CAVE_CALIBRATION_MAX_POINTS (1 << 20)

/* A loaded correction table.  Grid point (i, j, k) lies at
 * Minimum + (i, j, k) * Spacing in raw tracker coordinates; its corrected
 * coordinate c is Table[c][(i * Size[1] + j) * Size[2] + k]. */
typedef struct CAVE_CALIBRATION_ST {
    float Spacing;
    float Minimum[3];
    float Maximum[3];
    int LastIndex[3]; /* highest grid index used by the interpolation */
    int Size[3];      /* grid points per axis */
    float *Table[3];  /* corrected x, y and z of every grid point */
} CAVE_CALIBRATION_ST;

/* The table in use; null when none is loaded. */
extern CAVE_CALIBRATION_ST *cal_parms;

/* Loads the table of the calibration file at `path` (null: the error that
 * none was configured) and makes it the one in use; a file that cannot be
 * read or is malformed leaves no table in use.  With CAVEDEBUGCAL set in
 * the environment the load and every correction are printed. */
void CAVEInitCorrectionTable(const char *path);

/* Reads the calibration file at `path` into `record`: 1 on success, 0 after
 * a message when the file cannot be opened or is refused. */
int init_correction_table(const char *path, CAVE_CALIBRATION_ST *record);

/* Reads calibration text from an open stream; `name` names it in messages.
 * 1 on success; 0 after a message naming the reason, with nothing held. */
int CAVEReadCorrectionTable(FILE *file, const char *name, CAVE_CALIBRATION_ST *record);

/* Frees the tables a read allocated and clears the record. */
void CAVEFreeCorrectionTable(CAVE_CALIBRATION_ST *record);

/* Corrects the sensor's X, Y, Z in place through the table in use and sets
 * Calibrated to 1; leaves a position outside the grid, or every position
 * when no table is loaded, as it is with Calibrated 0.  The sensor index is
 * not used: every sensor goes through the same table. */
void CAVEPositionCorrect(CAVE_SENSOR_ST *sensor, int index);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_CORRECTION_H */
