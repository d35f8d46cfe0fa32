// The configuration record's defaults, the wall table and the simulator
// options.
#include "cave/cave.config.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// Owns a record together with its strings. The strings have to go first, because delete releases
// only the struct and the pointers to them would be lost with it.
struct RecordDeleter {
    void operator()(CAVE_CONFIG_ST *record) const
    {
        CAVEConfigFreeStrings(record);
        delete record;
    }
};
using Record = std::unique_ptr<CAVE_CONFIG_ST, RecordDeleter>;

// Braces zero the record before the defaults are written, so a field the defaults leave alone
// reads as zero or null instead of as garbage.
Record defaultRecord()
{
    Record record(new CAVE_CONFIG_ST{});
    CAVEConfigSetDefaults(record.get());
    return record;
}

// Compares element by element with the float tolerance of EXPECT_FLOAT_EQ. A failure is labelled
// with the matrix name and the two indices, for example "CAVERotation 01" for row 0, column 1.
void expectIdentity(const float m[3][3], const char *what)
{
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_FLOAT_EQ(m[row][col], row == col ? 1.0f : 0.0f) << what << " " << row << col;
}

// One row of the scalar table. The getter widens to double, so int and float fields can share one
// list, and the name identifies the row in a failure message.
struct FieldCase {
    const char *name;
    std::function<double(const CAVE_CONFIG_ST &)> get;
    double expected;
};

