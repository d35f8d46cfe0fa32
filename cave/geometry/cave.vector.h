/*
 * Small vector helpers and angle constants of the geometry floor, shared by
 * every floor above it, so that no file keeps a copy of its own.
 */
#ifndef KAVREL_CAVE_VECTOR_H
#define KAVREL_CAVE_VECTOR_H

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_RADIANS_PER_DEGREE 0.017453292519943295
#define CAVE_DEGREES_PER_RADIAN 57.29577951308232

static inline void CAVEVectorSet(float v[3], float x, float y, float z)
{
    v[0] = x;
    v[1] = y;
    v[2] = z;
}

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_VECTOR_H */
