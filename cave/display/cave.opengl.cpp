// The display process's X connection, its GLX window and context, bitmap
// text, and the translation of the window's key and button events into the
// live device states.  Each display process opens its own connection after
// the fork; nothing here is shared between processes.
#include "cave/cave.options.h"
#include "cave/cave.opengl.h"
#include "cave/cave.devices.h"
#include "cave/cave.dialbox.h"
#include "cave/cave.distrib.h"
#include "cave/cave.root.h"
#include "cave/cave.pipes.h"
#include "cave/cave.util.h"
#include "cave/cave.window.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

Display *CAVEXdisplay = nullptr;
int CAVEscreenNum = 0;
Window CAVErootWindow = 0;
void *CAVEglxVisual = nullptr;
Window CAVEglxWindow = 0;
GLXContext CAVEglxContext = nullptr;
Window CAVEglxBaseWindow = 0;
int CAVEglxWindowOffsetX = 0;
int CAVEglxWindowOffsetY = 0;
GLuint CAVEXFontListBase = 0;
char *CAVEWindowName = nullptr;

namespace {

constexpr const char *kDefaultDisplay = ":0.0";
constexpr const char *kTextFont = "fixed";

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

// Keysyms First..Last map to the codes FirstCode upwards.
struct KeyRange {
    KeySym First, Last;
    int FirstCode;
};

constexpr KeyRange keys(KeySym first, KeySym last, int firstCode)
{
    return {first, last, firstCode};
}

constexpr KeyRange key(KeySym keysym, int code)
{
    return {keysym, keysym, code};
}

// Upper-case letters, apostrophe and KP_Decimal are deliberately absent:
// events are looked up in the unshifted keysym column.
const KeyRange keyTable[] = {
    keys(XK_a, XK_z, AKEY),
    keys(XK_0, XK_9, ZEROKEY),
    key(XK_space, SPACEKEY),
    key(XK_quotedbl, QUOTEKEY),
    key(XK_comma, COMMAKEY),
    key(XK_minus, MINUSKEY),
    key(XK_period, PERIODKEY),
    key(XK_slash, VIRGULEKEY),
    key(XK_semicolon, SEMICOLONKEY),
    key(XK_equal, EQUALKEY),
    key(XK_bracketleft, LEFTBRACKETKEY),
    key(XK_backslash, BACKSLASHKEY),
    key(XK_bracketright, RIGHTBRACKETKEY),
    key(XK_grave, ACCENTGRAVEKEY),
    key(XK_BackSpace, BACKSPACEKEY),
    key(XK_Tab, TABKEY),
    key(XK_Linefeed, LINEFEEDKEY),
    key(XK_Return, RETKEY),
    key(XK_Pause, PAUSEKEY),
    key(XK_Scroll_Lock, SCROLLLOCKKEY),
    key(XK_Escape, ESCKEY),
    key(XK_Delete, DELKEY),
    key(XK_Home, HOMEKEY),
    key(XK_Left, LEFTARROWKEY),
    key(XK_Up, UPARROWKEY),
    key(XK_Right, RIGHTARROWKEY),
    key(XK_Down, DOWNARROWKEY),
    key(XK_Prior, PAGEUPKEY),
    key(XK_Next, PAGEDOWNKEY),
    key(XK_End, ENDKEY),
    key(XK_Print, PRINTSCREENKEY),
    key(XK_Insert, INSERTKEY),
    key(XK_Break, BREAKKEY),
    key(XK_Num_Lock, NUMLOCKKEY),
    keys(XK_KP_0, XK_KP_9, PAD0),
    // The keypad's navigation keysyms (Num Lock off) are its digits.
    key(XK_KP_Insert, PAD0),
    key(XK_KP_End, PAD1),
    key(XK_KP_Down, PAD2),
    key(XK_KP_Next, PAD3),
    key(XK_KP_Left, PAD4),
    key(XK_KP_Begin, PAD5),
    key(XK_KP_Right, PAD6),
    key(XK_KP_Home, PAD7),
    key(XK_KP_Up, PAD8),
    key(XK_KP_Prior, PAD9),
    keys(XK_KP_F1, XK_KP_F4, PADPF1),
    key(XK_KP_Delete, PADPERIOD),
    key(XK_KP_Subtract, PADMINUS),
    key(XK_KP_Separator, PADCOMMA),
    key(XK_KP_Enter, PADENTER),
    key(XK_KP_Divide, PADVIRGULEKEY),
    key(XK_KP_Multiply, PADASTERKEY),
    key(XK_KP_Add, PADPLUSKEY),
    keys(XK_F1, XK_F12, F1KEY),
    key(XK_Shift_L, LEFTSHIFTKEY),
    key(XK_Shift_R, RIGHTSHIFTKEY),
    key(XK_Control_L, LEFTCTRLKEY),
    key(XK_Control_R, RIGHTCTRLKEY),
    key(XK_Caps_Lock, CAPSLOCKKEY),
    key(XK_Alt_L, LEFTALTKEY),
    key(XK_Alt_R, RIGHTALTKEY),
};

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

int screenHeight()
{
    return DisplayHeight(CAVEXdisplay, CAVEscreenNum);
}

bool windowOpen()
{
    return CAVEXdisplay != nullptr && CAVEglxWindow != 0;
}

// Controller codes whose readers take the dial and button box's states.
constexpr int kControllerPC = 60;
constexpr int kControllerCustom = 63;

bool controllerReadsDialBox()
{
    return CAVEConfig &&
           (CAVEConfig->ControllerType == kControllerPC || CAVEConfig->ControllerType == kControllerCustom);
}

void setDevice(int device, int value)
{
    if (CAVEdev)
        CAVEdev[device] = value;
}

// ---------------------------------------------------------------------------
// Connection and the loss of the window

// The pipe whose window this process creates, as configured, for the
// messages about that window.
struct PipeWindow {
    int Number = -1;
    int X = 0, Y = 0, Width = 0, Height = 0;
};
PipeWindow pipeWindow;

// The window whose loss ends the family: set once the server has created
// it, cleared when the process closes it itself.
Window watchedWindow = 0;

// A window manager asks to close the window with a WM_PROTOCOLS message
// carrying WM_DELETE_WINDOW; atoms of the open connection.
Atom wmProtocols = None;
Atom wmDeleteWindow = None;

// An X error of a request refused in every frame would fill the output:
// each kind (error, request and minor code) is printed only its first few
// times.
constexpr int kPrintedErrorRepeats = 3;
std::map<unsigned long, int> errorRepeats;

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

// Losing its window is as final for a display process as losing the
// connection; this is reported once, and the process ends at once rather
// than drawing into a window that is gone.
void loseWindow(const std::string &reason)
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVECreateWindow): lost the window of pipe %d: %s\n", pipeWindow.Number,
                reason.c_str());
    endFamily();
}