TEST(ConfigDefaults, ScalarFieldsHoldTheirDocumentedValues)
{
    Record r = defaultRecord();
    const FieldCase cases[] = {
        {"NumWalls", [](const CAVE_CONFIG_ST &c) { return c.NumWalls; }, 0},
        {"CAVEWidth", [](const CAVE_CONFIG_ST &c) { return c.CAVEWidth; }, 10.0},
        {"CAVEHeight", [](const CAVE_CONFIG_ST &c) { return c.CAVEHeight; }, 10.0},
        {"Origin.x", [](const CAVE_CONFIG_ST &c) { return c.Origin[0]; }, 5.0},
        {"Origin.y", [](const CAVE_CONFIG_ST &c) { return c.Origin[1]; }, 0.0},
        {"Origin.z", [](const CAVE_CONFIG_ST &c) { return c.Origin[2]; }, 5.0},
        {"DisplayMode", [](const CAVE_CONFIG_ST &c) { return c.DisplayMode; }, 57},
        {"StereoBuffer", [](const CAVE_CONFIG_ST &c) { return c.StereoBuffer; }, 1},
        {"CAVEScale", [](const CAVE_CONFIG_ST &c) { return c.CAVEScale; }, 1.0},
        {"Units", [](const CAVE_CONFIG_ST &c) { return c.Units; }, CAVE_FEET},
        {"TrackerType", [](const CAVE_CONFIG_ST &c) { return c.TrackerType; }, 0},
        {"TrackerBaud", [](const CAVE_CONFIG_ST &c) { return c.TrackerBaud; }, 14},
        {"BirdsHemisphere", [](const CAVE_CONFIG_ST &c) { return c.BirdsHemisphere; }, 81},
        {"BirdsTransmitter", [](const CAVE_CONFIG_ST &c) { return c.BirdsTransmitter; }, 1},
        {"NumBirdsSensors", [](const CAVE_CONFIG_ST &c) { return c.NumBirdsSensors; }, 2},
        {"BirdsSensors[0]", [](const CAVE_CONFIG_ST &c) { return c.BirdsSensors[0]; }, 2},
        {"BirdsSensors[1]", [](const CAVE_CONFIG_ST &c) { return c.BirdsSensors[1]; }, 3},
        {"DefaultTrackerPosition.y",
         [](const CAVE_CONFIG_ST &c) { return c.DefaultTrackerPosition[1]; }, 5.0},
        {"InterocularDistance", [](const CAVE_CONFIG_ST &c) { return c.InterocularDistance; },
         0.2292f},
        {"TrackerDaemonKey", [](const CAVE_CONFIG_ST &c) { return c.TrackerDaemonKey; }, 9800},
        {"ControllerDaemonKey", [](const CAVE_CONFIG_ST &c) { return c.ControllerDaemonKey; }, 9801},
        {"ControllerType", [](const CAVE_CONFIG_ST &c) { return c.ControllerType; }, 59},
        {"Simulator", [](const CAVE_CONFIG_ST &c) { return c.Simulator; }, 0},
        {"SimulatorJoystickControl",
         [](const CAVE_CONFIG_ST &c) { return c.SimulatorJoystickControl; }, 47},
        {"SimulatorNumWands", [](const CAVE_CONFIG_ST &c) { return c.SimulatorNumWands; }, 1},
        {"SimulatorView width",
         [](const CAVE_CONFIG_ST &c) { return c.SimulatorView[CAVE_SIMVIEW_WIDTH]; }, 10.0},
        {"SimulatorView height",
         [](const CAVE_CONFIG_ST &c) { return c.SimulatorView[CAVE_SIMVIEW_HEIGHT]; }, 7.5},
        {"SimulatorView distance",
         [](const CAVE_CONFIG_ST &c) { return c.SimulatorView[CAVE_SIMVIEW_DISTANCE]; }, 2.0},
        {"NetworkUpdateInterval", [](const CAVE_CONFIG_ST &c) { return c.NetworkUpdateInterval; }, 1.0},
        {"NetworkTTL", [](const CAVE_CONFIG_ST &c) { return c.NetworkTTL; }, 4},
        {"NetworkMaxUsers", [](const CAVE_CONFIG_ST &c) { return c.NetworkMaxUsers; }, 32},
        {"NetworkAppPort", [](const CAVE_CONFIG_ST &c) { return c.NetworkAppPort; }, -1},
        {"AppDistribution", [](const CAVE_CONFIG_ST &c) { return c.AppDistribution; }, -1},
        {"ScramnetMemSize", [](const CAVE_CONFIG_ST &c) { return c.ScramnetMemSize; }, 131072},
        {"ScramnetRegSize", [](const CAVE_CONFIG_ST &c) { return c.ScramnetRegSize; }, 16},
        {"SerialTracking", [](const CAVE_CONFIG_ST &c) { return c.SerialTracking; }, 0},
    };
    // Both sides are narrowed to float because a float field widened to double keeps its rounding
    // error, and a literal such as 7.5 or 0.2292f then compares at the same precision. The
    // integers in the table, up to 131072, are exactly representable as float, so nothing is lost
    // for them.
    for (const FieldCase &c : cases)
        EXPECT_FLOAT_EQ(static_cast<float>(c.get(*r)), static_cast<float>(c.expected)) << c.name;

    for (int sensor = 0; sensor < CAVE_CONFIG_LIST_SIZE; ++sensor)
        EXPECT_EQ(r->ActiveSensors[sensor], 1) << sensor;
    // Null is the unset state of these strings. The wall display names differ: the next test
    // requires them to be empty but not null.
    EXPECT_EQ(r->CalibrationFile, nullptr);
    EXPECT_EQ(r->TrackerPort[0], nullptr);
    EXPECT_EQ(r->NetworkAddress, nullptr);
    expectIdentity(r->CAVERotation, "CAVERotation");
    expectIdentity(r->TransmitterRotation, "TransmitterRotation");
    expectIdentity(r->HeadSensorRotation, "HeadSensorRotation");
    expectIdentity(r->WandSensorRotation, "WandSensorRotation");
}

