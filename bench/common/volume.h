// The volumes of the viewer benchmarks, generated into a private temporary
// directory when the object is made (before any timing) and removed with it:
// - the default volume: foot_phantom's 256^3 unsigned bytes, a raw file;
// - the CT volume: ct_phantom's 512^3 signed 16-bit NIfTI-1 file made from
//   the default volume (256 MiB of samples, no display window of its own).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

enum class VolumeKind { Foot, CT };

class BenchVolume {
public:
    static constexpr int kFootSize = 256; // the default volume's voxels along each axis, 8 bits each
    static constexpr int kCTSize = 512;   // the CT volume's, 16 bits each

    explicit BenchVolume(VolumeKind kind = VolumeKind::Foot);
    ~BenchVolume();
    BenchVolume(const BenchVolume &) = delete;
    BenchVolume &operator=(const BenchVolume &) = delete;

    // False (after a message) when the volume could not be generated.
    bool made() const { return made_; }
    VolumeKind kind() const { return kind_; }
    const std::string &path() const { return path_; }
    // Samples along each axis.
    int size() const { return kind_ == VolumeKind::Foot ? kFootSize : kCTSize; }
    // What `kavrel` is given after the file: the sizes and sample bits of
    // the raw file; nothing for a format file, which says them itself.
    std::vector<std::string> viewerArguments() const;
    // The private directory the volume is in, for other files of the run.
    const std::string &directory() const { return directory_; }

private:
    bool generate(const std::vector<std::string> &argv) const;

    VolumeKind kind_;
    std::string directory_;
    std::string path_;
    bool made_ = false;
};

} // namespace bench

namespace benchmark {
class State;
}

namespace bench {

// True when there is an X display for the run and `volume` was made; else
// false, the benchmark skipped with the reason.
bool readyToMeasure(benchmark::State &state, const BenchVolume &volume);

// Something measured once on a volume in the run's X display.
using VolumeMeasure = std::function<double(const BenchVolume &volume, const std::string &display)>;

// Makes the volume of `kind`, measures `plain` and `kavrel` alternately
// `rounds` times and reports the medians as the counters plain_<unit> and
// kavrel_<unit>, and kavrel's median over plain's as `ratio` (0 when either
// failed).  Skips without an X display or without the volume.
void compareOnVolume(benchmark::State &state, VolumeKind kind, int rounds, const std::string &unit,
                     const VolumeMeasure &plain, const VolumeMeasure &kavrel);

} // namespace bench
