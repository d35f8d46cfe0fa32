// The printout of the configuration the framework runs with, on standard
// error: a brief form and a full form.  Codes are printed by their names in
// the value tables, flags as "y" or "n", lengths with the unit's name.
#include "cave/cave.config.h"
#include "cave/cave.util.h"
#include "cave/cave.root.h"

#include <algorithm>

namespace {

// The newline is part of the string, so a printer adds none of its own. Both forms print this row
// first and last.
const char kStars[] = "****************************************************************\n";
// Continuation rows of a matrix line start under the first value.
const char kMatrixIndent[] = "                                    ";

// Goes through the same table lookup as the other codes, so a Units value that is not in
// units_table prints as "bogus" after each length.
const char *unitName(const CAVE_CONFIG_ST *config)
{
    return CAVEDebugConfigKeyword(config->Units, units_table);
}

// Strings that no line has set are null; print them as glibc would, but
// without handing a null pointer to printf.
const char *text(const char *s)
{
    return s ? s : "(null)";
}

// Eye codes are compared for equality, not tested as bits. A value that is none of the three known
// codes therefore draws neither eye here nor in drawsRight, and printPerEye prints nothing for it.
bool drawsLeft(int eyes)
{
    return eyes == CAVE_LEFT_EYE || eyes == CAVE_BOTH_EYES;
}

bool drawsRight(int eyes)
{
    return eyes == CAVE_RIGHT_EYE || eyes == CAVE_BOTH_EYES;
}

// Bounds the loops over Walls, while the "Active walls" line prints NumWalls as it stands. With
// NumWalls at -1 the line shows -1 and no wall follows; a value above CAVE_MAX_WALLS lists only
// the first CAVE_MAX_WALLS entries.
int activeWallCount(const CAVE_CONFIG_ST *config)
{
    return std::clamp(config->NumWalls, 0, CAVE_MAX_WALLS);
}

// The wall line shared by both forms, without its newline.
void printWallHeader(const CAVE_CONFIG_ST *config, int wall)
{
    // The wall argument is an entry taken from config->Walls, not a position in that list. It
    // indexes WallDisplay and WallEyes directly and is not range checked here, so it must be a
    // valid wall number.
    const CAVE_WALL_DISPLAY_ST &display = config->WallDisplay[wall];
    // The plus signs are literal text, not printf flags: width 1024, height 768, X 0 and Y 0 print
    // as [1024x768+0+0], and an X of -5 prints as "+-5".
    CAVEFPrintf(stderr, "\t%s [%dx%d+%d+%d] \"%s\" %s eye(s)", CAVEWallName(wall), display.Width,
                display.Height, display.X, display.Y, text(display.Display),
                CAVEDebugConfigKeyword(config->WallEyes[wall], wallEyes_table));
}

// Prints one item per eye that the wall draws, with "/" between two.
template <typename PrintEye>
void printPerEye(int eyes, PrintEye printEye)
{
    // The callback receives 0 for the left eye and 1 for the right, which the callers use as the
    // second index of Viewport and Projection. Left always comes first, and the slash appears only
    // when both are printed, so a single item with no slash does not tell which eye it is; the
    // wall header does.
    if (drawsLeft(eyes))
        printEye(0);
    if (eyes == CAVE_BOTH_EYES)
        CAVEFPrintf(stderr, "/");
    if (drawsRight(eyes))
        printEye(1);
}

// Continues the line that printWallHeader left open, so it must be called straight after it. It
// breaks that line once and ends the second one itself.
void printWallDetails(const CAVE_CONFIG_ST *config, int wall)
{
    int eyes = config->WallEyes[wall];
    CAVEFPrintf(stderr, " viewport:");
    // Four values per eye, in two pairs. With 0, 1280, 0, 1024 for each eye and both eyes drawn,
    // the line reads "viewport:0,1280;0,1024/0,1280;0,1024".
    printPerEye(eyes, [&](int eye) {
        const int *v = config->Viewport[wall][eye];
        CAVEFPrintf(stderr, "%d,%d;%d,%d", v[0], v[1], v[2], v[3]);
    });
    char *const *masks = config->ViewportMask[wall];
    // Masks are chosen by which strings are set, not by the eyes the wall draws. The slash is
    // printed whenever either is set, so the side shows which one it is: "a/" is the first only,
    // "/b" the second only, "a/b" both. With neither set the whole item is left out, and a null
    // mask never reaches printf.
    if (masks[0] || masks[1]) {
        CAVEFPrintf(stderr, " masks:");
        if (masks[0])
            CAVEFPrintf(stderr, "%s/", masks[0]);
        else
            CAVEFPrintf(stderr, "/");
        if (masks[1])
            CAVEFPrintf(stderr, "%s", masks[1]);
    }
    // The label is taken from entry 0 alone, whichever eyes are drawn, and every type other than
    // CAVE_WALL_PROJECTION is shown as "hmd".
    bool isWall = config->Projection[wall][0].Type == CAVE_WALL_PROJECTION;
    CAVEFPrintf(stderr, "\n\t    %s, corners: ", isWall ? "wall" : "hmd");
    printPerEye(eyes, [&](int eye) {
        // Pointer to rows of three floats: c[0] to c[2] are three corners, each with three
        // coordinates.
        const float(*c)[3] = config->Projection[wall][eye].Corner;
        CAVEFPrintf(stderr, "(%.2f,%.2f,%.2f) (%.2f,%.2f,%.2f) (%.2f,%.2f,%.2f)", c[0][0], c[0][1], c[0][2],
                    c[1][0], c[1][1], c[1][2], c[2][0], c[2][1], c[2][2]);
    });
    CAVEFPrintf(stderr, "\n");
}

// The label must be as wide as kMatrixIndent, trailing space included, or the second and third
// rows will not line up under the first. Each row of m becomes one printed line.
void printMatrix(const char *label, const float m[3][3])
{
    CAVEFPrintf(stderr, "%s%.3f,%.3f,%.3f\n%s%.3f,%.3f,%.3f\n%s%.3f,%.3f,%.3f\n", label, m[0][0], m[0][1],
                m[0][2], kMatrixIndent, m[1][0], m[1][1], m[1][2], kMatrixIndent, m[2][0], m[2][1], m[2][2]);
}

// The label brings its own padding and trailing space; the unit name follows the third value and
// applies to all three.
void printOffset(const char *label, const float v[3], const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, "%s%.3f %.3f %.3f %s\n", label, v[0], v[1], v[2], unitName(config));
}

