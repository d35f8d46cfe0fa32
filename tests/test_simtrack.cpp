// The simulated head, wands and controller driven by fake device states,
// and the mouse tracker.
#include "cave/cave.config.h"
#include "cave/cave.devices.h"
#include "cave/cave.mtrack.h"
#include "cave/cave.simdisp.h"
#include "cave/cave.simtrack.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Pos {
    float x, y, z;
};

// Compares position alone, axis by axis, so the tests check angles separately. A failure is
// reported from inside this helper, and the SCOPED_TRACE of a looping caller tells which case it
// was.
void expectAt(const CAVE_SENSOR_ST &s, Pos p, float tolerance = 1e-4f)
{
    EXPECT_NEAR(s.X, p.x, tolerance);
    EXPECT_NEAR(s.Y, p.y, tolerance);
    EXPECT_NEAR(s.Z, p.z, tolerance);
}

// Device states, configuration and simulator state of a fresh reading
// process; keys are "held" by writing the per-frame snapshot directly.
class Simulator : public harness::ArenaTest {
protected:
    // The arena of the base class has to exist before anything is allocated for root. The order
    // after that is defaults first, then the simulator options on top of them.
    void SetUp() override
    {
        ArenaTest::SetUp();
        CAVEAllocOpenGLShmem(&root);
        CAVEConfigSetDefaults(&config);
        CAVEConfigSetSimulatorOptions(&config);
        // Both pointers lead to the fixture's own config, so a test changes a setting by writing
        // to config, without handing it over again.
        root.Config = CAVEConfig = &config;
        // This state is global and outlives a single test. Without the rewrite, a wand selected or
        // a mouse position seen in one test would carry over into the next.
        CAVESimTracking = CAVE_SIM_TRACKING_ST{1, 0, 0, 0, -1, -1, 0, 0, {0, 0, 0}, 0};
        CAVEWall = 0;
    }

    // The config is a fixture member and so outlives the arena. Its strings are released last and
    // stay valid while the base class tears down.
    void TearDown() override
    {
        ArenaTest::TearDown();
        CAVEConfigFreeStrings(&config);
    }

    // The devices opened as the reading process does.
    void start()
    {
        root.NumSensors = CAVENumSimulatorSensors(&root);
        CAVEInitSimulatorTracking(&root);
    }

    // Adds to what is already held and clears nothing. A key stays down over any number of
    // readings until releaseAll().
    void hold(std::initializer_list<int> devices)
    {
        for (int device : devices)
            CAVESaveddev[device] = 1;
    }

    // The pointer position lives in the same array, so this also moves the pointer to 0, 0. Tests
    // that need both call pointerAt() after releaseAll().
    void releaseAll() { memset(CAVESaveddev, 0, CAVE_NUM_DEVICES * sizeof(int)); }

    void pointerAt(int x, int y)
    {
        CAVESaveddev[MOUSEX] = x;
        CAVESaveddev[MOUSEY] = y;
    }

    // Each reading applies the held keys once more, so the count sets how far things move: five
    // readings with an arrow key walk the head 5 * 0.2 = 1. A failed ASSERT_EQ leaves only this
    // helper, and the calling test goes on.
    void read(int times = 1)
    {
        for (int i = 0; i < times; i++)
            ASSERT_EQ(CAVEGetSimulatorTracking(&root, buffer), 1);
    }

    // The head has slot 0 and the wands follow, so the wand with zero-based index i is read from
    // buffer[i + 1].
    const CAVE_SENSOR_ST &head() const { return buffer[0]; }
    const CAVE_SENSOR_ST &wand() const { return buffer[1]; }

    CAVE_CONFIG_ST config{};
    CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS]{};
};

