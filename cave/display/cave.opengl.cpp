// The GLX visual and the GL context of the display process's window: the
// visual asked for and what is given up when the server lacks it, the
// context made current on the window with its initial state, the swap and
// the colour mask.
#include "cave/cave.opengl.h"
#include "cave/cave.options.h"
#include "cave/cave.util.h"
#include "cave/cave.xstate.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstddef>

namespace {

constexpr int kMaxVisualAttributes = 64;

// Attributes given up, in this order, while the server has no visual for
// the list; each name is printed as it is removed.
const int attribToRemove[] = {GLX_ACCUM_ALPHA_SIZE, GLX_ACCUM_RED_SIZE, GLX_ACCUM_GREEN_SIZE,
                              GLX_ACCUM_BLUE_SIZE,  GLX_STENCIL_SIZE,   GLX_ALPHA_SIZE,
                              GLX_STEREO};
const char *const attribName[] = {"accumulation alpha", "accumulation red", "accumulation green",
                                  "accumulation blue",  "stencil",          "alpha",
                                  "stereo"};
static_assert(sizeof attribToRemove / sizeof attribToRemove[0] ==
                  sizeof attribName / sizeof attribName[0],
              "every removable attribute has a name");

// ---------------------------------------------------------------------------
// Visual

// The visual asked for first: double-buffered RGBA with alpha and depth,
// plus the accumulation and stencil sizes of the options and stereo.
void buildVisualAttributes(int *list, int stereo)
{
    static const int base[] = {GLX_DOUBLEBUFFER, GLX_RGBA,       GLX_RED_SIZE,   1, GLX_GREEN_SIZE, 1,
                               GLX_BLUE_SIZE,    1,              GLX_ALPHA_SIZE, 1, GLX_DEPTH_SIZE, 1};
    static const int accumulation[] = {GLX_ACCUM_ALPHA_SIZE, GLX_ACCUM_RED_SIZE, GLX_ACCUM_GREEN_SIZE,
                                       GLX_ACCUM_BLUE_SIZE};
    int n = 0;
    for (int attribute : base)
        list[n++] = attribute;
    int accumBits = CAVEOptions[CAVE_OPTION_GL_ACCUMSIZE];
    if (accumBits > 0)
        for (int attribute : accumulation) {
            list[n++] = attribute;
            list[n++] = accumBits;
        }
    int stencilBits = CAVEOptions[CAVE_OPTION_GL_STENCILSIZE];
    if (stencilBits > 0) {
        list[n++] = GLX_STENCIL_SIZE;
        list[n++] = stencilBits;
    }
    if (stereo)
        list[n++] = GLX_STEREO;
    list[n] = 0;
}

// Gives up the first attribute of the removal table that the list holds,
// finishing the warning line; false when none is left to give up.
bool relaxVisualAttributes(int *list)
{
    for (size_t i = 0; i < sizeof attribToRemove / sizeof attribToRemove[0]; i++) {
        if (!CAVERemoveVisualAttribute(list, attribToRemove[i]))
            continue;
        if (attribToRemove[i] == GLX_STEREO)
            CAVEFPrintf(stderr, "switching to monoscopic\n");
        else
            CAVEFPrintf(stderr, "removing %s\n", attribName[i]);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Context

void makeContextCurrent(XVisualInfo *visual)
{
    cavex::trapXErrors("glXCreateContext",
                       [&] { CAVEglxContext = glXCreateContext(CAVEXdisplay, visual, nullptr, True); });
    if (!CAVEglxContext)
        cavex::failWindowCreation("glXCreateContext", "no context for the visual");
    Bool current = False;
    cavex::trapXErrors("glXMakeCurrent",
                       [&] { current = glXMakeCurrent(CAVEXdisplay, CAVEglxWindow, CAVEglxContext); });
    if (!current)
        cavex::failWindowCreation("glXMakeCurrent", "the context cannot draw into the window");
}

// Both buffers start cleared, drawing goes to the back buffer.
void initGLState()
{
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    glClearDepth(1.0);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glDrawBuffer(GL_FRONT_AND_BACK);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDrawBuffer(GL_BACK_LEFT);
    glMatrixMode(GL_MODELVIEW);
}

// Shows the cleared back buffer.  A window the server cannot take pictures
// for (one far larger than the screen) is refused here, once, instead of
// by every frame's swap.
void showFirstPicture()
{
    cavex::trapXErrors("glXSwapBuffers", [] {
        glXSwapBuffers(CAVEXdisplay, CAVEglxWindow);
        glXWaitGL();
    });
}

} // namespace

namespace cavex {

void openContext(XVisualInfo *visual)
{
    makeContextCurrent(visual);
    initGLState();
    showFirstPicture();
}

void closeContext()
{
    if (CAVEglxContext) {
        glXMakeCurrent(CAVEXdisplay, None, nullptr);
        glXDestroyContext(CAVEXdisplay, CAVEglxContext);
    }
    if (CAVEglxVisual)
        XFree(CAVEglxVisual);
}

} // namespace cavex

int CAVERemoveVisualAttribute(int *attributes, int attribute)
{
    if (!attributes)
        return 0;
    for (int i = 0; attributes[i] != 0; i++) {
        if (attributes[i] != attribute)
            continue;
        attributes[i] = GLX_USE_GL;
        // Sized attributes take their value with them; the list's end stays.
        if (attribute != GLX_STEREO && attributes[i + 1] != 0)
            attributes[i + 1] = GLX_USE_GL;
        return 1;
    }
    return 0;
}

void *CAVEGetGLXVisual(int stereo)
{
    CAVEInitXDisplay();
    int attributes[kMaxVisualAttributes];
    buildVisualAttributes(attributes, stereo);
    XVisualInfo *visual;
    while (!(visual = glXChooseVisual(CAVEXdisplay, CAVEscreenNum, attributes))) {
        CAVEFPrintf(stderr, "CAVE Warning: Failed to get requested visual; ");
        if (!relaxVisualAttributes(attributes)) {
            CAVEFPrintf(stderr, "\n");
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEGetGLXVisual): Unable to find visual\n");
            CAVETerminate(1);
        }
    }
    return visual;
}

void CAVEOpenGLSwapBuffers(void)
{
    if (cavex::windowOpen())
        glXSwapBuffers(CAVEXdisplay, CAVEglxWindow);
}

void CAVESetColorMask(int mask)
{
    glColorMask((mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, GL_TRUE);
}

// ---------------------------------------------------------------------------
// Handles for applications

void *CAVEXVisualInfo(void)
{
    return CAVEglxVisual;
}

GLXContext CAVEGLXContext(void)
{
    return CAVEglxContext;
}
