// The kavrel program: its command line, the checks it makes before starting
// the framework, and what it shows on a virtual X server.
#include "app/wand.h"
#include "cave/cave.record.h"
#include "harness/datagram.h"
#include "harness/dicomseries.h"
#include "harness/harness.h"
#include "harness/volumesamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::FamilyRun;

std::string kavrel()
{
    return std::string(KAVREL_BINARY_DIR) + "/kavrel";
}

// The program's exit status, or -1 when it did not exit by itself in time.
int exitStatus(FamilyRun &run, double seconds = 20.0)
{
    int status = run.waitExit(seconds);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeVolume(const std::string &path, size_t bytes, unsigned char value)
{
    std::ofstream(path, std::ios::binary) << std::string(bytes, static_cast<char>(value));
}

// Runs happen in a directory of their own with an empty framework home, so
// the built-in simulator room is used.
class Viewer : public ::testing::Test {
protected:
    std::vector<std::string> env(const std::string &display = "") const
    {
        std::vector<std::string> e = {"HOME=" + work.path(), "CAVE_HOME=" + work.path()};
        if (!display.empty())
            e.push_back("DISPLAY=" + display);
        return e;
    }

    // Runs kavrel in the work directory with the given arguments and
    // environment variables.
    std::unique_ptr<FamilyRun> start(std::vector<std::string> arguments, const std::string &display = "",
                                     const std::vector<std::string> &variables = {})
    {
        harness::WorkingDirectory in(work.path());
        arguments.insert(arguments.begin(), kavrel());
        std::vector<std::string> e = env(display);
        e.insert(e.end(), variables.begin(), variables.end());
        return std::make_unique<FamilyRun>(arguments, e);
    }

    harness::TempDir work;
};

TEST_F(Viewer, BadCommandLinesFailAtOnceWithOneMessage)
{
    writeVolume(work.path() + "/vol.raw", 1000, 7);
    ASSERT_EQ(mkfifo((work.path() + "/pipe.raw").c_str(), 0600), 0);
    const std::string longName(1100, 'v');
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"vol.raw", "10", "10"}, "Usage: kavrel filename width height depth [8|16]\n"},
        {{"vol.raw", "10", "10", "10", "8", "extra"}, "Usage: kavrel filename width height depth [8|16]\n"},
        {{"vol.raw", "10", "-3", "10", "8"}, "Error: height -3 is out of range (0 to 1024)\n"},
        {{"vol.raw", "2000", "10", "10", "8"}, "Error: width 2000 is out of range (0 to 1024)\n"},
        // Sizes beyond an int are refused, not wrapped into range.
        {{"vol.raw", "4294967360", "10", "10", "8"}, "Error: width 4294967360 is out of range (0 to 1024)\n"},
        {{"vol.raw", "10", "10", "-4294967296", "8"}, "Error: depth -4294967296 is out of range (0 to 1024)\n"},
        {{"vol.raw", "10", "99999999999999999999", "10", "8"},
         "Error: height 99999999999999999999 is out of range (0 to 1024)\n"},
        {{"missing.raw", "10", "10", "10", "8"},
         "Error: unable to open volume missing.raw: No such file or directory\n"},
        // Neither a FIFO (opening it would wait for a writer) nor a device.
        {{"pipe.raw", "10", "10", "10", "8"}, "Error: unable to open volume pipe.raw: not a regular file\n"},
        {{"/dev/zero", "10", "10", "10", "8"}, "Error: unable to open volume /dev/zero: not a regular file\n"},
        // The default volume is computed: the message says how.
        {{}, "Error: unable to open volume data/foot.raw: No such file or directory\n"
             "The default volume is computed, not shipped: create it with \"build/foot_phantom data/foot.raw\""},
        {{longName, "10", "10", "10", "8"}, "Error: the volume file name is 1100 characters long"},
        // Framework options do not count as the viewer's arguments.
        {{"-units", "meters", "vol.raw", "10"}, "Usage: kavrel filename width height depth [8|16]\n"},
    };
    for (const Case &c : cases) {
        auto run = start(c.arguments);
        const std::string what = c.arguments.empty() ? "no arguments" : c.arguments[0];
        EXPECT_EQ(exitStatus(*run), 1) << what;
        std::string out = run->output();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("CAVE pipe #"), std::string::npos) << "no display process may start\n" << out;
        EXPECT_EQ(run->leftovers(), "");
    }
}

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

bool lit(unsigned colour)
{
    return colour != 0 && colour != 0xffffffffu;
}

