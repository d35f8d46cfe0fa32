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
//
//   plain_format_start --indices volume.nii indices.raw
//
// writes the same colour indices as a raw file of unsigned bytes instead
// (the grid's sizes, x fastest), so that a program reading raw files can
// draw what the viewer draws from the format file; prints the window.
#include "bench/common/plainstart.h"

#include <nifti2_io.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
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

// The smallest values below which the fractions of the samples lie.
Window percentileWindow(const int16_t *samples, size_t count)
{
    std::vector<size_t> histogram(kValues);
    for (size_t i = 0; i < count; i++)
        histogram[samples[i] + 32768]++;
    Window window{0, 0};
    size_t below = 0;
    bool lowFound = false;
    for (int bin = 0; bin < kValues; bin++) {
        below += histogram[bin];
        if (!lowFound && below >= kLowFraction * count) {
            window.low = bin - 32768;
            lowFound = true;
        }
        if (below >= kHighFraction * count) {
            window.high = bin - 32768;
            break;
        }
    }
    window.high = std::max(window.high, window.low + 1);
    return window;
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
    if (image.datatype != NIFTI_TYPE_INT16 || image.nz < 1 || grid.size[0] * grid.size[1] * grid.size[2] == 0)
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

bool writeIndices(const Grid &grid, const char *path)
{
    FILE *out = fopen(path, "wb");
    const bool written = out && fwrite(grid.indices.data(), 1, grid.indices.size(), out) == grid.indices.size();
    if ((out && fclose(out) != 0) || !written) {
        fprintf(stderr, "Cannot write %s\n", path);
        return false;
    }
    return true;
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
    if (argc == 4 && std::string(argv[1]) == "--indices") {
        const Grid grid = readGrid(argv[2]);
        return !grid.indices.empty() && writeIndices(grid, argv[3]) ? 0 : 1;
    }
    if (argc != 3) {
        fprintf(stderr, "Usage: plain_format_start volume.nii marker\n"
                        "       plain_format_start --indices volume.nii indices.raw\n");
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
