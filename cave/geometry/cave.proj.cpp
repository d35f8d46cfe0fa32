// Projections: for every wall and eye, the off-axis frustum through the
// wall's screen edges as seen from the tracked eye, and the viewing matrix
// that carries room coordinates into that eye's view.
//
// What depends only on the configuration (each screen's size, axes and
// rotation) is computed once into the projection records of the shared frame
// record; per frame only the eye position enters.  Three kinds of wall:
// fixed screens, screens carried by the head (corners relative to the eye)
// and the simulator views, whose virtual screen hangs in front of the head or
// shows the room from outside.
#include "cave/cave.options.h"
#include "cave/cave.matrix.h"
#include "cave/cave.proj.h"
#include "cave/cave.util.h"
#include "cave/cave.root.h"
#include "cave/cave.simrecord.h"
#include "cave/cave.vector.h"
#include "cave/cave.window.h"

#include <GL/gl.h>

#include <cmath>
#include <cstring>

namespace {

constexpr float kMinimumLength = 1e-6f;
constexpr float kRectangleTolerance = 0.01f;

// Simulator view modes.
constexpr int kWallView = CAVE_SIM_WALL_VIEW;
constexpr int kPerspectiveView = CAVE_SIM_PERSPECTIVE_VIEW;
constexpr int kOutsideView = CAVE_SIM_OUTSIDE_VIEW;

// The unit vector from one corner to another and the distance between them;
// the vector stays unscaled when the distance is not above minLength.
float edgeAxis(const float from[3], const float to[3], float minLength, float axis[3])
{
    CAVEVectorSubtract(axis, to, from);
    float length = std::sqrt(CAVEVectorDot(axis, axis));
    if (length > minLength)
        for (int i = 0; i < 3; i++)
            axis[i] /= length;
    return length;
}

// ---------------------------------------------------------------------------
// Records

bool isWallId(int wall)
{
    return wall >= 1 && wall < CAVE_NUM_WALL_IDS;
}

// Eye code to the index of per-eye records: the left eye first, any other
// code is the right eye.
int eyeIndex(int eye)
{
    return eye == CAVE_LEFT_EYE ? 0 : 1;
}

CAVE_PROJECTION_ST *projectionRecord(int wall, int index)
{
    if (!CAVEptr || !CAVEptr->Shared || !isWallId(wall) || index < 0 || index > 1)
        return nullptr;
    return &CAVEptr->Shared->WallProjections[wall][index];
}

const CAVE_PROJECTION_DATA_ST *configuredScreen(int wall, int index)
{
    if (!CAVEConfig || !isWallId(wall) || index < 0 || index > 1)
        return nullptr;
    return &CAVEConfig->Projection[wall][index];
}

// Axes and side lengths of a screen from its lower-left, upper-left and
// lower-right corners.
struct ScreenFrame {
    float right[3], up[3], normal[3];
    float width, height;
    bool rectangular;
};

ScreenFrame screenFrame(const CAVE_PROJECTION_DATA_ST &screen, float minLength)
{
    ScreenFrame frame;
    const float(*corner)[3] = screen.Corner;
    frame.width = edgeAxis(corner[0], corner[2], minLength, frame.right);
    frame.height = edgeAxis(corner[0], corner[1], minLength, frame.up);
    frame.rectangular = std::fabs(CAVEVectorDot(frame.right, frame.up)) <= kRectangleTolerance;
    CAVEVectorCross(frame.normal, frame.right, frame.up);
    return frame;
}

// ---------------------------------------------------------------------------
// Per-frame pieces

void setFrustum(float frustum[6], float left, float right, float bottom, float top)
{
    const float values[6] = {left, right, bottom, top, CAVENear, CAVEFar};
    memcpy(frustum, values, sizeof values);
}

// Appends the inverse of the head's placement: undo the roll, the elevation
// and the azimuth, then move the eye to the origin.
void appendInverseHeadPose(float matrix[16], const float eyePosition[3], const float orientation[3])
{
    CAVEPreRotMatrix(matrix, -orientation[2], 'z');
    CAVEPreRotMatrix(matrix, -orientation[0], 'x');
    CAVEPreRotMatrix(matrix, -orientation[1], 'y');
    CAVEPreTranslateMatrix(matrix, -eyePosition[0], -eyePosition[1], -eyePosition[2]);
}

// The simulator's state, null before CAVEConfigure made it.
const CAVE_SIM_ST *simulatorState()
{
    return CAVEptr ? CAVEptr->Sim : nullptr;
}

// Wall 15 follows the simulator's view mode (the user's view while the
// simulator has no state yet); 16 always shows the user's view and 17 the
// room from outside.
int simulatorViewMode(int wall)
{
    if (wall == CAVE_SIMULATOR1)
        return kPerspectiveView;
    if (wall == CAVE_SIMULATOR2)
        return kOutsideView;
    const CAVE_SIM_ST *sim = simulatorState();
    return sim ? sim->Mode : kPerspectiveView;
}

// Width over height of what a simulator view is drawn into: the channel
// being drawn, else the window; 0 when neither is known.
float simulatorAspect()
{
    int width = 0, height = 0;
    if (CAVEptr && CAVEptr->CurrentChannel)
        CAVEGetViewport(nullptr, nullptr, &width, &height);
    if ((width <= 0 || height <= 0) && CAVEWindowHooks)
        CAVEWindowHooks->GetWindowSize(&width, &height);
    return width > 0 && height > 0 ? static_cast<float>(width) / height : 0.0f;
}

// Half the width and height of the simulator's virtual screen.  The height
// is the configured one (with the window option, scaled by the window's
// height relative to the display screen's); the width follows the aspect of
// what it is drawn into, so that round things stay round in any window.
// Without a window the configured width applies.
void simulatorHalfSize(const float view[3], float *halfWidth, float *halfHeight)
{
    *halfWidth = 0.5f * view[CAVE_SIMVIEW_WIDTH];
    *halfHeight = 0.5f * view[CAVE_SIMVIEW_HEIGHT];
    int windowWidth = 0, windowHeight = 0;
    if (CAVEWindowHooks)
        CAVEWindowHooks->GetWindowSize(&windowWidth, &windowHeight);
    // Only a process with a window asks for the screen's size: asking opens
    // a display connection.
    int screenHeight =
        CAVEOptions[CAVE_OPTION_PROJ_USEWINDOW] && windowHeight > 0 ? CAVEWindowHooks->GetScreenHeight() : 0;
    if (screenHeight > 0)
        *halfHeight = 0.5f * windowHeight * view[CAVE_SIMVIEW_HEIGHT] / screenHeight;
    float aspect = simulatorAspect();
    if (aspect > 0.0f)
        *halfWidth = *halfHeight * aspect;
}

// The outside view: the room pushed away from the viewer by the outside
// distance and turned by the outside rotation, its floor centre lowered to
// eye level.  The simulator's reset values (10 feet away, unrotated) apply
// while it keeps no state.
void appendOutsideView(float matrix[16], float eyeOffset)
{
    const CAVE_SIM_ST *sim = simulatorState();
    float distance = sim ? sim->OutsideDistance : CAVEConvertToCAVEUnits(-10.0f, CAVE_FEET);
    CAVEPreTranslateMatrix(matrix, -eyeOffset, 0.0f, distance);
    // The record keeps the rotation in the row reading; the same floats in
    // the column reading are the rotation this view needs.
    if (sim) {
        float rotation[16];
        memcpy(rotation, sim->OutsideMatrix, sizeof rotation); // one snapshot of the shared matrix
        CAVEMatrixApplyFirst(matrix, rotation);
    }
    CAVEPreTranslateMatrix(matrix, 0.0f, CAVEConvertToCAVEUnits(-5.0f, CAVE_FEET), 0.0f);
    const float *t = CAVEConfig->CAVETranslation;
    CAVEPreTranslateMatrix(matrix, -t[0], -t[1], -t[2]);
}

// The eye position and head orientation of an eye code; any code but the
// left eye's is the right eye.
void trackedViewpoint(int eye, float position[3], float orientation[3])
{
    int id = eye == CAVE_LEFT_EYE ? CAVE_LEFT_EYE : CAVE_RIGHT_EYE;
    CAVEGetPosition(id, position);
    CAVEGetOrientation(id, orientation);
}

// The viewpoint a wall's projection starts from: the eye for the room's
// walls; the head for the simulator views, which offset each eye from it
// themselves.
void trackedViewpointOfWall(int wall, int eye, float position[3], float orientation[3])
{
    if (!CAVEIsSimulatorWall(wall)) {
        trackedViewpoint(eye, position, orientation);
        return;
    }
    CAVEGetPosition(CAVE_HEAD, position);
    CAVEGetOrientation(CAVE_HEAD, orientation);
}

// The projection of a wall without the navigation matrix; 1 when one was
// computed.
int wallProjection(int wall, int eye, const float eyePosition[3], const float orientation[3], float frustum[6],
                   float matrix[16])
{
    if (CAVEIsSimulatorWall(wall))
        return CAVEGetSimulatorProjection(wall, eye, eyePosition, orientation, frustum, matrix);
    const CAVE_PROJECTION_ST *record = projectionRecord(wall, eyeIndex(eye));
    if (!record)
        return 0;
    auto kind = record->Type == CAVE_WALL_PROJECTION ? CAVEGetScreenProjection : CAVEGetHMDProjection;
    return kind(wall, eye, eyePosition, orientation, frustum, matrix);
}

// The wall shown in the simulator's wall view.  The selection is in shared
// memory, so a simulator wall (or no wall) found there falls back to the
// front wall instead of projecting through itself.
int wallOfWallView()
{
    const CAVE_SIM_ST *sim = simulatorState();
    int wall = sim ? sim->ViewWall : CAVE_FRONT_WALL;
    return isWallId(wall) && !CAVEIsSimulatorWall(wall) ? wall : CAVE_FRONT_WALL;
}

// The wall whose surface a wall shows: for wall 15 in the wall view, the
// wall it shows; else the wall itself.
int surfaceWall(int wall)
{
    return wall == CAVE_SIMULATOR && simulatorViewMode(wall) == kWallView ? wallOfWallView() : wall;
}

// The wall view of wall 15: the selected wall's own projection for the
// tracked eye.
int simulatorWallView(int eye, float frustum[6], float matrix[16])
{
    int wall = wallOfWallView();
    float position[3] = {0.0f, 0.0f, 0.0f}, orientation[3] = {0.0f, 0.0f, 0.0f};
    trackedViewpoint(eye, position, orientation);
    return wallProjection(wall, eye, position, orientation, frustum, matrix);
}

// Where the lower-left corner of a wall lies in the coordinates the wall's
// frustum is given in, as a translation; false when the wall has no record.
bool wallOriginOffset(int wall, const float frustum[6], float offset[3])
{
    if (CAVEIsSimulatorWall(wall)) {
        if (!CAVEConfig)
            return false;
        float d = CAVEConfig->SimulatorView[CAVE_SIMVIEW_DISTANCE];
        offset[0] = frustum[0] * d / frustum[4];
        offset[1] = frustum[2] * d / frustum[4];
        offset[2] = -d;
        return true;
    }
    const CAVE_PROJECTION_ST *record = projectionRecord(wall, eyeIndex(CAVEEye));
    const CAVE_PROJECTION_DATA_ST *screen = configuredScreen(wall, eyeIndex(CAVEEye));
    if (!record || !screen)
        return false;
    if (record->Type != CAVE_WALL_PROJECTION) {
        const CAVE_PROJECTION_ST *left = projectionRecord(wall, 0);
        const float values[3] = {-left->HMD.Left, -left->HMD.Bottom, -left->HMD.Distance};
        memcpy(offset, values, sizeof values);
        return true;
    }
    float eye[3] = {0.0f, 0.0f, 0.0f}, orientation[3], d[3];
    trackedViewpoint(CAVEEye, eye, orientation);
    CAVEVectorSubtract(d, eye, screen->Corner[0]);
    offset[0] = -CAVEVectorDot(d, record->Screen.Right);
    offset[1] = -CAVEVectorDot(d, record->Screen.Up);
    offset[2] = -CAVEVectorDot(d, record->Screen.Normal);
    return true;
}

int optionIncludesNavigation()
{
    return CAVEOptions[CAVE_OPTION_PROJ_INCLUDENAVIGATION];
}

// The projection of a wall for a viewpoint, with the navigation matrix
// folded in when asked: that lets the application draw in world
// coordinates.  A matrix kept from before (nothing computed) is left as it
// is.
void viewpointProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                         int includeNavigation, float frustum[6], float matrix[16])
{
    if (!isWallId(wall)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEGetProjectionForViewpoint): No projection for wallid %d\n", wall);
        return;
    }
    int computed = wallProjection(wall, eye, eyePosition, orientation, frustum, matrix);
    if (computed && includeNavigation) {
        float navigation[16];
        CAVENavGetMatrix(navigation);
        CAVEMatrixApplyFirst(matrix, navigation);
    }
}