TEST(ConfigDefaults, EveryWallSlotHasItsOwnDefaultBlocks)
{
    Record r = defaultRecord();
    // Lower left, upper left and lower right of the front wall, as they follow from the default
    // room of 10 by 10 with its origin at (5, 0, 5). The left edge is 0 - 5 = -5, the right edge
    // 10 - 5 = 5, the top 10 - 0 = 10 and the wall plane 0 - 5 = -5.
    const float corners[3][3] = {{-5, 0, -5}, {-5, 10, -5}, {5, 0, -5}};
    // Slot 0 is the id given to unknown names, 1 is the front wall, 15 the simulator and 41 the
    // highest id used in the wall table tests. Both ends of the arrays are covered along with a
    // wall that is handled specially elsewhere.
    for (int wall : {0, 1, 15, 41}) {
        SCOPED_TRACE(wall);
        const CAVE_WALL_DISPLAY_ST &d = r->WallDisplay[wall];
        EXPECT_EQ(d.X, 0);
        EXPECT_EQ(d.Y, 0);
        EXPECT_EQ(d.Width, -1);
        EXPECT_EQ(d.Height, -1);
        EXPECT_EQ(d.Window, 0);
        ASSERT_NE(d.Display, nullptr);
        EXPECT_STREQ(d.Display, "");
        EXPECT_EQ(r->WallEyes[wall], CAVE_BOTH_EYES);
        EXPECT_EQ(r->WallInitCommand[wall], nullptr);
        for (int eye = 0; eye < 2; ++eye) {
            EXPECT_EQ(r->Projection[wall][eye].Type, CAVE_WALL_PROJECTION);
            // Bytes are compared, which is stricter than comparing floats: a corner holding -0.0
            // instead of 0 would fail here although the two are equal as numbers.
            EXPECT_EQ(memcmp(r->Projection[wall][eye].Corner, corners, sizeof corners), 0);
            for (int edge : r->Viewport[wall][eye])
                EXPECT_EQ(edge, -1);
            EXPECT_EQ(r->ViewportMask[wall][eye], nullptr);
            EXPECT_EQ(r->Colormask[wall][eye], 7);
        }
    }
    // Each wall owns its display string.
    EXPECT_NE(r->WallDisplay[1].Display, r->WallDisplay[2].Display);
}

TEST(ConfigDefaults, SimulatorControlsAreTheDefaultKeys)
{
    // HKEY, ZEROKEY, ONEKEY, TWOKEY, TKEY, SKEY, WKEY, UKEY, INSERTKEY, DELKEY,
    // PAD8, PAD2, PAD4, PAD6, PAD5, PADMINUS, PADPLUSKEY, FKEY, LKEY, BKEY,
    // RKEY, DKEY, CKEY.
    const int expected[CAVE_NUM_SIM_CONTROLS] = {8,  27, 28, 29, 20, 19, 23, 21,  102, 50, 74, 68,
                                                 70, 72, 71, 81, 110, 6, 12, 2, 18,  4,  3};
    Record r = defaultRecord();
    for (int slot = 0; slot < CAVE_NUM_SIM_CONTROLS; ++slot)
        EXPECT_EQ(r->SimulatorControls[slot], expected[slot]) << "slot " << slot;

    // Damages one slot and restores the controls alone, which shows that the function also works
    // on a record already in use. Slot 5 is SKEY, whose code is 19.
    r->SimulatorControls[5] = 0;
    CAVEConfigSetDefaultSimControls(r.get());
    EXPECT_EQ(r->SimulatorControls[5], 19);
}

