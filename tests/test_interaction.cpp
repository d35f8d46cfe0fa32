// The kavrel program driven as a user drives it: real key, button and
// pointer events on a virtual X server move the simulated head, step the
// wand's modes and push its joystick, a datagram changes the simulator's
// view, and a recorded session replayed without input ends in the same
// picture.
#include "cave/cave.record.h"
#include "harness/datagram.h"
#include "harness/harness.h"
#include "harness/xinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::FamilyRun;
using harness::Image;

// The simulator window is 512 by 512; the panel's overlay space of 1375 by
// 900 units spans it.
constexpr int kWindowSize = 512;

int toColumn(double overlayX)
{
    return static_cast<int>(overlayX * kWindowSize / 1375.0);
}

int toRow(double overlayY)
{
    return kWindowSize - 1 - static_cast<int>(overlayY * kWindowSize / 900.0);
}

// Where the panel's labels start (overlay units), and the cell of one
// bitmap glyph in pixels.
constexpr double kLabelX = 130, kModeLabelY = 170, kFpsLabelY = 210;
constexpr int kGlyphWidth = 8, kGlyphHeight = 13;

// The panel sits in the bottom-left corner: the editor and, above it, the
// labels, the longest mode label included.
bool inPanel(int column, int row)
{
    return column < toColumn(kLabelX) + 29 * kGlyphWidth && row > toRow(kFpsLabelY) - kGlyphHeight - 4;
}

// The frame-rate label is the one part of the picture that depends on how
// fast the machine draws.
bool inFpsLabel(int column, int row)
{
    const int baseline = toRow(kFpsLabelY), first = toColumn(kLabelX);
    return column >= first && column < first + 10 * kGlyphWidth && row >= baseline - kGlyphHeight - 1 &&
           row <= baseline + 3;
}

int red(unsigned c)
{
    return c >> 16;
}

int green(unsigned c)
{
    return (c >> 8) & 0xff;
}

int blue(unsigned c)
{
    return c & 0xff;
}

// Text and the simulator's room outline are drawn in white.
bool white(unsigned c)
{
    return std::min({red(c), green(c), blue(c)}) >= 200;
}

// The volume outside the panel: the box around the pixels that one colour
// of the transfer function dominates, the number of pixels of each, and the
// white pixels.
struct VolumeView {
    int left = kWindowSize, right = -1, top = kWindowSize, bottom = -1;
    int reds = 0, greens = 0, blues = 0, whites = 0;

    explicit VolumeView(const Image &image)
    {
        for (int row = 0; row < image.height; row++)
            for (int column = 0; column < image.width; column++)
                if (!inPanel(column, row))
                    add(column, row, image.pixel(column, row));
    }

    int width() const { return right - left; }

    void add(int column, int row, unsigned c)
    {
        whites += white(c);
        const int r = red(c), g = green(c), b = blue(c), most = std::max({r, g, b});
        if (most <= 16 || (r == most) + (g == most) + (b == most) != 1)
            return;
        reds += r == most;
        greens += g == most;
        blues += b == most;
        left = std::min(left, column);
        right = std::max(right, column);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
    }
};

// Length in characters of the mode label: its white glyph pixels from the
// label's start, one 8-pixel cell per character.  The volume may show
// behind it, but never in white.
int modeLabelLength(const Image &image)
{
    const int first = toColumn(kLabelX), baseline = toRow(kModeLabelY);
    int end = -1;
    for (int row = baseline - kGlyphHeight; row <= baseline + 3; row++)
        for (int column = first; column < first + 40 * kGlyphWidth; column++)
            if (white(image.pixel(column, row)))
                end = std::max(end, column);
    return end < 0 ? 0 : (end - first) / kGlyphWidth + 1;
}

