/*
 * Runs a start-up without the framework, from opening a window to a marker file on disk. The
 * marker is written last, after the first picture is finished, and a failure at an earlier step
 * returns 1 without writing it.
 */
#include "bench/common/plainstart.h"

#include "harness/glcontext.h"

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

void drawMiddleSlice()
{
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_3D);
    glBegin(GL_QUADS);
    // The third coordinate stays 0.5 at each corner, halfway through the volume's depth, while the
    // quad fills the window under the default matrices.
    glTexCoord3f(0.0f, 0.0f, 0.5f);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord3f(1.0f, 0.0f, 0.5f);
    glVertex2f(1.0f, -1.0f);
    glTexCoord3f(1.0f, 1.0f, 0.5f);
    glVertex2f(1.0f, 1.0f);
    glTexCoord3f(0.0f, 1.0f, 0.5f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
}

bool writeMarker(const char *path)
{
    FILE *marker = fopen(path, "wb");
    const bool written = marker && fputc('1', marker) != EOF;
    // The byte may sit in the buffer until fclose, so its result counts too. Closing comes first
    // in the expression so that a failed write still closes the file.
    return (marker ? fclose(marker) == 0 : false) && written;
}

} // namespace

int runPlainStart(const char *marker, const std::function<bool()> &load)
{
    const char *display = getenv("DISPLAY");
    harness::GLContext window(display ? display : "", kPlainStartWindowSize, kPlainStartWindowSize);
    if (!window.current()) {
        fprintf(stderr, "No GL window: %s\n", window.error().c_str());
        return 1;
    }
    if (!load())
        return 1;
    drawMiddleSlice();
    window.swap();
    glFinish(); // as the framework's glXWaitGL after its swap
    if (!writeMarker(marker)) {
        fprintf(stderr, "Cannot write the marker %s\n", marker);
        return 1;
    }
    return 0;
}

} // namespace bench
