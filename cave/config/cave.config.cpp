// The configuration record: its defaults, the value tables that turn
// configuration words into codes, and the simulator options.
#include "cave/cave.config.h"
#include "cave/cave.util.h"
#include "cave/cave.root.h"

#include <cstdlib>
#include <cstring>
#include <termios.h>

// Both distances are globals outside the configuration record, so CAVEConfigSetDefaults does not
// put them back to these values.
float CAVENear = 0.1f;
float CAVEFar = 100.0f;

// Where several words share a code, the first row names it, so the row order
// of every table is part of its meaning.
const CAVE_TABLE_ENTRY wallname_table[] = {
    {"front", CAVE_FRONT_WALL},   {"left", CAVE_LEFT_WALL},         {"right", CAVE_RIGHT_WALL},
    {"floor", CAVE_FLOOR_WALL},   {"back", CAVE_BACK_WALL},         {"ceiling", CAVE_CEILING_WALL},
    {"simulator", CAVE_SIMULATOR}, {"simulator1", CAVE_SIMULATOR1}, {"simulator2", CAVE_SIMULATOR2},
    {"screen0", 7},   {"screen1", 8},     {"screen2", 9},     {"screen3", 10},
    {"screen4", 11},  {"screen5", 12},    {"screen6", 13},    {"screen7", 14},
    {"screen8", 18},  {"screen9", 19},    {"screen10", 20},   {"screen11", 21},
    {"screen12", 22}, {"screen13", 23},   {"screen14", 24},   {"screen15", 25},
    {"screen16", 26}, {"screen17", 27},   {"screen18", 28},   {"screen19", 29},
    {"screen20", 30}, {"screen21", 31},   {"screen22", 32},   {"screen23", 33},
    {"screen24", 34}, {"screen25", 35},   {"screen26", 36},   {"screen27", 37},
    {"screen28", 38}, {"screen29", 39},   {"screen30", 40},   {"screen31", 41},
    {"desk", 14},     {"immersadesk", 14}, {"bogus", 0},
    {nullptr, 0}};

// "birds", "bird" and "ascension" all yield CAVE_TRACKER_BIRDS, so the spelling that was used
// cannot be recovered from the code.
const CAVE_TABLE_ENTRY trackertype_table[] = {
    {"none", CAVE_TRACKER_NONE},           {"birds", CAVE_TRACKER_BIRDS},
    {"bird", CAVE_TRACKER_BIRDS},          {"ascension", CAVE_TRACKER_BIRDS},
    {"logitech", CAVE_TRACKER_LOGITECH},   {"mouse", CAVE_TRACKER_MOUSE},
    {"simulator", CAVE_TRACKER_SIMULATOR}, {"spaceball", CAVE_TRACKER_SPACEBALL},
    {"spacepad", CAVE_TRACKER_SPACEPAD},   {"boom", CAVE_TRACKER_BOOM},
    {"daemon", CAVE_TRACKER_DAEMON},       {"scramnet", CAVE_TRACKER_SCRAMNET},
    {nullptr, 0}};

// Codes are the terminal speed constants of the rates.
const CAVE_TABLE_ENTRY trackerbaud_table[] = {
    {"19200", B19200}, {"9600", B9600},   {"4800", B4800},   {"2400", B2400},
    {"1200", B1200},   {"38400", B38400}, {"57600", B57600}, {nullptr, 0}};

// "stereo96" is accepted as another word for "stereo"; both give the same code, and the record
// keeps no trace of a 96.
const CAVE_TABLE_ENTRY displaymode_table[] = {
    {"mono", CAVE_DISPLAY_MONO}, {"stereo", CAVE_DISPLAY_STEREO}, {"stereo96", CAVE_DISPLAY_STEREO},
    {nullptr, 0}};

const CAVE_TABLE_ENTRY controller_table[] = {
    {"none", CAVE_CONTROLLER_NONE},           {"mouse", CAVE_CONTROLLER_MOUSE},
    {"pc", CAVE_CONTROLLER_PC},               {"simulator", CAVE_CONTROLLER_SIMULATOR},
    {"logitech", CAVE_CONTROLLER_LOGITECH},   {"custom", CAVE_CONTROLLER_CUSTOM},
    {"daemon", CAVE_CONTROLLER_DAEMON},       {"scramnet", CAVE_CONTROLLER_SCRAMNET},
    {nullptr, 0}};

