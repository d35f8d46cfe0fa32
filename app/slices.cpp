// The slice stack and the cutting of each slice to the volume box.
#include "app/slices.h"

#include <GL/gl.h>

#include <cmath>

namespace {

constexpr double kRadiansPerDegree = M_PI / 180.0;

// The square of a slice, counter-clockwise seen from +z.
const float kSquare[4][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};

// Keeps the part of a convex polygon where a·x + b·y + c >= 0.
int clipToHalfPlane(const float in[][2], int n, double a, double b, double c, float out[][2])
{
    // Walks the edges p to q, wrapping from the last corner to the first, so the corner order is
    // kept. A convex polygon gains at most one corner per call, so out needs room for n + 1. It
    // must not be the same array as in, whose corners are still being read.
    int count = 0;
    for (int i = 0; i < n; i++) {
        const float *p = in[i], *q = in[(i + 1) % n];
        double dp = a * p[0] + b * p[1] + c, dq = a * q[0] + b * q[1] + c;
        if (dp >= 0.0) {
            out[count][0] = p[0];
            out[count][1] = p[1];
            count++;
        }
        // The signs differ here, so dp - dq cannot be zero: dp = 1 and dq = -3 give t = 0.25, a
        // quarter of the way to q. When dp is 0 and dq negative, p is written twice, which adds no
        // area.
        if ((dp >= 0.0) != (dq >= 0.0)) {
            double t = dp / (dp - dq);
            out[count][0] = static_cast<float>(p[0] + t * (q[0] - p[0]));
            out[count][1] = static_cast<float>(p[1] + t * (q[1] - p[1]));
            count++;
        }
    }
    return count;
}

// Depth of slice i of a stack, from -1 (far) to +1 (near), computed in
// double precision.
float sliceDepth(int i, int slices)
{
    // Five slices lie at -1, -0.5, 0, 0.5 and 1. A single slice lies at -1, which also avoids a
    // division by zero.
    return static_cast<float>(slices > 1 ? 2.0 * i / (slices - 1) - 1.0 : -1.0);
}

void drawCorners(const float corners[][2], int n, GLenum primitive)
{
    glBegin(primitive);
    for (int i = 0; i < n; i++)
        glVertex3f(corners[i][0], corners[i][1], 0.0f);
    glEnd();
}

} // namespace

namespace {

const GLenum kCoordinates[3] = {GL_S, GL_T, GL_R};
const GLenum kGeneration[3] = {GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R};

} // namespace

void EnableRoomTextureCoordinates()
{
    // OpenGL transforms an eye plane by the inverse of the modelview current at the glTexGenfv
    // call, so the view's matrix must be in place before this runs.
    static const GLfloat kPlanes[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    for (int k = 0; k < 3; k++) {
        glTexGeni(kCoordinates[k], GL_TEXTURE_GEN_MODE, GL_EYE_LINEAR);
        glTexGenfv(kCoordinates[k], GL_EYE_PLANE, kPlanes[k]);
        glEnable(kGeneration[k]);
    }
}

void DisableRoomTextureCoordinates()
{
    for (GLenum generation : kGeneration)
        glDisable(generation);
}

void SliceTextureMapping(const float scale[3], float rotX, float rotY, float mapping[3][3])
{
    // The turn must equal the scale and rotations in LoadSliceTextureMatrix, or slices would be
    // cut along a different box from the one the texture is read through.
    double cx = std::cos(-rotX * kRadiansPerDegree), sx = std::sin(-rotX * kRadiansPerDegree);
    double cy = std::cos(-rotY * kRadiansPerDegree), sy = std::sin(-rotY * kRadiansPerDegree);
    // Rx(-rotX) · Ry(-rotY), then each row scaled.
    const double turn[3][3] = {{cy, 0.0, sy}, {sx * sy, cx, -sx * cy}, {-cx * sy, sx, cx * cy}};
    for (int row = 0; row < 3; row++)
        for (int column = 0; column < 3; column++)
            mapping[row][column] = static_cast<float>(scale[row] * turn[row][column]);
}

void LoadSliceTextureMatrix(const float scale[3], float rotX, float rotY, const float centre[3])
{
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    // The last call acts on a point first: subtract the centre, turn about y, then x, scale, and
    // add 0.5, so the volume's centre reads the middle of the texture.
    glTranslatef(0.5f, 0.5f, 0.5f);
    glScalef(scale[0], scale[1], scale[2]);
    glRotatef(-rotX, 1.0f, 0.0f, 0.0f);
    glRotatef(-rotY, 0.0f, 1.0f, 0.0f);
    glTranslatef(-centre[0], -centre[1], -centre[2]);
    glMatrixMode(GL_MODELVIEW);
}

int SliceOutline(const float mapping[3][3], float z, float corners[kMaxSliceCorners][2], const TextureBox &box)
{
    float a[kMaxSliceCorners][2], b[kMaxSliceCorners][2];
    int n = 4;
    for (int i = 0; i < n; i++) {
        a[i][0] = kSquare[i][0];
        a[i][1] = kSquare[i][1];
    }
    // Each texture coordinate t = m·(x, y, z) + 0.5 must stay within
    // [low, high]: m·(x, y, z) + 0.5 - low >= 0 and high - 0.5 - m·(x, y, z) >= 0.
    for (int k = 0; k < 3 && n > 0; k++) {
        // At a fixed z each bound is a half-plane in x and y. With the row (1, 0, 0) and bounds 0
        // and 1, the two clips keep x from -0.5 to 0.5. Clipping a into b and back leaves the
        // result in a.
        double mx = mapping[k][0], my = mapping[k][1], offset = mapping[k][2] * static_cast<double>(z);
        n = clipToHalfPlane(a, n, mx, my, offset + 0.5 - box.low[k], b);
        n = clipToHalfPlane(b, n, -mx, -my, box.high[k] - 0.5 - offset, a);
    }
    for (int i = 0; i < n; i++) {
        corners[i][0] = a[i][0];
        corners[i][1] = a[i][1];
    }
    return n;
}

double SliceStackFill(const float mapping[3][3], int slices, const TextureBox &box)
{
    // The shoelace sum is positive for counter-clockwise corners. An uncut square has area 4,
    // hence the divisor.
    double filled = 0.0;
    for (int i = 0; i < slices; i++) {
        float corners[kMaxSliceCorners][2];
        int n = SliceOutline(mapping, sliceDepth(i, slices), corners, box);
        for (int k = 0; k < n; k++)
            filled += 0.5 * (corners[k][0] * corners[(k + 1) % n][1] - corners[(k + 1) % n][0] * corners[k][1]);
    }
    return slices > 0 ? filled / (4.0 * slices) : 0.0;
}

void DrawSliceStack(int slices, const float (*mapping)[3], const TextureBox &box)
{
    for (int i = 0; i < slices; i++) {
        glPushMatrix();
        float z = sliceDepth(i, slices);
        glTranslatef(0.0f, 0.0f, z);
        if (mapping) {
            float corners[kMaxSliceCorners][2];
            int n = SliceOutline(mapping, z, corners, box);
            if (n >= 3)
                drawCorners(corners, n, GL_POLYGON);
        } else {
            drawCorners(kSquare, 4, GL_QUADS);
        }
        glPopMatrix();
    }
}
