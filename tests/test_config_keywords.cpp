// Configuration keywords: the keyword table, the argument readers and the
// per-keyword parsers, with their messages.
#include "cave/cave.config.h"
#include "cave/cave.root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Every keyword word, aliases included.
const char *const kKeywords[] = {
    "walls", "wall", "walldisplay", "walleyes", "walleye", "wallinitcommand",
    "wallexitcommand", "viewport", "viewportmask", "colormask", "projectiondata",
    "projectioncorners", "displaymode", "stereobuffer", "hidecursor",
    "units", "cavewidth", "caveheight", "origin", "interoculardistance", "cavescale",
    "caverotate", "caverotation", "caverotationmatrix", "cavetranslate", "cavetranslation",
    "trackertype", "trackerport", "trackerbaud", "trackerbaudrate", "serialtracking",
    "activesensors", "syncbirds", "filterbirds", "filterbirdsparameter", "birdshemisphere",
    "birdssensors", "birdsensors", "birdstransmitter", "birdtransmitter", "calibration",
    "calibrationfile", "transmitterposition", "transmitteroffset", "transmitterrotation",
    "transmitterrotationmatrix", "headsensoroffset", "headverticaldistance",
    "headfrontdistance", "headsensorrotation", "headsensorrotationmatrix",
    "wandsensoroffset", "wandsensorrotation", "wandsensorrotationmatrix", "trackdkey",
    "trackerdaemonkey", "defaulttrackerposition", "defaulttrackerorientation", "tracking",
    "wand", "controller", "controllertype", "wandbuttons", "controllerbuttons",
    "wandvaluators", "controllervaluators", "controllerdaemonkey",
    "simulator", "simulatorcontrols", "simulatorcommandport", "simulatorview",
    "simulatorjoystickcontrol", "simjoystickcontrol", "simulatornumwands",
    "network", "networkport", "networkappport", "networkapplicationport", "networkaddress",
    "networkupdateinterval", "networkupdaterate", "networkttl", "networkmaxusers",
    "networkcpuhog", "networktcpserver", "networkudpserver", "networkudphost",
    "distribution", "distrib", "appdistribution", "appdistrib", "distribnodes",
    "distributionnodes", "distribid", "distributionid", "distributiontcpmaster",
    "distribtcpmaster", "distributiontcpport", "distribtcpport", "distributionudpmaster",
    "distribudpmaster", "distributionudpport", "distribudpport", "distributioncpuhog",
    "distribcpuhog", "gangswap",
    "scramnet", "scramnetdevices", "scramnetmemsize", "scramnetmembase", "scramnetregsize",
    "scramnetregbase", "scramnetprefix", "simscramkey", "simscramnetkey",
    "caveconfig", "cpulock", "verboseconfig", "exec", "putenv", "setenv",
};

// Walks the table to the row whose Name is null, so the table must keep that end row. The
// comparison is exact, unlike CAVEConfigParseKeyword, which takes upper case too: rows have to be
// spelled in lower case as in kKeywords, or this returns null for them.
const CAVE_CONFIG_KEYWORD *rowOf(const char *word)
{
    for (const CAVE_CONFIG_KEYWORD *row = config_keyword; row->Name; ++row)
        if (strcmp(row->Name, word) == 0)
            return row;
    return nullptr;
}

// Gives each test a record holding the defaults and puts back what outlives a test.
// CAVEDebugConfig is a global that tests assign and that the verboseconfig keyword changes, so
// without the restore one test's level would decide which warnings the next one sees.
class Keywords : public testing::Test {
protected:
    void SetUp() override
    {
        savedLevel_ = CAVEDebugConfig;
        CAVEConfigSetDefaults(&record_);
    }
    void TearDown() override
    {
        CAVEConfigFreeStrings(&record_);
        CAVEDebugConfig = savedLevel_;
    }

    // For tests that apply many lines and need the defaults before each. The strings are released
    // first, as in TearDown, because the defaults may overwrite the only pointers to them.
    void resetRecord()
    {
        CAVEConfigFreeStrings(&record_);
        CAVEConfigSetDefaults(&record_);
    }

    // Applies a line as a file would: the first word is the keyword, the rest
    // after its separator the argument text.
    void apply(const std::string &line)
    {
        // The line must hold a word: with blanks only, start is npos and substr throws. For "units
        // meters\n", start is 0 and end is 5, which gives the keyword "units" and the argument
        // "meters\n". Without a separator end is npos, and substr takes the rest of the line as
        // the keyword.
        size_t start = line.find_first_not_of(" \t\n");
        size_t end = line.find_first_of(" \t\n", start);
        std::string keyword = line.substr(start, end - start);
        std::vector<char> argument;
        // Just one separator is dropped. Further blanks stay in the argument, as does the newline,
        // so the parsers meet the text untrimmed.
        if (end != std::string::npos)
            argument.assign(line.begin() + static_cast<long>(end) + 1, line.end());
        // The argument is a writable, terminated copy because the parsers may cut it in place, as
        // NextToken does. It dies when apply returns, so a string the record keeps has to be a
        // copy of its own.
        argument.push_back('\0');
        // The code is looked up from the word, but the word goes along as typed: the warning for
        // an unknown keyword quotes it in the user's spelling.
        CAVEConfigProcessOption(keyword.c_str(), CAVEConfigParseKeyword(keyword.c_str()),
                                argument.data(), &record_);
    }

    // Applies a line and returns what it printed on standard error.
    std::string applyCapturing(const std::string &line)
    {
        // Google Test allows one capture of standard error at a time, so this must not be called
        // while a test has its own capture open.
        CaptureStderr();
        apply(line);
        return GetCapturedStderr();
    }

    CAVE_CONFIG_ST record_{};
    int savedLevel_ = 1;
};

// Checks the table in both directions: each listed word has a code and a row, and the row count
// equals the length of the list, so a row added to the table without a word here makes the test
// fail.
TEST(KeywordTable, EveryKeywordWordHasACodeAndAnAction)
{
    for (const char *word : kKeywords) {
        SCOPED_TRACE(word);
        int code = CAVEConfigParseKeyword(word);
        EXPECT_NE(code, 0);
        std::string upper(word);
        // The cast to unsigned char is needed because toupper is undefined for negative values of
        // a signed char.
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(CAVEConfigParseKeyword(upper.c_str()), code);
        const CAVE_CONFIG_KEYWORD *row = rowOf(word);
        // An assertion rather than an expectation, since row is dereferenced right after it.
        ASSERT_NE(row, nullptr);
        bool hasAction = row->Read != nullptr || row->Parse != nullptr;
        // "tracking" has a row and a code but neither a reader nor a parser. It must be the one
        // word of which this is true; when applied it is reported like an unknown keyword.
        EXPECT_EQ(hasAction, strcmp(word, "tracking") != 0);
    }
    size_t rows = 0;
    for (const CAVE_CONFIG_KEYWORD *row = config_keyword; row->Name; ++row)
        ++rows;
    EXPECT_EQ(rows, sizeof kKeywords / sizeof kKeywords[0]);
    // Pins the number itself, so that adding a keyword to both the table and the list still
    // requires a deliberate change here.
    EXPECT_EQ(rows, 121u);
}

