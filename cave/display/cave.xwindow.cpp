// The pipe's window: its creation, the hints a window manager reads, its
// mapping, its geometry, the lower floors' hooks into it and its closing.
#include "cave/cave.dialbox.h"
#include "cave/cave.distrib.h"
#include "cave/cave.opengl.h"
#include "cave/cave.pipes.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"
#include "cave/cave.window.h"
#include "cave/cave.xstate.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

char *CAVEWindowName = nullptr;

using cavex::windowState;

namespace {

constexpr const char *kTextFont = "fixed";

// Once mapped the window keeps its key and button events, the notices of
// its own size changes and the pointer's motion over it: the size and, while
// the pointer is over the window, the pointer's position are then known
// without asking the server every frame, which would make each frame wait
// for the server to finish copying the one swapped before.  Until mapped it
// also hears about its own mapping.
constexpr long kDeviceEventMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
constexpr long kPointerEventMask = PointerMotionMask | EnterWindowMask | LeaveWindowMask;
constexpr long kMappedEventMask = kDeviceEventMask | kPointerEventMask | StructureNotifyMask;
constexpr long kCreationEventMask =
    kDeviceEventMask | PointerMotionMask | ButtonMotionMask | ExposureMask | StructureNotifyMask;

// _MOTIF_WM_HINTS words: flags (2: the decorations word is given),
// functions, decorations (0: none), input mode, status.
constexpr long kNoDecorationHints[] = {2, 0, 0, 0, 0};

// The protocol carries a window's width and height in 16 bits; Xlib would
// silently cut a larger size down to another one.
constexpr int kLargestWindowSide = 65535;

// How long a window manager may take to show a new window.
constexpr int kMapSeconds = 20;
constexpr double kMapRetrySeconds = 5.0;

// Position relative to the parent, size and border width of a window.
struct Placement {
    int X, Y;
    unsigned int Width, Height, Border;
};

bool placementOf(Window window, Placement *placement)
{
    Window root;
    unsigned int depth;
    return XGetGeometry(CAVEXdisplay, window, &root, &placement->X, &placement->Y, &placement->Width,
                        &placement->Height, &placement->Border, &depth) != 0;
}

// Parent of a window; 0 when it cannot be asked.
Window parentOf(Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(CAVEXdisplay, window, &root, &parent, &children, &count))
        return 0;
    if (children)
        XFree(children);
    return parent;
}

// ---------------------------------------------------------------------------
// Creation

// The pipe's rectangle in X coordinates: its Y counts from the bottom of the
// screen, X's from the top.  A window needs at least one pixel each way, or
// it is never created.
struct WindowRect {
    int X, Top, Width, Height;
};

WindowRect windowRectOf(const CAVE_PIPE_ST *pipe)
{
    int width = std::max(pipe->Width, 1);
    int height = std::max(pipe->Height, 1);
    if (width > kLargestWindowSide || height > kLargestWindowSide)
        cavex::failWindowCreation("XCreateWindow", "an X window is at most " + std::to_string(kLargestWindowSide) +
                                                       " pixels wide and high");
    return {pipe->X, cavex::screenHeight() - pipe->Y - height, width, height};
}

Window createPipeWindow(const WindowRect &rect, XVisualInfo *visual)
{
    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.border_pixel = 0;
    cavex::trapXErrors("XCreateColormap", [&] {
        attributes.colormap = XCreateColormap(CAVEXdisplay, CAVErootWindow, visual->visual, AllocNone);
    });
    attributes.event_mask = kCreationEventMask;
    Window window = 0;
    cavex::trapXErrors("XCreateWindow", [&] {
        window = XCreateWindow(CAVEXdisplay, CAVErootWindow, rect.X, rect.Top, static_cast<unsigned>(rect.Width),
                               static_cast<unsigned>(rect.Height), 0, visual->depth, InputOutput, visual->visual,
                               CWBorderPixel | CWColormap | CWEventMask, &attributes);
    });
    windowState.WatchedWindow = window;
    XSetWMColormapWindows(CAVEXdisplay, window, &window, 1);
    return window;
}

// ---------------------------------------------------------------------------
// Window-manager hints