// Works by exclusion: any type not listed here counts as serial. A new tracker type that has no
// serial port must be added to the list, or the port and baud lines will be printed for it.
// CAVE_TRACKER_NONE would also pass, but printTracking filters it out before this is reached.
bool readsSerialPorts(int trackerType)
{
    return trackerType != CAVE_TRACKER_DAEMON && trackerType != CAVE_TRACKER_SIMULATOR &&
           trackerType != CAVE_TRACKER_SCRAMNET && trackerType != CAVE_TRACKER_SPACEBALL &&
           trackerType != CAVE_TRACKER_MOUSE;
}

void printSerialTracker(const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, " Tracker serial ports .............");
    // The list ends at the first null entry or at CAVE_CONFIG_LIST_SIZE, whichever comes first. A
    // completely filled list needs no terminator, and a port stored after a null gap is not shown.
    for (int i = 0; i < CAVE_CONFIG_LIST_SIZE && config->TrackerPort[i]; i++)
        CAVEFPrintf(stderr, " %s", config->TrackerPort[i]);
    CAVEFPrintf(stderr, "\n");
    // TrackerBaud is a code looked up in trackerbaud_table, not printed as a number.
    CAVEFPrintf(stderr, " Tracker Baud Rate ................ %s\n",
                CAVEDebugConfigKeyword(config->TrackerBaud, trackerbaud_table));
}

