/*
 * The dial and button box: an X input-extension device named "dial+buttons"
 * with nine dials and 32 buttons, whose events become the device states
 * DIAL0 to DIAL8 and BUT110 to BUT141 (SW0 to SW31).  The master display
 * process opens it on its window's display when the controller is pc or
 * custom, and reads its events with the window's other events.
 *
 * Names X types opaquely, as cave.opengl.h does, so tests include it beside
 * gtest: a Display is a struct _XDisplay, a Window an unsigned long, an
 * XEvent a union _XEvent.
 */
#ifndef KAVREL_CAVE_DIALBOX_H
#define KAVREL_CAVE_DIALBOX_H

#include "cave/cave.devices.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _XDisplay;
union _XEvent;

/* Opens the box and selects its motion, press and release events on the
 * window, recording their types and the device in CAVEDialBox.  Without a
 * box it prints "CAVE ERROR (CAVEDBInit): No dial & button box attached to
 * this display\n" and leaves the types 0 and the device null. */
void CAVEDBInit(struct _XDisplay *display, unsigned long window);

/* Applies the window's pending box events to CAVEdev; nothing when this
 * process has not opened a box. */
void CAVEDBCheckEvents(struct _XDisplay *display, unsigned long window);

/* Closes the box this process opened, before its connection is closed;
 * harmless when none is open. */
void CAVEDBClose(struct _XDisplay *display);

/* Takes the window's pending events of the types in `box` and applies
 * those of the device `deviceId` to CAVEdev, in the order they came; events
 * of other devices are dropped, other events stay queued. */
void CAVEDBReadEvents(struct _XDisplay *display, unsigned long window, const CAVE_DIALBOX_ST *box,
                      unsigned long deviceId);

/* Applies one box event: a motion event stores the value of its first
 * reported axis under that axis's dial (an axis beyond the dials goes to
 * slot 0, which nothing reads; an event reporting no axis is ignored); a
 * press sets the button's code to 1 and a release to 0 (buttons outside 1
 * to 32 are ignored).  Events of other types or devices are ignored. */
void CAVEDBProcessEvent(const union _XEvent *event, const CAVE_DIALBOX_ST *box, unsigned long deviceId);

/* Device code of dial `axis`: 0 to 8 give DIAL0 to DIAL8 (118 to 126),
 * anything else 0. */
int CAVEDBDialDeviceID(int axis);
/* Device code of box button `button`: 1 to 32 give BUT110 to BUT141 (127 to
 * 158), anything else 0. */
int CAVEDBButtonDeviceID(int button);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_DIALBOX_H */