// Pixels where a channel differs by more than the tolerance, leaving out
// the frame-rate label, within a region (the whole window by default).
int differingPixels(const Image &a, const Image &b, int tolerance,
                    const std::function<bool(int, int)> &within = [](int, int) { return true; })
{
    if (a.width != b.width || a.height != b.height)
        return a.width * a.height + b.width * b.height;
    int differing = 0;
    for (int row = 0; row < a.height; row++)
        for (int column = 0; column < a.width; column++) {
            if (inFpsLabel(column, row) || !within(column, row))
                continue;
            const unsigned p = a.pixel(column, row), q = b.pixel(column, row);
            const int most = std::max({std::abs(red(p) - red(q)), std::abs(green(p) - green(q)),
                                       std::abs(blue(p) - blue(q))});
            differing += most > tolerance;
        }
    return differing;
}

// The transfer function's editor, the panel's lower part.
bool inEditor(int column, int row)
{
    return column < toColumn(300) && row > toRow(150);
}

// Window columns and rows of the joystick's extremes: the simulator maps
// the pointer's place in the window to -1 at one edge and 1 at the other.
constexpr int kLeftEdge = 0, kRightEdge = kWindowSize - 1, kTopEdge = 0, kBottomEdge = kWindowSize - 1;
constexpr int kCentre = kWindowSize / 2;
// A fifth of a full push either way: 18 degrees a second in rotation mode.
constexpr int kGentleLeft = kCentre - kWindowSize / 10, kGentleRight = kCentre + kWindowSize / 10;

// Mode labels have lengths of their own: the label's length tells the mode.
constexpr int kZoomLabel = 10;       // "MODE: ZOOM"
constexpr int kRotationLabel = 14;   // "MODE: ROTATION"
constexpr int kRedLabel = 27;        // "MODE: TRANSFER_FUNCTION_RED"
constexpr int kBlueLabel = 28;       // "MODE: TRANSFER_FUNCTION_BLUE"
constexpr int kBlendingLabel = 16;   // "MODE: BLENDING 0"

constexpr int kMiddleButton = 2, kLeftButton = 1;

// How long a test waits for what its input should bring about: long, as
// the program may draw only a frame or two a second on a busy machine.
constexpr double kPatience = 20.0;
// How long the joystick may be held for its effect: cursors and zoom move
// one step per frame, and a change worth seeing takes tens of frames.
constexpr double kPushPatience = 3 * kPatience;
// A press held this long without effect was not seen; a release this long
// is seen by a frame.
constexpr double kPressSeconds = 4.0;
constexpr useconds_t kReleaseMicroseconds = 500000;

// A small volume that shows which way it turns and all three bands of the
// transfer function: an upright cylinder off the centre whose values rise
// from blue at its foot through green to red at its top, and a block of
// red beside it.
constexpr int kSide = 64;

void writeVolume(const std::string &path)
{
    std::string voxels(kSide * kSide * kSide, '\0');
    for (int z = 0; z < kSide; z++)
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++) {
                const bool cylinder = (x - 40) * (x - 40) + (z - 24) * (z - 24) < 14 * 14 && y >= 4 && y < 60;
                const bool block = x >= 8 && x < 22 && y >= 40 && y < 54 && z >= 38 && z < 52;
                voxels[(z * kSide + y) * kSide + x] = static_cast<char>(cylinder ? 1 + 4 * y : block ? 200 : 0);
            }
    std::ofstream(path, std::ios::binary) << voxels;
}

// Whole frames in a recording so far.
long framesIn(const std::string &recording)
{
    struct stat info;
    if (stat(recording.c_str(), &info) != 0 || info.st_size < static_cast<off_t>(sizeof(CAVE_INPUT_HEADER_ST)))
        return 0;
    return (info.st_size - sizeof(CAVE_INPUT_HEADER_ST)) / sizeof(CAVE_INPUT_FRAME_ST);
}

