// Navigation: the matrix N that places the application's world in the room
// (p_cave = p_world . N), the copy of it that drawing uses for a whole
// frame, conversions between world and room coordinates, and its share of
// cluster frame data.
//
// Any process may change N at any time.  Drawing must not see N change in
// the middle of a frame, so the master display process copies it once per
// frame, between frames, and display processes read only that copy, without
// locking.
#include "cave/cave.navigation.h"
#include "cave/cave.ipc.h"
#include "cave/cave.matrix.h"
#include "cave/cave.root.h"

#include <GL/gl.h>

#include <cmath>
#include <cstring>

float *CAVENav_mat = nullptr;
float *CAVENav_invmat = nullptr;
int *CAVENav_changed = nullptr;
float *CAVENav_savedmat = nullptr;
float *CAVENav_invsavedmat = nullptr;
CAVESema CAVENav_lock = 0;
CAVESema CAVENav_applock = 0;

float CAVETransform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
float CAVEInverseTransform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

namespace {

const char kCallocFailed[] = "CAVE ERROR (CAVENavInitialize): shared calloc failed\n";

constexpr size_t kMatrixBytes = 16 * sizeof(float);
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Index of element [row][column] of a matrix stored row by row.
constexpr int at(int row, int column)
{
    return 4 * row + column;
}

void copyMatrix(float *to, const float *from)
{
    memcpy(to, from, kMatrixBytes);
}

// T(x, y, z): the identity with the translation in row 3.
void translation(float x, float y, float z, float out[16])
{
    CAVEIdentityMatrix(out);
    CAVEPreTranslateMatrix(out, x, y, z);
}

// S(1/x, 1/y, 1/z), the scaling that makes the user x, y, z times larger.
// A zero factor would make N singular for good, so it is refused.
bool inverseScaling(const char *function, float x, float y, float z, float out[16])
{
    if (x == 0.0f || y == 0.0f || z == 0.0f) {
        CAVEFPrintf(stderr, "CAVE ERROR (%s): zero scale factor\n", function);
        return false;
    }
    copyMatrix(out, kIdentity);
    out[at(0, 0)] = 1.0f / x;
    out[at(1, 1)] = 1.0f / y;
    out[at(2, 2)] = 1.0f / z;
    return true;
}

// R(axis, angle).  For row vectors it turns points by minus the angle: the
// world turns the opposite way to the user; read row by row it is the
// library's right-handed rotation by minus the angle.  Reports an axis other
// than x, y or z (either case) under the calling function's name.
bool rotation(const char *function, float angle, char axis, float out[16])
{
    if (axis == '\0' || !strchr("xXyYzZ", axis)) {
        CAVEFPrintf(stderr, "CAVE ERROR (%s): illegal axis '%c'\n", function, axis);
        return false;
    }
    CAVEIdentityMatrix(out);
    CAVEPreRotMatrix(out, -angle, axis);
    return true;
}

// The shared items exist from CAVENavInitialize until CAVENavCleanup.
bool initialised()
{
    return CAVENav_mat != nullptr;
}

bool inDisplayProcess()
{
    return CAVEProcessType() == CAVE_DISPLAY_PROCESS;
}

void lockNavigation()
{
    CAVEipcSetLock(CAVEptr, CAVENav_lock);
}

void unlockNavigation()
{
    CAVEipcUnsetLock(CAVEptr, CAVENav_lock);
}

// The application lock always comes first, so that a copy taken under both
// locks never sees half of a group of changes the application made under
// CAVENavLock.
void lockBoth()
{
    CAVEipcSetLock(CAVEptr, CAVENav_applock);
    lockNavigation();
}

void unlockBoth()
{
    unlockNavigation();
    CAVEipcUnsetLock(CAVEptr, CAVENav_applock);
}

// Applies a change to the live N under the navigation lock and marks its
// cached inverse stale; the inverse is recomputed only when a conversion
// needs it.
template <typename Change> void changeNavigation(Change change)
{
    if (!initialised())
        return;
    lockNavigation();
    change(CAVENav_mat);
    *CAVENav_changed = 1;
    unlockNavigation();
}

// N = N . m: a change measured along the room's axes.
void postMultiply(const float m[16])
{
    changeNavigation([m](float *n) { CAVEMatrixApplyLast(n, m); });
}

// N = m . N: a change measured along the world's axes.
void preMultiply(const float m[16])
{
    changeNavigation([m](float *n) { CAVEMatrixApplyFirst(n, m); });
}

// The live N, or its inverse (brought up to date first), under the lock;
// the identity before initialisation.
void copyLive(bool inverse, float out[16])
{
    if (!initialised()) {
        copyMatrix(out, kIdentity);
        return;
    }
    lockNavigation();
    if (inverse && *CAVENav_changed) {
        CAVENavInvertMatrix(CAVENav_mat, CAVENav_invmat);
        *CAVENav_changed = 0;
    }
    copyMatrix(out, inverse ? CAVENav_invmat : CAVENav_mat);
    unlockNavigation();
}

// The N (or inverse) this process converts with: the frame's copy in a
// display process, the live one elsewhere.
void currentMatrix(bool inverse, float out[16])
{
    if (initialised() && inDisplayProcess())
        copyMatrix(out, inverse ? CAVENav_invsavedmat : CAVENav_savedmat);
    else
        copyLive(inverse, out);
}

// out = (p, w) . m for the row vector p: w = 1 for a point, which takes the
// translation, w = 0 for a vector, which sees only the upper-left 3x3.  out
// may be p.
void transformRow(const float p[3], float w, const float m[16], float out[3])
{
    double result[3];
    for (int c = 0; c < 3; c++)
        result[c] = static_cast<double>(p[0]) * m[at(0, c)] + static_cast<double>(p[1]) * m[at(1, c)] +
                    static_cast<double>(p[2]) * m[at(2, c)] + static_cast<double>(w) * m[at(3, c)];
    for (int c = 0; c < 3; c++)
        out[c] = static_cast<float>(result[c]);
}

void convert(const float in[3], float out[3], bool inverse, float w)
{
    if (in == nullptr || out == nullptr)
        return;
    float m[16];
    currentMatrix(inverse, m);
    transformRow(in, w, m, out);
}

// This node's navigation drives the cluster.  Without distribution every
// node is its own master.
bool masterNode()
{
    const CAVE_CONFIG_ST *config = CAVEptr ? CAVEptr->Config : nullptr;
    return config == nullptr || config->Distribution == 0 || config->DistribID == 0;
}

// Frame data comes from another node: a matrix with a non-finite entry
// would leave this node's world unusable for good, so it is refused (said
// once per process) and the node keeps the matrices it has.
bool finiteMatrix(const float m[16])
{
    for (int i = 0; i < 16; i++)
        if (!std::isfinite(m[i])) {
            static bool reported = false;
            if (!reported)
                CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribSaveNavigation): navigation matrix with a "
                                    "non-finite entry refused; the previous one is kept\n");
            reported = true;
            return false;
        }
    return true;
}

