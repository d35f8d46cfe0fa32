// Controllers over the device states: mouse, custom (configured devices)
// and the dial-and-button box.
#include "cave/cave.config.h"
#include "cave/cave.devices.h"
#include "cave/cave.wand.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// Checks how raw device states become controller buttons and valuators for three controller kinds.
// A test writes integers into the fixture's state array, sets up the configuration where the
// custom controller needs it, calls one read function, and compares the filled controller record
// and the reported counts. The read functions reach the configuration through the root record and
// the states through a global pointer, so both must be wired up before any read.
class Controllers : public harness::FrameworkGlobalsReset {
protected:
    void SetUp() override
    {
        CAVEConfigSetDefaults(&config);
        root.Config = &config;
        // The global snapshot pointer is aimed at the fixture's own array, so a value written to
        // states is visible to the next read without shared memory or a CAVESaveDevice call.
        CAVESaveddev = states;
    }
    void TearDown() override
    {
        CAVEConfigFreeStrings(&config);
        FrameworkGlobalsReset::TearDown();
    }

    // GoogleTest builds a new fixture object for each test, so every device starts at zero and no
    // press carries over.
    int states[CAVE_NUM_DEVICES] = {};
    CAVE_CONFIG_ST config{};
    CAVE_ROOT_ST root{};
    CAVE_CONTROLLER_ST controller{};
};

TEST_F(Controllers, MouseButtonsBecomeTheFirstThreeButtonsAndNoValuators)
{
    states[LEFTMOUSE] = 1;
    states[RIGHTMOUSE] = 1;
    states[MOUSEX] = 300; // a valuator device, which the mouse controller ignores
    CAVEReadMouseController(&root, &controller);
    EXPECT_EQ(controller.Button[0], 1);
    EXPECT_EQ(controller.Button[1], 0);
    EXPECT_EQ(controller.Button[2], 1);
    EXPECT_EQ(controller.Valuator[0], 0.0f);
    EXPECT_EQ(controller.Valuator[1], 0.0f);
    EXPECT_EQ(CAVENumMouseButtons(&root), 3);
    EXPECT_EQ(CAVENumMouseValuators(&root), 0);
}

TEST_F(Controllers, CustomButtonsFollowTheConfiguredDevicesInOrder)
{
    const int devices[] = {SPACEKEY, AKEY, BUT110};
    // The count must match the number of codes copied below, since it decides how many buttons are
    // read.
    config.NumControllerButtons = 3;
    memcpy(config.ControllerButtons, devices, sizeof devices);
    states[AKEY] = 1;
    states[BUT110] = 1;
    controller.Button[3] = 7; // beyond the configured devices: left alone
    CAVEReadCustomController(&root, &controller);
    EXPECT_EQ(controller.Button[0], 0);
    EXPECT_EQ(controller.Button[1], 1);
    EXPECT_EQ(controller.Button[2], 1);
    EXPECT_EQ(controller.Button[3], 7);
    EXPECT_EQ(CAVENumCustomButtons(&root), 3);
}

TEST_F(Controllers, CustomValuatorsMapTheirRangeOntoMinusOneToOneWithoutClamping)
{
    struct Case {
        int value, low, high;
        float expected;
    };
    // The expected values follow 2 * (value - low) / (high - low) - 1. For 30 in [10, 20] that is
    // 2 * 20 / 10 - 1 = 3.
    const Case cases[] = {
        {10, 10, 20, -1.0f},               // exactly low
        {20, 10, 20, 1.0f},                // exactly high
        {30, 10, 20, 3.0f},                // twice high minus low: not clamped
        {15, 10, 20, 0.0f},                // the middle
        {0, 10, 20, -3.0f},                // below the range
        {0, 255, 0, 1.0f},                 // a reversed range turns the axis round
        {0, INT_MIN, INT_MAX, 0.0f},       // a range wider than an int holds
        {INT_MAX, INT_MIN, INT_MAX, 1.0f}, // its top
    };
    for (const Case &c : cases) {
        // Two valuators are needed for slot 1 to be read.
        config.NumControllerValuators = 2;
        config.ControllerValuators[1] = DIAL3;
        config.ValuatorMin[1] = c.low;
        config.ValuatorMax[1] = c.high;
        states[DIAL3] = c.value;
        CAVEReadCustomController(&root, &controller);
        EXPECT_NEAR(controller.Valuator[1], c.expected, 1e-6) << c.value << " in [" << c.low << ", " << c.high << "]";
    }
    EXPECT_EQ(CAVENumCustomValuators(&root), 2);
}

TEST_F(Controllers, CustomCountsBeyondTheRecordAreCut)
{
    // 40 is cut to 32, and -1 is raised to 0.
    config.NumControllerButtons = 40;
    config.NumControllerValuators = -1;
    EXPECT_EQ(CAVENumCustomButtons(&root), 32);
    EXPECT_EQ(CAVENumCustomValuators(&root), 0);
}

TEST_F(Controllers, DialBoxButtonsAndDialsMakeThePCController)
{
    states[BUT111] = 1;
    states[DIAL0] = 0;
    // The dials run from 0 to 255, so these two states are the ends that give -1 and 1.
    states[DIAL1] = 255;
    CAVEReadPCController(&root, &controller);
    EXPECT_EQ(controller.Button[0], 0);
    EXPECT_EQ(controller.Button[1], 1);
    EXPECT_EQ(controller.Button[2], 0);
    EXPECT_FLOAT_EQ(controller.Valuator[0], -1.0f);
    EXPECT_FLOAT_EQ(controller.Valuator[1], 1.0f);
    EXPECT_EQ(CAVENumPCButtons(&root), 3);
    EXPECT_EQ(CAVENumPCValuators(&root), 2);
}

} // namespace
