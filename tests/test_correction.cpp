// Calibration correction: loading a correction table from a file, refusing
// malformed files, and correcting positions by trilinear interpolation.
#include "cave/cave.correction.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Point = std::array<float, 3>;
using Correction = std::function<Point(const Point &)>;

// Text of a calibration file over the grid, one data line per grid point,
// the lines in reverse order (the loader places each by its position).
std::string tableText(float spacing, const Point &minimum, const Point &maximum, const Correction &correct)
{
    std::ostringstream header, lines;
    header << spacing << "\n";
    int n[3];
    for (int axis = 0; axis < 3; axis++) {
        header << minimum[axis] << " " << maximum[axis] << "\n";
        n[axis] = static_cast<int>((maximum[axis] - minimum[axis]) / spacing + 1);
    }
    std::vector<std::string> data;
    for (int i = 0; i < n[0]; i++)
        for (int j = 0; j < n[1]; j++)
            for (int k = 0; k < n[2]; k++) {
                Point p = {minimum[0] + i * spacing, minimum[1] + j * spacing, minimum[2] + k * spacing};
                Point c = correct(p);
                std::ostringstream line;
                line << p[0] << " " << p[1] << " " << p[2] << "   " << c[0] << " " << c[1] << " " << c[2] << "\n";
                data.push_back(line.str());
            }
    for (auto line = data.rbegin(); line != data.rend(); ++line)
        lines << *line;
    return header.str() + lines.str();
}

class Calibration : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (cal_parms != nullptr) {
            CAVEFreeCorrectionTable(cal_parms);
            free(cal_parms);
            cal_parms = nullptr;
        }
        unsetenv("CAVEDEBUGCAL");
    }
    std::string writeFile(const std::string &text)
    {
        std::string path = dir.path() + "/calibration" + std::to_string(files++);
        std::ofstream(path) << text;
        return path;
    }
    // Loads the text, with the loader's messages captured.
    std::string load(const std::string &text)
    {
        std::string path = writeFile(text);
        CaptureStderr();
        CAVEInitCorrectionTable(path.c_str());
        return GetCapturedStderr();
    }
    static CAVE_SENSOR_ST corrected(const Point &p)
    {
        CAVE_SENSOR_ST sensor = {};
        sensor.X = p[0];
        sensor.Y = p[1];
        sensor.Z = p[2];
        sensor.Calibrated = 7; // set by every correction
        CAVEPositionCorrect(&sensor, 3);
        return sensor;
    }

    harness::TempDir dir;
    int files = 0;
};

// Trilinear interpolation reproduces every function that is linear in each
// coordinate exactly, products of all three included.
Point trilinear(const Point &p)
{
    float x = p[0], y = p[1], z = p[2];
    return {1 + x * y * z + 2 * x, y - x * z, 3 * z + x * y};
}

TEST_F(Calibration, TrilinearCorrectionsAreReproducedAcrossTheGrid)
{
    // 5 x 4 x 3 points: sides that all differ, so that an index that mixes
    // up two of them lands on another point or past the table.
    ASSERT_EQ(load(tableText(0.5f, {-1, 0, -2}, {1, 1.5f, -1}, trilinear)), "");
    ASSERT_NE(cal_parms, nullptr);
    const Point points[] = {
        {0.3f, 1.1f, -1.7f},   // inside a cell
        {-0.99f, 0.01f, -1.99f},
        {0.5f, 1.0f, -1.5f},   // on a grid point
        {-1.0f, 0.0f, -2.0f},  // the minimum corner
        {1.0f, 1.5f, -1.0f},   // the maximum corner: the last layer alone on each axis
        {1.0f, 0.75f, -1.25f}, // on the maximum of x only
    };
    for (const Point &p : points) {
        CAVE_SENSOR_ST sensor = corrected(p);
        Point expected = trilinear(p);
        EXPECT_NEAR(sensor.X, expected[0], 1e-4) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_NEAR(sensor.Y, expected[1], 1e-4) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_NEAR(sensor.Z, expected[2], 1e-4) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_EQ(sensor.Calibrated, 1);
    }
}

