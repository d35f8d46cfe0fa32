/* A display process's X connection seen from outside, for the window
 * tests.  argv[1] says what it does:
 *   xerror  opens the connection, maps a window id that does not exist,
 *           then prints "still running" and returns 0
 *   window  opens a 64 by 64 window and swaps it and reads its events
 *           until the X server goes away (or 20 seconds have passed, then
 *           returns 0)
 *   text    opens a 64 by 32 window, draws an empty text and "MW" with the
 *           list base set to 7, prints whether the font was loaded and, for
 *           each text, the list base afterwards and whether any pixel was
 *           lit, and ends like a display process, without exit handlers */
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
    XMapWindow(CAVEXDisplay(), MISSING_WINDOW);
    XSync(CAVEXDisplay(), False);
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

/* Whether any pixel of the text window's back buffer is not black. */
static int anyPixelLit(void)
{
    static unsigned char rgb[TEXT_WIDTH * TEXT_HEIGHT * 3];
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, TEXT_WIDTH, TEXT_HEIGHT, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    for (size_t i = 0; i < sizeof rgb; i++)
        if (rgb[i])
            return 1;
    return 0;
}

static void drawTexts(void)
{
    static const char *const texts[] = {"", "MW"};
    openWindow(TEXT_WIDTH, TEXT_HEIGHT);
    CAVEPrintf("font %s\n", CAVEXFontListBase ? "loaded" : "missing");
    for (int i = 0; i < 2; i++) {
        GLint base = -1;
        glClear(GL_COLOR_BUFFER_BIT);
        glColor3f(1.0f, 1.0f, 1.0f);
        glRasterPos2f(-0.9f, -0.5f);
        glListBase(7);
        CAVEDrawText(texts[i]);
        glGetIntegerv(GL_LIST_BASE, &base);
        CAVEPrintf("\"%s\": list base %d, %s\n", texts[i], base, anyPixelLit() ? "lit" : "dark");
    }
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
