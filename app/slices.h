// The stack of slices the volume is drawn with: square quads fixed in the
// room around the volume's centre, from z = -1 (far) to z = +1 (near).
//
// Texture coordinates are generated from room coordinates, so only the part
// of a slice inside the turned, aspect-scaled volume box reads texels that
// are not fully transparent.  Each slice can therefore be cut down to that
// part before it is drawn: the picture stays the same and the renderer fills
// fewer pixels.
#pragma once

#include "data/bricks.h"

// A slice cut to the volume box has at most 4 + 6 corners.
constexpr int kMaxSliceCorners = 10;

// The linear part of the mapping from a point relative to the volume's
// centre to its texture coordinate minus 0.5: scale, then the turn about x
// by -rotX, then about y by -rotY (rows of a 3 x 3 matrix).
void SliceTextureMapping(const float scale[3], float rotX, float rotY, float mapping[3][3]);

// Loads the texture matrix of that mapping for a volume centred at `centre`
// in the coordinates texture coordinates are generated from; the modelview
// matrix is current again afterwards.
void LoadSliceTextureMatrix(const float scale[3], float rotX, float rotY, const float centre[3]);

// Corners of the slice at depth z (relative to the centre) cut to where all
// three texture coordinates lie in the box (by default [0, 1]^3),
// counter-clockwise seen from +z; returns how many (0 when the slice misses
// the box).
int SliceOutline(const float mapping[3][3], float z, float corners[kMaxSliceCorners][2],
                 const TextureBox &box = kWholeTexture);

// Summed area of the slices of a stack cut to the box, as a fraction of the
// whole squares: the share of the fill that remains.
double SliceStackFill(const float mapping[3][3], int slices, const TextureBox &box = kWholeTexture);

// Generates the S, T and R texture coordinates of every vertex from its
// coordinates under the current modelview (eye-linear planes x, y, z), or
// stops generating them.
void EnableRoomTextureCoordinates();
void DisableRoomTextureCoordinates();

// Draws the stack with the modelview at the volume's centre: whole squares,
// or, with a mapping, each slice cut to the box in texture space (the
// part of the volume that can show anything, or the whole volume box).
void DrawSliceStack(int slices, const float (*mapping)[3], const TextureBox &box = kWholeTexture);
