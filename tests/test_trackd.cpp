// The daemon tracker and daemon controller readers against segments made
// here (well-formed and corrupt), and the tracker daemon kavrel-trackd run
// as a child: what it publishes, the reset handshake, and the removal of its
// segments on every way out.
#include "cave/cave.config.h"
#include "cave/cave.tracker.h"
#include "cave/cave.trackd.h"
#include "harness/child.h"
#include "harness/harness.h"
#include "../tools/trackd_segments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Exercises both ends of the shared-memory link between a tracking daemon and the framework's
// readers. The reader tests fill a TestSegment by hand, put its key into the fixture's
// configuration and compare the copied records and the printed warnings. Attaches that must fail
// run in a child, because the failure ends the process. The Daemon fixture then starts
// kavrel-trackd under keys of its own, and DaemonFamily adds an application that reads it.
// Attachments are process-wide, TrackerHeader being one, so a test has to detach before it turns
// to another segment.
const std::string kDaemon = std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-trackd";

// A segment made by the test under a fresh key, removed on destruction.
class TestSegment {
public:
    // A key of 0 asks for an unused one. Daemon tests pass their own key instead, so that the
    // segment sits exactly where kavrel-trackd or the application will look.
    explicit TestSegment(size_t size, int mode = 0600, int key = 0) : key_(key ? key : harness::unusedSegmentKey())
    {
        // IPC_EXCL makes shmget fail on a key that already exists instead of opening that segment.
        // The destructor therefore never removes a segment which this object did not create.
        id_ = shmget(key_, size, IPC_CREAT | IPC_EXCL | mode);
        base_ = id_ < 0 ? nullptr : static_cast<char *>(shmat(id_, nullptr, 0));
    }
    ~TestSegment()
    {
        if (base_ != nullptr)
            shmdt(base_);
        // Removal only marks a System V segment while others are attached; the memory goes at the
        // last detach. A segment local to a test body is destroyed before TearDown runs, and a
        // reader still attached then keeps valid memory.
        if (id_ >= 0)
            shmctl(id_, IPC_RMID, nullptr);
    }
    // A copy would own the same id, and the first of the two destroyed would remove the segment
    // under the other.
    TestSegment(const TestSegment &) = delete;
    TestSegment &operator=(const TestSegment &) = delete;
    // Two failures have to be told apart from a good address: null when shmget gave no id, and -1,
    // the value shmat returns on failure.
    bool made() const { return base_ != nullptr && base_ != reinterpret_cast<char *>(-1); }
    int key() const { return key_; }
    int id() const { return id_; }
    // The offset counts bytes, not elements of T, and is not checked against the size. Call it
    // only after made() has returned true.
    template <typename T> T *at(size_t offset) const { return reinterpret_cast<T *>(base_ + offset); }

private:
    int key_;
    int id_ = -1;
    char *base_ = nullptr;
};

// Readers run with serial tracking (no pause) against a configuration of
// their own; every test leaves both segments detached.
class TrackdReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        CAVEConfigSetDefaults(&config);
        config.SerialTracking = 1;
        // The readers find the daemon keys through this pointer, so a test may still change config
        // after SetUp, up to the first read that attaches.
        root.Config = &config;
    }
    // Detaches while root still points at a filled configuration and frees the strings last. The
    // attachment is not held in the fixture object, so one left behind would carry over into the
    // next test of this process.
    void TearDown() override
    {
        CAVEExitTrackdTracking(&root);
        CAVEExitTrackdController(&root);
        CAVEConfigFreeStrings(&config);
    }
    // Attaches a tracker segment whose header says version 1 (no warning).
    void attachTracker(const TestSegment &segment)
    {
        // Has to be written before the attach, which is when the version is compared; a new
        // segment holds 0 there and would draw the warning about an earlier daemon.
        segment.at<CAVE_TRACKD_TRACKER_ST>(0)->Version = 1;
        config.TrackerDaemonKey = segment.key();
        CAVEInitTrackdTracking(&root);
    }

    CAVE_CONFIG_ST config{};
    CAVE_ROOT_ST root{};
};

// Writes only the three layout fields and leaves Version and Command alone, so a test can also use
// it to change the layout of a segment that is already attached.
void setTrackerLayout(const TestSegment &segment, uint32_t count, uint32_t offset, uint32_t stride)
{
    CAVE_TRACKD_TRACKER_ST *header = segment.at<CAVE_TRACKD_TRACKER_ST>(0);
    header->NumSensors = count;
    header->SensorOffset = offset;
    header->SensorStride = stride;
}

TEST_F(TrackdReaders, SensorsAreCopiedFromTheHeadersOffsetAndStride)
{
    // Records start at 64, 112 and 160, well past the 28-byte header. Each is 40 bytes long with 8
    // bytes of gap after it, which gives 64 + 3 * 48 = 208 bytes.
    TestSegment segment(64 + 3 * 48);
    ASSERT_TRUE(segment.made());
    setTrackerLayout(segment, 3, 64, 48);
    for (int i = 0; i < 3; i++) {
        CAVE_SENSOR_ST *record = segment.at<CAVE_SENSOR_ST>(64 + i * 48);
        *record = CAVE_SENSOR_ST{1.0f + i, 2.0f + i, 3.0f + i, 10.0f * i, 20.0f, 30.0f, 100 + i, 200 + i, 0, 84};
        // A reader that stepped by the record size would look for the second record at 104, inside
        // this gap, and copy 0x77 bytes, which the comparison below would catch.
        memset(reinterpret_cast<char *>(record) + 40, 0x77, 8); // the daemon's gap between records
    }
    // Capturing has to begin before the attach, because the version warning is printed there and
    // not by the later reads.
    CaptureStderr();
    config.TrackerDaemonKey = segment.key(); // version 0: an earlier daemon
    CAVEInitTrackdTracking(&root);
    EXPECT_NE(GetCapturedStderr().find("CAVE WARNING (CAVEInitTrackdTracking):  Tracker daemon is for an earlier "
                                       "version of the CAVE framework - compatibility is not guaranteed\n"),
              std::string::npos);
    EXPECT_EQ(CAVENumTrackdSensors(&root), 3);

    CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS];
    // The pattern makes entries the reader never touched recognisable afterwards.
    memset(buffer, 0x5a, sizeof buffer);
    EXPECT_EQ(CAVEGetTrackdTracking(&root, buffer), 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(memcmp(&buffer[i], segment.at<CAVE_SENSOR_ST>(64 + i * 48), 40), 0) << "sensor " << i;
    }
    // Entry 3 is the first one beyond the daemon's three sensors. An untouched four-byte field
    // filled with 0x5a reads as 0x5a5a5a5a.
    EXPECT_EQ(buffer[3].TimeSec, 0x5a5a5a5a) << "an entry beyond the daemon's sensors was written";
}

