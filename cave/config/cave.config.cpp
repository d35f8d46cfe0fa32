// The configuration record: its defaults, the value tables that turn
// configuration words into codes, and the simulator options.
#include "cave/cave.config.h"
#include "cave/cave.util.h"
#include "cave/cave.root.h"

#include <cstdlib>
#include <cstring>

float CAVENear = 0.1f;
float CAVEFar = 100.0f;

// Where several words share a code, the first row names it, so the row order
// of every table is part of its meaning.
const CAVE_TABLE_ENTRY wallname_table[] = {
    {"front", 1},     {"left", 4},        {"right", 3},       {"floor", 2},
    {"back", 6},      {"ceiling", 5},     {"simulator", 15},  {"simulator1", 16},
    {"simulator2", 17},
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

const CAVE_TABLE_ENTRY trackertype_table[] = {
    {"none", 0},       {"birds", 67},     {"bird", 67}, {"ascension", 67},
    {"logitech", 68},  {"mouse", 69},     {"simulator", 70},
    {"spaceball", 71}, {"spacepad", 75},  {"boom", 72}, {"daemon", 73},
    {"scramnet", 74},  {nullptr, 0}};

// Codes are the terminal speed constants of the rates (B19200 and so on).
const CAVE_TABLE_ENTRY trackerbaud_table[] = {
    {"19200", 14}, {"9600", 13},  {"4800", 12},    {"2400", 11},
    {"1200", 9},   {"38400", 15}, {"57600", 4097}, {nullptr, 0}};

const CAVE_TABLE_ENTRY displaymode_table[] = {
    {"mono", 57}, {"stereo", 58}, {"stereo96", 58}, {nullptr, 0}};

const CAVE_TABLE_ENTRY controller_table[] = {
    {"none", 0},      {"mouse", 59},  {"pc", 60},     {"simulator", 61},
    {"logitech", 62}, {"custom", 63}, {"daemon", 64}, {"scramnet", 65},
    {nullptr, 0}};

const CAVE_TABLE_ENTRY units_table[] = {
    {"feet", 86},        {"foot", 86},       {"ft", 86},     {"english", 86},
    {"inches", 88},      {"inch", 88},       {"in", 88},     {"meters", 87},
    {"meter", 87},       {"m", 87},          {"metric", 87}, {"centimeters", 89},
    {"centimeter", 89},  {"cm", 89},         {"millimeters", 90},
    {"millimeter", 90},  {"mm", 90},         {nullptr, 0}};

const CAVE_TABLE_ENTRY CAVEunitlabel_table[] = {
    {"feet", 86},        {"foot", 86},       {"ft", 86},     {"inches", 88},
    {"inch", 88},        {"in", 88},         {"meters", 87}, {"meter", 87},
    {"m", 87},           {"centimeters", 89}, {"centimeter", 89}, {"cm", 89},
    {"millimeters", 90}, {"millimeter", 90}, {"mm", 90},     {nullptr, 0}};

const CAVE_TABLE_ENTRY birdsHemisphere_table[] = {
    {"front", 76}, {"left", 77},  {"right", 78}, {"aft", 79},
    {"back", 79},  {"upper", 80}, {"lower", 81}, {nullptr, 0}};

const CAVE_TABLE_ENTRY distribution_table[] = {
    {"none", 0},  {"n", 0},       {"tcp", 99}, {"tcpip", 99},
    {"udp", 117}, {"udpip", 117}, {"scramnet", 98}, {nullptr, 0}};

const CAVE_TABLE_ENTRY wallEyes_table[] = {
    {"left", 3}, {"right", 4}, {"both", 91}, {"*", 91}, {nullptr, 0}};

const CAVE_TABLE_ENTRY network_table[] = {
    {"mcast", 100}, {"y", 100},     {"tcp", 101}, {"tcpip", 101},
    {"udp", 102},   {"udpip", 102}, {"none", 0},  {"n", 0},
    {nullptr, 0}};

const CAVE_TABLE_ENTRY syncbirds_table[] = {
    {"type1", 82}, {"type2", 83}, {"1", 82}, {"2", 83},
    {"y", 82},     {"n", 0},      {nullptr, 0}};

const CAVE_TABLE_ENTRY projType_table[] = {
    {"wall", 108}, {"hmd", 109}, {nullptr, 0}};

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

void setWallDefaults(CAVE_CONFIG_ST *record, int wall)
{
    CAVE_WALL_DISPLAY_ST &display = record->WallDisplay[wall];
    display.X = 0;
    display.Y = 0;
    display.Width = -1;
    display.Height = -1;
    display.Display = static_cast<char *>(calloc(1, 1));
    record->WallEyes[wall] = CAVE_BOTH_EYES;
    for (int eye = 0; eye < 2; ++eye) {
        record->Projection[wall][eye].Type = CAVE_WALL_PROJECTION;
        memcpy(record->Projection[wall][eye].Corner, kDefaultCorners, sizeof kDefaultCorners);
        for (int &edge : record->Viewport[wall][eye])
            edge = -1;
        record->ViewportMask[wall][eye] = nullptr;
        record->Colormask[wall][eye] = 7;
    }
}

void freeString(char *&text)
{
    free(text);
    text = nullptr;
}

template <size_t N>
void freeStrings(char *(&texts)[N])
{
    for (char *&text : texts)
        freeString(text);
}

} // namespace