// Bitmap glyphs are 8 by 13 pixels whatever the overlay's scale; a label's
// text starts at its position.
constexpr int kGlyphWidth = 8;
constexpr int kGlyphHeight = 13;

// Rightmost lit column of a label's line within a number of characters
// (further right the volume may show), or -1.
int labelEnd(const harness::Image &image, int overlayX, int overlayY, int cells)
{
    int end = -1, first = toColumn(overlayX), baseline = toRow(overlayY);
    for (int row = baseline - kGlyphHeight; row <= baseline + 3; row++)
        for (int column = first; column < first + cells * kGlyphWidth; column++)
            if (lit(image.pixel(column, row)) && column > end)
                end = column;
    return end;
}

// The label's text is n characters long: its last glyph ends in the n-th
// cell, and the cell after it is empty.
void expectLabelLength(const harness::Image &image, int overlayX, int overlayY, int characters)
{
    int end = labelEnd(image, overlayX, overlayY, characters + 1), first = toColumn(overlayX);
    EXPECT_GE(end, first + (characters - 1) * kGlyphWidth) << "label at " << overlayX << "," << overlayY;
    EXPECT_LT(end, first + characters * kGlyphWidth) << "label at " << overlayX << "," << overlayY;
}

class ViewerOnScreen : public Viewer {
protected:
    void SetUp() override
    {
        HARNESS_REQUIRE_XVFB(xvfb);
    }

    // The viewer with the simulator's command port open, so that the tests
    // can switch off what the simulator draws over the picture.
    std::unique_ptr<FamilyRun> start(std::vector<std::string> arguments, const std::string &display,
                                     const std::vector<std::string> &variables = {})
    {
        return Viewer::start(withCommandPort(arguments), display, variables);
    }

    std::vector<std::string> withCommandPort(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"-simulatorcommandport", std::to_string(commandPort)});
        return arguments;
    }

    // Waits until the volume texture exists and a few frames were drawn.
    // The simulator's wand and room outline, drawn over the viewer's
    // picture, are switched off first by commands: a datagram waits for the
    // next frame however slowly frames come, where a key pressed and
    // released between two frames would never be seen.
    unsigned long waitForPicture(FamilyRun &run)
    {
        EXPECT_TRUE(run.waitForOutput("Loading transfer function texture", 60)) << run.output();
        unsigned long window = harness::findWindow(xvfb.display(), "^0 simulator$");
        EXPECT_TRUE(harness::waitForLoopbackUdpPort(commandPort, 30)) << run.output();
        for (const char *command : {"wand 0", "outline 0"})
            EXPECT_TRUE(harness::sendLoopbackDatagram(commandPort, command));
        usleep(1500000);
        return window;
    }

    void pressKey(unsigned long window, const char *key, const char *seconds)
    {
        std::string xdotool = "DISPLAY=" + xvfb.display() + " xdotool ";
        std::string target = " --window " + std::to_string(window) + " " + key;
        harness::shell(xdotool + "keydown" + target + "; sleep " + seconds + "; " + xdotool + "keyup" + target);
    }

    const int commandPort = harness::freeLoopbackUdpPort();

    void pressEscape(unsigned long window)
    {
        // Escape is polled once a second: hold it for longer.
        pressKey(window, "Escape", "1.5");
    }

    harness::Xvfb xvfb;
};

TEST_F(ViewerOnScreen, SmallVolumeIsPaddedAndReported)
{
    writeVolume(work.path() + "/vol.raw", 100 * 80 * 60, 120);
    auto run = start({"vol.raw", "100", "80", "60", "8"}, xvfb.display());
    unsigned long window = waitForPicture(*run);
    ASSERT_NE(window, 0u) << run->output();
    EXPECT_NE(run->output().find("Loading volume (vol.raw) : w=100/128 h=80/128 d=60/64\n"), std::string::npos)
        << run->output();
    // The size label holds the padded sizes: "SIZE: 128x128x64".
    expectLabelLength(harness::captureWindow(xvfb.display(), window), 130, 190, 16);
    pressEscape(window);
    EXPECT_EQ(exitStatus(*run), 0) << run->output();
    EXPECT_EQ(run->leftovers(), "");
}

TEST_F(ViewerOnScreen, ShortVolumeFileIsPaddedWithZerosAndNamed)
{
    writeVolume(work.path() + "/short.raw", 500, 120);
    auto run = start({"short.raw", "10", "10", "10", "8"}, xvfb.display());
    unsigned long window = waitForPicture(*run);
    EXPECT_NE(run->output().find("short.raw holds 500 of 1000 samples"), std::string::npos) << run->output();
    pressEscape(window);
    EXPECT_EQ(exitStatus(*run), 0) << run->output();
}

