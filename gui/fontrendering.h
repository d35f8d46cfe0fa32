// Text in the overlay: GLUT's 8 by 13 bitmap font.  GLUT must have been
// initialised (glutInit) by the program before the first call.
#pragma once

// Formats the arguments printf-style (at most 1023 characters, the rest is
// cut), sets the raster position to (x, y) in the current matrices and draws
// the characters.  Nothing happens for a null format.
void drawText(int x, int y, const char *format, ...) __attribute__((format(printf, 3, 4)));
