// The viewer's state and the three callbacks it registers with the
// framework: the start-up of every display process (initOpenGL), the frame
// callback (caveIdle) and the slice renderer (caveDisplay).  Every display
// process holds its own copy of the state.
#pragma once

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
// Builds the volume texture g_textures from the panel's transfer function:
// colour indices where the driver has paletted textures or runs the palette
// shader, else (and whenever the driver refuses the index texture, with a
// message) the RGBA texture.  A display process that cannot build even that
// ends with status 1.
void buildVolumeTexture();
// Blend function and equation of the slices for the blending mode; a mode
// whose extension the driver lacks blends as mode 1 (additive).
void applySliceBlending();
void caveIdle();
void caveDisplay();
