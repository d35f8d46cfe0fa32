// Recording each frame's input and replaying it: a replayed run publishes
// what the recorded run published, frame by frame; files that are no
// recording, records that hold values no frame could publish, and a
// recording named to a FIFO are refused.
#include "cave/cave.record.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The in-memory form of a recording file: the header, directly followed by frames of one fixed
// size. These helpers use no stored frame count, so the number of frames follows from where the
// data ends.
struct Recording {
    CAVE_INPUT_HEADER_ST header{};
    std::vector<CAVE_INPUT_FRAME_ST> frames;
};

// Replaces any file already at the path. The stream closes on return, so a run started afterwards
// finds the complete file.
void save(const Recording &r, const std::string &path)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(&r.header), sizeof r.header);
    for (const CAVE_INPUT_FRAME_ST &frame : r.frames)
        out.write(reinterpret_cast<const char *>(&frame), sizeof frame);
}

// A file that cannot be opened gives a zeroed header and no frames instead of an error, so the
// tests assert the number of frames before they index them.
Recording load(const std::string &path)
{
    Recording r;
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(&r.header), sizeof r.header);
    CAVE_INPUT_FRAME_ST frame;
    // A read that meets the end of the file midway fails, so a partial last record is dropped and
    // not stored half filled.
    while (in.read(reinterpret_cast<char *>(&frame), sizeof frame))
        r.frames.push_back(frame);
    return r;
}

// What a frame published, without its time.
bool sameInput(const CAVE_INPUT_FRAME_ST &a, const CAVE_INPUT_FRAME_ST &b)
{
    // Bytes are compared, not values: array entries beyond NumSensors count as well, and 0.0
    // differs from -0.0. Replayed input therefore has to match to the bit, without tolerance.
    return a.NumSensors == b.NumSensors && memcmp(a.Devices, b.Devices, sizeof a.Devices) == 0 &&
           memcmp(a.Sensors, b.Sensors, sizeof a.Sensors) == 0 &&
           memcmp(&a.Controller, &b.Controller, sizeof a.Controller) == 0;
}

// The header of a recording of this version.
CAVE_INPUT_HEADER_ST validHeader()
{
    // Value initialisation leaves StartTime at 0, which is finite, so a test can spoil or set a
    // single field and keep the rest acceptable.
    CAVE_INPUT_HEADER_ST header{};
    memcpy(header.Magic, CAVE_INPUT_MAGIC, 8);
    header.Version = CAVE_INPUT_VERSION;
    header.FrameBytes = sizeof(CAVE_INPUT_FRAME_ST);
    header.NumDevices = CAVE_INPUT_NUM_DEVICES;
    header.NumSensors = CAVE_MAX_SENSORS;
    return header;
}

// A header and the given number of zero bytes of frames.
std::string recordingBytes(const CAVE_INPUT_HEADER_ST &header, size_t frameBytes)
{
    // The byte count need not be a multiple of the frame size, which is how the refusal cases
    // build truncated files.
    return std::string(reinterpret_cast<const char *>(&header), sizeof header) + std::string(frameBytes, '\0');
}

class InputRecording : public ::testing::Test {
protected:
    // Runs the input program to its end with the given variables.
    void run(const std::string &mode, int frames, const std::vector<std::string> &variables)
    {
        std::vector<std::string> env = {"HOME=" + dir.path(), "CAVE_HOME=" + dir.path()};
        env.insert(env.end(), variables.begin(), variables.end());
        harness::FamilyRun family({harness::programPath("input_app"), mode, std::to_string(frames)}, env);
        int status = family.waitExit(30);
        // A fatal assertion in a helper leaves the helper and not the test that called it. After a
        // failed run the test goes on until one of its own assertions stops it.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << family.output();
        ASSERT_EQ(family.leftovers(), "") << family.output();
        // Replaced by every successful run, so a test has to check the messages of one run before
        // it starts the next.
        output = family.output();
    }

    std::string path(const char *name) const { return dir.path() + "/" + name; }

    // The framework builds a new fixture for each test, so names such as driven.rec do not collide
    // between tests.
    harness::TempDir dir;
    std::string output;
};