// The words of each unit; the unit words of a length accept the same ones
// as the "units" keyword but for "english" and "metric".
#define FEET_WORDS {"feet", CAVE_FEET}, {"foot", CAVE_FEET}, {"ft", CAVE_FEET}
#define INCH_WORDS {"inches", CAVE_INCHES}, {"inch", CAVE_INCHES}, {"in", CAVE_INCHES}
#define METER_WORDS {"meters", CAVE_METERS}, {"meter", CAVE_METERS}, {"m", CAVE_METERS}
#define CENTIMETER_WORDS                                                                                     \
    {"centimeters", CAVE_CENTIMETERS}, {"centimeter", CAVE_CENTIMETERS}, {"cm", CAVE_CENTIMETERS}
#define MILLIMETER_WORDS                                                                                     \
    {"millimeters", CAVE_MILLIMETERS}, {"millimeter", CAVE_MILLIMETERS}, {"mm", CAVE_MILLIMETERS}

// "english" stands behind the feet words and "metric" behind the meter words, so that "feet" and
// "meters" remain the first rows of their codes.
const CAVE_TABLE_ENTRY units_table[] = {
    FEET_WORDS,       {"english", CAVE_FEET}, INCH_WORDS, METER_WORDS, {"metric", CAVE_METERS},
    CENTIMETER_WORDS, MILLIMETER_WORDS,       {nullptr, 0}};

// Built from the same word macros as units_table, so a spelling added to a macro is accepted in
// both places with the same code.
const CAVE_TABLE_ENTRY CAVEunitlabel_table[] = {
    FEET_WORDS, INCH_WORDS, METER_WORDS, CENTIMETER_WORDS, MILLIMETER_WORDS, {nullptr, 0}};

#undef FEET_WORDS
#undef INCH_WORDS
#undef METER_WORDS
#undef CENTIMETER_WORDS
#undef MILLIMETER_WORDS

const CAVE_TABLE_ENTRY birdsHemisphere_table[] = {
    {"front", CAVE_HEMISPHERE_FRONT}, {"left", CAVE_HEMISPHERE_LEFT},
    {"right", CAVE_HEMISPHERE_RIGHT}, {"aft", CAVE_HEMISPHERE_AFT},
    {"back", CAVE_HEMISPHERE_AFT},    {"upper", CAVE_HEMISPHERE_UPPER},
    {"lower", CAVE_HEMISPHERE_LOWER}, {nullptr, 0}};

// "n" switches distribution off, but there is no "y" here, since no single transport would be its
// obvious meaning; network_table does have one and maps it to multicast.
const CAVE_TABLE_ENTRY distribution_table[] = {
    {"none", CAVE_DISTRIB_NONE}, {"n", CAVE_DISTRIB_NONE},
    {"tcp", CAVE_DISTRIB_TCP},   {"tcpip", CAVE_DISTRIB_TCP},
    {"udp", CAVE_DISTRIB_UDP},   {"udpip", CAVE_DISTRIB_UDP},
    {"scramnet", CAVE_DISTRIB_SCRAMNET}, {nullptr, 0}};

const CAVE_TABLE_ENTRY wallEyes_table[] = {
    {"left", CAVE_LEFT_EYE}, {"right", CAVE_RIGHT_EYE}, {"both", CAVE_BOTH_EYES},
    {"*", CAVE_BOTH_EYES},   {nullptr, 0}};

const CAVE_TABLE_ENTRY network_table[] = {
    {"mcast", CAVE_NET_MCAST}, {"y", CAVE_NET_MCAST},
    {"tcp", CAVE_NET_TCP},     {"tcpip", CAVE_NET_TCP},
    {"udp", CAVE_NET_UDP},     {"udpip", CAVE_NET_UDP},
    {"none", CAVE_NET_NONE},   {"n", CAVE_NET_NONE},
    {nullptr, 0}};

// "y" selects type 1. The off state has only the word "n"; "none", which other tables accept, is
// not a row here.
const CAVE_TABLE_ENTRY syncbirds_table[] = {
    {"type1", CAVE_SYNCBIRDS_TYPE1}, {"type2", CAVE_SYNCBIRDS_TYPE2},
    {"1", CAVE_SYNCBIRDS_TYPE1},     {"2", CAVE_SYNCBIRDS_TYPE2},
    {"y", CAVE_SYNCBIRDS_TYPE1},     {"n", CAVE_SYNCBIRDS_NONE},
    {nullptr, 0}};

const CAVE_TABLE_ENTRY projType_table[] = {
    {"wall", CAVE_WALL_PROJECTION}, {"hmd", CAVE_HMD_PROJECTION}, {nullptr, 0}};

