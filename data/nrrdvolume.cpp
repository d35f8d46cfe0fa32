// NRRD volumes (.nrrd files and .nhdr headers with their data files, in any
// encoding the library reads), read through the NRRD library.
#include "data/volumeformat.h"

#include <teem/nrrd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const SampleTypeCode kNrrdTypes[] = {
    {nrrdTypeUChar, SampleType::UInt8},   {nrrdTypeChar, SampleType::Int8},      {nrrdTypeUShort, SampleType::UInt16},
    {nrrdTypeShort, SampleType::Int16},   {nrrdTypeUInt, SampleType::UInt32},    {nrrdTypeInt, SampleType::Int32},
    {nrrdTypeFloat, SampleType::Float32}, {nrrdTypeDouble, SampleType::Float64},
};

constexpr int64_t kMostSamples = int64_t{1} << 34;

using NrrdOwner = std::shared_ptr<Nrrd>;

NrrdOwner newNrrd()
{
    return NrrdOwner(nrrdNew(), nrrdNuke);
}

// The library's own account of its last failure, its innermost line (the
// cause) without the library's prefix.
std::string libraryReason()
{
    char *text = biffGetDone(NRRD);
    std::string all = text ? text : "";
    free(text);
    while (!all.empty() && (all.back() == '\n' || all.back() == ' '))
        all.pop_back();
    std::string line = all.substr(all.find_last_of('\n') + 1);
    const size_t colon = line.find(": ");
    if (line.rfind("[nrrd] ", 0) == 0 && colon != std::string::npos)
        line = line.substr(colon + 2);
    return line.empty() ? "the NRRD library cannot read it" : line;
}

using IoState = std::unique_ptr<NrrdIoState, decltype(&nrrdIoStateNix)>;

// Loads the header, or the whole file, through `io`; the library's messages
// are kept for the caller rather than printed.
bool load(Nrrd *nrrd, const char *path, const IoState &io, std::string &error)
{
    nrrdStateVerboseIO = 0;
    if (nrrdLoad(nrrd, path, io.get()) == 0)
        return true;
    error = libraryReason();
    return false;
}

// Whether `onDisk` bytes of data can hold the samples the header asks for,
// in its encoding: checked before the library allocates them.
bool dataCanHold(int64_t onDisk, const Nrrd *nrrd, const NrrdIoState &io, std::string &error)
{
    const int64_t needed = static_cast<int64_t>(nrrdElementNumber(nrrd) * nrrdElementSize(nrrd));
    // Raw and hex data take at least a byte per byte, text at least two
    // characters per sample of at most eight bytes.
    const int64_t expansion = io.encoding == nrrdEncodingRaw || io.encoding == nrrdEncodingHex ? 1
                              : io.encoding == nrrdEncodingAscii                               ? 4
                                                                                               : kMostExpansion;
    if (needed / expansion <= onDisk)
        return true;
    error = "its header asks for " + std::to_string(needed) + " bytes of samples, more than its " +
            std::to_string(onDisk) + " bytes of " + io.encoding->name + " data can hold";
    return false;
}

// Sizes, volume count and type from a loaded header; false with the
// reason when the viewer cannot show them.
bool takeShape(const Nrrd *nrrd, FormatSamples &out, std::string &error)
{
    if (!SampleTypeOfCode(kNrrdTypes, nrrd->type, out.type)) {
        error = "its samples are of a type the viewer does not show (" + std::to_string(nrrd->type) + ")";
        return false;
    }
    if (nrrd->dim < 2) {
        error = "it holds " + std::to_string(nrrd->dim) + "-dimensional data; a volume has 3 dimensions";
        return false;
    }
    int64_t samples = 1;
    for (unsigned axis = 0; axis < nrrd->dim; axis++) {
        const int64_t size = static_cast<int64_t>(nrrd->axis[axis].size);
        if (size < 1 || __builtin_mul_overflow(samples, size, &samples) || samples > kMostSamples) {
            error = "its header gives sizes too large to hold";
            return false;
        }
        if (axis < 3)
            out.size[axis] = size;
        else
            out.volumes *= size;
    }
    for (unsigned axis = nrrd->dim; axis < 3; axis++)
        out.size[axis] = 1;
    return true;
}

void takeSpacing(const Nrrd *nrrd, FormatSamples &out)
{
    for (unsigned axis = 0; axis < 3 && axis < nrrd->dim; axis++) {
        double spacing = 1.0, direction[NRRD_SPACE_DIM_MAX];
        const int status = nrrdSpacingCalculate(nrrd, axis, &spacing, direction);
        const bool known = status == nrrdSpacingStatusScalarNoSpace || status == nrrdSpacingStatusScalarWithSpace ||
                           status == nrrdSpacingStatusDirection;
        spacing = std::fabs(spacing);
        out.spacing[axis] = known && std::isfinite(spacing) && spacing > 0.0 ? spacing : 1.0;
    }
}

