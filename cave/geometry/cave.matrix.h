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

/* The sensor's local x, y and z axes in room coordinates (the columns of its
 * rotation); front is -z and up is +y. */
void CAVESensorLocalAxes(const CAVE_SENSOR_ST *sensor, float x[3], float y[3], float z[3]);
void CAVESensorFrontVector(const CAVE_SENSOR_ST *sensor, float front[3]);
void CAVESensorUpVector(const CAVE_SENSOR_ST *sensor, float up[3]);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_MATRIX_H */
