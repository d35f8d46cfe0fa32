// The viewer's entry:
//
//   kavrel filename width height depth [8|16]
//   kavrel                 (the default volume data/foot.raw, 256^3, 8 bits)
//
// The application process only checks its arguments, starts the framework
// and polls Escape; every display process loads its own volume, panel and
// texture and draws the volume as a stack of blended, 3D-textured slices
// fixed in the room, with the panel over it (app/viewer.cpp).
#include "app/viewer.h"
#include "cave/cave.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxVolumeSize = 1024;

// ---------------------------------------------------------------------------
// Command line

const char kUsage[] = "Usage: kavrel filename width height depth [8|16]\n";

// A size the volume grid can hold; names the argument otherwise.
bool validSize(const char *name, int value)
{
    if (value >= 0 && value <= kMaxVolumeSize)
        return true;
    printf("Error: %s %d is out of range (0 to %d)\n", name, value, kMaxVolumeSize);
    return false;
}

// Reads the viewer's own arguments into the globals; false (after a
// message) when they cannot describe a volume.
bool readArguments(int argc, char **argv)
{
    if (argc == 1) {
        strcpy(file, "data/foot.raw");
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
    w = atoi(argv[2]);
    h = atoi(argv[3]);
    d = atoi(argv[4]);
    t = atoi(argv[5]) == 8;
    return validSize("width", w) && validSize("height", h) && validSize("depth", d);
}

// The volume is checked once here, so that a bad start fails with one
// message instead of in every display process.  Only a regular file will
// do: opening a FIFO would wait for a writer, a device would never end.
bool volumeReadable()
{
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    bool regular = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (fd >= 0)
        close(fd);
    if (!regular)
        printf("Error: unable to open volume\n");
    return regular;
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
    CAVEInitApplication(CAVECallbackFun(initOpenGL), 0);
    CAVEDisplay(CAVECallbackFun(caveDisplay), 0);
    CAVEFrameFunction(CAVECallbackFun(caveIdle), 0);
    CAVEInit();
    while (!CAVEgetbutton(ESCKEY))
        sleep(1);
    CAVEExit();
    return 0;
}