// A window manager's close then arrives as a message to the window instead
// of ending the connection.
void acceptCloseRequests()
{
    windowState.WmProtocols = XInternAtom(CAVEXdisplay, "WM_PROTOCOLS", False);
    windowState.WmDeleteWindow = XInternAtom(CAVEXdisplay, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(CAVEXdisplay, CAVEglxWindow, &windowState.WmDeleteWindow, 1);
}

void setClassHint(const char *name)
{
    XClassHint hint;
    hint.res_name = const_cast<char *>(name);
    hint.res_class = const_cast<char *>(name);
    XSetClassHint(CAVEXdisplay, CAVEglxWindow, &hint);
}

// "<CAVEWindowName> <wall>", or "<pipe number> <wall>" without a name, the
// wall being that of the pipe's first channel.
void setWindowTitle(const CAVE_PIPE_ST *pipe)
{
    int wall = pipe->NumChannels > 0 && pipe->Channels ? pipe->Channels[0].Wall : 0;
    char title[256];
    if (CAVEWindowName)
        snprintf(title, sizeof title, "%s %s", CAVEWindowName, CAVEWallName(wall));
    else
        snprintf(title, sizeof title, "%d %s", pipe->Number, CAVEWallName(wall));
    XStoreName(CAVEXdisplay, CAVEglxWindow, title);
    XSetIconName(CAVEXdisplay, CAVEglxWindow, title);
}

// Asks the window manager for no frame at all.
void removeDecorations()
{
    Atom hints = XInternAtom(CAVEXdisplay, "_MOTIF_WM_HINTS", False);
    XChangeProperty(CAVEXdisplay, CAVEglxWindow, hints, hints, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(kNoDecorationHints), 5);
}

// The window is never override-redirect: a window manager places it where
// the pipe says because the position is marked as chosen by the user.
void setWindowManagerHints(const CAVE_PIPE_ST *pipe, const WindowRect &rect)
{
    if (pipe->Window) {
        setClassHint("OpenCAVESim");
        setWindowTitle(pipe);
    } else {
        setClassHint("OpenCAVE");
    }
    XSizeHints sizeHints;
    memset(&sizeHints, 0, sizeof sizeHints);
    sizeHints.flags = USPosition | PSize;
    // Only the flags count; the rectangle is filled in for those who read it.
    sizeHints.x = rect.X;
    sizeHints.y = rect.Top;
    sizeHints.width = rect.Width;
    sizeHints.height = rect.Height;
    XSetWMNormalHints(CAVEXdisplay, CAVEglxWindow, &sizeHints);
    if (!pipe->Window)
        removeDecorations();
    acceptCloseRequests();
}

// ---------------------------------------------------------------------------
// Mapping

// A window destroyed before it is shown, or a window manager that never
// shows it, would leave the wait without end: both end the family.  The
// request is repeated now and then: a window manager that ended while it
// held the request took it along, and with none left the server maps at
// once; a window already shown ignores it.
void mapAndWait()
{
    const double deadline = cavex::monotonicSeconds() + kMapSeconds;
    double nextRequest = 0.0;
    for (;;) {
        double now = cavex::monotonicSeconds();
        if (now >= deadline)
            cavex::failWindowCreation("XMapWindow", "the window was not shown within " +
                                                        std::to_string(kMapSeconds) +
                                                        " s; is the window manager answering?");
        if (now >= nextRequest) {
            XMapWindow(CAVEXdisplay, CAVEglxWindow);
            XFlush(CAVEXdisplay);
            nextRequest = now + kMapRetrySeconds;
        }
        if (cavex::waitForMapNotice(std::min(deadline, nextRequest)))
            return;
    }
}

} // namespace

namespace cavex {

bool windowOpen()
{
    return CAVEXdisplay != nullptr && CAVEglxWindow != 0;
}

} // namespace cavex

void CAVEInstallWindowHooks(void)
{
    static const CAVE_WINDOW_HOOKS_ST hooks = {
        CAVEGetWindowSize, CAVEGetWindowGeometry, CAVEGetScreenWidth, CAVEGetScreenHeight,
        CAVEXWindow,       CAVECheckXEvents,      CAVEDiscardXEvents,
    };
    CAVEWindowHooks = &hooks;
}

