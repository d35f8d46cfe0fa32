// The volume's colours baked into an RGBA texture, for drivers that look
// them up in the palette shader.
//
// The palette shader looks up eight table entries per fragment, every
// frame, for a picture that only changes with the transfer function.  The
// baker renders the table lookup of every index texel once into an RGBA 3D
// texture of the same size, layer by layer through a framebuffer object,
// with the shader's nearest program (one fetch, one lookup, at each texel's
// centre).  The viewer then draws that texture with the fixed-function
// filter: the picture of a paletted texture (colours looked up before
// filtering) at the cost of the plain RGBA texture.
//
// A whole bake of a large volume would stall a frame (a 256^3 volume is 16
// million lookups, 80 ms on a software renderer of two cores), so each call
// bakes a bounded number of layers; until the last one is done the viewer
// keeps drawing through the shader, and a new table restarts the bake.
//
// Needs framebuffer objects (OpenGL 3.0, GL_ARB_framebuffer_object or
// GL_EXT_framebuffer_object, as initExtensions found them); without them
// the viewer keeps the shader.  The baked texture takes four bytes per
// texel (64 MB for 256^3) beside the index texture.
#pragma once

#include <GL/gl.h>

class CPaletteShader;

// Texels a display process bakes per frame: a 256^3 volume takes 32
// frames, each a few milliseconds longer on a software renderer, instead of
// one frame stalled for the whole bake.
constexpr long kBakedTexelsPerFrame = 8L * 256 * 256;

class CColourBaker {
public:
    CColourBaker();
    // Deletes the texture and the framebuffer; call it while the context
    // the object was created in is current.
    ~CColourBaker();
    CColourBaker(const CColourBaker &) = delete;
    CColourBaker &operator=(const CColourBaker &) = delete;

    // Needs a current context.  Fetches the framebuffer entry points and
    // makes an RGBA texture of `width` x `height` x `depth` texels and a
    // framebuffer that can draw into its layers.  Returns 1, or 0 after a
    // message (no framebuffer objects, no memory for the texture, a
    // framebuffer the driver cannot draw into, a size that is not
    // positive); the object is then unavailable.
    int Create(int width, int height, int depth);
    bool IsAvailable() const { return framebuffer != 0; }

    // The table changed: the bake begins again at the first layer.
    void Restart() { nextLayer = 0; }

    // Bakes the next layers, at least one and no more than `texelBudget`
    // texels' worth, from `indexTexture` (the colour indices, the baked
    // texture's size) through `shader`'s table.  Leaves the GL state as it
    // found it.  Returns how many layers it baked (0 when the bake is
    // complete, the object unavailable or the shader not available).
    int Continue(CPaletteShader &shader, GLuint indexTexture, long texelBudget);

    // Every layer holds the current table's colours.
    bool IsComplete() const { return IsAvailable() && nextLayer >= depth; }
    GLuint Texture() const { return texture; }

private:
    void BakeLayer(int layer);
    void ReleaseObjects();

    GLuint texture = 0;
    GLuint framebuffer = 0;
    int width = 0;
    int height = 0;
    int depth = 0;
    int nextLayer = 0;
};