// A volume that goes between the check and the load fails in the display
// process; the framework halts and nothing is left waiting.
TEST_F(ViewerOnScreen, VolumeGoneBeforeTheDisplayProcessLoadsItEndsEverything)
{
    writeVolume(work.path() + "/vol.raw", 1000, 7);
    std::ofstream(work.path() + "/.caverc") << "walls simulator\n"
                                               "walldisplay simulator - window\n"
                                               "walleyes simulator left\n"
                                               "wallinitcommand simulator rm -f vol.raw\n";
    auto run = start({"vol.raw", "10", "10", "10", "8"}, xvfb.display());
    EXPECT_EQ(exitStatus(*run), 1) << run->output();
    std::string out = run->output();
    EXPECT_NE(out.find("Error: unable to open volume vol.raw: No such file or directory\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ended unexpectedly; halting"), std::string::npos) << out;
    EXPECT_EQ(run->leftovers(), "");
}

TEST_F(ViewerOnScreen, MissingTextureExtensionEndsWithStatus255)
{
    writeVolume(work.path() + "/vol.raw", 1000, 7);
    harness::WorkingDirectory in(work.path());
    std::vector<std::string> e = env(xvfb.display());
    e.push_back("MESA_EXTENSION_OVERRIDE=-GL_EXT_texture3D");
    FamilyRun run({kavrel(), "vol.raw", "10", "10", "10", "8"}, e);
    EXPECT_EQ(exitStatus(run), 255) << run.output();
    std::string out = run.output();
    EXPECT_NE(out.find("\nThe following required OpenGL extensions isn't supported by the graphic card and driver "
                       "you're using:\n\nGL_EXT_texture3D\n\nThis application will now exit."),
              std::string::npos)
        << out;
    EXPECT_EQ(run.leftovers(), "");
}

// Pixels of the cube the volume fills, x -1..1, y 0..2, z -3.5..-1.5, by
// the colour that dominates them.  Seen from the simulator's eye at (0, 5,
// 0) through a view 7.5 by 7.5 at distance 2, the cube covers at most
// columns 165 to 347 and rows 373 to the bottom.
struct CubeColours {
    int blue = 0, green = 0, red = 0;

    explicit CubeColours(const harness::Image &image)
    {
        for (int row = 373; row < kWindowSize; row++)
            for (int column = 165; column <= 347; column++) {
                unsigned c = image.pixel(column, row);
                int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
                blue += b > r && b > g;
                green += g > r && g > b;
                red += r > g && r > b;
            }
    }
};

// The default volume, made by its generator in the work directory.
void makeDefaultVolume(const std::string &work)
{
    std::string phantom = std::string(KAVREL_BINARY_DIR) + "/foot_phantom";
    mkdir((work + "/data").c_str(), 0755);
    ASSERT_EQ(std::system((phantom + " " + work + "/data/foot.raw >/dev/null").c_str()), 0);
}

TEST_F(ViewerOnScreen, DefaultVolumeShowsItsTissuesInsideTheCubeAndThePanel)
{
    makeDefaultVolume(work.path());
    auto run = start({}, xvfb.display());
    unsigned long window = waitForPicture(*run);
    ASSERT_NE(window, 0u) << run->output();
    harness::Image image = harness::captureWindow(xvfb.display(), window);
    ASSERT_EQ(image.width, kWindowSize);

    // Inside the cube all three bands of the transfer function show: blue
    // tissue, green and red bone.
    const CubeColours cube(image);
    EXPECT_GT(cube.blue, 100);
    EXPECT_GT(cube.green, 50);
    EXPECT_GT(cube.red, 50);
    // Above the cube and to its right nothing is drawn.
    for (int row = 0; row < 350; row += 7)
        for (int column = 0; column < kWindowSize; column += 7)
            ASSERT_EQ(image.pixel(column, row), 0u) << column << "," << row;
    for (int row = 350; row < kWindowSize; row += 5)
        for (int column = 350; column < kWindowSize; column += 5)
            ASSERT_EQ(image.pixel(column, row), 0u) << column << "," << row;

    // The panel: "SIZE: 256x256x256" at its place, and the editor's three
    // bands (blue, green, red from left to right) with the histogram.
    expectLabelLength(image, 130, 190, 17);
    const int bandRow = toRow(12 + 70);
    unsigned left = image.pixel(toColumn(20 + 40), bandRow), middle = image.pixel(toColumn(20 + 128), bandRow),
             right = image.pixel(toColumn(20 + 220), bandRow);
    EXPECT_GT(left & 0xff, (left >> 16) & 0xff) << std::hex << left;
    EXPECT_GT((middle >> 8) & 0xff, (middle >> 16) & 0xff) << std::hex << middle;
    EXPECT_GT((right >> 16) & 0xff, right & 0xff) << std::hex << right;

    pressEscape(window);
    EXPECT_EQ(exitStatus(*run), 0) << run->output();
    EXPECT_EQ(run->leftovers(), "");
}