TEST(KeywordTable, AliasesShareACodeAndDistinctKeywordsDoNot)
{
    // Groups of two or three words, filled up with null; the loop below stops at the null and
    // compares each word with the first of its group.
    const char *const aliases[][3] = {
        {"walls", "wall", nullptr},
        {"walleyes", "walleye", nullptr},
        {"caverotate", "caverotation", nullptr},
        {"cavetranslate", "cavetranslation", nullptr},
        {"trackerbaud", "trackerbaudrate", nullptr},
        {"birdssensors", "birdsensors", nullptr},
        {"birdstransmitter", "birdtransmitter", nullptr},
        {"transmitterposition", "transmitteroffset", nullptr},
        {"trackdkey", "trackerdaemonkey", nullptr},
        {"wand", "controller", "controllertype"},
        {"wandbuttons", "controllerbuttons", nullptr},
        {"wandvaluators", "controllervaluators", nullptr},
        {"simulatorjoystickcontrol", "simjoystickcontrol", nullptr},
        {"networkappport", "networkapplicationport", nullptr},
        {"networkudpserver", "networkudphost", nullptr},
        {"distribution", "distrib", nullptr},
        {"appdistribution", "appdistrib", nullptr},
        {"distribnodes", "distributionnodes", nullptr},
        {"distribid", "distributionid", nullptr},
        {"distributiontcpmaster", "distribtcpmaster", nullptr},
        {"distributiontcpport", "distribtcpport", nullptr},
        {"distributionudpmaster", "distribudpmaster", nullptr},
        {"distributionudpport", "distribudpport", nullptr},
        {"distributioncpuhog", "distribcpuhog", nullptr},
        {"simscramkey", "simscramnetkey", nullptr},
        {"putenv", "setenv", nullptr},
    };
    for (const auto &group : aliases)
        for (int i = 1; i < 3 && group[i]; ++i)
            EXPECT_EQ(CAVEConfigParseKeyword(group[0]), CAVEConfigParseKeyword(group[i]))
                << group[0] << " / " << group[i];
    // Keywords that only look alike stay apart.
    EXPECT_NE(CAVEConfigParseKeyword("caverotate"), CAVEConfigParseKeyword("caverotationmatrix"));
    EXPECT_NE(CAVEConfigParseKeyword("simulator"), CAVEConfigParseKeyword("simulatorview"));
    // These two must not be merged as aliases: the interval is stored as given, the rate as its
    // reciprocal.
    EXPECT_NE(CAVEConfigParseKeyword("networkupdaterate"),
              CAVEConfigParseKeyword("networkupdateinterval"));
    // Zero is the code for no keyword, and empty and null words get it as well, so no row of the
    // table may use 0.
    EXPECT_EQ(CAVEConfigParseKeyword("nosuchword"), 0);
    EXPECT_EQ(CAVEConfigParseKeyword(""), 0);
    EXPECT_EQ(CAVEConfigParseKeyword(nullptr), 0);
}

TEST_F(Keywords, UnknownKeywordsWarnOnlyFromDebugLevelTwo)
{
    // At level 1 both lines are silent. At level 2 both give the same warning, "tracking" too,
    // although it has a code, because its row has no action.
    CAVEDebugConfig = 1;
    EXPECT_EQ(applyCapturing("nosuchword 1 2\n"), "");
    EXPECT_EQ(applyCapturing("tracking on\n"), "");
    CAVEDebugConfig = 2;
    EXPECT_EQ(applyCapturing("NoSuchWord 1 2\n"),
              "CAVE WARNING: unknown configuration keyword \"NoSuchWord\"\n");
    EXPECT_EQ(applyCapturing("Tracking on\n"),
              "CAVE WARNING: unknown configuration keyword \"Tracking\"\n");
}

// NextToken writes a terminator after the word and moves the caller's cursor on, so the text must
// be writable and the words stay valid only as long as that buffer does.
TEST(NextToken, SplitsInPlaceAndStopsAtTheEnd)
{
    char text[] = "  alpha\tbeta\n\n gamma";
    char *cursor = text;
    EXPECT_STREQ(NextToken(&cursor), "alpha");
    // The tab behind "alpha" is already passed: the cursor stands on the next word, not on the
    // separator, which lets a parser take the rest of the line from there.
    EXPECT_EQ(*cursor, 'b');
    EXPECT_STREQ(NextToken(&cursor), "beta");
    EXPECT_STREQ(NextToken(&cursor), "gamma");
    // After the last word the cursor rests on the terminator and not beyond it. That is why the
    // calls that follow can return null again and again without reading past the buffer.
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(NextToken(&cursor), nullptr);
    EXPECT_EQ(NextToken(&cursor), nullptr);

    // A newline at the end must not produce an empty last word, since lines reach the parsers with
    // their newline.
    char trailing[] = "word\n";
    cursor = trailing;
    EXPECT_STREQ(NextToken(&cursor), "word");
    EXPECT_EQ(*cursor, '\0');

    // Both a cursor that is null and a missing cursor count as the end of the text.
    char *none = nullptr;
    EXPECT_EQ(NextToken(&none), nullptr);
    EXPECT_EQ(NextToken(nullptr), nullptr);
}