namespace {

// Default devices of the simulator's keys, slot 0 first.
const char *const kDefaultSimControls[CAVE_NUM_SIM_CONTROLS] = {
    "HKEY", "ZEROKEY", "ONEKEY", "TWOKEY", "TKEY", "SKEY", "WKEY", "UKEY",
    "INSERTKEY", "DELKEY", "PAD8", "PAD2", "PAD4", "PAD6", "PAD5", "PADMINUS",
    "PADPLUSKEY", "FKEY", "LKEY", "BKEY", "RKEY", "DKEY", "CKEY"};

// Every wall slot's screen until post-processing replaces it: the front wall
// of a ten-foot cube with its origin on the floor at the centre.
const float kDefaultCorners[3][3] = {{-5, 0, -5}, {-5, 10, -5}, {5, 0, -5}};

void setIdentity(float matrix[3][3])
{
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            matrix[row][col] = row == col ? 1.0f : 0.0f;
}

// Gives one wall slot a usable state. It relies on the record having been cleared first, because
// it overwrites the Display and ViewportMask pointers without freeing what they held.
void setWallDefaults(CAVE_CONFIG_ST *record, int wall)
{
    CAVE_WALL_DISPLAY_ST &display = record->WallDisplay[wall];
    display.X = 0;
    display.Y = 0;
    display.Width = -1;
    display.Height = -1;
    // An empty string on the heap rather than a literal, because CAVEConfigFreeStrings passes this
    // pointer to free(). Code that replaces it must free the old string or it leaks.
    display.Display = static_cast<char *>(calloc(1, 1));
    record->WallEyes[wall] = CAVE_BOTH_EYES;
    for (int eye = 0; eye < 2; ++eye) {
        record->Projection[wall][eye].Type = CAVE_WALL_PROJECTION;
        // Three corners fix the rectangle: lower left (-5, 0), upper left (-5, 10) and lower right
        // (5, 0), all at z = -5, which imply the fourth at (5, 10, -5). Every slot gets them,
        // floor and ceiling included.
        memcpy(record->Projection[wall][eye].Corner, kDefaultCorners, sizeof kDefaultCorners);
        for (int &edge : record->Viewport[wall][eye])
            edge = -1;
        record->ViewportMask[wall][eye] = nullptr;
        record->Colormask[wall][eye] = 7;
    }
}

// Takes the pointer by reference so that the record's own field becomes null; freeing the same
// field again then does nothing.
void freeString(char *&text)
{
    free(text);
    text = nullptr;
}

// The array length is deduced from the field's type, so resizing an array in the record needs no
// change here. A plain pointer will not compile.
template <size_t N>
void freeStrings(char *(&texts)[N])
{
    for (char *&text : texts)
        freeString(text);
}

} // namespace

// Expects raw memory or a record whose strings were already released with CAVEConfigFreeStrings,
// since clearing drops the pointers without freeing them. Fields not assigned below stay zero or
// null.
void CAVEConfigSetDefaults(CAVE_CONFIG_ST *record)
{
    memset(record, 0, sizeof *record);

    // This is the termios constant, as in trackerbaud_table, not the number 19200.
    record->TrackerBaud = B19200;
    record->BirdsHemisphere = CAVE_HEMISPHERE_LOWER;
    record->BirdsTransmitter = 1;
    record->NumBirdsSensors = 2;
    record->BirdsSensors[0] = 2;
    record->BirdsSensors[1] = 3;
    // Half of the 10-foot width set below; Origin[1] stays 0, the floor. This agrees with
    // kDefaultCorners, where x runs from -5 to 5 and y from 0 to 10, so change these values
    // together.
    record->Origin[0] = 5.0f;
    record->Origin[2] = 5.0f;
    record->CAVEWidth = 10.0f;
    record->CAVEHeight = 10.0f;
    record->Units = CAVE_FEET;
    record->DisplayMode = CAVE_DISPLAY_MONO;
    record->StereoBuffer = 1;
    record->ControllerType = CAVE_CONTROLLER_MOUSE;

    for (int wall = 0; wall < CAVE_NUM_WALL_IDS; ++wall)
        setWallDefaults(record, wall);

    record->Simulator = 0;
    record->SimulatorJoystickControl = SPACEKEY;
    record->SimulatorNumWands = 1;
    record->CAVEScale = 1.0f;
    record->SimulatorView[CAVE_SIMVIEW_WIDTH] = 10.0f;
    record->SimulatorView[CAVE_SIMVIEW_HEIGHT] = 7.5f;
    record->SimulatorView[CAVE_SIMVIEW_DISTANCE] = 2.0f;
    record->NetworkUpdateInterval = 1.0f;
    record->NetworkTTL = 4;
    record->NetworkMaxUsers = 32;
    record->TrackerDaemonKey = 9800;
    record->ControllerDaemonKey = 9801;
    record->AppDistribution = -1;
    record->NetworkAppPort = -1;
    record->DefaultTrackerPosition[1] = 5.0f;

    // The rotations need an explicit identity: the zero matrix left by the memset would turn every
    // vector into zero.
    setIdentity(record->TransmitterRotation);
    setIdentity(record->HeadSensorRotation);
    setIdentity(record->WandSensorRotation);
    setIdentity(record->CAVERotation);

    // In feet, like the other default lengths: 0.2292 * 12 is about 2.75 inches.
    record->InterocularDistance = 0.2292f;
    record->ScramnetMemSize = 131072;
    record->ScramnetRegSize = 16;

    CAVEConfigSetDefaultSimControls(record);

    for (int &active : record->ActiveSensors)
        active = 1;
}