// Where the volume shows: the box around the pixels that one colour
// dominates (the transfer function's blue, green and red), leaving out the
// panel in the bottom-left corner.  The simulator's room outline is white
// and does not count.
struct VolumeBox {
    int pixels = 0;
    int left = kWindowSize, right = -1, top = kWindowSize, bottom = -1;

    explicit VolumeBox(const harness::Image &image)
    {
        for (int row = 0; row < kWindowSize; row++)
            for (int column = 0; column < kWindowSize; column++)
                if (!inPanel(column, row) && coloured(image.pixel(column, row)))
                    add(column, row);
    }

    static bool inPanel(int column, int row) { return column < 190 && row > 370; }

    static bool coloured(unsigned c)
    {
        int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
        int top = std::max({r, g, b});
        return top > 16 && (r == top) + (g == top) + (b == top) == 1;
    }

    void add(int column, int row)
    {
        pixels++;
        left = std::min(left, column);
        right = std::max(right, column);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
    }
};

// The first picture: in the viewer's room in meters the default volume
// stands in front of a head at the simulator's start, 6 feet up, whole and
// near the middle of the window.
TEST_F(ViewerOnScreen, FirstPictureInTheMetricRoomFramesTheVolume)
{
    makeDefaultVolume(work.path());
    const std::string room = std::string(KAVREL_SOURCE_DIR) + "/app/room.config";
    auto run = start({"-caveconfig", room}, xvfb.display());
    unsigned long window = waitForPicture(*run);
    ASSERT_NE(window, 0u) << run->output();
    const harness::Image image = harness::captureWindow(xvfb.display(), window);
    ASSERT_EQ(image.width, kWindowSize);
    const VolumeBox box(image);
    EXPECT_GT(box.pixels, 5000);
    // Not cut by any edge of the window.
    const int margin = 16;
    EXPECT_GT(box.left, margin);
    EXPECT_GT(box.top, margin);
    EXPECT_LT(box.right, kWindowSize - margin);
    EXPECT_LT(box.bottom, kWindowSize - margin);
    // Centred across, a little below the middle (the eye is above the
    // volume's centre).
    EXPECT_NEAR((box.left + box.right) / 2, kWindowSize / 2, 24);
    EXPECT_GT((box.top + box.bottom) / 2, kWindowSize / 2);
    EXPECT_LT((box.top + box.bottom) / 2, kWindowSize * 3 / 4);
    pressEscape(window);
    EXPECT_EQ(exitStatus(*run), 0) << run->output();
    EXPECT_EQ(run->leftovers(), "");
}

// ---------------------------------------------------------------------------
// Format files

// Volumes of 12-bit values, as CT and MRI data hold them: value 16 * i for
// the colour index i, which the raw path reads from a file of the indices.
constexpr int kFormatSide = 64;
constexpr double kTwelveBitTop = 4080.0;

// A ball of graded tissue.
harness::VolumeSamples gradedBall()
{
    harness::VolumeSamples ball(kFormatSide, kFormatSide, kFormatSide);
    const double centre = (kFormatSide - 1) / 2.0;
    for (int z = 0; z < kFormatSide; z++)
        for (int y = 0; y < kFormatSide; y++)
            for (int x = 0; x < kFormatSide; x++) {
                const double r = std::sqrt((x - centre) * (x - centre) + (y - centre) * (y - centre) +
                                           (z - centre) * (z - centre));
                ball.at(x, y, z) = r < 28 ? static_cast<int16_t>(16 * static_cast<int>(60 + 6 * r)) : 0;
            }
    return ball;
}

uint8_t colourIndexOf(int16_t value)
{
    return static_cast<uint8_t>(value / 16);
}

