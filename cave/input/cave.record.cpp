// Recording and replay of each frame's input in the master display process.
#include "cave/cave.record.h"
#include "cave/cave.config.h"
#include "cave/cave.devices.h"
#include "cave/cave.util.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(CAVE_INPUT_NUM_DEVICES == CAVE_NUM_DEVICES, "a frame record holds every device state");
static_assert(sizeof(CAVE_INPUT_HEADER_ST) == 32, "the header has a fixed size");
static_assert(sizeof(CAVE_INPUT_FRAME_ST) == 8 + CAVE_NUM_DEVICES * 4 + CAVE_MAX_SENSORS * 40 + 264,
              "frame records have a fixed size without padding");

namespace {

const char kRecordVariable[] = "CAVE_RECORD";
const char kReplayVariable[] = "CAVE_REPLAY";

// The files of this process and how far the replay has come.
struct InputFiles {
    FILE *replay = nullptr;
    const char *replayPath = nullptr;
    int replayed = 0;       // records read, refused ones included
    bool haveFrame = false; // frame holds a replayed frame
    bool reportedRefusal = false;
    CAVE_INPUT_FRAME_ST frame;
    float startTime = 0.0f; // the replay's, until a record is taken
    int record = -1;
    const char *recordPath = nullptr;
    float recordTime = 0.0f;
};
InputFiles files;

CAVE_INPUT_HEADER_ST headerFor(float startTime)
{
    CAVE_INPUT_HEADER_ST header;
    memset(&header, 0, sizeof header);
    memcpy(header.Magic, CAVE_INPUT_MAGIC, sizeof header.Magic);
    header.Version = CAVE_INPUT_VERSION;
    header.FrameBytes = sizeof(CAVE_INPUT_FRAME_ST);
    header.NumDevices = CAVE_NUM_DEVICES;
    header.NumSensors = CAVE_MAX_SENSORS;
    header.StartTime = startTime;
    return header;
}

bool headerMatches(const CAVE_INPUT_HEADER_ST &header)
{
    CAVE_INPUT_HEADER_ST expected = headerFor(0.0f);
    return memcmp(header.Magic, expected.Magic, sizeof header.Magic) == 0 && header.Version == expected.Version &&
           header.FrameBytes == expected.FrameBytes && header.NumDevices == expected.NumDevices &&
           header.NumSensors == expected.NumSensors;
}

FILE *refuse(FILE *file, const char *path, const char *reason)
{
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEInputOpenReplay): %s: %s; replaying nothing\n", path, reason);
    if (file)
        fclose(file);
    return nullptr;
}

void stopRecording(const char *why)
{
    CAVEPerror(files.recordPath);
    CAVEFPrintf(stderr, "CAVE ERROR (CAVEInputFrame): %s %s; recording stops\n", why, files.recordPath);
    close(files.record);
    files.record = -1;
}

bool sameFile(const char *path, FILE *open)
{
    struct stat named, opened;
    return open && stat(path, &named) == 0 && fstat(fileno(open), &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A new recording, private to its user; an existing regular file of that
// name is replaced, a symbolic link is not followed, and a FIFO or device
// is refused: writing frames to it could block the display loop.
void startRecording(const char *path, float startTime)
{
    if (sameFile(path, files.replay)) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEInputStart): %s is the file being replayed; not recording\n", path);
        return;
    }
    files.recordPath = path;
    const char *why = nullptr;
    files.record = CAVEOpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, &why);
    if (files.record < 0) {
        CAVEFPrintf(stderr, "%s: %s\n", path, why);
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEInputStart): cannot create the recording %s\n", path);
        return;
    }
    CAVE_INPUT_HEADER_ST header = headerFor(startTime);
    if (!CAVEWriteAll(files.record, &header, sizeof header))
        stopRecording("cannot write to");
}

// What keeps a frame from being published, or null when nothing does.
const char *frameFault(const CAVE_INPUT_FRAME_ST &frame)
{
    if (!std::isfinite(frame.Time))
        return "the frame time is not finite";
    if (frame.NumSensors < 0 || frame.NumSensors > CAVE_MAX_SENSORS)
        return "the sensor count lies outside the record";
    for (int i = 0; i < frame.NumSensors; i++)
        if (!CAVESensorPoseFinite(&frame.Sensors[i]))
            return "a sensor value is not finite";
    return CAVEControllerFault(&frame.Controller);
}

// Once per replay: a damaged recording would repeat it every frame.
void reportRefusedRecord(const char *why)
{
    if (!files.reportedRefusal)
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEInputFrameTime): %s: record %d refused (%s); the replay keeps the "
                            "last good input\n", files.replayPath, files.replayed, why);
    files.reportedRefusal = true;
}

