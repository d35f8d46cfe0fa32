// The simulator tracker and controller: the arrow keys with Alt or Shift
// move and turn the head, the mouse with Ctrl, Shift or Alt moves and turns
// the current wand, the mouse buttons are the wand's buttons and the mouse
// position is its joystick while the joystick key is held.
#include "cave/cave.simtrack.h"
#include "cave/cave.simrecord.h"
#include "cave/cave.util.h"
#include "cave/cave.vector.h"
#include "cave/cave.window.h"

#include <cmath>
#include <cstring>

// Turns keyboard and mouse state into head and wand poses and a three-button, two-valuator
// controller. A reading first obeys a pending pose reset, then applies arrow keys to the head and
// mouse travel to the current wand, clamps both to the room and the desk plane, and copies them
// out with one shared time stamp. The poses and the pointer's last position persist in globals
// between readings, so each reading adds to the one before. The sensor count has to be asked for
// before the poses are initialized, because that call stores how many wands are in use. The
// controller functions leave the poses alone.
CAVE_SENSOR_ST CAVESimHead;
CAVE_SENSOR_ST CAVESimWand[CAVE_MAX_SENSORS];
// Starts with one wand, wand 0 current, and a screen extent of -1, which makes joystickPosition
// fetch the size at its first use.
CAVE_SIM_TRACKING_ST CAVESimTracking = {1, 0, 0, 0, -1, -1, 0, 0, {0.0f, 0.0f, 0.0f}, 0.0f};