TEST_F(Simulator, PoseKeyPutsHeadAndWandsBackToTheirInitialPoses)
{
    // The expected poses grow with the scale: at 2 the head belongs at height 12 and the wands at
    // 9 high and 6 in front.
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        config.CAVEScale = scale;
        config.SimulatorNumWands = 2;
        start();
        // Alt with the arrows turns the head, which gives the pose key something to undo.
        hold({LEFTALTKEY, LEFTARROWKEY, UPARROWKEY});
        read(5);
        releaseAll();
        hold({PKEY});
        read();
        releaseAll();
        expectAt(head(), {0, 6 * scale, 0});
        EXPECT_EQ(head().Azimuth, 0.0f);
        EXPECT_EQ(head().Elevation, 0.0f);
        for (int i = 1; i <= 2; i++) {
            expectAt(buffer[i], {0, 4.5f * scale, -3 * scale});
            EXPECT_EQ(buffer[i].Azimuth, 0.0f);
            // Readings share one time stamp.
            EXPECT_EQ(buffer[i].TimeSec, head().TimeSec);
            EXPECT_EQ(buffer[i].TimeUsec, head().TimeUsec);
        }
        // The buffer starts zeroed, so readings that were never stamped would also pass the
        // equality checks above.
        EXPECT_NE(head().TimeSec, 0);
    }
}

TEST_F(Simulator, TurningTheHeadCarriesTheWandOnceRound)
{
    start();
    hold({LEFTALTKEY, LEFTARROWKEY});
    // One reading turns the head by 4 degrees, so 90 readings make 360. The range checks inside
    // the loop catch an azimuth that runs past 180 instead of wrapping.
    for (int reading = 1; reading <= 90; reading++) {
        read();
        ASSERT_GE(head().Azimuth, -180.0f) << reading;
        ASSERT_LE(head().Azimuth, 180.0f) << reading;
        EXPECT_NEAR(wand().Azimuth, head().Azimuth, 1e-3f) << reading;
        // The factor 0.01745329 turns degrees into radians. The wand keeps its distance of 3 and
        // its height, and circles the head to about x = -3.0, z = -0.1 here.
        if (reading == 22) // 88 degrees to the left: the wand is at the head's left
            expectAt(wand(), {-3 * std::sin(88 * 0.01745329f), 4.5f, -3 * std::cos(88 * 0.01745329f)}, 1e-3f);
        if (reading == 45) // half a turn: behind the head
            expectAt(wand(), {0, 4.5f, 3}, 1e-3f);
    }
    EXPECT_NEAR(head().Azimuth, 0.0f, 1e-3f);
    expectAt(wand(), {0, 4.5f, -3}, 1e-3f);
}

TEST_F(Simulator, ElevationStopsStraightUpAndDown)
{
    start();
    hold({RIGHTALTKEY, UPARROWKEY});
    read(30);
    // The comparison is exact because the limit itself must be reached, not merely a value within
    // one step of it.
    EXPECT_EQ(head().Elevation, 90.0f);
    releaseAll();
    hold({LEFTALTKEY, DOWNARROWKEY});
    // The way from 90 down to -90 is 180 degrees, hence twice as many readings as before. Left and
    // right alt are each used once, as either must work.
    read(60);
    EXPECT_EQ(head().Elevation, -90.0f);
    expectAt(head(), {0, 6, 0}); // turning does not move the head
}

