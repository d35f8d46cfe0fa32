// The framework's text font against the glyphs GLX builds from the same X
// font: every character code of the window's font, of the cursor font and
// of an italic font (glyphs reaching left of their origin, a scalable font
// the image tools' packages bring) draws the same pixels and moves the
// raster position as far.
#include "cave/cave.opengl.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace {

// The suite's window; a run of four glyphs of the largest font fits in it.
constexpr int kPixels = 64;
constexpr int kRunLength = 1;

class TextFont : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::GLSuite::start(); }
    static void TearDownTestSuite() { harness::GLSuite::stop(); }
    void SetUp() override { HARNESS_REQUIRE_GL_CONTEXT(); }
};

struct Drawn {
    std::vector<unsigned char> pixels;
    float advance = 0.0f;
};

// Draws `text` from the lists at `base` (one per character code) at the
// window's lower left and reads the window back.
Drawn drawFromLists(GLuint base, const std::string &text)
{
    glViewport(0, 0, kPixels, kPixels);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, kPixels, 0, kPixels, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glColor3f(1.0f, 1.0f, 1.0f);
    glRasterPos2i(4, 20);
    glListBase(base);
    glCallLists(static_cast<GLsizei>(text.size()), GL_UNSIGNED_BYTE, text.data());
    glListBase(0);
    Drawn drawn;
    GLfloat position[4];
    glGetFloatv(GL_CURRENT_RASTER_POSITION, position);
    drawn.advance = position[0] - 4.0f;
    drawn.pixels.resize(static_cast<size_t>(kPixels) * kPixels);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, kPixels, kPixels, GL_RED, GL_UNSIGNED_BYTE, drawn.pixels.data());
    return drawn;
}

// The driver compiles the empty bitmap GLX gives a glyph without ink (a
// space) into a list that moves nothing and fails the lists called after
// it: such glyphs get a one-pixel bitmap whose only bit is clear, which
// moves by the glyph's width, as the framework's do.
void useClearPixelForBlankGlyphs(const XFontStruct *info, GLuint base, int count)
{
    static const GLubyte kClearPixel[4] = {0, 0, 0, 0};
    for (int code = info->min_char_or_byte2; code < count; code++) {
        const XCharStruct &m = info->per_char ? info->per_char[code - info->min_char_or_byte2] : info->max_bounds;
        if (m.rbearing > m.lbearing && m.ascent + m.descent > 0)
            continue;
        glNewList(base + static_cast<GLuint>(code), GL_COMPILE);
        glBitmap(1, 1, 0.0f, 0.0f, static_cast<GLfloat>(m.width), 0.0f, kClearPixel);
        glEndList();
    }
    while (glGetError() != GL_NO_ERROR) {
    }
}

// Every code of the font but 0, in runs short enough for the window.
std::vector<std::string> runsOfCodes(int highest)
{
    std::vector<std::string> runs;
    for (int first = 1; first <= highest; first += kRunLength) {
        std::string run;
        for (int code = first; code < first + kRunLength && code <= highest; code++)
            run += static_cast<char>(code);
        runs.push_back(run);
    }
    return runs;
}

TEST_F(TextFont, GlyphsAreThoseGLXBuildsFromTheFont)
{
    Display *display = glXGetCurrentDisplay();
    ASSERT_NE(display, nullptr);
    for (const char *font : {"fixed", "cursor", "-adobe-times-medium-i-normal--20-*-*-*-p-*-iso8859-1"}) {
        SCOPED_TRACE(font);
        XFontStruct *info = XLoadQueryFont(display, font);
        if (!info) {
            ADD_FAILURE() << "the server has no font " << font;
            continue;
        }
        const int count = static_cast<int>(info->max_char_or_byte2) + 1;
        const GLuint reference = glGenLists(count);
        glXUseXFont(info->fid, 0, count, static_cast<int>(reference));
        useClearPixelForBlankGlyphs(info, reference, count);
        XFreeFont(display, info);
        CAVELoadTextFont(display, font);
        ASSERT_NE(CAVEXFontListBase, 0u);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        for (const std::string &run : runsOfCodes(count - 1)) {
            const Drawn ours = drawFromLists(CAVEXFontListBase, run);
            const Drawn theirs = drawFromLists(reference, run);
            EXPECT_TRUE(ours.pixels == theirs.pixels && ours.advance == theirs.advance)
                << "codes from " << static_cast<int>(static_cast<unsigned char>(run[0])) << ": advance "
                << ours.advance << " against " << theirs.advance;
        }
        glDeleteLists(reference, count);
    }
    CAVELoadTextFont(display, nullptr);
}

} // namespace
