// Recognising a volume file's format, choosing the value window of its
// samples and mapping them, reduced where they must be, into the viewer's
// 8-bit grid.
#include "data/volumeformat.h"

#include "data/image3D.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// ---------------------------------------------------------------------------
// Recognition

enum class Format { Unknown, Nifti, Nrrd, Dicom };

// Enough of the start of a file to tell every format: a NIfTI-1 header is
// 348 bytes, a DICOM file's mark lies at 128.
constexpr size_t kLeadingBytes = 352;

struct Leading {
    unsigned char bytes[kLeadingBytes] = {};
    size_t count = 0;
    bool compressed = false;
};

bool endsWith(const std::string &text, const char *suffix)
{
    const size_t n = strlen(suffix);
    if (text.size() < n)
        return false;
    return std::equal(text.end() - n, text.end(), suffix,
                      [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == b; });
}

// The format the file's name claims, if any.
Format formatByName(const char *path)
{
    const std::string name(path);
    if (endsWith(name, ".nii") || endsWith(name, ".nii.gz"))
        return Format::Nifti;
    if (endsWith(name, ".nrrd") || endsWith(name, ".nhdr"))
        return Format::Nrrd;
    if (endsWith(name, ".dcm"))
        return Format::Dicom;
    return Format::Unknown;
}

const char *formatName(Format format)
{
    switch (format) {
    case Format::Nifti:
        return "NIfTI";
    case Format::Nrrd:
        return "NRRD";
    case Format::Dicom:
        return "DICOM";
    case Format::Unknown:
        break;
    }
    return "volume";
}

// The first bytes of a regular file, decompressed when it is gzip; false
// with the reason when it cannot be read.  Opened without blocking, so that
// a FIFO named on the command line does not wait for a writer.
bool readLeadingBytes(int fd, Leading &leading, std::string &error)
{
    gzFile file = gzdopen(fd, "rb");
    if (!file) {
        close(fd);
        error = "cannot read it";
        return false;
    }
    const int got = gzread(file, leading.bytes, kLeadingBytes);
    leading.compressed = gzdirect(file) == 0;
    if (got < 0) {
        // The message belongs to the stream: it is copied before closing.
        int code = Z_OK;
        const char *reason = gzerror(file, &code);
        error = code == Z_ERRNO ? strerror(errno) : reason;
        gzclose(file);
        return false;
    }
    gzclose(file);
    leading.count = static_cast<size_t>(got);
    return true;
}

uint32_t word(const Leading &leading, size_t offset)
{
    uint32_t value;
    memcpy(&value, leading.bytes + offset, sizeof value);
    return value;
}

bool headerSizeIs(const Leading &leading, uint32_t size)
{
    const uint32_t first = word(leading, 0);
    return first == size || first == __builtin_bswap32(size);
}

bool bytesAre(const Leading &leading, size_t offset, const char *text, size_t n)
{
    return leading.count >= offset + n && memcmp(leading.bytes + offset, text, n) == 0;
}

Format formatByContent(const Leading &leading)
{
    if (leading.count >= 348 && headerSizeIs(leading, 348) &&
        (bytesAre(leading, 344, "n+1", 4) || bytesAre(leading, 344, "ni1", 4)))
        return Format::Nifti;
    if (leading.count >= 12 && headerSizeIs(leading, 540) &&
        (bytesAre(leading, 4, "n+2", 4) || bytesAre(leading, 4, "ni2", 4)))
        return Format::Nifti;
    if (leading.compressed)
        return Format::Unknown;
    if (bytesAre(leading, 0, "NRRD000", 7))
        return Format::Nrrd;
    if (bytesAre(leading, 128, "DICM", 4))
        return Format::Dicom;
    return Format::Unknown;
}

