// Baking the table lookup of the colour-index texture into an RGBA texture,
// a bounded number of layers at a time.
#include "app/baker.h"

#include "app/palette.h"
#include "gl/entrypoints.h"
#include "gl/glextensions.h"

#include <GL/glext.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The framebuffer entry points: the OpenGL 3.0 / GL_ARB_framebuffer_object
// names, or the GL_EXT_framebuffer_object ones (same signatures, but layers
// are attached through glFramebufferTexture3DEXT).
PFNGLGENFRAMEBUFFERSPROC genFramebuffers = nullptr;
PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
PFNGLCHECKFRAMEBUFFERSTATUSPROC checkFramebufferStatus = nullptr;
PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers = nullptr;
PFNGLFRAMEBUFFERTEXTURELAYERPROC framebufferTextureLayer = nullptr;
PFNGLFRAMEBUFFERTEXTURE3DEXTPROC framebufferTexture3D = nullptr;

// Fetches the entry points that one kind names alike: the core names
// (suffix "") or the EXT extension's (suffix "EXT").
bool fetchSharedEntryPoints(const std::string &suffix)
{
    return fetchEntryPoint(genFramebuffers, ("glGenFramebuffers" + suffix).c_str()) &&
           fetchEntryPoint(bindFramebuffer, ("glBindFramebuffer" + suffix).c_str()) &&
           fetchEntryPoint(checkFramebufferStatus, ("glCheckFramebufferStatus" + suffix).c_str()) &&
           fetchEntryPoint(deleteFramebuffers, ("glDeleteFramebuffers" + suffix).c_str());
}

// Fetches the entry points of the kind the driver has; false when it has
// neither or lacks one of them.
bool fetchFramebufferEntryPoints()
{
    framebufferTextureLayer = nullptr;
    framebufferTexture3D = nullptr;
    if (GL_ARB_framebuffer_object_supported)
        return fetchSharedEntryPoints("") && fetchEntryPoint(framebufferTextureLayer, "glFramebufferTextureLayer");
    if (GL_EXT_framebuffer_object_supported)
        return fetchSharedEntryPoints("EXT") &&
               fetchEntryPoint(framebufferTexture3D, "glFramebufferTexture3DEXT");
    return false;
}

void attachLayer(GLuint texture, int layer)
{
    if (framebufferTextureLayer)
        framebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, layer);
    else
        framebufferTexture3D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_3D, texture, 0, layer);
}

void clearErrors()
{
    while (glGetError() != GL_NO_ERROR) {
    }
}

// An empty RGBA texture of the given size bound to GL_TEXTURE_3D, or 0
// after a message when the driver refuses it (most likely for memory).
GLuint makeColourTexture(int width, int height, int depth)
{
    clearErrors();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glext::glTexImage3DEXT(GL_TEXTURE_3D, 0, GL_RGBA8, width, height, depth, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                           nullptr);
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR)
        return texture;
    printf("Error: the driver refused the %dx%dx%d GL_RGBA8 texture of baked colours (%s)\n", width, height,
           depth, errorName(error));
    glDeleteTextures(1, &texture);
    return 0;
}

// Draw state of a bake: fragments go straight from the lookup into the
// layer, nothing of the viewer's blending, tests or coordinate generation.
void enterBakeState(int width, int height)
{
    glPushAttrib(GL_ENABLE_BIT | GL_VIEWPORT_BIT | GL_CURRENT_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT |
                 GL_TRANSFORM_BIT | GL_POLYGON_BIT);
    for (GLenum matrix : {GL_PROJECTION, GL_TEXTURE, GL_MODELVIEW}) {
        glMatrixMode(matrix);
        glPushMatrix();
        glLoadIdentity();
    }
    for (GLenum capability : {GL_BLEND, GL_ALPHA_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_SCISSOR_TEST,
                              GL_CULL_FACE, GL_DITHER, GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R,
                              GL_TEXTURE_GEN_Q, GL_LIGHTING, GL_FOG})
        glDisable(capability);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glViewport(0, 0, width, height);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}

void leaveBakeState()
{
    for (GLenum matrix : {GL_PROJECTION, GL_TEXTURE, GL_MODELVIEW}) {
        glMatrixMode(matrix);
        glPopMatrix();
    }
    glPopAttrib();
}

} // namespace

CColourBaker::CColourBaker() = default;

CColourBaker::~CColourBaker()
{
    ReleaseObjects();
}

void CColourBaker::ReleaseObjects()
{
    if (framebuffer)
        deleteFramebuffers(1, &framebuffer);
    if (texture)
        glDeleteTextures(1, &texture);
    framebuffer = 0;
    texture = 0;
}

int CColourBaker::Create(int width, int height, int depth)
{
    ReleaseObjects();
    if (width <= 0 || height <= 0 || depth <= 0) {
        printf("Error: no baked colours for a volume of %dx%dx%d texels\n", width, height, depth);
        return 0;
    }
    if (!fetchFramebufferEntryPoints() || !glext::glTexImage3DEXT) {
        printf("The driver has no framebuffer objects: the volume's colours are looked up in a shader every "
               "frame\n");
        return 0;
    }
    glPushAttrib(GL_TEXTURE_BIT);
    texture = makeColourTexture(width, height, depth);
    glPopAttrib();
    if (!texture)
        return 0;

    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    genFramebuffers(1, &framebuffer);
    bindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    attachLayer(texture, 0);
    const GLenum status = checkFramebufferStatus(GL_FRAMEBUFFER);
    bindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        printf("Error: the driver cannot draw into the layers of the baked colour texture (framebuffer status "
               "0x%04x)\n",
               status);
        ReleaseObjects();
        return 0;
    }
    this->width = width;
    this->height = height;
    this->depth = depth;
    nextLayer = 0;
    return 1;
}

int CColourBaker::Continue(CPaletteShader &shader, GLuint indexTexture, long texelBudget)
{
    if (!IsAvailable() || !shader.IsAvailable() || IsComplete())
        return 0;
    const long layerTexels = static_cast<long>(width) * height;
    const int layers = static_cast<int>(std::max(1L, std::min<long>(depth - nextLayer, texelBudget / layerTexels)));

    enterBakeState(width, height);
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    shader.Begin(indexTexture, width, height, depth, GL_NEAREST);
    bindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    for (int i = 0; i < layers; i++)
        BakeLayer(nextLayer++);
    // A texture still attached to a framebuffer makes the driver check, at
    // every draw that samples it, whether it is being drawn into.
    if (IsComplete())
        attachLayer(0, 0);
    bindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    shader.End();
    leaveBakeState();
    return layers;
}

// One quad over the whole layer: each fragment centre is a texel centre of
// the layer, so the nearest lookup reads exactly that texel's index.
void CColourBaker::BakeLayer(int layer)
{
    attachLayer(texture, layer);
    const float r = (static_cast<float>(layer) + 0.5f) / static_cast<float>(depth);
    glBegin(GL_QUADS);
    glTexCoord3f(0.0f, 0.0f, r);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord3f(1.0f, 0.0f, r);
    glVertex2f(1.0f, -1.0f);
    glTexCoord3f(1.0f, 1.0f, r);
    glVertex2f(1.0f, 1.0f);
    glTexCoord3f(0.0f, 1.0f, r);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
}