TEST_F(InputRecording, ReplayPublishesTheRecordedInputFrameByFrame)
{
    // The literal "ended after 40 frames" expected further down depends on this number; change
    // both together.
    const int frames = 40;
    run("drive", frames, {"CAVE_RECORD=" + path("driven.rec")});
    Recording driven = load(path("driven.rec"));
    ASSERT_EQ(static_cast<int>(driven.frames.size()), frames);
    struct stat info;
    ASSERT_EQ(stat(path("driven.rec").c_str(), &info), 0);
    // The recording may be read and written by its owner alone, whatever the creation mask of the
    // test program.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The driven run turned the head, moved the wand and pressed a button.
    const CAVE_INPUT_FRAME_ST &last = driven.frames.back();
    EXPECT_GT(std::fabs(last.Sensors[0].Azimuth), 10.0f);
    // The tenth frame is the baseline for the wand's travel, measured in X and Z only. A move of
    // 0.6 in X and 0.8 in Z gives 1.0 and passes; a change in Y alone would not.
    const CAVE_SENSOR_ST &turned = driven.frames[9].Sensors[1];
    EXPECT_GT(std::hypot(last.Sensors[1].X - turned.X, last.Sensors[1].Z - turned.Z), 0.5f);
    // All frames are searched because a button pressed during the run may be up again in the last
    // one.
    bool pressed = false;
    for (const CAVE_INPUT_FRAME_ST &f : driven.frames)
        pressed = pressed || f.Controller.Button[0] == 1;
    EXPECT_TRUE(pressed);

    // Without input of its own the replaying run publishes the recorded
    // frames, times included, then keeps the last frame's input.
    run("idle", frames + 10, {"CAVE_REPLAY=" + path("driven.rec"), "CAVE_RECORD=" + path("replayed.rec")});
    Recording replayed = load(path("replayed.rec"));
    // A lower bound is enough here, since the checks below read just the first 50 frames.
    ASSERT_GE(static_cast<int>(replayed.frames.size()), frames + 10);
    EXPECT_EQ(replayed.header.StartTime, driven.header.StartTime);
    for (int i = 0; i < frames; i++) {
        EXPECT_EQ(replayed.frames[i].Time, driven.frames[i].Time) << "frame " << i;
        EXPECT_TRUE(sameInput(replayed.frames[i], driven.frames[i])) << "frame " << i;
    }
    // Frames 40 to 49 lie past the end of the recording. Their times are not checked, as sameInput
    // leaves Time out.
    for (int i = frames; i < frames + 10; i++)
        EXPECT_TRUE(sameInput(replayed.frames[i], last)) << "frame " << i;
    EXPECT_NE(output.find("CAVE: replay of " + path("driven.rec") + " ended after 40 frames"), std::string::npos)
        << output;
    // And the application saw it.
    char seen[160];
    // The expected text is formatted from the recorded values with three decimals, so the
    // application's view is compared to a thousandth, while the frames above are compared exactly.
    snprintf(seen, sizeof seen, "seen head %.3f wand %.3f %.3f %.3f", last.Sensors[0].Azimuth, last.Sensors[1].X,
             last.Sensors[1].Y, last.Sensors[1].Z);
    EXPECT_NE(output.find(seen), std::string::npos) << seen << "\n" << output;

    // The same idle run without the replay publishes none of it.
    run("idle", frames, {"CAVE_RECORD=" + path("idle.rec")});
    Recording idle = load(path("idle.rec"));
    ASSERT_EQ(static_cast<int>(idle.frames.size()), frames);
    // The control for the checks above: if an idle run produced this input by itself, their
    // equality would prove nothing about the replay.
    EXPECT_FALSE(sameInput(idle.frames.back(), last));
}

// Looks at the first NumSensors sensors but at the whole Valuator array, whatever NumValuators
// says. With a negative NumSensors the sensor loop does not run, so a bad count is not noticed
// here; the comparison with the driven frame catches it.
bool finiteFrame(const CAVE_INPUT_FRAME_ST &frame)
{
    for (int i = 0; i < frame.NumSensors; i++) {
        const CAVE_SENSOR_ST &s = frame.Sensors[i];
        for (float value : {s.X, s.Y, s.Z, s.Azimuth, s.Elevation, s.Roll})
            if (!std::isfinite(value))
                return false;
    }
    for (float valuator : frame.Controller.Valuator)
        if (!std::isfinite(valuator))
            return false;
    return std::isfinite(frame.Time);
}