TEST_F(Simulator, WalkingIntoTheRoomsBoundsStopsThere)
{
    struct Case {
        const char *name;
        // An initializer_list does not own its elements. The key arrays live as long as the tables
        // because the tables are brace-initialised in place; a Case filled in by later assignment
        // from a braced list would be left dangling.
        std::initializer_list<int> keys;
        Pos head;
    };
    // The default room: 10 wide and high, origin 5 from the left and front.
    const Case cube[] = {
        {"right", {RIGHTARROWKEY}, {5, 6, 0}},
        {"left", {LEFTARROWKEY}, {-5, 6, 0}},
        {"forward", {UPARROWKEY}, {0, 6, -5}},
        {"back", {DOWNARROWKEY}, {0, 6, 5}},
        {"up", {RIGHTSHIFTKEY, UPARROWKEY}, {0, 10, 0}},
        {"down", {LEFTSHIFTKEY, DOWNARROWKEY}, {0, 0, 0}},
    };
    // 12 wide and deep, 8 high, origin 4 from the left, 1 above the floor and
    // 7 from the front: every wall lies at another distance, so a bound taken
    // from the wrong side or the wrong origin shows.
    const Case uneven[] = {
        {"right", {RIGHTARROWKEY}, {8, 6, 0}},
        {"left", {LEFTARROWKEY}, {-4, 6, 0}},
        {"forward", {UPARROWKEY}, {0, 6, -7}},
        {"back", {DOWNARROWKEY}, {0, 6, 5}},
        {"up", {RIGHTSHIFTKEY, UPARROWKEY}, {0, 7, 0}},
        {"down", {LEFTSHIFTKEY, DOWNARROWKEY}, {0, -1, 0}},
    };
    // Calling start() for each case puts the head back at 0, 6, 0; otherwise a walk would begin at
    // the wall where the previous one ended.
    auto walk = [&](const Case &c) {
        SCOPED_TRACE(c.name);
        start();
        hold(c.keys);
        // At 0.2 a reading this would cover 24 units sideways, well past the farthest wall at 8,
        // so the head must have been stopped.
        read(120);
        releaseAll();
        expectAt(head(), c.head, 1e-3f);
    };
    for (const Case &c : cube)
        walk(c);
    // The far bounds are size minus origin: right 12 - 4 = 8, up 8 - 1 = 7, back 12 - 7 = 5. The
    // near ones are the negated origin: -4, -1 and -7.
    config.CAVEWidth = 12;
    config.CAVEHeight = 8;
    config.Origin[0] = 4;
    config.Origin[1] = 1;
    config.Origin[2] = 7;
    for (const Case &c : uneven)
        walk(c);
}

TEST_F(Simulator, HeadStepsCarryTheCurrentWandAlong)
{
    start();
    hold({LEFTARROWKEY});
    read(5);
    expectAt(head(), {-1, 6, 0}, 1e-4f);
    expectAt(wand(), {-1, 4.5f, -3}, 1e-4f);
}

TEST_F(Simulator, FunctionKeysSelectOnlyWandsThatExist)
{
    struct Case {
        int wands;
        std::initializer_list<int> keys;
        int current;
    };
    // Key Fn stands for index n - 1 and is ignored if there is no such wand. With F2 and F3 both
    // down the higher one wins. The last row must leave index 6 selected, since the roll check
    // after the loop relies on it.
    const Case cases[] = {
        {1, {F3KEY}, 0}, {1, {F2KEY}, 0}, {3, {F3KEY}, 2}, {3, {F2KEY, F3KEY}, 2},
        {3, {F4KEY}, 0}, {3, {F7KEY}, 0}, {7, {F7KEY}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.wands << " wands");
        // Starting from 0 makes an ignored key visible: F4 with three wands must leave 0, not the
        // 2 selected by an earlier row.
        CAVESimTracking.CurrentWand = 0;
        config.SimulatorNumWands = c.wands;
        start();
        hold(c.keys);
        read();
        releaseAll();
        EXPECT_EQ(CAVESimTracking.CurrentWand, c.current);
    }
    // Selected wands move; the others stay.
    hold({COMMAKEY});
    read();
    EXPECT_EQ(buffer[1 + 6].Roll, 5.0f);
    EXPECT_EQ(buffer[1].Roll, 0.0f);
}

