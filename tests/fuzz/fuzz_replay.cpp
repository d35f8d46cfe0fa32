// Fuzzes the reader of input recordings: each input is the whole content of
// a file named by CAVE_REPLAY.  A file that opens is read to its end, frame
// by frame; whatever is taken must be safe to publish (a finite time,
// finite sensors in use and valuators, counts within their records) and be
// exactly the bytes of its record.  Messages go to standard error, which
// the fuzzer discards with -close_fd_mask=2 when wanted.
#include "cave/cave.record.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool finiteSensor(const CAVE_SENSOR_ST &s)
{
    return std::isfinite(s.X) && std::isfinite(s.Y) && std::isfinite(s.Z) && std::isfinite(s.Azimuth) &&
           std::isfinite(s.Elevation) && std::isfinite(s.Roll);
}

bool safeToPublish(const CAVE_INPUT_FRAME_ST &frame)
{
    const CAVE_CONTROLLER_ST &c = frame.Controller;
    if (!std::isfinite(frame.Time) || frame.NumSensors < 0 || frame.NumSensors > CAVE_MAX_SENSORS ||
        c.NumButtons < 0 || c.NumButtons > CAVE_CONTROLLER_ENTRIES || c.NumValuators < 0 ||
        c.NumValuators > CAVE_CONTROLLER_ENTRIES)
        return false;
    for (int i = 0; i < frame.NumSensors; i++)
        if (!finiteSensor(frame.Sensors[i]))
            return false;
    for (float valuator : c.Valuator)
        if (!std::isfinite(valuator))
            return false;
    return true;
}

// Reads every frame of an opened replay, checking each one taken.
void readAll(FILE *replay, const uint8_t *data, size_t size)
{
    size_t at = sizeof(CAVE_INPUT_HEADER_ST);
    CAVE_INPUT_FRAME_ST frame;
    memset(&frame, 0, sizeof frame);
    const char *why = nullptr;
    for (int read; (read = CAVEInputReadFrame(replay, &frame, &why)) != 0; at += sizeof frame) {
        if (at + sizeof frame > size)
            abort(); // a frame beyond the file's bytes
        if (read > 0 && (!safeToPublish(frame) || memcmp(&frame, data + at, sizeof frame) != 0))
            abort();
        if (read < 0 && why == nullptr)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("replay", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    CAVE_INPUT_HEADER_ST header;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        FILE *replay = CAVEInputOpenReplay(path, &header);
        if (replay) {
            if (!std::isfinite(header.StartTime))
                abort();
            readAll(replay, data, size);
            fclose(replay);
        }
    }
    close(fd);
    return 0;
}
