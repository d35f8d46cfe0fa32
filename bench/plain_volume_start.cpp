// The plain counterpart of the viewer's start-up, without the framework:
//
//   plain_volume_start volume size marker
//
// opens a 512x512 GLX window on $DISPLAY (the size of the viewer's simulator
// window in its room, app/room.config), reads the size^3 8-bit volume,
// uploads it as the viewer's texture on this driver is (GL_RGBA8, each
// sample's colour looked up in a grey ramp, a few layers at a time through
// a small buffer), draws one frame (a slice through the middle of the
// texture), swaps, waits for the swap, and then writes one byte to the
// marker file: the benchmark times the process from its start to that byte.
#include "bench/common/plainstart.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<unsigned char> readVolume(const char *path, size_t bytes)
{
    std::vector<unsigned char> volume(bytes);
    FILE *in = fopen(path, "rb");
    size_t read = in ? fread(volume.data(), 1, bytes, in) : 0;
    if (in)
        fclose(in);
    if (read != bytes)
        volume.clear();
    return volume;
}

void uploadTexture(const std::vector<unsigned char> &volume, int size)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, size, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const size_t layer = static_cast<size_t>(size) * size;
    const int layersPerUpload = std::max(1, static_cast<int>((1 << 20) / layer));
    std::vector<unsigned char> colours(layer * layersPerUpload * 4);
    for (int z = 0; z < size; z += layersPerUpload) {
        const int layers = std::min(layersPerUpload, size - z);
        const unsigned char *samples = &volume[z * layer];
        for (size_t i = 0; i < layer * layers; i++)
            std::fill_n(&colours[i * 4], 4, samples[i]);
        glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, z, size, size, layers, GL_RGBA, GL_UNSIGNED_BYTE, colours.data());
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "Usage: plain_volume_start volume size marker\n");
        return 1;
    }
    const int size = atoi(argv[2]);
    if (size <= 0 || size > 1024) {
        fprintf(stderr, "Size %s is out of range (1 to 1024)\n", argv[2]);
        return 1;
    }
    return bench::runPlainStart(argv[3], [&] {
        std::vector<unsigned char> volume = readVolume(argv[1], static_cast<size_t>(size) * size * size);
        if (volume.empty()) {
            fprintf(stderr, "Cannot read %d^3 bytes from %s\n", size, argv[1]);
            return false;
        }
        uploadTexture(volume, size);
        return true;
    });
}