// A detached NRRD header with the range of values to show, and its data.
void writeRangedNrrd(const std::string &directory, const harness::VolumeSamples &volume)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(volume.values.data());
    harness::writeRaw(directory + "/ball.data", std::vector<uint8_t>(bytes, bytes + 2 * volume.values.size()));
    std::ofstream(directory + "/ball.nhdr") << "NRRD0004\ntype: short\ndimension: 3\nsizes: " << volume.size[0]
                                            << " " << volume.size[1] << " " << volume.size[2]
                                            << "\nencoding: raw\nendian: little\nmin: 0\nmax: " << kTwelveBitTop
                                            << "\ndata file: ball.data\n";
}

// The same values as a CT series: stored words rescaled by slope 2 and
// intercept -1000, with a window centre and width that span 0..4080.
harness::DicomSeries ctSeries(const std::string &directory, const harness::VolumeSamples &volume)
{
    harness::DicomSeries series;
    series.directory = directory;
    series.columns = volume.size[0];
    series.rows = volume.size[1];
    series.slices = volume.size[2];
    std::fill(series.spacing, series.spacing + 3, 1.0);
    for (int16_t value : volume.values)
        series.samples.push_back(static_cast<uint16_t>(value / 2 + 500));
    series.slope = 2.0;
    series.intercept = -1000.0;
    series.hasWindow = true;
    series.windowCenter = kTwelveBitTop / 2;
    series.windowWidth = kTwelveBitTop;
    return series;
}

// Pixels that differ between two pictures beyond rounding, outside the
// panel (whose frame-rate label changes from run to run).
int differingVolumePixels(const harness::Image &a, const harness::Image &b)
{
    int count = 0;
    for (int row = 0; row < kWindowSize; row++)
        for (int column = 0; column < kWindowSize; column++) {
            if (VolumeBox::inPanel(column, row))
                continue;
            const unsigned p = a.pixel(column, row), q = b.pixel(column, row);
            for (int shift = 0; shift <= 16; shift += 8)
                if (std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)) > 2) {
                    count++;
                    break;
                }
        }
    return count;
}

class ViewerFormats : public ViewerOnScreen {
protected:
    // The picture kavrel shows of a volume in the viewer's metric room,
    // once it stands; the program is then ended by Escape.
    harness::Image picture(std::vector<std::string> arguments, std::string *output = nullptr)
    {
        arguments.insert(arguments.begin(), {"-caveconfig", std::string(KAVREL_SOURCE_DIR) + "/app/room.config"});
        auto run = start(arguments, xvfb.display());
        const unsigned long window = waitForPicture(*run);
        harness::Image image;
        if (window != 0)
            image = harness::captureWindow(xvfb.display(), window);
        EXPECT_EQ(image.width, kWindowSize) << run->output();
        if (window != 0)
            pressEscape(window);
        EXPECT_EQ(exitStatus(*run), 0) << run->output();
        EXPECT_EQ(run->leftovers(), "");
        if (output)
            *output = run->output();
        return image;
    }
};

// The same samples in a raw file of colour indices and in each format,
// the formats holding 12-bit values and the window that maps them onto the
// indices: every format shows the raw file's picture.
TEST_F(ViewerFormats, EachFormatShowsThePictureOfTheRawFileOfTheSameSamples)
{
    const harness::VolumeSamples ball = gradedBall();
    const std::string dir = work.path();
    harness::writeRawBytes(dir + "/ball.raw", ball, colourIndexOf);
    harness::writeNifti(dir + "/ball.nii.gz", ball, {1, 0, kTwelveBitTop});
    writeRangedNrrd(dir, ball);
    ASSERT_EQ(harness::WriteDicomSeries(ctSeries(dir + "/ct", ball)).size(), size_t(kFormatSide));

    const std::string side = std::to_string(kFormatSide);
    const harness::Image raw = picture({"ball.raw", side, side, side, "8"});
    ASSERT_GT(VolumeBox(raw).pixels, 2000) << "the ball shows";
    for (const char *file : {"ball.nii.gz", "ball.nhdr", "ct"}) {
        std::string output;
        const harness::Image shown = picture({file}, &output);
        EXPECT_EQ(differingVolumePixels(shown, raw), 0) << file;
        EXPECT_NE(output.find("Window 0 to 4080 (the file's window) mapped onto the colour indices 0 to 255\n"),
                  std::string::npos)
            << output;
    }
}