TEST_F(Calibration, PositionsOutsideTheGridPassUnchanged)
{
    ASSERT_EQ(load(tableText(1.0f, {0, 0, 0}, {2, 2, 2}, trilinear)), "");
    const float nan = std::nanf("");
    const Point points[] = {
        {2.001f, 1, 1}, {1, -0.001f, 1}, {1, 1, 2.5f}, {nan, 1, 1}, {1, 1, INFINITY},
    };
    for (const Point &p : points) {
        CAVE_SENSOR_ST sensor = corrected(p);
        Point out = {sensor.X, sensor.Y, sensor.Z};
        EXPECT_EQ(memcmp(&out, &p, sizeof p), 0) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_EQ(sensor.Calibrated, 0);
    }
}

TEST_F(Calibration, GridPointsThatNoLineNamesKeepZero)
{
    // Eight lines for a 2x2x2 grid, but the last names the first point
    // again, so the point (1, 1, 1) is never named.
    const char text[] = "1\n0 1\n0 1\n0 1\n"
                        "0 0 0  5 5 5\n1 0 0  5 5 5\n0 1 0  5 5 5\n1 1 0  5 5 5\n"
                        "0 0 1  5 5 5\n1 0 1  5 5 5\n0 1 1  5 5 5\n0.2 0 0.3  6 6 6\n";
    ASSERT_EQ(load(text), "");
    EXPECT_FLOAT_EQ(corrected({1, 1, 1}).X, 0.0f);
    EXPECT_FLOAT_EQ(corrected({0, 0, 0}).Y, 6.0f) << "a later line for a point replaces the earlier";
    EXPECT_FLOAT_EQ(corrected({0, 1, 0}).Z, 5.0f);
}

TEST_F(Calibration, WithoutAReadableFileNothingIsCorrected)
{
    CaptureStderr();
    CAVEInitCorrectionTable(nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "CAVE ERROR (CAVEInitCorrectionTable): CalibrationFile was not specified in configuration\n");
    EXPECT_EQ(corrected({1, 2, 3}).Calibrated, 0);

    std::string missing = dir.path() + "/missing";
    CaptureStderr();
    CAVEInitCorrectionTable(missing.c_str());
    EXPECT_EQ(GetCapturedStderr(), "CAVE ERROR (init_correction_table): Can't open " + missing + "!\n" + missing +
                                       ": No such file or directory\n");
    CAVE_SENSOR_ST sensor = corrected({1, 2, 3});
    EXPECT_EQ(sensor.Calibrated, 0);
    EXPECT_EQ(sensor.X, 1.0f);
    EXPECT_EQ(cal_parms, nullptr);
}

