// The display process's X connection and screen, the handlers of its X
// errors, and the end of the family when the connection or the window is
// lost.
#include "cave/cave.opengl.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"
#include "cave/cave.xstate.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

using cavex::windowState;

namespace {

constexpr const char *kDefaultDisplay = ":0.0";

// Each kind of X error is printed only its first few times.
constexpr int kPrintedErrorRepeats = 3;

const char *displayName()
{
    const char *name = getenv("DISPLAY");
    return name && *name ? name : kDefaultDisplay;
}

// "BadWindow (invalid Window parameter)".
std::string xErrorText(Display *display, const XErrorEvent &error)
{
    char text[256];
    XGetErrorText(display, error.error_code, text, sizeof text);
    return text;
}

// "BadWindow (invalid Window parameter), request code 38".
std::string describeXError(Display *display, const XErrorEvent &error)
{
    return xErrorText(display, error) + ", request code " + std::to_string(static_cast<int>(error.request_code));
}

// Without its window or its X server a display process can do nothing
// more; ending the whole family also releases the processes waiting for it
// in a barrier.
void endFamily()
{
    CAVEReleaseFamily();
    CAVETerminate(1);
}

bool namesWatchedWindow(const XErrorEvent &error)
{
    return windowState.WatchedWindow != 0 && error.resourceid == windowState.WatchedWindow &&
           (error.error_code == BadWindow || error.error_code == BadDrawable);
}

// A protocol error is reported and the process goes on: the default
// handler would end it silently.  An error that says the window is gone
// ends the family.
int reportXError(Display *display, XErrorEvent *error)
{
    if (namesWatchedWindow(*error))
        cavex::loseWindow("the X server no longer knows it (" + describeXError(display, *error) + ")");
    unsigned long kind = (static_cast<unsigned long>(error->error_code) << 16) |
                         (static_cast<unsigned long>(error->request_code) << 8) | error->minor_code;
    int seen = ++windowState.ErrorRepeats[kind];
    if (seen > kPrintedErrorRepeats)
        return 0;
    CAVEFPrintf(stderr, "CAVE ERROR (X): %s (request code %d, resource id 0x%lx)\n",
                xErrorText(display, *error).c_str(),
                static_cast<int>(error->request_code), error->resourceid);
    if (seen == kPrintedErrorRepeats)
        CAVEFPrintf(stderr, "CAVE WARNING: the X error above came %d times; it is not printed again\n", seen);
    return 0;
}

int reportLostConnection(Display *display)
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEInitXDisplay): lost the connection to X display '%s'\n",
                DisplayString(display));
    endFamily();
    return 0; // Xlib's handler type; CAVETerminate does not return
}

int trapXError(Display *, XErrorEvent *error)
{
    if (!windowState.ErrorTrapped) {
        windowState.TrappedError = *error;
        windowState.ErrorTrapped = true;
    }
    return 0;
}

} // namespace

namespace cavex {

int screenHeight()
{
    return DisplayHeight(CAVEXdisplay, CAVEscreenNum);
}

// Losing its window is as final for a display process as losing the
// connection; this is reported once, and the process ends at once rather
// than drawing into a window that is gone.
void loseWindow(const std::string &reason)
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVECreateWindow): lost the window of pipe %d: %s\n",
                windowState.Pipe.Number, reason.c_str());
    endFamily();
}

void failWindowCreation(const char *call, const std::string &reason)
{
    const PipeWindow &pipe = windowState.Pipe;
    CAVEFPrintf(stderr, "CAVE ERROR (CAVECreateWindow): window %dx%d+%d+%d of pipe %d: %s: %s\n", pipe.Width,
                pipe.Height, pipe.X, pipe.Y, pipe.Number, call, reason.c_str());
    endFamily();
}

// Errors of earlier requests still go to the usual handler, which is back
// in place before anything is reported.
void trapXErrors(const char *call, const std::function<void()> &requests)
{
    XSync(CAVEXdisplay, False);
    windowState.ErrorTrapped = false;
    XErrorHandler previous = XSetErrorHandler(trapXError);
    requests();
    XSync(CAVEXdisplay, False);
    XSetErrorHandler(previous);
    if (windowState.ErrorTrapped)
        failWindowCreation(call, describeXError(CAVEXdisplay, windowState.TrappedError));
}

} // namespace cavex

void CAVEInitXDisplay(void)
{
    if (CAVEXdisplay)
        return;
    const char *name = displayName();
    Display *display = XOpenDisplay(name);
    if (!display) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEInitXDisplay): Unable to open display '%s'", name);
        CAVETerminate(1);
    }
    XSetErrorHandler(reportXError);
    XSetIOErrorHandler(reportLostConnection);
    int errorBase, eventBase;
    if (!glXQueryExtension(display, &errorBase, &eventBase)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEInitXDisplay): No glx extension!");
        CAVETerminate(1);
    }
    CAVEXdisplay = display;
    CAVEscreenNum = DefaultScreen(display);
    CAVErootWindow = RootWindow(display, CAVEscreenNum);
}

int CAVEGetScreenWidth(void)
{
    CAVEInitXDisplay();
    return DisplayWidth(CAVEXdisplay, CAVEscreenNum);
}

int CAVEGetScreenHeight(void)
{
    CAVEInitXDisplay();
    return cavex::screenHeight();
}

// The connection for applications.
Display *CAVEXDisplay(void)
{
    return CAVEXdisplay;
}
