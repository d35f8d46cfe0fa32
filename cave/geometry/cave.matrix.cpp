// Geometric questions about the room and the tracked user: positions,
// orientations and directions of the head, the wand, the eyes and any
// sensor, in room or world coordinates; OpenGL transforms to a sensor;
// wall corners, the viewport being drawn, units; and the 4 x 4 matrix
// library the projections are built with.
//
// Matrices here are column-major, as OpenGL takes them, and act on column
// vectors.  Orientations are (elevation, azimuth, roll) in degrees.
#include "cave/cave.matrix.h"
#include "cave/cave.root.h"
#include "cave/cave.vector.h"

#include <GL/gl.h>

#include <cmath>
#include <cstring>

namespace {

// Converts a point or a direction between room and world coordinates, in
// place or into another array.
using FrameConversion = void (*)(const float in[3], float out[3]);

struct FrameChange {
    FrameConversion point;
    FrameConversion vector;
};

const FrameChange kRoomToWorld = {CAVENavConvertCAVEToWorld, CAVENavConvertVectorCAVEToWorld};
const FrameChange kWorldToRoom = {CAVENavConvertWorldToCAVE, CAVENavConvertVectorWorldToCAVE};

// The conversion from one frame code into another; null when there is
// nothing to convert.
const FrameChange *frameChange(int from, int to)
{
    if (from == CAVE_ROOM_FRAME && to == CAVE_WORLD_FRAME)
        return &kRoomToWorld;
    if (from == CAVE_WORLD_FRAME && to == CAVE_ROOM_FRAME)
        return &kWorldToRoom;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Directions of a sensor

// In the order of every table of ids: front, back, left, right, up, down.
enum Direction { kFront, kBack, kLeft, kRight, kUp, kDown, kNumDirections };

// Each direction is one of the sensor's local axes (x right, y up, z back),
// possibly reversed.
struct AxisChoice {
    int axis;
    float sign;
};
const AxisChoice kDirectionAxes[kNumDirections] = {{2, -1}, {2, 1}, {0, -1}, {0, 1}, {1, 1}, {1, -1}};

void sensorDirection(const CAVE_SENSOR_ST *sensor, int direction, float out[3])
{
    float axes[3][3];
    CAVESensorLocalAxes(sensor, axes[0], axes[1], axes[2]);
    const AxisChoice &choice = kDirectionAxes[direction];
    for (int i = 0; i < 3; i++)
        out[i] = choice.sign * axes[choice.axis][i];
}

// A direction carried into another frame; the conversion may scale it.
void convertedDirection(const CAVE_SENSOR_ST *sensor, int direction, FrameConversion convert, float out[3])
{
    sensorDirection(sensor, direction, out);
    convert(out, out);
    CAVENormalizeVector(out);
}

void storedAngles(const CAVE_SENSOR_ST *sensor, float orientation[3])
{
    orientation[0] = sensor->Elevation;
    orientation[1] = sensor->Azimuth;
    orientation[2] = sensor->Roll;
}

// The sensor's angles in another frame, from its converted axes.
void convertedAngles(const CAVE_SENSOR_ST *sensor, FrameConversion convert, float orientation[3])
{
    float right[3], up[3], back[3];
    convertedDirection(sensor, kRight, convert, right);
    convertedDirection(sensor, kUp, convert, up);
    convertedDirection(sensor, kBack, convert, back);
    CAVEComputeAnglesFromVectors(right, up, back, orientation);
}

// ---------------------------------------------------------------------------
// Ids of the queries

// A block of six direction ids, front to down, of one sensor and frame.
struct DirectionIds {
    int first;
    CAVE_SENSOR_ST *const *sensor; // the global naming it; null: the caller's sensor
    bool world;
};

const DirectionIds kVectorIds[] = {{CAVE_HEAD_FRONT, &CAVESensor1, false},
                                   {CAVE_WAND_FRONT, &CAVESensor2, false},
                                   {CAVE_HEAD_FRONT_NAV, &CAVESensor1, true},
                                   {CAVE_WAND_FRONT_NAV, &CAVESensor2, true}};
const DirectionIds kSensorVectorIds[] = {{CAVE_FRONT, nullptr, false}, {CAVE_FRONT_NAV, nullptr, true}};

// The block an id falls in, with the direction it names; null when none.
template <size_t N> const DirectionIds *findDirection(const DirectionIds (&blocks)[N], int id, int *direction)
{
    for (const DirectionIds &block : blocks)
        if (id >= block.first && id < block.first + kNumDirections) {
            *direction = id - block.first;
            return &block;
        }
    return nullptr;
}

constexpr int kNavIdOffset = CAVE_HEAD_NAV - CAVE_HEAD;

bool isWorldPositionId(int id)
{
    return id >= CAVE_HEAD_NAV && id <= CAVE_RIGHT_EYE_NAV;
}

// The sensor a room position id refers to: the wand for the wand, the head
// for the head and both eyes; null for other ids.
const CAVE_SENSOR_ST *sensorOfPositionId(int roomId)
{
    switch (roomId) {
    case CAVE_HEAD:
    case CAVE_LEFT_EYE:
    case CAVE_RIGHT_EYE:
        return CAVESensor1;
    case CAVE_WAND:
        return CAVESensor2;
    default:
        return nullptr;
    }
}

void sensorPosition(const CAVE_SENSOR_ST *sensor, float position[3])
{
    position[0] = sensor->X;
    position[1] = sensor->Y;
    position[2] = sensor->Z;
}

float halfInterocularDistance()
{
    return CAVEptr && CAVEptr->Shared ? CAVEptr->Shared->HalfIOD : 0.0f;
}

// An eye sits half the interocular distance to the head's left or right.
void eyePosition(const CAVE_SENSOR_ST *head, int eye, float position[3])
{
    float side[3];
    sensorDirection(head, eye == CAVE_LEFT_EYE ? kLeft : kRight, side);
    sensorPosition(head, position);
    float h = halfInterocularDistance();
    for (int i = 0; i < 3; i++)
        position[i] += h * side[i];
}

// Position of a room position id; false when the id or its sensor is unknown.
bool roomPosition(int id, float position[3])
{
    const CAVE_SENSOR_ST *sensor = sensorOfPositionId(id);
    if (!sensor)
        return false;
    if (id == CAVE_LEFT_EYE || id == CAVE_RIGHT_EYE)
        eyePosition(sensor, id, position);
    else
        sensorPosition(sensor, position);
    return true;
}

// ---------------------------------------------------------------------------
// Sensor transforms

void placeAtSensor(const CAVE_SENSOR_ST *sensor)
{
    glTranslatef(sensor->X, sensor->Y, sensor->Z);
    glRotatef(sensor->Azimuth, 0.0f, 1.0f, 0.0f);
    glRotatef(sensor->Elevation, 1.0f, 0.0f, 0.0f);
    glRotatef(sensor->Roll, 0.0f, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------
// Units

// How many of a unit make a foot, and how many feet make the unit.
struct UnitFactors {
    int code;
    float perFoot;
    float inFeet;
};

const UnitFactors kUnitFactors[] = {{CAVE_FEET, 1.0f, 1.0f},
                                    {CAVE_METERS, 0.3048f, 3.2808f},
                                    {CAVE_INCHES, 12.0f, 0.0833f},
                                    {CAVE_CENTIMETERS, 30.48f, 0.032808f},
                                    {CAVE_MILLIMETERS, 304.8f, 0.0032808f}};

// Unknown unit codes count as feet.
const UnitFactors &unitFactors(int code)
{
    for (const UnitFactors &unit : kUnitFactors)
        if (unit.code == code)
            return unit;
    return kUnitFactors[0];
}

// ---------------------------------------------------------------------------
// Matrices

// out = a.b for column-major matrices (b acts first), accumulated in double
// over a temporary so that out may be a or b.
void multiplyMatrices(const float a[16], const float b[16], float out[16])
{
    double product[16];
    for (int column = 0; column < 4; column++)
        for (int row = 0; row < 4; row++) {
            double sum = 0.0;
            for (int k = 0; k < 4; k++)
                sum += static_cast<double>(a[4 * k + row]) * b[4 * column + k];
            product[4 * column + row] = sum;
        }
    for (int i = 0; i < 16; i++)
        out[i] = static_cast<float>(product[i]);
}

// The right-handed rotation about an axis; false for an unknown axis.
bool rotationMatrix(float angle, char axis, float m[16])
{
    // Indices of the cosine, cosine, sine and minus-sine elements per axis.
    static const int kElements[3][4] = {{5, 10, 6, 9}, {0, 10, 8, 2}, {0, 5, 1, 4}};
    int which;
    switch (axis) {
    case 'x':
    case 'X':
        which = 0;
        break;
    case 'y':
    case 'Y':
        which = 1;
        break;
    case 'z':
    case 'Z':
        which = 2;
        break;
    default:
        return false;
    }
    float radians = CAVERadians(angle);
    float c = std::cos(radians), s = std::sin(radians);
    const int *e = kElements[which];
    CAVEIdentityMatrix(m);
    m[e[0]] = c;
    m[e[1]] = c;
    m[e[2]] = s;
    m[e[3]] = -s;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Directions

void CAVEGetFrontVector(float vector[3], const CAVE_SENSOR_ST *sensor)
{
    sensorDirection(sensor, kFront, vector);
}

void CAVEGetBackVector(float vector[3], const CAVE_SENSOR_ST *sensor)
{
    sensorDirection(sensor, kBack, vector);
}

void CAVEGetLeftVector(float vector[3], const CAVE_SENSOR_ST *sensor)
{
    sensorDirection(sensor, kLeft, vector);
}

void CAVEGetRightVector(float vector[3], const CAVE_SENSOR_ST *sensor)
{
    sensorDirection(sensor, kRight, vector);
}

void CAVEGetUpVector(float vector[3], const CAVE_SENSOR_ST *sensor)
{
    sensorDirection(sensor, kUp, vector);
}

void CAVEGetDownVector(float vector[3], const CAVE_SENSOR_ST *sensor)
{
    sensorDirection(sensor, kDown, vector);
}

void CAVENormalizeVector(float vector[3])
{
    float squared = vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2];
    // A zero vector has no direction to keep: it stays zero.
    if (std::fabs(squared - 1.0f) <= 1e-6f || squared == 0.0f)
        return;
    float scale = 1.0f / std::sqrt(squared);
    for (int i = 0; i < 3; i++)
        vector[i] *= scale;
}

void CAVEComputeAnglesFromVectors(const float right[3], const float up[3], const float back[3],
                                  float orientation[3])
{
    orientation[0] = CAVEDegrees(std::atan2(-back[1], std::sqrt(back[2] * back[2] + back[0] * back[0])));
    orientation[1] = -CAVEDegrees(std::atan2(-back[0], back[2]));
    orientation[2] = CAVEDegrees(std::atan2(right[1], up[1]));
}

// ---------------------------------------------------------------------------
// Queries of the head, the wand and the eyes

void CAVEGetPosition(int id, float position[3])
{
    bool world = isWorldPositionId(id);
    float point[3];
    if (!roomPosition(world ? id - kNavIdOffset : id, point))
        return;
    if (world)
        CAVENavConvertCAVEToWorld(point, point);
    CAVEVectorCopy(position, point);
}

void CAVEGetOrientation(int id, float orientation[3])
{
    bool world = isWorldPositionId(id);
    const CAVE_SENSOR_ST *sensor = sensorOfPositionId(world ? id - kNavIdOffset : id);
    if (!sensor)
        return;
    if (world)
        convertedAngles(sensor, kRoomToWorld.vector, orientation);
    else
        storedAngles(sensor, orientation);
}

void CAVEGetVector(int id, float vector[3])
{
    int direction = 0;
    const DirectionIds *block = findDirection(kVectorIds, id, &direction);
    if (!block) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEGetVector): invalid id %d\n", id);
        return;
    }
    const CAVE_SENSOR_ST *sensor = *block->sensor;
    if (!sensor)
        return;
    if (block->world)
        convertedDirection(sensor, direction, kRoomToWorld.vector, vector);
    else
        sensorDirection(sensor, direction, vector);
}

// ---------------------------------------------------------------------------
// Queries of any sensor

void CAVEGetSensorPosition(const CAVE_SENSOR_ST *sensor, int frame, float position[3])
{
    if (!sensor)
        return;
    float point[3];
    sensorPosition(sensor, point);
    if (const FrameChange *change = frameChange(sensor->Frame, frame))
        change->point(point, point);
    CAVEVectorCopy(position, point);
}

void CAVEGetSensorOrientation(const CAVE_SENSOR_ST *sensor, int frame, float orientation[3])
{
    if (!sensor)
        return;
    if (const FrameChange *change = frameChange(sensor->Frame, frame))
        convertedAngles(sensor, change->vector, orientation);
    else
        storedAngles(sensor, orientation);
}

void CAVEGetSensorVector(const CAVE_SENSOR_ST *sensor, int id, float vector[3])
{
    int direction = 0;
    const DirectionIds *block = findDirection(kSensorVectorIds, id, &direction);
    if (!block) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEGetSensorVector): invalid id %d\n", id);
        return;
    }
    if (!sensor)
        return;
    int frame = block->world ? CAVE_WORLD_FRAME : CAVE_ROOM_FRAME;
    if (const FrameChange *change = frameChange(sensor->Frame, frame))
        convertedDirection(sensor, direction, change->vector, vector);
    else
        sensorDirection(sensor, direction, vector);
}

