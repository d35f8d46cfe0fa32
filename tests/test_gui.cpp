// The widget toolkit and the panel: hit and hover zones, radio groups,
// labels, the panel's layout, and what drawing the panel, alone or in the
// viewer's frame, leaves in OpenGL.
#include "app/timerGLUT.h"
#include "app/viewer.h"
#include "data/image3D.h"
#include "gl/glextensions.h"
#include "gui/button.h"
#include "gui/checkbox.h"
#include "gui/label.h"
#include "gui/mygui.h"
#include "gui/radiobutton.h"
#include "gui/radiogroup.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ids passed to the click callbacks, in order.
std::vector<int> clicks;
void recordClick(int id) { clicks.push_back(id); }

// A pointer position relative to a widget, whether it clicks the widget and
// whether it highlights it.
struct ZoneCase {
    int dx, dy;
    bool clicks, hovers;
};

void expectZones(CWidget &widget, const std::vector<ZoneCase> &cases, const std::string &what)
{
    widget.OnClick(recordClick);
    for (const ZoneCase &c : cases) {
        clicks.clear();
        widget.Mouse(0, 0, widget.x + c.dx, widget.y + c.dy);
        EXPECT_EQ(clicks.size(), c.clicks ? 1u : 0u) << what << " at (" << c.dx << ", " << c.dy << ")";
        widget.MousePassiveMotion(widget.x + c.dx, widget.y + c.dy);
        EXPECT_EQ(widget.hover, c.hovers ? 1 : 0) << what << " at (" << c.dx << ", " << c.dy << ")";
    }
}

TEST(Widgets, ButtonClickZoneIsOneUnitTallerThanItsHoverZone)
{
    CButton ok(3, "OK");
    ok.x = 100;
    ok.y = 50;
    EXPECT_EQ(ok.Width(), 22);
    expectZones(ok,
                {{0, 0, true, true},
                 {21, 16, true, true},
                 {21, 17, true, false},
                 {22, 0, false, false},
                 {-1, 0, false, false},
                 {0, -1, false, false},
                 {0, 18, false, false},
                 {-100000, 2000000000, false, false}},
                "button OK");

    // Only a press of the left button clicks.
    clicks.clear();
    ok.Mouse(0, 1, 105, 55);
    ok.Mouse(2, 0, 105, 55);
    EXPECT_TRUE(clicks.empty());
    ok.Mouse(0, 0, 105, 55);
    EXPECT_EQ(clicks, std::vector<int>{3});
}

TEST(Widgets, CheckboxTogglesInItsZone)
{
    CCheckbox grid(4, "Grid");
    grid.x = 10;
    grid.y = 20;
    EXPECT_TRUE(grid.IsSelected()) << "a new check box is checked";
    expectZones(grid,
                {{0, 0, true, true},
                 {53, 16, true, true},
                 {54, 0, false, false},
                 {0, 17, false, false},
                 {-1, 5, false, false}},
                "check box Grid");
    // Two clicks in the table: checked again.
    EXPECT_TRUE(grid.checked);

    clicks.clear();
    grid.Mouse(0, 0, 15, 25);
    EXPECT_FALSE(grid.IsSelected());
    EXPECT_EQ(clicks, std::vector<int>{4});
    grid.Mouse(0, 1, 15, 25);
    EXPECT_FALSE(grid.IsSelected()) << "a release does not toggle";
}

TEST(Widgets, RadioButtonZoneMatchesTheCheckbox)
{
    CRadioButton solid(5, "Grid", nullptr);
    solid.x = -30;
    solid.y = 0;
    expectZones(solid, {{0, 0, true, true}, {53, 16, true, true}, {54, 0, false, false}, {0, 17, false, false}},
                "radio button Grid");
    EXPECT_TRUE(solid.IsSelected()) << "a click keeps a selected button selected";
}

