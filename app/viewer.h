// The viewer's state and the three callbacks it registers with the
// framework: the start-up of every display process (initOpenGL), the frame
// callback (caveIdle) and the slice renderer (caveDisplay).  Every display
// process draws from its own copy of the state, taken each frame from what
// the master display process published.
#pragma once

#include "app/volumecolours.h"
#include "app/wand.h"
#include "data/volumeformat.h"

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
extern CTimerGLUT *g_timer;
extern GLuint g_textures;
extern CImage3D *i3d;
extern CMyGui *mygui;
extern int w, h, d;
extern int t;
extern char file[1024];

void initOpenGL();
// How the volume's colours reach the screen in this display process, and
// the box its slices are cut to (see app/volumecolours.h).  Its textures
// live in g_textures, or beside it where the colours are baked.
CVolumeColours &volumeColours();
// Builds the volume's colours from the panel's transfer function: the
// paletted texture where the driver has paletted textures, else the baked
// texture (through the palette shader while a bake of more than
// `bakedTexelsPerFrame` texels spans frames), else the palette shader, and
// whenever the driver refuses those (with a message) the RGBA texture.  A
// display process that cannot build even that ends with status 1.
void buildVolumeTexture(long bakedTexelsPerFrame = kBakedTexelsPerFrame);
// Blend function and equation of the slices for the blending mode; a mode
// whose extension the driver lacks blends as mode 1 (additive).
void applySliceBlending();
// The panel's transfer function table as the volume's colours from the
// next view on, the way buildVolumeTexture built them.
void loadPalette();
// The volume is read once, by the application process while the display
// processes open their windows: reserveVolume() before CAVEInit maps the
// memory the display processes will share (false when there is none: each
// of them then reads the file itself), readVolume() right after CAVEInit
// reads the file into it.  Both take the volume named by file, w, h, d, t.
bool reserveVolume();
void readVolume();
// The volume of a format file, mapped into the memory the display
// processes will share, in the application process before CAVEInit (w, h
// and d are the plan's sizes); false when that memory cannot be had.
bool preloadFormatVolume(const FormatSamples &volume, const ValueWindow &window, const GridPlan &plan);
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
// Bakes the next layers of the volume's colours, where the viewer draws a
// baked texture; slices that reach texels the bake left alone (no longer
// cut to the part the table shows) start it again over all they reach.
// The frame callback calls it in every frame; it does nothing once the bake
// is complete.
void continueColourBake();
// The frame callback: the master display process applies the wand, every
// display process meets the others at the display barrier and then draws
// with the state the master published.
void caveIdle();
void caveDisplay();