// The same for the tracked viewpoint of the wall.
void trackedProjection(int wall, int eye, int includeNavigation, float frustum[6], float matrix[16])
{
    float position[3] = {0.0f, 0.0f, 0.0f}, orientation[3] = {0.0f, 0.0f, 0.0f};
    trackedViewpointOfWall(wall, eye, position, orientation);
    viewpointProjection(wall, eye, position, orientation, includeNavigation, frustum, matrix);
}

// ---------------------------------------------------------------------------
// What is drawn

struct DrawnProjection {
    bool valid = false;
    float frustum[6];
    float matrix[16];
};

// Per wall id, eye index and navigation (without, with), the projection
// last drawn, so that a frame whose projection is undefined (the eye in a
// screen's plane) shows the previous frame's view: the application's with
// its navigation, never the simulator overlay's drawn without it in
// between.  Process memory: each display process its own.
DrawnProjection lastDrawn[CAVE_NUM_WALL_IDS][2][2];

// glFrustum raises an error and loads nothing for these.
bool usableFrustum(const float f[6])
{
    for (int i = 0; i < 6; i++)
        if (!std::isfinite(f[i]))
            return false;
    return f[0] != f[1] && f[2] != f[3] && f[4] > 0.0f && f[5] > 0.0f && f[4] != f[5];
}