// Makes m the matrix drawing uses.  Only the master display process writes
// the saved pair, between frames, while the others wait at the frame
// barrier, so no lock is needed.
void storeSnapshot(const float m[16])
{
    copyMatrix(CAVENav_savedmat, m);
    CAVENavInvertMatrix(CAVENav_savedmat, CAVENav_invsavedmat);
}

template <typename T> void allocateOnce(CAVE_ROOT_ST *root, T *&item, unsigned int count)
{
    if (item == nullptr)
        item = static_cast<T *>(CAVESharedCallocOrTerminate(root, count, sizeof(T), kCallocFailed));
}

void createLockOnce(CAVE_ROOT_ST *root, CAVESema &lock)
{
    if (lock == 0)
        lock = CAVEipcNewLock(root);
}

void freeLock(CAVESema &lock)
{
    CAVEipcFreeLock(CAVEptr, lock);
    lock = 0;
}

// The room's placement, as the tracker builds it: rows 0 to 2 the CAVE
// rotation, row 3 "cavetranslate".
void computeRoomTransform(const CAVE_CONFIG_ST *config)
{
    copyMatrix(CAVETransform, kIdentity);
    if (config != nullptr) {
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                CAVETransform[at(r, c)] = config->CAVERotation[r][c];
        for (int c = 0; c < 3; c++)
            CAVETransform[at(3, c)] = config->CAVETranslation[c];
    }
    CAVENavInvertMatrix(CAVETransform, CAVEInverseTransform);
}

} // namespace

