// Controllers over the framework's device states: mouse, custom (devices
// named in the configuration) and the desktop dial-and-button box.
#include "cave/cave.wand.h"
#include "cave/cave.h"

namespace {

// A configured count beyond the record's entries is cut to them.
int boundedCount(int count)
{
    if (count < 0)
        return 0;
    return count < CAVE_CONFIG_LIST_SIZE ? count : CAVE_CONFIG_LIST_SIZE;
}

// Maps v from [low, high] onto [-1, 1] without clamping.  The arithmetic is
// done in double: high - low of two ints may not fit an int.  The
// configuration never gives an empty range; a record that does reads 0.
float customValuator(int v, int low, int high)
{
    double range = static_cast<double>(high) - low;
    if (range == 0.0)
        return 0.0f;
    return static_cast<float>(2.0 * (static_cast<double>(v) - low) / range - 1.0);
}

void readButtons(CAVE_CONTROLLER_ST *controller, const int *devices, int count)
{
    for (int i = 0; i < count; i++)
        controller->Button[i] = CAVEgetbutton(devices[i]);
}

} // namespace

void CAVEReadMouseController(CAVE_ROOT_ST *, CAVE_CONTROLLER_ST *controller)
{
    static const int mouseButtons[] = {LEFTMOUSE, MIDDLEMOUSE, RIGHTMOUSE};
    readButtons(controller, mouseButtons, 3);
}

int CAVENumMouseButtons(CAVE_ROOT_ST *)
{
    return 3;
}

int CAVENumMouseValuators(CAVE_ROOT_ST *)
{
    return 0;
}

void CAVEReadCustomController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller)
{
    const CAVE_CONFIG_ST *config = root->Config;
    readButtons(controller, config->ControllerButtons, CAVENumCustomButtons(root));
    int valuators = CAVENumCustomValuators(root);
    for (int i = 0; i < valuators; i++)
        controller->Valuator[i] = customValuator(CAVEgetvaluator(config->ControllerValuators[i]),
                                                 config->ValuatorMin[i], config->ValuatorMax[i]);
}

int CAVENumCustomButtons(CAVE_ROOT_ST *root)
{
    return boundedCount(root->Config->NumControllerButtons);
}

int CAVENumCustomValuators(CAVE_ROOT_ST *root)
{
    return boundedCount(root->Config->NumControllerValuators);
}

void CAVEReadPCController(CAVE_ROOT_ST *, CAVE_CONTROLLER_ST *controller)
{
    static const int boxButtons[] = {BUT110, BUT111, BUT112};
    readButtons(controller, boxButtons, 3);
    // Dials run from 0 to 255; 127.5 is their middle.
    controller->Valuator[0] = (CAVEgetvaluator(DIAL0) - 127.5f) / 127.5f;
    controller->Valuator[1] = (CAVEgetvaluator(DIAL1) - 127.5f) / 127.5f;
}

int CAVENumPCButtons(CAVE_ROOT_ST *)
{
    return 3;
}

int CAVENumPCValuators(CAVE_ROOT_ST *)
{
    return 2;
}
