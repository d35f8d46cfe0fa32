/*
 * Projections: the projection records of the walls and eyes, filled once
 * from the configuration, and the off-axis projection of a wall and eye
 * computed for the current eye and loaded into OpenGL.
 */
#ifndef KAVREL_CAVE_PROJ_H
#define KAVREL_CAVE_PROJ_H

#include "cave/cave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fill the projection record of one wall and eye index (0 left, 1 right)
 * from its configured corners: a fixed screen, or one carried by the head
 * with corners relative to the eye. */
void CAVEInitScreenProjection(int wall, int eyeIndex);
void CAVEInitHMDProjection(int wall, int eyeIndex);
/* Rotation that turns room vectors into screen coordinates (along right, up
 * and normal): the inverse of the matrix whose columns are the three axes. */
void CAVEGetScreenTransform(const float right[3], const float up[3], const float normal[3], float matrix[16]);
/* The projection of a fixed screen, of a head-mounted screen and of the
 * simulator views for a viewpoint (for the simulator views, the head's).
 * Each returns 1 when it computed one and 0 when none is defined, leaving
 * frustum and matrix as they were. */
int CAVEGetScreenProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                            float frustum[6], float matrix[16]);
int CAVEGetHMDProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                         float frustum[6], float matrix[16]);
int CAVEGetSimulatorProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                               float frustum[6], float matrix[16]);

/* Fills every projection record from the configuration (configuring process,
 * once, before any display process starts). */
void CAVEInitProjections(void);
/* Computes the projection of a wall and eye for the current eye position and
 * loads it into OpenGL, leaving the model-view stack current.  The first
 * folds in the navigation matrix as the option CAVE_PROJ_INCLUDENAVIGATION
 * says; the second when includeNavigation is non-zero, whatever the option
 * (0 draws in room coordinates, as the simulator's overlay does). */
void CAVEProjection(int wall, int eye);
void CAVEProjectionWithNavigation(int wall, int eye, int includeNavigation);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_PROJ_H */
