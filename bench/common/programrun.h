// Whole programs of the benchmarks run as processes and watched from
// outside: `kavrel` (and the plain programs) started in their own process
// group, a file they write polled every millisecond, their memory sampled,
// and afterwards the proof that they left nothing behind.
//
// kavrel's frames are seen through the framework's input recording
// (CAVE_RECORD): the master display process writes the recording's header
// when its frame loop starts and one record after each swap (after
// glXWaitGL), holding the frame's time.
#pragma once

#include "bench/common/volume.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// Bytes of a file, 0 when it does not exist.
off_t fileSize(const std::string &path);

// What one run to a marker gave: the seconds from the start until the
// marker held its bytes (0 on any failure) and, when sampled, the largest
// memory of the program's whole process group meanwhile.
struct RunFigures {
    double seconds = 0.0;
    size_t peakBytes = 0;
};

// Runs the program until `marker` holds `bytes` (at most `timeout`
// seconds), then stops it and checks that it left nothing behind; all 0
// when it failed.  The marker is removed afterwards unless `keepMarker`.
RunFigures runToMarker(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &marker, off_t bytes, bool sampleMemory = false, double timeout = 60.0,
                       bool keepMarker = false);

// kavrel's command line for the volume, as scripts/run.sh starts it, with
// further framework options (a wall display, say) after the room.
std::vector<std::string> kavrelCommand(const BenchVolume &volume, const std::vector<std::string> &options = {});

// Bytes of a recording that holds `frames` frames.
off_t recordingBytes(int frames);

// The times of the frames a recording holds, in order; empty when it
// cannot be read.
std::vector<float> recordedFrameTimes(const std::string &path);

} // namespace bench
