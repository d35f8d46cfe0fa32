// The viewer: its entry, the start-up of every display process, the frame
// callback and the slice renderer.
//
//   kavrel filename width height depth [8|16]
//   kavrel                 (the default volume data/foot.raw, 256^3, 8 bits)
//
// The application process only checks its arguments, starts the framework
// and polls Escape; every display process loads its own volume, panel and
// texture and draws the volume as a stack of blended, 3D-textured slices
// fixed in the room, with the panel over it.
#include "app/glextensions.h"
#include "app/slices.h"
#include "app/string.h"
#include "app/timerGLUT.h"
#include "cave/cave.h"
#include "data/image3D.h"
#include "gui/mygui.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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

constexpr int kMaxVolumeSize = 1024;
constexpr float kPanelWidth = 1375.0f;
constexpr float kPanelHeight = 900.0f;

// ---------------------------------------------------------------------------
// Command line

const char kUsage[] = "Usage: kavrel filename width height depth [8|16]\n";

// A size the volume grid can hold; names the argument otherwise.
bool validSize(const char *name, int value)
{
    if (value >= 0 && value <= kMaxVolumeSize)
        return true;
    printf("Error: %s %d is out of range (0 to %d)\n", name, value, kMaxVolumeSize);
    return false;
}

// Reads the viewer's own arguments into the globals; false (after a
// message) when they cannot describe a volume.
bool readArguments(int argc, char **argv)
{
    if (argc == 1) {
        strcpy(file, "data/foot.raw");
        w = h = d = 256;
        t = 1;
        return true;
    }
    if (strlen(argv[1]) >= sizeof file) {
        printf("Error: the volume file name is %zu characters long; at most %zu are accepted\n", strlen(argv[1]),
               sizeof file - 1);
        return false;
    }
    strcpy(file, argv[1]);
    w = atoi(argv[2]);
    h = atoi(argv[3]);
    d = atoi(argv[4]);
    t = atoi(argv[5]) == 8;
    return validSize("width", w) && validSize("height", h) && validSize("depth", d);
}

// The volume is checked once here, so that a bad start fails with one
// message instead of in every display process.
bool volumeReadable()
{
    FILE *volume = fopen(file, "rb");
    if (!volume) {
        printf("Error: unable to open volume\n");
        return false;
    }
    fclose(volume);
    return true;
}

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
    fflush(stdout);
    // A display process ends the framework's way, without exit handlers.
    CAVETerminate(-1);
}

void buildVolumeTexture()
{
    const unsigned char *table = mygui->transferFunction->table;
    if (GL_EXT_paletted_texture_supported)
        i3d->CreateTexture_TF_PalettedTexture(&g_textures, 0, table);
    else
        i3d->CreateTexture_TF(&g_textures, 0, table);
}

void init()
{
    g_timer = new CTimerGLUT();
    initExtensions();
    exitOnMissingExtensions();
    i3d = new CImage3D();
    i3d->LoadRAW(file, w, h, d, t != 0);
    for (int k = 0; k < 3; k++)
        scale[k] = 0.5f * i3d->GetScale()[k];
    mygui = new CMyGui(0, i3d);
    mygui->SetPosition(10, 10);
    mygui->SetShow(1);
    mygui->sizeLabel->SetLabel("SIZE: %dx%dx%d", i3d->GetWidth(), i3d->GetHeight(), i3d->GetDepth());
    buildVolumeTexture();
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

// ---------------------------------------------------------------------------
// Frame callback

// Until the wand is read, the master display process only advances the
// frame timer; every display process then meets the others.
void caveIdle()
{
    if (CAVEMasterDisplay())
        g_timer->CalcFPS();
    CAVEDisplayBarrier();
}

// ---------------------------------------------------------------------------
// Slice renderer

// Generated texture coordinates are the room coordinates of each vertex; the
// texture matrix carries them into the turned, scaled volume.
void setTextureCoordinates()
{
    static const GLfloat planeS[4] = {1, 0, 0, 0}, planeT[4] = {0, 1, 0, 0}, planeR[4] = {0, 0, 1, 0};
    glTexGeni(GL_S, GL_TEXTURE_GEN_MODE, GL_EYE_LINEAR);
    glTexGeni(GL_T, GL_TEXTURE_GEN_MODE, GL_EYE_LINEAR);
    glTexGeni(GL_R, GL_TEXTURE_GEN_MODE, GL_EYE_LINEAR);
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glTranslatef(0.5f, 0.5f, 0.5f);
    glScalef(scale[0], scale[1], scale[2]);
    glRotatef(-rotX, 1.0f, 0.0f, 0.0f);
    glRotatef(-rotY, 0.0f, 1.0f, 0.0f);
    glTranslatef(0.0f, -1.0f, -viewDistance);
    glMatrixMode(GL_MODELVIEW);
    glTexGenfv(GL_S, GL_EYE_PLANE, planeS);
    glTexGenfv(GL_T, GL_EYE_PLANE, planeT);
    glTexGenfv(GL_R, GL_EYE_PLANE, planeR);
    glEnable(GL_TEXTURE_GEN_S);
    glEnable(GL_TEXTURE_GEN_T);
    glEnable(GL_TEXTURE_GEN_R);
}

// Modes 2 and 3 need their blending extension; without it a mode draws
// as additive accumulation (mode 1) and no missing entry point is called.
void setBlending()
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

// Each slice is cut to the turned, scaled volume box: outside it every
// texel is transparent, so the picture is the same with less to fill.
void drawSlices()
{
    float mapping[3][3];
    SliceTextureMapping(scale, rotX, rotY, mapping);
    glPushMatrix();
    glTranslatef(0.0f, 1.0f, viewDistance);
    DrawSliceStack(slices, mapping);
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
    mygui->fpsLabel->SetLabel("%4d fps", g_timer->GetFPS());
    setModeLabel();
    mygui->Draw(static_cast<int>(kPanelWidth), static_cast<int>(kPanelHeight));
}

void caveDisplay()
{
    glMatrixMode(GL_MODELVIEW);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    setTextureCoordinates();
    glColor4f(1.0f, 1.0f, 1.0f, intensity);
    glEnable(GL_TEXTURE_3D);
    glBindTexture(GL_TEXTURE_3D, g_textures);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.0f);
    setBlending();
    drawSlices();
    glDisable(GL_ALPHA_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_3D);
    glDisable(GL_TEXTURE_GEN_S);
    glDisable(GL_TEXTURE_GEN_T);
    glDisable(GL_TEXTURE_GEN_R);
    drawPanel();
}

} // namespace

int main(int argc, char **argv)
{
    // Display processes end without flushing their buffers: line buffering
    // keeps every line of theirs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CAVEConfigure(&argc, argv, nullptr);
    if (argc != 1 && argc != 6) {
        printf("%s", kUsage);
        return 1;
    }
    if (!readArguments(argc, argv) || !volumeReadable())
        return 1;
    CAVEInitApplication(CAVECallbackFun(initOpenGL), 0);
    CAVEDisplay(CAVECallbackFun(caveDisplay), 0);
    CAVEFrameFunction(CAVECallbackFun(caveIdle), 0);
    CAVEInit();
    while (!CAVEgetbutton(ESCKEY))
        sleep(1);
    CAVEExit();
    return 0;
}