void printBirds(const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, " Sync birds ....................... %s\n",
                CAVEDebugConfigKeyword(config->SyncBirds, syncbirds_table));
    CAVEFPrintf(stderr, " Filter birds ..................... %s\n", CAVEDebugConfigBoolean(config->FilterBirds));
    CAVEFPrintf(stderr, " Filter birds parameter ........... %d\n", config->FilterBirdsParameter);
    CAVEFPrintf(stderr, " Birds Hemisphere ................. %s\n",
                CAVEDebugConfigKeyword(config->BirdsHemisphere, birdsHemisphere_table));
    CAVEFPrintf(stderr, " Birds Transmitter ................ %d\n", config->BirdsTransmitter);
    CAVEFPrintf(stderr, " Birds Sensors ....................");
    // This list has an explicit count instead of a terminator, so the count is clamped before it
    // is used as an index limit. A count of -1 becomes 0 and leaves just the label on the row.
    int count = std::clamp(config->NumBirdsSensors, 0, CAVE_CONFIG_LIST_SIZE);
    for (int i = 0; i < count; i++)
        CAVEFPrintf(stderr, " %d", config->BirdsSensors[i]);
    CAVEFPrintf(stderr, "\n");
}

// Everything about the tracker, printed when this node reads one.
void printTrackerBlock(const CAVE_CONFIG_ST *config)
{
    int type = config->TrackerType;
    CAVEFPrintf(stderr, " Tracker type ..................... %s\n", CAVEDebugConfigKeyword(type, trackertype_table));
    // These tests are independent, not a chain. CAVE_TRACKER_BIRDS is not excluded by
    // readsSerialPorts, so it gets the serial lines and then its own block.
    if (readsSerialPorts(type))
        printSerialTracker(config);
    if (type == CAVE_TRACKER_BIRDS)
        printBirds(config);
    if (type == CAVE_TRACKER_DAEMON)
        CAVEFPrintf(stderr, " Tracker Daemon Key ............... %d\n", config->TrackerDaemonKey);
    if (type == CAVE_TRACKER_SIMULATOR)
        CAVEFPrintf(stderr, " Number of simulator wands ........ %d\n", config->SimulatorNumWands);
    CAVEFPrintf(stderr, " Use calibration .................. %s\n", CAVEDebugConfigBoolean(config->Calibration));
    if (config->Calibration)
        CAVEFPrintf(stderr, " Calibration file ................. %s\n", text(config->CalibrationFile));
    printOffset(" Transmitter offset ............... ", config->TransmitterOffset, config);
    printMatrix(" Transmitter orientation matrix ... ", config->TransmitterRotation);
    printOffset(" Wand sensor offset ............... ", config->WandSensorOffset, config);
    printMatrix(" Wand sensor orientation matrix ... ", config->WandSensorRotation);
    printOffset(" Head sensor offset ............... ", config->HeadSensorOffset, config);
    printMatrix(" Head sensor orientation matrix ... ", config->HeadSensorRotation);
    CAVEFPrintf(stderr, " Active sensors  ..................");
    // ActiveSensors holds one flag per sensor number, so the index is printed and not the value:
    // flags set at 0 and 2 give " 0 2". All slots are visited because gaps are allowed.
    for (int i = 0; i < CAVE_CONFIG_LIST_SIZE; i++)
        if (config->ActiveSensors[i])
            CAVEFPrintf(stderr, " %d", i);
    CAVEFPrintf(stderr, "\n");
}

