// The volume's colour paths behind one interface, and the choice between
// them.
#include "app/volumecolours.h"

#include "app/palette.h"
#include "data/image3D.h"
#include "gl/glextensions.h"

#include <GL/glext.h>

#include <cstdio>
#include <limits>

namespace {

long texelCount(const CImage3D &volume)
{
    return static_cast<long>(volume.GetWidth()) * volume.GetHeight() * volume.GetDepth();
}

void bindWithFilter(GLuint texture, GLenum filter)
{
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
}

} // namespace

// One path, made by a build and used until the next build.
class CColourTechnique {
public:
    // The request is the owner's, which outlives the technique.
    CColourTechnique(const ColourRequest &request, GLuint *slot) : request(request), slot(slot) {}
    virtual ~CColourTechnique() = default;
    CColourTechnique(const CColourTechnique &) = delete;
    CColourTechnique &operator=(const CColourTechnique &) = delete;

    virtual ColourPath Path() const = 0;
    // Makes the path's textures (and shader) from the table for slices cut
    // to `sliced`; false after the builders' messages when the driver
    // refuses them.
    virtual bool Start(const unsigned char *table, const TextureBox &sliced) = 0;
    // A new table; false when the path can no longer draw the volume.
    virtual bool TableChanged(const unsigned char *table, const TextureBox &sliced) = 0;
    // Where the path bakes: the bake covers what slices cut to `sliced`
    // sample, from now on; false when it can no longer.
    virtual bool CoverSlices(const TextureBox &) { return true; }
    // Where the path bakes: the next layers of the bake.
    virtual void Continue(const unsigned char *) {}
    virtual void Bind() { bindWithFilter(*slot, request.filter); }
    virtual void Unbind() {}

protected:
    const ColourRequest &request;
    GLuint *const slot;
};

namespace {

// The table as the texture palette of the colour-index texture.
class PaletteColours : public CColourTechnique {
public:
    using CColourTechnique::CColourTechnique;
    ColourPath Path() const override { return ColourPath::Palette; }

    bool Start(const unsigned char *table, const TextureBox &) override
    {
        return request.volume->CreateTexture_TF_PalettedTexture(slot, 0, table) != 0;
    }

    bool TableChanged(const unsigned char *table, const TextureBox &) override
    {
        glBindTexture(GL_TEXTURE_3D, *slot);
        glext::glColorTableEXT(GL_TEXTURE_3D, GL_RGBA8, 256, GL_RGBA, GL_UNSIGNED_BYTE, table);
        return true;
    }
};

// The RGBA texture with the table built in: every driver with 3D textures
// can draw it.
class RGBAColours : public CColourTechnique {
public:
    using CColourTechnique::CColourTechnique;
    ColourPath Path() const override { return ColourPath::RGBA; }

    bool Start(const unsigned char *table, const TextureBox &) override
    {
        printf("Drawing the volume from an RGBA texture with the transfer function built in\n");
        return request.volume->CreateTexture_TF(slot, 0, table) != 0;
    }

    // Slow for a large volume, but the picture always shows the panel's
    // table.  A failed rebuild has said why; without the memory for it the
    // old colours stay, which is better than ending the display process.
    bool TableChanged(const unsigned char *table, const TextureBox &) override
    {
        request.volume->CreateTexture_TF(slot, 0, table);
        return true;
    }
};

// The colour indices looked up in the palette shader.
class ShaderColours : public CColourTechnique {
public:
    using CColourTechnique::CColourTechnique;
    ColourPath Path() const override { return ColourPath::Shader; }

    // The shader and its index texture; false when the driver has no
    // shaders or refuses the index texture.
    bool Start(const unsigned char *table, const TextureBox &) override
    {
        return shader.Create(table) &&
               request.volume->CreateTexture_TF_IndexTexture(slot, 0, static_cast<GLint>(request.filter));
    }

    bool TableChanged(const unsigned char *table, const TextureBox &) override
    {
        shader.LoadTable(table);
        return true;
    }

    void Bind() override
    {
        const CImage3D &volume = *request.volume;
        shader.Begin(*slot, volume.GetWidth(), volume.GetHeight(), volume.GetDepth(), request.filter);
    }

    void Unbind() override { shader.End(); }

private:
    CPaletteShader shader;
};

// The table's colours baked into an RGBA texture, with the palette shader
// drawing meanwhile when a bake may span frames.
class BakedColours : public CColourTechnique {
public:
    using CColourTechnique::CColourTechnique;
    ColourPath Path() const override { return ColourPath::Baked; }

    // False when the driver refuses the baked texture (it has said why).
    // The volume texture's slot holds the shader's index texture, or no
    // texture at all.
    bool Start(const unsigned char *table, const TextureBox &sliced) override
    {
        if (!baker.Create(*request.volume, sliced))
            return false;
        printf("Loading transfer function texture\n");
        if (!BakeMaySpanFrames() || !StartShader(table))
            DropSlotTexture();
        return true;
    }