bool namesWatchedWindow(const XErrorEvent &error)
{
    return watchedWindow != 0 && error.resourceid == watchedWindow &&
           (error.error_code == BadWindow || error.error_code == BadDrawable);
}

// A protocol error is reported and the process goes on: the default
// handler would end it silently.  An error that says the window is gone
// ends the family.
int reportXError(Display *display, XErrorEvent *error)
{
    if (namesWatchedWindow(*error))
        loseWindow("the X server no longer knows it (" + describeXError(display, *error) + ")");
    unsigned long kind = (static_cast<unsigned long>(error->error_code) << 16) |
                         (static_cast<unsigned long>(error->request_code) << 8) | error->minor_code;
    int seen = ++errorRepeats[kind];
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

// The first error of the requests made while a trap is set.
bool errorTrapped = false;
XErrorEvent trappedError;

int trapXError(Display *, XErrorEvent *error)
{
    if (!errorTrapped) {
        trappedError = *error;
        errorTrapped = true;
    }
    return 0;
}

// A window that cannot be had ends the family, naming the pipe's window as
// configured, the call that failed and why.
void failWindowCreation(const char *call, const std::string &reason)
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVECreateWindow): window %dx%d+%d+%d of pipe %d: %s: %s\n",
                pipeWindow.Width, pipeWindow.Height, pipeWindow.X, pipeWindow.Y, pipeWindow.Number, call,
                reason.c_str());
    endFamily();
}

// Makes the requests of `call`, waits until the server has answered them
// and ends the family when it refused one.  Errors of earlier requests
// still go to the usual handler, which is back in place before anything is
// reported.
template <typename Requests> void trapXErrors(const char *call, Requests requests)
{
    XSync(CAVEXdisplay, False);
    errorTrapped = false;
    XErrorHandler previous = XSetErrorHandler(trapXError);
    requests();
    XSync(CAVEXdisplay, False);
    XSetErrorHandler(previous);
    if (errorTrapped)
        failWindowCreation(call, describeXError(CAVEXdisplay, trappedError));
}

