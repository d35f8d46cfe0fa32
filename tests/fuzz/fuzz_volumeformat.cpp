// Fuzzes the volume-format readers, through the formats' own libraries, as
// the viewer reads a file named on its command line: each input is written
// under every name a format goes by (and none) and read.  A volume that
// reads must keep the reader's promises (sizes and spacing that make
// sense, samples present), and is windowed and mapped into its grid.
#include "data/image3D.h"
#include "data/volumeformat.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Grids beyond this many texels are planned but not filled: the fuzzer
// keeps to small memory.
constexpr size_t kLargestGridFilled = size_t{1} << 24;

// A directory of its own for each input, removed after it: a DICOM slice
// is read with the other slices of its directory, so nothing else may lie
// there, and the fuzzer's way out runs no exit handlers.
struct Scratch {
    Scratch()
    {
        char name[] = "/tmp/fuzz_volumeformat-XXXXXX";
        if (!mkdtemp(name))
            abort();
        path = name;
    }
    ~Scratch() { rmdir(path.c_str()); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string path;
};

bool writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool written = fwrite(data, 1, size, out) == size;
    return fclose(out) == 0 && written;
}

void checkVolume(const FormatSamples &volume)
{
    if (!volume.samples || volume.volumes < 1)
        abort();
    for (int k = 0; k < 3; k++)
        if (volume.size[k] < 1 || !std::isfinite(volume.spacing[k]) || volume.spacing[k] <= 0.0)
            abort();
    const GridPlan plan = PlanGrid(volume);
    const ValueWindow window = ChooseWindow(volume);
    const size_t voxels = CImage3D::PaddedVoxels(plan.size[0], plan.size[1], plan.size[2]);
    if (voxels > GridPlan::kMaxGridVoxels)
        abort();
    if (voxels > kLargestGridFilled)
        return;
    std::vector<uint8_t> grid(voxels);
    MapIntoGrid(volume, window, plan, grid.data(), CImage3D::RoundSize(plan.size[0]),
                CImage3D::RoundSize(plan.size[1]));
}

} // namespace

// The NRRD library leaks on some of its error paths (its decompressor when
// compressed data end early, its arrays when a header breaks off); the
// viewer ends after such a file anyway.  Leaks of ours are still reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libteem.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Scratch scratch;
    for (const char *name : {"v.nii", "v.nii.gz", "v.hdr", "v.nrrd", "v.nhdr", "v.dcm", "v"}) {
        const std::string path = scratch.path + "/" + name;
        if (!writeFile(path, data, size))
            abort();
        FormatSamples volume;
        std::string error;
        if (ReadFormatVolume(path.c_str(), volume, error))
            checkVolume(volume);
        else if (error.empty())
            abort(); // a refusal always says why
        unlink(path.c_str());
    }
    return 0;
}
