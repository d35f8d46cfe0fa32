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

// "uint8", "int16", "float32", ...
const char *SampleTypeName(SampleType type);

// A format's own code for a sample type, and the lookup of a code in a
// table of them: false when the table lacks it.
struct SampleTypeCode {
    int code;
    SampleType type;
};
template <size_t N> bool SampleTypeOfCode(const SampleTypeCode (&table)[N], int code, SampleType &type)
{
    for (const SampleTypeCode &known : table)
        if (known.code == code) {
            type = known.type;
            return true;
        }
    return false;
}

// The samples of a volume file as its library delivered them.
struct FormatSamples {
    const char *format = "";       // "NIfTI-1", "NIfTI-2", "NRRD" or "DICOM"
    int64_t size[3] = {0, 0, 0};   // samples along x, y and z, each at least 1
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
    // Volumes the file holds; only the first is shown.
    int64_t volumes = 1;
};

// The most a compressed stream expands: deflate's limit.  A reader refuses a
// header that asks for more sample bytes than its compressed data could
// hold at this ratio, before anything is allocated for them.
constexpr int64_t kMostExpansion = 1032;

// The format readers.  Each returns true with the whole volume in `out`, or
// false with the reason (without the file name) in `error`.  A reader
// prints nothing of its own; the libraries are set quiet, though a few of
// their messages reach standard error regardless.
bool ReadNiftiVolume(const char *path, FormatSamples &out, std::string &error);
bool ReadNrrdVolume(const char *path, FormatSamples &out, std::string &error);
// `path` is a directory holding one series, or one slice of a series: the
// series is then the slices of that slice's directory that share its
// series.  Slices are sorted by their position along the slice normal.
bool ReadDicomVolume(const char *path, FormatSamples &out, std::string &error);

// Reads the volume file at `path` with the reader of its format, which is
// recognised by content (a directory is a DICOM series) and by name where
// content cannot tell (a compressed file).  A file of no known format is
// refused, also when its name claims one: it is never read as raw samples.
bool ReadFormatVolume(const char *path, FormatSamples &out, std::string &error);
// Whether the text names a volume format by its extension (.nii, .nii.gz,
// .nrrd, .nhdr, .dcm).
bool HasFormatExtension(const char *path);

// The values mapped linearly onto the colour indices 0 (low) to 255 (high).
struct ValueWindow {
    double low = 0.0;
    double high = 1.0;
    const char *source = ""; // "the file's window" or "the 0.5 and 99.5 percentiles"
};
// The file's own window where it has a usable one, else the 0.5 and 99.5
// percentiles of the finite values.
ValueWindow ChooseWindow(const FormatSamples &volume);

// How the samples fit the viewer's grid: `factor` samples along each axis
// are averaged into one, so that no axis exceeds `kMaxGridAxis` and the
// padded grid holds at most `kMaxGridVoxels` texels.
struct GridPlan {
    static constexpr int kMaxGridAxis = 1024;
    static constexpr size_t kMaxGridVoxels = size_t{1} << 28;
    int factor[3] = {1, 1, 1};
    int size[3] = {0, 0, 0};       // samples along each axis after the reduction
    double spacing[3] = {1, 1, 1}; // their spacing
    bool Reduced() const { return factor[0] > 1 || factor[1] > 1 || factor[2] > 1; }
};
GridPlan PlanGrid(const FormatSamples &volume);

// Writes the volume's colour indices into the zeroed padded grid of
// paddedWidth x paddedHeight samples per slice: each the window's map of
// the mean value of its block of samples; values that are not numbers map
// to 0.
void MapIntoGrid(const FormatSamples &volume, const ValueWindow &window, const GridPlan &plan, uint8_t *grid,
                 int paddedWidth, int paddedHeight);