namespace {

// The key steps here are per reading, not per second. At 20 ms or more between readings, a held
// arrow key turns the head at most about 50 * 4 = 200 degrees a second.
constexpr float kHeadTurnDegrees = 4.0f;
constexpr float kHeadStep = 0.2f;
constexpr float kWandStepPerPixel = 0.02f;
constexpr float kWandDegreesPerPixel = 0.4f;
constexpr float kWandRollDegrees = 5.0f;
constexpr int kSeparateProcessPauseMicroseconds = 20000;
// The place in this table is the wand's index: F1 selects wand 0, F7 wand 6. Wands beyond the
// seventh have no key.
constexpr int kWandKeys[] = {F1KEY, F2KEY, F3KEY, F4KEY, F5KEY, F6KEY, F7KEY};

// CurrentWand stays a valid index even with no wand in use: slot 0 is then still moved, but it is
// not copied into a reading.
CAVE_SENSOR_ST &currentWand()
{
    return CAVESimWand[CAVESimTracking.CurrentWand];
}

bool held(int device)
{
    return CAVEgetbutton(device) != 0;
}

bool altHeld()
{
    return held(LEFTALTKEY) || held(RIGHTALTKEY);
}

bool shiftHeld()
{
    return held(LEFTSHIFTKEY) || held(RIGHTSHIFTKEY);
}

bool ctrlHeld()
{
    return held(LEFTCTRLKEY) || held(RIGHTCTRLKEY);
}

// The head's right vector R and front vector F.
void headVectors(float right[3], float front[3])
{
    float up[3], back[3];
    CAVESensorLocalAxes(&CAVESimHead, right, up, back);
    CAVEVectorSet(front, -back[0], -back[1], -back[2]);
}

void moveBy(CAVE_SENSOR_ST &sensor, float dx, float dy, float dz)
{
    sensor.X += dx;
    sensor.Y += dy;
    sensor.Z += dz;
}

// The wand keeps its offset from the head as the head moves. Wands other than the current one stay
// where they are.
void moveHeadAndWand(float dx, float dy, float dz)
{
    moveBy(CAVESimHead, dx, dy, dz);
    moveBy(currentWand(), dx, dy, dz);
}

// The wand orbits the head about the vertical axis.  A wand straight above
// or below the head has no horizontal direction to turn and stays put.
void orbitWand(CAVE_SENSOR_ST &wand, double radians)
{
    double dx = wand.X - CAVESimHead.X;
    double dz = wand.Z - CAVESimHead.Z;
    double f = std::sqrt(dx * dx + dz * dz);
    if (f == 0.0)
        return;
    // Rounding could push the quotient just past 1 or -1, where acos returns NaN and would spoil
    // the wand's position for good.
    double cosine = std::fmax(-1.0, std::fmin(1.0, -dx / f));
    double t = std::acos(cosine);
    // acos covers only half a turn, so the sign of dz picks the other half. A wand 3 in front (dx
    // 0, dz -3) gives 90 degrees, corrected to 270. A turn of +4 makes it 274 and puts the wand at
    // about dx -0.21, dz -2.99, that is, to the left.
    if (dz < 0.0)
        t = 2.0 * M_PI - t;
    t += radians;
    wand.X = static_cast<float>(CAVESimHead.X - f * std::cos(t));
    wand.Z = static_cast<float>(CAVESimHead.Z + f * std::sin(t));
}

float clampTo(float value, float low, float high)
{
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

// Into [-180, 180]; the same result as adding or subtracting 360 until it
// fits, without looping on huge values.
float wrapDegrees(float degrees)
{
    if (degrees >= -180.0f && degrees <= 180.0f)
        return degrees;
    // fmod keeps the sign and leaves less than a full turn, so a single correction is enough: 550
    // becomes 190, then -170. Exactly 180 and -180 are both kept as they are.
    float wrapped = std::fmod(degrees, 360.0f);
    if (wrapped < -180.0f)
        wrapped += 360.0f;
    else if (wrapped > 180.0f)
        wrapped -= 360.0f;
    return wrapped;
}

// Position within the room, elevation within [-90, 90], azimuth wrapped.
void clampToRoom(CAVE_SENSOR_ST &sensor, const CAVE_CONFIG_ST *config)
{
    // The configured sizes are in CAVE units while the poses are in feet, so every limit is scaled
    // by k.
    float k = CAVEConvertFromCAVEUnits(1.0f, CAVE_FEET);
    const float *origin = config->Origin;
    float width = config->CAVEWidth, height = config->CAVEHeight;
    // Origin is measured from the room's low corner: with width 10 and origin 5, X stays within
    // -5k and 5k. Z uses the width too, so the floor is treated as square.
    sensor.X = clampTo(sensor.X, -k * origin[0], k * (width - origin[0]));
    sensor.Y = clampTo(sensor.Y, -k * origin[1], k * (height - origin[1]));
    sensor.Z = clampTo(sensor.Z, -k * origin[2], k * (width - origin[2]));
    sensor.Elevation = clampTo(sensor.Elevation, -90.0f, 90.0f);
    sensor.Azimuth = wrapDegrees(sensor.Azimuth);
}

// The desk plane from the desk's left-eye screen corners: normal n towards
// the user and distance d, so that n.p + d < 0 behind the screen.  A
// degenerate screen gives no plane.
void computeDeskPlane(const CAVE_CONFIG_ST *config)
{
    // Set before the degenerate case returns, so that case is not computed again at every reading
    // either. Nothing here clears it, so later changes to the projection do not move the plane.
    CAVESimTracking.DeskPlaneKnown = 1;
    const float(*c)[3] = config->Projection[CAVE_DESK_WALL][0].Corner;
    float up[3], across[3], n[3];
    CAVEVectorSubtract(up, c[1], c[0]);
    CAVEVectorSubtract(across, c[0], c[2]);
    // The order of the factors decides which side is the front. With corners 0, 1 and 2 at
    // (0,0,0), (0,1,0) and (1,0,0), up is (0,1,0), across is (-1,0,0) and n is (0,0,1), towards
    // the user.
    CAVEVectorCross(n, up, across);
    float length = std::sqrt(CAVEVectorDot(n, n));
    if (length == 0.0f) {
        // With a zero normal and distance, keepInFrontOfDesk always computes 0 and moves nothing.
        memset(CAVESimTracking.DeskNormal, 0, sizeof CAVESimTracking.DeskNormal);
        CAVESimTracking.DeskDistance = 0.0f;
        return;
    }
    for (int k = 0; k < 3; k++)
        CAVESimTracking.DeskNormal[k] = n[k] / length;
    const float *normal = CAVESimTracking.DeskNormal;
    CAVESimTracking.DeskDistance = -CAVEVectorDot(normal, c[0]);
}

void keepInFrontOfDesk(CAVE_SENSOR_ST &sensor)
{
    const float *n = CAVESimTracking.DeskNormal;
    // The normal has length 1, so s is the signed distance to the plane, and moving by -s along
    // the normal lands on it. With n (0,0,1), d 2 and Z -3, s is -1 and Z becomes -2.
    float s = n[0] * sensor.X + n[1] * sensor.Y + n[2] * sensor.Z + CAVESimTracking.DeskDistance;
    if (s < 0.0f)
        moveBy(sensor, -s * n[0], -s * n[1], -s * n[2]);
}

// The simulator display asks for initial poses by raising a count; the
// request is seen here, in the process that owns the poses.
void takePoseResetRequest(CAVE_ROOT_ST *root)
{
    // Compared for inequality, so several requests between two readings cause a single reset and a
    // count that wraps around still works.
    if (root->Sim && root->Sim->PoseResets != CAVESimTracking.PoseResetsHandled)
        CAVEInitSimulatorTracking(root);
}

// The joystick's extent: the window with serial tracking, otherwise the
// screen, fetched once.  False when there is none to measure.
bool joystickPosition(const CAVE_CONFIG_ST *config, int *x, int *y, int *width, int *height)
{
    if (config->SerialTracking) {
        if (!CAVEWindowHooks || CAVEWindowHooks->XWindow() == 0)
            return false;
        *width = *height = 0;
        // The sizes are zeroed first, so if the call leaves them unset joystickAxis sees an extent
        // of 0 and returns 0.
        CAVEWindowHooks->GetWindowGeometry(nullptr, nullptr, width, height);
        *x = CAVEgetvaluator(MOUSEWINX);
        *y = CAVEgetvaluator(MOUSEWINY);
        return true;
    }
    // Without window hooks nothing is stored, so the next reading tries again. Once fetched, the
    // size is kept even if the screen changes.
    if (CAVESimTracking.ScreenWidth < 0) {
        if (!CAVEWindowHooks)
            return false;
        CAVESimTracking.ScreenWidth = CAVEWindowHooks->GetScreenWidth();
        CAVESimTracking.ScreenHeight = CAVEWindowHooks->GetScreenHeight();
    }
    *width = CAVESimTracking.ScreenWidth;
    *height = CAVESimTracking.ScreenHeight;
    *x = CAVEgetvaluator(MOUSEX);
    *y = CAVEgetvaluator(MOUSEY);
    return true;
}

// -1 at the first pixel, 1 at the last: positions run from 0 to extent - 1,
// so both edges of the window (or screen) reach a full push and the middle
// pixel of an odd extent is exactly 0.  0 for an extent without two pixels.
float joystickAxis(int position, int extent)
{
    if (extent <= 1)
        return 0.0f;
    // The clamp matters for a pointer outside the window: position 1200 in an extent of 1001 gives
    // 1.4 and is cut to 1.
    return clampTo(2.0f * position / (extent - 1) - 1.0f, -1.0f, 1.0f);
}

// The wands take the head's stamp instead of asking the clock again, so all sensors of one reading
// carry the same time.
void stampSensors(int numWands)
{
    CAVEGetTimestamp(&CAVESimHead.TimeSec);
    for (int i = 0; i < numWands; i++) {
        CAVESimWand[i].TimeSec = CAVESimHead.TimeSec;
        CAVESimWand[i].TimeUsec = CAVESimHead.TimeUsec;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Tracker class

int CAVENumSimulatorSensors(CAVE_ROOT_ST *root)
{
    int wands = root->Config->SimulatorNumWands;
    if (wands > CAVE_SIM_MAX_WANDS) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVENumSimulatorSensors): SimulatorNumWands too large (max is %d)\n",
                    CAVE_SIM_MAX_WANDS);
        wands = CAVE_SIM_MAX_WANDS;
    }
    if (wands < 0) {
        CAVEFPrintf(stderr, "CAVE WARNING: simulatornumwands %d is negative; using no wand\n", wands);
        wands = 0;
    }
    // Later initializations and readings use this bounded count, which keeps their loops within
    // CAVESimWand. The extra one returned is the head.
    CAVESimTracking.NumWands = wands;
    return wands + 1;
}

void CAVEInitSimulatorTracking(CAVE_ROOT_ST *root)
{
    // The head comes first because the wands' poses are derived from it.
    CAVESimInitializeHead(root->Config);
    CAVESimInitializeWand(root);
    // Marks the current request as served; otherwise the next reading would reset the poses again.
    if (root->Sim)
        CAVESimTracking.PoseResetsHandled = root->Sim->PoseResets;
}

int CAVEGetSimulatorTracking(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *buffer)
{
    const CAVE_CONFIG_ST *config = root->Config;
    // This pause sets the pace of the readings, and with it the speed of every held key. With
    // serial tracking the caller sets the pace.
    if (!config->SerialTracking)
        CAVEUSleep(kSeparateProcessPauseMicroseconds);
    takePoseResetRequest(root);
    CAVESimCheckHeadmoveDevices();
    CAVESimCheckWandmoveDevices();
    // Clamping follows all movement, so the steps above may overshoot freely. The desk comes last,
    // so its plane has the final word over the room's limits.
    CAVESimClampHead(config);
    CAVESimClampWand(config);
    CAVESimClampDesk(root);
    // The reset keys act after movement and clamping and so override both. The room limits reach
    // these fresh poses only at the next reading.
    if (held(HOMEKEY))
        CAVESimInitializeWand(root);
    if (held(PKEY)) {
        CAVESimInitializeHead(config);
        CAVESimInitializeWand(root);
    }
    int numWands = CAVESimTracking.NumWands;
    stampSensors(numWands);
    buffer[0] = CAVESimHead;
    // The head is record 0 and wand i is record i + 1, so the buffer needs room for NumWands + 1
    // records.
    memcpy(&buffer[1], CAVESimWand, numWands * sizeof CAVESimWand[0]);
    return 1;
}

// ---------------------------------------------------------------------------
// Controller class

void CAVEReadSimulatorController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller)
{
    // Only the values are written; NumButtons and NumValuators stay as the caller set them. The
    // fixed counts 3 and 2 returned below must match the entries filled here.
    controller->Button[0] = CAVEgetbutton(LEFTMOUSE);
    controller->Button[1] = CAVEgetbutton(MIDDLEMOUSE);
    controller->Button[2] = CAVEgetbutton(RIGHTMOUSE);
    CAVESimCheckMouseJoystick(root->Config, controller);
}

