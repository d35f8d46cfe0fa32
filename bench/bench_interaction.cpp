// Latency from input to picture, in frames.
//
// Key to picture: the latency program (tests/programs/
// latency_app.c) runs in the simulator window with frames of a fixed length,
// arrow keys are pressed through XTEST right after a frame began, and the
// program's own record of each frame (when it began, what it drew) gives
// the frames from the frame during which a key was pressed to the first
// frame that draws the moved head.  Presses that land too near a frame's end
// to be read there are left out.
//
// Transfer-function edit to picture: the palette viewer (tests/programs/
// palette_viewer.cpp) moves the red band's cursor from its frame callback
// and hashes the middle of each picture it draws; the figure counts the
// pictures up to the first that differs, the edit's own frame being 1.
//
//   bench_interaction          uses $DISPLAY, or starts Xvfb when it is unset
#include "bench/common/measure.h"
#include "harness/latency.h"
#include "harness/xserver.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

constexpr int kPresses = 15;

void BM_KeyToPictureFrames(benchmark::State &state)
{
    std::string display = harness::displayForRun();
    if (display.empty()) {
        state.SkipWithError("no X display");
        return;
    }
    std::vector<double> frames;
    for (auto _ : state) {
        for (int latency : harness::measureKeyLatencies(display, kPresses))
            if (latency > 0)
                frames.push_back(latency);
    }
    if (frames.empty()) {
        state.SkipWithError("no press was measured");
        return;
    }
    state.counters["frames"] = bench::median(frames);
    state.counters["worst"] = *std::max_element(frames.begin(), frames.end());
    state.counters["presses"] = static_cast<double>(frames.size());
}
BENCHMARK(BM_KeyToPictureFrames)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TransferFunctionEditToPicture(benchmark::State &state)
{
    std::string display = harness::displayForRun();
    if (display.empty()) {
        state.SkipWithError("no X display");
        return;
    }
    int frames = -1;
    for (auto _ : state)
        frames = harness::transferFunctionEditToPicture(display);
    if (frames < 0) {
        state.SkipWithError("the palette viewer showed no edit");
        return;
    }
    state.counters["frames"] = frames;
}
BENCHMARK(BM_TransferFunctionEditToPicture)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
