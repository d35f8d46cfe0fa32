// The reader of the optical trackers' ASCII stream: whole frames, the
// faults that drop a datagram, and the orientation of a rotation matrix.
#include "trackstream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using trackstream::Fault;
using trackstream::Frame;

// Passes the length along with the pointer, so a zero byte inside the string reaches the reader as
// data. The ten-byte "fr 1\0 6d 1" case below depends on that.
Fault parse(const std::string &datagram, Frame &frame)
{
    return trackstream::Parse(datagram.data(), datagram.size(), frame);
}

const char kIdentity[] = "[1 0 0 0 1 0 0 0 1]";

TEST(TrackStream, AFrameOfBodiesAndADeviceReadsWhole)
{
    // Body ids 0 and 2 are listed and 1 is left out, and body 2 carries quality -1.000, so both
    // ways of being untracked occur. In the 6df2 line, [1 0.900 6 2] gives id 1, the quality, 6
    // buttons and 2 axes; the last block then holds one button word and two axis values.
    const std::string datagram =
        "fr 21753\r\nts 39596.024831\r\n6dcal 3\r\n"
        "6d 2 [0 1.000][326.848 -224.726 1113.366][0.981 0.192 0.021 -0.191 0.978 -0.088 -0.038 0.082 0.996] "
        "[2 -1.000][0 0 0][1 0 0 0 1 0 0 0 1]\r\n"
        "6df2 2 1 [1 0.900 6 2][100 200 300][1 0 0 0 1 0 0 0 1][100 0.5 -1.5]\r\n"
        "3d 1 [4 1.000][1 2 3]\r\n";
    Frame frame;
    // Stops here on a fault, since the values compared below only mean something after a
    // successful parse.
    ASSERT_EQ(parse(datagram, frame), Fault::None);
    EXPECT_TRUE(frame.hasNumber);
    EXPECT_EQ(frame.number, 21753u);
    EXPECT_TRUE(frame.hasTime);
    EXPECT_DOUBLE_EQ(frame.time, 39596.024831);
    EXPECT_TRUE(frame.bodies[0].tracked);
    EXPECT_FLOAT_EQ(frame.bodies[0].position[2], 1113.366f);
    EXPECT_FLOAT_EQ(frame.bodies[0].rotation[1], 0.192f) << "the first column is b0 b1 b2";
    EXPECT_FALSE(frame.bodies[2].tracked) << "a quality below 0 is not tracked";
    EXPECT_FALSE(frame.bodies[1].tracked) << "not listed";
    const trackstream::HandHeld &wand = frame.hands[1];
    EXPECT_TRUE(wand.listed);
    EXPECT_TRUE(wand.pose.tracked);
    EXPECT_FLOAT_EQ(wand.pose.position[1], 200.0f);
    EXPECT_EQ(wand.buttonCount, 6);
    // 100 is 64 + 32 + 4. The mask 0x3f keeps bits 0 to 5, so bit 6 (64) is dropped and 36
    // remains.
    EXPECT_EQ(wand.buttons, 100u & 0x3f) << "only the device's 6 buttons";
    ASSERT_EQ(wand.axisCount, 2);
    EXPECT_FLOAT_EQ(wand.axes[0], 0.5f);
    EXPECT_FLOAT_EQ(wand.axes[1], -1.0f) << "joystick values are held to -1..1";
    EXPECT_FALSE(frame.hands[0].listed);
}

TEST(TrackStream, OtherLinesAndEmptyLinesAreSkipped)
{
    Frame frame;
    // The 3d markers reuse id 0 with quality 1, so a reader that took them for bodies would mark
    // body 0 as tracked. Blank lines come with both \r\n and a bare \n.
    EXPECT_EQ(parse("3d 2 [0 1][1 2 3] [1 1][4 5 6]\r\n6dmt 0\r\ngl 1 [0 1 0]\r\n\r\n\n6di 0\r\nst 1\r\n", frame),
              Fault::None);
    EXPECT_FALSE(frame.hasNumber);
    EXPECT_FALSE(frame.bodies[0].tracked);
    // A device without buttons and joystick has an empty last block.
    EXPECT_EQ(parse(std::string("6df2 1 1 [0 1 0 0][1 2 3]") + kIdentity + "[]", frame), Fault::None);
    // Quality 1 alone makes the device tracked. Its datagram also ends without a line break, so
    // the last line must be read up to the end of the data.
    EXPECT_TRUE(frame.hands[0].pose.tracked);
}