// The format of the file or directory at `path`, or Unknown with the
// reason in `error`.
Format recognise(const char *path, std::string &error)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        error = strerror(errno);
        if (fd >= 0)
            close(fd);
        return Format::Unknown;
    }
    if (S_ISDIR(info.st_mode)) {
        close(fd);
        return Format::Dicom;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        error = "not a regular file";
        return Format::Unknown;
    }
    Leading leading;
    if (!readLeadingBytes(fd, leading, error))
        return Format::Unknown;
    const Format content = formatByContent(leading);
    const Format named = formatByName(path);
    if (content != Format::Unknown)
        return content;
    // A DICOM file may lack the mark (files of older equipment): its name
    // is then all there is to go by, and the reader decides.
    if (named == Format::Dicom && !leading.compressed)
        return Format::Dicom;
    if (named != Format::Unknown)
        error = std::string("it is not a ") + formatName(named) + " file, as its name says";
    else
        error = "not a NIfTI, NRRD or DICOM file (a raw volume is opened with its sizes: "
                "kavrel FILE WIDTH HEIGHT DEPTH [8|16])";
    return Format::Unknown;
}

// ---------------------------------------------------------------------------
// Window

constexpr double kLowPercentile = 0.005;
constexpr double kHighPercentile = 0.995;
constexpr int kFineBins = 1 << 16;

// Stored values at two ranks of the sorted finite samples, found from a
// count of the samples per bin: bin b holds values from first + b * width.
struct Binned {
    std::vector<uint64_t> counts;
    double first = 0.0;
    double width = 1.0;
    bool exact = false; // one bin per value
    uint64_t total = 0;

    // The value at sorted index `rank`, interpolated within its bin.
    double ValueAt(uint64_t rank) const
    {
        uint64_t before = 0;
        for (size_t bin = 0; bin < counts.size(); bin++) {
            if (before + counts[bin] > rank) {
                const double within = counts[bin] > 1 ? double(rank - before) / double(counts[bin] - 1) : 0.0;
                return first + width * (double(bin) + (exact ? 0.0 : within));
            }
            before += counts[bin];
        }
        return first;
    }
};

size_t sampleCount(const FormatSamples &volume)
{
    return static_cast<size_t>(volume.size[0] * volume.size[1] * volume.size[2]);
}

// Types of at most 16 bits are counted exactly, one bin per stored value.
template <typename T> Binned countExactly(const T *samples, size_t n)
{
    constexpr double lowest = std::numeric_limits<T>::min();
    Binned binned;
    binned.counts.assign(size_t{1} << (8 * sizeof(T)), 0);
    binned.first = lowest;
    binned.exact = true;
    for (size_t i = 0; i < n; i++)
        binned.counts[static_cast<size_t>(samples[i] - std::numeric_limits<T>::min())]++;
    binned.total = n;
    return binned;
}