void printRoom(const CAVE_CONFIG_ST *config)
{
    const char *unit = unitName(config);
    CAVEFPrintf(stderr, " CAVE width ....................... %.2f %s\n", config->CAVEWidth, unit);
    CAVEFPrintf(stderr, " CAVE height ...................... %.2f %s\n", config->CAVEHeight, unit);
    CAVEFPrintf(stderr, " CAVE origin ...................... %.2f %.2f %.2f %s\n", config->Origin[0],
                config->Origin[1], config->Origin[2], unit);
    CAVEFPrintf(stderr, " Display mode ..................... %s\n",
                CAVEDebugConfigKeyword(config->DisplayMode, displaymode_table));
    CAVEFPrintf(stderr, " Stereo buffer .................... %s\n", CAVEDebugConfigBoolean(config->StereoBuffer));
    CAVEFPrintf(stderr, " Interocular distance ............. %.3f %s\n", config->InterocularDistance, unit);
    printOffset(" CAVE translation ................. ", config->CAVETranslation, config);
    printMatrix(" CAVE rotation matrix ............. ", config->CAVERotation);
    CAVEFPrintf(stderr, " CAVE scale ....................... %.3f\n", config->CAVEScale);
    CAVEFPrintf(stderr, " Hide cursor ...................... %s\n", CAVEDebugConfigBoolean(config->HideCursor));
}

// Tracking and TrackerType are tested separately. Tracking on with a real tracker prints the full
// block; tracking off with a real tracker prints nothing about it; type CAVE_TRACKER_NONE prints
// the default position and orientation whether tracking is on or off.
void printTracking(const CAVE_CONFIG_ST *config)
{
    if (config->Tracking)
        CAVEFPrintf(stderr, " Serialized tracking .............. %s\n",
                    CAVEDebugConfigBoolean(config->SerialTracking));
    if (config->Tracking && config->TrackerType != CAVE_TRACKER_NONE)
        printTrackerBlock(config);
    if (config->TrackerType == CAVE_TRACKER_NONE) {
        const float *p = config->DefaultTrackerPosition;
        const float *o = config->DefaultTrackerOrientation;
        CAVEFPrintf(stderr, " Default tracker position ......... (%.3f,%.3f,%.3f) %s\n", p[0], p[1], p[2],
                    unitName(config));
        // Angles are labelled in degrees whatever the configured length unit is.
        CAVEFPrintf(stderr, " Default tracker orientation ...... (%.3f,%.3f,%.3f) degrees\n", o[0], o[1], o[2]);
    }
    // A controller is reported only while Tracking is on, but it does not depend on the tracker
    // type, so it can appear together with the default position lines.
    if (config->Tracking && config->ControllerType != CAVE_CONTROLLER_NONE) {
        CAVEFPrintf(stderr, " Controller type .................. %s\n",
                    CAVEDebugConfigKeyword(config->ControllerType, controller_table));
        if (config->ControllerType == CAVE_CONTROLLER_DAEMON)
            CAVEFPrintf(stderr, " Controller Daemon Key ............ %d\n", config->ControllerDaemonKey);
    }
}

void printSimulator(const CAVE_CONFIG_ST *config)
{
    const float *view = config->SimulatorView;
    // The view and the command port are printed even when the simulator flag is "n".
    CAVEFPrintf(stderr, " Simulator ........................ %s\n", CAVEDebugConfigBoolean(config->Simulator));
    CAVEFPrintf(stderr, " Simulator view ................... %.3fx%.3f, %.3f %s\n", view[CAVE_SIMVIEW_WIDTH],
                view[CAVE_SIMVIEW_HEIGHT], view[CAVE_SIMVIEW_DISTANCE], unitName(config));
    CAVEFPrintf(stderr, " Simulator command port ........... %d\n", config->SimulatorCommandPort);
}