TEST_F(TrackdReaders, SensorLayoutsThatLeaveTheSegmentGiveNoReadings)
{
    // The field returned is the reader's result and copied the number of records that must arrive.
    // They differ on purpose: a daemon with no sensors is a good reading of nothing, so it returns
    // 1 with 0 copied.
    struct Case {
        const char *name;
        uint32_t count, offset, stride;
        size_t size;
        int returned, copied;
        const char *message; // "" when none is expected
    };
    // Ends are exact: one record at 60 ends at 60 + 40 = 100 and fits, and its stride of 0 does
    // not matter. Two records from 28 end at 28 + 40 + 40 = 108, one past 107. In the wrapping
    // case 0xfffffff0 + 56 is 40 in 32 bits, so the last record would seem to end at 80 of 200;
    // only a wider sum sees that it lies outside.
    const Case cases[] = {
        {"more than 32 sensors", 40, 28, 40, 28 + 40 * 40, 1, 32, "reports 40 sensors; only the first 32 are read"},
        {"no sensors", 0, 0xffffffffu, 0, 28, 1, 0, ""},
        {"one record that ends at the segment's end", 1, 60, 0, 100, 1, 1, ""},
        {"stride below a record", 2, 28, 20, 200, 0, 0, "sensor stride 20 is less than a sensor record (40 bytes)"},
        {"last record one byte past the end", 2, 28, 40, 107, 0, 0, "2 sensors at offset 28 with stride 40 end "
                                                                     "past the segment (107 bytes)"},
        {"offset past the end", 1, 4096, 40, 200, 0, 0, "end past the segment (200 bytes)"},
        {"offset that wraps 32 bits", 2, 0xfffffff0u, 0x10u + 40, 200, 0, 0, "end past the segment"},
        {"huge stride", 32, 28, 0x80000000u, 28 + 32 * 40, 0, 0, "end past the segment"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestSegment segment(c.size);
        ASSERT_TRUE(segment.made());
        // Everything behind the header becomes 0x11, so a copied record can be told from the 0x5a
        // of the buffer. The size may not be below 28, or the length would wrap; at 28 nothing is
        // filled.
        memset(segment.at<char>(28), 0x11, c.size - 28);
        setTrackerLayout(segment, c.count, c.offset, c.stride);
        attachTracker(segment);
        CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS];
        memset(buffer, 0x5a, sizeof buffer);
        // Starts after the attach, so that the messages compared are those of the read alone.
        CaptureStderr();
        EXPECT_EQ(CAVEGetTrackdTracking(&root, buffer), c.returned);
        std::string printed = GetCapturedStderr();
        if (*c.message == '\0') {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
            EXPECT_NE(printed.find("(key: " + std::to_string(segment.key()) + ")"), std::string::npos) << printed;
        }
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(buffer);
        // Samples byte 4 of each 40-byte entry: 0x11 means it was copied, 0x5a that it was left
        // alone. For a refused layout copied is 0, so none of the 32 entries may have changed.
        for (int i = 0; i < CAVE_MAX_SENSORS; i++)
            EXPECT_EQ(bytes[i * 40 + 4], i < c.copied ? 0x11 : 0x5a) << "sensor " << i;
        // Detaches inside the loop, because the next case has a new segment under a new key and
        // the reader would otherwise stay on the old one.
        CAVEExitTrackdTracking(&root);
    }
}

// Reads one attached segment four times while only its stride changes: 8, 8, 40, 8. The reader has
// to judge the layout anew at each read and remember whether it has already complained.
TEST_F(TrackdReaders, ALastingFaultIsReportedOnceAndAgainAfterARepair)
{
    TestSegment segment(28 + 2 * 40);
    ASSERT_TRUE(segment.made());
    attachTracker(segment);
    CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS];
    const char fault[] = "sensor stride 8 is less than a sensor record";
    // Sets the stride in the live header, reads once and returns what that read printed. The
    // capture covers a single read, so silence shows as an empty string.
    auto readPrinting = [&](uint32_t stride) {
        setTrackerLayout(segment, 2, 28, stride);
        CaptureStderr();
        CAVEGetTrackdTracking(&root, buffer);
        return GetCapturedStderr();
    };
    EXPECT_NE(readPrinting(8).find(fault), std::string::npos);
    EXPECT_EQ(readPrinting(8), "");
    // With stride 40 the two records end at 28 + 80 = 108, exactly the segment's size. This good
    // read prints nothing and rearms the report that the next line expects.
    EXPECT_EQ(readPrinting(40), "");
    EXPECT_NE(readPrinting(8).find(fault), std::string::npos);
}