int CAVENumSimulatorButtons(CAVE_ROOT_ST *)
{
    return 3;
}

int CAVENumSimulatorValuators(CAVE_ROOT_ST *)
{
    return 2;
}

void CAVESimCheckMouseJoystick(const CAVE_CONFIG_ST *config, CAVE_CONTROLLER_ST *controller)
{
    // Cleared first, so the stick springs back to the centre when the key is released or there is
    // no window to measure.
    controller->Valuator[0] = controller->Valuator[1] = 0.0f;
    int x, y, width, height;
    if (!held(config->SimulatorJoystickControl) || !joystickPosition(config, &x, &y, &width, &height))
        return;
    controller->Valuator[0] = joystickAxis(x, width);
    controller->Valuator[1] = joystickAxis(y, height);
}

// ---------------------------------------------------------------------------
// Head

void CAVESimCheckHeadmoveDevices(void)
{
    // Alt wins over Shift. Shift changes only the up and down arrows, so left and right still step
    // sideways with it.
    void (*leftRight)(int) = CAVESimMoveHeadLR;
    void (*upDown)(int) = CAVESimMoveHeadFB;
    if (altHeld()) {
        leftRight = CAVESimRotateHeadLR;
        upDown = CAVESimRotateHeadUD;
    } else if (shiftHeld()) {
        upDown = CAVESimMoveHeadUD;
    }
    if (held(LEFTARROWKEY))
        leftRight(+1);
    if (held(RIGHTARROWKEY))
        leftRight(-1);
    if (held(UPARROWKEY))
        upDown(+1);
    if (held(DOWNARROWKEY))
        upDown(-1);
}