TEST_F(Keywords, StringIDLooksAtTheFirstWordAndWarnsFromLevelTwo)
{
    // Leading blanks are skipped, case is ignored and "extra" is not looked at.
    EXPECT_EQ(CAVEConfigGetStringID("  Meters extra", units_table), 87);
    EXPECT_EQ(CAVEConfigGetStringID("", units_table), -1);
    EXPECT_EQ(CAVEConfigGetStringID(nullptr, units_table), -1);
    // The result is -1 at either level; the level decides only whether a message is printed. The
    // quoted word in that message comes without the newline of the line.
    CAVEDebugConfig = 1;
    CaptureStderr();
    EXPECT_EQ(CAVEConfigGetStringID("furlongs", units_table), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    CAVEDebugConfig = 2;
    CaptureStderr();
    EXPECT_EQ(CAVEConfigGetStringID("furlongs\n", units_table), -1);
    EXPECT_EQ(GetCapturedStderr(), "CAVE WARNING: Unrecognized config string: \"furlongs\"\n");
}

// One line to apply and the field it should change. The getter returns double so that flags,
// integers, codes and floats fit in one table.
struct ValueCase {
    const char *line;
    std::function<double(const CAVE_CONFIG_ST &)> get;
    double expected;
};

// Integers: 0x1f reads as 16 + 15 = 31, but 0X1F as 0, because only a small x marks hexadecimal
// and reading stops at the X. Decimal values out of range are clamped to INT_MAX or INT_MIN, while
// 0xffffffff is taken as a 32-bit pattern and becomes -1. The scramnetprefix case keeps the low 16
// bits, so 0x12345 becomes 0x2345.
TEST_F(Keywords, ArgumentKindsWithGoodAndBadInput)
{
    const auto filterParameter = [](const CAVE_CONFIG_ST &c) { return c.FilterBirdsParameter; };
    const auto hideCursor = [](const CAVE_CONFIG_ST &c) { return c.HideCursor; };
    const auto scale = [](const CAVE_CONFIG_ST &c) { return c.CAVEScale; };
    const auto units = [](const CAVE_CONFIG_ST &c) { return c.Units; };
    const auto interval = [](const CAVE_CONFIG_ST &c) { return c.NetworkUpdateInterval; };
    const auto joystick = [](const CAVE_CONFIG_ST &c) { return c.SimulatorJoystickControl; };
    // An unknown or missing table word stores -1, but an unknown or missing device stores 0. The
    // update rate is stored as an interval: 20 gives 1/20 = 0.05, 0 gives 10000 instead of a
    // division by zero, and -1 gives -1. The vertical head distance changes sign on its way into
    // the offset vector, the front distance does not: 6 in is 6/12 = 0.5 feet.
    const ValueCase cases[] = {
        // flag
        {"hidecursor\n", hideCursor, 1},
        {"hidecursor No\n", hideCursor, 0},
        {"hidecursor yes\n", hideCursor, 1},
        {"hidecursor off\n", hideCursor, 1}, // only a leading n or N is false
        {"stereobuffer n\n", [](const CAVE_CONFIG_ST &c) { return c.StereoBuffer; }, 0},
        // integer
        {"filterbirdsparameter 0x1f\n", filterParameter, 31},
        {"filterbirdsparameter 0X1F\n", filterParameter, 0},
        {"filterbirdsparameter -12\n", filterParameter, -12},
        {"filterbirdsparameter 42abc\n", filterParameter, 42},
        {"filterbirdsparameter abc\n", filterParameter, 0},
        {"filterbirdsparameter\n", filterParameter, 0},
        {"filterbirdsparameter 99999999999999999999\n", filterParameter, INT_MAX},
        {"filterbirdsparameter -99999999999999999999\n", filterParameter, INT_MIN},
        {"filterbirdsparameter 0xffffffff\n", filterParameter, -1},
        {"trackerdaemonkey 0x4567\n", [](const CAVE_CONFIG_ST &c) { return c.TrackerDaemonKey; },
         0x4567},
        {"scramnetprefix 0x12345\n", [](const CAVE_CONFIG_ST &c) { return c.ScramnetPrefix; },
         0x2345},
        // number
        {"cavescale 2.5\n", scale, 2.5},
        {"cavescale junk\n", scale, 0},
        {"cavescale\n", scale, 0},
        {"cavescale 1e300\n", scale, FLT_MAX},
        {"cavescale -1e300\n", scale, -FLT_MAX},
        {"networkupdateinterval 0.5\n", interval, 0.5},
        {"defaulttrackerorientation 10 20 30 m\n",
         [](const CAVE_CONFIG_ST &c) { return c.DefaultTrackerOrientation[2]; }, 30},
        // table words
        {"units meters\n", units, CAVE_METERS},
        {"units METRIC\n", units, CAVE_METERS},
        {"units furlongs\n", units, -1},
        {"units\n", units, -1},
        {"trackerbaud 57600\n", [](const CAVE_CONFIG_ST &c) { return c.TrackerBaud; }, 4097},
        {"displaymode stereo96\n", [](const CAVE_CONFIG_ST &c) { return c.DisplayMode; }, 58},
        {"controller pc\n", [](const CAVE_CONFIG_ST &c) { return c.ControllerType; }, 60},
        {"distrib tcpip\n", [](const CAVE_CONFIG_ST &c) { return c.Distribution; }, 99},
        {"appdistrib udp\n", [](const CAVE_CONFIG_ST &c) { return c.AppDistribution; }, 117},
        {"network y\n", [](const CAVE_CONFIG_ST &c) { return c.Network; }, 100},
        {"syncbirds 2\n", [](const CAVE_CONFIG_ST &c) { return c.SyncBirds; }, 83},
        {"birdshemisphere back\n", [](const CAVE_CONFIG_ST &c) { return c.BirdsHemisphere; }, 79},
        {"trackertype ascension\n", [](const CAVE_CONFIG_ST &c) { return c.TrackerType; }, 67},
        // device
        {"simjoystickcontrol LEFTMOUSE\n", joystick, 111},
        {"simulatorjoystickcontrol nosuchkey\n", joystick, 0},
        {"simulatorjoystickcontrol\n", joystick, 0},
        // special shapes
        {"networkupdaterate 20\n", interval, 0.05},
        {"networkupdaterate 0\n", interval, 10000},
        {"networkupdaterate -1\n", interval, -1},
        {"headverticaldistance 0.5\n", [](const CAVE_CONFIG_ST &c) { return c.HeadSensorOffset[1]; },
         -0.5},
        {"headfrontdistance 6 in\n", [](const CAVE_CONFIG_ST &c) { return c.HeadSensorOffset[2]; },
         0.5},
        {"simulatorview 8 6 3\n",
         [](const CAVE_CONFIG_ST &c) { return c.SimulatorView[CAVE_SIMVIEW_WIDTH]; }, 8},
        {"simulatorview 8 6 3\n",
         [](const CAVE_CONFIG_ST &c) { return c.SimulatorView[CAVE_SIMVIEW_DISTANCE]; }, 3},
    };
    for (const ValueCase &c : cases) {
        // Without the reset, a line that stores nothing could pass on the value left by the case
        // before it.
        resetRecord();
        apply(c.line);
        // Both sides are narrowed to float because a float field holding 0.05 differs from the
        // double 0.05. INT_MAX rounds to 2147483648 on both sides.
        EXPECT_FLOAT_EQ(static_cast<float>(c.get(record_)), static_cast<float>(c.expected)) << c.line;
    }
}

TEST_F(Keywords, HeadOffsetKeywordsShareOneVector)
{
    // The two distances write components 1 and 2 of the same vector, and each must leave the
    // other's component alone. The full offset keyword that follows replaces both, so in a
    // configuration the later line wins.
    apply("headverticaldistance 0.5\n");
    apply("headfrontdistance 0.25\n");
    EXPECT_FLOAT_EQ(record_.HeadSensorOffset[1], -0.5f);
    EXPECT_FLOAT_EQ(record_.HeadSensorOffset[2], 0.25f);
    apply("headsensoroffset 0 0 0\n");
    EXPECT_FLOAT_EQ(record_.HeadSensorOffset[1], 0.0f);
    EXPECT_FLOAT_EQ(record_.HeadSensorOffset[2], 0.0f);
}

TEST_F(Keywords, StringKeywordsStoreOwnedCopiesAndReplaceOldOnes)
{
    // The path must outlive the argument buffer inside apply, and the second line must replace the
    // first, keeping only its first word.
    apply("calibrationfile /etc/first.cal\n");
    apply("calibrationfile /etc/second.cal extra\n");
    ASSERT_NE(record_.CalibrationFile, nullptr);
    EXPECT_STREQ(record_.CalibrationFile, "/etc/second.cal");
    // No argument clears the string to null, not to an empty string; wallinitcommand differs, see
    // WallEyesAndCommands.
    apply("calibrationfile\n");
    EXPECT_EQ(record_.CalibrationFile, nullptr);

    apply("networkudpserver relay.local\n");
    EXPECT_STREQ(record_.NetworkUDPHost, "relay.local");
    apply("scramnetdevices /dev/mem0 /dev/reg0\n");
    EXPECT_STREQ(record_.ScramnetDevices[0], "/dev/mem0");
    EXPECT_STREQ(record_.ScramnetDevices[1], "/dev/reg0");
    // A shorter list clears the places it does not fill, so no device of the earlier line stays
    // behind.
    apply("scramnetdevices /dev/mem1\n");
    EXPECT_STREQ(record_.ScramnetDevices[0], "/dev/mem1");
    EXPECT_EQ(record_.ScramnetDevices[1], nullptr);
}

TEST_F(Keywords, LengthsAreConvertedToFeetByTheirUnitLabel)
{
    // The expected values are spelled as number times factor: 2.75 in is 2.75 / 12, about 0.229
    // feet, and 0.07 m, 7 cm and 70 mm each come to about 0.2297 feet. A number without a label is
    // already in feet, and an unknown label leaves it unscaled, so 3 furlongs are stored as 3.
    const struct {
        const char *line;
        float feet;
    } cases[] = {
        {"interoculardistance 2.75 in\n", 2.75f / 12},
        {"interoculardistance 2.75 inches\n", 2.75f / 12},
        {"interoculardistance 2.75 INCH\n", 2.75f / 12},
        {"interoculardistance 0.07 m\n", 0.07f * 3.28084f},
        {"interoculardistance 0.07 meter\n", 0.07f * 3.28084f},
        {"interoculardistance 0.07 meters\n", 0.07f * 3.28084f},
        {"interoculardistance 7 cm\n", 7 * 0.0328084f},
        {"interoculardistance 7 centimeter\n", 7 * 0.0328084f},
        {"interoculardistance 7 centimeters\n", 7 * 0.0328084f},
        {"interoculardistance 70 mm\n", 70 * 0.00328084f},
        {"interoculardistance 70 millimeter\n", 70 * 0.00328084f},
        {"interoculardistance 70 millimeters\n", 70 * 0.00328084f},
        {"interoculardistance 0.3 ft\n", 0.3f},
        {"interoculardistance 0.3 foot\n", 0.3f},
        {"interoculardistance 0.3 feet\n", 0.3f},
        {"interoculardistance 0.3\n", 0.3f},
        {"cavewidth 3 furlongs\n", 3.0f},
        {"cavewidth 3 metric\n", 3.0f}, // a units word, but no unit label
    };
    for (const auto &c : cases) {
        apply(c.line);
        // The table mixes two keywords, so the field to read is chosen by the start of the line.
        float stored = strncmp(c.line, "cavewidth", 9) == 0 ? record_.CAVEWidth
                                                              : record_.InterocularDistance;
        EXPECT_FLOAT_EQ(stored, c.feet) << c.line;
    }

    CAVEDebugConfig = 2;
    EXPECT_EQ(applyCapturing("cavewidth 3 furlongs\n"),
              "CAVE WARNING: Unrecognized config string: \"furlongs\"\n");
}

TEST_F(Keywords, LengthVectorsTakeOneUnitForAllValues)
{
    // The label stands once, after the last number, and scales all three: 100, 200 and 300 cm
    // become about 3.28, 6.56 and 9.84 feet.
    apply("origin 100 200 300 cm\n");
    EXPECT_FLOAT_EQ(record_.Origin[0], 100 * 0.0328084f);
    EXPECT_FLOAT_EQ(record_.Origin[1], 200 * 0.0328084f);
    EXPECT_FLOAT_EQ(record_.Origin[2], 300 * 0.0328084f);
    apply("cavetranslation 1 2\n"); // missing values read as 0
    EXPECT_FLOAT_EQ(record_.CAVETranslation[0], 1.0f);
    EXPECT_FLOAT_EQ(record_.CAVETranslation[1], 2.0f);
    EXPECT_FLOAT_EQ(record_.CAVETranslation[2], 0.0f);
    apply("wandsensoroffset 12 24 36 in\n");
    EXPECT_FLOAT_EQ(record_.WandSensorOffset[0], 1.0f);
    EXPECT_FLOAT_EQ(record_.WandSensorOffset[2], 3.0f);
}

// p' = p.M for a row vector p.
void rotate(const float m[3][3], const float p[3], float out[3])
{
    // Row i of the matrix is where axis i ends up; {1, 0, 0} picks out row 0. out must not be the
    // same array as p, because p is read again for each column.
    for (int col = 0; col < 3; ++col)
        out[col] = p[0] * m[0][col] + p[1] * m[1][col] + p[2] * m[2][col];
}

TEST_F(Keywords, RotationsTurnRowVectorsByTheRightHandRule)
{
    // A quarter turn about z takes x to y, and one about y takes -z to -x. With the matrix
    // transposed, the signs of the quarter turns would come out reversed.
    const struct {
        const char *line;
        float from[3], to[3];
    } cases[] = {
        {"caverotate 0 0 1 90\n", {1, 0, 0}, {0, 1, 0}},
        {"caverotation 0 1 0 90\n", {0, 0, -1}, {-1, 0, 0}},
        {"caverotate 0 0 5 90\n", {1, 0, 0}, {0, 1, 0}}, // the axis is normalised
        {"caverotate 1 0 0 180\n", {0, 1, 0}, {0, -1, 0}},
    };
    // The record is not reset between cases, so a keyword has to replace the rotation and not add
    // to it: if the turns were combined, the third case would take {1, 0, 0} to {-1, 0, 0} instead
    // of {0, 1, 0}.
    for (const auto &c : cases) {
        apply(c.line);
        float out[3];
        rotate(record_.CAVERotation, c.from, out);
        // The tolerance is needed because the computed cosine of 90 degrees is a tiny number, not
        // exactly 0.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], c.to[i], 1e-6) << c.line << " component " << i;
    }

    for (const char *line : {"transmitterrotation 0 0 1 90\n", "headsensorrotation 0 0 1 90\n",
                             "wandsensorrotation 0 0 1 90\n"}) {
        resetRecord();
        apply(line);
        // The first letter of the keyword selects the matrix it should have filled. For a quarter
        // turn about z, row 0 must be y and row 1 must be -x, hence the 1 and -1 checked below.
        const float (*m)[3] = line[0] == 't' ? record_.TransmitterRotation
                              : line[0] == 'h' ? record_.HeadSensorRotation
                                               : record_.WandSensorRotation;
        EXPECT_NEAR(m[0][1], 1.0f, 1e-6) << line;
        EXPECT_NEAR(m[1][0], -1.0f, 1e-6) << line;
    }
}

TEST_F(Keywords, ZeroRotationAxisStoresIdentityWithAnError)
{
    // Puts a real rotation in place first, so that the identity checked afterwards can only come
    // from the failing line and not from the defaults.
    apply("caverotate 0 0 1 90\n");
    // The angle of 30 plays no part: an axis of length 0 cannot be normalised, so identity is
    // stored, and the error appears without the debug level being raised.
    EXPECT_EQ(applyCapturing("caverotate 0 0 0 30\n"),
              "CAVE ERROR (CAVEConfigGetMatrixFromRotation): Rotation axis has length 0\n");
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_EQ(record_.CAVERotation[row][col], row == col ? 1.0f : 0.0f);
    // Missing numbers read as 0, so an empty rotation is the same case.
    EXPECT_NE(applyCapturing("headsensorrotation\n"), "");
}

TEST_F(Keywords, MatricesAreStoredRowByRow)
{
    // Number i goes to row i / 3 and column i % 3: the sixth number, i = 5, lands in [1][2]. The
    // short third line fills row 0 and sets the remaining places to 0.
    apply("caverotationmatrix 1 2 3 4 5 6 7 8 9\n");
    apply("transmitterrotationmatrix 0 1 0 -1 0 0 0 0 1\n");
    apply("headsensorrotationmatrix 9 8 7\n");
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(record_.CAVERotation[i / 3][i % 3], static_cast<float>(i + 1));
    EXPECT_EQ(record_.TransmitterRotation[0][1], 1.0f);
    EXPECT_EQ(record_.TransmitterRotation[1][0], -1.0f);
    EXPECT_EQ(record_.HeadSensorRotation[0][2], 7.0f);
    EXPECT_EQ(record_.HeadSensorRotation[1][1], 0.0f); // missing numbers read as 0
    // Matrices are stored as typed; this one scales by 2 and is neither normalised nor refused.
    apply("wandsensorrotationmatrix 2 0 0 0 2 0 0 0 2\n");
    EXPECT_EQ(record_.WandSensorRotation[2][2], 2.0f);
}

TEST_F(Keywords, WallListSkipsStarsDuplicatesAndDisplaySuffixes)
{
    // Case is ignored, the part of "front:1" from the colon on is cut off, which makes it a
    // duplicate of Front, and the star is passed over. Two walls remain, in the order of their
    // first mention.
    apply("Walls Front LEFT front:1 *\n");
    EXPECT_EQ(record_.NumWalls, 2);
    EXPECT_EQ(record_.Walls[0], CAVE_FRONT_WALL);
    EXPECT_EQ(record_.Walls[1], CAVE_LEFT_WALL);

    apply("wall desk\n"); // replaces the whole list
    EXPECT_EQ(record_.NumWalls, 1);
    EXPECT_EQ(record_.Walls[0], 14);
    // Left stood here after the line before. The unused places of a new list are set to 0, which
    // is not the number of a wall: the names used below start at 1.
    EXPECT_EQ(record_.Walls[1], 0);

    // Builds the longest list possible, each wall once. Reading must end when the list is full: if
    // "nosuchwall" were looked up, the process would exit, as the next test shows.
    std::string all = "walls";
    for (int id = 1; id <= CAVE_MAX_WALLS; ++id)
        all += std::string(" ") + CAVEWallName(id);
    apply(all + " front nosuchwall\n"); // stops at 41 walls before the bad word
    EXPECT_EQ(record_.NumWalls, CAVE_MAX_WALLS);
    EXPECT_EQ(record_.Walls[40], 41);
}

TEST_F(Keywords, UnknownWallInWallsEndsTheProcess)
{
    // Google Test runs the line in a child process, so the exit leaves this process and its record
    // alone. "wall" is a keyword and a projection type, but not the name of a wall.
    EXPECT_EXIT(apply("walls front wall\n"), testing::ExitedWithCode(1),
                "CAVE ERROR \\(CAVEConfigGetWalls\\): unknown wall \"wall\"");
    EXPECT_EXIT(apply("walls bogus\n"), testing::ExitedWithCode(1), "unknown wall \"bogus\"");
}

TEST_F(Keywords, WallDisplayForms)
{
    // A display word that starts with a digit is a screen number of display :0, read up to the
    // first other character; "-" stores an empty display. A size not given stays -1, but a width
    // alone, as in "800", gets the height 512. In 1024x768+5 the missing y is 0. A minus may
    // follow the plus, and 99999999999 is clamped to INT_MAX.
    const struct {
        const char *line;
        const char *display;
        int window, x, y, width, height;
    } cases[] = {
        {"walldisplay left 1\n", "DISPLAY=:0.1", 0, 0, 0, -1, -1},
        {"walldisplay left 12abc\n", "DISPLAY=:0.12", 0, 0, 0, -1, -1},
        {"walldisplay left - window\n", "", 1, 0, 0, -1, -1},
        {"walldisplay left :1 window 640X480+10+20\n", "DISPLAY=:1", 1, 10, 20, 640, 480},
        {"walldisplay left :1 window 800\n", "DISPLAY=:1", 1, 0, 0, 800, 512},
        {"walldisplay left host:0.1 1024x768\n", "DISPLAY=host:0.1", 0, 0, 0, 1024, 768},
        {"walldisplay left host:0.1 1024x768+5\n", "DISPLAY=host:0.1", 0, 5, 0, 1024, 768},
        {"walldisplay left :0 WINDOW 300x200+-4+99999999999\n", "DISPLAY=:0", 1, -4, INT_MAX, 300,
         200},
        {"walldisplay left :0 garbage\n", "DISPLAY=:0", 0, 0, 0, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Sets window, position and size to 1 and another display, so that the values expected
        // after the next line cannot be left over from the case before.
        apply("walldisplay left :9 window 1x1+1+1\n"); // something for the line to reset
        apply(c.line);
        const CAVE_WALL_DISPLAY_ST &d = record_.WallDisplay[CAVE_LEFT_WALL];
        EXPECT_STREQ(d.Display, c.display);
        EXPECT_EQ(d.Window, c.window);
        EXPECT_EQ(d.X, c.x);
        EXPECT_EQ(d.Y, c.y);
        EXPECT_EQ(d.Width, c.width);
        EXPECT_EQ(d.Height, c.height);
    }
    // Without a display word the record is reset and the display kept.
    apply("walldisplay left\n");
    // This is the display of the last case in the table; the window flag and geometry go back to
    // their resting values without it.
    EXPECT_STREQ(record_.WallDisplay[CAVE_LEFT_WALL].Display, "DISPLAY=:0");
    EXPECT_EQ(record_.WallDisplay[CAVE_LEFT_WALL].Window, 0);
    EXPECT_EQ(record_.WallDisplay[CAVE_FRONT_WALL].Window, 0);
}

TEST_F(Keywords, PerWallKeywordsReportAnUnknownWallAndStoreNothing)
{
    // Each line would be valid with a real wall name. The second column is the parser named in the
    // error, so renaming a parser changes what the user reads.
    const struct {
        const char *line;
        const char *parser;
    } cases[] = {
        {"walldisplay wall :0\n", "CAVEConfigGetWallDisplay"},
        {"walleyes wall left\n", "CAVEConfigGetWallEyes"},
        {"wallinitcommand wall echo\n", "CAVEConfigGetInitCommand"},
        {"wallexitcommand wall echo\n", "CAVEConfigGetExitCommand"},
        {"viewport wall both 1 2 3 4\n", "CAVEConfigGetViewport"},
        {"viewportmask wall both m\n", "CAVEConfigGetViewportMask"},
        {"colormask wall both r\n", "CAVEConfigGetColormask"},
        {"projectiondata wall both wall 1 2 3 4 5 6 7 8 9\n", "CAVEConfigGetProjectionData"},
        {"projectioncorners wall 1 2 3 4 5 6 7 8 9\n", "CAVEConfigGetProjectionCorners"},
    };
    // A plain copy that shares its string pointers with record_. It serves only for the byte
    // comparison and must never go to CAVEConfigFreeStrings, or the strings would be freed twice.
    CAVE_CONFIG_ST before = record_;
    for (const auto &c : cases)
        EXPECT_EQ(applyCapturing(c.line),
                  std::string("CAVE ERROR (") + c.parser + "): unknown wall \"wall\"\n");
    // The bytes include the pointers, so this also shows that no stored string was released and
    // replaced on the way to the error.
    EXPECT_EQ(memcmp(&before, &record_, sizeof before), 0);
    // A missing wall word ends the line quietly.
    EXPECT_EQ(applyCapturing("viewport\n"), "");
    EXPECT_EQ(memcmp(&before, &record_, sizeof before), 0);
}

TEST_F(Keywords, WallEyesAndCommands)
{
    // An unknown eye word stores -1 while a missing one means both eyes, so the two mistakes can
    // be told apart in the record.
    apply("walleyes left right\n");
    apply("walleye front sideways\n");
    apply("walleyes back\n");
    EXPECT_EQ(record_.WallEyes[CAVE_LEFT_WALL], CAVE_RIGHT_EYE);
    EXPECT_EQ(record_.WallEyes[CAVE_FRONT_WALL], -1);
    EXPECT_EQ(record_.WallEyes[CAVE_BACK_WALL], CAVE_BOTH_EYES);

    // A command is the rest of the line after the wall word: the two blanks before -dpms stay,
    // only the newline goes.
    apply("wallinitcommand front xset s off  -dpms\n");
    apply("wallexitcommand screen3 echo done\n");
    EXPECT_STREQ(record_.WallInitCommand[CAVE_FRONT_WALL], "xset s off  -dpms");
    EXPECT_STREQ(record_.WallExitCommand[10], "echo done");
    // An empty command replaces the earlier one by an empty string and not by null.
    apply("wallinitcommand front\n");
    EXPECT_STREQ(record_.WallInitCommand[CAVE_FRONT_WALL], "");
}

TEST_F(Keywords, EyeSelectionOfViewportMaskAndColormask)
{
    // Index 0 of each pair is the left eye and 1 the right. An eye that is not selected keeps its
    // -1, an unknown eye word stores nothing at all, and numbers missing from the line read as 0.
    apply("viewport front both 0 99 10 109\n");
    apply("viewport left right 1 2 3 4\n");
    apply("viewport back sideways 1 2 3 4\n");
    apply("viewport floor left 5\n");
    const int both[4] = {0, 99, 10, 109};
    EXPECT_EQ(memcmp(record_.Viewport[CAVE_FRONT_WALL][0], both, sizeof both), 0);
    EXPECT_EQ(memcmp(record_.Viewport[CAVE_FRONT_WALL][1], both, sizeof both), 0);
    EXPECT_EQ(record_.Viewport[CAVE_LEFT_WALL][0][0], -1);
    EXPECT_EQ(record_.Viewport[CAVE_LEFT_WALL][1][3], 4);
    EXPECT_EQ(record_.Viewport[CAVE_BACK_WALL][0][0], -1);
    EXPECT_EQ(record_.Viewport[CAVE_BACK_WALL][1][0], -1);
    EXPECT_EQ(record_.Viewport[CAVE_FLOOR_WALL][0][0], 5);
    EXPECT_EQ(record_.Viewport[CAVE_FLOOR_WALL][0][1], 0);

    apply("viewportmask front * mask.vm\n");
    apply("viewportmask left left l.vm\n");
    ASSERT_NE(record_.ViewportMask[CAVE_FRONT_WALL][0], nullptr);
    EXPECT_STREQ(record_.ViewportMask[CAVE_FRONT_WALL][0], "mask.vm");
    EXPECT_STREQ(record_.ViewportMask[CAVE_FRONT_WALL][1], "mask.vm");
    // The two eyes must hold separate copies of the same name: with one shared pointer, freeing or
    // replacing one eye's mask would leave the other's dangling.
    EXPECT_NE(record_.ViewportMask[CAVE_FRONT_WALL][0], record_.ViewportMask[CAVE_FRONT_WALL][1]);
    EXPECT_STREQ(record_.ViewportMask[CAVE_LEFT_WALL][0], "l.vm");
    EXPECT_EQ(record_.ViewportMask[CAVE_LEFT_WALL][1], nullptr);

    // The letters add up to a bit mask: g or G is 2, r and b together are 5, all three are 7, and
    // letters other than these count for nothing, so xyz gives 0. An eye that is not named keeps
    // 7, as the right eye does in the line with Gz. A missing mask also leaves 7.
    const struct {
        const char *line;
        int wall, left, right;
    } masks[] = {
        {"colormask front both rb\n", CAVE_FRONT_WALL, 5, 5},
        {"colormask left x rgb\n", CAVE_LEFT_WALL, 7, 7},
        {"colormask right left Gz\n", CAVE_RIGHT_WALL, 2, 7},
        {"colormask floor right xyz\n", CAVE_FLOOR_WALL, 7, 0},
        {"colormask back both\n", CAVE_BACK_WALL, 7, 7},
    };
    for (const auto &m : masks) {
        apply(m.line);
        EXPECT_EQ(record_.Colormask[m.wall][0], m.left) << m.line;
        EXPECT_EQ(record_.Colormask[m.wall][1], m.right) << m.line;
    }
}

TEST_F(Keywords, ProjectionDataAndCorners)
{
    // The nine numbers fill three corners of x, y and z in turn, and the label at the end scales
    // them all: the last one is 9/12 = 0.75 feet. The word both writes the same block for each
    // eye.
    apply("projectiondata screen3 both hmd 1 2 3 4 5 6 7 8 9 in\n");
    for (int eye = 0; eye < 2; ++eye) {
        EXPECT_EQ(record_.Projection[10][eye].Type, CAVE_HMD_PROJECTION);
        EXPECT_FLOAT_EQ(record_.Projection[10][eye].Corner[0][0], 1.0f / 12);
        EXPECT_FLOAT_EQ(record_.Projection[10][eye].Corner[2][2], 9.0f / 12);
    }
    apply("projectiondata desk right wall 1 1 1 2 2 2 3 3 3\n");
    // The left eye still has its default corner, since the line named the right one.
    EXPECT_EQ(record_.Projection[14][0].Corner[0][0], -5.0f);
    EXPECT_EQ(record_.Projection[14][1].Corner[1][1], 2.0f);

    // Unlike viewport, which passes over an unknown eye quietly, this keyword reports it. In each
    // of the three lines that follow, nothing may be written before the whole selection is known
    // to be good, which the byte comparison checks.
    CAVE_CONFIG_ST before = record_;
    EXPECT_EQ(applyCapturing("projectiondata screen4 middle wall 1 2 3 4 5 6 7 8 9\n"),
              "CAVE ERROR (CAVEConfigGetProjectionData): unknown eye \"middle\"\n");
    EXPECT_EQ(applyCapturing("projectiondata screen4 left dome 1 2 3 4 5 6 7 8 9\n"),
              "CAVE ERROR (CAVEConfigGetProjectionData): unknown projection type \"dome\"\n");
    EXPECT_EQ(applyCapturing("projectiondata screen4 left\n"), "");
    EXPECT_EQ(memcmp(&before, &record_, sizeof before), 0);

    // This keyword takes no eye and no projection type: it fills the blocks of both eyes and makes
    // them wall projections. Corner[1][0] is the fourth number, 40.
    apply("projectioncorners screen5 10 20 30 40 50 60 70 80 90 mm\n");
    for (const CAVE_PROJECTION_DATA_ST &block : record_.Projection[12]) {
        EXPECT_EQ(block.Type, CAVE_WALL_PROJECTION);
        EXPECT_FLOAT_EQ(block.Corner[1][0], 40 * 0.00328084f);
    }
}

TEST_F(Keywords, ListKeywordsReplaceTheWholeListAndStopAt32)
{
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += " " + std::to_string(i);

    // Of the ids 0 to 39 the first 32 are kept, so the last place holds 31, and the warning comes
    // once for the line, not once for each id left over.
    EXPECT_EQ(applyCapturing("birdssensors" + many + "\n"),
              "CAVE WARNING: Too many id's given for BirdsSensors (max is 32)\n");
    EXPECT_EQ(record_.NumBirdsSensors, 32);
    EXPECT_EQ(record_.BirdsSensors[31], 31);
    apply("birdsensors 7\n");
    EXPECT_EQ(record_.NumBirdsSensors, 1);
    EXPECT_EQ(record_.BirdsSensors[0], 7);

    // This list is kept as one flag for each sensor. 40 and -1 lie outside 0 to 31 and are
    // dropped, while "x" reads as the number 0 and so switches on sensor 0; that is why 0 is among
    // the expected ones.
    apply("activesensors 1 5 40 -1 31 x\n");
    for (int s = 0; s < 32; ++s)
        EXPECT_EQ(record_.ActiveSensors[s], s == 1 || s == 5 || s == 31 || s == 0) << s;

    // One more than fits, the smallest list that has to warn.
    std::string buttons;
    for (int i = 0; i < 33; ++i)
        buttons += " AKEY";
    EXPECT_EQ(applyCapturing("controllerbuttons" + buttons + "\n"),
              "CAVE WARNING: Too many devices given for ControllerButtons (max is 32)\n");
    EXPECT_EQ(record_.NumControllerButtons, 32);
    // An unknown device still takes its place, with code 0. If it were skipped, RIGHTMOUSE would
    // move from button 2 to button 1.
    EXPECT_EQ(applyCapturing("wandbuttons LEFTMOUSE nosuchkey RIGHTMOUSE\n"),
              "CAVE WARNING: Unknown device name \"nosuchkey\" in ControllerButtons\n");
    EXPECT_EQ(record_.NumControllerButtons, 3);
    EXPECT_EQ(record_.ControllerButtons[0], 111);
    EXPECT_EQ(record_.ControllerButtons[1], 0);
    EXPECT_EQ(record_.ControllerButtons[2], 113);

    std::string ports;
    for (int i = 0; i < 40; ++i)
        ports += " /dev/ttyS" + std::to_string(i);
    apply("trackerport" + ports + "\n");
    EXPECT_STREQ(record_.TrackerPort[31], "/dev/ttyS31");
    // Two names after a full list: the other thirty places must be null again, the last one
    // included.
    apply("trackerport /dev/a /dev/b\n");
    EXPECT_STREQ(record_.TrackerPort[0], "/dev/a");
    EXPECT_STREQ(record_.TrackerPort[1], "/dev/b");
    EXPECT_EQ(record_.TrackerPort[2], nullptr);
    EXPECT_EQ(record_.TrackerPort[31], nullptr);
}

TEST_F(Keywords, ControllerValuatorsReadTriples)
{
    // A range from 0 to 0 would be empty, so the maximum is raised to 1.
    apply("controllervaluators MOUSEX 0 0\n");
    EXPECT_EQ(record_.NumControllerValuators, 1);
    EXPECT_EQ(record_.ControllerValuators[0], 114);
    EXPECT_EQ(record_.ValuatorMin[0], 0);
    EXPECT_EQ(record_.ValuatorMax[0], 1);

    // Three words make one valuator. "knob" is unknown but its triple is complete, so it is
    // counted with code 0; the last triple lacks its maximum, so the count stays at 2.
    EXPECT_EQ(applyCapturing("wandvaluators MOUSEX 0 1279 knob 0 1023 MOUSEY 5\n"),
              "CAVE WARNING: Unknown device name \"knob\" in ControllerValuators\n");
    EXPECT_EQ(record_.NumControllerValuators, 2);
    EXPECT_EQ(record_.ValuatorMax[0], 1279);
    EXPECT_EQ(record_.ControllerValuators[1], 0);
    EXPECT_EQ(record_.ValuatorMax[1], 1023);
    // The cut-short triple is written but not counted.
    EXPECT_EQ(record_.ControllerValuators[2], 115);
    EXPECT_EQ(record_.ValuatorMin[2], 5);

    // Again minimum and maximum are equal, but raising INT_MAX by 1 would overflow, so here the
    // maximum stays as it is.
    apply("controllervaluators DIAL0 2147483647 2147483647\n");
    EXPECT_EQ(record_.ValuatorMax[0], INT_MAX);

    std::string many;
    for (int i = 0; i < 33; ++i)
        many += " DIAL1 0 10";
    EXPECT_EQ(applyCapturing("controllervaluators" + many + "\n"),
              "CAVE WARNING: too many devices given for ControllerValuators (max is 32)\n");
    EXPECT_EQ(record_.NumControllerValuators, 32);
}

TEST_F(Keywords, SimulatorControlsAndSimulatorSwitch)
{
    // The unknown key counts as read and stores 0. The 21 controls not mentioned keep their
    // defaults, so a short line changes just the first ones.
    EXPECT_EQ(applyCapturing("simulatorcontrols AKEY nosuchkey\n"),
              "CAVE WARNING: SimulatorControls data incomplete (read 2 of 23 values)\n");
    EXPECT_EQ(record_.SimulatorControls[0], 1);
    EXPECT_EQ(record_.SimulatorControls[1], 0);
    EXPECT_EQ(record_.SimulatorControls[2], 28); // kept: ONEKEY

    std::string all;
    for (int i = 0; i < 30; ++i)
        all += " F1KEY";
    // The seven names beyond the 23 controls are ignored without a warning, in contrast to the
    // button and valuator lists.
    EXPECT_EQ(applyCapturing("simulatorcontrols" + all + "\n"), "");
    EXPECT_EQ(record_.SimulatorControls[22], 87);
    EXPECT_EQ(record_.SimulatorJoystickControl, 47); // the slot after the last is untouched

    // Two walls are set first, to show that "simulator n" leaves the list alone while switching
    // the simulator on cuts it to one.
    apply("walls front left\n");
    apply("simulator n\n");
    EXPECT_EQ(record_.Simulator, 0);
    EXPECT_EQ(record_.NumWalls, 2);
    apply("simulator\n");
    EXPECT_EQ(record_.Simulator, 1);
    EXPECT_EQ(record_.NumWalls, 1);
    EXPECT_EQ(record_.Walls[0], CAVE_SIMULATOR);
    // The old second wall is still in the array: only NumWalls limits the list, so readers must go
    // by the count and not look for a 0.
    EXPECT_EQ(record_.Walls[1], CAVE_LEFT_WALL);
    EXPECT_EQ(record_.TrackerType, 70);
}

TEST_F(Keywords, VerboseConfigSetsTheDebugLevel)
{
    // Without an argument the flag is true and gives level 3. "no" lowers the level to 2, which
    // still prints the warnings for unknown keywords, and not to 1.
    apply("verboseconfig\n");
    EXPECT_EQ(CAVEDebugConfig, 3);
    apply("verboseconfig no\n");
    EXPECT_EQ(CAVEDebugConfig, 2);
}

TEST_F(Keywords, SetenvPassesTheValueUnchanged)
{
    // The two blanks inside the value must arrive unchanged, so the text cannot be split into
    // words and joined again.
    apply("setenv KAVREL_CFG_TEST=two  spaced words\n");
    ASSERT_NE(getenv("KAVREL_CFG_TEST"), nullptr);
    EXPECT_STREQ(getenv("KAVREL_CFG_TEST"), "two  spaced words");
    apply("putenv KAVREL_CFG_TEST=again");
    EXPECT_STREQ(getenv("KAVREL_CFG_TEST"), "again");
    // The environment belongs to the whole test process, not to the record, so TearDown would not
    // undo this.
    unsetenv("KAVREL_CFG_TEST");
}

// Owns a directory in /tmp for the length of a test. It should not be copied, because each copy
// would remove the same directory when it ends.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp writes the name it chose over the six X's, so the pattern has to be a writable
        // array and not a literal.
        char pattern[] = "/tmp/kavrel-cfg-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::string file = path_ + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the text is in the
        // file before its path is returned.
        std::ofstream(file) << text;
        return file;
    }

private:
    std::string path_;
};

