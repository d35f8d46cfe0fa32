// The mouse tracker.  The raw pointer values last taken for the head and
// for the wand are kept in the position and angle slots of a sensor record
// of their own, so that a mode that reads one axis keeps the others.
#include "cave/cave.mtrack.h"
#include "cave/cave.tracker.h"

#include <cstring>

namespace {

constexpr float kScreenLastColumn = 1279.0f;
constexpr float kScreenLastRow = 1023.0f;
constexpr float kRawStart = 639.0f;

enum Mode { kMoveXY = 1, kMoveZY = 2, kTurn = 3 };

struct MouseTracker {
    CAVE_SENSOR_ST head, wand;
    CAVE_SENSOR_ST screenHead, screenWand;
    CAVE_SENSOR_ST relativeWand;
};
MouseTracker mouse;

Mode currentMode()
{
    if (CAVEgetbutton(LEFTALTKEY) || CAVEgetbutton(RIGHTALTKEY))
        return kTurn;
    if (CAVEgetbutton(LEFTSHIFTKEY)) // the right shift key does not count here
        return kMoveZY;
    return kMoveXY;
}

void setRaw(CAVE_SENSOR_ST *raw, float value)
{
    raw->X = raw->Y = raw->Z = value;
    raw->Azimuth = raw->Elevation = raw->Roll = value;
}

void placeAt(CAVE_SENSOR_ST *sensor, float x, float y, float z)
{
    memset(sensor, 0, sizeof *sensor);
    sensor->X = x;
    sensor->Y = y;
    sensor->Z = z;
}

// Across the room's width, half as wide again, centred.
float acrossRoom(float raw, float width)
{
    return 1.5f * (width * raw / kScreenLastColumn - width / 2.0f);
}

void GetTrackerValues(Mode mode, CAVE_SENSOR_ST *sensor, CAVE_SENSOR_ST *raw, const CAVE_CONFIG_ST *config)
{
    float mouseX = static_cast<float>(CAVEgetvaluator(MOUSEX));
    float mouseY = static_cast<float>(CAVEgetvaluator(MOUSEY));
    if (mode == kTurn) {
        raw->Azimuth = mouseX;
        raw->Elevation = mouseY;
        sensor->Azimuth = 90.0f - 180.0f * mouseX / kScreenLastColumn;
        sensor->Elevation = 180.0f * mouseY / kScreenLastRow - 90.0f;
        sensor->Roll = 0.0f;
        return;
    }
    if (mode == kMoveXY) {
        raw->X = mouseX;
        raw->Y = mouseY;
    } else {
        raw->Y = mouseY;
        raw->Z = mouseX;
    }
    sensor->X = acrossRoom(raw->X, config->CAVEWidth);
    sensor->Y = config->CAVEHeight * raw->Y / kScreenLastRow;
    sensor->Z = acrossRoom(raw->Z, config->CAVEWidth);
}

} // namespace

void CAVEInitMouseTracking(CAVE_ROOT_ST *)
{
    setRaw(&mouse.screenHead, kRawStart);
    setRaw(&mouse.screenWand, kRawStart);
    placeAt(&mouse.head, 0.0f, 5.0f, 0.0f);
    placeAt(&mouse.wand, 0.0f, 5.0f, 0.0f);
}

int CAVEGetMouseTracking(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *buffer)
{
    Mode mode = currentMode();
    if (CAVEgetbutton(CAPSLOCKKEY))
        GetTrackerValues(mode, &mouse.wand, &mouse.screenWand, root->Config);
    else
        GetTrackerValues(mode, &mouse.head, &mouse.screenHead, root->Config);
    // The reported wand hangs in front of the head; its angles stay 0.
    CAVE_SENSOR_ST &relative = mouse.relativeWand;
    relative.X = mouse.head.X + mouse.wand.X / 5.0f - 2.5f;
    relative.Y = mouse.head.Y + mouse.wand.Y / 5.0f - 2.5f;
    relative.Z = mouse.head.Z + mouse.wand.Z / 5.0f - 2.5f;
    CAVEGetTimestamp(&mouse.head.TimeSec);
    relative.TimeSec = mouse.head.TimeSec;
    relative.TimeUsec = mouse.head.TimeUsec;
    buffer[0] = mouse.head;
    buffer[1] = relative;
    return 1;
}