TEST(Widgets, RadioGroupKeepsOneMemberSelected)
{
    CRadioGroup group(3);
    CRadioButton a(1, "a", &group), b(2, "b", &group), c(3, "c", &group);
    for (CRadioButton *button : {&a, &b, &c}) {
        EXPECT_TRUE(button->IsSelected()) << "a new radio button starts selected";
        EXPECT_TRUE(group.Add(button));
        button->OnClick(recordClick);
    }
    EXPECT_EQ(group.GetSize(), 3);
    EXPECT_TRUE(a.IsSelected());
    EXPECT_FALSE(b.IsSelected());
    EXPECT_FALSE(c.IsSelected());

    clicks.clear();
    c.Mouse(0, 0, 2, 2);
    EXPECT_FALSE(a.IsSelected());
    EXPECT_FALSE(b.IsSelected());
    EXPECT_TRUE(c.IsSelected());
    c.Mouse(0, 0, 2, 2);
    EXPECT_TRUE(c.IsSelected()) << "clicking the selected button keeps it selected";
    EXPECT_EQ(clicks, (std::vector<int>{3, 3}));

    // A full group and a null member are refused; members are reached by index.
    CRadioButton d(4, "d", &group);
    d.CWidget::SetSelected(false);
    EXPECT_FALSE(group.Add(&d));
    EXPECT_FALSE(group.Add(nullptr));
    EXPECT_FALSE(d.IsSelected()) << "a refused member is left unchanged";
    EXPECT_EQ(group.GetSize(), 3);
    EXPECT_EQ(group.Get(0), &a);
    EXPECT_EQ(group.Get(2), &c);
    EXPECT_EQ(group.Get(3), nullptr);
    EXPECT_EQ(group.Get(-1), nullptr);

    CRadioGroup none(-5);
    EXPECT_FALSE(none.Add(&a));
}

TEST(Widgets, DisabledOrHiddenWidgetsIgnoreThePointerAndKeepHover)
{
    CButton button(1, "OK");
    CCheckbox checkbox(2, "Grid");
    CRadioButton radio(3, "Grid", nullptr);
    radio.CWidget::SetSelected(false);
    for (CWidget *widget : std::vector<CWidget *>{&button, &checkbox, &radio}) {
        for (bool disable : {true, false}) {
            const std::string what = "widget " + std::to_string(widget->id) + (disable ? " disabled" : " hidden");
            widget->SetEnable(true);
            widget->SetVisible(true);
            widget->OnClick(recordClick);
            widget->MousePassiveMotion(2, 2);
            ASSERT_EQ(widget->hover, 1) << what;
            if (disable)
                widget->SetEnable(false);
            else
                widget->SetVisible(false);
            clicks.clear();
            widget->Mouse(0, 0, 2, 2);
            widget->MousePassiveMotion(500, 500);
            EXPECT_TRUE(clicks.empty()) << what;
            EXPECT_EQ(widget->hover, 1) << what;
        }
    }
    EXPECT_TRUE(checkbox.checked);
    EXPECT_FALSE(radio.selected);
}

TEST(Widgets, LabelTextIsFormattedAndCut)
{
    CLabel size("SIZE: %dx%dx%d", 128, 128, 64);
    EXPECT_STREQ(size.text, "SIZE: 128x128x64");
    EXPECT_EQ(size.id, 0);
    CLabel mode(9, "MODE: BLENDING %d", 2);
    EXPECT_EQ(mode.id, 9);
    EXPECT_STREQ(mode.text, "MODE: BLENDING 2");

    const char *noFormat = nullptr;
    mode.SetLabel(noFormat);
    EXPECT_STREQ(mode.text, "MODE: BLENDING 2") << "a null format keeps the text";
    CLabel empty(noFormat);
    EXPECT_STREQ(empty.text, "");

    const std::string longText(100, 'x');
    mode.SetLabel("%s", longText.c_str());
    EXPECT_EQ(std::strlen(mode.text), 63u);
    EXPECT_EQ(std::string(mode.text), longText.substr(0, 63));
}