void CAVECreateWindow(const CAVE_PIPE_ST *pipe, int stereo)
{
    if (!pipe)
        return;
    CAVEInstallWindowHooks();
    windowState.Pipe = {pipe->Number, pipe->X, pipe->Y, pipe->Width, pipe->Height};
    CAVEInitXDisplay();
    XVisualInfo *visual = static_cast<XVisualInfo *>(CAVEGetGLXVisual(stereo));
    CAVEglxVisual = visual;
    WindowRect rect = windowRectOf(pipe);
    CAVEglxWindow = createPipeWindow(rect, visual);
    setWindowManagerHints(pipe, rect);
    mapAndWait();
    windowState.WindowWidth = rect.Width;
    windowState.WindowHeight = rect.Height;
    XSelectInput(CAVEXdisplay, CAVEglxWindow, kMappedEventMask);
    cavex::openContext(visual);
    if (CAVEConfig && CAVEConfig->HideCursor)
        CAVEBlankXCursor(CAVEXdisplay, CAVEglxWindow);
    CAVEGetBaseXWindow();
    // The box is read where the events are: in the master display process
    // of the cluster master.
    if (cavex::controllerReadsDialBox() && CAVEMasterDisplay() && CAVEDistribMaster())
        CAVEDBInit(CAVEXdisplay, CAVEglxWindow);
    CAVELoadTextFont(CAVEXdisplay, kTextFont);
}

void CAVECloseWindow(void)
{
    if (!CAVEXdisplay)
        return;
    windowState.WatchedWindow = 0; // its destruction is ours from here on
    if (CAVEglxWindow)
        XUnmapWindow(CAVEXdisplay, CAVEglxWindow);
    cavex::closeContext();
    if (CAVEglxWindow)
        XDestroyWindow(CAVEXdisplay, CAVEglxWindow);
    CAVEDBClose(CAVEXdisplay);
    XCloseDisplay(CAVEXdisplay);
    cavex::forgetWindowState();
}

void CAVEBlankXCursor(Display *display, Window window)
{
    if (!display || !window)
        return;
    static const char emptyBits[1] = {0};
    Pixmap bitmap = XCreateBitmapFromData(display, window, emptyBits, 1, 1);
    XColor black;
    memset(&black, 0, sizeof black);
    Cursor cursor = XCreatePixmapCursor(display, bitmap, bitmap, &black, &black, 0, 0);
    XDefineCursor(display, window, cursor);
    XFreeCursor(display, cursor);
    XFreePixmap(display, bitmap);
}

// ---------------------------------------------------------------------------
// Geometry

// Walks up from the window to the child of the root.  A window's origin
// lies inside its border, so the borders of the ancestors count as well.
void CAVEGetBaseXWindow(void)
{
    if (!cavex::windowOpen())
        return;
    Window window = CAVEglxWindow;
    int offsetX = 0, offsetY = 0;
    for (;;) {
        Placement placement;
        if (!placementOf(window, &placement))
            break;
        if (window != CAVEglxWindow) {
            offsetX += static_cast<int>(placement.Border);
            offsetY += static_cast<int>(placement.Border);
        }
        Window parent = parentOf(window);
        if (parent == 0 || parent == CAVErootWindow)
            break;
        offsetX += placement.X;
        offsetY += placement.Y;
        window = parent;
    }
    CAVEglxBaseWindow = window;
    CAVEglxWindowOffsetX = offsetX;
    CAVEglxWindowOffsetY = offsetY;
}

void CAVEGetWindowSize(int *width, int *height)
{
    if (!cavex::windowOpen())
        return;
    cavex::readStructureNotices();
    if (width)
        *width = windowState.WindowWidth;
    if (height)
        *height = windowState.WindowHeight;
}

void CAVEGetWindowGeometry(int *x, int *y, int *width, int *height)
{
    if (!cavex::windowOpen()) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEGetWindowGeometry): no window is open\n");
        return;
    }
    Placement frame, window;
    if (!placementOf(CAVEglxBaseWindow, &frame) || !placementOf(CAVEglxWindow, &window))
        return;
    if (x)
        *x = frame.X + CAVEglxWindowOffsetX;
    if (y)
        *y = cavex::screenHeight() - (frame.Y + CAVEglxWindowOffsetY + static_cast<int>(window.Height));
    if (width)
        *width = static_cast<int>(window.Width);
    if (height)
        *height = static_cast<int>(window.Height);
}

// The window for applications.
unsigned long CAVEXWindow(void)
{
    return CAVEglxWindow;
}