// Each test runs kavrel on that volume in the viewer's metric room, in a
// directory of its own with an empty framework home.
class DrivenViewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        HARNESS_SKIP_WITHOUT_XDOTOOL();
        HARNESS_REQUIRE_XVFB(xvfb);
        writeVolume(work.path() + "/vol.raw");
    }

    // Runs a program in the test's directory, in the viewer's metric room:
    // framework options go before the program's own arguments.
    std::unique_ptr<FamilyRun> start(const std::string &program, const std::vector<std::string> &arguments,
                                     const std::vector<std::string> &options,
                                     const std::vector<std::string> &variables)
    {
        harness::WorkingDirectory in(work.path());
        std::vector<std::string> argv = {program, "-caveconfig", std::string(KAVREL_SOURCE_DIR) + "/app/room.config"};
        argv.insert(argv.begin() + 1, options.begin(), options.end());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = {"HOME=" + work.path(), "CAVE_HOME=" + work.path(),
                                        "DISPLAY=" + xvfb.display()};
        env.insert(env.end(), variables.begin(), variables.end());
        return std::make_unique<FamilyRun>(argv, env);
    }

    // Runs kavrel on the test's volume, waits until the volume is drawn and
    // gives the window the focus and the pointer; the simulator's overlay is
    // hidden unless asked for.  The run and its input are the fixture's.
    void startViewer(const std::vector<std::string> &options = {}, const std::vector<std::string> &variables = {},
                     bool withOverlay = false)
    {
        const std::string side = std::to_string(kSide);
        run = start(std::string(KAVREL_BINARY_DIR) + "/kavrel", {"vol.raw", side, side, side, "8"}, options,
                    variables);
        ASSERT_NO_FATAL_FAILURE(takeWindow(withOverlay));
    }

    // The viewer started afresh in the state a recording ends in, the head
    // and the overlay as the replay of `replay` leaves them.
    void startPosedViewer(const std::string &recording, const std::string &replay)
    {
        run = start(harness::programPath("posed_viewer"), {recording, "vol.raw", std::to_string(kSide)}, {},
                    {"CAVE_REPLAY=" + replay});
        ASSERT_NO_FATAL_FAILURE(takeWindow(true));
    }

    void takeWindow(bool withOverlay)
    {
        ASSERT_TRUE(run->waitForOutput("Loading transfer function texture", 60)) << run->output();
        window = harness::findWindow(xvfb.display(), "^0 simulator$");
        input = std::make_unique<harness::XInput>(xvfb.display(), window);
        ASSERT_TRUE(window != 0 && input->found()) << "no simulator window\n" << run->output();
        input->focus();
        if (!withOverlay)
            hideSimulatorOverlay();
    }

    // The simulator draws its wand and the room's outline in white over the
    // viewer's picture; their keys take them away.
    void hideSimulatorOverlay()
    {
        EXPECT_TRUE(input->holdKeysUntil({"w", "Insert"}, [&] { return VolumeView(capture()).whites == 0; },
                                        kPatience));
    }

    Image capture() const { return harness::captureWindow(xvfb.display(), window); }

    // The picture once it has not changed for a while (several frames), or
    // the last one taken when the time is up.
    Image settled() const
    {
        const double interval = 0.15, still = 0.75;
        Image last = capture();
        double unchanged = 0;
        for (double waited = 0; waited < kPatience && unchanged < still; waited += interval) {
            usleep(static_cast<useconds_t>(interval * 1e6));
            Image next = capture();
            unchanged = !next.empty() && differingPixels(last, next, 0) == 0 ? unchanged + interval : 0;
            last = next;
        }
        return last;
    }

    // The picture once the program has drawn a few frames beyond those its
    // recording holds now: a picture of all the input given before, however
    // slowly the program draws.
    Image pictureAfterFrames(const std::string &recording) const
    {
        const long enough = framesIn(recording) + 3;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
        while (framesIn(recording) < enough && std::chrono::steady_clock::now() < end)
            usleep(50000);
        EXPECT_GE(framesIn(recording), enough) << "the program stopped drawing";
        return capture();
    }

    // Takes pictures until one satisfies the condition; the last one.
    Image waitForPicture(const std::function<bool(const Image &)> &condition, double seconds = kPatience) const
    {
        Image image = capture();
        for (double waited = 0; waited < seconds && !condition(image); waited += 0.1) {
            usleep(100000);
            image = capture();
        }
        return image;
    }

    // Holds a mouse button until the panel's mode label has the length
    // given; the length it has then.  The viewer steps once per press it
    // sees, and sees a press only after a frame in which the button was up:
    // on a busy machine a release and the next press may fall between two
    // frames, so a press that brings no change is let go and made again.
    int stepMode(int button, int label) const
    {
        auto labelShown = [&] { return modeLabelLength(capture()) == label; };
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
        while (!input->holdButtonUntil(button, labelShown, kPressSeconds) && std::chrono::steady_clock::now() < end)
            usleep(kReleaseMicroseconds);
        usleep(kReleaseMicroseconds);
        return modeLabelLength(capture());
    }

    // Space held with the pointer at a place in the window: the wand's
    // joystick, until the condition holds on a picture.
    bool pushJoystick(int column, int row, const std::function<bool(const Image &)> &condition)
    {
        input->moveTo(column, row);
        bool held = input->holdKeysUntil({"space"}, [&] { return condition(capture()); }, kPushPatience);
        input->moveTo(kCentre, kCentre);
        return held;
    }

    // Escape, held until the program has ended (the application looks once
    // a second); it ends normally and leaves nothing behind.
    void endWithEscape()
    {
        input->focus();
        int status = -1;
        input->holdKeysUntil({"Escape"}, [&] { return (status = run->waitExit(0.2)) != -1; }, 3 * kPatience);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << run->output();
        EXPECT_EQ(run->leftovers(), "");
    }

    harness::Xvfb xvfb;
    harness::TempDir work;
    unsigned long window = 0;
    std::unique_ptr<FamilyRun> run;
    std::unique_ptr<harness::XInput> input;
};