void CAVEConfigSetDefaults(CAVE_CONFIG_ST *record)
{
    memset(record, 0, sizeof *record);

    record->TrackerBaud = 14;
    record->BirdsHemisphere = 81;
    record->BirdsTransmitter = 1;
    record->NumBirdsSensors = 2;
    record->BirdsSensors[0] = 2;
    record->BirdsSensors[1] = 3;
    record->Origin[0] = 5.0f;
    record->Origin[2] = 5.0f;
    record->CAVEWidth = 10.0f;
    record->CAVEHeight = 10.0f;
    record->Units = CAVE_FEET;
    record->DisplayMode = 57;
    record->StereoBuffer = 1;
    record->ControllerType = 59;

    for (int wall = 0; wall < CAVE_NUM_WALL_IDS; ++wall)
        setWallDefaults(record, wall);

    record->Simulator = 0;
    record->SimulatorJoystickControl = 47;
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

    setIdentity(record->TransmitterRotation);
    setIdentity(record->HeadSensorRotation);
    setIdentity(record->WandSensorRotation);
    setIdentity(record->CAVERotation);

    record->InterocularDistance = 0.2292f;
    record->ScramnetMemSize = 131072;
    record->ScramnetRegSize = 16;

    CAVEConfigSetDefaultSimControls(record);

    for (int &active : record->ActiveSensors)
        active = 1;
}

void CAVEConfigSetDefaultSimControls(CAVE_CONFIG_ST *record)
{
    for (int slot = 0; slot < CAVE_NUM_SIM_CONTROLS; ++slot)
        record->SimulatorControls[slot] = CAVEDeviceCode(kDefaultSimControls[slot]);
}

void CAVEConfigSetSimulatorOptions(CAVE_CONFIG_ST *record)
{
    // Only the first entry of Walls changes; later entries are beyond
    // NumWalls and ignored.
    record->NumWalls = 1;
    record->Walls[0] = CAVE_SIMULATOR;
    record->WallDisplay[CAVE_SIMULATOR].Window = 1;
    record->TrackerType = 70;
    record->ControllerType = 61;
    memset(record->TransmitterOffset, 0, sizeof record->TransmitterOffset);
    memset(record->HeadSensorOffset, 0, sizeof record->HeadSensorOffset);
    memset(record->WandSensorOffset, 0, sizeof record->WandSensorOffset);
    setIdentity(record->TransmitterRotation);
    setIdentity(record->HeadSensorRotation);
    setIdentity(record->WandSensorRotation);
    record->Calibration = 0;
    record->SerialTracking = 1;
    record->Distribution = 0;
    record->AppDistribution = 0;
}

void CAVEConfigFreeStrings(CAVE_CONFIG_ST *record)
{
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

int CAVEWallID(const char *name)
{
    int id = CAVEConfigGetStringID(name, wallname_table);
    return id < 0 ? 0 : id;
}

const char *CAVEWallName(int id)
{
    for (const CAVE_TABLE_ENTRY *row = wallname_table; row->Name; ++row)
        if (row->Code == id)
            return row->Name;
    return "bogus";
}

int CAVEDistribBasePortUsable(long long base)
{
    return base >= 1 && base + CAVE_DISTRIB_CONNECTIONS - 1 <= 65535;
}