TEST_F(TrackdReaders, ControllerArraysAreCutToTheRecordOrRefusedWhenOutsideTheSegment)
{
    struct Case {
        const char *name;
        uint32_t buttons, buttonOffset, valuators, valuatorOffset;
        size_t size;
        int expectButtons, expectValuators;
        const char *message;
    };
    // Buttons and valuators take 4 bytes each and are judged separately. Four buttons from 32 end
    // at 48, past 40, and are refused, while the one valuator at 32 ends at 36 and is still read.
    // In the last case 0xfffffffe + 8 would be 6 in 32 bits and seem to fit.
    const Case cases[] = {
        {"three buttons, two valuators", 3, 32, 2, 44, 52, 3, 2, ""},
        {"40 buttons claimed", 40, 32, 0, 0, 32 + 4 * 40, 32, 0, ""},
        {"buttons past the end", 4, 32, 1, 32, 40, 0, 1, "4 buttons at offset 32 end past the segment (40 bytes)"},
        {"valuator offset that wraps", 1, 32, 2, 0xfffffffeu, 64, 1, 0, "2 valuators at offset 4294967294 end past"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestSegment segment(c.size);
        ASSERT_TRUE(segment.made());
        // Each word holds its own byte offset, so a value read back tells where it came from:
        // button 2 of an array at 32 has to be 40.
        for (size_t offset = 32; offset + 4 <= c.size; offset += 4)
            *segment.at<int32_t>(offset) = static_cast<int32_t>(offset);
        CAVE_TRACKD_CONTROLLER_ST *header = segment.at<CAVE_TRACKD_CONTROLLER_ST>(0);
        *header = CAVE_TRACKD_CONTROLLER_ST{1, c.buttonOffset, c.valuatorOffset, c.buttons, c.valuators, {}};
        config.ControllerDaemonKey = segment.key();
        CAVE_CONTROLLER_ST controller;
        // No field may pass by being zero already: a count or a refused button array that the
        // reader forgot to set would show up as 0x22 bytes.
        memset(&controller, 0x22, sizeof controller); // stale values of an earlier read
        CaptureStderr();
        // No separate attach is needed here; the first read attaches the segment under the key
        // just set.
        CAVEReadTrackdController(&root, &controller);
        std::string printed = GetCapturedStderr();
        if (*c.message == '\0')
            EXPECT_EQ(printed, "");
        else
            EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        EXPECT_EQ(controller.NumButtons, c.expectButtons);
        EXPECT_EQ(controller.NumValuators, c.expectValuators);
        // Checks the values of the buttons that were read, or, when the array was refused, that
        // all 32 are released. Entries behind a shorter valid array are not looked at.
        for (int i = 0; i < CAVE_MAX_SENSORS; i++) {
            int32_t button = controller.Button[i];
            if (i < c.expectButtons) {
                EXPECT_EQ(button, static_cast<int32_t>(c.buttonOffset + 4 * i)) << "button " << i;
            } else if (c.expectButtons == 0) {
                EXPECT_EQ(button, 0) << "a refused array leaves no stale button pressed";
            }
        }
        for (int i = 0; i < c.expectValuators; i++) {
            // Valuators are floats, but the segment was filled with integers. Copying the bits
            // compares the stored pattern without any conversion.
            int32_t bits;
            memcpy(&bits, &controller.Valuator[i], 4);
            EXPECT_EQ(bits, static_cast<int32_t>(c.valuatorOffset + 4 * i)) << "valuator " << i;
        }
        CAVEExitTrackdController(&root);
    }
}

TEST_F(TrackdReaders, CountsAboveTheRecordsAreCutTo32WithAWarning)
{
    // Both segments end right after their headers, so there is no room for even one record. The
    // count functions still answer, since they report the header's number and do not look at the
    // arrays.
    TestSegment tracker(28);
    TestSegment controller(32);
    ASSERT_TRUE(tracker.made() && controller.made());
    setTrackerLayout(tracker, 1000, 28, 40);
    *controller.at<CAVE_TRACKD_CONTROLLER_ST>(0) = CAVE_TRACKD_CONTROLLER_ST{1, 32, 32, 33, 0xffffffffu, {}};
    attachTracker(tracker);
    config.ControllerDaemonKey = controller.key();
    CaptureStderr();
    // 1000, 33 and 4294967295 all come back as 32. The last one would be -1 if taken as a signed
    // number and would slip below the limit.
    EXPECT_EQ(CAVENumTrackdSensors(&root), 32);
    EXPECT_EQ(CAVENumTrackdButtons(&root), 32);
    EXPECT_EQ(CAVENumTrackdValuators(&root), 32);
    std::string printed = GetCapturedStderr();
    for (const char *warning :
         {"CAVE WARNING (CAVENumTrackdSensors): tracker daemon (key: ", "reports 1000 sensors; only 32 are used",
          "(CAVENumTrackdButtons)", "reports 33 buttons", "(CAVENumTrackdValuators)", "reports 4294967295 valuators"})
        EXPECT_NE(printed.find(warning), std::string::npos) << warning << " in " << printed;
}

// Runs an attach in a child, which the failure ends; its exit status and
// what it printed on standard error.
std::pair<int, std::string> attachInChild(const std::function<void()> &attach)
{
    harness::TempDir dir;
    std::string path = dir.path() + "/stderr";
    // The attach is expected to exit the process, which would take the test program with it.
    // Running it in a child also leaves this process unattached for the next case.
    harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
        // Reports before the attach, since control does not come back from an attach that fails.
        report("");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Redirects the descriptor itself, so the framework's message and the system error text
        // behind it land in the file in the order they were written.
        dup2(fd, 2);
        attach();
    });
    // The file is read while the return value is being built, before the temporary directory is
    // destroyed.
    return {run.status, harness::shell("cat " + path)};
}

