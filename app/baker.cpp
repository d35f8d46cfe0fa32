// Baking the table's colours of the colour-index texels into an RGBA
// texture, a bounded number of layers at a time.
#include "app/baker.h"

#include "data/image3D.h"
#include "gl/entrypoints.h"
#include "gl/glextensions.h"

#include <GL/glext.h>

#include <algorithm>
#include <cstdio>

namespace {

// Turns a box in texture space into a range of texels, makes an RGBA texture for it and fills that
// texture slab by slab from a colour table. Create makes the texture and Restart sets the range to
// bake; Continue is then called repeatedly until nextLayer passes the range's last layer. Ranges
// count texels of the whole volume, and held.low is the offset between them and the texture's own
// texels. A texture name of 0 marks the baker unavailable, and Continue then does nothing.
void clearErrors()
{
    while (glGetError() != GL_NO_ERROR) {
    }
}

// An empty RGBA texture of the given size bound to GL_TEXTURE_3D, or 0
// after a message when the driver refuses it (most likely for memory).
GLuint makeColourTexture(int width, int height, int depth)
{
    // An error left by earlier calls would otherwise be taken for a refusal of this texture.
    clearErrors();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The null pointer reserves storage without filling it; Continue uploads the colours later.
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

// Texels of colours prepared per upload: 4 MB.
constexpr long kStagingTexels = 1L << 20;

// Both bounds are inclusive: low 3 and high 5 make 3 texels, and a high one below low makes 0.
int sizeOf(const TexelRange &range, int axis)
{
    return range.high[axis] - range.low[axis] + 1;
}

bool isEmpty(const TexelRange &range)
{
    return TexelCount(range) == 0;
}

bool rangeWithin(const TexelRange &inner, const TexelRange &outer)
{
    // An empty range fits anywhere, whatever its bounds, so Restart makes no new texture when
    // there is nothing to bake.
    if (isEmpty(inner))
        return true;
    for (int axis = 0; axis < 3; axis++)
        if (inner.low[axis] < outer.low[axis] || inner.high[axis] > outer.high[axis])
            return false;
    return true;
}

// Drivers before OpenGL 2.0 without the extension take only sides that are
// powers of two.
bool driverTakesAnySize()
{
    return versionAtLeast(contextVersion(), 2, 0) ||
           findExtension(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)),
                         "GL_ARB_texture_non_power_of_two");
}

// The range a texture for `wanted` holds on a grid of `size` texels: one
// texel for an empty range; sides that are powers of two on drivers that
// take no others.
TexelRange heldRangeFor(const TexelRange &wanted, const int size[3], bool anySize)
{
    // OpenGL needs a texture with real sides for the baker to count as available, so an empty
    // range still gets the texel at the origin.
    if (isEmpty(wanted))
        return {{0, 0, 0}, {0, 0, 0}};
    return anySize ? wanted : PowerOfTwoRangeAround(wanted, size);
}

} // namespace

CColourBaker::CColourBaker() = default;

CColourBaker::~CColourBaker()
{
    if (texture)
        glDeleteTextures(1, &texture);
}

int CColourBaker::Create(const CImage3D &volume, const TextureBox &box)
{
    if (texture)
        glDeleteTextures(1, &texture);
    // Cleared before the checks below, so that an early return leaves the baker unavailable
    // instead of holding a deleted name.
    texture = 0;
    const int width = volume.GetWidth(), height = volume.GetHeight(), depth = volume.GetDepth();
    if (width <= 0 || height <= 0 || depth <= 0) {
        printf("Error: no baked colours for a volume of %dx%dx%d texels\n", width, height, depth);
        return 0;
    }
    if (!glext::glTexImage3DEXT || !glext::glTexSubImage3DEXT) {
        printf("Error: the OpenGL entry points for the baked colour texture are not available\n");
        return 0;
    }
    this->volume = &volume;
    const int size[3] = {width, height, depth};
    MakeTexture(heldRangeFor(TexelsSampledIn(box, size), size, driverTakesAnySize()));
    Restart(box);
    return IsAvailable() ? 1 : 0;
}

int CColourBaker::VolumeSize(int axis) const
{
    if (!volume)
        return 0;
    const int size[3] = {volume->GetWidth(), volume->GetHeight(), volume->GetDepth()};
    return size[axis];
}

