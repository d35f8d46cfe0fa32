// The volume's colours baked into an RGBA texture, for drivers without
// paletted textures.
//
// A paletted texture looks each texel's colour index up before filtering.
// The baker gives the same picture with a plain RGBA texture: it looks the
// colour index of every texel up in the transfer function on the CPU and
// uploads the colours into an RGBA 3D texture of the volume's size, which
// the viewer then draws with the fixed-function filter at the cost of any
// RGBA texture.
//
// A new table bakes only the texels the slices can sample: those of the box
// the slices are cut to (the part of the volume the table shows), so that a
// CT whose air the table hides costs half a bake.  The texture itself holds
// only the texels of the first box it was made for (the renderer clears a
// new texture, which costs as much as baking it); once the slices reach
// beyond them it is made again for the whole volume.  A 256^3 volume bakes in
// one frame (about 0.9 ns per texel to look up and 0.4 ns to upload on a
// two-core machine with a software renderer); a larger one a bounded number
// of layers per frame, the viewer drawing through the palette shader until
// the bake is complete.
//
// The baked texture takes four bytes per texel it holds (64 MB for all of a
// 256^3 volume); a driver that refuses it leaves the viewer with the
// palette shader.
#pragma once

#include "data/bricks.h"

#include <GL/gl.h>
#include <vector>

class CImage3D;

// Texels a display process bakes per frame while the palette shader can
// draw meanwhile: all of a 256^3 volume, so the default volume's edits
// reach the picture in the frame that reads them.
constexpr long kBakedTexelsPerFrame = 256L * 256 * 256;
// Baked colours take four bytes a texel, four times the colour indices: a
// volume of more texels than this (a 512^3 grid, say) is drawn through the
// palette shader instead, so that its colours cost no more memory than its
// indices.
constexpr long kLargestBakedTexels = 1L << 26;

class CColourBaker {
public:
    CColourBaker();
    // Deletes the texture; call it while the context the object was created
    // in is current.
    ~CColourBaker();
    CColourBaker(const CColourBaker &) = delete;
    CColourBaker &operator=(const CColourBaker &) = delete;

    // Needs a current context.  Makes an RGBA texture for the texels of the
    // volume that slices cut to `box` sample (the volume must outlive the
    // object) and asks for their bake (see Restart).  Returns 1, or 0 after
    // a message (no 3D textures, no memory for the texture, an empty
    // volume); the object is then unavailable.  Nothing is baked yet.
    int Create(const CImage3D &volume, const TextureBox &box);
    bool IsAvailable() const { return texture != 0; }

    // The table changed, or more of the volume is drawn: the texels that
    // slices cut to `box` sample are baked again, from their first layer.
    // Texels the texture does not hold make it again for the whole volume;
    // should the driver refuse that (after a message), the object is
    // unavailable.
    void Restart(const TextureBox &box);
    // Whether slices cut to `box` sample only texels Restart asked for.
    bool Covers(const TextureBox &box) const { return BoxWithin(box, wanted); }

    // Bakes the next layers of what Restart asked for with `table` (256
    // entries of R, G, B, A bytes), at least one layer and no more than
    // `texelBudget` texels' worth.  Leaves the GL state as it found it.
    // Returns how many layers it baked (0 when the bake is complete or the
    // object unavailable).
    int Continue(const unsigned char *table, long texelBudget);

    // Every texel Restart asked for holds the latest table's colour.
    bool IsComplete() const { return IsAvailable() && nextLayer > pending.high[2]; }
    GLuint Texture() const { return texture; }
    // Turns the current texture matrix, which gives texture coordinates of
    // the whole volume, into one that gives them in the texture: the part
    // of the volume it holds.  Leaves the matrix mode as it found it.
    void MapVolumeCoordinates() const;

private:
    // A texture for `range` (empty: one texel) into `texture`, 0 after a
    // message when the driver refuses it.
    void MakeTexture(const TexelRange &range);
    int VolumeSize(int axis) const;

    const CImage3D *volume = nullptr;
    GLuint texture = 0;
    TexelRange held = {{0, 0, 0}, {-1, -1, -1}}; // the volume's texels the texture holds
    TextureBox wanted = {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    TexelRange pending = {{0, 0, 0}, {-1, -1, -1}};
    int nextLayer = 0;
    // Colours of a few layers at a time, kept between bakes: a fresh buffer
    // would be paged in again on every edit.
    std::vector<uint8_t> colours;
};