TEST_F(TrackdReaders, SegmentsThatCannotOrMustNotBeAttachedEndTheProcessWithStatus1)
{
    // Its 20 bytes are fewer than the 28 the reader asks for. For an existing key shmget answers
    // that with EINVAL, hence the \"Invalid argument\" expected below.
    TestSegment tooSmall(20);
    TestSegment everybodyWrites(28, 0606);
    TestSegment otherUsers(32);
    ASSERT_TRUE(tooSmall.made() && everybodyWrites.made() && otherUsers.made());
    struct shmid_ds status;
    // IPC_SET takes owner, group and mode from the structure together, so the current values are
    // fetched first and only the owner is changed.
    shmctl(otherUsers.id(), IPC_STAT, &status);
    // Changing the owner leaves the creator as it was. A creator may still use IPC_SET and
    // IPC_RMID, so this needs no privileges and TestSegment can remove the segment later.
    status.shm_perm.uid = 65534;
    ASSERT_EQ(shmctl(otherUsers.id(), IPC_SET, &status), 0);
    // The key is only picked and no segment is made under it, so looking it up has to fail.
    const int missing = harness::unusedSegmentKey();
    auto key = [](int k) { return std::to_string(k); };

    // The flag controller chooses which reader is called. The key of the other side is 0 in these
    // cases and is not used.
    struct Case {
        const char *name;
        int trackerKey, controllerKey;
        bool controller;
        std::string expected;
    };
    const Case cases[] = {
        {"tracker segment missing", missing, 0, false,
         "CAVE ERROR (CAVEInitTrackdTracking): can't get shared memory  (key: " + key(missing) +
             "  size: 28)\nshmget: No such file or directory\n"},
        {"tracker segment smaller than its header", tooSmall.key(), 0, false,
         "CAVE ERROR (CAVEInitTrackdTracking): can't get shared memory  (key: " + key(tooSmall.key()) +
             "  size: 28)\nshmget: Invalid argument\n"},
        {"controller segment missing", 0, missing, true,
         "CAVE ERROR (CAVEInitTrackdController): can't get shared memory (key: " + key(missing) +
             "  size: 32)\nshmget: No such file or directory\n"},
        {"tracker segment every user may write", everybodyWrites.key(), 0, false,
         "CAVE ERROR (CAVEInitTrackdTracking): shared memory (key: " + key(everybodyWrites.key()) + "  id: " +
             std::to_string(everybodyWrites.id()) + ") is writable by every user (mode 606); not attached\n"},
        {"controller segment of another user", 0, otherUsers.key(), true,
         "CAVE ERROR (CAVEInitTrackdController): shared memory (key: " + key(otherUsers.key()) + "  id: " +
             std::to_string(otherUsers.id()) + ") belongs to user 65534, neither this user (" +
             std::to_string(geteuid()) + ") nor root; not attached\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config.TrackerDaemonKey = c.trackerKey;
        config.ControllerDaemonKey = c.controllerKey;
        // The child starts with a copy of root and config as set for this case. A single count
        // call is enough, since it attaches first and fails there.
        auto [status, printed] = attachInChild([&] {
            if (c.controller)
                CAVENumTrackdButtons(&root);
            else
                CAVENumTrackdSensors(&root);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_EQ(printed, c.expected);
    }
}

// Another user creates segments under the daemon keys, marked like the
// daemon's and filled with a pose, and hands them to this user with IPC_SET.
// As their creator it can still write them, so neither the framework's
// readers nor kavrel-trackd may take them for this user's.  Runs in a
// private IPC namespace, so the default keys are free and nothing is left
// on the machine.
TEST(TrackdTrust, SegmentsAnotherUserCreatedAndHandedOverAreRefused)
{
    constexpr uid_t kAttacker = 65534;
    // Taken here, before any change of user, since it is the id the segments are handed to and the
    // one the refusal has to name.
    const uid_t victim = geteuid();
    const int trackerKey = 9800, controllerKey = 9801;
    harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
        // A private IPC namespace takes privileges that a normal run may not have; the parent
        // turns this report into a skipped test.
        if (unshare(CLONE_NEWIPC) != 0) {
            report("SKIP");
            return;
        }
        // Forked after unshare, so both processes share the new namespace and see the same keys.
        // The child can give up its user id without affecting this process.
        pid_t attacker = fork();
        if (attacker == 0) {
            // Status 2 is kept for this one failure, because it means the machine does not allow
            // the test. Other non-zero codes count as real failures.
            if (setuid(kAttacker) != 0)
                _exit(2);
            for (auto [key, markOffset] : {std::pair<int, size_t>{trackerKey, trackd::kTrackerMarkOffset},
                                           {controllerKey, trackd::kControllerMarkOffset}}) {
                int id = shmget(key, 64, IPC_CREAT | IPC_EXCL | 0600);
                char *base = static_cast<char *>(shmat(id, nullptr, 0));
                if (id < 0 || base == reinterpret_cast<char *>(-1))
                    _exit(3);
                // Version and mark are set as the daemon would set them, so nothing in the content
                // gives the segment away and the refusal has to rest on who created it.
                memcpy(base, &trackd::kVersion, 4);
                memcpy(base + markOffset, trackd::kMark, sizeof trackd::kMark);
                struct shmid_ds status;
                shmctl(id, IPC_STAT, &status);
                // Afterwards the owner is this user and the mode is 0600, so checks of owner and
                // mode would both pass. Only the creator field still holds 65534.
                status.shm_perm.uid = victim;
                if (shmctl(id, IPC_SET, &status) != 0)
                    _exit(4);
            }
            _exit(0);
        }
        int attackerStatus = -1;
        waitpid(attacker, &attackerStatus, 0);
        if (!WIFEXITED(attackerStatus) || WEXITSTATUS(attackerStatus) != 0) {
            report(WEXITSTATUS(attackerStatus) == 2 ? "SKIP" : "the other user's segments were not made");
            return;
        }
        // Findings are gathered as text and sent back through report, since a gtest failure
        // recorded in this child would not reach the parent.
        std::string failures;
        CAVE_CONFIG_ST config{};
        CAVEConfigSetDefaults(&config);
        CAVE_ROOT_ST root{};
        root.Config = &config;
        const std::string self = std::to_string(victim);
        // Pairs each count call with the name of the attach function behind it, which is the name
        // the error message has to carry.
        const std::pair<const char *, std::function<void()>> readers[] = {
            {"CAVEInitTrackdTracking", [&] { CAVENumTrackdSensors(&root); }},
            {"CAVEInitTrackdController", [&] { CAVENumTrackdButtons(&root); }},
        };
        for (const auto &[function, attach] : readers) {
            auto [status, printed] = attachInChild(attach);
            std::string refusal = std::string("CAVE ERROR (") + function + "): shared memory (key: ";
            std::string reason = ") was created by user 65534, neither this user (" + self + ") nor root; not attached\n";
            // The refusal has to be the very first thing printed, so a version warning or any
            // other message ahead of it counts as a failure.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 1 || printed.find(refusal) != 0 ||
                printed.find(reason) == std::string::npos)
                failures += std::string(function) + " took the segment (status " + std::to_string(status) +
                            "): " + printed + "\n";
        }
        // With size 0 and no flags shmget only looks a key up. The ids are noted before the daemon
        // runs, because a segment removed and made again would have the same key but another id.
        int trackerId = shmget(trackerKey, 0, 0), controllerId = shmget(controllerKey, 0, 0);
        // Started without key options, so the daemon goes for its default keys. The time limit
        // ends a daemon that took the segments and kept running, and the echoed status then
        // differs from 1.
        std::string daemon = harness::shell("timeout 10 '" + kDaemon + "' 2>&1; echo status $?");
        if (daemon.find("exists already and is not a leftover") == std::string::npos ||
            daemon.find("status 1\n") == std::string::npos)
            failures += "kavrel-trackd took the segment for its own leftover: " + daemon;
        if (shmget(trackerKey, 0, 0) != trackerId || shmget(controllerKey, 0, 0) != controllerId)
            failures += "kavrel-trackd removed the other user's segments\n";
        CAVEConfigFreeStrings(&config);
        report(failures);
    });
    // Has to come before the check for an empty result, which would otherwise report a skipped run
    // as failed.
    if (run.result == "SKIP")
        GTEST_SKIP() << "no private IPC namespace or no second user";
    ASSERT_TRUE(run.completed()) << run.failure();
    EXPECT_EQ(run.result, "");
}

