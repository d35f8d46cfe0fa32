/*
 * Controllers that read the framework's own device states: the mouse
 * buttons, buttons and valuators of any devices named in the configuration,
 * and the dial-and-button-box layout of a desktop wand.  Each fills a
 * controller record from the per-frame device snapshot (CAVEgetbutton,
 * CAVEgetvaluator); the counts tell how many entries a reader fills.
 */
#ifndef KAVREL_CAVE_WAND_H
#define KAVREL_CAVE_WAND_H

#include "cave/cave.root.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Button[0..2] from the left, middle and right mouse buttons. */
void CAVEReadMouseController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller);
int CAVENumMouseButtons(CAVE_ROOT_ST *root);
int CAVENumMouseValuators(CAVE_ROOT_ST *root);

/* Button[i] from the i-th "controllerbuttons" device; Valuator[i] is the
 * i-th "controllervaluators" device mapped from [low, high] onto [-1, 1]
 * and not clamped, so a value beyond the range reads beyond 1. */
void CAVEReadCustomController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller);
int CAVENumCustomButtons(CAVE_ROOT_ST *root);
int CAVENumCustomValuators(CAVE_ROOT_ST *root);

/* Button[0..2] from BUT110 to BUT112, Valuator[0..1] from the dials DIAL0
 * and DIAL1 (0 to 255) mapped onto about [-1, 1]. */
void CAVEReadPCController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller);
int CAVENumPCButtons(CAVE_ROOT_ST *root);
int CAVENumPCValuators(CAVE_ROOT_ST *root);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_WAND_H */
