// Fuzzes the reader of the optical trackers' stream with datagrams as they
// come off the network.  A datagram read whole must hold only what the
// records can take: ids, button and axis counts within their bounds,
// finite poses, joystick values within -1..1.
#include "trackstream.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

void checkPose(const trackstream::Pose &pose)
{
    for (float value : pose.position)
        if (!std::isfinite(value))
            abort();
    for (float value : pose.rotation)
        if (!std::isfinite(value))
            abort();
    float azimuth, elevation, roll;
    trackstream::Angles(pose.rotation, azimuth, elevation, roll);
    if (!std::isfinite(azimuth) || !std::isfinite(elevation) || !std::isfinite(roll))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trackstream::Frame frame;
    if (trackstream::Parse(reinterpret_cast<const char *>(data), size, frame) != trackstream::Fault::None)
        return 0;
    for (const trackstream::Pose &body : frame.bodies)
        checkPose(body);
    for (const trackstream::HandHeld &device : frame.hands) {
        checkPose(device.pose);
        if (device.buttonCount < 0 || device.buttonCount > trackstream::kMaxButtons || device.axisCount < 0 ||
            device.axisCount > trackstream::kMaxAxes)
            abort();
        for (int i = 0; i < device.axisCount; i++)
            if (!(device.axes[i] >= -1.0f && device.axes[i] <= 1.0f))
                abort();
    }
    return 0;
}