TEST(TrackStream, ADatagramWithAFaultAnywhereIsDroppedWithItsKind)
{
    const std::string body = std::string("[0 1][1 2 3]") + kIdentity;
    // Each row pairs a datagram with the one fault expected. Some rows break two rules and so fix
    // the order of checks: 33 axes with a single value in the last block must give TooManyAxes,
    // not CountMismatch. With 3 buttons and 1 axis, "[7]" holds the button word but lacks the axis
    // value.
    const struct {
        std::string datagram;
        Fault fault;
    } cases[] = {
        {std::string(trackstream::kMaxDatagram + 1, ' '), Fault::TooLarge},
        {"6d 1\r\n", Fault::MissingBlock},
        {"6d 1 [0 1][1 2 3][1 0 0 0 1 0 0 0 1\r\n", Fault::MissingBlock},
        {"6d 2 " + body + "\r\n", Fault::CountMismatch},
        {"6d 1 " + body + " [1 1][1 2 3]" + kIdentity + "\r\n", Fault::CountMismatch},
        {std::string("6d 1 [0 1][1 2]") + kIdentity, Fault::CountMismatch},
        {std::string("6d 1 [0 1][1 2 nan]") + kIdentity, Fault::NotFinite},
        {std::string("6d 1 [0 1][1 2 1e999]") + kIdentity, Fault::NotFinite},
        {std::string("6d 1 [0 1][1 2 x]") + kIdentity, Fault::NotFinite},
        // Finite, but beyond what the records' floats hold.
        {std::string("6d 1 [0 1][1 2 1e300]") + kIdentity, Fault::NotFinite},
        {"fr -3", Fault::NotFinite},
        {std::string("fr 1\0 6d 1", 10), Fault::NotFinite},
        {std::string("6d 1 [32 1][1 2 3]") + kIdentity, Fault::IdBeyondRecords},
        {std::string("6df2 1 1 [0 1 33 0][1 2 3]") + kIdentity + "[1]", Fault::TooManyButtons},
        {std::string("6df2 1 1 [0 1 0 33][1 2 3]") + kIdentity + "[0]", Fault::TooManyAxes},
        {std::string("6df2 1 2 [0 1 0 0][1 2 3]") + kIdentity + "[]", Fault::CountMismatch},
        {std::string("6df2 1 1 [0 1 3 1][1 2 3]") + kIdentity + "[7]", Fault::CountMismatch},
        // A sound line before the fault does not count either.
        {"fr 5\r\n6d 1 " + body + "\r\n6d 1 [0 1]\r\n", Fault::MissingBlock},
    };
    for (const auto &c : cases) {
        Frame frame;
        // Cuts the text to 80 characters so the oversized datagram does not flood a failure
        // message.
        EXPECT_EQ(parse(c.datagram, frame), c.fault) << c.datagram.substr(0, 80);
        EXPECT_STRNE(trackstream::Describe(c.fault), "");
    }
}

// Ry(azimuth) Rx(elevation) Rz(roll), column by column.
void rotationOf(double azimuth, double elevation, double roll, float rotation[9])
{
    const double a = azimuth * M_PI / 180, e = elevation * M_PI / 180, r = roll * M_PI / 180;
    const double y[3][3] = {{cos(a), 0, sin(a)}, {0, 1, 0}, {-sin(a), 0, cos(a)}};
    const double x[3][3] = {{1, 0, 0}, {0, cos(e), -sin(e)}, {0, sin(e), cos(e)}};
    const double z[3][3] = {{cos(r), -sin(r), 0}, {sin(r), cos(r), 0}, {0, 0, 1}};
    // Both start at zero because the loops below add into them.
    double yx[3][3] = {}, m[3][3] = {};
    // Matrix products do not commute: y times x comes first, then z on the right, so roll acts on
    // a vector before elevation and azimuth.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                yx[i][j] += y[i][k] * x[k][j];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                m[i][j] += yx[i][k] * z[k][j];
    // Stores column after column: the z axis, column 2, lands in elements 6 to 8. For azimuth 90
    // that is 1 0 0, as in the quarter turn below.
    for (int column = 0; column < 3; column++)
        for (int row = 0; row < 3; row++)
            rotation[3 * column + row] = static_cast<float>(m[row][column]);
}

TEST(TrackStream, AnglesFollowTheSensorConvention)
{
    // Turned 90 degrees about y, a body's back (its z axis) points along +x.
    const float quarter[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    float azimuth, elevation, roll;
    trackstream::Angles(quarter, azimuth, elevation, roll);
    EXPECT_NEAR(azimuth, 90.0f, 1e-4);
    EXPECT_NEAR(elevation, 0.0f, 1e-4);
    EXPECT_NEAR(roll, 0.0f, 1e-4);
    // Elevations stay inside -90 to 90, where azimuth and roll can be told apart, and 179 comes
    // close to the half turn without crossing it. Angles outside these ranges would come back as
    // an equivalent turn with other numbers.
    const double turns[][3] = {{30, 20, 10}, {-120, -45, 170}, {0, 80, -30}, {179, 0, 0}};
    for (const auto &turn : turns) {
        float rotation[9];
        rotationOf(turn[0], turn[1], turn[2], rotation);
        trackstream::Angles(rotation, azimuth, elevation, roll);
        // The tolerance is wider than for the quarter turn because the matrix was rounded to
        // float. At elevation 80 the terms carrying azimuth shrink by cos(80), about 0.17, which
        // enlarges that rounding error.
        EXPECT_NEAR(azimuth, turn[0], 1e-3) << turn[0] << " " << turn[1] << " " << turn[2];
        EXPECT_NEAR(elevation, turn[1], 1e-3);
        EXPECT_NEAR(roll, turn[2], 1e-3);
    }
}

} // namespace