// Wider types are counted in fine bins between their finite extremes.
template <typename T> Binned countInBins(const T *samples, size_t n)
{
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (size_t i = 0; i < n; i++) {
        const double value = static_cast<double>(samples[i]);
        if (std::isfinite(value)) {
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
    }
    Binned binned;
    binned.counts.assign(kFineBins, 0);
    if (!(lowest <= highest))
        return binned; // no finite value at all
    binned.first = lowest;
    binned.width = highest > lowest ? (highest - lowest) / kFineBins : 1.0;
    for (size_t i = 0; i < n; i++) {
        const double value = static_cast<double>(samples[i]);
        if (!std::isfinite(value))
            continue;
        // Extremes far apart may overflow the difference: such a value
        // counts in the last bin rather than past it.
        const double bin = (value - lowest) / binned.width;
        binned.counts[bin >= 0.0 && bin < kFineBins ? static_cast<size_t>(bin) : bin >= 0.0 ? kFineBins - 1 : 0]++;
        binned.total++;
    }
    return binned;
}

// Calls `use` with a value of the C++ type of the samples.
template <typename Use> auto withSampleType(SampleType type, Use &&use)
{
    switch (type) {
    case SampleType::UInt8:
        return use(uint8_t{});
    case SampleType::Int8:
        return use(int8_t{});
    case SampleType::UInt16:
        return use(uint16_t{});
    case SampleType::Int16:
        return use(int16_t{});
    case SampleType::UInt32:
        return use(uint32_t{});
    case SampleType::Int32:
        return use(int32_t{});
    case SampleType::Float32:
        return use(float{});
    case SampleType::Float64:
        break;
    }
    return use(double{});
}

template <typename T> Binned countSamples(const FormatSamples &volume)
{
    const T *samples = static_cast<const T *>(volume.samples);
    if constexpr (sizeof(T) <= 2 && std::is_integral_v<T>)
        return countExactly(samples, sampleCount(volume));
    else
        return countInBins(samples, sampleCount(volume));
}

Binned countStored(const FormatSamples &volume)
{
    return withSampleType(volume.type, [&](auto sample) { return countSamples<decltype(sample)>(volume); });
}

// The stored values at the two percentiles; where they meet (a volume of
// one value, or nearly), the extremes; where those meet too, a window that
// shows that one value at full strength.
void storedPercentiles(const Binned &binned, double &low, double &high)
{
    if (binned.total == 0) {
        low = 0.0;
        high = 1.0;
        return;
    }
    const uint64_t last = binned.total - 1;
    low = binned.ValueAt(static_cast<uint64_t>(std::floor(kLowPercentile * last)));
    high = binned.ValueAt(static_cast<uint64_t>(std::ceil(kHighPercentile * last)));
    if (high > low)
        return;
    low = binned.ValueAt(0);
    high = binned.ValueAt(last);
    if (high <= low)
        low = high - 1.0;
}

bool usableWindow(const FormatSamples &volume)
{
    return volume.hasWindow && std::isfinite(volume.windowLow) && std::isfinite(volume.windowHigh) &&
           volume.windowHigh > volume.windowLow;
}

// ---------------------------------------------------------------------------
// Mapping

// The colour index of a value already scaled so that the window spans 0..255;
// not-a-number maps to 0.
inline uint8_t colourIndex(double scaled)
{
    return scaled >= 0.5 ? (scaled < 254.5 ? static_cast<uint8_t>(scaled + 0.5) : 255) : 0;
}

// index = colourIndex(stored * gain + offset)
struct LinearMap {
    double gain;
    double offset;
};

LinearMap linearMap(const FormatSamples &volume, const ValueWindow &window)
{
    const double perValue = 255.0 / (window.high - window.low);
    return {volume.slope * perValue, (volume.intercept - window.low) * perValue};
}

struct GridTarget {
    uint8_t *grid;
    size_t rowStride;   // padded width
    size_t sliceStride; // padded width x padded height
};

// Types of at most 16 bits map through a table of every stored value.
template <typename T> void mapThroughTable(const T *samples, const int64_t size[3], LinearMap map, GridTarget target)
{
    constexpr int64_t lowest = std::numeric_limits<T>::min();
    std::vector<uint8_t> table(size_t{1} << (8 * sizeof(T)));
    for (size_t i = 0; i < table.size(); i++)
        table[i] = colourIndex(static_cast<double>(lowest + static_cast<int64_t>(i)) * map.gain + map.offset);
    for (int64_t z = 0; z < size[2]; z++)
        for (int64_t y = 0; y < size[1]; y++) {
            const T *row = samples + (z * size[1] + y) * size[0];
            uint8_t *out = target.grid + z * target.sliceStride + y * target.rowStride;
            for (int64_t x = 0; x < size[0]; x++)
                out[x] = table[static_cast<size_t>(row[x] - lowest)];
        }
}

// The mean of the finite values of one block of samples; NaN when none is.
template <typename T>
double blockMean(const T *samples, const int64_t size[3], const int64_t from[3], const int factor[3])
{
    double sum = 0.0;
    int64_t count = 0;
    const int64_t to[3] = {std::min(from[0] + factor[0], size[0]), std::min(from[1] + factor[1], size[1]),
                           std::min(from[2] + factor[2], size[2])};
    for (int64_t z = from[2]; z < to[2]; z++)
        for (int64_t y = from[1]; y < to[1]; y++) {
            const T *row = samples + (z * size[1] + y) * size[0];
            for (int64_t x = from[0]; x < to[0]; x++) {
                const double value = static_cast<double>(row[x]);
                if (std::isfinite(value)) {
                    sum += value;
                    count++;
                }
            }
        }
    return count > 0 ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

template <typename T>
void mapBlocks(const T *samples, const int64_t size[3], const GridPlan &plan, LinearMap map, GridTarget target)
{
    for (int z = 0; z < plan.size[2]; z++)
        for (int y = 0; y < plan.size[1]; y++) {
            uint8_t *out = target.grid + z * target.sliceStride + y * target.rowStride;
            for (int x = 0; x < plan.size[0]; x++) {
                const int64_t from[3] = {int64_t{x} * plan.factor[0], int64_t{y} * plan.factor[1],
                                         int64_t{z} * plan.factor[2]};
                out[x] = colourIndex(blockMean(samples, size, from, plan.factor) * map.gain + map.offset);
            }
        }
}

template <typename T>
void mapSamples(const FormatSamples &volume, const GridPlan &plan, LinearMap map, GridTarget target)
{
    const T *samples = static_cast<const T *>(volume.samples);
    if constexpr (sizeof(T) <= 2 && std::is_integral_v<T>)
        if (!plan.Reduced())
            return mapThroughTable(samples, volume.size, map, target);
    mapBlocks(samples, volume.size, plan, map, target);
}

int64_t ceilDivide(int64_t n, int64_t d)
{
    return (n + d - 1) / d;
}

} // namespace

const char *SampleTypeName(SampleType type)
{
    static const char *const names[] = {"uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64"};
    return names[static_cast<int>(type)];
}

bool HasFormatExtension(const char *path)
{
    return formatByName(path) != Format::Unknown;
}

bool ReadFormatVolume(const char *path, FormatSamples &out, std::string &error)
{
    switch (recognise(path, error)) {
    case Format::Nifti:
        return ReadNiftiVolume(path, out, error);
    case Format::Nrrd:
        return ReadNrrdVolume(path, out, error);
    case Format::Dicom:
        return ReadDicomVolume(path, out, error);
    case Format::Unknown:
        break;
    }
    return false;
}

ValueWindow ChooseWindow(const FormatSamples &volume)
{
    if (usableWindow(volume))
        return {volume.windowLow, volume.windowHigh, "the file's window"};
    double low, high;
    storedPercentiles(countStored(volume), low, high);
    ValueWindow window{low * volume.slope + volume.intercept, high * volume.slope + volume.intercept,
                       "the 0.5 and 99.5 percentiles"};
    if (window.high < window.low) // a negative slope turns the values round
        std::swap(window.low, window.high);
    return window;
}

GridPlan PlanGrid(const FormatSamples &volume)
{
    GridPlan plan;
    int64_t reduced[3];
    for (int k = 0; k < 3; k++) {
        plan.factor[k] = static_cast<int>(ceilDivide(volume.size[k], GridPlan::kMaxGridAxis));
        reduced[k] = ceilDivide(volume.size[k], plan.factor[k]);
    }
    // The axis whose padded size is largest gives up samples first: that
    // halves the grid soonest.
    while (CImage3D::PaddedVoxels(reduced[0], reduced[1], reduced[2]) > GridPlan::kMaxGridVoxels) {
        int widest = 0;
        for (int k = 1; k < 3; k++)
            if (CImage3D::RoundSize(reduced[k]) > CImage3D::RoundSize(reduced[widest]))
                widest = k;
        plan.factor[widest]++;
        reduced[widest] = ceilDivide(volume.size[widest], plan.factor[widest]);
    }
    for (int k = 0; k < 3; k++) {
        plan.size[k] = static_cast<int>(reduced[k]);
        plan.spacing[k] = volume.spacing[k] * plan.factor[k];
    }
    return plan;
}

void MapIntoGrid(const FormatSamples &volume, const ValueWindow &window, const GridPlan &plan, uint8_t *grid,
                 int paddedWidth, int paddedHeight)
{
    const LinearMap map = linearMap(volume, window);
    const GridTarget target{grid, static_cast<size_t>(paddedWidth),
                            static_cast<size_t>(paddedWidth) * static_cast<size_t>(paddedHeight)};
    withSampleType(volume.type, [&](auto sample) { mapSamples<decltype(sample)>(volume, plan, map, target); });
}