// Before any projection could be computed: a square 90-degree view down -z
// from the room's origin, with the configured clipping planes when they are
// usable.
void setDefaultProjection(DrawnProjection &p)
{
    static const float kFallback[6] = {-0.1f, 0.1f, -0.1f, 0.1f, 0.1f, 100.0f};
    float n = CAVENear;
    const float configured[6] = {-n, n, -n, n, n, CAVEFar};
    memcpy(p.frustum, usableFrustum(configured) ? configured : kFallback, sizeof p.frustum);
    CAVEIdentityMatrix(p.matrix);
    p.valid = true;
}

// The projection to draw a wall and eye with now: the current one when it is
// defined and usable, else the last one drawn.  Walls that have no slot use
// the caller's scratch record.
const DrawnProjection &drawingProjection(int wall, int eye, int includeNavigation, DrawnProjection &scratch)
{
    DrawnProjection &last = isWallId(wall) ? lastDrawn[wall][eyeIndex(eye)][includeNavigation ? 1 : 0] : scratch;
    if (!last.valid)
        setDefaultProjection(last);
    DrawnProjection current = last;
    trackedProjection(wall, eye, includeNavigation, current.frustum, current.matrix);
    if (usableFrustum(current.frustum))
        last = current;
    return last;
}

// The projection stack holds the frustum alone; the model-view stack is
// selected afterwards.
void loadFrustum(const float f[6])
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(f[0], f[1], f[2], f[3], f[4], f[5]);
    glMatrixMode(GL_MODELVIEW);
}

} // namespace