TEST_F(DrivenViewer, ShiftWithTheArrowsMovesTheHeadAndThePictureFollows)
{
    ASSERT_NO_FATAL_FAILURE(startViewer());
    struct Step {
        const char *arrow;
        int VolumeView::*edge;
        int direction; // of the edge in the window: +1 right or down
    } steps[] = {
        {"Up", &VolumeView::top, +1},     // the head rises: the volume goes down
        {"Down", &VolumeView::top, -1},   // and up again as the head comes down
        {"Left", &VolumeView::left, +1},  // a step left: the volume goes right
        {"Right", &VolumeView::left, -1}, // a step right: to the left
    };
    const int kShift = 12; // pixels, several frames' worth of steps
    for (const Step &step : steps) {
        SCOPED_TRACE(step.arrow);
        const VolumeView before(settled());
        ASSERT_GT(before.width(), 20) << "no volume in the picture";
        input->holdKeysUntil(
            {"shift", step.arrow},
            [&] { return std::abs(VolumeView(capture()).*step.edge - before.*step.edge) >= kShift; }, kPatience);
        const VolumeView after(settled());
        EXPECT_GE(step.direction * (after.*step.edge - before.*step.edge), kShift)
            << "edge from " << before.*step.edge << " to " << after.*step.edge;
    }
    endWithEscape();
}

// The middle button steps to the next mode and the left one back, round
// the five modes; the panel's label names the mode.
TEST_F(DrivenViewer, MouseButtonsStepTheModeRoundAndThePanelNamesIt)
{
    ASSERT_NO_FATAL_FAILURE(startViewer());
    EXPECT_EQ(modeLabelLength(waitForPicture([](const Image &i) { return modeLabelLength(i) == kZoomLabel; })),
              kZoomLabel);
    struct Press {
        int button;
        int label;
    } presses[] = {
        {kMiddleButton, kRotationLabel}, {kMiddleButton, kRedLabel},   {kMiddleButton, kBlueLabel},
        {kMiddleButton, kBlendingLabel}, {kMiddleButton, kZoomLabel},  {kLeftButton, kBlendingLabel},
        {kLeftButton, kBlueLabel},
    };
    for (const Press &press : presses) {
        const int index = static_cast<int>(&press - presses);
        EXPECT_EQ(stepMode(press.button, press.label), press.label) << "press " << index;
    }
    endWithEscape();
}