TEST_F(Simulator, FirstMouseDeltaIsTheAbsolutePointerPosition)
{
    struct Case {
        const char *name;
        int modifier;
        Pos wand;
        float azimuth, elevation;
    };
    // A pixel moves the wand by 0.02 or turns it by 0.4 degrees. The pointer at 100, 50 thus gives
    // 2 and 1 units, or -40 and 20 degrees, as a turn to the right counts negative.
    const Case cases[] = {
        {"ctrl moves across the floor", RIGHTCTRLKEY, {2, 4.5f, -4}, 0, 0},
        {"shift moves across and up", LEFTSHIFTKEY, {2, 5.5f, -3}, 0, 0},
        {"alt turns", RIGHTALTKEY, {0, 4.5f, -3}, -40, 20},
        {"nothing held", SPACEKEY, {0, 4.5f, -3}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left 100, 50 as the last position; kept, it would make this case's
        // first delta zero.
        CAVESimTracking.LastMouseX = CAVESimTracking.LastMouseY = 0;
        start();
        pointerAt(100, 50);
        hold({c.modifier});
        read(2); // the second reading sees no motion
        releaseAll();
        expectAt(wand(), c.wand);
        EXPECT_NEAR(wand().Azimuth, c.azimuth, 1e-4f);
        EXPECT_NEAR(wand().Elevation, c.elevation, 1e-4f);
        expectAt(head(), {0, 6, 0});
    }
}

TEST_F(Simulator, RollKeysTurnTheWandAndItsRollWraps)
{
    start();
    hold({COMMAKEY});
    // 40 readings of 5 degrees make 200, which wraps to 200 - 360 = -160.
    read(40);
    EXPECT_NEAR(wand().Roll, -160.0f, 1e-3f); // 200 degrees
    releaseAll();
    hold({PERIODKEY});
    // Four steps back reach -180, which is kept as it is. Only the next step, to -185, wraps round
    // to 175.
    read(4);
    EXPECT_NEAR(wand().Roll, -180.0f, 1e-3f);
    read();
    EXPECT_NEAR(wand().Roll, 175.0f, 1e-3f);
    EXPECT_EQ(head().Roll, 0.0f);
}

TEST_F(Simulator, WandStraightAboveTheHeadStaysPutWhenTheHeadTurns)
{
    start();
    // Written after start(), which would overwrite it with the initial pose. With no horizontal
    // offset from the head there is no direction to swing the wand in, yet its azimuth must still
    // follow the three turns of 4 degrees.
    CAVESimWand[0].X = CAVESimHead.X;
    CAVESimWand[0].Z = CAVESimHead.Z;
    CAVESimWand[0].Y = 7.0f;
    hold({LEFTALTKEY, RIGHTARROWKEY});
    read(3);
    expectAt(wand(), {0, 7, 0});
    EXPECT_NEAR(wand().Azimuth, -12.0f, 1e-4f);
}

TEST_F(Simulator, HomeKeyResetsOnlyTheWands)
{
    start();
    hold({LEFTARROWKEY});
    read(5);
    releaseAll();
    pointerAt(100, 50);
    hold({LEFTCTRLKEY});
    read();
    releaseAll();
    // Walking carried the wand to x = -1, then the mouse added 2 across and 1 forward.
    expectAt(wand(), {1, 4.5f, -4});
    hold({HOMEKEY});
    read();
    expectAt(head(), {-1, 6, 0});
    // The wand returns to its place relative to the head, which is still at x = -1, not to the
    // pose it had at the start.
    expectAt(wand(), {-1, 4.5f, -3});
}

TEST_F(Simulator, DeskModeKeepsTheWandInFrontOfTheDesk)
{
    // A desk screen standing upright 2 in front of the room's centre,
    // facing the user.
    float(*corners)[3] = config.Projection[CAVE_DESK_WALL][0].Corner;
    // All three corners have z = -2, so the screen's plane lies between the head and the wand's
    // usual place at z = -3. Where desk mode applies, the wand is brought forward to that plane.
    const float desk[3][3] = {{-1, 2, -2}, {-1, 4, -2}, {1, 2, -2}};
    memcpy(corners, desk, sizeof desk);
    struct Case {
        int wall;
        bool simulatorRecord;
        int viewWall;
        float wandZ;
    };
    // Desk mode applies on the desk wall itself, or on a simulator wall whose record shows the
    // desk. A missing record or an ordinary wall means the usual place, whatever the view wall
    // says.
    const Case cases[] = {
        {CAVE_DESK_WALL, false, 0, -2},   {CAVE_SIMULATOR, true, CAVE_DESK_WALL, -2},
        {CAVE_SIMULATOR2, true, CAVE_DESK_WALL, -2}, {CAVE_SIMULATOR, true, 1, -3},
        {CAVE_SIMULATOR, false, 0, -3},   {1, true, CAVE_DESK_WALL, -3},
    };
    CAVE_SIM_ST sim{};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "wall " << c.wall << " view wall " << c.viewWall);
        CAVEWall = c.wall;
        sim.ViewWall = c.viewWall;
        root.Sim = c.simulatorRecord ? &sim : nullptr;
        // Cleared for each case so that none relies on a desk plane left by an earlier one.
        CAVESimTracking.DeskPlaneKnown = 0;
        start();
        read();
        expectAt(wand(), {0, 4.5f, c.wandZ});
        expectAt(head(), {0, 6, 0});
    }
    // The record is a local variable, so root must not keep pointing at it once the test body
    // ends.
    root.Sim = nullptr;
}