TEST_F(Calibration, MalformedFilesAreRefusedWithTheirReason)
{
    const std::string cube = "1\n0 1\n0 1\n0 1\n";
    const std::string sevenLines = "0 0 0 0 0 0\n1 0 0 1 0 0\n0 1 0 0 1 0\n1 1 0 1 1 0\n"
                                   "0 0 1 0 0 1\n1 0 1 1 0 1\n0 1 1 0 1 1\n";
    struct Case {
        std::string text, reason;
    };
    const Case cases[] = {
        {"", "the file ends before the spacing"},
        {"abc 0 1 0 1 0 1", "the spacing is not a finite number: \"abc\""},
        {"nan 0 1 0 1 0 1", "the spacing is not a finite number: \"nan\""},
        {"0 0 1 0 1 0 1", "the spacing 0 is not positive"},
        {"-1 0 1 0 1 0 1", "the spacing -1 is not positive"},
        {"1 0 1 0 1 0", "the file ends before maximum z"},
        {"1 0 1 0 1e39 0 1", "maximum y is not a finite number: \"1e39\""},
        {"1 2 0 0 1 0 1", "maximum x 0 lies below minimum x 2"},
        {"1 0 1 0 1 0 -0.5", "maximum z -0.5 lies below minimum z 0"},
        {"0.001 0 1000 0 1000 0 1000", "the ranges and spacing ask for more than 1048576 grid points"},
        {"1e-30 0 1 0 1 0 1", "the ranges and spacing ask for more than 1048576 grid points"},
        {"1 -3e38 3e38 0 1 0 1", "the ranges and spacing ask for more than 1048576 grid points"},
        {cube + sevenLines, "the file ends after 7 of 8 data lines"},
        {cube + "0 0 0  1 1 x\n", "a value of data line 1 is not a finite number: \"x\""},
        {cube + "0 0 0  1 1 " + std::string(100, '1') + "\n", "a value of data line 1 is not a finite number"},
        {cube + "0 0 0  1 1 \x1b[2J\x1b]0;t\x07\xff\\q\n",
         "a value of data line 1 is not a finite number: \"\\x1b[2J\\x1b]0;t\\x07\\xff\\\\q\""},
        {cube + "0 0 0 0 0 0\n5 0 0 1 0 0\n", "data line 2: measured position (5, 0, 0) lies outside the grid"},
        {cube + "0 0 0 0 0 0\n0 -0.6 0 0 0 0\n", "data line 2: measured position (0, -0.6, 0) lies outside"},
        {cube + "0 0 0 0 0 0\n0 0 1.5 0 0 0\n", "data line 2: measured position (0, 0, 1.5) lies outside"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        std::string path = dir.path() + "/calibration" + std::to_string(files);
        std::string printed = load(c.text);
        EXPECT_EQ(printed.rfind("CAVE ERROR (init_correction_table): " + path + ": " + c.reason, 0), 0u) << printed;
        EXPECT_NE(printed.find("; no calibration\n"), std::string::npos) << printed;
        EXPECT_EQ(cal_parms, nullptr);
        EXPECT_EQ(corrected({0.5f, 0.5f, 0.5f}).Calibrated, 0);
    }
}

// A framework program started with calibration on and the given file.
class CalibrationOfAProgram : public ::testing::Test {
protected:
    // Runs input_app until its few frames are done; its output, after
    // proving that it ended by itself and left nothing behind.
    std::string runWith(const std::string &calibrationFile)
    {
        std::ofstream(dir.path() + "/.caverc") << "calibration y\ncalibrationfile " << calibrationFile << "\n";
        harness::FamilyRun family({harness::programPath("input_app"), "idle", "5"},
                                  {"HOME=" + dir.path(), "CAVE_HOME=" + dir.path()});
        int status = family.waitExit(30);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << family.output();
        EXPECT_EQ(family.leftovers(), "") << family.output();
        return family.output();
    }

    harness::TempDir dir;
};

// A FIFO would hold the start in its open for ever, /dev/zero would be read
// without end: both are refused by name and the program runs without a
// table.
TEST_F(CalibrationOfAProgram, FilesThatAreNotRegularAreRefusedAndTheStartGoesOn)
{
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &file : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(file);
        const std::string output = runWith(file);
        EXPECT_NE(output.find("CAVE ERROR (init_correction_table): Can't open " + file + "!\n" + file +
                              ": not a regular file\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("seen head"), std::string::npos) << output;
    }
}

// The bytes of a hostile file reach the terminal only escaped.
TEST_F(CalibrationOfAProgram, ControlBytesOfTheFileAreShownEscaped)
{
    const std::string file = dir.path() + "/hostile.cal";
    std::ofstream(file) << "1 0 1 0 1 0 1\n0 0 0 1 1 \x1b[2J\x1b]0;owned\x07\x9b" "1m\n";
    const std::string output = runWith(file);
    EXPECT_NE(output.find("is not a finite number: \"\\x1b[2J\\x1b]0;owned\\x07\\x9b1m\""), std::string::npos)
        << output;
    const auto raw = std::find_if(output.begin(), output.end(), [](unsigned char c) {
        return c != '\n' && c != '\t' && (c < ' ' || c >= 0x7f);
    });
    EXPECT_EQ(raw, output.end()) << "a raw byte at " << (raw - output.begin());
}

TEST_F(Calibration, TheDebugFlagPrintsTheLoadAndEveryCorrection)
{
    std::string path = writeFile(tableText(1.0f, {0, 0, 0}, {2, 2, 2}, [](const Point &p) {
        return Point{p[0] + 10, p[1] + 20, p[2] + 30};
    }));
    setenv("CAVEDEBUGCAL", "", 1);
    CaptureStdout();
    CAVEInitCorrectionTable(path.c_str());
    corrected({1.5f, 0.25f, 2.0f});
    EXPECT_EQ(GetCapturedStdout(), "CAVE CALIBRATION: loaded table \"" + path + "\"\n"
                                   "CAVE CALIBRATION: in pos - (1.500,0.250,2.000)\n"
                                   "CAVE CALIBRATION: lower corner = (1,0,2)  t,u,v: (0.5000,0.2500,0.0000)\n"
                                   "\t lower corner table out = (11.000,20.000,32.000)\n"
                                   "CAVE CALIBRATION: out pos - (11.500,20.250,32.000)\n");

    unsetenv("CAVEDEBUGCAL");
    CaptureStdout();
    CAVEInitCorrectionTable(path.c_str());
    corrected({1.5f, 0.25f, 2.0f});
    EXPECT_EQ(GetCapturedStdout(), "");
}

} // namespace
