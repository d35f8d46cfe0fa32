// The display benchmarks' shared pieces.
#include "bench/common/measure.h"
#include "cave/cave.h"
#include "harness/glcontext.h"
#include "harness/xserver.h"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace bench {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void silenceOutput()
{
    int devNull = open("/dev/null", O_WRONLY);
    // Replaces the descriptors themselves, so output that bypasses stdio and output of children
    // forked later vanish too. The old descriptors are not kept, so this cannot be undone.
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    close(devNull);
}

char **simulatorWindowRoom()
{
    static char *lines[] = {const_cast<char *>("walls simulator"),
                            const_cast<char *>("walldisplay simulator - window 1024x768+0+0"),
                            const_cast<char *>("walleyes simulator left"), nullptr};
    return lines;
}

double frameworkFramesPerSecond(double seconds)
{
    CAVEUSleep(500000); // CAVESleep drops fractions of a second
    int firstFrame = CAVEGetFrameNumber();
    float start = CAVEGetTime();
    CAVESleep(static_cast<float>(seconds));
    // Divides by the time that really passed, not by the time asked for, so an overlong sleep does
    // not raise the rate.
    return (CAVEGetFrameNumber() - firstFrame) / static_cast<double>(CAVEGetTime() - start);
}

double plainFramesPerSecond(int width, int height, double seconds, const std::function<void()> &prepare,
                            const std::function<void()> &frame)
{
    harness::GLContext window(harness::displayForRun(), width, height);
    if (!window.current())
        return 0.0;
    prepare();
    auto drawAndSwap = [&] {
        frame();
        window.swap();
    };
    for (int i = 0; i < 5; i++)
        drawAndSwap();
    // Waits until the warm-up frames are done, or their remaining work would be charged to the
    // measured ones.
    glFinish();
    long frames = 0;
    auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        drawAndSwap();
        frames++;
    }
    // The clock is read after this wait, so frames still queued when the loop ends count with
    // their full cost.
    glFinish();
    return static_cast<double>(frames) / secondsSince(start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3. No values
    // give 0.
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace bench