// The header's lines, without their line ends, up to the first empty line
// (the data of a .nrrd file follows it) or the end of a detached header.
std::vector<std::string> headerLines(const char *path)
{
    std::vector<std::string> lines;
    FILE *file = fopen(path, "rb");
    if (!file)
        return lines;
    char line[1024];
    while (lines.size() < 4096 && fgets(line, sizeof line, file)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            break;
        lines.push_back(text);
    }
    fclose(file);
    return lines;
}

// The value of the field `name` in a header line ("name: value"), or null.
const char *fieldValue(const std::string &line, const char *name)
{
    const size_t length = strlen(name);
    if (line.compare(0, length, name) != 0 || line.compare(length, 2, ": ") != 0)
        return nullptr;
    return line.c_str() + length + 2;
}

// The names of the data files a detached header gives ("data file: NAME",
// or "data file: LIST" and one name per line after it), relative to the
// header's directory.  The library opens them as it reads the header, so
// they are looked at first: anything but regular files (standard input, a
// FIFO, a device) would keep it waiting.  Their bytes on disk, or the
// file's own when the data follows the header; -1 with the reason when a
// data file is not a regular file or the files are named by a pattern.
int64_t dataBytesOnDisk(const char *path, const std::vector<std::string> &lines, std::string &error)
{
    const std::string header(path);
    const std::string directory = header.find('/') == std::string::npos ? "." : header.substr(0, header.rfind('/'));
    std::vector<std::string> names;
    for (size_t i = 0; i < lines.size(); i++) {
        const char *value = fieldValue(lines[i], "data file");
        if (!value)
            value = fieldValue(lines[i], "datafile");
        if (!value)
            continue;
        const std::string given(value);
        if (given.rfind("LIST", 0) == 0)
            names.assign(lines.begin() + i + 1, lines.end());
        else if (given.find_first_of(" \t") != std::string::npos) {
            error = "its data files are named by a pattern, which the viewer does not read";
            return -1;
        } else
            names.push_back(given);
        break;
    }
    if (names.empty())
        names.push_back(header);
    int64_t total = 0;
    for (const std::string &name : names) {
        const std::string file = name == header || name[0] == '/' ? name : directory + "/" + name;
        struct stat info;
        if (name == "-" || stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            error = "its data file " + name + " is not a regular file";
            return -1;
        }
        total += info.st_size;
    }
    return total;
}

// The "min" and "max" fields of the header, the range of values the data
// is meant to show.  The library accepts them but keeps neither.
void takeValueRange(const std::vector<std::string> &lines, FormatSamples &out)
{
    bool haveLow = false, haveHigh = false;
    for (const std::string &line : lines) {
        const char *low = fieldValue(line, "min"), *high = fieldValue(line, "max");
        char *end = nullptr;
        if (low) {
            out.windowLow = strtod(low, &end);
            haveLow = end != low;
        } else if (high) {
            out.windowHigh = strtod(high, &end);
            haveHigh = end != high;
        }
    }
    out.hasWindow = haveLow && haveHigh;
}

} // namespace

bool ReadNrrdVolume(const char *path, FormatSamples &out, std::string &error)
{
    out = FormatSamples();
    const std::vector<std::string> lines = headerLines(path);
    const int64_t onDisk = dataBytesOnDisk(path, lines, error);
    if (onDisk < 0)
        return false;
    // The header alone first: sizes are checked before the library
    // allocates what they ask for.
    NrrdOwner header = newNrrd();
    IoState headerIo(nrrdIoStateNew(), nrrdIoStateNix);
    headerIo->skipData = 1;
    FormatSamples shape;
    if (!load(header.get(), path, headerIo, error) || !takeShape(header.get(), shape, error) ||
        !dataCanHold(onDisk, header.get(), *headerIo, error))
        return false;
    NrrdOwner nrrd = newNrrd();
    if (!load(nrrd.get(), path, IoState(nrrdIoStateNew(), nrrdIoStateNix), error) || !takeShape(nrrd.get(), out, error))
        return false;
    out.format = "NRRD";
    takeSpacing(nrrd.get(), out);
    takeValueRange(lines, out);
    out.samples = nrrd->data;
    out.owner = std::shared_ptr<const void>(nrrd, nrrd->data);
    return true;
}