const char *displayName()
{
    const char *name = getenv("DISPLAY");
    return name && *name ? name : kDefaultDisplay;
}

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
// Window

// The pipe's rectangle in X coordinates: its Y counts from the bottom of the
// screen, X's from the top.  A window needs at least one pixel each way, or
// it is never created.
struct WindowRect {
    int X, Top, Width, Height;
};

// Character codes of the text font that have a display list: 0 up to the
// font's highest code.
int fontCodes = 0;

// Size of the pipe window as the server last reported it.
int windowWidth = 0;
int windowHeight = 0;
// The pointer is over the window, not hidden by another one: its motion
// events carry its position and the server need not be asked.
bool pointerTracked = false;

// The protocol carries a window's width and height in 16 bits; Xlib would
// silently cut a larger size down to another one.
constexpr int kLargestWindowSide = 65535;

WindowRect windowRectOf(const CAVE_PIPE_ST *pipe)
{
    int width = std::max(pipe->Width, 1);
    int height = std::max(pipe->Height, 1);
    if (width > kLargestWindowSide || height > kLargestWindowSide)
        failWindowCreation("XCreateWindow", "an X window is at most " + std::to_string(kLargestWindowSide) +
                                                " pixels wide and high");
    return {pipe->X, screenHeight() - pipe->Y - height, width, height};
}

Window createPipeWindow(const WindowRect &rect, XVisualInfo *visual)
{
    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.border_pixel = 0;
    trapXErrors("XCreateColormap", [&] {
        attributes.colormap = XCreateColormap(CAVEXdisplay, CAVErootWindow, visual->visual, AllocNone);
    });
    attributes.event_mask = kCreationEventMask;
    Window window = 0;
    trapXErrors("XCreateWindow", [&] {
        window = XCreateWindow(CAVEXdisplay, CAVErootWindow, rect.X, rect.Top, static_cast<unsigned>(rect.Width),
                               static_cast<unsigned>(rect.Height), 0, visual->depth, InputOutput, visual->visual,
                               CWBorderPixel | CWColormap | CWEventMask, &attributes);
    });
    watchedWindow = window;
    XSetWMColormapWindows(CAVEXdisplay, window, &window, 1);
    return window;
}

