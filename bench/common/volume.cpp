#include "bench/common/volume.h"
#include "bench/common/measure.h"
#include "harness/xserver.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

DefaultVolume::DefaultVolume()
{
    char pattern[] = "/tmp/kavrel-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("bench: cannot make a temporary directory");
        return;
    }
    directory_ = pattern;
    path_ = directory_ + "/foot.raw";
    pid_t child = fork();
    if (child == 0) {
        execl(KAVREL_BINARY_DIR "/foot_phantom", "foot_phantom", path_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    made_ = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!made_)
        fprintf(stderr, "bench: foot_phantom could not generate %s\n", path_.c_str());
}

DefaultVolume::~DefaultVolume()
{
    if (directory_.empty())
        return;
    unlink(path_.c_str());
    rmdir(directory_.c_str());
}

bool readyToMeasure(benchmark::State &state, const DefaultVolume &volume)
{
    if (harness::displayForRun().empty()) {
        state.SkipWithError("no X display and no Xvfb");
        return false;
    }
    if (!volume.made()) {
        state.SkipWithError("the default volume could not be generated");
        return false;
    }
    return true;
}

void compareOnDefaultVolume(benchmark::State &state, int rounds, const std::string &unit, const VolumeMeasure &plain,
                            const VolumeMeasure &kavrel)
{
    DefaultVolume volume;
    if (!readyToMeasure(state, volume))
        return;
    const std::string display = harness::displayForRun();
    std::vector<double> plainFigures, kavrelFigures;
    for (auto _ : state)
        for (int round = 0; round < rounds; round++) {
            plainFigures.push_back(plain(volume, display));
            kavrelFigures.push_back(kavrel(volume, display));
        }
    double base = median(plainFigures), viewer = median(kavrelFigures);
    state.counters["plain_" + unit] = base;
    state.counters["kavrel_" + unit] = viewer;
    state.counters["ratio"] = base > 0.0 && viewer > 0.0 ? viewer / base : 0.0;
}

} // namespace bench