// ---------------------------------------------------------------------------
// Transforms to a sensor

void CAVEHeadTransform(void)
{
    if (CAVESensor1)
        placeAtSensor(CAVESensor1);
}

void CAVEWandTransform(void)
{
    if (CAVESensor2)
        placeAtSensor(CAVESensor2);
}

void CAVESensorTransform(const CAVE_SENSOR_ST *sensor)
{
    if (!sensor)
        return;
    // A sensor given in world coordinates is carried into the room first.
    if (sensor->Frame == CAVE_WORLD_FRAME)
        CAVENavTransform();
    placeAtSensor(sensor);
}

// ---------------------------------------------------------------------------
// Walls, channel and display

void CAVEGetWallCorners(int wall, float lowerLeft[3], float upperLeft[3], float lowerRight[3])
{
    int eye = CAVEEye == CAVE_LEFT_EYE ? CAVE_LEFT_EYE : CAVE_RIGHT_EYE;
    CAVEGetWallCornersEye(wall, eye, lowerLeft, upperLeft, lowerRight);
}

void CAVEGetWallCornersEye(int wall, int eye, float lowerLeft[3], float upperLeft[3], float lowerRight[3])
{
    if (!CAVEConfig || wall < 1 || wall >= CAVE_NUM_WALL_IDS)
        return;
    const CAVE_PROJECTION_DATA_ST &block = CAVEConfig->Projection[wall][eye == CAVE_RIGHT_EYE ? 1 : 0];
    CAVEVectorCopy(lowerLeft, block.Corner[0]);
    CAVEVectorCopy(upperLeft, block.Corner[1]);
    CAVEVectorCopy(lowerRight, block.Corner[2]);
}