// A window manager's close then arrives as a message to the window instead
// of ending the connection.
void acceptCloseRequests()
{
    wmProtocols = XInternAtom(CAVEXdisplay, "WM_PROTOCOLS", False);
    wmDeleteWindow = XInternAtom(CAVEXdisplay, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(CAVEXdisplay, CAVEglxWindow, &wmDeleteWindow, 1);
}

bool isCloseRequest(const XEvent &event)
{
    return event.type == ClientMessage && wmProtocols != None && event.xclient.message_type == wmProtocols &&
           static_cast<Atom>(event.xclient.data.l[0]) == wmDeleteWindow;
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

// How long a window manager may take to show a new window.
constexpr int kMapSeconds = 20;
constexpr double kMapRetrySeconds = 5.0;

double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The next structure notice of the pipe window, waiting until `deadline`
// (seconds of the monotonic clock) at most; false when none came.
bool nextStructureNotice(double deadline, XEvent *event)
{
    while (!XCheckWindowEvent(CAVEXdisplay, CAVEglxWindow, StructureNotifyMask, event)) {
        double left = deadline - monotonicSeconds();
        if (left <= 0.0)
            return false;
        struct pollfd connection = {ConnectionNumber(CAVEXdisplay), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(left * 1000.0) + 1);
    }
    return true;
}

// A window destroyed before it is shown, or a window manager that never
// shows it, would leave the wait without end: both end the family.  The
// request is repeated now and then: a window manager that ended while it
// held the request took it along, and with none left the server maps at
// once; a window already shown ignores it.
void mapAndWait()
{
    const double deadline = monotonicSeconds() + kMapSeconds;
    double nextRequest = 0.0;
    XEvent event;
    for (;;) {
        double now = monotonicSeconds();
        if (now >= deadline)
            failWindowCreation("XMapWindow", "the window was not shown within " + std::to_string(kMapSeconds) +
                                                 " s; is the window manager answering?");
        if (now >= nextRequest) {
            XMapWindow(CAVEXdisplay, CAVEglxWindow);
            XFlush(CAVEXdisplay);
            nextRequest = now + kMapRetrySeconds;
        }
        if (!nextStructureNotice(std::min(deadline, nextRequest), &event))
            continue;
        if (event.type == DestroyNotify)
            loseWindow("it was destroyed");
        if (event.type == MapNotify)
            return;
    }
}

void makeContextCurrent(XVisualInfo *visual)
{
    trapXErrors("glXCreateContext",
                [&] { CAVEglxContext = glXCreateContext(CAVEXdisplay, visual, nullptr, True); });
    if (!CAVEglxContext)
        failWindowCreation("glXCreateContext", "no context for the visual");
    Bool current = False;
    trapXErrors("glXMakeCurrent",
                [&] { current = glXMakeCurrent(CAVEXdisplay, CAVEglxWindow, CAVEglxContext); });
    if (!current)
        failWindowCreation("glXMakeCurrent", "the context cannot draw into the window");
}

// Shows the cleared back buffer.  A window the server cannot take pictures
// for (one far larger than the screen) is refused here, once, instead of
// by every frame's swap.
void showFirstPicture()
{
    trapXErrors("glXSwapBuffers", [] {
        glXSwapBuffers(CAVEXdisplay, CAVEglxWindow);
        glXWaitGL();
    });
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

// ---------------------------------------------------------------------------
// Events

int mouseButtonDevice(unsigned int button)
{
    switch (button) {
    case Button1:
        return MOUSE1;
    case Button2:
        return MOUSE2;
    case Button3:
        return MOUSE3;
    default:
        return 0;
    }
}

// Pointer position with y counted upwards from the last pixel row, so the
// lower left pixel of the screen or window is 0, 0.
void storePointer(int windowX, int windowY, int rootX, int rootY)
{
    setDevice(MOUSEWINX, windowX);
    setDevice(MOUSEWINY, windowHeight - 1 - windowY);
    setDevice(MOUSEX, rootX);
    setDevice(MOUSEY, screenHeight() - 1 - rootY);
}

// Asks the server where the pointer is.  When it is over the window and the
// window is the topmost one there, its motion events take over from here.
void queryPointer()
{
    Window root, child;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int buttons;
    XQueryPointer(CAVEXdisplay, CAVEglxWindow, &root, &child, &rootX, &rootY, &windowX, &windowY, &buttons);
    storePointer(windowX, windowY, rootX, rootY);
    if (windowX < 0 || windowY < 0 || windowX >= windowWidth || windowY >= windowHeight)
        return;
    Window topmost = 0;
    XQueryPointer(CAVEXdisplay, CAVErootWindow, &root, &topmost, &rootX, &rootY, &windowX, &windowY, &buttons);
    pointerTracked = topmost == CAVEglxBaseWindow;
}

// Applies a size notice; the window's destruction ends the family; other
// structure notices (unmapping, reparenting) only end the pointer tracking,
// as a move or resize does.
void applyStructureNotice(const XEvent &event)
{
    if (event.type == DestroyNotify && event.xdestroywindow.window == watchedWindow)
        loseWindow("it was destroyed");
    pointerTracked = false;
    if (event.type == ConfigureNotify) {
        windowWidth = event.xconfigure.width;
        windowHeight = event.xconfigure.height;
    }
}

bool isStructureNotice(int type)
{
    switch (type) {
    case ConfigureNotify:
    case UnmapNotify:
    case MapNotify:
    case ReparentNotify:
    case GravityNotify:
    case CirculateNotify:
    case DestroyNotify:
        return true;
    default:
        return false;
    }
}

// Takes the size notices off the queue.  Only events already received are
// looked at: the connection is read once per frame, by whoever takes the
// events (and by every swap), and a read that finds nothing costs system
// calls every frame.
void readStructureNotices()
{
    XEvent event;
    while (XQLength(CAVEXdisplay) > 0 &&
           XCheckWindowEvent(CAVEXdisplay, CAVEglxWindow, StructureNotifyMask, &event))
        applyStructureNotice(event);
}

// Hands every event of the window received so far to `handle`, in order,
// reading the connection once.  The connection serves this one window, so
// events of other windows are only dropped.
template <typename Handler> void takeEvents(Handler handle)
{
    for (int pending = XEventsQueued(CAVEXdisplay, QueuedAfterFlush); pending > 0; pending--) {
        XEvent event;
        XNextEvent(CAVEXdisplay, &event);
        if (event.xany.window == CAVEglxWindow)
            handle(event);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Connection and screen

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
    return screenHeight();
}

// ---------------------------------------------------------------------------
// Visual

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

// ---------------------------------------------------------------------------
// Window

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
    pipeWindow = {pipe->Number, pipe->X, pipe->Y, pipe->Width, pipe->Height};
    CAVEInitXDisplay();
    XVisualInfo *visual = static_cast<XVisualInfo *>(CAVEGetGLXVisual(stereo));
    CAVEglxVisual = visual;
    WindowRect rect = windowRectOf(pipe);
    CAVEglxWindow = createPipeWindow(rect, visual);
    setWindowManagerHints(pipe, rect);
    mapAndWait();
    windowWidth = rect.Width;
    windowHeight = rect.Height;
    XSelectInput(CAVEXdisplay, CAVEglxWindow, kMappedEventMask);
    makeContextCurrent(visual);
    initGLState();
    showFirstPicture();
    if (CAVEConfig && CAVEConfig->HideCursor)
        CAVEBlankXCursor(CAVEXdisplay, CAVEglxWindow);
    CAVEGetBaseXWindow();
    // The box is read where the events are: in the master display process
    // of the cluster master.
    if (controllerReadsDialBox() && CAVEMasterDisplay() && CAVEDistribMaster())
        CAVEDBInit(CAVEXdisplay, CAVEglxWindow);
    CAVELoadTextFont(CAVEXdisplay, kTextFont);
}

void CAVECloseWindow(void)
{
    if (!CAVEXdisplay)
        return;
    watchedWindow = 0; // its destruction is ours from here on
    if (CAVEglxWindow)
        XUnmapWindow(CAVEXdisplay, CAVEglxWindow);
    if (CAVEglxContext) {
        glXMakeCurrent(CAVEXdisplay, None, nullptr);
        glXDestroyContext(CAVEXdisplay, CAVEglxContext);
    }
    if (CAVEglxWindow)
        XDestroyWindow(CAVEXdisplay, CAVEglxWindow);
    if (CAVEglxVisual)
        XFree(CAVEglxVisual);
    CAVEDBClose(CAVEXdisplay);
    XCloseDisplay(CAVEXdisplay);
    CAVEXdisplay = nullptr;
    CAVEscreenNum = 0;
    CAVErootWindow = 0;
    CAVEglxVisual = nullptr;
    CAVEglxWindow = 0;
    CAVEglxContext = nullptr;
    CAVEglxBaseWindow = 0;
    CAVEglxWindowOffsetX = 0;
    CAVEglxWindowOffsetY = 0;
    CAVEXFontListBase = 0;
    fontCodes = 0;
    windowWidth = windowHeight = 0;
    pointerTracked = false;
    wmProtocols = wmDeleteWindow = None;
    errorRepeats.clear();
}

void CAVEOpenGLSwapBuffers(void)
{
    if (windowOpen())
        glXSwapBuffers(CAVEXdisplay, CAVEglxWindow);
}

void CAVESetColorMask(int mask)
{
    glColorMask((mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, GL_TRUE);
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

// Walks up from the window to the child of the root.  A window's origin
// lies inside its border, so the borders of the ancestors count as well.
void CAVEGetBaseXWindow(void)
{
    if (!windowOpen())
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
    if (!windowOpen())
        return;
    readStructureNotices();
    if (width)
        *width = windowWidth;
    if (height)
        *height = windowHeight;
}

void CAVEGetWindowGeometry(int *x, int *y, int *width, int *height)
{
    if (!windowOpen()) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEGetWindowGeometry): no window is open\n");
        return;
    }
    Placement frame, window;
    if (!placementOf(CAVEglxBaseWindow, &frame) || !placementOf(CAVEglxWindow, &window))
        return;
    if (x)
        *x = frame.X + CAVEglxWindowOffsetX;
    if (y)
        *y = screenHeight() - (frame.Y + CAVEglxWindowOffsetY + static_cast<int>(window.Height));
    if (width)
        *width = static_cast<int>(window.Width);
    if (height)
        *height = static_cast<int>(window.Height);
}

// ---------------------------------------------------------------------------
// Text

// A font loaded before gives its lists back.
namespace {

// Metrics of one character of a single-byte font; fonts without per-char
// metrics give every character the largest.
const XCharStruct &charMetrics(const XFontStruct *info, int code)
{
    if (!info->per_char || code < static_cast<int>(info->min_char_or_byte2))
        return info->max_bounds;
    return info->per_char[code - info->min_char_or_byte2];
}

// A glyph's bitmap as glBitmap takes it: rows bottom up, each padded to
// whole bytes, leftmost pixel in the high bit.
std::vector<GLubyte> glyphBitmap(XImage *strip, int left, int baseline, const XCharStruct &metrics)
{
    const int width = metrics.rbearing - metrics.lbearing, height = metrics.ascent + metrics.descent;
    const int rowBytes = (width + 7) / 8;
    std::vector<GLubyte> bits(static_cast<size_t>(rowBytes) * height, 0);
    for (int row = 0; row < height; row++) {
        const int y = baseline + metrics.descent - 1 - row;
        for (int column = 0; column < width; column++)
            if (XGetPixel(strip, left + metrics.lbearing + column, y))
                bits[static_cast<size_t>(row) * rowBytes + column / 8] |= static_cast<GLubyte>(0x80 >> (column % 8));
    }
    return bits;
}

// A character without ink (the space, above all) must still move the raster
// position by its width.  The software driver compiles an empty bitmap into
// a list that moves nothing, and reports running out of memory: such a
// glyph gets a one-pixel bitmap whose only bit is clear, which draws
// nothing and moves by the width.
void compileGlyph(GLuint list, XImage *strip, int left, int baseline, const XCharStruct &metrics)
{
    static const GLubyte kClearPixel[4] = {0, 0, 0, 0};
    const bool blank = metrics.rbearing <= metrics.lbearing || metrics.ascent + metrics.descent <= 0;
    glNewList(list, GL_COMPILE);
    if (blank) {
        glBitmap(1, 1, 0.0f, 0.0f, static_cast<GLfloat>(metrics.width), 0.0f, kClearPixel);
    } else {
        const std::vector<GLubyte> bits = glyphBitmap(strip, left, baseline, metrics);
        // The raster position is the baseline row, which X counts to the
        // descent: a glyph resting on the baseline starts one row above it.
        glBitmap(metrics.rbearing - metrics.lbearing, metrics.ascent + metrics.descent,
                 static_cast<GLfloat>(-metrics.lbearing), static_cast<GLfloat>(metrics.descent - 1),
                 static_cast<GLfloat>(metrics.width), 0.0f, bits.data());
    }
    glEndList();
}

// Builds the lists base .. base + count - 1 from the font's glyphs.  Every
// glyph is drawn into one bitmap, 16 to a row, and read back with a single
// request: fetching them one by one costs a round trip to the server per
// glyph, which made opening a window tens of milliseconds slower.
bool buildGlyphLists(Display *display, const XFontStruct *info, GLuint base, int count)
{
    constexpr int kColumns = 16;
    const int cellWidth = std::max(1, info->max_bounds.rbearing - info->min_bounds.lbearing);
    const int cellHeight = std::max(1, info->max_bounds.ascent + info->max_bounds.descent);
    const int rows = (count + kColumns - 1) / kColumns;
    const unsigned stripWidth = static_cast<unsigned>(kColumns * cellWidth);
    const unsigned stripHeight = static_cast<unsigned>(rows * cellHeight);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), stripWidth, stripHeight, 1);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, pixmap, gc, 0, 0, stripWidth, stripHeight);
    XSetForeground(display, gc, 1);
    XSetFont(display, gc, info->fid);
    // A glyph's origin in its cell: its leftmost ink falls on the cell's edge
    // for the font's furthest-reaching glyph.
    auto left = [&](int code) { return (code % kColumns) * cellWidth - info->min_bounds.lbearing; };
    auto baseline = [&](int code) { return (code / kColumns) * cellHeight + info->max_bounds.ascent; };
    for (int code = 0; code < count; code++) {
        const char character = static_cast<char>(code);
        XDrawString(display, pixmap, gc, left(code), baseline(code), &character, 1);
    }
    XImage *strip = XGetImage(display, pixmap, 0, 0, stripWidth, stripHeight, 1, XYPixmap);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    if (!strip)
        return false;
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_LSB_FIRST, GL_FALSE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);
    for (int code = 0; code < count; code++)
        compileGlyph(base + static_cast<GLuint>(code), strip, left(code), baseline(code), charMetrics(info, code));
    glPopClientAttrib();
    XDestroyImage(strip);
    return true;
}

} // namespace