void CAVESimRotateHeadLR(int direction)
{
    float degrees = kHeadTurnDegrees * direction;
    CAVESimHead.Azimuth += degrees;
    // Turning the wand as well as orbiting it keeps its place and its heading relative to the
    // head.
    currentWand().Azimuth += degrees;
    orbitWand(currentWand(), degrees * CAVE_RADIANS_PER_DEGREE);
}

void CAVESimRotateHeadUD(int direction)
{
    // The wand does not follow a nod. The limit of 90 degrees is applied later in the reading, by
    // CAVESimClampHead.
    CAVESimHead.Elevation += kHeadTurnDegrees * direction;
}

void CAVESimMoveHeadLR(int direction)
{
    float right[3], front[3];
    headVectors(right, front);
    // Direction +1 means left, against the right vector, hence the minus sign.
    float step = -kHeadStep * direction;
    moveHeadAndWand(step * right[0], 0.0f, step * right[2]);
}

void CAVESimMoveHeadUD(int direction)
{
    moveHeadAndWand(0.0f, kHeadStep * direction, 0.0f);
}

void CAVESimMoveHeadFB(int direction)
{
    float right[3], front[3];
    headVectors(right, front);
    float step = kHeadStep * direction;
    // The vertical part of the front vector is dropped, so a head looking up or down walks level.
    moveHeadAndWand(step * front[0], 0.0f, step * front[2]);
}

// ---------------------------------------------------------------------------
// Wand