// A driven session's recording, damaged at some records, replayed by a run
// of its own: each damaged record is passed over, the previous frame's
// input and time stay, the first damage is named once, and the replay goes
// on to its end.
TEST_F(InputRecording, ReplayPassesOverRecordsNoFrameCouldPublish)
{
    const int frames = 40;
    run("drive", frames, {"CAVE_RECORD=" + path("driven.rec")});
    const Recording driven = load(path("driven.rec"));
    ASSERT_EQ(static_cast<int>(driven.frames.size()), frames);
    // The damage below goes into sensors 0 and 1, so both must be among the sensors in use.
    ASSERT_GE(driven.frames[0].NumSensors, 2);

    Recording damaged = driven;
    const float nan = std::nanf(""), inf = INFINITY;
    // Pairs of a zero-based frame index and the change made to it. Frames 33 and 34 are
    // neighbours, so the second has to fall back past another damaged record to frame 32; the last
    // frame is damaged too, so the input held after the end must be that of frame 38.
    const std::vector<std::pair<int, std::function<void(CAVE_INPUT_FRAME_ST &)>>> damage = {
        {12, [&](CAVE_INPUT_FRAME_ST &f) { f.Sensors[0].X = nan; }},
        {15, [&](CAVE_INPUT_FRAME_ST &f) { f.Sensors[1].Roll = -inf; }},
        {20, [&](CAVE_INPUT_FRAME_ST &f) { f.Time = nan; }},
        {28, [&](CAVE_INPUT_FRAME_ST &f) { f.Controller.Valuator[0] = inf; }},
        {33, [&](CAVE_INPUT_FRAME_ST &f) { f.Controller.NumValuators = 99; }},
        {34, [&](CAVE_INPUT_FRAME_ST &f) { f.NumSensors = -1; }},
        {frames - 1, [&](CAVE_INPUT_FRAME_ST &f) { f.Sensors[0].Azimuth = nan; }},
    };
    std::set<int> damagedFrames;
    for (const auto &d : damage) {
        d.second(damaged.frames[d.first]);
        damagedFrames.insert(d.first);
    }
    save(damaged, path("damaged.rec"));

    run("idle", frames + 5, {"CAVE_REPLAY=" + path("damaged.rec"), "CAVE_RECORD=" + path("replayed.rec")});
    const Recording replayed = load(path("replayed.rec"));
    ASSERT_GE(static_cast<int>(replayed.frames.size()), frames + 5);
    int good = 0; // the last frame replayed as recorded
    // At frame 12, good stays 11 and moves to 13 with the next frame; at 33 and 34 it stays 32;
    // from 39 to 44 it stays 38. Frame 0 is undamaged, so good is valid from the start.
    for (int i = 0; i < frames + 5; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const CAVE_INPUT_FRAME_ST &seen = replayed.frames[i];
        EXPECT_TRUE(finiteFrame(seen));
        if (i < frames && !damagedFrames.count(i))
            good = i;
        EXPECT_TRUE(sameInput(seen, driven.frames[good]));
        if (i < frames) {
            EXPECT_EQ(seen.Time, driven.frames[good].Time);
        }
    }
    // The message counts records from one, so the damage at index 12 is reported as record 13.
    const std::string refusal = "CAVE ERROR (CAVEInputFrameTime): " + path("damaged.rec") +
                                ": record 13 refused (a sensor value is not finite); the replay keeps the last "
                                "good input\n";
    EXPECT_NE(output.find(refusal), std::string::npos) << output;
    // The search starts behind the first refusal: seven records are damaged, yet no second message
    // may follow.
    EXPECT_EQ(output.find("refused", output.find(refusal) + refusal.size()), std::string::npos) << output;
    EXPECT_NE(output.find("CAVE: replay of " + path("damaged.rec") + " ended after 40 frames"), std::string::npos)
        << output;
    char seen[160];
    // Index 38, because the final record is damaged. The damaged records still count towards the
    // 40 frames of the end message.
    const CAVE_INPUT_FRAME_ST &last = driven.frames[frames - 2];
    snprintf(seen, sizeof seen, "seen head %.3f wand %.3f %.3f %.3f", last.Sensors[0].Azimuth, last.Sensors[1].X,
             last.Sensors[1].Y, last.Sensors[1].Z);
    EXPECT_NE(output.find(seen), std::string::npos) << seen << "\n" << output;
}

// A recording named to a FIFO that nobody reads, which an open for writing
// would wait on for ever, is refused with its reason; the run goes on
// without recording and ends.
TEST_F(InputRecording, RecordingToAFifoIsRefusedAndTheRunGoesOn)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A run blocked in opening the FIFO would not reach the normal exit that run() demands, so a
    // hang fails the test here.
    run("idle", 10, {"CAVE_RECORD=" + fifo});
    // Both messages are matched as one string, so the reason must stand directly before the error,
    // with no line between them.
    EXPECT_NE(output.find(fifo + ": not a regular file\nCAVE ERROR (CAVEInputStart): cannot create the recording " +
                          fifo + "\n"),
              std::string::npos)
        << output;
}