void CAVEGetViewport(int *x, int *y, int *width, int *height)
{
    if (!CAVEptr || !CAVEptr->CurrentChannel)
        return;
    const CAVE_CHANNEL_ST *channel = CAVEptr->CurrentChannel;
    if (x)
        *x = channel->XMin;
    if (y)
        *y = channel->YMin;
    if (width)
        *width = channel->XMax - channel->XMin + 1;
    if (height)
        *height = channel->YMax - channel->YMin + 1;
}

int CAVEInStereo(void)
{
    return CAVEptr && CAVEptr->Shared ? CAVEptr->Shared->Stereo : 0;
}

// ---------------------------------------------------------------------------
// Units

int CAVEUnits(void)
{
    return CAVEConfig ? CAVEConfig->Units : CAVE_FEET;
}

float CAVEConvertToCAVEUnits(float value, int units)
{
    return value * unitFactors(units).inFeet * unitFactors(CAVEUnits()).perFoot;
}

float CAVEConvertFromCAVEUnits(float value, int units)
{
    return value * unitFactors(CAVEUnits()).inFeet * unitFactors(units).perFoot;
}

// ---------------------------------------------------------------------------
// Matrices

void CAVEIdentityMatrix(float m[16])
{
    for (int i = 0; i < 16; i++)
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

void CAVEPreTranslateMatrix(float m[16], float x, float y, float z)
{
    float translation[16];
    CAVEIdentityMatrix(translation);
    translation[12] = x;
    translation[13] = y;
    translation[14] = z;
    CAVEPreMultiplyMatrix(m, translation);
}

void CAVEPreRotMatrix(float m[16], float angle, char axis)
{
    float rotation[16];
    if (rotationMatrix(angle, axis, rotation))
        CAVEPreMultiplyMatrix(m, rotation);
}

void CAVEPostRotMatrix(float m[16], float angle, char axis)
{
    float rotation[16];
    if (rotationMatrix(angle, axis, rotation))
        CAVEPostMultiplyMatrix(m, rotation);
}

void CAVEPreMultiplyMatrix(float m[16], const float n[16])
{
    multiplyMatrices(m, n, m);
}

void CAVEPostMultiplyMatrix(float m[16], const float n[16])
{
    multiplyMatrices(n, m, m);
}

void CAVESensorLocalAxes(const CAVE_SENSOR_ST *sensor, float x[3], float y[3], float z[3])
{
    float a = CAVERadians(sensor->Azimuth);
    float e = CAVERadians(sensor->Elevation);
    float r = CAVERadians(sensor->Roll);
    float sa = std::sin(a), ca = std::cos(a);
    float se = std::sin(e), ce = std::cos(e);
    float sr = std::sin(r), cr = std::cos(r);
    CAVEVectorSet(x, ca * cr + sa * se * sr, ce * sr, -sa * cr + ca * se * sr);
    CAVEVectorSet(y, -ca * sr + sa * se * cr, ce * cr, sa * sr + ca * se * cr);
    CAVEVectorSet(z, sa * ce, -se, ca * ce);
}

void CAVESensorFrontVector(const CAVE_SENSOR_ST *sensor, float front[3])
{
    CAVEGetFrontVector(front, sensor);
}

void CAVESensorUpVector(const CAVE_SENSOR_ST *sensor, float up[3])
{
    CAVEGetUpVector(up, sensor);
}