void printNetwork(const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, " Network .......................... %s\n",
                CAVEDebugConfigKeyword(config->Network, network_table));
    // Without a network the remaining settings are skipped, so only the name line appears.
    if (config->Network == CAVE_NET_NONE)
        return;
    CAVEFPrintf(stderr, " Network port ..................... %d\n", config->NetworkPort);
    CAVEFPrintf(stderr, " Network application port ......... %d\n", config->NetworkAppPort);
    CAVEFPrintf(stderr, " Network address .................. %s\n", text(config->NetworkAddress));
    CAVEFPrintf(stderr, " Network update interval .......... %f seconds\n", config->NetworkUpdateInterval);
    CAVEFPrintf(stderr, " Network TTL ...................... %d\n", config->NetworkTTL);
    CAVEFPrintf(stderr, " Network max users ................ %d\n", config->NetworkMaxUsers);
    CAVEFPrintf(stderr, " Network CPU hog .................. %s\n", CAVEDebugConfigBoolean(config->NetworkCPUHog));
    // The peer is shown only for the transport in use; any other network kind prints neither line.
    if (config->Network == CAVE_NET_TCP)
        CAVEFPrintf(stderr, " Network TCP server ............... %s\n", text(config->NetworkTCPServer));
    if (config->Network == CAVE_NET_UDP)
        CAVEFPrintf(stderr, " Network UDP host ................. %s\n", text(config->NetworkUDPHost));
}

// Joins the two distribution channels so that a transport used by both has its master and port
// printed once.
bool eitherDistribution(const CAVE_CONFIG_ST *config, int transport)
{
    return config->Distribution == transport || config->AppDistribution == transport;
}

void printDistribution(const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, " Distribution ..................... %s\n",
                CAVEDebugConfigKeyword(config->Distribution, distribution_table));
    CAVEFPrintf(stderr, " App Distribution ................. %s\n",
                CAVEDebugConfigKeyword(config->AppDistribution, distribution_table));
    // Example: Distribution on TCP and AppDistribution on UDP prints the node lines and both
    // master and port pairs. With both set to CAVE_DISTRIB_NONE, only the two names and the gang
    // swap line remain.
    if (config->Distribution != CAVE_DISTRIB_NONE || config->AppDistribution != CAVE_DISTRIB_NONE) {
        CAVEFPrintf(stderr, " # of nodes ....................... %d\n", config->DistribNodes);
        CAVEFPrintf(stderr, " Distributed ID ................... %d\n", config->DistribID);
        CAVEFPrintf(stderr, " Distribution CPU hog ............. %s\n",
                    CAVEDebugConfigBoolean(config->DistribCPUHog));
    }
    if (eitherDistribution(config, CAVE_DISTRIB_TCP)) {
        CAVEFPrintf(stderr, " TCP master ....................... %s\n", text(config->DistribTCPMaster));
        CAVEFPrintf(stderr, " TCP port ......................... %d\n", config->DistribTCPPort);
    }
    if (eitherDistribution(config, CAVE_DISTRIB_UDP)) {
        CAVEFPrintf(stderr, " UDP master ....................... %s\n", text(config->DistribUDPMaster));
        CAVEFPrintf(stderr, " UDP port ......................... %d\n", config->DistribUDPPort);
    }
    CAVEFPrintf(stderr, " Gang swap ........................ %s\n", CAVEDebugConfigBoolean(config->GangSwap));
}

void printScramnet(const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, " Scramnet ......................... %s\n", CAVEDebugConfigBoolean(config->Scramnet));
    // The simulated key and the hardware settings exclude each other: with the flag off, the key
    // is the last line printed.
    if (!config->Scramnet) {
        CAVEFPrintf(stderr, " Sim Scramnet Key ................. %d\n", config->SimScramnetKey);
        return;
    }
    CAVEFPrintf(stderr, " Scramnet devices ................. %s %s\n", text(config->ScramnetDevices[0]),
                text(config->ScramnetDevices[1]));
    // The %x conversion takes an unsigned int, hence the casts on these values.
    CAVEFPrintf(stderr, " Scramnet memory size ............. 0x%x\n", static_cast<unsigned>(config->ScramnetMemSize));
    CAVEFPrintf(stderr, " Scramnet memory base ............. 0x%x\n", static_cast<unsigned>(config->ScramnetMemBase));
    CAVEFPrintf(stderr, " Scramnet register size ........... 0x%x\n", static_cast<unsigned>(config->ScramnetRegSize));
    CAVEFPrintf(stderr, " Scramnet register base ........... 0x%x\n", static_cast<unsigned>(config->ScramnetRegBase));
    CAVEFPrintf(stderr, " Scramnet prefix .................. 0x%x\n", static_cast<unsigned>(config->ScramnetPrefix));
}

} // namespace

