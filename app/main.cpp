// The viewer's entry:
//
//   kavrel filename width height depth [8|16]   (a raw file of the given sizes)
//   kavrel FILE                 (a NIfTI or NRRD file, or a DICOM series: its
//                                directory or one of its slices)
//   kavrel                      (the default volume data/foot.raw, 256^3, 8 bits)
//
// The application process checks its arguments, starts the framework,
// reads a raw volume while the display processes open their windows (a
// format file before, so that a bad one ends the program before any window
// opens) and then polls Escape; every display process takes the volume from it, builds its
// own panel and texture and draws the volume as a stack of blended,
// 3D-textured slices fixed in the room, with the panel over it
// (app/viewer.cpp).
#include "app/viewer.h"
#include "cave/cave.h"
#include "data/image3D.h"
#include "data/volumeformat.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int kMaxVolumeSize = 1024;

// ---------------------------------------------------------------------------
// Command line

const char kUsage[] = "Usage: kavrel filename width height depth [8|16]\n"
                      "   or: kavrel FILE.nii|FILE.nii.gz|FILE.nrrd|FILE.nhdr|DICOM_DIRECTORY|DICOM_SLICE\n";

const char kDefaultVolume[] = "data/foot.raw";

// The leading decimal integer of the text; text that is no number reads as
// 0.  A value beyond what an int holds (which a plain conversion wraps into
// range: 4294967360 into 64) reads as INT_MAX or INT_MIN, so that it is
// refused like any other size out of range.  strtoll itself saturates
// values beyond its own range.
int readNumber(const char *text)
{
    return static_cast<int>(std::clamp<long long>(strtoll(text, nullptr, 10), INT_MIN, INT_MAX));
}

// A size the volume grid can hold; names the argument otherwise.
bool readSize(const char *name, const char *text, int &size)
{
    size = readNumber(text);
    if (size >= 0 && size <= kMaxVolumeSize)
        return true;
    printf("Error: %s %s is out of range (0 to %d)\n", name, text, kMaxVolumeSize);
    return false;
}

// The volume file's name into `file`; false (after a message) when it does
// not fit.
bool readFileName(const char *name)
{
    if (strlen(name) >= sizeof file) {
        printf("Error: the volume file name is %zu characters long; at most %zu are accepted\n", strlen(name),
               sizeof file - 1);
        return false;
    }
    strcpy(file, name);
    return true;
}

// Reads the viewer's own arguments for a raw volume into the globals;
// false (after a message) when they cannot describe a volume.
bool readRawArguments(int argc, char **argv)
{
    if (argc == 1) {
        strcpy(file, kDefaultVolume);
        w = h = d = 256;
        t = 1;
        return true;
    }
    if (!readFileName(argv[1]))
        return false;
    t = readNumber(argv[5]) == 8;
    return readSize("width", argv[2], w) && readSize("height", argv[3], h) && readSize("depth", argv[4], d);
}

// The volume is checked once here, so that a bad start fails with one
// message instead of in every display process.
bool volumeReadable()
{
    FILE *volume = CImage3D::OpenRAW(file);
    if (volume) {
        fclose(volume);
        return true;
    }
    if (strcmp(file, kDefaultVolume) == 0)
        printf("The default volume is computed, not shipped: create it with \"build/foot_phantom %s\" "
               "(scripts/run.sh does so when it is missing)\n",
               kDefaultVolume);
    return false;
}

// What the file holds and how it is shown, before any window opens.
void describeFormatVolume(const FormatSamples &volume, const GridPlan &plan, const ValueWindow &window)
{
    printf("Volume %s: %s, %lldx%lldx%lld samples of %s, spacing %g x %g x %g\n", file, volume.format,
           static_cast<long long>(volume.size[0]), static_cast<long long>(volume.size[1]),
           static_cast<long long>(volume.size[2]), SampleTypeName(volume.type), volume.spacing[0], volume.spacing[1],
           volume.spacing[2]);
    if (volume.volumes > 1)
        printf("Volume %s holds %lld volumes; the first is shown\n", file, static_cast<long long>(volume.volumes));
    if (plan.Reduced())
        printf("Volume %s is reduced by %dx%dx%d to %dx%dx%d samples: the texture holds at most %d along an axis "
               "and %zu in all\n",
               file, plan.factor[0], plan.factor[1], plan.factor[2], plan.size[0], plan.size[1], plan.size[2],
               GridPlan::kMaxGridAxis, GridPlan::kMaxGridVoxels);
    printf("Window %g to %g (%s) mapped onto the colour indices 0 to 255\n", window.low, window.high,
           window.source);
}

// Reads a format file, chooses its window and maps it into the memory the
// display processes will share; the file's samples are freed before they
// start.  False after a message naming the file and the reason.
bool loadFormatVolume(const char *name)
{
    if (!readFileName(name))
        return false;
    FormatSamples volume;
    std::string error;
    if (!ReadFormatVolume(file, volume, error)) {
        printf("Error: cannot open volume %s: %s\n", file, error.c_str());
        return false;
    }
    const GridPlan plan = PlanGrid(volume);
    const ValueWindow window = ChooseWindow(volume);
    describeFormatVolume(volume, plan, window);
    w = plan.size[0];
    h = plan.size[1];
    d = plan.size[2];
    t = 1;
    if (preloadFormatVolume(volume, window, plan))
        return true;
    printf("Error: not enough memory for the volume %s (%zu bytes)\n", file, 2 * CImage3D::PaddedVoxels(w, h, d));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Display processes end without flushing their buffers: line buffering
    // keeps every line of theirs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CAVEConfigure(&argc, argv, nullptr);
    if (argc != 1 && argc != 2 && argc != 6) {
        printf("%s", kUsage);
        return 1;
    }
    const bool formatFile = argc == 2;
    if (formatFile ? !loadFormatVolume(argv[1]) : !readRawArguments(argc, argv) || !volumeReadable())
        return 1;
    shareViewerState();
    if (!formatFile)
        reserveVolume();
    CAVEInitApplication(CAVECallbackFun(initOpenGL), 0);
    CAVEDisplay(CAVECallbackFun(caveDisplay), 0);
    CAVEFrameFunction(CAVECallbackFun(caveIdle), 0);
    CAVEInit();
    if (!formatFile)
        readVolume();
    while (!CAVEgetbutton(ESCKEY))
        sleep(1);
    CAVEExit();
    return 0;
}
