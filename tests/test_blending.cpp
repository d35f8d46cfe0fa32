// The slices' blending modes, with and without the blending extensions.
#include "app/viewer.h"
#include "gl/glextensions.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

namespace {

// The tests write the global blending, call applySliceBlending and read the resulting state back
// from OpenGL. The context is started once for the suite, so the equation one test leaves, such as
// GL_MAX after mode 3, is still set when the next begins. Extension entry points are loaded from
// the driver's own list before each test, and a test may reload them from a shorter list to play a
// lesser driver.
class SliceBlending : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::GLSuite::start(); }
    static void TearDownTestSuite() { harness::GLSuite::stop(); }
    void SetUp() override
    {
        HARNESS_REQUIRE_GL_CONTEXT();
        loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
    }
    void TearDown() override
    {
        // The mode and the entry points are globals, so a test's reduced extension list would
        // otherwise outlive it.
        blending = 0;
        loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
    }

    static GLint state(GLenum name)
    {
        GLint value = 0;
        glGetIntegerv(name, &value);
        return value;
    }
};

TEST_F(SliceBlending, EachModeSetsItsFunctionAndEquation)
{
    // Without both extensions modes 2 and 3 fall back to mode 1, and their rows below would not
    // hold.
    ASSERT_TRUE(GL_EXT_blend_color_supported && GL_EXT_blend_minmax_supported) << "this driver offers both";
    struct Case {
        int mode;
        GLint source, destination, equation;
    } cases[] = {
        {0, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_FUNC_ADD},
        {1, GL_SRC_ALPHA, GL_ONE, GL_FUNC_ADD},
        {2, GL_CONSTANT_ALPHA, GL_ONE, GL_FUNC_ADD},
        {3, GL_SRC_ALPHA, GL_ONE, GL_MAX},
    };
    for (const Case &c : cases) {
        blending = c.mode;
        applySliceBlending();
        EXPECT_EQ(state(GL_BLEND_SRC_RGB), c.source) << "mode " << c.mode;
        EXPECT_EQ(state(GL_BLEND_DST_RGB), c.destination) << "mode " << c.mode;
        EXPECT_EQ(state(GL_BLEND_EQUATION_RGB), c.equation) << "mode " << c.mode;
        EXPECT_TRUE(glIsEnabled(GL_BLEND));
    }
    // The blend colour is context state that outlasts a change of function, so it can be read
    // after the loop; the expected alpha is 3/80 = 0.0375.
    GLfloat colour[4];
    glGetFloatv(GL_BLEND_COLOR, colour);
    EXPECT_FLOAT_EQ(colour[3], (1.0f / 80.0f) * 3.0f);
}

// Without their extension modes 2 and 3 blend as mode 1, and the missing
// entry points (left null) are never called.
TEST_F(SliceBlending, ModesWithoutTheirExtensionBlendAdditively)
{
    // A driver without the extension never had another equation than add.
    glBlendEquation(GL_FUNC_ADD);
    loadExtensions("GL_EXT_texture3D");
    ASSERT_EQ(glext::glBlendColorEXT, nullptr);
    ASSERT_EQ(glext::glBlendEquationEXT, nullptr);
    for (int mode : {2, 3}) {
        blending = mode;
        applySliceBlending();
        EXPECT_EQ(state(GL_BLEND_SRC_RGB), GL_SRC_ALPHA) << "mode " << mode;
        EXPECT_EQ(state(GL_BLEND_DST_RGB), GL_ONE) << "mode " << mode;
        EXPECT_EQ(state(GL_BLEND_EQUATION_RGB), GL_FUNC_ADD) << "mode " << mode;
    }
    // OpenGL keeps an error flag until it is read, so one check covers both modes.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
