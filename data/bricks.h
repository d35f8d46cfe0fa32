// The smallest and largest sample of each brick of the volume's grid, kept
// so that the part of the volume a transfer function can show is found
// without visiting the samples again.
#pragma once

#include <cstdint>
#include <vector>

// A box in texture coordinates, [low, high] on each axis; empty when any
// low exceeds its high.
struct TextureBox {
    float low[3];
    float high[3];
};

// The whole texture.
constexpr TextureBox kWholeTexture = {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};

// Whether `inner` lies within `outer`; an empty `inner` does.
bool BoxWithin(const TextureBox &inner, const TextureBox &outer);

// Texels of a grid, [low, high] on each axis; empty when any low exceeds its
// high.
struct TexelRange {
    int low[3];
    int high[3];
};

// The texels that linear filtering reads for texture coordinates within
// `box` on a grid of `size` texels per axis, and one more on each side,
// which keeps rounding at the box's faces on the safe side.  Empty for an
// empty box or grid.
TexelRange TexelsSampledIn(const TextureBox &box, const int size[3]);

// Texels in the range; 0 when it is empty.
long TexelCount(const TexelRange &range);

// The smallest range holding `range` whose sides are powers of two, within
// a grid of `size` texels per axis whose sides are powers of two: the
// texture sizes drivers before OpenGL 2.0 take.  An empty range stays empty.
TexelRange PowerOfTwoRangeAround(const TexelRange &range, const int size[3]);

class BrickRanges {
public:
    // Side of a brick in texels.
    static constexpr int kBrickSide = 16;

    // Ranges of the bricks of a width x height x depth grid of samples, x
    // fastest.  Each range also covers the first texel past the brick on
    // every axis, since linear filtering blends it in, and the value 0 when
    // the brick touches an outer face, whose texels the textures set to 0.
    void Compute(const uint8_t *samples, int width, int height, int depth);

    // The box around every texel that can show anything under the table
    // (256 entries of R, G, B, A): a brick counts when some value of its
    // range has alpha above 0.  Every texture path looks a sample up in the
    // table before filtering, so only values a texel holds need testing; a
    // fragment blends a texel with the next one, which the range of the
    // brick holding the first covers.  The box is grown by one texel.
    // Empty when nothing shows; the whole texture before any Compute.
    TextureBox VisibleBox(const unsigned char *table) const;

private:
    int samples[3] = {0, 0, 0};
    int bricks[3] = {0, 0, 0};
    std::vector<uint8_t> lowest;
    std::vector<uint8_t> highest;
};