// The box of a volume whose voxels are half as wide as they are high and
// deep is half as wide as the box of cubic voxels.
TEST_F(ViewerFormats, VoxelSpacingShapesTheBox)
{
    harness::VolumeSamples block(kFormatSide, kFormatSide, kFormatSide);
    std::fill(block.values.begin(), block.values.end(), static_cast<int16_t>(16 * 200));
    harness::writeNifti(work.path() + "/cubic.nii", block, {1, 0, kTwelveBitTop});
    block.spacing[0] = 0.5;
    harness::writeNifti(work.path() + "/narrow.nii", block, {1, 0, kTwelveBitTop});
    const VolumeBox cubic(picture({"cubic.nii"}));
    const VolumeBox narrow(picture({"narrow.nii"}));
    ASSERT_GT(cubic.pixels, 2000);
    const double width = double(narrow.right - narrow.left) / (cubic.right - cubic.left);
    const double height = double(narrow.bottom - narrow.top) / (cubic.bottom - cubic.top);
    EXPECT_NEAR(width, 0.5, 0.08);
    EXPECT_NEAR(height, 1.0, 0.05);
}

// A volume longer than the texture holds along an axis is reduced, and
// says so, rather than refused.
TEST_F(ViewerFormats, AVolumeLongerThanTheTextureIsReducedWithAMessage)
{
    harness::VolumeSamples rod(1100, 8, 8);
    std::fill(rod.values.begin(), rod.values.end(), static_cast<int16_t>(16 * 200));
    harness::writeNifti(work.path() + "/rod.nii", rod, {1, 0, kTwelveBitTop});
    std::string output;
    picture({"rod.nii"}, &output);
    EXPECT_NE(output.find("Volume rod.nii is reduced by 2x1x1 to 550x8x8 samples"), std::string::npos) << output;
    EXPECT_NE(output.find("Loading volume (rod.nii) : w=550/1024 h=8/16 d=8/16\n"), std::string::npos) << output;
}

// A format file that cannot be shown ends the program with a message naming
// it and the reason, before any window opens, and leaves nothing behind.
TEST_F(Viewer, BadFormatFilesEndTheProgramBeforeAnyWindowOpens)
{
    const std::string dir = work.path();
    harness::VolumeSamples small(8, 8, 4);
    harness::writeNifti(dir + "/short.nii", small);
    ASSERT_EQ(truncate((dir + "/short.nii").c_str(), 400), 0);
    writeVolume(dir + "/raw.nii", 4096, 7);
    writeVolume(dir + "/vol.bin", 4096, 7);
    ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0700), 0);
    harness::DicomSeries gap;
    gap.directory = dir + "/gap";
    gap.samples = harness::CountingSamples(gap);
    gap.missingSlice = 2;
    ASSERT_FALSE(harness::WriteDicomSeries(gap).empty());
    harness::DicomSeries first, second;
    first.directory = second.directory = dir + "/mixed";
    first.samples = second.samples = harness::CountingSamples(first);
    second.seriesUid += ".2";
    second.seriesNumber = 2;
    ASSERT_FALSE(harness::WriteDicomSeries(first).empty());
    ASSERT_FALSE(harness::WriteDicomSeries(second).empty());
    struct Case {
        const char *file;
        const char *message;
    } cases[] = {
        {"short.nii", "Error: cannot open volume short.nii: it holds 48 bytes of samples; its header asks for 512\n"},
        {"raw.nii", "Error: cannot open volume raw.nii: it is not a NIfTI file, as its name says\n"},
        {"vol.bin", "Error: cannot open volume vol.bin: not a NIfTI, NRRD or DICOM file"},
        {"empty", "Error: cannot open volume empty: no DICOM slices in the directory\n"},
        {"gap", "Error: cannot open volume gap: a slice is missing between positions"},
        {"mixed", "Error: cannot open volume mixed: the directory mixes 2 series"},
    };
    for (const Case &c : cases) {
        auto run = start({c.file});
        EXPECT_EQ(exitStatus(*run), 1) << c.file;
        const std::string out = run->output();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("CAVE pipe #"), std::string::npos) << "no display process may start\n" << out;
        EXPECT_EQ(run->leftovers(), "");
    }
}

// What one wall showed at one frame, written by the scripted viewer.
std::string readCapture(const std::string &directory, int frame, int pipe)
{
    std::ifstream in(directory + "/frame-" + std::to_string(frame) + "-pipe-" + std::to_string(pipe) + ".rgba",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int channelsDiffering(const std::string &a, const std::string &b)
{
    int differing = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        differing += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])) > 8;
    return differing;
}