TEST_F(Simulator, PoseResetRequestIsTakenOnceInTheReadingProcess)
{
    CAVE_SIM_ST sim{};
    root.Sim = &sim;
    start();
    hold({LEFTARROWKEY});
    read(5);
    releaseAll();
    sim.PoseResets++; // the simulator display saw the room/desk switch
    read();
    expectAt(head(), {0, 6, 0});
    hold({LEFTARROWKEY});
    // Two steps from the reset pose give -0.4. If the request were still acted on in these
    // readings, the head would be put back and fall short of that.
    read(2);
    expectAt(head(), {-0.4f, 6, 0});
    root.Sim = nullptr;
}

TEST_F(Simulator, TooManyWandsAreCutToThirtyOne)
{
    struct Case {
        int wands, sensors;
        const char *message;
    };
    // One sensor is the head's, so 31 wands make 32 sensors, and asking for 40 gives the same
    // number plus the message.
    const Case cases[] = {
        {1, 2, ""},
        {31, 32, ""},
        {40, 32, "CAVE ERROR (CAVENumSimulatorSensors): SimulatorNumWands too large (max is 31)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wands);
        config.SimulatorNumWands = c.wands;
        CaptureStderr();
        EXPECT_EQ(CAVENumSimulatorSensors(&root), c.sensors);
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    CAVEInitSimulatorTracking(&root);
    buffer[CAVE_MAX_SENSORS - 1].Frame = 0;
    read();
    // After the cut the last slot of the buffer must still be filled, with a wand in its initial
    // pose.
    expectAt(buffer[CAVE_MAX_SENSORS - 1], {0, 4.5f, -3});
}

TEST_F(Simulator, ControllerTakesMouseButtonsAndTheJoystickWhileItsKeyIsHeld)
{
    struct Case {
        const char *name;
        int serial;
        int joystickKey;
        std::initializer_list<int> keys;
        int x, y;
        int buttons[3];
        float valuators[2];
    };
    // Off a window the joystick spans the screen, here 1001 by 801 pixels:
    // its last pixels are a full push, its middle ones exactly none.
    const Case cases[] = {
        {"top right", 0, SPACEKEY, {SPACEKEY, LEFTMOUSE}, 1000, 800, {1, 0, 0}, {1, 1}},
        {"centre", 0, SPACEKEY, {SPACEKEY, MIDDLEMOUSE, RIGHTMOUSE}, 500, 400, {0, 1, 1}, {0, 0}},
        {"bottom left", 0, SPACEKEY, {SPACEKEY}, 0, 0, {0, 0, 0}, {-1, -1}},
        {"beyond the screen", 0, SPACEKEY, {SPACEKEY}, 2500, -40, {0, 0, 0}, {1, -1}},
        {"key released", 0, SPACEKEY, {}, 1000, 800, {0, 0, 0}, {0, 0}},
        {"another joystick key", 0, TABKEY, {TABKEY}, 750, 200, {0, 0, 0}, {0.5f, -0.5f}},
        {"window tracking without a window", 1, SPACEKEY, {SPACEKEY}, 1000, 800, {0, 0, 0}, {0, 0}},
    };
    // A position p on an axis of n pixels becomes 2 * p / (n - 1) - 1, limited to -1..1. So x =
    // 750 gives 1500 / 1000 - 1 = 0.5 and y = 200 gives 400 / 800 - 1 = -0.5.
    CAVESimTracking.ScreenWidth = 1001;
    CAVESimTracking.ScreenHeight = 801;
    CAVE_CONTROLLER_ST controller{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config.SerialTracking = c.serial;
        config.SimulatorJoystickControl = c.joystickKey;
        releaseAll();
        hold(c.keys);
        pointerAt(c.x, c.y);
        // The window position gets the same values, so the zeros expected with window tracking
        // come from the missing window and not from an unset pointer.
        CAVESaveddev[MOUSEWINX] = c.x;
        CAVESaveddev[MOUSEWINY] = c.y;
        controller.Valuator[0] = controller.Valuator[1] = 0.25f; // stale values must go
        CAVEReadSimulatorController(&root, &controller);
        for (int b = 0; b < 3; b++)
            EXPECT_EQ(controller.Button[b], c.buttons[b]) << "button " << b;
        EXPECT_FLOAT_EQ(controller.Valuator[0], c.valuators[0]);
        EXPECT_FLOAT_EQ(controller.Valuator[1], c.valuators[1]);
    }
    EXPECT_EQ(CAVENumSimulatorButtons(nullptr), 3);
    EXPECT_EQ(CAVENumSimulatorValuators(nullptr), 2);
}

// ---------------------------------------------------------------------------
// Mouse tracker

TEST_F(Simulator, MouseTrackerPlacesHeadOrWandFromThePointer)
{
    struct Case {
        const char *name;
        std::initializer_list<int> keys;
        int x, y;
        Pos head;
        float azimuth, elevation;
        Pos wand; // the wand as reported, relative to the head
    };
    // The pointer drives two axes at a time, and the third stays at raw 639, slightly off the
    // centre at about -0.006. Raw 0 and 1279 give -7.5 and 7.5.
    const float middle = 1.5f * (10 * 639 / 1279.0f - 5); // raw 639 across the room
    // Unless caps lock is held, the wand is the head plus -2.5, -1.5, -2.5: with shift, 10 - 1.5 =
    // 8.5 and 7.5 - 2.5 = 5. Caps lock moves it by a fifth of the head's travel, so x is 7.5 / 5 -
    // 2.5 = -1.
    const Case cases[] = {
        {"x and y", {}, 0, 0, {-7.5f, 0, middle}, 0, 0, {-10, 1 - 2.5f, middle - 2.5f}},
        {"shift: z and y", {LEFTSHIFTKEY}, 1279, 1023, {middle, 10, 7.5f}, 0, 0, {middle - 2.5f, 8.5f, 5}},
        {"right shift does not count", {RIGHTSHIFTKEY}, 1279, 1023, {7.5f, 10, middle}, 0, 0,
         {5, 8.5f, middle - 2.5f}},
        {"alt turns", {RIGHTALTKEY}, 0, 1023, {0, 5, 0}, 90, 90, {-2.5f, 3.5f, -2.5f}},
        {"caps lock moves the wand", {CAPSLOCKKEY}, 1279, 0, {0, 5, 0}, 0, 0, {-1, 2.5f, middle / 5 - 2.5f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Initialising again puts the head back at 0, 5, 0, which the last two rows expect because
        // their keys do not move it.
        CAVEInitMouseTracking(&root);
        releaseAll();
        hold(c.keys);
        pointerAt(c.x, c.y);
        ASSERT_EQ(CAVEGetMouseTracking(&root, buffer), 1);
        expectAt(head(), c.head, 1e-3f);
        EXPECT_NEAR(head().Azimuth, c.azimuth, 1e-3f);
        EXPECT_NEAR(head().Elevation, c.elevation, 1e-3f);
        expectAt(wand(), c.wand, 1e-3f);
        // The wand keeps azimuth 0 even in the row that turns the head by 90 degrees.
        EXPECT_EQ(wand().Azimuth, 0.0f);
        EXPECT_EQ(wand().TimeSec, head().TimeSec);
    }
}

} // namespace
