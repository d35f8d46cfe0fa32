/* A scene fixed in the room: a grid on the floor and a cube with coloured
 * faces hanging in front of the front wall, drawn on every wall and for
 * every eye the room is configured with.  "f" prints the frame rate;
 * Escape ends the program.
 *
 *   room_scene [SECONDS [FRAME_MS]]
 * With SECONDS the program measures instead: it lets the framework warm up
 * for half a second after the first frame, counts the frames drawn in that many seconds, prints
 * "N frames in S s: F frames per second" and ends.  With FRAME_MS every
 * frame lasts at least that many milliseconds more, spent asleep, as a
 * display's refresh paces the frames of a real room: on a machine with few
 * processors it lets several programs run side by side without taking the
 * processors from each other.
 *
 * Lengths are in the room's configured units; the default room is 10 feet
 * wide with its floor at y = 0 and its front wall at z = -5. */
#include "cave/cave.h"

#include <GL/gl.h>
#include <stdlib.h>

/* Cube: centre and side, in room coordinates. */
static const float cubeCentre[3] = {1.5f, 5.5f, -3.0f};
static const float cubeSide = 2.0f;

/* Face colours: +z red, -z green, -x blue, +x yellow, +y magenta, -y cyan. */
static const float faceColour[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
/* Corners of each face, counter-clockwise seen from outside, on a unit cube. */
static const float faceCorner[6][4][3] = {
    {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}},
    {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}},
    {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}},
    {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},
    {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},
    {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}},
};

static void drawFloorGrid(void)
{
    glColor3f(0.6f, 0.6f, 0.6f);
    glBegin(GL_LINES);
    for (int i = -5; i <= 5; i++) {
        glVertex3f((float)i, 0.0f, -5.0f);
        glVertex3f((float)i, 0.0f, 5.0f);
        glVertex3f(-5.0f, 0.0f, (float)i);
        glVertex3f(5.0f, 0.0f, (float)i);
    }
    glEnd();
}

static void drawCube(void)
{
    glPushMatrix();
    glTranslatef(cubeCentre[0], cubeCentre[1], cubeCentre[2]);
    glScalef(cubeSide / 2, cubeSide / 2, cubeSide / 2);
    glBegin(GL_QUADS);
    for (int face = 0; face < 6; face++) {
        glColor3fv(faceColour[face]);
        for (int corner = 0; corner < 4; corner++)
            glVertex3fv(faceCorner[face][corner]);
    }
    glEnd();
    glPopMatrix();
}

/* The floor and a convex cube above it need no depth buffer: drawn floor
 * first, with the cube's back faces culled, the picture is right from every
 * eye above the floor.  Leaving the depth buffer alone keeps a software
 * renderer at the speed of a bare clear and swap. */
static void drawRoom(void)
{
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    drawFloorGrid();
    glEnable(GL_CULL_FACE);
    drawCube();
    glDisable(GL_CULL_FACE);
}

static int frameMicroseconds; /* sleep per frame, 0 for none */

static void paceFrame(void)
{
    CAVEUSleep(frameMicroseconds);
}

/* Measuring starts half a second after the first frame: a cluster node's
 * frames begin only once every node has joined, which can take a second
 * or more after CAVEInit.  (CAVESleep drops fractions of a second.) */
static void warmUp(void)
{
    while (CAVEGetFrameNumber() < 1)
        CAVEUSleep(1000);
    CAVEUSleep(500000);
}

static void measureFrameRate(float seconds)
{
    warmUp();
    int firstFrame = CAVEGetFrameNumber();
    float start = CAVEGetTime();
    CAVESleep(seconds);
    int frames = CAVEGetFrameNumber() - firstFrame;
    float elapsed = CAVEGetTime() - start;
    CAVEPrintf("%d frames in %.2f s: %.1f frames per second\n", frames, elapsed, frames / elapsed);
}

static void runUntilEscape(void)
{
    while (!CAVEgetbutton(ESCKEY)) {
        if (CAVEgetbutton(FKEY)) {
            CAVEPrintf("%.1f frames per second\n", *CAVEFramesPerSecond);
            while (CAVEgetbutton(FKEY) && !CAVEgetbutton(ESCKEY))
                CAVEUSleep(10000);
        }
        CAVEUSleep(10000);
    }
}

int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, NULL);
    float seconds = argc > 1 ? (float)atof(argv[1]) : 0.0f;
    frameMicroseconds = argc > 2 ? (int)(atof(argv[2]) * 1000.0) : 0;
    CAVEDisplay(drawRoom, 0);
    if (frameMicroseconds > 0)
        CAVEFrameFunction(paceFrame, 0);
    CAVEInit();
    if (seconds > 0.0f)
        measureFrameRate(seconds);
    else
        runUntilEscape();
    CAVEExit();
    return 0;
}
