/*
 * Makes a benchmark's volume by running the phantom generators as child processes, then measures
 * two programs on it. The constructor records the outcome in made_ instead of throwing, so
 * readyToMeasure has to pass before compareOnVolume takes figures.
 */
#include "bench/common/volume.h"
#include "bench/common/measure.h"
#include "harness/xserver.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

BenchVolume::BenchVolume(VolumeKind kind) : kind_(kind)
{
    char pattern[] = "/tmp/kavrel-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("bench: cannot make a temporary directory");
        return;
    }
    directory_ = pattern;
    const std::string foot = directory_ + "/foot.raw";
    made_ = generate({KAVREL_BINARY_DIR "/foot_phantom", foot});
    if (kind_ == VolumeKind::Foot) {
        path_ = foot;
        return;
    }
    path_ = directory_ + "/ct.nii";
    // The CT is computed from the foot file, so && skips this generator when the first one failed.
    made_ = made_ && generate({KAVREL_BINARY_DIR "/bench/ct_phantom", foot, path_});
    // The destructor unlinks only path_, and rmdir fails on a directory that still holds a file.
    unlink(foot.c_str());
}

BenchVolume::~BenchVolume()
{
    if (directory_.empty())
        return;
    unlink(path_.c_str());
    // Other files put in directory() must be gone by now, or the directory stays.
    rmdir(directory_.c_str());
}

bool BenchVolume::generate(const std::vector<std::string> &argv) const
{
    pid_t child = fork();
    if (child == 0) {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int status = -1;
    // A failed fork (-1) stops before waitpid, which would otherwise wait for any child; death by
    // a signal also counts as failure.
    const bool done = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!done)
        fprintf(stderr, "bench: %s could not generate %s\n", argv[0].c_str(), argv.back().c_str());
    return done;
}

std::vector<std::string> BenchVolume::viewerArguments() const
{
    if (kind_ == VolumeKind::CT)
        return {};
    const std::string side = std::to_string(kFootSize);
    return {side, side, side, "8"};
}

bool readyToMeasure(benchmark::State &state, const BenchVolume &volume)
{
    if (harness::displayForRun().empty()) {
        state.SkipWithError("no X display and no Xvfb");
        return false;
    }
    if (!volume.made()) {
        state.SkipWithError("the volume could not be generated");
        return false;
    }
    return true;
}

void compareOnVolume(benchmark::State &state, VolumeKind kind, int rounds, const std::string &unit,
                     const VolumeMeasure &plain, const VolumeMeasure &kavrel)
{
    BenchVolume volume(kind);
    if (!readyToMeasure(state, volume))
        return;
    const std::string display = harness::displayForRun();
    std::vector<double> plainFigures, kavrelFigures;
    // Figures accumulate over all iterations: 2 iterations of 5 rounds give medians of 10 figures
    // each.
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