// ---------------------------------------------------------------------------
// Changes

void CAVENavLoadIdentity(void)
{
    if (!initialised())
        return;
    lockNavigation();
    copyMatrix(CAVENav_mat, kIdentity);
    copyMatrix(CAVENav_invmat, kIdentity);
    *CAVENav_changed = 0;
    unlockNavigation();
}

void CAVENavLoadMatrix(const float m[16])
{
    if (m != nullptr)
        changeNavigation([m](float *n) { copyMatrix(n, m); });
}

void CAVENavMultMatrix(const float m[16])
{
    if (m != nullptr)
        postMultiply(m);
}

void CAVENavPreMultMatrix(const float m[16])
{
    if (m != nullptr)
        preMultiply(m);
}

void CAVENavTranslate(float x, float y, float z)
{
    float t[16];
    translation(-x, -y, -z, t);
    postMultiply(t);
}

void CAVENavWorldTranslate(float x, float y, float z)
{
    float t[16];
    translation(-x, -y, -z, t);
    preMultiply(t);
}

void CAVENavRot(float angle, char axis)
{
    float r[16];
    if (!rotation("CAVENavRot", angle, axis, r))
        return;
    // The room's axes are those of the frame the room was placed from: carry
    // N's result back into that frame, turn there, and place it again.
    CAVEMatrixApplyFirst(r, CAVEInverseTransform);
    CAVEMatrixApplyLast(r, CAVETransform);
    postMultiply(r);
}

void CAVENavWorldRot(float angle, char axis)
{
    float r[16];
    if (rotation("CAVENavWorldRot", angle, axis, r))
        preMultiply(r);
}

void CAVENavScale(float x, float y, float z)
{
    float s[16];
    if (inverseScaling("CAVENavScale", x, y, z, s))
        postMultiply(s);
}

void CAVENavWorldScale(float x, float y, float z)
{
    float s[16];
    if (inverseScaling("CAVENavWorldScale", x, y, z, s))
        preMultiply(s);
}

// ---------------------------------------------------------------------------
// Reading

void CAVENavGetMatrix(float m[16])
{
    if (m != nullptr)
        currentMatrix(false, m);
}

void CAVENavGetNextMatrix(float m[16])
{
    if (m != nullptr)
        copyLive(false, m);
}

void CAVENavTransform(void)
{
    if (initialised())
        glMultMatrixf(CAVENav_savedmat);
}

void CAVENavInverseTransform(void)
{
    if (initialised())
        glMultMatrixf(CAVENav_invsavedmat);
}

void CAVENavPrintMatrix(void)
{
    float m[16];
    CAVENavGetMatrix(m);
    for (int r = 0; r < 4; r++)
        CAVEPrintf("[ %.4f %.4f %.4f %.4f ]\n", m[at(r, 0)], m[at(r, 1)], m[at(r, 2)], m[at(r, 3)]);
    CAVEPrintf("\n");
}

// ---------------------------------------------------------------------------
// Conversions

void CAVENavConvertWorldToCAVE(const float in[3], float out[3])
{
    convert(in, out, false, 1.0f);
}

void CAVENavConvertCAVEToWorld(const float in[3], float out[3])
{
    convert(in, out, true, 1.0f);
}

void CAVENavConvertVectorWorldToCAVE(const float in[3], float out[3])
{
    convert(in, out, false, 0.0f);
}

void CAVENavConvertVectorCAVEToWorld(const float in[3], float out[3])
{
    convert(in, out, true, 0.0f);
}

// ---------------------------------------------------------------------------
// Grouping and lifecycle

void CAVENavLock(void)
{
    CAVEipcSetLock(CAVEptr, CAVENav_applock);
}

void CAVENavUnlock(void)
{
    CAVEipcUnsetLock(CAVEptr, CAVENav_applock);
}

