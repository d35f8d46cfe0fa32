// The viewer's state and the three callbacks it registers with the
// framework: the start-up of every display process (initOpenGL), the frame
// callback (caveIdle) and the slice renderer (caveDisplay).  Every display
// process draws from its own copy of the state, taken each frame from what
// the master display process published.
#pragma once

#include "app/wand.h"

#include <GL/gl.h>

class CImage3D;
class CMyGui;
class CTimerGLUT;

extern float viewDistance;
extern int slices;
extern float intensity;
extern float scale[3];
extern GLenum filter;
extern bool aff;
extern int mode;
extern int blending;
extern float rotX;
extern float rotY;
// Slices are cut to the part of the volume the transfer function shows
// (true) or to the whole volume box; the picture is the same either way.
extern bool skipEmptySpace;
// Texels a frame bakes while the palette shader draws meanwhile (see
// kBakedTexelsPerFrame); a larger volume draws through the shader until
// its bake is complete.
extern long bakedTexelsPerFrame;
extern CTimerGLUT *g_timer;
extern GLuint g_textures;
extern CImage3D *i3d;
extern CMyGui *mygui;
extern int w, h, d;
extern int t;
extern char file[1024];

void initOpenGL();
// Builds the volume texture g_textures from the panel's transfer function:
// colour indices where the driver has paletted textures or runs the palette
// shader, else (and whenever the driver refuses the index texture, with a
// message) the RGBA texture.  A display process that cannot build even that
// ends with status 1.
void buildVolumeTexture();
// Blend function and equation of the slices for the blending mode; a mode
// whose extension the driver lacks blends as mode 1 (additive).
void applySliceBlending();
// Brings the panel's transfer function table to the volume texture the way
// buildVolumeTexture built it.
void loadPalette();
// The volume is read once, by the application process while the display
// processes open their windows: reserveVolume() before CAVEInit maps the
// memory the display processes will share (false when there is none: each
// of them then reads the file itself), readVolume() right after CAVEInit
// reads the file into it.  Both take the volume named by file, w, h, d, t.
bool reserveVolume();
void readVolume();
// The state the display processes start from instead of the wand's
// defaults: their panel's cursors and the volume's first colours follow it.
// Call it in the application process before shareViewerState and CAVEInit.
void startViewerState(const ViewerState &state);
// Puts the state the wand changes into framework shared memory, so that
// every display process draws the master's state from the same frame on.
// Call it in the application process after CAVEConfigure and before
// CAVEInit; false (after a message) when there is no shared memory, and the
// state stays each display process's own.
bool shareViewerState();
// Bakes the next layers of the volume's colours into the baked RGBA
// texture, where the viewer draws one; slices that reach texels the bake
// left alone (no longer cut to the part the table shows) start it again
// over all they reach.  The frame callback calls it in every frame; it
// does nothing once the bake is complete.
void continueColourBake();
// The frame callback: the master display process applies the wand, every
// display process meets the others at the display barrier and then draws
// with the state the master published.
void caveIdle();
void caveDisplay();