// The pieces of OpenGL state the panel touches, and a few it must not.
struct GLState {
    GLint matrixMode, texture2D, projectionDepth, modelviewDepth, blendSource, blendDestination, blendEquation;
    GLboolean depthTest, blend, cullFace, alphaTest, texture3D;
    GLfloat projection[16], modelview[16], colour[4], raster[4];

    static GLState read()
    {
        GLState s{};
        glGetIntegerv(GL_MATRIX_MODE, &s.matrixMode);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture2D);
        glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &s.projectionDepth);
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &s.modelviewDepth);
        s.depthTest = glIsEnabled(GL_DEPTH_TEST);
        s.blend = glIsEnabled(GL_BLEND);
        s.cullFace = glIsEnabled(GL_CULL_FACE);
        s.alphaTest = glIsEnabled(GL_ALPHA_TEST);
        s.texture3D = glIsEnabled(GL_TEXTURE_3D);
        glGetIntegerv(GL_BLEND_SRC_RGB, &s.blendSource);
        glGetIntegerv(GL_BLEND_DST_RGB, &s.blendDestination);
        glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.blendEquation);
        glGetFloatv(GL_PROJECTION_MATRIX, s.projection);
        glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview);
        glGetFloatv(GL_CURRENT_COLOR, s.colour);
        glGetFloatv(GL_CURRENT_RASTER_POSITION, s.raster);
        return s;
    }

    // Everything but the current colour and raster position, which drawing
    // changes by nature.
    void expectMatricesAndSwitches(const GLState &o, const std::string &what) const
    {
        EXPECT_EQ(matrixMode, o.matrixMode) << what;
        EXPECT_EQ(texture2D, o.texture2D) << what;
        EXPECT_EQ(projectionDepth, o.projectionDepth) << what;
        EXPECT_EQ(modelviewDepth, o.modelviewDepth) << what;
        EXPECT_EQ(depthTest, o.depthTest) << what;
        EXPECT_EQ(blend, o.blend) << what;
        EXPECT_EQ(cullFace, o.cullFace) << what;
        EXPECT_EQ(alphaTest, o.alphaTest) << what;
        EXPECT_EQ(texture3D, o.texture3D) << what;
        EXPECT_EQ(blendSource, o.blendSource) << what;
        EXPECT_EQ(blendDestination, o.blendDestination) << what;
        EXPECT_EQ(blendEquation, o.blendEquation) << what;
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(projection[i], o.projection[i]) << what << ", projection element " << i;
            EXPECT_EQ(modelview[i], o.modelview[i]) << what << ", modelview element " << i;
        }
    }

    void expectSame(const GLState &o, const std::string &what) const
    {
        expectMatricesAndSwitches(o, what);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(colour[i], o.colour[i]) << what << ", colour " << i;
            EXPECT_EQ(raster[i], o.raster[i]) << what << ", raster position " << i;
        }
    }
};