// Three windowed walls with the same screen, each drawn by a display process
// of its own.  The master display process reads the wand (a scripted one:
// turn the volume, then move the red band's start) and every wall shows
// the turned and recoloured volume in the same frame.
TEST_F(ViewerOnScreen, EveryWallShowsTheMastersVolumeInTheSameFrame)
{
    const int side = 32;
    {
        std::ofstream volume(work.path() + "/vol.raw", std::ios::binary);
        for (int z = 0; z < side; z++)
            for (int y = 0; y < side; y++)
                for (int x = 0; x < side; x++)
                    volume.put(static_cast<char>(1 + (x * 5 + y * 3 + z * 2) % 255));
    }
    // The head stays 1 foot up in front of a 2-foot screen 1 foot away: the
    // volume's box fills most of each window.
    std::ofstream(work.path() + "/.caverc") << "walls screen0 screen1 screen2\n"
                                               "walldisplay screen0 - window 96x96+0+0\n"
                                               "walldisplay screen1 - window 96x96+110+0\n"
                                               "walldisplay screen2 - window 96x96+220+0\n"
                                               "projectiondata screen0 both wall -1 0 -1 -1 2 -1 1 0 -1\n"
                                               "projectiondata screen1 both wall -1 0 -1 -1 2 -1 1 0 -1\n"
                                               "projectiondata screen2 both wall -1 0 -1 -1 2 -1 1 0 -1\n"
                                               "trackertype none\n"
                                               "defaulttrackerposition 0 1 0\n";
    chmod((work.path() + "/.caverc").c_str(), 0600);
    const std::string captures = work.path() + "/captures";
    ASSERT_EQ(mkdir(captures.c_str(), 0700), 0);
    harness::WorkingDirectory in(work.path());
    FamilyRun run({harness::programPath("scripted_viewer"), "vol.raw", std::to_string(side), captures},
                  env(xvfb.display()));
    EXPECT_EQ(exitStatus(run, 120), 0) << run.output();
    EXPECT_NE(run.output().find("CAVE pipe #2"), std::string::npos) << run.output();

    // Frame 8 is before the wand acts, 30 while the volume turns, 60 while
    // the red band grows, 90 after.
    const int frames[] = {8, 30, 60, 90};
    std::string master[4];
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(testing::Message() << "frame " << frames[i]);
        master[i] = readCapture(captures, frames[i], 0);
        ASSERT_EQ(master[i].size(), 96u * 96u * 4u);
        for (int pipe = 1; pipe < 3; pipe++)
            EXPECT_EQ(channelsDiffering(readCapture(captures, frames[i], pipe), master[i]), 0) << "pipe " << pipe;
    }
    // Each stage changed the picture.
    for (int i = 1; i < 4; i++)
        EXPECT_GT(channelsDiffering(master[i - 1], master[i]), 200) << "frames " << frames[i - 1] << " and "
                                                                    << frames[i];
    EXPECT_EQ(run.leftovers(), "");
}

// An OpenGL 2.1 driver with shaders but without red textures: the palette
// shader draws the volume from a texture format that driver has.
TEST_F(ViewerOnScreen, DriverWithoutRedTexturesStillShowsTheVolume)
{
    makeDefaultVolume(work.path());
    harness::WorkingDirectory in(work.path());
    std::vector<std::string> e = env(xvfb.display());
    e.push_back("MESA_GL_VERSION_OVERRIDE=2.1");
    e.push_back("MESA_EXTENSION_OVERRIDE=-GL_ARB_texture_rg");
    std::vector<std::string> arguments = withCommandPort({});
    arguments.insert(arguments.begin(), kavrel());
    FamilyRun run(arguments, e);
    unsigned long window = waitForPicture(run);
    ASSERT_NE(window, 0u) << run.output();
    const std::string out = run.output();
    ASSERT_NE(out.find("\n2.1"), std::string::npos) << "the driver did not play OpenGL 2.1:\n" << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    const CubeColours cube(harness::captureWindow(xvfb.display(), window));
    EXPECT_GT(cube.blue, 100);
    EXPECT_GT(cube.green, 50);
    EXPECT_GT(cube.red, 50);
    pressEscape(window);
    EXPECT_EQ(exitStatus(run), 0) << run.output();
    EXPECT_EQ(run.leftovers(), "");
}