// ---------------------------------------------------------------------------
// Start-up

void CAVEInitProjections(void)
{
    if (!CAVEConfig || !CAVEptr || !CAVEptr->Shared)
        return;
    for (int wall = 1; wall < CAVE_NUM_WALL_IDS; wall++) {
        if (CAVEIsSimulatorWall(wall))
            continue;
        for (int index = 0; index < 2; index++) {
            if (CAVEConfig->Projection[wall][index].Type == CAVE_WALL_PROJECTION)
                CAVEInitScreenProjection(wall, index);
            else
                CAVEInitHMDProjection(wall, index);
        }
    }
}

void CAVEInitScreenProjection(int wall, int eyeIndex)
{
    CAVE_PROJECTION_ST *record = projectionRecord(wall, eyeIndex);
    const CAVE_PROJECTION_DATA_ST *screen = configuredScreen(wall, eyeIndex);
    if (!record || !screen)
        return;
    ScreenFrame frame = screenFrame(*screen, kMinimumLength);
    if (!frame.rectangular)
        CAVEFPrintf(stderr, "\nCAVE WARNING: Projection corners for %s do not define a rectangle!\n\n",
                    CAVEWallName(wall));
    record->Type = screen->Type;
    record->Screen.Width = frame.width;
    record->Screen.Height = frame.height;
    memcpy(record->Screen.Right, frame.right, sizeof frame.right);
    memcpy(record->Screen.Up, frame.up, sizeof frame.up);
    memcpy(record->Screen.Normal, frame.normal, sizeof frame.normal);
    CAVEGetScreenTransform(frame.right, frame.up, frame.normal, record->Screen.Rotation);
}

