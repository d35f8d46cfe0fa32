// The daemon tracker and daemon controller: attach to the tracker daemon's
// System V segments and copy its sensors, buttons and valuators.  The daemon
// is another program, so every header is read as untrusted input: counts,
// offsets and strides are checked against the segment's real size before
// anything is copied.
#include "cave/cave.trackd.h"
#include "cave/cave.tracker.h"
#include "cave/cave.util.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

CAVE_TRACKD_TRACKER_ST *TrackerHeader = nullptr;
CAVE_TRACKD_CONTROLLER_ST *ControllerHeader = nullptr;

namespace {

constexpr int kReadPauseMicroseconds = 10000;
constexpr int kResetTries = 500;
constexpr int kResetPauseMicroseconds = 10000;
constexpr uint32_t kMaxEntries = CAVE_TRACKD_MAX_ENTRIES; // buttons, valuators and sensors alike
static_assert(kMaxEntries == CAVE_MAX_SENSORS, "a daemon's sensors fill the tracker's records");
// How often a reader looks whether its daemon still runs: a look costs two
// system calls, a reading comes every 10 ms.
constexpr time_t kWatchIntervalSeconds = 1;
// A tracker daemon stamps every reading it publishes, so its segment
// changes many times a second; one unchanged this long is frozen.
constexpr time_t kFrozenSeconds = 3;
// The most of a segment that is compared from one look to the next: the
// header and 32 sensors fit many times over.
constexpr size_t kComparedBytes = 64 * 1024;

// An attached segment as this process knows it: its real size, the key it
// was found under (for messages), its id and creator (to see the daemon
// stop or start again), and the layout faults reported last, so that a
// daemon that keeps publishing one bad header draws one message, not one
// every 10 ms.
struct DaemonSegment {
    size_t Size;
    int Key;
    int Id;
    pid_t Creator;
    unsigned Reported;
    unsigned Current;
    struct timespec NextWatch;  // monotonic
    bool StopReported;          // the daemon's stop has been reported
    int RefusedId;              // a new segment under the key that was refused, reported once
    uint64_t Content;           // a hash of the segment at the last look
    struct timespec LastChange; // monotonic: when a look last found it changed
};
DaemonSegment trackerSegment;
DaemonSegment controllerSegment;

// Layout faults, one bit each.
enum : unsigned {
    kTooManySensors = 1u << 0,
    kStrideBelowRecord = 1u << 1,
    kSensorsOutside = 1u << 2,
    kButtonsOutside = 1u << 3,
    kValuatorsOutside = 1u << 4,
};

void beginChecks(DaemonSegment *segment)
{
    segment->Current = 0;
}

// Prints the fault's message unless it was already present at the previous
// check of this segment.
void noteFault(DaemonSegment *segment, unsigned fault, const char *format, ...)
{
    segment->Current |= fault;
    if (segment->Reported & fault)
        return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

// Faults that went away may be reported again when they come back.
void endChecks(DaemonSegment *segment)
{
    segment->Reported = segment->Current;
}

// The daemon changes its header while the framework reads it: each word is
// read once, whole, and the checks and the copy use that one value.
uint32_t loadWord(const uint32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

struct AttachMessages {
    const char *Function;
    const char *GetFailed;    // key, size
    const char *AttachFailed; // key, id
    size_t HeaderSize;
    const char *ReadFunction; // the reader that watches the daemon
    const char *Daemon;       // the daemon as messages name it
    bool Stamped;             // the daemon rewrites the segment with every reading
};

const AttachMessages kTrackerMessages = {
    "CAVEInitTrackdTracking",
    "CAVE ERROR (CAVEInitTrackdTracking): can't get shared memory  (key: %d  size: %d)\n",
    "CAVE ERROR (CAVEInitTrackdTracking): can't attach shared memory  (key: %d  id: %d)\n",
    sizeof(CAVE_TRACKD_TRACKER_ST),
    "CAVEGetTrackdTracking",
    "tracker daemon",
    true,
};

const AttachMessages kControllerMessages = {
    "CAVEInitTrackdController",
    "CAVE ERROR (CAVEInitTrackdController): can't get shared memory (key: %d  size: %d)\n",
    "CAVE ERROR (CAVEInitTrackdController): can't attach shared memory (key: %d  id: %d)\n",
    sizeof(CAVE_TRACKD_CONTROLLER_ST),
    "CAVEReadTrackdController",
    "controller daemon",
    false, // buttons and valuators at rest do not change
};

[[noreturn]] void failAttach(const AttachMessages &messages, int key, int id, const char *call)
{
    CAVEFPrintf(stderr, messages.AttachFailed, key, id);
    CAVEPerror(call);
    CAVETerminate(1);
    _exit(1); // not reached: CAVETerminate does not return
}

bool selfOrRoot(uid_t user)
{
    return user == geteuid() || user == 0;
}

// Whether the segment may feed this process: both its owner and its creator
// are this user or root, and nobody at all has write permission for every
// user.  The creator counts as much as the owner: whoever created a segment
// keeps the right to write it and to change its permissions after handing
// it to another user.  Writes the reason into `reason` when not.
bool trustedSegment(const struct shmid_ds &status, char *reason, size_t size)
{
    const int self = static_cast<int>(geteuid());
    if (!selfOrRoot(status.shm_perm.uid)) {
        snprintf(reason, size, "belongs to user %d, neither this user (%d) nor root",
                 static_cast<int>(status.shm_perm.uid), self);
        return false;
    }
    if (!selfOrRoot(status.shm_perm.cuid)) {
        snprintf(reason, size, "was created by user %d, neither this user (%d) nor root",
                 static_cast<int>(status.shm_perm.cuid), self);
        return false;
    }
    if (status.shm_perm.mode & S_IWOTH) {
        snprintf(reason, size, "is writable by every user (mode %03o)", status.shm_perm.mode & 0777);
        return false;
    }
    return true;
}

struct timespec monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

void scheduleWatch(DaemonSegment *segment)
{
    segment->NextWatch = monotonicNow();
    segment->NextWatch.tv_sec += kWatchIntervalSeconds;
}

// FNV-1a over the segment's bytes (at most kComparedBytes of them).
uint64_t contentHash(const void *base, size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(base);
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < size && i < kComparedBytes; i++)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Attaches segment `id` (found under `key`) and checks that it may be
// trusted; its base, or null with the failing call in `*failedCall` (null
// when the segment was refused, the refusal printed).
void *attachTrusted(DaemonSegment *segment, int key, int id, const AttachMessages &messages,
                    const char **failedCall)
{
    *failedCall = "shmat";
    void *base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void *>(-1))
        return nullptr;
    struct shmid_ds status;
    if (shmctl(id, IPC_STAT, &status) != 0) {
        int error = errno;
        shmdt(base);
        errno = error;
        *failedCall = "shmctl";
        return nullptr;
    }
    *failedCall = nullptr;
    char reason[128];
    if (!trustedSegment(status, reason, sizeof reason)) {
        shmdt(base);
        CAVEFPrintf(stderr, "CAVE ERROR (%s): shared memory (key: %d  id: %d) %s; not attached\n",
                    messages.Function, key, id, reason);
        return nullptr;
    }
    *segment = DaemonSegment{status.shm_segsz, key, id, status.shm_cpid, 0, 0, {}, false, -1,
                             contentHash(base, status.shm_segsz), monotonicNow()};
    scheduleWatch(segment);
    return base;
}

// Looks the segment up without creating it, asking for at least its header,
// so a segment too small for the header fails here, and attaches it for
// reading and writing.  Every failure ends the process with status 1.
void *attachSegment(DaemonSegment *segment, int key, const AttachMessages &messages)
{
    int id = shmget(key, messages.HeaderSize, 0);
    if (id < 0) {
        CAVEFPrintf(stderr, messages.GetFailed, key, static_cast<int>(messages.HeaderSize));
        CAVEPerror("shmget");
        CAVETerminate(1);
    }
    const char *failedCall = nullptr;
    void *base = attachTrusted(segment, key, id, messages, &failedCall);
    if (base == nullptr && failedCall != nullptr)
        failAttach(messages, key, id, failedCall);
    if (base == nullptr)
        CAVETerminate(1);
    return base;
}

bool watchDue(const DaemonSegment &segment)
{
    struct timespec now = monotonicNow();
    return now.tv_sec > segment.NextWatch.tv_sec ||
           (now.tv_sec == segment.NextWatch.tv_sec && now.tv_nsec >= segment.NextWatch.tv_nsec);
}

void reportPublishing(const AttachMessages &messages, int key)
{
    CAVEFPrintf(stderr, "CAVE tracking: %s (key: %d) publishes again\n", messages.Daemon, key);
}

// Whether a segment that the daemon stamps has stayed the same for
// kFrozenSeconds; notes the time of every change it sees.
bool frozen(DaemonSegment *segment, const void *base, const AttachMessages &messages)
{
    if (!messages.Stamped)
        return false;
    struct timespec now = monotonicNow();
    uint64_t content = contentHash(base, segment->Size);
    if (content != segment->Content) {
        segment->Content = content;
        segment->LastChange = now;
    }
    return now.tv_sec - segment->LastChange.tv_sec >= kFrozenSeconds;
}

// A daemon that starts again makes new segments under the same keys.  The
// new one replaces the attached one when it may be trusted; a refused one
// is reported once and the old one stays.
bool attachNewSegment(DaemonSegment *segment, void **header, int id, const AttachMessages &messages)
{
    if (id == segment->RefusedId)
        return false;
    DaemonSegment fresh;
    const char *failedCall = nullptr;
    void *base = attachTrusted(&fresh, segment->Key, id, messages, &failedCall);
    if (base == nullptr) {
        if (failedCall != nullptr) {
            CAVEFPrintf(stderr, messages.AttachFailed, segment->Key, id);
            CAVEPerror(failedCall);
        }
        segment->RefusedId = id;
        return false;
    }
    shmdt(*header);
    *header = base;
    *segment = fresh;
    reportPublishing(messages, segment->Key);
    return true;
}

// Why the daemon behind the attached segment no longer publishes into it,
// or null while it does: the segment is no longer found under its key (the
// daemon removed it), the process that created it is gone (a daemon killed
// before it could remove it), or a segment that the daemon stamps with
// every reading stopped changing (a daemon stopped or stuck).
const char *daemonStopReason(DaemonSegment *segment, const void *base, int idUnderKey,
                             const AttachMessages &messages, char *reason, size_t size)
{
    if (idUnderKey != segment->Id) {
        snprintf(reason, size, "its segment (id: %d) was removed", segment->Id);
        return reason;
    }
    if (segment->Creator > 0 && kill(segment->Creator, 0) != 0 && errno == ESRCH) {
        snprintf(reason, size, "its process %d is gone", static_cast<int>(segment->Creator));
        return reason;
    }
    if (frozen(segment, base, messages)) {
        snprintf(reason, size, "it has published nothing new for %d seconds", static_cast<int>(kFrozenSeconds));
        return reason;
    }
    return nullptr;
}

// Once a second: notices a daemon that stopped (reported once, the last
// data stay readable), one that goes on again, and one that publishes new
// segments under the same key.  Returns the header to read from now on.
template <typename Header> Header *watchDaemon(DaemonSegment *segment, Header *header, const AttachMessages &messages)
{
    if (!watchDue(*segment))
        return header;
    scheduleWatch(segment);
    int saved = errno;
    int id = shmget(segment->Key, messages.HeaderSize, 0);
    void *base = header;
    if (id >= 0 && id != segment->Id && attachNewSegment(segment, &base, id, messages)) {
        errno = saved;
        return static_cast<Header *>(base);
    }
    char reason[64];
    const char *stopped = daemonStopReason(segment, header, id, messages, reason, sizeof reason);
    if (stopped != nullptr && !segment->StopReported)
        CAVEFPrintf(stderr, "CAVE WARNING (%s): %s (key: %d) has stopped: %s; its last data stay until it "
                            "publishes again\n",
                    messages.ReadFunction, messages.Daemon, segment->Key, stopped);
    if (stopped == nullptr && segment->StopReported)
        reportPublishing(messages, segment->Key);
    segment->StopReported = stopped != nullptr;
    errno = saved;
    return header;
}

const char *segmentBase(const void *header)
{
    return static_cast<const char *>(header);
}

// A count from a header, cut to the records' 32 entries with a warning.
int boundedCount(uint32_t count, const char *function, const char *what, int key)
{
    if (count <= kMaxEntries)
        return static_cast<int>(count);
    CAVEFPrintf(stderr, "CAVE WARNING (%s): tracker daemon (key: %d) reports %u %s; only %u are used\n",
                function, key, count, what, kMaxEntries);
    return static_cast<int>(kMaxEntries);
}

// Whether `count` items of `itemSize` bytes, `stride` apart, from `offset`
// lie inside a segment of `size` bytes.  The arithmetic is 64-bit, so no
// header value can wrap it.
bool fitsInSegment(uint64_t offset, uint64_t count, uint64_t stride, uint64_t itemSize, uint64_t size)
{
    return count == 0 || offset + (count - 1) * stride + itemSize <= size;
}

// Copies a header's array of 4-byte entries (at most 32) into `entries`;
// returns the number copied.  An array that does not fit in the segment is
// refused: its fault is noted and every slot cleared, so no stale button
// stays pressed.
int copyEntries(DaemonSegment *segment, uint32_t offset, uint32_t count, void *entries, unsigned fault,
                const char *what)
{
    if (count > kMaxEntries)
        count = kMaxEntries;
    if (!fitsInSegment(offset, count, 4, 4, segment->Size)) {
        noteFault(segment, fault,
                  "CAVE ERROR (CAVEReadTrackdController): controller daemon (key: %d): %u %s at offset %u "
                  "end past the segment (%zu bytes); they are not read\n",
                  segment->Key, count, what, offset, segment->Size);
        memset(entries, 0, kMaxEntries * 4);
        return 0;
    }
    memcpy(entries, segmentBase(ControllerHeader) + offset, count * 4);
    return static_cast<int>(count);
}

} // namespace

void CAVEInitTrackdTracking(CAVE_ROOT_ST *root)
{
    if (TrackerHeader != nullptr)
        return;
    TrackerHeader = static_cast<CAVE_TRACKD_TRACKER_ST *>(
        attachSegment(&trackerSegment, root->Config->TrackerDaemonKey, kTrackerMessages));
    if (loadWord(&TrackerHeader->Version) == 0)
        CAVEFPrintf(stderr, "CAVE WARNING (CAVEInitTrackdTracking):  Tracker daemon is for an earlier version "
                            "of the CAVE framework - compatibility is not guaranteed\n");
}

int CAVENumTrackdSensors(CAVE_ROOT_ST *root)
{
    CAVEInitTrackdTracking(root);
    return boundedCount(loadWord(&TrackerHeader->NumSensors), "CAVENumTrackdSensors", "sensors",
                        trackerSegment.Key);
}

int CAVEGetTrackdTracking(CAVE_ROOT_ST *root, CAVE_SENSOR_ST *buffer)
{
    if (!root->Config->SerialTracking)
        CAVEUSleep(kReadPauseMicroseconds);
    CAVEInitTrackdTracking(root);
    TrackerHeader = watchDaemon(&trackerSegment, TrackerHeader, kTrackerMessages);
    DaemonSegment *segment = &trackerSegment;
    uint32_t count = loadWord(&TrackerHeader->NumSensors);
    uint32_t offset = loadWord(&TrackerHeader->SensorOffset);
    uint32_t stride = loadWord(&TrackerHeader->SensorStride);
    const uint32_t record = sizeof(CAVE_SENSOR_ST);
    beginChecks(segment);
    if (count > kMaxEntries) {
        noteFault(segment, kTooManySensors,
                  "CAVE WARNING (CAVEGetTrackdTracking): tracker daemon (key: %d) reports %u sensors; only the "
                  "first %u are read\n",
                  segment->Key, count, kMaxEntries);
        count = kMaxEntries;
    }
    bool usable = true;
    if (count > 1 && stride < record) {
        noteFault(segment, kStrideBelowRecord,
                  "CAVE ERROR (CAVEGetTrackdTracking): tracker daemon (key: %d): sensor stride %u is less than "
                  "a sensor record (%u bytes); no readings\n",
                  segment->Key, stride, record);
        usable = false;
    } else if (!fitsInSegment(offset, count, stride, record, segment->Size)) {
        noteFault(segment, kSensorsOutside,
                  "CAVE ERROR (CAVEGetTrackdTracking): tracker daemon (key: %d): %u sensors at offset %u with "
                  "stride %u end past the segment (%zu bytes); no readings\n",
                  segment->Key, count, offset, stride, segment->Size);
        usable = false;
    }
    endChecks(segment);
    if (!usable)
        return 0;
    const char *first = segmentBase(TrackerHeader) + offset;
    for (uint32_t i = 0; i < count; i++)
        memcpy(&buffer[i], first + static_cast<size_t>(i) * stride, record);
    return 1;
}

int CAVETrackdSendCommand(uint32_t *commandWord, uint32_t command, int tries, int pauseMicroseconds,
                          int (*keepWaiting)(void))
{
    for (int i = 0; i < tries && loadWord(commandWord) != 0; i++) {
        if (keepWaiting && !keepWaiting())
            return 0;
        CAVEUSleep(pauseMicroseconds);
    }
    if (loadWord(commandWord) != 0)
        return 0;
    __atomic_store_n(commandWord, command, __ATOMIC_RELEASE);
    return 1;
}

// The wait for a pending command ends early, silently, when the family
// ends: the reading process must not outlive the application by the 5
// seconds of the wait.
void CAVEResetTrackdTracking(CAVE_ROOT_ST *root)
{
    CAVEInitTrackdTracking(root);
    if (!CAVETrackdSendCommand(&TrackerHeader->Command, CAVE_TRACKD_RESET, kResetTries, kResetPauseMicroseconds,
                               CAVETrackerFamilyRunning) &&
        CAVETrackerFamilyRunning())
        CAVEFPrintf(stderr, "CAVE WARNING (CAVEResetTrackdTracking): Can't send reset command - another command "
                            "is still pending\n");
}

void CAVEExitTrackdTracking(CAVE_ROOT_ST *)
{
    if (TrackerHeader == nullptr)
        return;
    shmdt(TrackerHeader);
    TrackerHeader = nullptr;
}

void CAVEInitTrackdController(CAVE_ROOT_ST *root)
{
    if (ControllerHeader != nullptr)
        return;
    ControllerHeader = static_cast<CAVE_TRACKD_CONTROLLER_ST *>(
        attachSegment(&controllerSegment, root->Config->ControllerDaemonKey, kControllerMessages));
}

void CAVEReadTrackdController(CAVE_ROOT_ST *root, CAVE_CONTROLLER_ST *controller)
{
    CAVEInitTrackdController(root);
    ControllerHeader = watchDaemon(&controllerSegment, ControllerHeader, kControllerMessages);
    DaemonSegment *segment = &controllerSegment;
    beginChecks(segment);
    controller->NumButtons = copyEntries(segment, loadWord(&ControllerHeader->ButtonOffset),
                                         loadWord(&ControllerHeader->NumButtons), controller->Button,
                                         kButtonsOutside, "buttons");
    controller->NumValuators = copyEntries(segment, loadWord(&ControllerHeader->ValuatorOffset),
                                           loadWord(&ControllerHeader->NumValuators), controller->Valuator,
                                           kValuatorsOutside, "valuators");
    endChecks(segment);
}

int CAVENumTrackdButtons(CAVE_ROOT_ST *root)
{
    CAVEInitTrackdController(root);
    return boundedCount(loadWord(&ControllerHeader->NumButtons), "CAVENumTrackdButtons", "buttons",
                        controllerSegment.Key);
}

int CAVENumTrackdValuators(CAVE_ROOT_ST *root)
{
    CAVEInitTrackdController(root);
    return boundedCount(loadWord(&ControllerHeader->NumValuators), "CAVENumTrackdValuators", "valuators",
                        controllerSegment.Key);
}

void CAVEExitTrackdController(CAVE_ROOT_ST *)
{
    if (ControllerHeader == nullptr)
        return;
    shmdt(ControllerHeader);
    ControllerHeader = nullptr;
}
