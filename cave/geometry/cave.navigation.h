/*
 * The navigation matrix (world to CAVE coordinates), its inverse and its
 * per-frame snapshot, shared by every process of the family.
 */
#ifndef KAVREL_CAVE_NAVIGATION_H
#define KAVREL_CAVE_NAVIGATION_H

#include "cave/cave.root.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shared navigation state in the IPC arena, reached through pointers that
 * every process inherits; null before CAVENavInitialize and after
 * CAVENavCleanup.  Matrices are 16 floats stored row by row. */
extern float *CAVENav_mat;         /* live N: world to CAVE coordinates */
extern float *CAVENav_invmat;      /* inverse of N, valid while *CAVENav_changed is 0 */
extern int *CAVENav_changed;       /* N changed since CAVENav_invmat was computed */
extern float *CAVENav_savedmat;    /* the per-frame copy of N used for drawing */
extern float *CAVENav_invsavedmat; /* its inverse */
/* Guards CAVENav_mat, CAVENav_invmat and CAVENav_changed. */
extern CAVESema CAVENav_lock;
/* Groups an application's changes; taken by every snapshot, always before
 * CAVENav_lock. */
extern CAVESema CAVENav_applock;
/* The room's placement from "cavetranslate" and the CAVE rotation (rows 0
 * to 2 the rotation, row 3 the translation) and its inverse; process
 * memory, set by CAVENavInitialize. */
extern float CAVETransform[16];
extern float CAVEInverseTransform[16];
/* Inverse of an affine matrix whose column 3 is (0, 0, 0, 1); out may be m.
 * Returns 1, or 0 for a singular matrix, whose "inverse" is the identity. */
int CAVENavInvertMatrix(const float m[16], float out[16]);

/* Creates the navigation matrix and its locks (configuring process, before
 * the tracker); the per-frame snapshot (master display process, between
 * frames); frees the locks (CAVEHalt). */
void CAVENavInitialize(CAVE_ROOT_ST *root);
void CAVENavSaveTransform(void);
void CAVENavCleanup(void);
/* Cluster frame data: the navigation matrix's 16 floats. */
void CAVEDistribGetNavigation(float *buffer);
void CAVEDistribSaveNavigation(const float *buffer);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_NAVIGATION_H */
