/*
 * Creates a tracker and a controller shared memory segment in this process, fills them as a daemon
 * would, and hands them to the framework's readers. Each segment's key goes into the configuration
 * as the segment is made, and headers and records are written before the readers are initialised.
 * The segments are marked for removal and detached only after that, so the order of the steps
 * matters.
 */
#include "bench/common/daemon.h"
#include "cave/cave.trackd.h"
#include "tools/trackd_segments.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr uint32_t kButtons = 3;
constexpr uint32_t kValuators = 2;

// Creates a segment under an unused key of this process's range; returns
// its attached address, its key and its id.
char *createSegment(size_t size, int *key, int *id)
{
    // Starting keys lie 16 apart by the low 16 bits of the pid: pid 0x1234 begins at 0x4b812340.
    // Being static, the counter carries on from the last key used.
    static int next = 0x4b800000 + (getpid() & 0xffff) * 16;
    for (;; next++) {
        *id = shmget(next, size, IPC_CREAT | IPC_EXCL | 0600);
        // Only a taken key moves the search on; any other failure leaves a negative id and ends
        // the program below.
        if (*id >= 0 || errno != EEXIST)
            break;
    }
    if (*id < 0) {
        perror("shmget");
        exit(1);
    }
    *key = next++;
    return static_cast<char *>(shmat(*id, nullptr, 0));
}

void placeSensors(CAVE_SENSOR_ST *records, uint32_t sensors)
{
    for (uint32_t i = 0; i < sensors; i++) {
        records[i] = CAVE_SENSOR_ST{};
        records[i].X = 1.0f + static_cast<float>(i);
        records[i].Y = 5.0f;
        records[i].Azimuth = 10.0f * static_cast<float>(i);
        records[i].Elevation = -20.0f;
        records[i].Roll = 5.0f;
    }
}

} // namespace

void attachDaemonSegments(CAVE_ROOT_ST *root, CAVE_CONFIG_ST *config, uint32_t sensors)
{
    int trackerId, controllerId;
    char *tracker = createSegment(trackd::trackerSegmentSize(sensors), &config->TrackerDaemonKey, &trackerId);
    *reinterpret_cast<CAVE_TRACKD_TRACKER_ST *>(tracker) =
        CAVE_TRACKD_TRACKER_ST{trackd::kVersion, sensors, trackd::kSensorOffset, sizeof(CAVE_SENSOR_ST), {}, 0};
    placeSensors(reinterpret_cast<CAVE_SENSOR_ST *>(tracker + trackd::kSensorOffset), sensors);
    char *controller =
        createSegment(trackd::controllerSegmentSize(kButtons, kValuators), &config->ControllerDaemonKey, &controllerId);
    *reinterpret_cast<CAVE_TRACKD_CONTROLLER_ST *>(controller) = CAVE_TRACKD_CONTROLLER_ST{
        trackd::kVersion, trackd::kButtonOffset, trackd::valuatorOffset(kButtons), kButtons, kValuators, {}};
    CAVEInitTrackdTracking(root);
    CAVEInitTrackdController(root);
    // The mark must follow the readers' attaching: a marked segment can no longer be found by its
    // key, yet lives until its last detach.
    shmctl(trackerId, IPC_RMID, nullptr);
    shmctl(controllerId, IPC_RMID, nullptr);
    shmdt(tracker);
    shmdt(controller);
}

} // namespace bench
