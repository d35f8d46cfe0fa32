/*
 * Small vector helpers and angle constants, in the lowest floor so that the
 * configuration reader, the geometry, the trackers and the simulator's
 * drawing share them and no file keeps a copy of its own.  Vectors
 * are three floats; every helper computes in float in the order written, so
 * a caller gets the same bits as the expression it replaces.
 */
#ifndef KAVREL_CAVE_VECTOR_H
#define KAVREL_CAVE_VECTOR_H

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_RADIANS_PER_DEGREE 0.017453292519943295
#define CAVE_DEGREES_PER_RADIAN 57.29577951308232

/* Angle conversions in float, for the float paths of sensors and matrices. */
static inline float CAVERadians(float degrees)
{
    return degrees * (float)CAVE_RADIANS_PER_DEGREE;
}

static inline float CAVEDegrees(float radians)
{
    return radians * (float)CAVE_DEGREES_PER_RADIAN;
}

static inline void CAVEVectorSet(float v[3], float x, float y, float z)
{
    v[0] = x;
    v[1] = y;
    v[2] = z;
}

static inline void CAVEVectorCopy(float to[3], const float from[3])
{
    memcpy(to, from, 3 * sizeof(float));
}

/* out = a - b; out may be a or b. */
static inline void CAVEVectorSubtract(float out[3], const float a[3], const float b[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = a[i] - b[i];
}

static inline float CAVEVectorDot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/* out = a x b; out must be neither a nor b. */
static inline void CAVEVectorCross(float out[3], const float a[3], const float b[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_VECTOR_H */