TEST_F(Keywords, ExecRunsTheRestOfTheLineAndWaits)
{
    ScratchDir dir;
    std::string marker = dir.path() + "/ran";
    // The shell splits the words of echo, so the two blanks before a disappear in the output. The
    // marker is read straight after this call with no waiting, which works only if the keyword
    // returns after the command has ended.
    apply("exec echo  a b > " + marker + "\n");
    std::ifstream in(marker);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "a b");
}

TEST_F(Keywords, CaveconfigReadsTheFileAtOnceOrFallsBackToHome)
{
    ScratchDir dir;
    std::string direct = dir.write("direct.config", "units meters\ncavewidth 2\n");
    apply("caveconfig " + direct + " ignored\n");
    EXPECT_EQ(record_.Units, CAVE_METERS);
    // The width stays 2 although the line before it chose meters: a length without a label is not
    // scaled by Units.
    EXPECT_FLOAT_EQ(record_.CAVEWidth, 2.0f);

    // A relative name not found here is tried under HOME.
    dir.write("athome.config", "units inches\n");
    // Copied into a string before setenv runs, since changing the variable may invalidate the
    // pointer that getenv returned.
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir.path().c_str(), 1);
    apply("caveconfig athome.config\n");
    EXPECT_EQ(record_.Units, CAVE_INCHES);

    // HOME still names the scratch directory here, so this name fails in both places before the
    // warning is given. The message quotes the name from the line, not the path tried last.
    EXPECT_EQ(applyCapturing("caveconfig kavrel-no-such.config\n"),
              "CAVE WARNING (CAVEConfigProcessOption): couldn't load \"kavrel-no-such.config\"\n");
    EXPECT_EQ(applyCapturing("caveconfig /kavrel/no/such.config\n"),
              "CAVE WARNING (CAVEConfigProcessOption): couldn't load \"/kavrel/no/such.config\"\n");
    setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(Keywords, OverlongWordsAreCutWithoutOverflow)
{
    // Longer than the 255 characters the word readers keep, so each use below shows where a word
    // is cut, or that it is not.
    const std::string huge(600, 'q');
    CAVEDebugConfig = 2;
    std::string warning = applyCapturing("units " + huge + "\n");
    EXPECT_EQ(warning, "CAVE WARNING: Unrecognized config string: \"" + huge.substr(0, 255) + "\"\n");
    EXPECT_EQ(record_.Units, -1);

    // A unit word that matches only after 255 characters is no unit word.
    EXPECT_EQ(CAVEConfigGetStringID((std::string(255, 'm') + "m").c_str(), units_table), -1);

    apply("walldisplay front " + huge + " window\n");
    const char *display = record_.WallDisplay[CAVE_FRONT_WALL].Display;
    ASSERT_NE(display, nullptr);
    // The limit covers the whole stored string: 8 characters of "DISPLAY=" and 247 of the word.
    EXPECT_EQ(strlen(display), 255u);
    EXPECT_EQ(strncmp(display, "DISPLAY=qqq", 11), 0);
    // The rest of the cut word is passed over too. If it were read as another word, "window" would
    // not be found in its place.
    EXPECT_EQ(record_.WallDisplay[CAVE_FRONT_WALL].Window, 1);

    apply("controllerbuttons " + huge + " " + huge + "\n");
    EXPECT_EQ(record_.NumControllerButtons, 2);
    // Keywords that store a plain string do not pass through the 255 character limit: all 600
    // characters are kept.
    apply("calibrationfile " + huge + "\n");
    EXPECT_EQ(std::string(record_.CalibrationFile), huge);
}