void CAVELoadTextFont(Display *display, const char *font)
{
    if (CAVEXFontListBase)
        glDeleteLists(CAVEXFontListBase, fontCodes);
    CAVEXFontListBase = 0;
    fontCodes = 0;
    if (!display || !font)
        return;
    XFontStruct *info = XLoadQueryFont(display, font);
    if (!info)
        return;
    // Display lists are built for single-byte character codes only, one for
    // every code up to the highest, that one included.
    if (info->min_byte1 == 0 && info->max_byte1 == 0) {
        int count = static_cast<int>(info->max_char_or_byte2) + 1;
        GLuint base = glGenLists(count);
        if (base && buildGlyphLists(display, info, base, count)) {
            CAVEXFontListBase = base;
            fontCodes = count;
        } else if (base) {
            glDeleteLists(base, count);
        }
    }
    XFreeFont(display, info);
}

// Bytes beyond the font's highest code are skipped: the lists their codes
// would name are not the font's and may be the application's.  Runs of the
// others are called at once.
void CAVEDrawText(const char *text)
{
    if (!CAVEXFontListBase || !text)
        return;
    auto inFont = [](unsigned char code) { return code < fontCodes; };
    glPushAttrib(GL_LIST_BIT);
    glListBase(CAVEXFontListBase);
    for (auto *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        size_t run = 0;
        while (p[run] && inFont(p[run]))
            run++;
        if (run > 0)
            glCallLists(static_cast<GLsizei>(run), GL_UNSIGNED_BYTE, p);
        p += run;
        while (*p && !inFont(*p))
            p++;
    }
    glPopAttrib();
}

