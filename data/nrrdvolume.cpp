// NRRD volumes (.nrrd files and .nhdr headers with their data files, in any
// encoding the library reads), read through the NRRD library.
#include "data/volumeformat.h"

#include <teem/nrrd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const SampleTypeCode kNrrdTypes[] = {
    {nrrdTypeUChar, SampleType::UInt8},   {nrrdTypeChar, SampleType::Int8},       {nrrdTypeUShort, SampleType::UInt16},
    {nrrdTypeShort, SampleType::Int16},   {nrrdTypeUInt, SampleType::UInt32},     {nrrdTypeInt, SampleType::Int32},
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

// Loads the header, or the whole file; the library's messages are kept for
// the caller rather than printed.
bool load(Nrrd *nrrd, const char *path, bool headerOnly, std::string &error)
{
    nrrdStateVerboseIO = 0;
    NrrdIoState *io = nrrdIoStateNew();
    io->skipData = headerOnly ? 1 : 0;
    const int failed = nrrdLoad(nrrd, path, io);
    nrrdIoStateNix(io);
    if (failed)
        error = libraryReason();
    return !failed;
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
    for (int lines = 0; lines < 4096 && fgets(line, sizeof line, file) && line[0] != '\n' && line[0] != '\r';
         lines++) {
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
    FormatSamples shape;
    if (!load(header.get(), path, true, error) || !takeShape(header.get(), shape, error))
        return false;
    NrrdOwner nrrd = newNrrd();
    if (!load(nrrd.get(), path, false, error) || !takeShape(nrrd.get(), out, error))
        return false;
    out.format = "NRRD";
    takeSpacing(nrrd.get(), out);
    takeValueRange(path, out);
    out.samples = nrrd->data;
    out.owner = std::shared_ptr<const void>(nrrd, nrrd->data);
    return true;
}
