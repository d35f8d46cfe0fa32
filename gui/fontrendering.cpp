/*
 * Formats text into a local buffer and draws it character by character with GLUT.
 */
#include "gui/fontrendering.h"

#include <GL/glut.h>

#include <cstdarg>
#include <cstdio>

void drawText(int x, int y, const char *format, ...)
{
    if (!format)
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // OpenGL latches the current colour here, so callers must set it before drawing text.
    glRasterPos2i(x, y);
    for (const char *c = buffer; *c; c++)
        glutBitmapCharacter(GLUT_BITMAP_8_BY_13, static_cast<unsigned char>(*c));
}
