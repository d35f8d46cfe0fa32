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

int64_t regularFileSize(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
}

// Bytes of the data on disk: the file's own when the data follows the
// header, else its data files'.  -1 with the reason when a data file is
// not a regular file (standard input, a FIFO or a device would never end
// or never start) or the files are named by a pattern.
int64_t dataBytesOnDisk(const char *path, const NrrdIoState &io, std::string &error)
{
    if (io.dataFNFormat) {
        error = "its data files are named by a pattern, which the viewer does not read";
        return -1;
    }
    if (!io.dataFNArr || io.dataFNArr->len == 0) {
        const int64_t size = regularFileSize(path);
        if (size < 0)
            error = "it is not a regular file";
        return size;
    }
    int64_t total = 0;
    for (unsigned i = 0; i < io.dataFNArr->len; i++) {
        const std::string name = io.dataFN[i];
        const bool relative = name[0] != '/' && io.path && io.path[0];
        const int64_t size = name == "-" ? -1 : regularFileSize(relative ? std::string(io.path) + "/" + name : name);
        if (size < 0) {
            error = "its data file " + name + " is not a regular file";
            return -1;
        }
        total += size;
    }
    return total;
}

// Whether the data on disk can hold the samples the header asks for, in
// its encoding: checked before the library allocates them.
bool dataCanHold(const char *path, const Nrrd *nrrd, const NrrdIoState &io, std::string &error)
{
    const int64_t onDisk = dataBytesOnDisk(path, io, error);
    if (onDisk < 0)
        return false;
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

// The "min" and "max" fields of the header, the range of values the data
// is meant to show.  The library accepts them but keeps neither, so they
// are looked up in the header's lines: fields end at the first empty line.
void takeValueRange(const char *path, FormatSamples &out)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return;
    char line[1024];
    bool haveLow = false, haveHigh = false;
    for (int lines = 0; lines < 4096 && fgets(line, sizeof line, file) && line[0] != '\n' && line[0] != '\r'; lines++) {
        char *end = nullptr;
        if (strncmp(line, "min:", 4) == 0) {
            out.windowLow = strtod(line + 4, &end);
            haveLow = end != line + 4;
        } else if (strncmp(line, "max:", 4) == 0) {
            out.windowHigh = strtod(line + 4, &end);
            haveHigh = end != line + 4;
        }
    }
    fclose(file);
    out.hasWindow = haveLow && haveHigh;
}

} // namespace

bool ReadNrrdVolume(const char *path, FormatSamples &out, std::string &error)
{
    out = FormatSamples();
    // The header alone first: sizes are checked before the library
    // allocates what they ask for.
    NrrdOwner header = newNrrd();
    IoState headerIo(nrrdIoStateNew(), nrrdIoStateNix);
    headerIo->skipData = 1;
    FormatSamples shape;
    if (!load(header.get(), path, headerIo, error) || !takeShape(header.get(), shape, error) ||
        !dataCanHold(path, header.get(), *headerIo, error))
        return false;
    NrrdOwner nrrd = newNrrd();
    if (!load(nrrd.get(), path, IoState(nrrdIoStateNew(), nrrdIoStateNix), error) || !takeShape(nrrd.get(), out, error))
        return false;
    out.format = "NRRD";
    takeSpacing(nrrd.get(), out);
    takeValueRange(path, out);
    out.samples = nrrd->data;
    out.owner = std::shared_ptr<const void>(nrrd, nrrd->data);
    return true;
}
