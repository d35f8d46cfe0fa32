// Volumes in the formats scanners and research tools write (NIfTI-1 and -2,
// NRRD, DICOM series), read through each format's own library, and their
// reduction to the viewer's 8-bit grid: a linear map of a value window onto
// the colour indices 0..255, the voxel spacing, and an integer reduction of
// volumes too large for the texture.
//
// Orientation: the samples keep the file's voxel order (x fastest, then y,
// then z, as the raw files); the file's orientation matrix is not applied,
// so a volume stands in the room with its first voxel axis along the room's
// x, its second along y and its third along z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class SampleType { UInt8, Int8, UInt16, Int16, UInt32, Int32, Float32, Float64 };

// Bytes of one sample of the type.
size_t SampleBytes(SampleType type);
// "uint8", "int16", "float32", ...
const char *SampleTypeName(SampleType type);

// The samples of a volume file as its library delivered them.
struct FormatSamples {
    const char *format = "";      // "NIfTI-1", "NIfTI-2", "NRRD" or "DICOM"
    int64_t size[3] = {0, 0, 0};  // samples along x, y and z, each at least 1
    double spacing[3] = {1, 1, 1}; // distance of neighbouring samples along x, y, z (> 0)
    SampleType type = SampleType::UInt8;
    // size[0] * size[1] * size[2] samples of `type` in the machine's byte
    // order, x fastest; kept alive by `owner`.
    const void *samples = nullptr;
    std::shared_ptr<const void> owner;
    // The value of a stored sample s is s * slope + intercept.
    double slope = 1.0;
    double intercept = 0.0;
    // The file's own display window, in values, where it has one.
    bool hasWindow = false;
    double windowLow = 0.0;
    double windowHigh = 0.0;
};

// The format readers.  Each returns true with the whole volume in `out`, or
// false with the reason (without the file name) in `error`.  A reader never
// prints; the libraries' own messages are silenced.
bool ReadNiftiVolume(const char *path, FormatSamples &out, std::string &error);
bool ReadNrrdVolume(const char *path, FormatSamples &out, std::string &error);
// `path` is a directory holding one series, or one slice of a series: the
// series is then the slices of that slice's directory that share its
// series.  Slices are sorted by their position along the slice normal.
bool ReadDicomVolume(const char *path, FormatSamples &out, std::string &error);