TEST(TrackdCommand, ACommandIsWrittenOnlyOnceThePreviousOneIsDone)
{
    // The word stands in for the command field of a segment: 0 means the previous command is done,
    // anything else that one is pending.
    uint32_t word = 0;
    EXPECT_EQ(CAVETrackdSendCommand(&word, CAVE_TRACKD_RESET, 3, 1000, nullptr), 1);
    EXPECT_EQ(word, 1u);

    word = 7; // pending, and nobody clears it
    // The call gives up after its few tries and returns 0, leaving the pending 7 in place instead
    // of writing over it.
    EXPECT_EQ(CAVETrackdSendCommand(&word, CAVE_TRACKD_RESET, 3, 1000, nullptr), 0);
    EXPECT_EQ(word, 7u);

    // Plays the daemon, clearing the word after 30 ms while the sender is waiting. The store is
    // atomic because both threads touch the word at that moment.
    std::thread daemon([&word] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
    });
    // With 1000 instead of 3 the wait outlasts the 30 ms, so the command goes out as soon as the
    // word is cleared.
    EXPECT_EQ(CAVETrackdSendCommand(&word, CAVE_TRACKD_RESET, 1000, 1000, nullptr), 1);
    daemon.join();
    EXPECT_EQ(word, 1u);
}

TEST_F(TrackdReaders, AResetBehindAPendingCommandWarnsAfterFiveSeconds)
{
    TestSegment segment(28);
    ASSERT_TRUE(segment.made());
    attachTracker(segment);
    // Nobody serves this segment, so the command stays pending and the reset has to run into its
    // limit.
    segment.at<CAVE_TRACKD_TRACKER_ST>(0)->Command = 5;
    auto start = std::chrono::steady_clock::now();
    CaptureStderr();
    CAVEResetTrackdTracking(&root);
    std::string printed = GetCapturedStderr();
    // The lower bound shows that the full five seconds were waited; the upper one leaves a slow
    // machine room without accepting a second wait. A steady clock keeps changes of the system
    // time out of the measurement.
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(printed, "CAVE WARNING (CAVEResetTrackdTracking): Can't send reset command - another command is "
                       "still pending\n");
    EXPECT_EQ(segment.at<CAVE_TRACKD_TRACKER_ST>(0)->Command, 5u);
    EXPECT_GE(waited, 5.0);
    EXPECT_LT(waited, 10.0);
}

// ---------------------------------------------------------------------------
// The daemon

