/*
 * What the files of a display process's window share: the process's window
 * record and the few calls one file makes into another.
 *
 *   cave.xconnection.cpp  the X connection, the screen, X errors and the
 *                         loss of the connection or of the window
 *   cave.opengl.cpp       the GLX visual and the GL context
 *   cave.xwindow.cpp      the window, its window-manager hints and geometry
 *   cave.xevents.cpp      the window's events and the key table
 *   cave.textfont.cpp     the bitmap text font
 *
 * Internal to these files: it includes Xlib and GLX, so tests include
 * cave.opengl.h instead.
 */
#ifndef KAVREL_CAVE_XSTATE_H
#define KAVREL_CAVE_XSTATE_H

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <functional>
#include <map>
#include <string>

namespace cavex {

// The pipe whose window this process creates, as configured, for the
// messages about that window.
struct PipeWindow {
    int Number = -1;
    int X = 0, Y = 0, Width = 0, Height = 0;
};

// The window state of a display process besides the handles applications
// and tests read (the CAVEXdisplay, CAVEglx... variables of cave.opengl.h).
struct WindowState {
    PipeWindow Pipe;
    // The window whose loss ends the family: set once the server has
    // created it, cleared when the process closes it itself.
    Window WatchedWindow = 0;
    // A window manager asks to close the window with a WM_PROTOCOLS message
    // carrying WM_DELETE_WINDOW; atoms of the open connection.
    Atom WmProtocols = None;
    Atom WmDeleteWindow = None;
    // How often each kind of X error (error, request and minor code) came:
    // an error of a request refused in every frame would fill the output.
    std::map<unsigned long, int> ErrorRepeats;
    // The first error of the requests made while a trap is set.
    bool ErrorTrapped = false;
    XErrorEvent TrappedError{};
    // Size of the pipe window as the server last reported it.
    int WindowWidth = 0;
    int WindowHeight = 0;
    // The pointer is over the window, not hidden by another one: its motion
    // events carry its position and the server need not be asked.
    bool PointerTracked = false;
    // Character codes of the text font that have a display list: 0 up to
    // the font's highest code.
    int FontCodes = 0;
};

// This process's window record (zero in every process without a window).
extern WindowState windowState;

// Forgets the connection, window, context and font: the handles and the
// record are as before the first window.  The caller has released them.
void forgetWindowState();

// --- cave.xconnection.cpp

int screenHeight();
// Losing its window ends the family with one message giving the reason.
void loseWindow(const std::string &reason);
// A window that cannot be had ends the family, naming the pipe's window as
// configured, the call that failed and why.
void failWindowCreation(const char *call, const std::string &reason);
// Makes the requests of `call`, waits until the server has answered them
// and ends the family when it refused one.
void trapXErrors(const char *call, const std::function<void()> &requests);

// --- cave.opengl.cpp

// Creates the window's context for `visual`, makes it current, sets the
// initial GL state and shows the first picture; a refusal ends the family.
void openContext(XVisualInfo *visual);
// Releases and destroys the context and frees the visual.
void closeContext();

// --- cave.xwindow.cpp

bool windowOpen();

// --- cave.xevents.cpp

// The configured controller reads the dial and button box's states.
bool controllerReadsDialBox();
// Seconds of the monotonic clock.
double monotonicSeconds();
// Waits until `deadline` (monotonicSeconds) for the window to be shown:
// true once it is, false when the deadline passes first.  Its destruction
// meanwhile ends the family.
bool waitForMapNotice(double deadline);
// Applies the size notices already received.
void readStructureNotices();

} // namespace cavex

#endif /* KAVREL_CAVE_XSTATE_H */
