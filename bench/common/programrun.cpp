/*
 * Starts a program, times it until a marker file reaches a given size, and then ends it,
 * optionally recording its family's peak memory. The wait polls the file size and the process
 * state, and reports failure as 0 seconds, which the caller turns into empty figures. Further
 * helpers build the viewer's command line and work out the size and frame times of an input
 * recording.
 */
#include "bench/common/programrun.h"

#include "bench/common/measure.h"
#include "bench/common/memory.h"
#include "cave/cave.record.h"
#include "harness/harness.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the process has ended (a zombie not yet reaped counts as ended).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; i++) {
    }
    // The third field is the state. A process already reaped has no stat file, so the stream fails
    // and it counts as ended as well.
    return !stat || field == "Z" || field == "X";
}

// Seconds from `start` until the file holds at least `bytes` bytes; 0 when
// the program ends first or the time runs out.
double secondsUntilFileHolds(const harness::FamilyRun &run, Clock::time_point start, const std::string &path,
                             off_t bytes, double timeout)
{
    for (int poll = 0; secondsSince(start) < timeout; poll++) {
        // The size is checked before the process, so a program that has written its marker and
        // already ended still gets its time.
        if (fileSize(path) >= bytes)
            return secondsSince(start);
        // Looks at the process only on every 50th poll, roughly each 50 ms, to keep the
        // one-millisecond loop light.
        if (poll % 50 == 0 && ended(run.pid()))
            return 0.0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0.0;
}

} // namespace

off_t fileSize(const std::string &path)
{
    struct stat info;
    // A missing file counts as empty, so a caller waiting for a marker must ask for at least one
    // byte.
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

RunFigures runToMarker(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &marker, off_t bytes, bool sampleMemory, double timeout, bool keepMarker)
{
    // A marker left by an earlier run would satisfy the very first poll.
    unlink(marker.c_str());
    // Taken before the launch, so the cost of starting the process is part of the figure.
    auto start = Clock::now();
    harness::FamilyRun run(argv, env);
    RunFigures figures;
    {
        // The inner scope stops the sampler before the program is told to end. The pid is passed
        // as a process group, which requires the program to lead its own group.
        std::unique_ptr<GroupMemoryPeak> memory;
        if (sampleMemory)
            memory = std::make_unique<GroupMemoryPeak>(run.pid());
        figures.seconds = secondsUntilFileHolds(run, start, marker, bytes, timeout);
        if (memory)
            figures.peakBytes = memory->peakBytes();
    }
    run.signal(SIGTERM);
    run.waitExit(10.0);
    std::string left = run.leftovers();
    if (!keepMarker)
        unlink(marker.c_str());
    // Processes left behind spoil the run even when the marker was reached in time.
    if (figures.seconds == 0.0 || !left.empty()) {
        fprintf(stderr, "%s did not reach its marker cleanly: %s\n%s\n", argv[0].c_str(), left.c_str(),
                run.output().c_str());
        return {};
    }
    return figures;
}

std::vector<std::string> kavrelCommand(const BenchVolume &volume, const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {KAVREL_BINARY_DIR "/kavrel", "-caveconfig", KAVREL_SOURCE_DIR "/app/room.config"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(volume.path());
    for (const std::string &argument : volume.viewerArguments())
        argv.push_back(argument);
    return argv;
}

off_t recordingBytes(int frames)
{
    // With 3 frames this is one header plus three frame records.
    return static_cast<off_t>(sizeof(CAVE_INPUT_HEADER_ST) + frames * sizeof(CAVE_INPUT_FRAME_ST));
}

std::vector<float> recordedFrameTimes(const std::string &path)
{
    std::vector<float> times;
    FILE *in = fopen(path.c_str(), "rb");
    if (!in)
        return times;
    CAVE_INPUT_HEADER_ST header;
    CAVE_INPUT_FRAME_ST frame;
    // A frame cut short at the end of the file fails the read and is dropped; an unreadable file
    // or header gives an empty list.
    if (fread(&header, sizeof header, 1, in) == 1)
        while (fread(&frame, sizeof frame, 1, in) == 1)
            times.push_back(frame.Time);
    fclose(in);
    return times;
}

} // namespace bench