// Linear search that returns the first match, so if two entries share a code the earlier name is
// printed. The table must end with an entry whose Name is null, since nothing else stops the loop.
// The result points into the table or to a literal, and the caller must not free it.
const char *CAVEDebugConfigKeyword(int code, const CAVE_TABLE_ENTRY *table)
{
    for (; table->Name; table++)
        if (table->Code == code)
            return table->Name;
    // An unknown code yields a visible word instead of null, so callers can pass the result
    // straight to %s.
    return "bogus";
}

// Any nonzero value counts as set, not just 1.
const char *CAVEDebugConfigBoolean(int flag)
{
    return flag ? "y" : "n";
}

// The labels here are padded one column wider than those of the full form, so lines copied from
// one to the other need their dots adjusted.
void CAVEPrintConfigurationBrief(const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, "%s", kStars);
    CAVEFPrintf(stderr, "CAVE Configuration (brief):\n");
    CAVEFPrintf(stderr, " Active walls ...................... %d\n", config->NumWalls);
    // Walls gives the order of printing: with entries 2 and 0, wall 2 is listed before wall 0. The
    // header leaves its line open, so the newline is added here.
    for (int i = 0; i < activeWallCount(config); i++) {
        printWallHeader(config, config->Walls[i]);
        CAVEFPrintf(stderr, "\n");
    }
    CAVEFPrintf(stderr, " Display mode ...................... %s\n",
                CAVEDebugConfigKeyword(config->DisplayMode, displaymode_table));
    // Only the node with distributed ID 0 shows the tracker and controller here. The full form
    // decides by the Tracking flag instead.
    if (config->DistribID == 0) {
        CAVEFPrintf(stderr, " Tracker type ...................... %s\n",
                    CAVEDebugConfigKeyword(config->TrackerType, trackertype_table));
        CAVEFPrintf(stderr, " Controller type ................... %s\n",
                    CAVEDebugConfigKeyword(config->ControllerType, controller_table));
    }
    CAVEFPrintf(stderr, " Network ........................... %s\n",
                CAVEDebugConfigKeyword(config->Network, network_table));
    CAVEFPrintf(stderr, " Distribution ...................... %s\n",
                CAVEDebugConfigKeyword(config->Distribution, distribution_table));
    CAVEFPrintf(stderr, " App Distribution .................. %s\n",
                CAVEDebugConfigKeyword(config->AppDistribution, distribution_table));
    CAVEFPrintf(stderr, " Scramnet .......................... %s\n", CAVEDebugConfigBoolean(config->Scramnet));
    CAVEFPrintf(stderr, "%s", kStars);
}

// Each section helper ends its last line, so sections can be added or moved without joining rows.
// The exception is the wall header, which relies on printWallDetails to finish its line.
void CAVEPrintConfiguration(const CAVE_CONFIG_ST *config)
{
    CAVEFPrintf(stderr, "%s", kStars);
    CAVEFPrintf(stderr, "CAVE Configuration (full):\n");
    CAVEFPrintf(stderr, " Active walls ..................... %d\n", config->NumWalls);
    for (int i = 0; i < activeWallCount(config); i++) {
        printWallHeader(config, config->Walls[i]);
        printWallDetails(config, config->Walls[i]);
    }
    printRoom(config);
    printTracking(config);
    printSimulator(config);
    printNetwork(config);
    CAVEFPrintf(stderr, " CPU locking ...................... %s\n", CAVEDebugConfigBoolean(config->CPULock));
    CAVEFPrintf(stderr, " CAVE units ....................... %s\n", unitName(config));
    printDistribution(config);
    printScramnet(config);
    CAVEFPrintf(stderr, "%s", kStars);
}
