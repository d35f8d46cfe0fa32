// Small volume files written by the formats' own libraries, for tests of
// the viewer's readers: NIfTI-1 and -2 through the NIfTI library, NRRD
// through the NRRD library, and raw files of the same samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// Samples of one type, x fastest, then y, then z.
struct VolumeSamples {
    int size[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    std::vector<int16_t> values;

    VolumeSamples(int width, int height, int depth);
    int16_t &at(int x, int y, int z) { return values[(size_t(z) * size[1] + y) * size[0] + x]; }
};

struct NiftiOptions {
    int version = 1;                 // 1 or 2
    double calMin = 0, calMax = 0;   // the file's window; equal: none
    double slope = 0, intercept = 0; // scl_slope (0: no scaling) and scl_inter
    int volumes = 1;                 // copies of the volume along the fourth axis
};

// Writes the samples as signed 16-bit NIfTI; a name ending in .gz is
// compressed by the library.
void writeNifti(const std::string &path, const VolumeSamples &volume, const NiftiOptions &options = {});

// Writes the samples as a signed 16-bit NRRD file with their spacing, in
// the encoding given ("raw" or "gzip").
void writeNrrd(const std::string &path, const VolumeSamples &volume, const char *encoding = "raw");

// Writes the samples as a raw file of bytes, each sample mapped by `toByte`.
template <typename Map> void writeRawBytes(const std::string &path, const VolumeSamples &volume, Map toByte);
void writeRaw(const std::string &path, const std::vector<uint8_t> &bytes);

template <typename Map> void writeRawBytes(const std::string &path, const VolumeSamples &volume, Map toByte)
{
    std::vector<uint8_t> bytes(volume.values.size());
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = toByte(volume.values[i]);
    writeRaw(path, bytes);
}

} // namespace harness