TEST_F(Keywords, EveryKeywordSurvivesGarbageMissingAndHugeArguments)
{
    // Keywords with effects outside the record are left out: "walls" ends the
    // process on an unknown wall, "exec" runs a shell, "setenv" and "putenv"
    // change the environment, "caveconfig" opens files.
    const char *const skipped[] = {"walls", "wall", "exec", "setenv", "putenv", "caveconfig"};
    // Empty and blank text, bytes outside ASCII with malformed numbers, numbers beyond int and
    // float behind words that many parsers accept, and words far longer than 255 characters, with
    // and without a valid wall in front.
    const std::string arguments[] = {
        "",
        "\n",
        "\xff\xfe\x01 \x7f\x80 ::: -- 0x 1e999 -1e999 nan inf\n",
        "front both wall 99999999999999999999 -99999999999999999999 1e39 -1e39 in\n",
        std::string(2000, 'z'),
        "front " + std::string(3000, '9') + " " + std::string(300, 'x'),
    };
    // A high level makes the warnings run as well, so that the code that formats the bad words
    // into messages is tried too.
    CAVEDebugConfig = 3;
    for (const char *word : kKeywords) {
        // The word is made a string so that the search compares characters; two plain pointers
        // would be compared by address.
        if (std::find(std::begin(skipped), std::end(skipped), std::string(word)) != std::end(skipped))
            continue;
        for (const std::string &argument : arguments) {
            CaptureStderr();
            // A fresh copy for each keyword, because a parser may have cut the text it was given.
            // The record, however, is carried on through all keywords, so each one also meets what
            // the earlier garbage left there.
            std::vector<char> text(argument.begin(), argument.end());
            text.push_back('\0');
            CAVEConfigProcessOption(word, CAVEConfigParseKeyword(word), text.data(), &record_);
            GetCapturedStderr();
        }
        CaptureStderr();
        // No argument text at all is a case apart from an empty one, and each keyword has to
        // accept it.
        CAVEConfigProcessOption(word, CAVEConfigParseKeyword(word), nullptr, &record_);
        GetCapturedStderr();
    }
    // The record stays usable: every count within its array.
    EXPECT_GE(record_.NumBirdsSensors, 0);
    // Code that loops up to these counts relies on them, so a count past its array would mean
    // reads beyond the end later on.
    EXPECT_LE(record_.NumBirdsSensors, CAVE_CONFIG_LIST_SIZE);
    EXPECT_LE(record_.NumControllerButtons, CAVE_CONFIG_LIST_SIZE);
    EXPECT_LE(record_.NumControllerValuators, CAVE_CONFIG_LIST_SIZE);
    EXPECT_LE(record_.NumWalls, CAVE_MAX_WALLS);
}

TEST(Strlower, LowerCasesInPlace)
{
    // The two bytes in the middle are one accented capital in UTF-8. They must stay as they are,
    // since changing either byte alone would give a different or broken character.
    char text[] = "AbC-12\xc3\x84X";
    CAVEstrlower(text);
    EXPECT_STREQ(text, "abc-12\xc3\x84x");
    CAVEstrlower(nullptr);
}

} // namespace
