// The bitmap text font of the display process's window: an X font's glyphs
// compiled into GL display lists, and CAVEDrawText drawing from them.
#include "cave/cave.opengl.h"
#include "cave/cave.xstate.h"

#include <GL/gl.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstddef>
#include <vector>

using cavex::windowState;

namespace {

// Metrics of one character of a single-byte font; fonts without per-char
// metrics give every character the largest.
const XCharStruct &charMetrics(const XFontStruct *info, int code)
{
    if (!info->per_char || code < static_cast<int>(info->min_char_or_byte2))
        return info->max_bounds;
    return info->per_char[code - info->min_char_or_byte2];
}

// A glyph's bitmap as glBitmap takes it: rows bottom up, each padded to
// whole bytes, leftmost pixel in the high bit.
std::vector<GLubyte> glyphBitmap(XImage *strip, int left, int baseline, const XCharStruct &metrics)
{
    const int width = metrics.rbearing - metrics.lbearing, height = metrics.ascent + metrics.descent;
    const int rowBytes = (width + 7) / 8;
    std::vector<GLubyte> bits(static_cast<size_t>(rowBytes) * height, 0);
    for (int row = 0; row < height; row++) {
        const int y = baseline + metrics.descent - 1 - row;
        for (int column = 0; column < width; column++)
            if (XGetPixel(strip, left + metrics.lbearing + column, y))
                bits[static_cast<size_t>(row) * rowBytes + column / 8] |= static_cast<GLubyte>(0x80 >> (column % 8));
    }
    return bits;
}

// A character without ink (the space, above all) must still move the raster
// position by its width.  The software driver compiles an empty bitmap into
// a list that moves nothing, and reports running out of memory: such a
// glyph gets a one-pixel bitmap whose only bit is clear, which draws
// nothing and moves by the width.
void compileGlyph(GLuint list, XImage *strip, int left, int baseline, const XCharStruct &metrics)
{
    static const GLubyte kClearPixel[4] = {0, 0, 0, 0};
    const bool blank = metrics.rbearing <= metrics.lbearing || metrics.ascent + metrics.descent <= 0;
    glNewList(list, GL_COMPILE);
    if (blank) {
        glBitmap(1, 1, 0.0f, 0.0f, static_cast<GLfloat>(metrics.width), 0.0f, kClearPixel);
    } else {
        const std::vector<GLubyte> bits = glyphBitmap(strip, left, baseline, metrics);
        // The raster position is the baseline row, which X counts to the
        // descent: a glyph resting on the baseline starts one row above it.
        glBitmap(metrics.rbearing - metrics.lbearing, metrics.ascent + metrics.descent,
                 static_cast<GLfloat>(-metrics.lbearing), static_cast<GLfloat>(metrics.descent - 1),
                 static_cast<GLfloat>(metrics.width), 0.0f, bits.data());
    }
    glEndList();
}

// Builds the lists base .. base + count - 1 from the font's glyphs.  Every
// glyph is drawn into one bitmap, 16 to a row, and read back with a single
// request: fetching them one by one costs a round trip to the server per
// glyph, which made opening a window tens of milliseconds slower.
bool buildGlyphLists(Display *display, const XFontStruct *info, GLuint base, int count)
{
    constexpr int kColumns = 16;
    const int cellWidth = std::max(1, info->max_bounds.rbearing - info->min_bounds.lbearing);
    const int cellHeight = std::max(1, info->max_bounds.ascent + info->max_bounds.descent);
    const int rows = (count + kColumns - 1) / kColumns;
    const unsigned stripWidth = static_cast<unsigned>(kColumns * cellWidth);
    const unsigned stripHeight = static_cast<unsigned>(rows * cellHeight);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), stripWidth, stripHeight, 1);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, pixmap, gc, 0, 0, stripWidth, stripHeight);
    XSetForeground(display, gc, 1);
    XSetFont(display, gc, info->fid);
    // A glyph's origin in its cell: its leftmost ink falls on the cell's edge
    // for the font's furthest-reaching glyph.
    auto left = [&](int code) { return (code % kColumns) * cellWidth - info->min_bounds.lbearing; };
    auto baseline = [&](int code) { return (code / kColumns) * cellHeight + info->max_bounds.ascent; };
    for (int code = 0; code < count; code++) {
        const char character = static_cast<char>(code);
        XDrawString(display, pixmap, gc, left(code), baseline(code), &character, 1);
    }
    XImage *strip = XGetImage(display, pixmap, 0, 0, stripWidth, stripHeight, 1, XYPixmap);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    if (!strip)
        return false;
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_LSB_FIRST, GL_FALSE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);
    for (int code = 0; code < count; code++)
        compileGlyph(base + static_cast<GLuint>(code), strip, left(code), baseline(code), charMetrics(info, code));
    glPopClientAttrib();
    XDestroyImage(strip);
    return true;
}

} // namespace

// A font loaded before gives its lists back.
void CAVELoadTextFont(Display *display, const char *font)
{
    if (CAVEXFontListBase)
        glDeleteLists(CAVEXFontListBase, windowState.FontCodes);
    CAVEXFontListBase = 0;
    windowState.FontCodes = 0;
    if (!display || !font)
        return;
    XFontStruct *info = XLoadQueryFont(display, font);
    if (!info)
        return;
    // Display lists are built for single-byte character codes only, one for
    // every code up to the highest, that one included.
    if (info->min_byte1 == 0 && info->max_byte1 == 0) {
        int count = static_cast<int>(info->max_char_or_byte2) + 1;
        GLuint base = glGenLists(count);
        if (base && buildGlyphLists(display, info, base, count)) {
            CAVEXFontListBase = base;
            windowState.FontCodes = count;
        } else if (base) {
            glDeleteLists(base, count);
        }
    }
    XFreeFont(display, info);
}

// Bytes beyond the font's highest code are skipped: the lists their codes
// would name are not the font's and may be the application's.  Runs of the
// others are called at once.
void CAVEDrawText(const char *text)
{
    if (!CAVEXFontListBase || !text)
        return;
    auto inFont = [](unsigned char code) { return code < windowState.FontCodes; };
    glPushAttrib(GL_LIST_BIT);
    glListBase(CAVEXFontListBase);
    for (auto *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        size_t run = 0;
        while (p[run] && inFont(p[run]))
            run++;
        if (run > 0)
            glCallLists(static_cast<GLsizei>(run), GL_UNSIGNED_BYTE, p);
        p += run;
        while (*p && !inFont(*p))
            p++;
    }
    glPopAttrib();
}
