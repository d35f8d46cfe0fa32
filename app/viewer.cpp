// The viewer in each display process: start-up (OpenGL state, extension
// check, volume, panel, texture), the frame callback and the slice renderer
// with the panel over it.
#include "app/viewer.h"

#include "app/slices.h"
#include "app/string.h"
#include "app/timerGLUT.h"
#include "app/volumecolours.h"
#include "app/wand.h"
#include "cave/cave.h"
#include "data/image3D.h"
#include "data/volumepreload.h"
#include "gl/glextensions.h"
#include "gui/mygui.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glut.h>

#include <cstdio>
#include <new>

// ---------------------------------------------------------------------------
// Global state; every display process holds its own copy.

float viewDistance = -2.5f;
int slices = 80;
float intensity = 0.3f;
float scale[3] = {1.0f, 1.0f, 1.0f};
GLenum filter = GL_LINEAR;
bool aff = true;
int mode = 0;
int blending = 0;
float rotX = 0.0f;
float rotY = 0.0f;
CTimerGLUT *g_timer = nullptr;
GLuint g_textures = 0;
CImage3D *i3d = nullptr;
CMyGui *mygui = nullptr;
int w = 0, h = 0, d = 0;
int t = 0;
char file[1024] = "";

namespace {

constexpr float kPanelWidth = 1375.0f;
constexpr float kPanelHeight = 900.0f;

// The state every display process draws with.  The master display process
// writes it in the frame callback before the display barrier and every
// display process copies it into its globals after the barrier.  In
// framework shared memory once shareViewerState() ran, so all walls show
// the master's state; else each process's own (only the master's changes).
ViewerState localState;
ViewerState *published = &localState;

// The panel's transfer function with the state's cursors; whether they
// moved (the table is then computed again).
bool takeCursors(const ViewerState &state)
{
    CTransferFunction *editor = mygui->transferFunction;
    if (editor->leftCursor == state.leftCursor && editor->rightCursor == state.rightCursor)
        return false;
    editor->leftCursor = state.leftCursor;
    editor->rightCursor = state.rightCursor;
    editor->Maj();
    return true;
}

// The master's wand latches and the time of its previous frame.
WandLatches latches;
float prevtime = 0.0f;

// The volume as the application process read it while the display
// processes opened their windows; unused until reserveVolume().
VolumePreload volumePreload;

// ---------------------------------------------------------------------------
// Start-up of a display process

void printDriver()
{
    printf("%s\n", reinterpret_cast<const char *>(glGetString(GL_VENDOR)));
    printf("%s\n", reinterpret_cast<const char *>(glGetString(GL_RENDERER)));
    printf("%s\n", reinterpret_cast<const char *>(glGetString(GL_VERSION)));
}

// The bitmap font and the elapsed-time clock need the toolkit initialised;
// the viewer opens no window of its own with it.
void initGlut()
{
    static char name[] = "kavrel";
    static char *argv[] = {name, nullptr};
    int argc = 1;
    glutInit(&argc, argv);
}

// A display process that cannot show the volume ends at once, the
// framework's way (without exit handlers); its message is already out.
void endDisplayProcess(int status)
{
    fflush(stdout);
    CAVETerminate(status);
}

void exitOnMissingExtensions()
{
    CString missing;
    if (!GL_EXT_texture3D_supported)
        missing += "GL_EXT_texture3D\n";
    if (missing.GetLength() == 0)
        return;
    CString message("\nThe following required OpenGL extensions isn't supported by the graphic card and driver "
                    "you're using:\n\n");
    message += missing;
    message += "\nThis application will now exit.";
    fputs(message.c_str(), stdout);
    endDisplayProcess(-1);
}

void init()
{
    g_timer = new CTimerGLUT();
    initExtensions();
    exitOnMissingExtensions();
    i3d = new CImage3D();
    const int loaded =
        volumePreload.Reserved() ? volumePreload.LoadInto(*i3d, file) : i3d->LoadRAW(file, w, h, d, t != 0);
    if (!loaded)
        endDisplayProcess(1);
    for (int k = 0; k < 3; k++)
        scale[k] = 0.5f * i3d->GetScale()[k];
    mygui = new CMyGui(0, i3d);
    mygui->SetPosition(10, 10);
    mygui->SetShow(1);
    mygui->sizeLabel->SetLabel("SIZE: %dx%dx%d", i3d->GetWidth(), i3d->GetHeight(), i3d->GetDepth());
    takeCursors(*published);
    buildVolumeTexture();
}

// ---------------------------------------------------------------------------
// Slice renderer

// Generated texture coordinates are the room coordinates of each vertex; the
// texture matrix carries them into the turned, scaled volume.
void setTextureCoordinates()
{
    const float centre[3] = {0.0f, 1.0f, viewDistance};
    LoadSliceTextureMatrix(scale, rotX, rotY, centre);
    // The planes are taken under the view's modelview: the generated
    // coordinates are room coordinates.
    EnableRoomTextureCoordinates();
}

// Each slice is cut to the part of the turned, scaled volume box the table
// shows: outside it every texel is transparent, so the picture is the same
// with less to fill.
void drawSlices()
{
    float mapping[3][3];
    SliceTextureMapping(scale, rotX, rotY, mapping);
    glPushMatrix();
    glTranslatef(0.0f, 1.0f, viewDistance);
    DrawSliceStack(slices, mapping, volumeColours().SlicedBox());
    glPopMatrix();
}

void setModeLabel()
{
    static const char *const kModeLabels[] = {"MODE: ZOOM", "MODE: ROTATION", "MODE: TRANSFER_FUNCTION_RED",
                                              "MODE: TRANSFER_FUNCTION_BLUE"};
    if (mode == 4)
        mygui->modeLabel->SetLabel("MODE: BLENDING %d", blending);
    else if (mode >= 0 && mode < 4)
        mygui->modeLabel->SetLabel("%s", kModeLabels[mode]);
}

void drawPanel()
{
    if (!aff) {
        mygui->visible = false;
        return;
    }
    mygui->visible = true;
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    glEnable(GL_BLEND);
    mygui->fpsLabel->SetLabel("%4d fps", published->framesPerSecond);
    setModeLabel();
    mygui->Draw(static_cast<int>(kPanelWidth), static_cast<int>(kPanelHeight));
}

} // namespace