void CAVESimCheckWandmoveDevices(void)
{
    // If several keys are held, the last valid one in the table wins. Keys of wands not in use are
    // ignored, except F1, which is always accepted.
    for (int i = 0; i < static_cast<int>(sizeof kWandKeys / sizeof kWandKeys[0]); i++)
        if (held(kWandKeys[i]) && (i == 0 || CAVESimTracking.NumWands > i))
            CAVESimTracking.CurrentWand = i;
    int x = CAVEgetvaluator(MOUSEX), y = CAVEgetvaluator(MOUSEY);
    int dx = x - CAVESimTracking.LastMouseX, dy = y - CAVESimTracking.LastMouseY;
    // Updated even when no modifier is held, so pointer travel before Ctrl, Shift or Alt goes down
    // does not make the wand jump.
    CAVESimTracking.LastMouseX = x;
    CAVESimTracking.LastMouseY = y;
    if (ctrlHeld())
        CAVESimMoveWandXZ(dx, dy);
    else if (shiftHeld())
        CAVESimMoveWandXY(dx, dy);
    else if (altHeld())
        CAVESimRotateWand(dx, dy);
    if (held(COMMAKEY))
        CAVESimRollWand(kWandRollDegrees);
    if (held(PERIODKEY))
        CAVESimRollWand(-kWandRollDegrees);
}

void CAVESimMoveWandXZ(int dx, int dy)
{
    float right[3], front[3];
    headVectors(right, front);
    // The mouse moves the wand along the head's axes, not the wand's own: 50 pixels to the right
    // are 1 foot to the head's right, and pushing the mouse up moves the wand away from the user.
    moveBy(currentWand(), kWandStepPerPixel * (dx * right[0] + dy * front[0]), 0.0f,
           kWandStepPerPixel * (dx * right[2] + dy * front[2]));
}

void CAVESimMoveWandXY(int dx, int dy)
{
    float right[3], front[3];
    headVectors(right, front);
    // Vertical travel goes straight into the room's Y, whatever the head's elevation.
    moveBy(currentWand(), kWandStepPerPixel * dx * right[0], kWandStepPerPixel * dy,
           kWandStepPerPixel * dx * right[2]);
}

void CAVESimRotateWand(int dx, int dy)
{
    // Azimuth grows to the left, as with the left arrow key, so mouse travel to the right
    // subtracts.
    currentWand().Azimuth -= kWandDegreesPerPixel * dx;
    currentWand().Elevation += kWandDegreesPerPixel * dy;
}

void CAVESimRollWand(float degrees)
{
    currentWand().Roll += degrees;
}

// ---------------------------------------------------------------------------
// Clamps and initial poses

void CAVESimClampHead(const CAVE_CONFIG_ST *config)
{
    clampToRoom(CAVESimHead, config);
}

void CAVESimClampWand(const CAVE_CONFIG_ST *config)
{
    // Only the current wand is checked; the others have not moved in this reading unless a reset
    // placed them.
    clampToRoom(currentWand(), config);
    currentWand().Roll = wrapDegrees(currentWand().Roll);
}

int CAVESimDeskMode(const CAVE_ROOT_ST *root)
{
    if (CAVEWall == CAVE_DESK_WALL)
        return 1;
    bool simulatorWall = CAVEIsSimulatorWall(CAVEWall);
    return simulatorWall && root->Sim && root->Sim->ViewWall == CAVE_DESK_WALL;
}

void CAVESimClampDesk(const CAVE_ROOT_ST *root)
{
    if (!CAVESimDeskMode(root))
        return;
    // Computed on first need, so a process that never shows the desk does not read its projection.
    if (!CAVESimTracking.DeskPlaneKnown)
        computeDeskPlane(root->Config);
    keepInFrontOfDesk(CAVESimHead);
    keepInFrontOfDesk(currentWand());
}

void CAVESimInitializeHead(const CAVE_CONFIG_ST *config)
{
    memset(&CAVESimHead, 0, sizeof CAVESimHead);
    CAVESimHead.Y = 6.0f * config->CAVEScale;
}

void CAVESimInitializeWand(const CAVE_ROOT_ST *root)
{
    float scale = root->Config->CAVEScale;
    // CAVESimClampDesk works on the current wand, so the loop makes each wand current in turn and
    // the user's choice is put back afterwards.
    int current = CAVESimTracking.CurrentWand;
    for (int i = 0; i < CAVESimTracking.NumWands; i++) {
        CAVE_SENSOR_ST &wand = CAVESimWand[i];
        memset(&wand, 0, sizeof wand);
        wand.X = CAVESimHead.X;
        // At scale 1, a head at (0, 6, 0) puts every wand at (0, 4.5, -3), below and in front of
        // it. The offset ignores the head's azimuth; only the wand's heading follows it.
        wand.Y = CAVESimHead.Y - 1.5f * scale;
        wand.Z = CAVESimHead.Z - 3.0f * scale;
        wand.Azimuth = CAVESimHead.Azimuth;
        CAVESimTracking.CurrentWand = i;
        CAVESimClampDesk(root);
    }
    CAVESimTracking.CurrentWand = current;
}