// The next record in place of the replayed frame; a refused record leaves
// the last good one.  False at the end of the file.
bool readNextFrame()
{
    const char *why = nullptr;
    int read = CAVEInputReadFrame(files.replay, &files.frame, &why);
    if (read == 0)
        return false;
    files.replayed++;
    if (read < 0)
        reportRefusedRecord(why);
    else
        files.haveFrame = true;
    return true;
}

void endReplay()
{
    CAVEFPrintf(stderr, "CAVE: replay of %s ended after %d frames; its last input stays\n", files.replayPath,
                files.replayed);
    fclose(files.replay);
    files.replay = nullptr;
}

int withinRecords(int count, int records)
{
    return count < 0 ? 0 : count > records ? records : count;
}

// The recorded keys and mouse in place of the live ones, except that a
// live Escape still counts: whoever watches a replay, or what stays of it
// after its last frame, can always end the program.
void substituteDevices(const CAVE_INPUT_FRAME_ST &frame)
{
    const int liveEscape = CAVESaveddev[ESCKEY];
    memcpy(CAVESaveddev, frame.Devices, sizeof frame.Devices);
    CAVESaveddev[ESCKEY] |= liveEscape;
}

// The recorded frame, which the reader checked, in place of the published
// one.
void substituteFrame(const CAVE_INPUT_FRAME_ST &frame)
{
    if (CAVESaveddev)
        substituteDevices(frame);
    CAVE_ROOT_ST *root = CAVEptr;
    if (!root->Sensor || !root->Controller)
        return;
    for (int i = 0; i < frame.NumSensors; i++)
        *root->Sensor[i] = frame.Sensors[i];
    *root->Controller = frame.Controller;
}

void recordFrame()
{
    CAVE_INPUT_FRAME_ST frame;
    memset(&frame, 0, sizeof frame);
    frame.Time = files.recordTime;
    CAVE_ROOT_ST *root = CAVEptr;
    frame.NumSensors = withinRecords(root->NumSensors, CAVE_MAX_SENSORS);
    if (CAVESaveddev)
        memcpy(frame.Devices, CAVESaveddev, sizeof frame.Devices);
    for (int i = 0; root->Sensor && i < frame.NumSensors; i++)
        frame.Sensors[i] = *root->Sensor[i];
    if (root->Controller)
        frame.Controller = *root->Controller;
    if (!CAVEWriteAll(files.record, &frame, sizeof frame))
        stopRecording("cannot write to");
}

const char *variable(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

FILE *CAVEInputOpenReplay(const char *path, CAVE_INPUT_HEADER_ST *header)
{
    struct stat info;
    FILE *file = CAVEOpenRegularFile(path, &info);
    if (!file)
        return refuse(nullptr, path, "cannot be opened as a regular file");
    if (fread(header, sizeof *header, 1, file) != 1)
        return refuse(file, path, "too short for a recording's header");
    if (!headerMatches(*header))
        return refuse(file, path, "not an input recording of this version");
    if (!std::isfinite(header->StartTime))
        return refuse(file, path, "its start time is not finite");
    off_t frames = info.st_size - static_cast<off_t>(sizeof *header);
    if (frames <= 0 || frames % static_cast<off_t>(sizeof(CAVE_INPUT_FRAME_ST)) != 0)
        return refuse(file, path, "truncated: no whole number of frames");
    return file;
}

int CAVEInputReadFrame(FILE *replay, CAVE_INPUT_FRAME_ST *frame, const char **why)
{
    CAVE_INPUT_FRAME_ST next;
    if (fread(&next, sizeof next, 1, replay) != 1)
        return 0;
    *why = frameFault(next);
    if (*why)
        return -1;
    *frame = next;
    return 1;
}

void CAVEInputStart(float *time)
{
    if (const char *path = variable(kReplayVariable)) {
        CAVE_INPUT_HEADER_ST header;
        files.replay = CAVEInputOpenReplay(path, &header);
        if (files.replay) {
            files.replayPath = path;
            *time = files.startTime = header.StartTime;
            CAVEFPrintf(stderr, "CAVE: replaying input from %s\n", path);
        }
    }
    if (const char *path = variable(kRecordVariable))
        startRecording(path, *time);
}

void CAVEInputFrameTime(float *time)
{
    if (files.replay) {
        if (readNextFrame())
            *time = files.haveFrame ? files.frame.Time : files.startTime;
        else
            endReplay();
    }
    files.recordTime = *time;
}

void CAVEInputFrame(void)
{
    if (files.haveFrame)
        substituteFrame(files.frame);
    if (files.record >= 0)
        recordFrame();
}

void CAVEInputStop(void)
{
    if (files.replay)
        fclose(files.replay);
    if (files.record >= 0)
        close(files.record);
    files = InputFiles();
}
