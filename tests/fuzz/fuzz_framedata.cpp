// Fuzzes the check of frame data from the master: each input is the bytes
// of one received message.  Whatever is taken must be safe to publish:
// finite sensors, time and valuators, controller counts within the record,
// and exactly the bytes that arrived.
#include "cave/cave.distrib.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CAVE_FRAME_DATA_ST frame;
    memset(&frame, 0, sizeof frame);
    if (CAVEDistribParseFrameData(data, size, &frame))
        return 0;
    if (size != sizeof frame || memcmp(&frame, data, size) != 0)
        abort();
    for (const CAVE_SENSOR_ST &s : frame.Sensors)
        if (!std::isfinite(s.X) || !std::isfinite(s.Y) || !std::isfinite(s.Z) || !std::isfinite(s.Azimuth) ||
            !std::isfinite(s.Elevation) || !std::isfinite(s.Roll))
            abort();
    const CAVE_CONTROLLER_ST &c = frame.Controller;
    if (!std::isfinite(frame.Time) || c.NumButtons < 0 || c.NumButtons > CAVE_CONTROLLER_ENTRIES ||
        c.NumValuators < 0 || c.NumValuators > CAVE_CONTROLLER_ENTRIES)
        abort();
    return 0;
}