// The joystick's y is positive with the pointer at the top edge: in zoom
// mode that brings the volume nearer, the bottom edge takes it away.
TEST_F(DrivenViewer, JoystickInZoomModeBringsTheVolumeNearerWhenPushedUp)
{
    ASSERT_NO_FATAL_FAILURE(startViewer());
    const VolumeView first(settled());
    ASSERT_GT(first.width(), 20) << "no volume in the picture";
    pushJoystick(kCentre, kTopEdge,
                 [&](const Image &i) { return VolumeView(i).width() >= first.width() * 5 / 4; });
    const VolumeView nearer(settled());
    EXPECT_GE(nearer.width(), first.width() * 5 / 4) << "from " << first.width();
    pushJoystick(kCentre, kBottomEdge,
                 [&](const Image &i) { return VolumeView(i).width() < first.width(); });
    const VolumeView farther(settled());
    EXPECT_LT(farther.width(), first.width()) << "from " << nearer.width();
    endWithEscape();
}

// In rotation mode the joystick's x turns the volume: pushed right it turns
// away from the first picture, pushed left it comes back to it, never
// farther away on the way.  Each push lasts until the picture shows its
// effect, however slowly the machine draws; a gentle push turns the volume
// a few degrees per frame even at a few frames a second, so the way back
// passes close to the first picture.
TEST_F(DrivenViewer, JoystickInRotationModeTurnsTheVolumeAndBack)
{
    ASSERT_NO_FATAL_FAILURE(startViewer());
    ASSERT_EQ(stepMode(kMiddleButton, kRotationLabel), kRotationLabel);
    const Image first = settled();
    auto fromFirst = [&first](const Image &image) { return differingPixels(first, image, 24); };
    ASSERT_TRUE(pushJoystick(kGentleRight, kCentre, [&](const Image &i) { return fromFirst(i) > 2000; }));
    const int turned = fromFirst(settled());
    int farthest = turned;
    const bool back = pushJoystick(kGentleLeft, kCentre, [&](const Image &i) {
        farthest = std::max(farthest, fromFirst(i));
        return fromFirst(i) < turned / 4;
    });
    EXPECT_TRUE(back) << "pixels changed by the turn: " << turned;
    EXPECT_LT(farthest, turned * 5 / 4) << "the push left turned it farther first";
    endWithEscape();
}

// The bands' cursors move one step a frame while the joystick is pushed
// sideways: the red band's start left, so more of the volume shows red;
// the blue band's end right, so more shows blue.  The panel's drawing of
// the transfer function follows.
TEST_F(DrivenViewer, JoystickInBandModesMovesTheBandsAndTheVolumeColoursFollow)
{
    ASSERT_NO_FATAL_FAILURE(startViewer());
    ASSERT_EQ(stepMode(kMiddleButton, kRotationLabel), kRotationLabel);
    struct Band {
        int label;
        int edge;
        int VolumeView::*colour;
    } bands[] = {
        {kRedLabel, kLeftEdge, &VolumeView::reds},
        {kBlueLabel, kRightEdge, &VolumeView::blues},
    };
    for (const Band &band : bands) {
        SCOPED_TRACE(band.label == kRedLabel ? "red band" : "blue band");
        ASSERT_EQ(stepMode(kMiddleButton, band.label), band.label);
        const Image before = settled();
        const int colour = VolumeView(before).*band.colour;
        ASSERT_GT(colour, 50) << "the band shows nowhere in the volume";
        EXPECT_TRUE(pushJoystick(band.edge, kCentre,
                                 [&](const Image &i) { return VolumeView(i).*band.colour >= colour * 13 / 10; }));
        const Image after = settled();
        EXPECT_GE(VolumeView(after).*band.colour, colour * 13 / 10) << "from " << colour;
        EXPECT_GT(differingPixels(before, after, 24, inEditor), 20) << "the panel's bands did not move";
    }
    endWithEscape();
}

