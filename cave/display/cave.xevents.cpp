// The window's events: keys, buttons and the pointer into the live device
// states through one key table, the dial and button box's events, the
// window's size and its loss, and the wait for the window to be shown.
#include "cave/cave.codes.h"
#include "cave/cave.devices.h"
#include "cave/cave.dialbox.h"
#include "cave/cave.opengl.h"
#include "cave/cave.root.h"
#include "cave/cave.xstate.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <ctime>

using cavex::windowState;

namespace {

// ---------------------------------------------------------------------------
// Keys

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

// ---------------------------------------------------------------------------
// Pointer

void setDevice(int device, int value)
{
    if (CAVEdev)
        CAVEdev[device] = value;
}

// Pointer position with y counted upwards from the last pixel row, so the
// lower left pixel of the screen or window is 0, 0.
void storePointer(int windowX, int windowY, int rootX, int rootY)
{
    setDevice(MOUSEWINX, windowX);
    setDevice(MOUSEWINY, windowState.WindowHeight - 1 - windowY);
    setDevice(MOUSEX, rootX);
    setDevice(MOUSEY, cavex::screenHeight() - 1 - rootY);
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
    if (windowX < 0 || windowY < 0 || windowX >= windowState.WindowWidth || windowY >= windowState.WindowHeight)
        return;
    Window topmost = 0;
    XQueryPointer(CAVEXdisplay, CAVErootWindow, &root, &topmost, &rootX, &rootY, &windowX, &windowY, &buttons);
    windowState.PointerTracked = topmost == CAVEglxBaseWindow;
}

// ---------------------------------------------------------------------------
// The window's own notices

// Applies a size notice; the window's destruction ends the family; other
// structure notices (unmapping, reparenting) only end the pointer tracking,
// as a move or resize does.
void applyStructureNotice(const XEvent &event)
{
    if (event.type == DestroyNotify && event.xdestroywindow.window == windowState.WatchedWindow)
        cavex::loseWindow("it was destroyed");
    windowState.PointerTracked = false;
    if (event.type == ConfigureNotify) {
        windowState.WindowWidth = event.xconfigure.width;
        windowState.WindowHeight = event.xconfigure.height;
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

bool isCloseRequest(const XEvent &event)
{
    return event.type == ClientMessage && windowState.WmProtocols != None &&
           event.xclient.message_type == windowState.WmProtocols &&
           static_cast<Atom>(event.xclient.data.l[0]) == windowState.WmDeleteWindow;
}

// The next structure notice of the pipe window, waiting until `deadline`
// (seconds of the monotonic clock) at most; false when none came.
bool nextStructureNotice(double deadline, XEvent *event)
{
    while (!XCheckWindowEvent(CAVEXdisplay, CAVEglxWindow, StructureNotifyMask, event)) {
        double left = deadline - cavex::monotonicSeconds();
        if (left <= 0.0)
            return false;
        struct pollfd connection = {ConnectionNumber(CAVEXdisplay), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(left * 1000.0) + 1);
    }
    return true;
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

namespace cavex {

// The pc and custom controllers' readers take the dial and button box's
// states.
bool controllerReadsDialBox()
{
    if (!CAVEConfig)
        return false;
    int type = CAVEConfig->ControllerType;
    return type == CAVE_CONTROLLER_PC || type == CAVE_CONTROLLER_CUSTOM;
}

double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Notices other than the mapping and the destruction are not applied: the
// window's size is taken from the pipe once it is shown.
bool waitForMapNotice(double deadline)
{
    XEvent event;
    while (nextStructureNotice(deadline, &event)) {
        if (event.type == DestroyNotify)
            loseWindow("it was destroyed");
        if (event.type == MapNotify)
            return true;
    }
    return false;
}

// Only events already received are looked at: the connection is read once
// per frame, by whoever takes the events (and by every swap), and a read
// that finds nothing costs system calls every frame.
void readStructureNotices()
{
    XEvent event;
    while (XQLength(CAVEXdisplay) > 0 &&
           XCheckWindowEvent(CAVEXdisplay, CAVEglxWindow, StructureNotifyMask, &event))
        applyStructureNotice(event);
}

} // namespace cavex

void CAVECheckXEvents(void)
{
    if (!cavex::windowOpen())
        return;
    // The box's events are taken first: the window's events are taken off
    // the queue next, where the box's would be dropped as unknown kinds.
    if (cavex::controllerReadsDialBox())
        CAVEDBCheckEvents(CAVEXdisplay, CAVEglxWindow);
    takeEvents([](XEvent &event) { CAVEProcessXEvent(&event); });
    if (!windowState.PointerTracked)
        queryPointer();
}

void CAVEDiscardXEvents(void)
{
    if (!cavex::windowOpen())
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
        windowState.PointerTracked = event->type == EnterNotify;
        break;
    case ClientMessage:
        if (isCloseRequest(*event))
            cavex::loseWindow("the window manager closed it");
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