void CColourBaker::MakeTexture(const TexelRange &range)
{
    if (texture)
        glDeleteTextures(1, &texture);
    // makeColourTexture leaves its texture bound; the attribute stack brings the caller's binding
    // back.
    glPushAttrib(GL_TEXTURE_BIT);
    texture = makeColourTexture(sizeOf(range, 0), sizeOf(range, 1), sizeOf(range, 2));
    glPopAttrib();
    held = range;
}

void CColourBaker::Restart(const TextureBox &box)
{
    wanted = box;
    const int size[3] = {VolumeSize(0), VolumeSize(1), VolumeSize(2)};
    pending = TexelsSampledIn(box, size);
    // Counted in layers of the volume, not of the texture.
    nextLayer = pending.low[2];
    // Growing goes straight to the whole grid instead of the new box, so boxes that widen step by
    // step don't make a new texture each time.
    if (IsAvailable() && !rangeWithin(pending, held))
        MakeTexture({{0, 0, 0}, {size[0] - 1, size[1] - 1, size[2] - 1}});
}

// Per axis, a volume coordinate c becomes (c + offset) * scale. With 256 texels of which 64 to 191
// are held, scale is 2 and offset -0.25, so 0.25 maps to 0 and 0.75 to 1.
void CColourBaker::MapVolumeCoordinates() const
{
    GLint mode = GL_MODELVIEW;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glMatrixMode(GL_TEXTURE);
    GLfloat volumeMatrix[16];
    glGetFloatv(GL_TEXTURE_MATRIX, volumeMatrix);
    glLoadIdentity();
    GLfloat scale[3], offset[3];
    for (int axis = 0; axis < 3; axis++) {
        const float volumeSide = static_cast<float>(VolumeSize(axis));
        scale[axis] = volumeSide / static_cast<float>(sizeOf(held, axis));
        offset[axis] = -static_cast<float>(held.low[axis]) / volumeSide;
    }
    glScalef(scale[0], scale[1], scale[2]);
    glTranslatef(offset[0], offset[1], offset[2]);
    // OpenGL applies the matrix multiplied last to the coordinates first: the caller's matrix
    // yields volume coordinates, then come the shift and the scale.
    glMultMatrixf(volumeMatrix);
    glMatrixMode(static_cast<GLenum>(mode));
}

int CColourBaker::Continue(const unsigned char *table, long texelBudget)
{
    if (!IsAvailable() || IsComplete() || !table)
        return 0;
    const long layerTexels = static_cast<long>(sizeOf(pending, 0)) * sizeOf(pending, 1);
    // The outer maximum keeps the bake advancing when the budget is smaller than one layer. For
    // layers of 512x512 texels, a budget of 256^3 allows 64 layers, uploaded 4 at a time through
    // the staging buffer.
    const int layers =
        static_cast<int>(std::max(1L, std::min<long>(pending.high[2] + 1 - nextLayer, texelBudget / layerTexels)));
    const int layersPerUpload = static_cast<int>(std::max(1L, kStagingTexels / layerTexels));
    colours.resize(static_cast<size_t>(std::min(layers, layersPerUpload) * layerTexels) * 4);

    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_3D, &previous);
    glBindTexture(GL_TEXTURE_3D, texture);
    // The colours are packed rows of four-byte texels.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
    const int end = nextLayer + layers;
    for (int first = nextLayer; first < end; first += layersPerUpload) {
        TexelRange slab = pending;
        slab.low[2] = first;
        // The last slab may be shorter: 10 layers in uploads of 4 go as 4, 4 and 2.
        slab.high[2] = std::min(end, first + layersPerUpload) - 1;
        volume->WriteColourTexels(table, slab, colours.data());
        // Subtracting held.low turns volume texels into texture texels: with held.low[2] at 64,
        // volume layer 70 goes to texture layer 6.
        glext::glTexSubImage3DEXT(GL_TEXTURE_3D, 0, slab.low[0] - held.low[0], slab.low[1] - held.low[1],
                                  slab.low[2] - held.low[2], sizeOf(slab, 0), sizeOf(slab, 1), sizeOf(slab, 2),
                                  GL_RGBA, GL_UNSIGNED_BYTE, colours.data());
    }
    glPopClientAttrib();
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(previous));
    // The next call resumes here; once this passes pending.high[2], IsComplete turns true.
    nextLayer = end;
    return layers;
}