// The panel needs a GL context (its editor compiles a display list) and
// GLUT (its labels draw bitmap text).
class Panel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness::GLSuite::start();
        if (!harness::GLSuite::current())
            return;
        // GLUT opens its own connection to the display in DISPLAY.
        setenv("DISPLAY", harness::GLSuite::display().c_str(), 1);
        char name[] = "test_gui";
        char *argv[] = {name, nullptr};
        int argc = 1;
        glutInit(&argc, argv);
    }

    static void TearDownTestSuite()
    {
        // GLUT's connection must close before the server goes, or Xlib ends
        // the process when it finds the server gone.
        if (harness::GLSuite::current())
            glutExit();
        harness::GLSuite::stop();
    }

    void SetUp() override
    {
        HARNESS_REQUIRE_GL_CONTEXT();
        panel = std::make_unique<CMyGui>(0, &volume);
    }

    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }

    static void expectAt(const CWidget *widget, int x, int y, const std::string &what)
    {
        EXPECT_EQ(widget->x, x) << what;
        EXPECT_EQ(widget->y, y) << what;
    }

    // The viewer's state before the panel is drawn: a perspective projection,
    // a moved modelview, depth test and culling on, additive blending.
    static void setViewerState()
    {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glFrustum(-1, 1, -1, 1, 1, 10);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(0.5f, 1.0f, -2.5f);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE);
        glColor4f(0.25f, 0.5f, 0.75f, 1.0f);
        glRasterPos3f(0.1f, 0.2f, 0.3f);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    // Switches and blending a caller may have set before the panel or the
    // viewer's frame is drawn; each must be found again afterwards.
    struct Switches {
        const char *name;
        bool blend, depthTest;
        GLenum equation, source, destination;
    };
    static constexpr Switches kCallerStates[] = {
        {"blending and depth test off, maximum equation", false, false, GL_MAX, GL_ONE, GL_ZERO},
        {"blending and depth test on, add equation", true, true, GL_FUNC_ADD, GL_SRC_ALPHA, GL_ONE},
    };

    static void setSwitches(const Switches &s)
    {
        s.blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        s.depthTest ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
        glBlendEquation(s.equation);
        glBlendFunc(s.source, s.destination);
    }

    CImage3D volume;
    std::unique_ptr<CMyGui> panel;
};

TEST_F(Panel, LayoutFollowsSetPositionAndSetShow)
{
    EXPECT_EQ(panel->show, 1);
    EXPECT_STREQ(panel->sizeLabel->text, "Size:");
    EXPECT_STREQ(panel->fpsLabel->text, "10 fps");
    EXPECT_STREQ(panel->modeLabel->text, "MODE:");
    expectAt(panel->transferFunction, 10, 2, "editor after construction");
    expectAt(panel->sizeLabel, 120, 180, "size label after construction");

    panel->SetPosition(10, 10);
    expectAt(panel.get(), 10, 10, "panel");
    expectAt(panel->transferFunction, 20, 12, "editor");
    expectAt(panel->sizeLabel, 130, 190, "size label");
    expectAt(panel->fpsLabel, 0, 0, "frame-rate label before SetShow(1)");
    expectAt(panel->modeLabel, 0, 0, "mode label before SetShow(1)");

    // SetShow(1) places the other two labels and shows all but the
    // frame-rate label; any other value only stores itself.
    for (CWidget *child : std::vector<CWidget *>{panel->transferFunction, panel->fpsLabel, panel->sizeLabel,
                                                 panel->modeLabel})
        child->SetVisible(false);
    panel->SetShow(0);
    EXPECT_EQ(panel->show, 0);
    expectAt(panel->modeLabel, 0, 0, "mode label after SetShow(0)");
    EXPECT_FALSE(panel->modeLabel->visible);

    panel->SetShow(1);
    expectAt(panel->modeLabel, 130, 170, "mode label");
    expectAt(panel->fpsLabel, 130, 210, "frame-rate label");
    EXPECT_TRUE(panel->transferFunction->visible);
    EXPECT_TRUE(panel->sizeLabel->visible);
    EXPECT_TRUE(panel->modeLabel->visible);
    EXPECT_FALSE(panel->fpsLabel->visible);

    // The panel ignores the pointer: its editor is not dragged through it.
    panel->Mouse(0, 0, 20 + 40, 12 + 70);
    panel->MouseMotion(0, 60, 82, 160, 82);
    EXPECT_EQ(panel->transferFunction->dragId, 0);
    EXPECT_EQ(panel->transferFunction->leftCursor, 86);
}

// The 64 x 64 window shows 64 x 64 overlay units.  With the panel at
// (-80, -60) the editor's green band (values 85 to 168, heights 2 to 140)
// covers the window's middle.
TEST_F(Panel, HiddenPanelDrawsNothingAndTouchesNoState)
{
    panel->SetPosition(-80, -60);
    panel->SetShow(1);
    setViewerState();
    panel->SetVisible(false);
    const GLState before = GLState::read();
    panel->Draw(64, 64);
    GLState::read().expectSame(before, "hidden panel");
    EXPECT_EQ(harness::pixelAt(32, 32), 0x000000u);
}