class Daemon : public TrackdReaders {
protected:
    // Points the fixture's readers at the same two keys that command() hands to the daemon, so
    // both sides meet in the same segments.
    void SetUp() override
    {
        TrackdReaders::SetUp();
        config.TrackerDaemonKey = trackerKey;
        config.ControllerDaemonKey = controllerKey;
    }
    std::vector<std::string> command(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> argv = {kDaemon, "--tracker-key", std::to_string(trackerKey), "--controller-key",
                                         std::to_string(controllerKey), "--print-pid"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    // The line printed for --print-pid is the start signal: the tests look for the segments only
    // after it. It works for startFed too, where the shell is replaced by the daemon and keeps its
    // process id.
    static bool ready(const harness::FamilyRun &run)
    {
        return run.waitForOutput(std::to_string(run.pid()) + "\n", 10.0);
    }
    // A daemon taking its input from a new named pipe at `fifo`; the pipe's
    // write end goes to *feed (-1 when the pipe could not be opened).
    std::unique_ptr<harness::FamilyRun> startFed(const std::string &fifo, int *feed) const
    {
        *feed = -1;
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return nullptr;
        // Wraps each argument in single quotes for the shell, so none of them may contain a single
        // quote itself.
        std::string line;
        for (const std::string &word : command({"--input"}))
            line += "'" + word + "' ";
        // With exec the daemon takes the shell's place, so the run's process id, its signals and
        // its exit status are the daemon's own.
        auto run = std::make_unique<harness::FamilyRun>(
            std::vector<std::string>{"/bin/sh", "-c", "exec " + line + "< '" + fifo + "'"});
        // A non-blocking open for writing fails until somebody has the pipe open for reading, so
        // it is repeated until the shell has got to its redirection. If that never happens *feed
        // stays negative, which callers must check.
        harness::eventually([&] { return (*feed = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
        return run;
    }
    // A test that stops half-way ends its daemon with SIGKILL, which leaves
    // the segments; the keys are this test's own, so they are removed here.
    void TearDown() override
    {
        // Detaches this process's readers first, so that the removals below really free the
        // memory.
        TrackdReaders::TearDown();
        for (int key : {trackerKey, controllerKey})
            if (int id = shmget(key, 0, 0); id >= 0)
                shmctl(id, IPC_RMID, nullptr);
    }
    // Looks the key up with size 0 and no flags, which neither creates a segment nor asks for
    // access to it.
    bool segmentExists(int key) const { return shmget(key, 0, 0) >= 0; }

    const int trackerKey = harness::unusedSegmentKey();
    const int controllerKey = harness::unusedSegmentKey();
};

TEST_F(Daemon, PublishesHeadWandAndControllerAndAnswersAReset)
{
    harness::FamilyRun run(command());
    ASSERT_TRUE(ready(run)) << run.output();
    struct shmid_ds status;
    ASSERT_EQ(shmctl(shmget(trackerKey, 0, 0), IPC_STAT, &status), 0);
    // The mask drops the status bits the kernel keeps in the same field, leaving the permissions:
    // read and write for the owner alone.
    EXPECT_EQ(status.shm_perm.mode & 0777, 0600u);

    EXPECT_EQ(CAVENumTrackdSensors(&root), 2);
    EXPECT_EQ(CAVENumTrackdButtons(&root), 3);
    EXPECT_EQ(CAVENumTrackdValuators(&root), 2);
    CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS] = {};
    ASSERT_EQ(CAVEGetTrackdTracking(&root, buffer), 1);
    struct timeval now;
    gettimeofday(&now, nullptr);
    EXPECT_FLOAT_EQ(buffer[0].Y, 5.5f);
    EXPECT_NEAR(buffer[0].TimeSec, now.tv_sec, 5);
    EXPECT_EQ(buffer[0].Frame, 84);
    // The wand moves, and the moment of the read is not known, so only the range of its path is
    // checked: Y within 0.31 of 4 and Z within 1.01 of -2.
    EXPECT_NEAR(buffer[1].Y, 4.0f, 0.31f);
    EXPECT_NEAR(buffer[1].Z, -2.0f, 1.01f);
    EXPECT_EQ(buffer[1].Frame, 84);
    CAVE_CONTROLLER_ST controller = {};
    CAVEReadTrackdController(&root, &controller);
    EXPECT_EQ(controller.NumButtons, 3);
    EXPECT_EQ(controller.NumValuators, 2);
    // The two valuators change together at a constant distance from zero, so their length can be
    // checked although neither value is known.
    EXPECT_NEAR(std::hypot(controller.Valuator[0], controller.Valuator[1]), 0.8f, 1e-4);

    CAVEResetTrackdTracking(&root);
    EXPECT_TRUE(run.waitForOutput("kavrel-trackd: tracker reset\n", 5.0)) << run.output();
    // The daemon may print its line before it clears the command word, so the word is polled.
    // TrackerHeader is this process's own attachment to the daemon's segment.
    EXPECT_TRUE(harness::eventually([] { return __atomic_load_n(&TrackerHeader->Command, __ATOMIC_ACQUIRE) == 0; }));
    run.signal(SIGTERM);
    EXPECT_NE(run.waitExit(5.0), -1);
}

TEST_F(Daemon, RemovesItsSegmentsOnEveryStopSignal)
{
    // The rounds use the same keys, so each new daemon also depends on the one before having
    // removed its segments.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        harness::FamilyRun run(command());
        ASSERT_TRUE(ready(run)) << run.output();
        ASSERT_TRUE(segmentExists(trackerKey) && segmentExists(controllerKey));
        run.signal(sig);
        int end = run.waitExit(5.0);
        // The daemon has to die of the signal itself and not exit with a code, so that whoever
        // started it sees the true cause. The clean-up comes before that.
        EXPECT_TRUE(WIFSIGNALED(end) && WTERMSIG(end) == sig) << "status " << end;
        EXPECT_EQ(run.leftovers(), "");
        EXPECT_FALSE(segmentExists(trackerKey) || segmentExists(controllerKey));
    }
}

TEST_F(Daemon, TakesPosesFromStandardInputAndEndsWithIt)
{
    harness::TempDir dir;
    int feed = -1;
    std::unique_ptr<harness::FamilyRun> fed = startFed(dir.path() + "/poses", &feed);
    ASSERT_TRUE(fed && feed >= 0);
    harness::FamilyRun &run = *fed;
    ASSERT_TRUE(ready(run)) << run.output();
    // Four good lines, counting the comment, are followed by three bad ones: an index out of
    // range, a button state of 2 and an unknown word. Comments count as lines, so the bad ones are
    // numbers 5 to 7.
    const char lines[] = "# head and wand\n"
                         "s 1 1.5 4 -2 10 20 30\n"
                         "b 2 1\n"
                         "v 1 -0.5\n"
                         "s 7 0 0 0 0 0 0\n"
                         "b 0 2\n"
                         "hello\n";
    // One byte less than the array, so the terminating zero is not sent as input.
    ASSERT_EQ(write(feed, lines, sizeof lines - 1), static_cast<ssize_t>(sizeof lines - 1));
    // The message for the last line shows that the earlier ones have been dealt with, so the reads
    // below need no wait of their own.
    ASSERT_TRUE(run.waitForOutput("input line 7", 5.0)) << run.output();
    std::string printed = run.output();
    for (const char *message : {"kavrel-trackd: input line 5: index \"7\" is not from 0 to 1; skipped\n",
                                "kavrel-trackd: input line 6: a button is 0 or 1; skipped\n",
                                "kavrel-trackd: input line 7: unknown line kind \"hello\"; skipped\n"})
        EXPECT_NE(printed.find(message), std::string::npos) << message;
    EXPECT_EQ(printed.find("line 1:"), std::string::npos) << "a comment is no error";

    CAVE_SENSOR_ST buffer[CAVE_MAX_SENSORS] = {};
    ASSERT_EQ(CAVEGetTrackdTracking(&root, buffer), 1);
    const float expected[6] = {1.5f, 4.0f, -2.0f, 10.0f, 20.0f, 30.0f};
    // Compares the first 24 bytes of the wand's record, its position and three angles, and leaves
    // out the time stamp, which is not known.
    EXPECT_EQ(memcmp(&buffer[1], expected, sizeof expected), 0);
    CAVE_CONTROLLER_ST controller = {};
    CAVEReadTrackdController(&root, &controller);
    // Still released: the line asking for state 2 was skipped as a whole and not cut down to 1.
    EXPECT_EQ(controller.Button[0], 0);
    EXPECT_EQ(controller.Button[2], 1);
    EXPECT_EQ(controller.Valuator[1], -0.5f);

    // Detaches before the daemon ends, because a removed segment lives on for as long as a process
    // is attached to it.
    CAVEExitTrackdTracking(&root);
    CAVEExitTrackdController(&root);
    // Closes the pipe's only write end. The daemon reads end of file and exits with status 0,
    // unlike the stop signals, which end it as a signal death.
    close(feed);
    int end = run.waitExit(5.0);
    EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << "status " << end;
    EXPECT_EQ(run.leftovers(), "");
}

TEST_F(Daemon, RefusesAKeyInUseAndLeavesNothingOfItsOwn)
{
    // Taking one key at a time checks both ways round that a segment made for the free key does
    // not stay behind when the other key is refused.
    for (bool trackerTaken : {true, false}) {
        SCOPED_TRACE(trackerTaken ? "tracker key taken" : "controller key taken");
        TestSegment taken(64, 0600, trackerTaken ? trackerKey : controllerKey);
        ASSERT_TRUE(taken.made());
        harness::FamilyRun run(command());
        int end = run.waitExit(5.0);
        EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 1) << "status " << end;
        EXPECT_NE(run.output().find("exists already and is not a leftover"), std::string::npos) << run.output();
        // Comparing ids and not mere existence also catches a segment that was removed and made
        // again under the same key.
        EXPECT_EQ(shmget(taken.key(), 0, 0), taken.id()) << "somebody else's segment was removed";
        EXPECT_EQ(run.leftovers(), "");
    }
}

TEST_F(Daemon, ReclaimsTheSegmentsOfADaemonKilledWithoutCleanUp)
{
    harness::FamilyRun killed(command());
    ASSERT_TRUE(ready(killed)) << killed.output();
    // SIGKILL cannot be handled, so the daemon gets no chance to remove anything and both segments
    // stay.
    killed.signal(SIGKILL);
    // Waits until the process is really gone, so the next daemon does not meet segments whose
    // owner is still alive.
    killed.waitExit(5.0);
    ASSERT_TRUE(segmentExists(trackerKey) && segmentExists(controllerKey));

    harness::FamilyRun next(command());
    ASSERT_TRUE(ready(next)) << next.output();
    std::string printed = next.output();
    EXPECT_NE(printed.find("removing the tracker segment (key " + std::to_string(trackerKey)), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("removing the controller segment"), std::string::npos) << printed;
    // Asked only now, because the killed daemon's segments stay until its successor has cleared
    // them away.
    EXPECT_EQ(killed.leftovers(), "");
    next.signal(SIGTERM);
    next.waitExit(5.0);
    EXPECT_EQ(next.leftovers(), "");
}

// ---------------------------------------------------------------------------
// The daemon tracker in a family: tracker_app reads the daemon in a tracker
// process of its own.  Each run happens in a private /tmp, since the tracker
// process writes its id to a fixed path there.

class DaemonFamily : public Daemon {
protected:
    // HOME and CAVE_HOME point at the fixture's temporary directory, so the run does not depend on
    // the home directory of whoever starts the tests.
    std::unique_ptr<harness::FamilyRun> startApp(const std::string &mode, const char *controller = "none") const
    {
        std::vector<std::string> argv = {harness::programPath("tracker_app"), mode, "-trackertype", "daemon",
                                         "-controller", controller, "-trackerdaemonkey", std::to_string(trackerKey),
                                         "-controllerdaemonkey", std::to_string(controllerKey)};
        return std::make_unique<harness::FamilyRun>(
            argv, std::vector<std::string>{"HOME=" + home.path(), "CAVE_HOME=" + home.path()});
    }
    // A tracker segment of the test's own with one sensor and a command
    // word that nobody but the framework touches.
    std::unique_ptr<TestSegment> fixedDaemonSegment(uint32_t command) const
    {
        // One record at offset 32, behind the 28-byte header, fills the segment exactly. Callers
        // have to check made(), since the object is returned even if the key was taken.
        auto segment = std::make_unique<TestSegment>(32 + sizeof(CAVE_SENSOR_ST), 0600, trackerKey);
        if (segment->made()) {
            segment->at<CAVE_TRACKD_TRACKER_ST>(0)->Version = 1;
            setTrackerLayout(*segment, 1, 32, sizeof(CAVE_SENSOR_ST));
            segment->at<CAVE_TRACKD_TRACKER_ST>(0)->Command = command;
        }
        return segment;
    }
    // Turns the text from a withPrivateTmp body into a test result: empty is success, SKIP a
    // machine that can't do it, anything else the list of failures. The skip returns only from
    // this helper, so call it as the last statement of a test.
    static void expectDone(const std::string &failure)
    {
        if (failure == "SKIP")
            GTEST_SKIP() << "no private /tmp";
        EXPECT_EQ(failure, "");
    }

    harness::TempDir home;
};

std::string pidFileText()
{
    // A file that is missing reads as an empty string, so callers can poll for the content without
    // checking first that the file exists.
    std::ifstream in(CAVE_TRACKER_PID_FILE);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t trackerPid(const std::string &output)
{
    // Reads the process id printed behind this text; atoi stops at the first character that is no
    // digit. The result is 0 when the line has not appeared yet.
    const std::string started = "CAVE tracking started: PID=";
    size_t at = output.find(started);
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + started.size());
}

// The tracker process waits up to 5 seconds for a pending daemon command
// before it writes a reset.  The application ending must end that wait: the
// tracker goes with the family, long before the wait would have run out and
// without the warning that ends it.
TEST_F(DaemonFamily, ATrackerWaitingToResetEndsWithTheApplication)
{
    expectDone(harness::withPrivateTmp([&]() -> std::string {
        std::unique_ptr<TestSegment> segment = fixedDaemonSegment(5); // pending for ever
        if (!segment->made())
            return "no segment";
        std::unique_ptr<harness::FamilyRun> app = startApp("reset");
        // Waits until the tracker has taken up the reset, so the application ends while the
        // tracker is stuck behind the pending command and not before.
        if (!app->waitForOutput("CAVE tracking: Resetting tracker\n", 20.0))
            return "the reset did not reach the tracker:\n" + app->output();
        std::string failures;
        if (app->waitExit(20.0) == -1)
            failures += "the application did not end\n";
        failures += app->leftovers(10.0);
        const std::string out = app->output();
        // The blank at the end closes the number, so process 123 is not found in a line about
        // 1234.
        const std::string exiting = "CAVE tracker exiting (Process " + std::to_string(trackerPid(out)) + " ";
        if (out.find(exiting) == std::string::npos || out.find("All process not finished") != std::string::npos)
            failures += "the tracker did not end by itself with the family\n";
        // That warning is printed only when the five seconds have run out, so finding it means the
        // end of the application did not cut the wait short.
        if (out.find("Can't send reset command") != std::string::npos)
            failures += "the tracker waited for the daemon after the application ended\n";
        if (segment->at<CAVE_TRACKD_TRACKER_ST>(0)->Command != 5)
            failures += "the pending command was overwritten\n";
        return failures.empty() ? "" : failures + out;
    }));
}

// Two families of one user, each with a daemon tracker: the first one's
// process-id file names its live tracker, so the second leaves it alone,
// says why it writes none, and tracks all the same.  The file goes when the
// first family ends.
TEST_F(DaemonFamily, ASecondFamilyLeavesTheFirstFamilysPidFile)
{
    expectDone(harness::withPrivateTmp([&]() -> std::string {
        std::unique_ptr<TestSegment> segment = fixedDaemonSegment(0);
        if (!segment->made())
            return "no segment";
        std::unique_ptr<harness::FamilyRun> first = startApp("wait");
        if (!first->waitForOutput("running\n", 20.0))
            return "the first family did not run:\n" + first->output();
        pid_t tracker = trackerPid(first->output());
        const std::string named = std::to_string(tracker) + "\n";
        // The tracker process writes its file in its own time, possibly after the application has
        // printed that it runs, so the content is polled.
        if (!harness::eventually([&] { return pidFileText() == named; }, 10.0))
            return "the first tracker's file holds '" + pidFileText() + "'";

        std::string failures;
        // Runs beside the first family in the same private /tmp and on the same segment, so it
        // meets the file of a tracker that is alive.
        std::unique_ptr<harness::FamilyRun> second = startApp("exit");
        int status = second->waitExit(20.0);
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures += "the second family ended with status " + std::to_string(status) + "\n";
        if (second->output().find(std::string(CAVE_TRACKER_PID_FILE) + ": File exists\n") == std::string::npos)
            failures += "the second family did not say why it wrote no file\n";
        failures += second->leftovers();
        if (pidFileText() != named)
            failures += "the first tracker's file now holds '" + pidFileText() + "'\n";
        // Signal 0 delivers nothing and only asks whether the process exists.
        if (kill(tracker, 0) != 0)
            failures += "the first tracker is gone\n";

        // Goes to the whole process group, as Ctrl-C in a terminal would, so the tracker process
        // gets it as well as the application.
        first->signalGroup(SIGINT);
        if (first->waitExit(20.0) == -1)
            failures += "the first family did not end\n";
        failures += first->leftovers(5.0);
        if (access(CAVE_TRACKER_PID_FILE, F_OK) == 0)
            failures += "the first family left its file\n";
        return failures.empty() ? "" : failures + first->output() + second->output();
    }));
}

bool send(int feed, const std::string &lines)
{
    // A short write counts as a failure, since the daemon would be left with part of a line.
    return write(feed, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // Goes on one character after each hit, so overlapping matches count too: \"aa\" is found
    // twice in \"aaa\".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// A daemon stopped (SIGSTOP) is reported once its segment stands still, and
// again followed when it goes on; a daemon killed without clean-up is
// reported by both readers, naming its key; a daemon started again under
// the same keys is followed; a reading that is not a finite number is never
// published, the head keeps its last good pose.
TEST_F(DaemonFamily, AStoppedDaemonIsReportedAndARestartedOneIsFollowed)
{
    expectDone(harness::withPrivateTmp([&]() -> std::string {
        harness::TempDir dir;
        int feed = -1;
        std::unique_ptr<harness::FamilyRun> killed = startFed(dir.path() + "/first", &feed);
        // The order of the tests matters: startFed returns null only with feed at -1, so a
        // negative feed stops the expression before *killed is used.
        if (feed < 0 || !ready(*killed) || !send(feed, "s 0 1 5 2 0 0 0\nb 0 1\n"))
            return "the first daemon did not start";
        std::unique_ptr<harness::FamilyRun> app = startApp("follow", "daemon");
        // The line shows the head's position, the wand's position and button 0. No line has been
        // sent for the wand, so it still stands at 0 0 0.
        if (!app->waitForOutput("pose 1 5 2 0 0 0 button 1\n", 20.0))
            return "the first daemon's pose was not published:\n" + app->output();

        std::string failures;
        const std::string tracking = "tracker daemon (key: " + std::to_string(trackerKey) + ")";
        const std::string again = "CAVE tracking: " + tracking + " publishes again\n";
        // A stopped process still exists, so looking for its id would find nothing wrong. Only the
        // segment standing still for 3 seconds can give it away.
        killed->signal(SIGSTOP);
        if (!app->waitForOutput("CAVE WARNING (CAVEGetTrackdTracking): " + tracking +
                                    " has stopped: it has published nothing new for 3 seconds",
                                20.0))
            failures += "the frozen daemon was not reported\n";
        killed->signal(SIGCONT);
        if (!app->waitForOutput(again, 20.0))
            failures += "the daemon going on was not reported\n";

        killed->signal(SIGKILL);
        // Collects the dead process. Until then its id would still exist as a zombie, and the
        // readers could not report it as gone.
        killed->waitExit(5.0);
        close(feed);
        const std::string gone = "has stopped: its process " + std::to_string(killed->pid()) + " is gone";
        for (std::string reader : {"CAVE WARNING (CAVEGetTrackdTracking): tracker daemon (key: " +
                                       std::to_string(trackerKey) + ") " + gone,
                                   "CAVE WARNING (CAVEReadTrackdController): controller daemon (key: " +
                                       std::to_string(controllerKey) + ") " + gone})
            if (!app->waitForOutput(reader, 10.0))
                failures += "not reported: " + reader + "\n";

        // Needs a path of its own, because the first pipe still lies in the directory and mkfifo
        // fails on an existing name. The variable feed was closed above and now takes the new
        // pipe.
        std::unique_ptr<harness::FamilyRun> next = startFed(dir.path() + "/next", &feed);
        if (feed < 0 || !ready(*next) || !send(feed, "s 0 -1 4 0 0 0 0\nb 0 0\n"))
            return failures + "the second daemon did not start";
        if (!app->waitForOutput("pose -1 4 0 0 0 0 button 0\n", 20.0))
            failures += "the restarted daemon's pose was not published\n";
        // Two in all: one after SIGCONT and one for the restarted daemon. More would mean that the
        // same return was announced repeatedly.
        if (occurrences(app->output(), again) != 2)
            failures += "the restarted daemon was not announced once\n";

        // Sensor 0 becomes NaN, then the wand moves: once the wand is seen,
        // the NaN was read.
        int id = shmget(trackerKey, 0, 0);
        auto *base = static_cast<char *>(shmat(id, nullptr, 0));
        if (id < 0 || base == reinterpret_cast<char *>(-1))
            return failures + "can't attach the daemon's segment";
        // Only X is spoilt and the other values stay finite, yet the whole reading has to be
        // refused: the head is expected to stay at -1 4 0.
        reinterpret_cast<CAVE_SENSOR_ST *>(base + trackd::kSensorOffset)->X = std::nanf("");
        shmdt(base);
        send(feed, "s 1 2 3 4 0 0 0\n");
        if (!app->waitForOutput("pose -1 4 0 2 3 4 button 0\n", 20.0))
            failures += "the wand's move was not published after the head's NaN\n";
        if (app->output().find("nan") != std::string::npos)
            failures += "a NaN was published\n";
        if (app->output().find("CAVE WARNING (CAVETrackerGetNextReading): sensor 0 reading is not a finite "
                               "number; its last good reading is kept\n") == std::string::npos)
            failures += "the NaN was not reported\n";

        app->signal(SIGUSR1);
        int status = app->waitExit(20.0);
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures += "the application ended with status " + std::to_string(status) + "\n";
        failures += app->leftovers(5.0);
        close(feed);
        // Compares the raw wait status, where 0 means a normal exit with code 0; a signal death or
        // a time-out gives another value.
        if (next->waitExit(10.0) != 0)
            failures += "the second daemon did not end with its input\n";
        // The killed daemon is asked about last, since its segments were left for the second
        // daemon to replace and go only when that one ends.
        failures += next->leftovers() + killed->leftovers();
        return failures.empty() ? "" : failures + app->output();
    }));
}

} // namespace