// ---------------------------------------------------------------------------
// Events and keys

void CAVECheckXEvents(void)
{
    if (!windowOpen())
        return;
    // The box's events are taken first: the window's events are taken off
    // the queue next, where the box's would be dropped as unknown kinds.
    if (controllerReadsDialBox())
        CAVEDBCheckEvents(CAVEXdisplay, CAVEglxWindow);
    takeEvents([](XEvent &event) { CAVEProcessXEvent(&event); });
    if (!pointerTracked)
        queryPointer();
}

void CAVEDiscardXEvents(void)
{
    if (!windowOpen())
        return;
    takeEvents([](XEvent &event) {
        if (isStructureNotice(event.type) || event.type == ClientMessage)
            CAVEProcessXEvent(&event);
    });
}

void CAVEProcessXEvent(XEvent *event)
{
    if (!event)
        return;
    switch (event->type) {
    case KeyPress:
    case KeyRelease:
        CAVESetLiveButton(CAVEXKeyToCAVEDevice(XLookupKeysym(&event->xkey, 0)), event->type == KeyPress);
        break;
    case ButtonPress:
    case ButtonRelease:
        if (int device = mouseButtonDevice(event->xbutton.button))
            CAVESetLiveButton(device, event->type == ButtonPress);
        break;
    case MotionNotify:
        storePointer(event->xmotion.x, event->xmotion.y, event->xmotion.x_root, event->xmotion.y_root);
        break;
    case EnterNotify:
    case LeaveNotify:
        storePointer(event->xcrossing.x, event->xcrossing.y, event->xcrossing.x_root, event->xcrossing.y_root);
        pointerTracked = event->type == EnterNotify;
        break;
    case ClientMessage:
        if (isCloseRequest(*event))
            loseWindow("the window manager closed it");
        break;
    default:
        if (isStructureNotice(event->type))
            applyStructureNotice(*event);
        break;
    }
}

int CAVEXKeyToCAVEDevice(unsigned long keysym)
{
    for (const KeyRange &range : keyTable)
        if (keysym >= range.First && keysym <= range.Last)
            return range.FirstCode + static_cast<int>(keysym - range.First);
    return 0;
}

// ---------------------------------------------------------------------------
// Handles for applications

Display *CAVEXDisplay(void)
{
    return CAVEXdisplay;
}

unsigned long CAVEXWindow(void)
{
    return CAVEglxWindow;
}

void *CAVEXVisualInfo(void)
{
    return CAVEglxVisual;
}

GLXContext CAVEGLXContext(void)
{
    return CAVEglxContext;
}
