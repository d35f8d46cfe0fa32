// How the transfer function's colours reach the volume on the screen.
//
// The volume's texels are colour indices; each path looks an index up in the
// table before the texture is filtered, or builds the table into the texels:
//
//   Palette  the table is the texture palette of a colour-index texture
//            (drivers with paletted textures); a new table is one palette
//            upload.
//   Baked    the table's colours baked into an RGBA texture on the CPU and
//            drawn with the fixed-function filter (see app/baker.h); a new
//            table is a new bake of the part the slices reach.  A volume
//            larger than a frame's bake draws through the palette shader
//            until its bake is complete.
//   Shader   the colour indices looked up in a fragment shader (see
//            app/palette.h), where the driver refuses the baked texture; a
//            new table is one 1 KB upload.
//   RGBA     the RGBA texture with the table built in, where none of the
//            others can be had; a new table builds it again.
//
// A build tries the path it is asked for first and falls back in that
// order: a refused paletted texture falls back to the RGBA texture, a
// refused baked texture to the shader, a driver without shaders to the RGBA
// texture.  The object also keeps the part of the volume the table can show
// anything in, which the slices are cut to and a bake must colour.
#pragma once

#include "app/baker.h"
#include "data/bricks.h"

#include <GL/gl.h>

#include <memory>

class CImage3D;

// The paths described above.
enum class ColourPath { Palette, Baked, Shader, RGBA };

// What a build is for.
struct ColourRequest {
    // The colour indices; must outlive the build.
    CImage3D *volume = nullptr;
    // The first path to try: Palette where the driver has paletted textures,
    // else Baked.  A volume of more than `largestBakedTexels` texels is not
    // baked: Baked then starts with the shader.
    ColourPath wanted = ColourPath::Baked;
    // The filter the slices are drawn with.
    GLenum filter = GL_LINEAR;
    // Texels a frame bakes while the palette shader draws meanwhile.
    long bakedTexelsPerFrame = kBakedTexelsPerFrame;
    long largestBakedTexels = kLargestBakedTexels;
};

class CColourTechnique;

class CVolumeColours {
public:
    // `slot` holds the volume texture of the paths that have one (colour
    // indices or RGBA colours), built by the volume's texture builders.
    explicit CVolumeColours(GLuint *slot);
    // Frees the shader and baked texture of the path; call it while the
    // context they were made in is current.
    ~CVolumeColours();
    CVolumeColours(const CVolumeColours &) = delete;
    CVolumeColours &operator=(const CVolumeColours &) = delete;

    // Needs a current context.  Builds the path for `request` from `table`
    // (256 entries of R, G, B, A bytes), in place of the one built before,
    // and bakes a frame's worth where it bakes.  False (after the builders'
    // messages) when not even the RGBA texture could be built: the volume
    // then has no colours.
    bool Build(const ColourRequest &request, const unsigned char *table);

    // The table changed: its colours reach the volume from the next view on.
    // A baker that cannot grow to the part the slices now reach gives way to
    // a new build.  False as for Build when that build finds no path.
    bool TableChanged(const unsigned char *table);

    // Bakes the next layers where a bake is under way; slices that reach
    // texels the bake left alone start it again over all they reach.
    // Without the shader to draw meanwhile the whole bake is done at once.
    // Call it once per frame.  False as for TableChanged.
    bool ContinueBake(const unsigned char *table);

    // Slices are cut to the part of the volume the table shows (the
    // default), or to the whole volume box; the picture is the same either
    // way.
    void CutToVisiblePart(bool cut) { cutToVisiblePart = cut; }
    // The box the slices are cut to.
    const TextureBox &SlicedBox() const { return cutToVisiblePart ? visibleBox : kWholeTexture; }

    // Before the slices are drawn, with 3D texturing on and the texture
    // matrix loaded: the texture that holds the colours (with its
    // coordinates mapped onto it and the request's filter), or the shader.
    void Bind();
    // After the slices: back to fixed-function fragments.
    void Unbind();

    // The path the last build took (RGBA before any build).
    ColourPath Path() const;

private:
    void FindVisiblePart(const unsigned char *table);

    GLuint *slot;
    ColourRequest request;
    std::unique_ptr<CColourTechnique> technique;
    TextureBox visibleBox = kWholeTexture;
    bool cutToVisiblePart = true;
};