void CAVEConfigSetDefaultSimControls(CAVE_CONFIG_ST *record)
{
    // Slots and names are matched by position alone. If CAVE_NUM_SIM_CONTROLS grows without a new
    // name in the list, the extra slots hold null pointers that would be passed to CAVEDeviceCode.
    for (int slot = 0; slot < CAVE_NUM_SIM_CONTROLS; ++slot)
        record->SimulatorControls[slot] = CAVEDeviceCode(kDefaultSimControls[slot]);
}

// Overrides a record that is already filled in, so it has to run after the defaults and any
// configured values; a later CAVEConfigSetDefaults would undo it. Fields not named here, such as
// Origin and CAVERotation, keep their values.
void CAVEConfigSetSimulatorOptions(CAVE_CONFIG_ST *record)
{
    // Only the first entry of Walls changes; later entries are beyond
    // NumWalls and ignored.
    record->NumWalls = 1;
    record->Walls[0] = CAVE_SIMULATOR;
    record->WallDisplay[CAVE_SIMULATOR].Window = 1;
    record->TrackerType = CAVE_TRACKER_SIMULATOR;
    record->ControllerType = CAVE_CONTROLLER_SIMULATOR;
    // Offsets and rotations configured for real sensors are replaced by zero and identity, which
    // describe no correction at all.
    memset(record->TransmitterOffset, 0, sizeof record->TransmitterOffset);
    memset(record->HeadSensorOffset, 0, sizeof record->HeadSensorOffset);
    memset(record->WandSensorOffset, 0, sizeof record->WandSensorOffset);
    setIdentity(record->TransmitterRotation);
    setIdentity(record->HeadSensorRotation);
    setIdentity(record->WandSensorRotation);
    record->Calibration = 0;
    record->SerialTracking = 1;
    record->Distribution = CAVE_DISTRIB_NONE;
    record->AppDistribution = CAVE_DISTRIB_NONE;
}

// Releases the strings but leaves the other fields alone. The pointers become null, so a second
// call is harmless. Each string must come from malloc or its relatives, and a string field added
// to the record needs a line here.
void CAVEConfigFreeStrings(CAVE_CONFIG_ST *record)
{
    // Runs over all wall ids, not just the NumWalls in use, because setWallDefaults allocates a
    // Display string for each one.
    for (int wall = 0; wall < CAVE_NUM_WALL_IDS; ++wall) {
        freeString(record->WallDisplay[wall].Display);
        freeStrings(record->ViewportMask[wall]);
    }
    freeStrings(record->WallInitCommand);
    freeStrings(record->WallExitCommand);
    freeStrings(record->TrackerPort);
    freeStrings(record->ScramnetDevices);
    freeString(record->CalibrationFile);
    freeString(record->NetworkAddress);
    freeString(record->NetworkTCPServer);
    freeString(record->NetworkUDPHost);
    freeString(record->DistribTCPMaster);
    freeString(record->DistribUDPMaster);
}

// An unknown name gives 0, the same code as the "bogus" row, so callers cannot tell the two apart
// and never see a negative id.
int CAVEWallID(const char *name)
{
    int id = CAVEConfigGetStringID(name, wallname_table);
    return id < 0 ? 0 : id;
}

// The first matching row wins: of the three rows written with 14, "screen7" stands before "desk"
// and "immersadesk". The result is never null and points to constant text, so it must not be
// freed.
const char *CAVEWallName(int id)
{
    for (const CAVE_TABLE_ENTRY *row = wallname_table; row->Name; ++row)
        if (row->Code == id)
            return row->Name;
    return "bogus";
}

// Connections take consecutive ports from base upwards, so the last one must also fit in 65535.
// With 10 connections, for instance, 65526 would pass (the last port is 65535) and 65527 would
// not. The wide parameter lets any int be tested without the sum wrapping.
int CAVEDistribBasePortUsable(long long base)
{
    return base >= 1 && base + CAVE_DISTRIB_CONNECTIONS - 1 <= 65535;
}