CVolumeColours &volumeColours()
{
    // Made once, like the start-up's other objects, and never deleted: the
    // display process ends without tearing its context down.
    static CVolumeColours *colours = new CVolumeColours(&g_textures);
    return *colours;
}

namespace {

const unsigned char *editorTable()
{
    return mygui->transferFunction->table;
}

// A volume without colours cannot be shown: its builders have said why.
void requireColours(bool coloured)
{
    if (!coloured)
        endDisplayProcess(1);
}

} // namespace

void buildVolumeTexture(long bakedTexelsPerFrame)
{
    ColourRequest request;
    request.volume = i3d;
    request.wanted = GL_EXT_paletted_texture_supported ? ColourPath::Palette : ColourPath::Baked;
    request.filter = filter;
    request.bakedTexelsPerFrame = bakedTexelsPerFrame;
    requireColours(volumeColours().Build(request, editorTable()));
}

void loadPalette()
{
    requireColours(volumeColours().TableChanged(editorTable()));
}

bool reserveVolume()
{
    return volumePreload.Reserve(w, h, d);
}

void readVolume()
{
    if (volumePreload.Reserved())
        volumePreload.Fill(file, t != 0);
}

bool preloadFormatVolume(const FormatSamples &volume, const ValueWindow &window, const GridPlan &plan)
{
    return volumePreload.Reserve(plan.size[0], plan.size[1], plan.size[2]) &&
           volumePreload.FillFromSamples(volume, window, plan);
}

void startViewerState(const ViewerState &state)
{
    *published = state;
}

bool shareViewerState()
{
    void *memory = CAVEMalloc(static_cast<int>(sizeof(ViewerState)));
    if (!memory) {
        printf("Warning: no shared memory for the viewer's state: only the master display process's walls "
               "follow the wand\n");
        return false;
    }
    published = new (memory) ViewerState(*published);
    return true;
}

// Modes 2 and 3 need their blending extension; without it a mode draws
// as additive accumulation (mode 1) and no missing entry point is called.
void applySliceBlending()
{
    if (GL_EXT_blend_minmax_supported)
        glext::glBlendEquationEXT(GL_FUNC_ADD_EXT);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    switch (blending) {
    case 0:
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        break;
    case 2:
        if (GL_EXT_blend_color_supported) {
            glBlendFunc(GL_CONSTANT_ALPHA_EXT, GL_ONE);
            glext::glBlendColorEXT(1.0f, 1.0f, 1.0f, (1.0f / static_cast<float>(slices)) * 3.0f);
        }
        break;
    case 3:
        if (GL_EXT_blend_minmax_supported)
            glext::glBlendEquationEXT(GL_MAX_EXT);
        break;
    default:
        break;
    }
    glEnable(GL_BLEND);
}

void initOpenGL()
{
    printDriver();
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearDepth(1.0);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    glShadeModel(GL_SMOOTH);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    initGlut();
    init();
}

namespace {

// The master display process reads the wand once per frame and publishes
// the result.  Time is the frame's published time, not the wall clock: a
// replayed session gets the recorded frame times, so a turn scaled by them
// ends where the recorded one did.
void readWand()
{
    published->framesPerSecond = g_timer->CalcFPS();
    const float now = *CAVETime;
    const float dt = now - prevtime;
    prevtime = now;
    if (CAVEController)
        ApplyWand(*published, latches, *CAVEController, dt);
}

// Draws from here on with the published state; a cursor that moved gives
// the volume its new colours.
void adoptPublishedState()
{
    const ViewerState &state = *published;
    mode = state.mode;
    viewDistance = state.viewDistance;
    rotX = state.rotX;
    rotY = state.rotY;
    blending = state.blending;
    if (takeCursors(state))
        loadPalette();
}

} // namespace

void continueColourBake()
{
    requireColours(volumeColours().ContinueBake(editorTable()));
}

// Only the master changes the state; every display process ends here at the
// display barrier and then takes the state the master published.  A frame
// that brings a new table bakes it before it draws, so the edit reaches the
// picture in this frame; the frames after it go on with a bake that spans
// frames.
void caveIdle()
{
    if (CAVEMasterDisplay())
        readWand();
    CAVEDisplayBarrier();
    adoptPublishedState();
    continueColourBake();
}

// The 3D pass and the panel leave the switches, blending (function,
// equation, colour), alpha test and current colour as they found them.
void caveDisplay()
{
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT);
    glMatrixMode(GL_MODELVIEW);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    setTextureCoordinates();
    glColor4f(1.0f, 1.0f, 1.0f, intensity);
    glEnable(GL_TEXTURE_3D);
    volumeColours().Bind();
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.0f);
    applySliceBlending();
    drawSlices();
    volumeColours().Unbind();
    glDisable(GL_ALPHA_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_3D);
    DisableRoomTextureCoordinates();
    drawPanel();
    glPopAttrib();
}

