// The viewer's entry:
//
//   kavrel filename width height depth [8|16]
//   kavrel                 (the default volume data/foot.raw, 256^3, 8 bits)
//
// The application process checks its arguments, starts the framework,
// reads the volume while the display processes open their windows and then
// polls Escape; every display process takes the volume from it, builds its
// own panel and texture and draws the volume as a stack of blended,
// 3D-textured slices fixed in the room, with the panel over it
// (app/viewer.cpp).
#include "app/viewer.h"
#include "cave/cave.h"
#include "data/image3D.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kMaxVolumeSize = 1024;

// ---------------------------------------------------------------------------
// Command line

const char kUsage[] = "Usage: kavrel filename width height depth [8|16]\n";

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

// Reads the viewer's own arguments into the globals; false (after a
// message) when they cannot describe a volume.
bool readArguments(int argc, char **argv)
{
    if (argc == 1) {
        strcpy(file, kDefaultVolume);
        w = h = d = 256;
        t = 1;
        return true;
    }
    if (strlen(argv[1]) >= sizeof file) {
        printf("Error: the volume file name is %zu characters long; at most %zu are accepted\n", strlen(argv[1]),
               sizeof file - 1);
        return false;
    }
    strcpy(file, argv[1]);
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

} // namespace

int main(int argc, char **argv)
{
    // Display processes end without flushing their buffers: line buffering
    // keeps every line of theirs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CAVEConfigure(&argc, argv, nullptr);
    if (argc != 1 && argc != 6) {
        printf("%s", kUsage);
        return 1;
    }
    if (!readArguments(argc, argv) || !volumeReadable())
        return 1;
    shareViewerState();
    reserveVolume();
    CAVEInitApplication(CAVECallbackFun(initOpenGL), 0);
    CAVEDisplay(CAVECallbackFun(caveDisplay), 0);
    CAVEFrameFunction(CAVECallbackFun(caveIdle), 0);
    CAVEInit();
    readVolume();
    while (!CAVEgetbutton(ESCKEY))
        sleep(1);
    CAVEExit();
    return 0;
}