TEST(WallTable, WallIDsOfWords)
{
    // Screen numbers fall into two runs, because ids 15 to 17 belong to the simulators. Up to
    // screen7 the id is 7 plus the number, from screen8 on it is 10 plus the number: screen12
    // gives 22 and screen31 gives 41. Several words may share an id, as desk, immersadesk and
    // screen7 share 14. Unknown words give 0.
    const struct {
        const char *word;
        int id;
    } cases[] = {
        {"front", 1},       {"left", 4},     {"right", 3},       {"floor", 2},
        {"back", 6},        {"ceiling", 5},  {"simulator", 15},  {"simulator1", 16},
        {"simulator2", 17}, {"screen0", 7},  {"screen7", 14},    {"desk", 14},
        {"immersadesk", 14}, {"screen8", 18}, {"SCREEN12", 22},   {"Screen31", 41},
        {"wall", 0},        {"bogus", 0},    {"screen32", 0},    {"", 0},
        {"FRONT", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CAVEWallID(c.word), c.id) << c.word;
    EXPECT_EQ(CAVEWallID(nullptr), 0);
    // An overlong word must be turned down like any other unknown one. The temporary string lives
    // until the end of the full expression, so the pointer stays valid during the call.
    EXPECT_EQ(CAVEWallID(std::string(400, 'f').c_str()), 0);
}

TEST(WallTable, NamesAreTheFirstWordOfTheirCode)
{
    // Id 14 has three words but answers "screen7", the name that comes first. Ids outside the
    // table, negative ones included, answer "bogus" instead of null, so the result can be printed
    // without a check.
    const struct {
        int id;
        const char *name;
    } cases[] = {
        {1, "front"},   {4, "left"},      {14, "screen7"}, {15, "simulator"},
        {7, "screen0"}, {18, "screen8"},  {41, "screen31"}, {0, "bogus"},
        {42, "bogus"},  {-1, "bogus"},    {1000, "bogus"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(CAVEWallName(c.id), c.name) << c.id;

    // Name and id must convert both ways for each wall. A name that led back to another id would
    // make a printed configuration mean a different wall when read again.
    for (int id = 1; id <= CAVE_MAX_WALLS; ++id)
        EXPECT_EQ(CAVEWallID(CAVEWallName(id)), id) << id;
}

TEST(ValueTables, FirstRowNamesTheCodeAndLookupsIgnoreCase)
{
    // Codes are shared by synonyms: "english" and "feet" both mean 86, and "aft" is the name shown
    // for "back". The last column is the first row with that code, so the order of rows within a
    // table matters.
    const struct {
        const CAVE_TABLE_ENTRY *table;
        const char *word;
        int code;
        const char *firstName;
    } cases[] = {
        {trackertype_table, "ASCENSION", 67, "birds"},
        {trackertype_table, "spacepad", 75, "spacepad"},
        {trackerbaud_table, "57600", 4097, "57600"},
        {trackerbaud_table, "1200", 9, "1200"},
        {displaymode_table, "stereo96", 58, "stereo"},
        {controller_table, "Custom", 63, "custom"},
        {units_table, "english", 86, "feet"},
        {units_table, "metric", 87, "meters"},
        {units_table, "CM", 89, "centimeters"},
        {CAVEunitlabel_table, "mm", 90, "millimeters"},
        {birdsHemisphere_table, "back", 79, "aft"},
        {distribution_table, "n", 0, "none"},
        {distribution_table, "udpip", 117, "udp"},
        {wallEyes_table, "*", 91, "both"},
        {network_table, "y", 100, "mcast"},
        {network_table, "n", 0, "none"},
        {syncbirds_table, "1", 82, "type1"},
        {syncbirds_table, "n", 0, "n"},
        {projType_table, "HMD", 109, "hmd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        // Code 0 is a real answer, as for "n" in the distribution table, so callers must test for
        // -1 and not for 0 to detect an unknown word.
        EXPECT_EQ(CAVEConfigGetStringID(c.word, c.table), c.code);
        const char *first = nullptr;
        // A row with a null Name ends the table. The search stops at the first row with the code;
        // if there were none, first would stay null and the string comparison below would fail.
        for (const CAVE_TABLE_ENTRY *row = c.table; row->Name && !first; ++row)
            if (row->Code == c.code)
                first = row->Name;
        EXPECT_STREQ(first, c.firstName);
    }
    // Unit labels after a length do not include the system names.
    EXPECT_EQ(CAVEConfigGetStringID("english", CAVEunitlabel_table), -1);
    EXPECT_EQ(CAVEConfigGetStringID("metric", CAVEunitlabel_table), -1);
    EXPECT_EQ(CAVEConfigGetStringID("meters", CAVEunitlabel_table), 87);
}

TEST(SimulatorOptions, ReplaceOnlyTheSimulatorFields)
{
    Record r = defaultRecord();
    // Each field set here gets a value other than its default. A kept field can then be told from
    // one that was reset, such as the view width of 4 against the default 10, and a replaced field
    // from one that was never touched.
    r->NumWalls = 2;
    r->Walls[0] = CAVE_FRONT_WALL;
    r->Walls[1] = CAVE_LEFT_WALL;
    r->SimulatorView[CAVE_SIMVIEW_WIDTH] = 4.0f;
    r->Units = CAVE_METERS;
    r->CAVEWidth = 8.0f;
    r->DisplayMode = 58;
    r->TransmitterOffset[1] = 3.0f;
    r->HeadSensorOffset[2] = 1.0f;
    r->WandSensorOffset[0] = 2.0f;
    r->HeadSensorRotation[0][1] = 0.5f;
    r->Calibration = 1;
    r->Distribution = 99;
    r->AppDistribution = 99;

    CAVEConfigSetSimulatorOptions(r.get());

    EXPECT_EQ(r->NumWalls, 1);
    EXPECT_EQ(r->Walls[0], CAVE_SIMULATOR);
    // Walls is meaningful only up to NumWalls, so readers must not go past that count.
    EXPECT_EQ(r->Walls[1], CAVE_LEFT_WALL); // stale, beyond NumWalls
    EXPECT_EQ(r->WallDisplay[CAVE_SIMULATOR].Window, 1);
    EXPECT_EQ(r->WallDisplay[CAVE_FRONT_WALL].Window, 0);
    EXPECT_EQ(r->TrackerType, 70);
    EXPECT_EQ(r->ControllerType, 61);
    EXPECT_EQ(r->TransmitterOffset[1], 0.0f);
    EXPECT_EQ(r->HeadSensorOffset[2], 0.0f);
    EXPECT_EQ(r->WandSensorOffset[0], 0.0f);
    expectIdentity(r->HeadSensorRotation, "HeadSensorRotation");
    EXPECT_EQ(r->Calibration, 0);
    EXPECT_EQ(r->SerialTracking, 1);
    EXPECT_EQ(r->Distribution, 0);
    EXPECT_EQ(r->AppDistribution, 0);
    // Kept.
    EXPECT_EQ(r->SimulatorView[CAVE_SIMVIEW_WIDTH], 4.0f);
    EXPECT_EQ(r->Units, CAVE_METERS);
    EXPECT_EQ(r->CAVEWidth, 8.0f);
    EXPECT_EQ(r->DisplayMode, 58);
    // The options do not raise the Simulator flag; it still has its default of 0.
    EXPECT_EQ(r->Simulator, 0);
}

TEST(ConfigRecord, FreeStringsReleasesEveryOwnedString)
{
    Record r = defaultRecord();
    // These strings are heap copies because the record owns what its pointers refer to, and
    // CAVEConfigFreeStrings is going to release them. A literal must not be stored here.
    r->CalibrationFile = strdup("cal");
    r->TrackerPort[3] = strdup("/dev/ttyS0");
    r->ViewportMask[5][1] = strdup("mask");
    r->ScramnetDevices[1] = strdup("/dev/scr");
    // RecordDeleter calls the same function again when the record goes out of scope. The pointers
    // must therefore be null after this call, or the same memory would be released twice.
    CAVEConfigFreeStrings(r.get());
    EXPECT_EQ(r->CalibrationFile, nullptr);
    EXPECT_EQ(r->TrackerPort[3], nullptr);
    EXPECT_EQ(r->ViewportMask[5][1], nullptr);
    EXPECT_EQ(r->ScramnetDevices[1], nullptr);
    // This string was set by the defaults and not by the test.
    EXPECT_EQ(r->WallDisplay[7].Display, nullptr);
}

} // namespace