// A frame time that is not finite, wherever it comes from, turns nothing:
// the angles stay as they were and finite.
TEST(ViewerTurn, AFrameTimeThatIsNotFiniteKeepsTheAngles)
{
    CAVE_CONTROLLER_ST controller{};
    controller.NumValuators = 2;
    controller.Valuator[0] = controller.Valuator[1] = 1.0f;
    for (float dt : {std::nanf(""), INFINITY, -INFINITY}) {
        SCOPED_TRACE(dt);
        ViewerState state;
        state.mode = kModeRotation;
        state.rotX = 30.0f;
        state.rotY = -40.0f;
        WandLatches latches;
        ApplyWand(state, latches, controller, dt);
        EXPECT_EQ(state.rotX, 30.0f);
        EXPECT_EQ(state.rotY, -40.0f);
        ApplyWand(state, latches, controller, 0.5f);
        EXPECT_EQ(state.rotX, 75.0f) << "the next frame turns again";
        EXPECT_EQ(state.rotY, 5.0f);
    }
}

int differingPixels(const harness::Image &a, const harness::Image &b)
{
    int count = 0;
    for (size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
        for (size_t c = i; c < i + 3; c++)
            if (std::abs(a.rgb[c] - b.rgb[c]) > 24) {
                count++;
                break;
            }
    return count;
}

// A session's input made from one frame the viewer recorded at rest: the
// second button steps to rotation, the joystick at full right turns the
// volume, then rests.  One frame time in the turn and the last head
// position are no numbers.
void writeDamagedTurn(const std::string &recording, const std::string &replay)
{
    std::ifstream in(recording, std::ios::binary);
    CAVE_INPUT_HEADER_ST header;
    CAVE_INPUT_FRAME_ST rest;
    ASSERT_TRUE(in.read(reinterpret_cast<char *>(&header), sizeof header)) << recording;
    ASSERT_TRUE(in.read(reinterpret_cast<char *>(&rest), sizeof rest)) << recording;
    memset(rest.Devices, 0, sizeof rest.Devices);
    memset(rest.Controller.Button, 0, sizeof rest.Controller.Button);
    memset(rest.Controller.Valuator, 0, sizeof rest.Controller.Valuator);
    std::ofstream out(replay, std::ios::binary);
    out.write(reinterpret_cast<const char *>(&header), sizeof header);
    const int frames = 60, pressed = 3, turnEnd = 40;
    for (int i = 0; i < frames; i++) {
        CAVE_INPUT_FRAME_ST frame = rest;
        frame.Time = header.StartTime + (i + 1) / 30.0f;
        frame.Controller.Button[1] = i == pressed;
        frame.Controller.Valuator[0] = i > pressed && i < turnEnd ? 1.0f : 0.0f;
        if (i == 20)
            frame.Time = std::nanf("");
        if (i == frames - 1)
            frame.Sensors[0].X = std::nanf("");
        out.write(reinterpret_cast<const char *>(&frame), sizeof frame);
    }
}

// A replayed session whose recording holds a frame time and a head that are
// no numbers still turns the volume and keeps drawing it after its end.
TEST_F(ViewerOnScreen, ReplayWithValuesThatAreNotFiniteKeepsTheVolumeDrawn)
{
    writeVolume(work.path() + "/slab.raw", 128 * 64 * 16, 120);
    const std::vector<std::string> slab = {"slab.raw", "128", "64", "16", "8"};
    const std::string recording = work.path() + "/rest.rec", replay = work.path() + "/turn.rec";
    auto run = start(slab, xvfb.display(), {"CAVE_RECORD=" + recording});
    unsigned long window = waitForPicture(*run);
    ASSERT_NE(window, 0u) << run->output();
    const harness::Image atRest = harness::captureWindow(xvfb.display(), window);
    ASSERT_GT(VolumeBox(atRest).pixels, 1000) << run->output();
    pressEscape(window);
    ASSERT_EQ(exitStatus(*run), 0) << run->output();
    EXPECT_EQ(run->leftovers(), "");
    ASSERT_NO_FATAL_FAILURE(writeDamagedTurn(recording, replay));

    run = start(slab, xvfb.display(), {"CAVE_REPLAY=" + replay});
    window = waitForPicture(*run);
    ASSERT_NE(window, 0u) << run->output();
    ASSERT_TRUE(run->waitForOutput("CAVE: replay of " + replay + " ended after 60 frames", 60)) << run->output();
    harness::Image turned;
    EXPECT_TRUE(harness::eventually(
        [&] {
            turned = harness::captureWindow(xvfb.display(), window);
            return VolumeBox(turned).pixels > 1000 && differingPixels(atRest, turned) > 1000;
        },
        30))
        << "volume pixels " << VolumeBox(turned).pixels << ", differing " << differingPixels(atRest, turned) << "\n"
        << run->output();
    pressEscape(window);
    EXPECT_EQ(exitStatus(*run), 0) << run->output();
    EXPECT_EQ(run->leftovers(), "");
}

} // namespace