    bool TableChanged(const unsigned char *table, const TextureBox &sliced) override
    {
        if (meanwhile)
            meanwhile->TableChanged(table, sliced);
        baker.Restart(sliced);
        return baker.IsAvailable();
    }

    bool CoverSlices(const TextureBox &sliced) override
    {
        if (!baker.Covers(sliced))
            baker.Restart(sliced);
        return baker.IsAvailable();
    }

    // Without the shader to draw meanwhile the whole bake is done at once.
    void Continue(const unsigned char *table) override
    {
        const long budget = meanwhile ? request.bakedTexelsPerFrame : std::numeric_limits<long>::max();
        baker.Continue(table, budget);
    }

    void Bind() override
    {
        if (baker.IsComplete()) {
            baker.MapVolumeCoordinates();
            bindWithFilter(baker.Texture(), request.filter);
        } else if (meanwhile) {
            meanwhile->Bind();
        } else {
            CColourTechnique::Bind();
        }
    }

    void Unbind() override
    {
        if (meanwhile && !baker.IsComplete())
            meanwhile->Unbind();
    }

private:
    bool BakeMaySpanFrames() const
    {
        return texelCount(*request.volume) > request.bakedTexelsPerFrame;
    }

    bool StartShader(const unsigned char *table)
    {
        meanwhile = std::make_unique<ShaderColours>(request, slot);
        if (meanwhile->Start(table, kWholeTexture))
            return true;
        meanwhile.reset();
        return false;
    }

    // The slot holds no texture the path draws.
    void DropSlotTexture()
    {
        if (glIsTexture(*slot))
            glDeleteTextures(1, slot);
        *slot = 0;
    }

    CColourBaker baker;
    std::unique_ptr<ShaderColours> meanwhile;
};

std::unique_ptr<CColourTechnique> techniqueFor(ColourPath path, const ColourRequest &request, GLuint *slot)
{
    switch (path) {
    case ColourPath::Palette:
        return std::make_unique<PaletteColours>(request, slot);
    case ColourPath::Baked:
        return std::make_unique<BakedColours>(request, slot);
    case ColourPath::Shader:
        return std::make_unique<ShaderColours>(request, slot);
    case ColourPath::RGBA:
        break;
    }
    return std::make_unique<RGBAColours>(request, slot);
}

// The path tried when `path` cannot be had.  The RGBA texture is the last.
ColourPath fallbackOf(ColourPath path)
{
    return path == ColourPath::Baked ? ColourPath::Shader : ColourPath::RGBA;
}

// The path asked for, but the shader for a volume too large to bake.
ColourPath firstPath(const ColourRequest &request)
{
    const bool tooLarge = texelCount(*request.volume) > request.largestBakedTexels;
    return request.wanted == ColourPath::Baked && tooLarge ? ColourPath::Shader : request.wanted;
}

} // namespace

CVolumeColours::CVolumeColours(GLuint *slot) : slot(slot) {}

CVolumeColours::~CVolumeColours() = default;

void CVolumeColours::FindVisiblePart(const unsigned char *table)
{
    visibleBox = request.volume->GetBricks().VisibleBox(table);
}

bool CVolumeColours::Build(const ColourRequest &wanted, const unsigned char *table)
{
    // The shader and baker of an earlier build go first: left in use, they
    // would draw another path's texture as colour indices.
    technique.reset();
    request = wanted;
    FindVisiblePart(table);
    for (ColourPath path = firstPath(request);; path = fallbackOf(path)) {
        technique = techniqueFor(path, request, slot);
        if (technique->Start(table, SlicedBox()))
            return ContinueBake(table);
        technique.reset();
        if (path == ColourPath::RGBA)
            return false;
    }
}

bool CVolumeColours::TableChanged(const unsigned char *table)
{
    if (!technique)
        return true;
    FindVisiblePart(table);
    if (!technique->TableChanged(table, SlicedBox()) && !Build(request, table))
        return false;
    return ContinueBake(table);
}

bool CVolumeColours::ContinueBake(const unsigned char *table)
{
    if (!technique)
        return true;
    // A baker whose texture could not grow to the slices' box (it has said
    // why) gives way to a new build.
    if (!technique->CoverSlices(SlicedBox()) && !Build(request, table))
        return false;
    technique->Continue(table);
    return true;
}

void CVolumeColours::Bind()
{
    if (technique)
        technique->Bind();
    else
        bindWithFilter(*slot, request.filter);
}

void CVolumeColours::Unbind()
{
    if (technique)
        technique->Unbind();
}

ColourPath CVolumeColours::Path() const
{
    return technique ? technique->Path() : ColourPath::RGBA;
}