// Datagrams on the command port change what the simulator draws over the
// picture: "wand 0" and "outline 0" take the wand and the room's outline
// away, "outline 1" brings the outline back, and "mode 2" shows the room
// from outside, its outline where it was not before.
TEST_F(DrivenViewer, CommandDatagramsShowTheRoomFromOutsideAndItsOutline)
{
    const int port = harness::freeLoopbackUdpPort();
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(startViewer({"-simulatorcommandport", std::to_string(port)}, {}, true));
    ASSERT_TRUE(harness::waitForLoopbackUdpPort(port, kPatience)) << run->output();
    auto whites = [](const Image &i) { return VolumeView(i).whites; };
    for (const char *command : {"wand 0", "outline 0"})
        ASSERT_TRUE(harness::sendLoopbackDatagram(port, command));
    EXPECT_EQ(whites(waitForPicture([&](const Image &i) { return whites(i) == 0; })), 0);

    ASSERT_TRUE(harness::sendLoopbackDatagram(port, "outline 1"));
    EXPECT_GT(whites(waitForPicture([&](const Image &i) { return whites(i) > 300; })), 300);
    const Image inside = settled();
    auto newWhites = [&inside](const Image &image) {
        int appeared = 0;
        for (int row = 0; row < image.height; row++)
            for (int column = 0; column < image.width; column++)
                appeared += !inPanel(column, row) && white(image.pixel(column, row)) &&
                            !white(inside.pixel(column, row));
        return appeared;
    };
    ASSERT_TRUE(harness::sendLoopbackDatagram(port, "mode 2"));
    EXPECT_GT(newWhites(waitForPicture([&](const Image &i) { return newWhites(i) > 300; })), 300);
    ASSERT_TRUE(harness::sendLoopbackDatagram(port, "outline 0"));
    EXPECT_EQ(whites(waitForPicture([&](const Image &i) { return whites(i) == 0; })), 0);
    endWithEscape();
}

// A recording's header and its first frames, as a recording of its own.
void copyFrames(const std::string &from, const std::string &to, long frames)
{
    std::ifstream in(from, std::ios::binary);
    std::string bytes(sizeof(CAVE_INPUT_HEADER_ST) + frames * sizeof(CAVE_INPUT_FRAME_ST), '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    std::ofstream(to, std::ios::binary) << bytes;
}

// A replay that leaves the head, the wand and the keys as frame `frames` of
// a recording has them, with the simulator's overlay hidden: a first frame
// with the keys that hide it down, then that frame as it was.
void writeLastFrameReplay(const std::string &from, long frames, const std::string &to)
{
    CAVE_INPUT_HEADER_ST header;
    CAVE_INPUT_FRAME_ST last;
    std::ifstream in(from, std::ios::binary);
    in.read(reinterpret_cast<char *>(&header), sizeof header);
    in.seekg(static_cast<std::streamoff>(sizeof header + (frames - 1) * sizeof last));
    in.read(reinterpret_cast<char *>(&last), sizeof last);
    CAVE_INPUT_FRAME_ST hiding = last;
    hiding.Devices[WKEY] = hiding.Devices[INSERTKEY] = 1;
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char *>(&header), sizeof header);
    out.write(reinterpret_cast<const char *>(&hiding), sizeof hiding);
    out.write(reinterpret_cast<const char *>(&last), sizeof last);
}

// A session recorded while driven by hand (a mode step, the joystick held
// at an edge until the volume has turned, by the frame times) and replayed
// without any input ends in the same picture, to within 1 in each channel.
TEST_F(DrivenViewer, ReplayedSessionEndsInTheRecordedPicture)
{
    const std::string recording = work.path() + "/driven.rec", replay = work.path() + "/replay.rec";
    ASSERT_NO_FATAL_FAILURE(startViewer({}, {"CAVE_RECORD=" + recording}));
    const Image first = settled();
    ASSERT_EQ(stepMode(kMiddleButton, kRotationLabel), kRotationLabel);
    ASSERT_TRUE(pushJoystick(kRightEdge, kCentre, [&](const Image &i) { return differingPixels(first, i, 24) > 500; }))
        << "the volume did not turn";
    const Image driven = pictureAfterFrames(recording);
    // The frames since the input ended hold none; the recording goes on to
    // the Escape that ends the run, which the replay leaves out.
    const long frames = framesIn(recording);
    endWithEscape();
    ASSERT_GT(frames, 0);
    copyFrames(recording, replay, frames);

    // The replay needs no input, the overlay's keys included.
    ASSERT_NO_FATAL_FAILURE(startViewer({}, {"CAVE_REPLAY=" + replay}, true));
    EXPECT_TRUE(run->waitForOutput(
        "CAVE: replay of " + replay + " ended after " + std::to_string(frames) + " frames", 6 * kPatience))
        << run->output();
    EXPECT_EQ(differingPixels(driven, settled(), 1), 0);
    // A live Escape ends the replaying program.
    endWithEscape();
}