void CAVENavInitialize(CAVE_ROOT_ST *root)
{
    if (root == nullptr)
        return;
    allocateOnce(root, CAVENav_mat, 16);
    allocateOnce(root, CAVENav_invmat, 16);
    allocateOnce(root, CAVENav_changed, 1);
    allocateOnce(root, CAVENav_savedmat, 16);
    allocateOnce(root, CAVENav_invsavedmat, 16);
    createLockOnce(root, CAVENav_lock);
    createLockOnce(root, CAVENav_applock);
    CAVENavLoadIdentity();
    storeSnapshot(CAVENav_mat);
    computeRoomTransform(root->Config);
}

void CAVENavSaveTransform(void)
{
    if (!initialised())
        return;
    float live[16];
    lockBoth();
    copyMatrix(live, CAVENav_mat);
    unlockBoth();
    storeSnapshot(live);
}

void CAVENavCleanup(void)
{
    freeLock(CAVENav_lock);
    freeLock(CAVENav_applock);
    // The arena that holds the matrices is removed right after; forgetting
    // them makes every later call a harmless no-op instead of a touch of
    // memory that is gone.
    CAVENav_mat = CAVENav_invmat = CAVENav_savedmat = CAVENav_invsavedmat = nullptr;
    CAVENav_changed = nullptr;
}

int CAVENavInvertMatrix(const float m[16], float out[16])
{
    if (m == nullptr || out == nullptr)
        return 0;
    auto e = [m](int r, int c) { return static_cast<double>(m[at(r, c)]); };
    // Positive and negative products are summed apart and added at the end.
    double positive = e(0, 0) * e(1, 1) * e(2, 2) + e(0, 1) * e(1, 2) * e(2, 0) + e(0, 2) * e(1, 0) * e(2, 1);
    double negative = -e(0, 2) * e(1, 1) * e(2, 0) - e(0, 1) * e(1, 0) * e(2, 2) - e(0, 0) * e(1, 2) * e(2, 1);
    double det = positive + negative;
    if (det == 0.0 || !std::isfinite(det)) {
        copyMatrix(out, kIdentity);
        return 0;
    }
    double inv[4][4] = {};
    inv[0][0] = (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) / det;
    inv[0][1] = (e(0, 2) * e(2, 1) - e(0, 1) * e(2, 2)) / det;
    inv[0][2] = (e(0, 1) * e(1, 2) - e(0, 2) * e(1, 1)) / det;
    inv[1][0] = (e(1, 2) * e(2, 0) - e(1, 0) * e(2, 2)) / det;
    inv[1][1] = (e(0, 0) * e(2, 2) - e(0, 2) * e(2, 0)) / det;
    inv[1][2] = (e(0, 2) * e(1, 0) - e(0, 0) * e(1, 2)) / det;
    inv[2][0] = (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0)) / det;
    inv[2][1] = (e(0, 1) * e(2, 0) - e(0, 0) * e(2, 1)) / det;
    inv[2][2] = (e(0, 0) * e(1, 1) - e(0, 1) * e(1, 0)) / det;
    for (int i = 0; i < 3; i++)
        inv[3][i] = -(e(3, 0) * inv[0][i] + e(3, 1) * inv[1][i] + e(3, 2) * inv[2][i]);
    inv[3][3] = 1.0;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            out[at(r, c)] = static_cast<float>(inv[r][c]);
    return 1;
}

// ---------------------------------------------------------------------------
// Cluster frame data

void CAVEDistribGetNavigation(float *buffer)
{
    if (!initialised() || buffer == nullptr || !masterNode())
        return;
    lockBoth();
    copyMatrix(buffer, CAVENav_mat);
    unlockBoth();
}

void CAVEDistribSaveNavigation(const float *buffer)
{
    if (!initialised() || buffer == nullptr || !finiteMatrix(buffer))
        return;
    if (!masterNode()) {
        // A slave navigates in step with the master: its live N follows too.
        lockBoth();
        copyMatrix(CAVENav_mat, buffer);
        *CAVENav_changed = 1;
        unlockBoth();
    }
    storeSnapshot(buffer);
}
