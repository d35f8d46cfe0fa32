// The dial and button box: finding and opening the input-extension device,
// selecting its events on the pipe window, and turning its dial motion and
// button events into the device states of the dials and box buttons.
#include "cave/cave.dialbox.h"
#include "cave/cave.devices.h"
#include "cave/cave.util.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

#include <cstring>
#include <initializer_list>

namespace {

constexpr const char *kBoxName = "dial+buttons";
constexpr int kDials = 9;
constexpr int kButtons = 32;

// The box this process opened.  The handle in the shared record means
// nothing to the other processes of the family, which fork before the box
// is opened: each reads the box only through its own copy of this pointer.
XDevice *openedBox = nullptr;

void setDevice(int device, int value)
{
    if (CAVEdev)
        CAVEdev[device] = value;
}

// Opens the last device of the display named like the box; any other one
// of that name opened on the way is closed again.
XDevice *openLastBox(Display *display)
{
    int count = 0;
    XDeviceInfo *devices = XListInputDevices(display, &count);
    if (!devices)
        return nullptr;
    XDevice *box = nullptr;
    for (int i = 0; i < count; i++) {
        if (!devices[i].name || strcmp(devices[i].name, kBoxName) != 0)
            continue;
        if (XDevice *opened = XOpenDevice(display, devices[i].id)) {
            if (box)
                XCloseDevice(display, box);
            box = opened;
        }
    }
    XFreeDeviceList(devices);
    return box;
}

// The event types of the box's valuator and button classes.
void recordEventTypes(const XDevice *box, CAVE_DIALBOX_ST *record)
{
    for (int i = 0; i < box->num_classes; i++) {
        const XInputClassInfo &info = box->classes[i];
        if (info.input_class == ValuatorClass) {
            record->DialEventType = info.event_type_base + _deviceMotionNotify;
        } else if (info.input_class == ButtonClass) {
            record->ButtonPressEventType = info.event_type_base + _deviceButtonPress;
            record->ButtonReleaseEventType = info.event_type_base + _deviceButtonRelease;
        }
    }
}

// An event class names a device and one of its event types.
XEventClass eventClass(const XDevice *box, int type)
{
    return (static_cast<XEventClass>(box->device_id) << 8) | static_cast<XEventClass>(type);
}

void selectBoxEvents(Display *display, Window window, const XDevice *box, const CAVE_DIALBOX_ST &record)
{
    XEventClass classes[3];
    int count = 0;
    for (int type : {record.DialEventType, record.ButtonPressEventType, record.ButtonReleaseEventType})
        if (type != 0)
            classes[count++] = eventClass(box, type);
    XSelectExtensionEvent(display, window, classes, count);
}

void applyMotion(const XDeviceMotionEvent &motion)
{
    // Only the first reported axis counts; an event reporting none has no value.
    if (motion.axes_count == 0)
        return;
    setDevice(CAVEDBDialDeviceID(motion.first_axis), motion.axis_data[0]);
}

void applyButton(const XDeviceButtonEvent &button, int value)
{
    if (button.button > static_cast<unsigned>(kButtons))
        return;
    // As the keyboard's and the mouse's: a press released before the next
    // snapshot is still seen once.
    if (int code = CAVEDBButtonDeviceID(static_cast<int>(button.button)))
        CAVESetLiveButton(code, value);
}

// The window's events of the box's types.
struct BoxEventFilter {
    Window window;
    const CAVE_DIALBOX_ST *box;
};

Bool isBoxEvent(Display *, XEvent *event, XPointer argument)
{
    const auto *filter = reinterpret_cast<const BoxEventFilter *>(argument);
    const int type = event->type;
    // Type 0 is no event's type: an unset type matches nothing.
    const bool boxType = type != 0 && (type == filter->box->DialEventType ||
                                       type == filter->box->ButtonPressEventType ||
                                       type == filter->box->ButtonReleaseEventType);
    return boxType && event->xany.window == filter->window;
}

} // namespace

int CAVEDBDialDeviceID(int axis)
{
    return axis >= 0 && axis < kDials ? DIAL0 + axis : 0;
}

int CAVEDBButtonDeviceID(int button)
{
    return button >= 1 && button <= kButtons ? BUT110 + button - 1 : 0;
}

void CAVEDBInit(Display *display, Window window)
{
    CAVEDBClose(display);
    XDevice *box = display ? openLastBox(display) : nullptr;
    if (!box) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDBInit): No dial & button box attached to this display\n");
        return;
    }
    openedBox = box;
    if (!CAVEDialBox)
        return;
    recordEventTypes(box, CAVEDialBox);
    CAVEDialBox->Device = box;
    selectBoxEvents(display, window, box, *CAVEDialBox);
}

// The shared record is cleared only by the process that filled it.
void CAVEDBClose(Display *display)
{
    if (!openedBox)
        return;
    if (display)
        XCloseDevice(display, openedBox);
    openedBox = nullptr;
    if (CAVEDialBox)
        memset(CAVEDialBox, 0, sizeof *CAVEDialBox);
}

void CAVEDBCheckEvents(Display *display, Window window)
{
    if (!openedBox || !CAVEDialBox || !display)
        return;
    CAVEDBReadEvents(display, window, CAVEDialBox, openedBox->device_id);
}

void CAVEDBReadEvents(Display *display, Window window, const CAVE_DIALBOX_ST *box, unsigned long deviceId)
{
    if (!display || !box)
        return;
    // In the order they came: a button released and pressed again since
    // the last frame is down, and the last position of a dial counts.
    BoxEventFilter filter = {window, box};
    XEvent event;
    while (XCheckIfEvent(display, &event, isBoxEvent, reinterpret_cast<XPointer>(&filter)))
        CAVEDBProcessEvent(&event, box, deviceId);
}

void CAVEDBProcessEvent(const XEvent *event, const CAVE_DIALBOX_ST *box, unsigned long deviceId)
{
    if (!event || !box || event->type == 0)
        return;
    if (event->type == box->DialEventType) {
        const auto &motion = reinterpret_cast<const XDeviceMotionEvent &>(*event);
        if (motion.deviceid == deviceId)
            applyMotion(motion);
    } else if (event->type == box->ButtonPressEventType || event->type == box->ButtonReleaseEventType) {
        const auto &button = reinterpret_cast<const XDeviceButtonEvent &>(*event);
        if (button.deviceid == deviceId)
            applyButton(button, event->type == box->ButtonPressEventType);
    }
}