TEST_F(InputRecording, FilesThatAreNoRecordingAreRefusedByName)
{
    const CAVE_INPUT_HEADER_ST good = validHeader();
    auto bytes = recordingBytes;
    CAVE_INPUT_HEADER_ST foreign = good, otherVersion = good, otherSize = good;
    memcpy(foreign.Magic, "PNG\r\n\032\n\0", 8);
    // Version 2 is foreign only while CAVE_INPUT_VERSION has another value, and the 16 sensors
    // below only while CAVE_MAX_SENSORS does; raising either to these numbers needs new ones here.
    otherVersion.Version = 2;
    otherSize.NumSensors = 16;
    CAVE_INPUT_HEADER_ST nanStart = good;
    nanStart.StartTime = std::nanf("");
    const size_t frame = sizeof(CAVE_INPUT_FRAME_ST);
    struct Case {
        const char *name;
        std::string content;
        const char *reason;  // null: accepted
    };
    // The files with content each carry one defect, so the reason can be put down to it. A bare
    // header is refused because zero frames are not accepted, and one whole frame plus 100 bytes
    // because of the remainder.
    const Case cases[] = {
        {"missing", "", "cannot be opened as a regular file"},
        {"directory", "", "cannot be opened as a regular file"},
        {"empty", "", "too short for a recording's header"},
        {"short header", bytes(good, 0).substr(0, 20), "too short for a recording's header"},
        {"foreign", bytes(foreign, frame), "not an input recording of this version"},
        {"other version", bytes(otherVersion, frame), "not an input recording of this version"},
        {"other record size", bytes(otherSize, frame), "not an input recording of this version"},
        {"start time not finite", bytes(nanStart, frame), "its start time is not finite"},
        {"no frame", bytes(good, 0), "truncated: no whole number of frames"},
        {"partial frame", bytes(good, frame + 100), "truncated: no whole number of frames"},
        {"two frames", bytes(good, 2 * frame), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(c.name);
        // The case name doubles as the file name, so names must be unique. The temporary stream is
        // destroyed at the end of its statement, which puts the content on disk before the file is
        // opened for replay.
        if (std::string(c.name) == "directory")
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        else if (std::string(c.name) != "missing")
            std::ofstream(file, std::ios::binary) << c.content;
        CAVE_INPUT_HEADER_ST header;
        CaptureStderr();
        FILE *opened = CAVEInputOpenReplay(file.c_str(), &header);
        std::string message = GetCapturedStderr();
        if (!c.reason) {
            ASSERT_NE(opened, nullptr) << message;
            // An accepted file is handed over positioned just behind its header, at the first
            // frame, and the caller has to close it.
            EXPECT_EQ(ftell(opened), static_cast<long>(sizeof header));
            fclose(opened);
            continue;
        }
        EXPECT_EQ(opened, nullptr);
        // Compared as a whole, so a refusal prints this one line and nothing else.
        EXPECT_EQ(message, "CAVE ERROR (CAVEInputOpenReplay): " + file + ": " + c.reason + "; replaying nothing\n");
    }
}

TEST_F(InputRecording, RecordingNeverFollowsALinkNorOverwritesTheReplay)
{
    std::string target = path("target");
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    float time = 1.5f;
    // From here on the module runs inside the test program itself and takes its file names from
    // the environment, so each CAVEInputStart is paired with a CAVEInputStop even when the
    // recording is refused.
    setenv("CAVE_RECORD", path("link").c_str(), 1);
    CaptureStderr();
    CAVEInputStart(&time);
    std::string message = GetCapturedStderr();
    CAVEInputStop();
    EXPECT_NE(message.find("cannot create the recording " + path("link")), std::string::npos) << message;
    // Read back under its real name: had the link been followed and the file truncated, "keep"
    // would be gone.
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");

    // A valid recording named for both replay and recording stays intact.
    CAVE_INPUT_HEADER_ST header = validHeader();
    // Differs from the 1.5 that time holds before the start, so the later check shows a real
    // change; 0.25 is exact in binary and can be compared with ==.
    header.StartTime = 0.25f;
    std::string recording = path("both.rec");
    std::ofstream(recording, std::ios::binary) << recordingBytes(header, sizeof(CAVE_INPUT_FRAME_ST));
    setenv("CAVE_RECORD", recording.c_str(), 1);
    setenv("CAVE_REPLAY", recording.c_str(), 1);
    CaptureStderr();
    CAVEInputStart(&time);
    message = GetCapturedStderr();
    CAVEInputStop();
    // The environment belongs to the whole process, so variables left set would reach tests that
    // run later.
    unsetenv("CAVE_RECORD");
    unsetenv("CAVE_REPLAY");
    EXPECT_EQ(time, 0.25f) << "the replay sets the starting time";
    EXPECT_NE(message.find(recording + " is the file being replayed; not recording"), std::string::npos) << message;
    struct stat info;
    ASSERT_EQ(stat(recording.c_str(), &info), 0);
    // Opening the file for a new recording would have cut it; the size of a header and one frame
    // shows that this did not happen.
    EXPECT_EQ(info.st_size, static_cast<off_t>(sizeof header + sizeof(CAVE_INPUT_FRAME_ST)));
}

} // namespace
