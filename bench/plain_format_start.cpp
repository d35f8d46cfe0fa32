// The plain counterpart of the viewer's start-up on a format file, without
// the framework:
//
//   plain_format_start volume.nii marker
//
// opens the viewer's 512x512 window on $DISPLAY, reads the signed 16-bit
// NIfTI file with the NIfTI library, finds the display window a file
// without one gets (the 0.5 and 99.5 percentiles of its values, from a
// count of all 65536 values), maps every sample linearly from that window
// onto 0..255 into the power-of-two grid, uploads the grid as the texture
// the viewer's first frame draws from on a driver without paletted
// textures (one GL_R8 upload of the colour indices), draws a slice through
// the middle of it, swaps, waits for the swap and writes one byte to the
// marker file.
#include "bench/common/plainstart.h"

#include <nifti2_io.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kValues = 65536;
constexpr double kLowFraction = 0.005, kHighFraction = 0.995;

// The viewer's padded size of n samples: the first of 2, 16, 32, ... 1024
// not below n; 0 beyond.
int paddedSize(int64_t n)
{
    for (int size : {2, 16, 32, 64, 128, 256, 512, 1024})
        if (n <= size)
            return size;
    return 0;
}

struct Window {
    int low, high;
};

// The values at the ranks 0.5% and 99.5% of the way from the lowest sample
// to the highest (rounded outwards).
Window percentileWindow(const int16_t *samples, size_t count)
{
    std::vector<size_t> histogram(kValues);
    for (size_t i = 0; i < count; i++)
        histogram[samples[i] + 32768]++;
    const size_t last = count - 1;
    const size_t ranks[2] = {static_cast<size_t>(std::floor(kLowFraction * last)),
                             static_cast<size_t>(std::ceil(kHighFraction * last))};
    int values[2] = {0, 0};
    size_t atOrBelow = 0;
    for (int bin = 0, found = 0; bin < kValues && found < 2; bin++) {
        atOrBelow += histogram[bin];
        while (found < 2 && atOrBelow > ranks[found])
            values[found++] = bin - 32768;
    }
    return {values[0], std::max(values[1], values[0] + 1)};
}

// Colour index of every value, the window mapped linearly onto 0..255.
std::vector<uint8_t> indexTable(const Window &window)
{
    std::vector<uint8_t> table(kValues);
    for (int bin = 0; bin < kValues; bin++) {
        const double at = (bin - 32768 - window.low) * 255.0 / (window.high - window.low);
        table[bin] = static_cast<uint8_t>(std::clamp(std::lround(at), 0L, 255L));
    }
    return table;
}

struct Grid {
    int size[3];
    std::vector<uint8_t> indices;
};

// The samples' colour indices in the padded grid, x fastest; empty when the
// file is not a signed 16-bit volume the grid can hold.
Grid mapToGrid(const nifti_image &image)
{
    Grid grid{{paddedSize(image.nx), paddedSize(image.ny), paddedSize(image.nz)}, {}};
    if (image.datatype != NIFTI_TYPE_INT16 || image.nvox < 1 || grid.size[0] * grid.size[1] * grid.size[2] == 0)
        return grid;
    const auto *samples = static_cast<const int16_t *>(image.data);
    const Window window = percentileWindow(samples, static_cast<size_t>(image.nvox));
    printf("Window %d to %d (0.5 and 99.5 percentiles) mapped onto the colour indices 0 to 255\n", window.low,
           window.high);
    const std::vector<uint8_t> table = indexTable(window);
    grid.indices.assign(static_cast<size_t>(grid.size[0]) * grid.size[1] * grid.size[2], 0);
    for (int64_t z = 0; z < image.nz; z++)
        for (int64_t y = 0; y < image.ny; y++) {
            const int16_t *row = samples + (z * image.ny + y) * image.nx;
            uint8_t *out = &grid.indices[(static_cast<size_t>(z) * grid.size[1] + y) * grid.size[0]];
            for (int64_t x = 0; x < image.nx; x++)
                out[x] = table[row[x] + 32768];
        }
    return grid;
}

Grid readGrid(const char *path)
{
    std::unique_ptr<nifti_image, void (*)(nifti_image *)> image(nifti_image_read(path, 1), nifti_image_free);
    Grid grid{};
    if (image && image->data)
        grid = mapToGrid(*image);
    if (grid.indices.empty())
        fprintf(stderr, "Cannot read a signed 16-bit volume of at most 1024^3 samples from %s\n", path);
    return grid;
}

void uploadIndices(const Grid &grid)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_R8, grid.size[0], grid.size[1], grid.size[2], 0, GL_RED, GL_UNSIGNED_BYTE,
                 grid.indices.data());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "Usage: plain_format_start volume.nii marker\n");
        return 1;
    }
    return bench::runPlainStart(argv[2], [&] {
        const Grid grid = readGrid(argv[1]);
        if (grid.indices.empty())
            return false;
        uploadIndices(grid);
        return glGetError() == GL_NO_ERROR;
    });
}
