/*
 * The display process's X connection, GLX window and keyboard devices:
 * framework-internal calls and per-process window state.  They are
 * defined by concern in cave.xconnection.cpp, cave.opengl.cpp (visual and
 * context), cave.xwindow.cpp, cave.xevents.cpp and cave.textfont.cpp, which
 * share the process's window record of cave.xstate.h.
 *
 * Included by the display loop and by tests together with gtest, so it
 * names X and GLX types only opaquely and never includes their headers:
 * a Display is a struct _XDisplay, Window, KeySym and XID values are
 * unsigned long, an XEvent is a union _XEvent, an XVisualInfo * is a
 * void *, a GLXContext is a struct __GLXcontextRec * and a GL display-list
 * name is an unsigned int.
 */
#ifndef KAVREL_CAVE_OPENGL_H
#define KAVREL_CAVE_OPENGL_H

#include "cave/cave.pipes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _XDisplay;
union _XEvent;
struct __GLXcontextRec;

/* Window state of a display process; zero in every other process. */
extern struct _XDisplay *CAVEXdisplay;      /* opened on first need */
extern int CAVEscreenNum;                   /* the connection's default screen */
extern unsigned long CAVErootWindow;        /* root window of that screen */
extern void *CAVEglxVisual;                 /* XVisualInfo * of the chosen visual */
extern unsigned long CAVEglxWindow;         /* the pipe's window */
extern struct __GLXcontextRec *CAVEglxContext;
extern unsigned long CAVEglxBaseWindow;     /* outermost ancestor below the root */
extern int CAVEglxWindowOffsetX;            /* the window's position inside it */
extern int CAVEglxWindowOffsetY;
extern unsigned int CAVEXFontListBase;      /* first list of the text font, 0: none */

/* Opens the connection named by DISPLAY (":0.0" when unset) and installs the
 * X error handlers; nothing when a connection is open.  A display that
 * cannot be opened or has no GLX ends the process with status 1.  Once
 * open, X errors are printed (each kind only its first few times); the loss
 * of the connection, or of the pipe's window (destroyed, closed by a window
 * manager, or unknown to the server in an error), ends the family with one
 * message and status 1. */
void CAVEInitXDisplay(void);

/* Chooses a visual (an XVisualInfo *): double-buffered RGBA with depth, the
 * stencil and accumulation sizes of the options, stereo when asked.
 * Attributes the server cannot give are dropped one at a time with a
 * warning; when nothing is left to drop the process ends with status 1. */
void *CAVEGetGLXVisual(int stereo);

/* Neutralises the first entry equal to `attribute` in a GLX attribute list
 * ended by 0 (values are searched as well): stereo becomes GLX_USE_GL; any
 * other attribute and the value after it both become GLX_USE_GL.  1 when
 * an entry was found, else 0. */
int CAVERemoveVisualAttribute(int *attributes, int attribute);

/* Lets the lower floors ask about this process's window (see
 * cave.window.h): done when the family is configured and when a window
 * opens. */
void CAVEInstallWindowHooks(void);

/* Window, GLX context and initial GL state of a pipe, from its X, Y (bottom
 * edge counted from the screen bottom), Width, Height, Window, Display,
 * Number and the wall of its first channel.  A colormap, window, context or
 * first picture the server refuses ends the family with status 1 and a
 * message naming the pipe, the call and the X error. */
void CAVECreateWindow(const CAVE_PIPE_ST *pipe, int stereo);

/* Unmaps and destroys the window and context and closes the connection;
 * nothing when no connection is open.  Calling it twice is harmless. */
void CAVECloseWindow(void);

void CAVEOpenGLSwapBuffers(void);
/* GL colour mask: red from bit 1, green from bit 2, blue from bit 4, alpha on. */
void CAVESetColorMask(int mask);

/* Loads a bitmap font into display lists for CAVEDrawText, one for each
 * code from 0 to the font's highest, in place of any font loaded before; a
 * font that cannot be loaded or has two-byte characters leaves no text. */
void CAVELoadTextFont(struct _XDisplay *display, const char *font);

/* Gives a window an invisible cursor. */
void CAVEBlankXCursor(struct _XDisplay *display, unsigned long window);

/* Finds the window's outermost ancestor below the root (the window
 * manager's frame, or the window itself) and the window's position in it. */
void CAVEGetBaseXWindow(void);

/* Applies the window's pending key and button events to CAVEdev and stores
 * the pointer position in MOUSEX, MOUSEY, MOUSEWINX and MOUSEWINY (from its
 * motion events while it is over the window, else by asking the server). */
void CAVECheckXEvents(void);
/* Drops the window's pending key, button and pointer events (keeping up
 * with its size): a display process whose window's events nobody reads keeps
 * its queue empty. */
void CAVEDiscardXEvents(void);
/* Applies one key, button or pointer event to CAVEdev (keys and buttons
 * through CAVESetLiveButton, so a tap shorter than a frame is still seen),
 * or a structure notice to the window's known size; other events are
 * ignored. */
void CAVEProcessXEvent(union _XEvent *event);
/* Device code of a keysym, 0 for keys without one. */
int CAVEXKeyToCAVEDevice(unsigned long keysym);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_OPENGL_H */
