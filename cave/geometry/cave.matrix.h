/*
 * Geometry of sensors: unit directions from a sensor's angles, and the
 * angles of a frame given by its axes.
 */
#ifndef KAVREL_CAVE_MATRIX_H
#define KAVREL_CAVE_MATRIX_H

#include "cave/cave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Unit directions of a sensor from its angles, in the sensor's own frame. */
void CAVEGetFrontVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetBackVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetLeftVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetRightVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetUpVector(float vector[3], const CAVE_SENSOR_ST *sensor);
void CAVEGetDownVector(float vector[3], const CAVE_SENSOR_ST *sensor);
/* Scales a vector to unit length; a zero vector stays as it is. */
void CAVENormalizeVector(float vector[3]);
/* (elevation, azimuth, roll) in degrees of the frame with these right, up
 * and back axes. */
void CAVEComputeAnglesFromVectors(const float right[3], const float up[3], const float back[3],
                                  float orientation[3]);

/* The two readings of the same sixteen floats, named once.
 *
 * Column reading: the projections and the coordinate queries read a matrix
 * column by column, in OpenGL's order, acting on column vectors (p' = M.p).
 * Row reading: navigation, the tracker and the simulator read the same
 * floats row by row, acting on row vectors (p' = p.M).  Between the readings
 * an array is its own transpose, so a product written m.n in one is n.m in
 * the other.  Both agree on which matrix acts on a point first, and the two
 * products are named by that. */

/* n acts on points before m: column reading m = m.n, row reading m = n.m. */
static inline void CAVEMatrixApplyFirst(float m[16], const float n[16])
{
    CAVEPreMultiplyMatrix(m, n);
}

/* n acts on points after m: column reading m = n.m, row reading m = m.n. */
static inline void CAVEMatrixApplyLast(float m[16], const float n[16])
{
    CAVEPostMultiplyMatrix(m, n);
}

/* The sensor's local x, y and z axes in room coordinates (the columns of its
 * rotation); front is -z and up is +y. */
void CAVESensorLocalAxes(const CAVE_SENSOR_ST *sensor, float x[3], float y[3], float z[3]);
void CAVESensorFrontVector(const CAVE_SENSOR_ST *sensor, float front[3]);
void CAVESensorUpVector(const CAVE_SENSOR_ST *sensor, float up[3]);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_MATRIX_H */