TEST_F(Panel, VisiblePanelDrawsOverTheViewAndRestoresTheMatrices)
{
    panel->SetPosition(-80, -60);
    for (int show : {1, 0}) {
        const std::string what = "show " + std::to_string(show);
        panel->SetShow(show);
        setViewerState();
        const GLState before = GLState::read();
        panel->Draw(64, 64);
        GLState::read().expectMatricesAndSwitches(before, what);
        // Overlay x 32 is editor value 102, y 32 is height 90: green band,
        // drawn additively over the black view.
        EXPECT_EQ(harness::pixelAt(32, 32), 0x00cc00u) << what;
    }
}

TEST_F(Panel, DrawingLeavesTheCallersSwitchesAndBlending)
{
    panel->SetPosition(-80, -60);
    panel->SetShow(1);
    for (const Switches &caller : kCallerStates) {
        setViewerState();
        setSwitches(caller);
        const GLState before = GLState::read();
        panel->Draw(64, 64);
        GLState::read().expectMatricesAndSwitches(before, caller.name);
    }
}

// The viewer's frame: the slices, then the panel over them, from the state
// its caller left; the frame's own settings must not outlive it.
TEST_F(Panel, ViewerFrameLeavesTheCallersSwitchesAndBlending)
{
    loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
    ASSERT_TRUE(GL_EXT_blend_minmax_supported) << "the frame sets the equation only with the extension";
    CTimerGLUT timer;
    g_timer = &timer;
    i3d = &volume;
    mygui = panel.get();
    mygui->SetPosition(10, 10);
    mygui->SetShow(1);
    for (const Switches &caller : kCallerStates)
        for (int mode : {0, 3}) {
            blending = mode;
            setViewerState();
            setSwitches(caller);
            const GLState before = GLState::read();
            caveDisplay();
            GLState::read().expectMatricesAndSwitches(before, std::string(caller.name) + ", blending mode " +
                                                                  std::to_string(mode));
        }
    blending = 0;
    g_timer = nullptr;
    i3d = nullptr;
    mygui = nullptr;
}

TEST_F(Panel, CheckboxBoxAndMarkArePlacedAfterTheLabel)
{
    // One overlay unit per pixel; the box of "Grid" spans x 41 to 51 and y 4
    // to 14 relative to the widget.  The cross runs along its diagonals.
    CCheckbox grid(0, "Grid");
    CGui overlay(0);
    auto drawAndRead = [&](int x, int y) {
        glDisable(GL_BLEND);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        overlay.BeginDraw(64, 64);
        grid.Draw();
        overlay.EndDraw();
        return harness::pixelAt(x, y);
    };
    const struct {
        int x, y;
        bool checked;
        unsigned colour;
    } cases[] = {
        {46, 5, false, 0xcccccc},  {42, 9, false, 0xcccccc}, {50, 9, false, 0xcccccc},
        {46, 13, false, 0xcccccc}, {46, 9, false, 0xcccccc}, {46, 9, true, 0x000000},
        {46, 5, true, 0xcccccc},   {39, 9, false, 0x0000ff}, {52, 9, false, 0x0000ff},
        {46, 2, false, 0x0000ff},  {46, 15, false, 0x0000ff},
    };
    for (const auto &c : cases) {
        grid.checked = c.checked;
        EXPECT_EQ(drawAndRead(c.x, c.y), c.colour) << "pixel (" << c.x << ", " << c.y << ")"
                                                   << (c.checked ? ", checked" : "");
    }
    // The cross is drawn opaque; the check box itself (not only the overlay
    // around it) leaves blending as the caller had it.
    grid.checked = true;
    for (bool blend : {false, true}) {
        blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        grid.Draw();
        EXPECT_EQ(glIsEnabled(GL_BLEND), blend) << "blending " << (blend ? "on" : "off") << " before the cross";
    }
}

} // namespace
