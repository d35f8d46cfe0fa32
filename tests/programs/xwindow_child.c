/* A display process's X connection seen from outside, for the window
 * tests.  argv[1] says what it does:
 *   xerror  opens the connection, maps a window id that does not exist
 *           five times, then prints "still running" and returns 0
 *   window  opens a 64 by 64 window and swaps it and reads its events
 *           until the X server goes away (or 20 seconds have passed, then
 *           returns 0)
 *   text    opens a 64 by 32 window and draws texts with the list base set
 *           to 7: with the window's font an empty text, "MW", "M W", a space
 *           and byte 255, then with the "cursor" font (codes 0 to 153) bytes
 *           153 and 154.
 *           Beside each font the application owns a display list that fills
 *           the window red, named by the code after the font's highest.  It
 *           prints whether the font was loaded and the GL error then
 *           pending, and for each text the list base afterwards, whether any
 *           pixel was lit by the text, whether the application's list was
 *           called and, with the window's font, how far the raster position
 *           moved; it ends like a
 *           display process, without exit handlers */
#include "cave/cave.opengl.h"
#include "cave/cave.pipes.h"

#include <GL/gl.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

/* An id in the range of the server's last client slot, which no window of
 * a freshly started server holds. */
#define MISSING_WINDOW 0x1fe00abcUL

static int mapMissingWindow(void)
{
    CAVEGetScreenWidth(); /* opens the connection */
    for (int i = 0; i < 5; i++) {
        XMapWindow(CAVEXDisplay(), MISSING_WINDOW);
        XSync(CAVEXDisplay(), False);
    }
    CAVEPrintf("still running\n");
    return 0;
}

/* A windowed pipe of the front wall in the screen's lower left corner. */
static void openWindow(int width, int height)
{
    static CAVE_CHANNEL_ST channel;
    CAVE_PIPE_ST pipe;
    memset(&pipe, 0, sizeof pipe);
    channel.Wall = CAVE_FRONT_WALL;
    pipe.NumChannels = 1;
    pipe.Channels = &channel;
    pipe.Width = width;
    pipe.Height = height;
    pipe.Window = 1;
    CAVECreateWindow(&pipe, 0);
}

static int runWindow(void)
{
    openWindow(64, 64);
    CAVEPrintf("window open\n");
    for (int frame = 0; frame < 2000; frame++) {
        CAVEOpenGLSwapBuffers();
        CAVECheckXEvents();
        usleep(10000);
    }
    CAVECloseWindow();
    return 0;
}

#define TEXT_WIDTH 64
#define TEXT_HEIGHT 32

/* What the text window's back buffer shows: text is drawn white, the
 * application's list red. */
static void describePicture(int *lit, int *red)
{
    static unsigned char rgb[TEXT_WIDTH * TEXT_HEIGHT * 3];
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, TEXT_WIDTH, TEXT_HEIGHT, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    *lit = *red = 0;
    for (size_t i = 0; i < sizeof rgb; i += 3) {
        if (rgb[i] && !rgb[i + 1] && !rgb[i + 2])
            *red = 1;
        else if (rgb[i] || rgb[i + 1] || rgb[i + 2])
            *lit = 1;
    }
}

/* The application's own display list at the given name: a red rectangle
 * over the whole window. */
static void defineApplicationList(GLuint list)
{
    glNewList(list, GL_COMPILE);
    glColor3f(1.0f, 0.0f, 0.0f);
    glRectf(-1.0f, -1.0f, 1.0f, 1.0f);
    glEndList();
}

struct Text {
    const char *name, *bytes;
    int measured; /* print how far the raster position moved */
};

/* How far the raster position moved along x, in pixels. */
static int rasterAdvance(const GLfloat before[4])
{
    GLfloat after[4];
    glGetFloatv(GL_CURRENT_RASTER_POSITION, after);
    return (int)(after[0] - before[0] + 0.5f);
}

static void drawText(const struct Text *text)
{
    GLint base = -1;
    GLfloat start[4];
    int lit, red;
    /* Depth as well: the window tests depth, and a picture drawn before
     * would hide the next one at the same depth. */
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glColor3f(1.0f, 1.0f, 1.0f);
    glRasterPos2f(-0.9f, -0.5f);
    glGetFloatv(GL_CURRENT_RASTER_POSITION, start);
    glListBase(7);
    CAVEDrawText(text->bytes);
    glGetIntegerv(GL_LIST_BASE, &base);
    int advance = rasterAdvance(start);
    describePicture(&lit, &red);
    CAVEPrintf("%s: list base %d, %s%s", text->name, base, lit ? "lit" : "dark",
               red ? ", application list called" : "");
    if (text->measured)
        CAVEPrintf(", moved %d", advance);
    CAVEPrintf("\n");
}

/* Draws the texts with the current font while the application owns the
 * list named by the code after the font's highest. */
static void drawTextsOfFont(int highestCode, const struct Text *texts, int n)
{
    GLuint list = CAVEXFontListBase + (GLuint)highestCode + 1;
    defineApplicationList(list);
    for (int i = 0; i < n; i++)
        drawText(&texts[i]);
    glDeleteLists(list, 1);
}

static void drawTexts(void)
{
    static const struct Text fixedTexts[] = {
        {"empty", "", 1}, {"MW", "MW", 1}, {"M W", "M W", 1}, {"space", " ", 1}, {"byte 255", "\xff", 0}};
    static const struct Text cursorTexts[] = {{"bytes 153 154", "\x99\x9a", 0}, {"byte 154", "\x9a", 0}};
    openWindow(TEXT_WIDTH, TEXT_HEIGHT);
    CAVEPrintf("font %s, GL error 0x%x\n", CAVEXFontListBase ? "loaded" : "missing", glGetError());
    drawTextsOfFont(255, fixedTexts, 5);
    CAVELoadTextFont(CAVEXDisplay(), "cursor");
    CAVEPrintf("cursor font %s\n", CAVEXFontListBase ? "loaded" : "missing");
    drawTextsOfFont(153, cursorTexts, 2);
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "xerror") == 0)
        return mapMissingWindow();
    if (strcmp(mode, "window") == 0)
        return runWindow();
    if (strcmp(mode, "text") == 0) {
        drawTexts();
        CAVETerminate(0);
    }
    CAVEFPrintf(stderr, "usage: xwindow_child xerror|window|text\n");
    return 2;
}