void CAVEInitHMDProjection(int wall, int eyeIndex)
{
    CAVE_PROJECTION_ST *record = projectionRecord(wall, eyeIndex);
    const CAVE_PROJECTION_DATA_ST *screen = configuredScreen(wall, eyeIndex);
    if (!record || !screen)
        return;
    // Any non-zero edge is normalised; coinciding corners leave a zero axis
    // and a zero distance, for which no projection is computed.
    ScreenFrame frame = screenFrame(*screen, 0.0f);
    if (!frame.rectangular)
        CAVEFPrintf(stderr, "\nCAVE WARNING: Projection corners do not define a rectangle!\n\n");
    const float *c0 = screen->Corner[0];
    record->Type = screen->Type;
    record->HMD.Distance = -CAVEVectorDot(c0, frame.normal);
    record->HMD.Left = -CAVEVectorDot(c0, frame.right);
    record->HMD.Right = frame.width - record->HMD.Left;
    record->HMD.Bottom = -CAVEVectorDot(c0, frame.up);
    record->HMD.Top = frame.height - record->HMD.Bottom;
    CAVEGetScreenTransform(frame.right, frame.up, frame.normal, record->HMD.Rotation);
}

void CAVEGetScreenTransform(const float right[3], const float up[3], const float normal[3], float matrix[16])
{
    float rows[3][3];
    CAVEVectorCross(rows[0], up, normal);
    CAVEVectorCross(rows[1], normal, right);
    CAVEVectorCross(rows[2], right, up);
    float det = CAVEVectorDot(right, rows[0]);
    bool divide = std::fabs(det) > kMinimumLength;
    CAVEIdentityMatrix(matrix);
    for (int row = 0; row < 3; row++)
        for (int column = 0; column < 3; column++)
            matrix[4 * column + row] = divide ? rows[row][column] / det : rows[row][column];
}

// ---------------------------------------------------------------------------
// Projections for a viewpoint

void CAVEGetProjection(int wall, int eye, float frustum[6], float matrix[16])
{
    trackedProjection(wall, eye, optionIncludesNavigation(), frustum, matrix);
}

void CAVEGetProjectionForViewpoint(int wall, int eye, const float eyePosition[3], const float orientation[3],
                                   float frustum[6], float matrix[16])
{
    viewpointProjection(wall, eye, eyePosition, orientation, optionIncludesNavigation(), frustum, matrix);
}

int CAVEGetScreenProjection(int wall, int eye, const float eyePosition[3], const float /*orientation*/[3],
                            float frustum[6], float matrix[16])
{
    const CAVE_PROJECTION_ST *record = projectionRecord(wall, eyeIndex(eye));
    const CAVE_PROJECTION_DATA_ST *screen = configuredScreen(wall, eyeIndex(eye));
    if (!record || !screen)
        return 0;
    float d[3];
    CAVEVectorSubtract(d, eyePosition, screen->Corner[0]);
    float distance = CAVEVectorDot(d, record->Screen.Normal);
    if (distance > -kMinimumLength && distance < kMinimumLength)
        return 0; // the eye lies in the screen's plane
    float s = CAVENear / distance;
    float a = CAVEVectorDot(d, record->Screen.Right);
    float b = CAVEVectorDot(d, record->Screen.Up);
    setFrustum(frustum, -a * s, (record->Screen.Width - a) * s, -b * s, (record->Screen.Height - b) * s);
    memcpy(matrix, record->Screen.Rotation, sizeof record->Screen.Rotation);
    CAVEPreTranslateMatrix(matrix, -eyePosition[0], -eyePosition[1], -eyePosition[2]);
    return 1;
}

int CAVEGetHMDProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                         float frustum[6], float matrix[16])
{
    const CAVE_PROJECTION_ST *record = projectionRecord(wall, eyeIndex(eye));
    if (!record || !(std::fabs(record->HMD.Distance) > kMinimumLength))
        return 0; // no record, or a screen without extent or through the eye
    float s = CAVENear / record->HMD.Distance;
    setFrustum(frustum, -record->HMD.Left * s, record->HMD.Right * s, -record->HMD.Bottom * s,
               record->HMD.Top * s);
    memcpy(matrix, record->HMD.Rotation, sizeof record->HMD.Rotation);
    appendInverseHeadPose(matrix, eyePosition, orientation);
    return 1;
}

int CAVEGetSimulatorProjection(int wall, int eye, const float eyePosition[3], const float orientation[3],
                               float frustum[6], float matrix[16])
{
    if (!CAVEConfig)
        return 0;
    int mode = simulatorViewMode(wall);
    if (mode == kWallView)
        return simulatorWallView(eye, frustum, matrix);
    if (mode != kPerspectiveView && mode != kOutsideView)
        return 0;
    const float *view = CAVEConfig->SimulatorView;
    // The viewpoint is the head: each eye of a stereo view sits half the
    // interocular distance to its side; a mono view looks from the head.
    float eyeOffset = 0.0f, s = CAVENear;
    if (CAVEptr && CAVEptr->Shared) {
        float h = CAVEptr->Shared->Stereo ? CAVEptr->Shared->HalfIOD : 0.0f;
        eyeOffset = eye == CAVE_LEFT_EYE ? -h : h;
        s = CAVENear / view[CAVE_SIMVIEW_DISTANCE];
    }
    float halfWidth, halfHeight;
    simulatorHalfSize(view, &halfWidth, &halfHeight);
    setFrustum(frustum, (-halfWidth - eyeOffset) * s, (halfWidth - eyeOffset) * s, -halfHeight * s,
               halfHeight * s);
    CAVEIdentityMatrix(matrix);
    if (mode == kOutsideView) {
        appendOutsideView(matrix, eyeOffset);
    } else {
        CAVEPreTranslateMatrix(matrix, -eyeOffset, 0.0f, 0.0f);
        appendInverseHeadPose(matrix, eyePosition, orientation);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Loading into OpenGL

void CAVEProjection(int wall, int eye)
{
    CAVEProjectionWithNavigation(wall, eye, optionIncludesNavigation());
}

void CAVEProjectionWithNavigation(int wall, int eye, int includeNavigation)
{
    DrawnProjection scratch;
    const DrawnProjection &p = drawingProjection(wall, eye, includeNavigation, scratch);
    loadFrustum(p.frustum);
    if (CAVEOptions[CAVE_OPTION_PROJ_USEMODELVIEW]) {
        glLoadMatrixf(p.matrix);
        return;
    }
    glMatrixMode(GL_PROJECTION);
    glMultMatrixf(p.matrix);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void CAVEWallTransform(void)
{
    DrawnProjection scratch;
    const DrawnProjection &p = drawingProjection(CAVEWall, CAVEEye, optionIncludesNavigation(), scratch);
    int wall = surfaceWall(CAVEWall);
    if (!isWallId(wall)) {
        CAVEFPrintf(stderr, "ERROR (CAVEWallTransform): %s wall not supported\n", CAVEWallName(wall));
        return;
    }
    float offset[3];
    if (!wallOriginOffset(wall, p.frustum, offset))
        return;
    loadFrustum(p.frustum);
    glLoadIdentity();
    glTranslatef(offset[0], offset[1], offset[2]);
}