// Whatever a user did before, the picture is the one a fresh start shows
// with the same transfer function and in the same pose.  The volume is
// turned, its red band widened, brought nearer, the head steps aside, the
// blue band widens and the volume turns back a little; each push lasts until
// the picture shows it.  The viewer started afresh in the state the recorded
// session ends in, with the head where it was left, shows the same picture.
TEST_F(DrivenViewer, PictureAfterTurnsEditsZoomAndHeadMovesIsAFreshStarts)
{
    const std::string recording = work.path() + "/driven.rec", last = work.path() + "/last.rec";
    ASSERT_NO_FATAL_FAILURE(startViewer({}, {"CAVE_RECORD=" + recording}));
    auto inVolume = [](int column, int row) { return !inPanel(column, row); };
    // Steps to a mode and holds the joystick at a place until the region
    // differs from what it showed before in more than `pixels` pixels.
    auto push = [&](int button, int label, int column, int row, const std::function<bool(int, int)> &region,
                    int pixels) {
        ASSERT_EQ(stepMode(button, label), label);
        const Image before = settled();
        EXPECT_TRUE(pushJoystick(column, row,
                                 [&](const Image &i) { return differingPixels(before, i, 24, region) > pixels; }));
    };
    const int kTurned = 1000, kEdited = 40;
    push(kMiddleButton, kRotationLabel, kRightEdge, kCentre, inVolume, kTurned);
    push(kMiddleButton, kRedLabel, kLeftEdge, kCentre, inEditor, kEdited);
    push(kMiddleButton, kZoomLabel, kCentre, kTopEdge, inVolume, kTurned);
    const Image beforeStep = settled();
    EXPECT_TRUE(input->holdKeysUntil(
        {"Left"}, [&] { return differingPixels(beforeStep, capture(), 24, inVolume) > kTurned; }, kPatience))
        << "the head did not step aside";
    push(kLeftButton, kBlueLabel, kRightEdge, kCentre, inEditor, kEdited);
    push(kLeftButton, kRotationLabel, kGentleLeft, kCentre, inVolume, kTurned / 2);
    const Image driven = pictureAfterFrames(recording);
    const long frames = framesIn(recording);
    endWithEscape();
    ASSERT_GT(frames, 0);
    writeLastFrameReplay(recording, frames, last);

    ASSERT_NO_FATAL_FAILURE(startPosedViewer(recording, last));
    const Image fresh = waitForPicture([&](const Image &i) { return differingPixels(driven, i, 2) == 0; });
    EXPECT_EQ(differingPixels(driven, fresh, 2), 0);
    endWithEscape();
}

// Clicks of the middle button, each over within milliseconds (mostly
// between two frames), step the mode exactly once each; in BLENDING the
// joystick at the window's rightmost pixels is a full push and steps the
// blending mode, which changes the picture.
TEST_F(DrivenViewer, QuickClicksStepTheModeOnceEachAndTheRightEdgeStepsTheBlending)
{
    ASSERT_NO_FATAL_FAILURE(startViewer());
    ASSERT_EQ(modeLabelLength(waitForPicture([](const Image &i) { return modeLabelLength(i) == kZoomLabel; })),
              kZoomLabel);
    for (int label : {kRotationLabel, kRedLabel, kBlueLabel, kBlendingLabel}) {
        input->click(kMiddleButton);
        EXPECT_EQ(modeLabelLength(waitForPicture([&](const Image &i) { return modeLabelLength(i) == label; })),
                  label);
        ASSERT_EQ(modeLabelLength(settled()), label) << "the click did not step the mode exactly once";
    }
    const Image before = settled();
    EXPECT_TRUE(pushJoystick(kRightEdge, kCentre, [&](const Image &i) { return differingPixels(before, i, 24) > 500; }))
        << "the blending mode did not change the picture";
    endWithEscape();
}

} // namespace
