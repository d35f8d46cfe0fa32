// Configuration keywords: the keyword table, the readers of the argument
// kinds (flags, integers, numbers, lengths with units, table words, strings,
// rotations, matrices) and the parsers of the keywords with arguments of
// their own shape.  Lines never stop configuration, except an unknown wall in
// "walls".
#include "cave/cave.config.h"
#include "cave/cave.util.h"
#include "cave/cave.root.h"
#include "cave/cave.vector.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// The newline counts as a separator, so the last word of a line comes out without the line's
// ending.
const char *const kSeparators = " \t\n";

// A word as looked up in a table: at most CAVE_CONFIG_WORD_MAX characters,
// longer words are cut.
struct LookupWord {
    // The extra byte holds the terminator of a word cut at the full length.
    char text[CAVE_CONFIG_WORD_MAX + 1];
};

// Copies the first word and leaves the source text as it was, unlike NextToken, which writes a
// terminator into it. Null or blank text gives an empty word, so callers can test the first
// character.
LookupWord firstWord(const char *text)
{
    LookupWord word{};
    if (!text)
        return word;
    text += strspn(text, kSeparators);
    size_t length = strcspn(text, kSeparators);
    if (length > CAVE_CONFIG_WORD_MAX)
        length = CAVE_CONFIG_WORD_MAX;
    memcpy(word.text, text, length);
    word.text[length] = '\0';
    return word;
}

// Returns the code of the first row whose name matches in any case. The scan relies on the closing
// row with a null Name; -1 tells callers that no row matched, so a table used here cannot give -1
// a meaning of its own.
int tableCode(const CAVE_TABLE_ENTRY *table, const char *word)
{
    for (const CAVE_TABLE_ENTRY *row = table; row->Name; ++row)
        if (strcasecmp(row->Name, word) == 0)
            return row->Code;
    return -1;
}

// Silent at the default debug level of 1. A "verboseconfig" line raises the level, so the warnings
// appear for the lines handled after it.
void warnUnrecognized(const char *word)
{
    if (CAVEDebugConfig >= 2)
        CAVEFPrintf(stderr, "CAVE WARNING: Unrecognized config string: \"%s\"\n", word);
}

// Device code of a word, -1 when the device table has no such name.
int deviceCode(const char *word)
{
    // The temporary word lives until the end of this full expression, so its text stays valid
    // throughout the call. Keeping the pointer for later use would not be possible.
    return CAVEDeviceCode(firstWord(word).text);
}

// Device code for the simulator's keys: unknown names are no device (0).
int simulatorDevice(const char *word)
{
    int code = deviceCode(word);
    if (code >= 0)
        return code;
    // The caller still gets a valid "no device" code, so a misspelt key takes up its position and
    // the controls after it do not shift.
    warnUnrecognized(firstWord(word).text);
    return 0;
}

// Device code for a controller list: unknown names are reported and become
// no device (0), keeping their place in the list.
int controllerDevice(const char *word, const char *list)
{
    int code = deviceCode(word);
    if (code >= 0)
        return code;
    // Printed at any debug level, unlike the simulator's warning, which waits for level 2.
    CAVEFPrintf(stderr, "CAVE WARNING: Unknown device name \"%s\" in %s\n", word, list);
    return 0;
}

// Saturates instead of wrapping: 3000000000 becomes INT_MAX, where a plain cast could turn it into
// a negative number.
int clampToInt(long long value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Leading decimal digits of a word (with an optional sign), 0 without any;
// values beyond the int range are clamped.
int parseDecimal(const char *word)
{
    if (!word)
        return 0;
    // strtoll itself stops at the limits of long long, so even a very long row of digits arrives
    // here as a large value and is clamped. Reading ends at the first character that is no digit:
    // "12ab" gives 12.
    return clampToInt(strtoll(word, nullptr, 10));
}

// Hexadecimal after "0x": keys and masks may use all 32 bits, so the value
// keeps its 32-bit pattern; larger values are clamped to 0xffffffff.
int parseHex(const char *word)
{
    // The caller has already matched "0x", so skipping two characters stays inside the word.
    unsigned long long value = strtoull(word + 2, nullptr, 16);
    if (value > UINT32_MAX)
        value = UINT32_MAX;
    // Going through the 32-bit types keeps the bits rather than the value: "0x1234" gives 4660,
    // and "0xffffffff" gives -1. Clamping to INT_MAX instead would destroy keys and masks that use
    // the top bit.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Converting a finite double beyond the float range is undefined, so such a
// value becomes the largest float of its sign.
float toFloat(double value)
{
    // Infinity and NaN skip this branch and convert as they are; a finite 1e300 becomes FLT_MAX.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
        return value > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(value);
}

// The factor turns a length in the given unit into feet, the unit in which lengths enter the
// record: 3 metres become 3 * 3.28084 = 9.84252. Codes not listed count as feet.
double feetPerUnit(int unit)
{
    switch (unit) {
    case CAVE_METERS: return 3.28084;
    case CAVE_INCHES: return 1.0 / 12.0;
    case CAVE_CENTIMETERS: return 0.0328084;
    case CAVE_MILLIMETERS: return 0.00328084;
    default: return 1.0;
    }
}

// Reads the optional unit word after one or more lengths; a missing or
// unknown word means feet.
double unitFactor(char **cursor)
{
    // The word is consumed even when it turns out to be no unit, so the cursor stands behind it in
    // either case. Call this after the last number of a group, not between numbers.
    char *unit = NextToken(cursor);
    if (!unit)
        return 1.0;
    int code = CAVEConfigGetStringID(unit, CAVEunitlabel_table);
    return code < 0 ? 1.0 : feetPerUnit(code);
}

// Replaces an owned string of the record.
void storeString(char *&slot, char *text)
{
    // The slot takes ownership of the new text and gives up the old one, so the slot must hold
    // null or heap memory, and the new text must be heap memory that no other slot owns. Passing
    // the slot's own pointer back in would leave it freed.
    free(slot);
    slot = text;
}

// Words point into the line being parsed, so a string that must outlive the line needs its own
// copy. Null passes through and stands for "no string" in the record.
char *copyOrNull(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// Removes one newline at most and leaves empty text alone; the length test keeps the index from
// going below zero.
void removeFinalNewline(char *text)
{
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
}

// The rest of a line as an owned copy, without its final newline.
char *restOfLine(char *cursor)
{
    // A null cursor becomes an empty copy, so the newline step has a text to work on. Blanks are
    // kept: NextToken steps past a single separator, so a second blank before a command stays at
    // its front.
    char *copy = strdup(cursor ? cursor : "");
    removeFinalNewline(copy);
    return copy;
}

// Reads a wall word for a per-wall parser.  Returns the wall id, or 0 when the
// word is missing (quietly) or unknown (with the parser's error).
int readWall(char **cursor, const char *parser)
{
    // Moves the caller's cursor past the wall word, so what remains is the parser's own arguments.
    // Since 0 means "no wall", callers must leave on 0 before they use the id as an index.
    char *word = NextToken(cursor);
    if (!word)
        return 0;
    int wall = CAVEWallID(word);
    if (wall == 0)
        CAVEFPrintf(stderr, "CAVE ERROR (%s): unknown wall \"%s\"\n", parser, word);
    return wall;
}

// Which eye entries (left, right) an eye word selects.
struct EyeSelection {
    // The word points into the line text and is valid only while that text is.
    const char *word; // null when the line had no eye word
    int code;         // its code in wallEyes_table, -1 when unknown
    bool left, right;
};

EyeSelection readEyes(char **cursor)
{
    char *word = NextToken(cursor);
    // Starts with no eye selected, so a line without an eye word stores nothing through
    // forSelectedEyes.
    EyeSelection eyes{word, -1, false, false};
    if (!word)
        return eyes;
    eyes.code = CAVEConfigGetStringID(word, wallEyes_table);
    // The word for both eyes sets both flags. An unknown word has code -1, matches neither test
    // and selects nothing; a parser that wants to report it has to look at the code.
    eyes.left = eyes.code == CAVE_LEFT_EYE || eyes.code == CAVE_BOTH_EYES;
    eyes.right = eyes.code == CAVE_RIGHT_EYE || eyes.code == CAVE_BOTH_EYES;
    return eyes;
}

// Calls store with entry 0 for the left eye and 1 for the right. With both selected it runs twice,
// so a store that hands over ownership must make a new copy on each call.
template <typename Store>
void forSelectedEyes(const EyeSelection &eyes, Store store)
{
    if (eyes.left)
        store(0);
    if (eyes.right)
        store(1);
}

void setProjection(CAVE_PROJECTION_DATA_ST &block, int type, const float corners[9])
{
    block.Type = type;
    // The size comes from the destination because an array parameter is only a pointer, so sizeof
    // on corners would give the size of that pointer.
    memcpy(block.Corner, corners, sizeof block.Corner);
}

// ---- Readers of one argument kind into one record field -----------------

void readFlag(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    *static_cast<int *>(field) = CAVEConfigGetFlag(&argument);
}

// The field arrives as an untyped pointer, so the compiler cannot check the pairing: a table row
// may combine this reader only with an int field. The same holds for the other readers and the
// type each one casts to.
void readInt(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    *static_cast<int *>(field) = CAVEConfigGetInt(&argument);
}

// Keeps the low 16 bits instead of clamping, so "0x12345" is stored as 0x2345 and -1 as 0xffff.
// The field must be an unsigned short; an int reader would write past it.
void readLow16Bits(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    *static_cast<unsigned short *>(field) =
        static_cast<unsigned short>(CAVEConfigGetInt(&argument) & 0xffff);
}

// Takes no unit word, which suits plain factors and times. A missing number stores 0.
void readNumber(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    *static_cast<float *>(field) = toFloat(CAVEConfigGetFloat(&argument));
}

// Reads three plain numbers without a unit, as angles need; numbers missing at the end of the line
// become 0.
void readNumbers3(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    float *values = static_cast<float *>(field);
    for (int i = 0; i < 3; ++i)
        values[i] = toFloat(CAVEConfigGetFloat(&argument));
}

// The value is stored in feet whatever unit the line used.
void readLength(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    *static_cast<float *>(field) = CAVEConfigGetMeasure(&argument);
}

// One unit word at the end applies to all three numbers, as in "1 2 3 meters", and the field must
// have room for three floats.
void readLengths3(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    CAVEConfigGetMeasureVector(&argument, static_cast<float *>(field), 3);
}

// A missing or unknown word stores -1 and so replaces the value the field had before; the line is
// not simply ignored.
void readTableWord(char *argument, void *field, const CAVE_TABLE_ENTRY *table)
{
    *static_cast<int *>(field) = CAVEConfigGetStringID(argument, table);
}

void readDevice(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    // A missing word stores 0, no device, without the warning that an unknown name can draw.
    char *word = NextToken(&argument);
    *static_cast<int *>(field) = word ? simulatorDevice(word) : 0;
}

void readString(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    // The field has to be a char pointer owned by the record, since its old string is freed here.
    // A line without a word leaves null.
    storeString(*static_cast<char **>(field), CAVEConfigGetString(&argument));
}

void readRotation(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    // The text gives an axis and an angle, but the record holds a matrix, so the four numbers live
    // only in this local array.
    float rotation[4];
    CAVEConfigGetRotation(&argument, rotation);
    CAVEConfigGetMatrixFromRotation(rotation, static_cast<float(*)[3]>(field));
}

void readMatrix(char *argument, void *field, const CAVE_TABLE_ENTRY *)
{
    // The nine numbers go straight into the matrix, which is why this form shares its field with
    // the axis and angle form: whichever line comes last decides.
    CAVEConfigGetRotationMatrix(&argument, static_cast<float(*)[3]>(field));
}

// ---- Keywords with a parser of their own --------------------------------

void parseTrackerPorts(char *text, CAVE_CONFIG_ST *record)
{
    // The count is tested before a word is taken, so no store goes past the last slot; further
    // words are dropped without a message. Clearing the slots after the last word keeps ports of
    // an earlier, longer line from surviving.
    int count = 0;
    for (char *word; count < CAVE_CONFIG_LIST_SIZE && (word = NextToken(&text)); ++count)
        storeString(record->TrackerPort[count], strdup(word));
    // The list ends with a null slot when it has room for one.
    for (int slot = count; slot < CAVE_CONFIG_LIST_SIZE; ++slot)
        storeString(record->TrackerPort[slot], nullptr);
}

// The base port of a cluster transport, which its connections use with the
// ports above it.  A value that takes one of them outside the ports is
// refused with a message, and the line is ignored: a port wrapped into
// sixteen bits would reach another program.
void readClusterBasePort(char *text, const char *keyword, int *field)
{
    long long base = CAVEConfigGetInt(&text); // clamped to int: a larger value is refused as such
    // With the span of four ports given in the header, 65532 is the highest base that passes, as
    // it uses 65532 to 65535; 65533 would need port 65536. On refusal the field keeps its previous
    // value.
    if (CAVEDistribBasePortUsable(base)) {
        *field = static_cast<int>(base);
        return;
    }
    // The base is a long long, so adding the number of connections cannot overflow even when the
    // value was clamped to INT_MAX.
    CAVEFPrintf(stderr, "CAVE ERROR: %s %lld refused: the cluster's connections use ports %lld to %lld, and a port is "
                        "1 to 65535\n", keyword, base, base, base + CAVE_DISTRIB_CONNECTIONS - 1);
}

void parseDistribTCPPort(char *text, CAVE_CONFIG_ST *record)
{
    readClusterBasePort(text, "DistribTCPPort", &record->DistribTCPPort);
}

void parseDistribUDPPort(char *text, CAVE_CONFIG_ST *record)
{
    readClusterBasePort(text, "DistribUDPPort", &record->DistribUDPPort);
}

void parseHeadVerticalDistance(char *text, CAVE_CONFIG_ST *record)
{
    // Writes just the middle entry of the offset, with its sign turned: a distance of 0.5 feet is
    // stored as -0.5. The other entries stay, so this line and a full "headsensoroffset" line
    // affect each other in the order they come.
    record->HeadSensorOffset[1] = -CAVEConfigGetMeasure(&text);
}

void parseHeadFrontDistance(char *text, CAVE_CONFIG_ST *record)
{
    // Sets the third entry with its sign as written, unlike the vertical distance.
    record->HeadSensorOffset[2] = CAVEConfigGetMeasure(&text);
}

void parseSimulator(char *text, CAVE_CONFIG_ST *record)
{
    // A line with no argument switches the simulator on, since a missing flag word counts as yes.
    record->Simulator = CAVEConfigGetFlag(&text);
    // The options are applied at once, so lines that come later can still change fields they set.
    // Switching the simulator off later clears the flag alone and does not take the options back.
    if (record->Simulator)
        CAVEConfigSetSimulatorOptions(record);
}

void parseSimulatorView(char *text, CAVE_CONFIG_ST *record)
{
    // The numbers are read into a local array because the record's order is set by the index
    // constants, which need not match the order on the line.
    float size[3]; // width, height, distance as written
    CAVEConfigGetMeasureVector(&text, size, 3);
    record->SimulatorView[CAVE_SIMVIEW_WIDTH] = size[0];
    record->SimulatorView[CAVE_SIMVIEW_HEIGHT] = size[1];
    record->SimulatorView[CAVE_SIMVIEW_DISTANCE] = size[2];
}

void parseNetworkUpdateRate(char *text, CAVE_CONFIG_ST *record)
{
    // Turns updates per second into seconds between updates: a rate of 20 is stored as 0.05. A
    // negative rate becomes an interval of -1. Rates from 0 to 0.0001 get 10000, which is 1 /
    // 0.0001, so a zero rate does not divide by zero and the interval has an upper bound.
    double rate = CAVEConfigGetFloat(&text);
    if (rate < 0)
        record->NetworkUpdateInterval = -1.0f;
    else if (rate > 0.0001)
        record->NetworkUpdateInterval = toFloat(1.0 / rate);
    else
        record->NetworkUpdateInterval = 10000.0f;
}

void parseScramnetDevices(char *text, CAVE_CONFIG_ST *record)
{
    // Walks over all slots, not just the words present, so slots without a word are freed and set
    // to null.
    for (char *&device : record->ScramnetDevices)
        storeString(device, CAVEConfigGetString(&text));
}

void parseVerboseConfig(char *text, CAVE_CONFIG_ST *)
{
    // Changes the global debug level rather than the record, and thus affects the lines that
    // follow. Even "n" leaves level 2, which is above the default of 1 and enough for the warnings
    // about unknown words.
    CAVEDebugConfig = CAVEConfigGetFlag(&text) ? 3 : 2;
}

void parseExec(char *text, CAVE_CONFIG_ST *)
{
    // The text goes to the shell whole, without being split into words, and configuration waits
    // until the command has ended. Only a failure to run it at all is reported; the command's own
    // exit status is ignored.
    if (system(text) == -1)
        CAVEPerror("system");
}

void parseSetenv(char *text, CAVE_CONFIG_ST *)
{
    CAVEConfigSetenv(text);
}

// Tries a configuration file name as given, then (for a relative name) under
// HOME and under the framework's "etc/" directory.
void parseCaveConfig(char *text, CAVE_CONFIG_ST *record)
{
    char *name = NextToken(&text);
    if (!name)
        return;
    // A file counts as loaded once it could be opened, so the search ends at the first place that
    // has it, even if lines inside it are wrong.
    if (CAVELoadConfigurationFile(name, record))
        return;
    // An absolute name has one possible place, so the other directories are skipped. With
    // HOME=/home/user, "site.conf" is tried as written, then as /home/user/site.conf, then under
    // the etc directory.
    if (name[0] != '/') {
        const char *home = getenv("HOME");
        if (home && CAVELoadConfigurationFile((std::string(home) + "/" + name).c_str(), record))
            return;
        char *etc = CAVEFullPathName("etc/");
        // The result is kept in a variable so that the allocated directory name is freed before
        // either way out.
        bool loaded = etc && CAVELoadConfigurationFile((std::string(etc) + name).c_str(), record);
        free(etc);
        if (loaded)
            return;
    }
    CAVEFPrintf(stderr, "CAVE WARNING (CAVEConfigProcessOption): couldn't load \"%s\"\n", name);
}

// Fills the display record from a "walldisplay" display word.
void setDisplay(CAVE_WALL_DISPLAY_ST &display, const char *word)
{
    char assignment[256];
    // Builds a complete NAME=value text. A leading "-" gives an empty one, a number picks a screen
    // of the local display, so "1" gives "DISPLAY=:0.1", and other words are used as they stand,
    // so "host:0" gives "DISPLAY=host:0". snprintf cuts a text that does not fit the buffer.
    if (word[0] == '-')
        assignment[0] = '\0';
    else if (isdigit(static_cast<unsigned char>(word[0])))
        snprintf(assignment, sizeof assignment, "DISPLAY=:0.%d", parseDecimal(word));
    else
        snprintf(assignment, sizeof assignment, "DISPLAY=%s", word);
    // The buffer is local, so the record needs its own copy.
    storeString(display.Display, strdup(assignment));
}

// Reads "WIDTHxHEIGHT+X+Y" (lower-cased first); parsing stops at the first
// part that does not match, and the parts not read keep their values.
void readGeometry(CAVE_WALL_DISPLAY_ST &display, char *geometry)
{
    // Lower-casing lets "800X600" match the 'x' separator below.
    CAVEstrlower(geometry);
    // The two arrays run in parallel: entry i of the second is the character expected before part
    // i. The first part has none, and its entry is never compared.
    int *parts[4] = {&display.Width, &display.Height, &display.X, &display.Y};
    const char separators[4] = {'\0', 'x', '+', '+'};
    const char *p = geometry;
    for (int i = 0; i < 4; ++i) {
        // The end of the text matches no separator, so the function returns here before the
        // pointer, by then past the terminator, is read again. For "800x600" that happens at the
        // third part, and X and Y keep the caller's values.
        if (i > 0 && *p++ != separators[i])
            return;
        char *end;
        // strtoll accepts a sign of its own, so "800x600+-5+0" puts the window at X = -5.
        long long value = strtoll(p, &end, 10);
        // No digits were read, so the part is left alone instead of being set to 0.
        if (end == p)
            return;
        *parts[i] = clampToInt(value);
        p = end;
    }
}

// Keyword codes; aliases share one.
enum KeywordCode {
    // Zero is reserved for "no keyword", which lets callers use a code as a truth value. The other
    // codes follow from their position, so inserting one renumbers those after it.
    kNotAKeyword = 0,
    kWalls, kWallDisplay, kWallEyes, kWallInitCommand, kWallExitCommand, kViewport,
    kViewportMask, kColormask, kProjectionData, kProjectionCorners, kDisplayMode,
    kStereoBuffer, kHideCursor,
    kUnits, kCaveWidth, kCaveHeight, kOrigin, kInterocularDistance, kCaveScale,
    kCaveRotate, kCaveRotationMatrix, kCaveTranslate,
    kTrackerType, kTrackerPort, kTrackerBaud, kSerialTracking, kActiveSensors,
    kSyncBirds, kFilterBirds, kFilterBirdsParameter, kBirdsHemisphere, kBirdsSensors,
    kBirdsTransmitter, kCalibration, kCalibrationFile, kTransmitterOffset,
    kTransmitterRotation, kTransmitterRotationMatrix, kHeadSensorOffset,
    kHeadVerticalDistance, kHeadFrontDistance, kHeadSensorRotation,
    kHeadSensorRotationMatrix, kWandSensorOffset, kWandSensorRotation,
    kWandSensorRotationMatrix, kTrackerDaemonKey, kDefaultTrackerPosition,
    kDefaultTrackerOrientation, kTracking,
    kController, kControllerButtons, kControllerValuators, kControllerDaemonKey,
    kSimulator, kSimulatorControls, kSimulatorCommandPort, kSimulatorView,
    kSimulatorJoystickControl, kSimulatorNumWands,
    kNetwork, kNetworkPort, kNetworkAppPort, kNetworkAddress, kNetworkUpdateInterval,
    kNetworkUpdateRate, kNetworkTTL, kNetworkMaxUsers, kNetworkCPUHog,
    kNetworkTCPServer, kNetworkUDPHost,
    kDistribution, kAppDistribution, kDistribNodes, kDistribID, kDistribTCPMaster,
    kDistribTCPPort, kDistribUDPMaster, kDistribUDPPort, kDistribCPUHog, kGangSwap,
    kScramnet, kScramnetDevices, kScramnetMemSize, kScramnetMemBase, kScramnetRegSize,
    kScramnetRegBase, kScramnetPrefix, kSimScramnetKey,
    kCaveConfig, kCPULock, kVerboseConfig, kExec, kSetenv,
};

using ReadFn = void (*)(char *, void *, const CAVE_TABLE_ENTRY *);
using ParseFn = void (*)(char *, CAVE_CONFIG_ST *);

// Builds a row that is handled by a reader. Parse stays null, and the offset says where in the
// record the reader writes. Being constexpr, it lets the table be built at compile time.
constexpr CAVE_CONFIG_KEYWORD reads(const char *name, int code, ReadFn read, size_t offset,
                                    const CAVE_TABLE_ENTRY *table = nullptr)
{
    return {name, code, read, offset, table, nullptr};
}

// Builds a row for a parser that gets the whole record; offset and value table are unused then.
constexpr CAVE_CONFIG_KEYWORD parses(const char *name, int code, ParseFn parse)
{
    return {name, code, nullptr, 0, nullptr, parse};
}

} // namespace

// Gives a field's byte offset, which is later added to the start of whichever record is being
// filled. The row's reader must match the type of the field named here.
#define FIELD(name) offsetof(CAVE_CONFIG_ST, name)

// Rows that share a code must have the same action, because CAVEConfigProcessOption runs the first
// row with that code, whichever alias was written. That is why "caverotationmatrix" has a code of
// its own although it fills the same field as "caverotate". The closing row with a null Name ends
// both searches.
const CAVE_CONFIG_KEYWORD config_keyword[] = {
    // Walls and displays.
    parses("walls", kWalls, CAVEConfigGetWalls),
    parses("wall", kWalls, CAVEConfigGetWalls),
    parses("walldisplay", kWallDisplay, CAVEConfigGetWallDisplay),
    parses("walleyes", kWallEyes, CAVEConfigGetWallEyes),
    parses("walleye", kWallEyes, CAVEConfigGetWallEyes),
    parses("wallinitcommand", kWallInitCommand, CAVEConfigGetInitCommand),
    parses("wallexitcommand", kWallExitCommand, CAVEConfigGetExitCommand),
    parses("viewport", kViewport, CAVEConfigGetViewport),
    parses("viewportmask", kViewportMask, CAVEConfigGetViewportMask),
    parses("colormask", kColormask, CAVEConfigGetColormask),
    parses("projectiondata", kProjectionData, CAVEConfigGetProjectionData),
    parses("projectioncorners", kProjectionCorners, CAVEConfigGetProjectionCorners),
    reads("displaymode", kDisplayMode, readTableWord, FIELD(DisplayMode), displaymode_table),
    reads("stereobuffer", kStereoBuffer, readFlag, FIELD(StereoBuffer)),
    reads("hidecursor", kHideCursor, readFlag, FIELD(HideCursor)),
    // Room geometry.
    reads("units", kUnits, readTableWord, FIELD(Units), units_table),
    reads("cavewidth", kCaveWidth, readLength, FIELD(CAVEWidth)),
    reads("caveheight", kCaveHeight, readLength, FIELD(CAVEHeight)),
    reads("origin", kOrigin, readLengths3, FIELD(Origin)),
    reads("interoculardistance", kInterocularDistance, readLength, FIELD(InterocularDistance)),
    reads("cavescale", kCaveScale, readNumber, FIELD(CAVEScale)),
    reads("caverotate", kCaveRotate, readRotation, FIELD(CAVERotation)),
    reads("caverotation", kCaveRotate, readRotation, FIELD(CAVERotation)),
    reads("caverotationmatrix", kCaveRotationMatrix, readMatrix, FIELD(CAVERotation)),
    reads("cavetranslate", kCaveTranslate, readLengths3, FIELD(CAVETranslation)),
    reads("cavetranslation", kCaveTranslate, readLengths3, FIELD(CAVETranslation)),
    // Tracking.
    reads("trackertype", kTrackerType, readTableWord, FIELD(TrackerType), trackertype_table),
    parses("trackerport", kTrackerPort, parseTrackerPorts),
    reads("trackerbaud", kTrackerBaud, readTableWord, FIELD(TrackerBaud), trackerbaud_table),
    reads("trackerbaudrate", kTrackerBaud, readTableWord, FIELD(TrackerBaud), trackerbaud_table),
    reads("serialtracking", kSerialTracking, readFlag, FIELD(SerialTracking)),
    parses("activesensors", kActiveSensors, CAVEConfigGetActiveSensors),
    reads("syncbirds", kSyncBirds, readTableWord, FIELD(SyncBirds), syncbirds_table),
    reads("filterbirds", kFilterBirds, readFlag, FIELD(FilterBirds)),
    reads("filterbirdsparameter", kFilterBirdsParameter, readInt, FIELD(FilterBirdsParameter)),
    reads("birdshemisphere", kBirdsHemisphere, readTableWord, FIELD(BirdsHemisphere),
          birdsHemisphere_table),
    parses("birdssensors", kBirdsSensors, CAVEConfigGetBirdsSensors),
    parses("birdsensors", kBirdsSensors, CAVEConfigGetBirdsSensors),
    reads("birdstransmitter", kBirdsTransmitter, readInt, FIELD(BirdsTransmitter)),
    reads("birdtransmitter", kBirdsTransmitter, readInt, FIELD(BirdsTransmitter)),
    reads("calibration", kCalibration, readFlag, FIELD(Calibration)),
    reads("calibrationfile", kCalibrationFile, readString, FIELD(CalibrationFile)),
    reads("transmitterposition", kTransmitterOffset, readLengths3, FIELD(TransmitterOffset)),
    reads("transmitteroffset", kTransmitterOffset, readLengths3, FIELD(TransmitterOffset)),
    reads("transmitterrotation", kTransmitterRotation, readRotation, FIELD(TransmitterRotation)),
    reads("transmitterrotationmatrix", kTransmitterRotationMatrix, readMatrix,
          FIELD(TransmitterRotation)),
    reads("headsensoroffset", kHeadSensorOffset, readLengths3, FIELD(HeadSensorOffset)),
    parses("headverticaldistance", kHeadVerticalDistance, parseHeadVerticalDistance),
    parses("headfrontdistance", kHeadFrontDistance, parseHeadFrontDistance),
    reads("headsensorrotation", kHeadSensorRotation, readRotation, FIELD(HeadSensorRotation)),
    reads("headsensorrotationmatrix", kHeadSensorRotationMatrix, readMatrix,
          FIELD(HeadSensorRotation)),
    reads("wandsensoroffset", kWandSensorOffset, readLengths3, FIELD(WandSensorOffset)),
    reads("wandsensorrotation", kWandSensorRotation, readRotation, FIELD(WandSensorRotation)),
    reads("wandsensorrotationmatrix", kWandSensorRotationMatrix, readMatrix,
          FIELD(WandSensorRotation)),
    reads("trackdkey", kTrackerDaemonKey, readInt, FIELD(TrackerDaemonKey)),
    reads("trackerdaemonkey", kTrackerDaemonKey, readInt, FIELD(TrackerDaemonKey)),
    reads("defaulttrackerposition", kDefaultTrackerPosition, readLengths3,
          FIELD(DefaultTrackerPosition)),
    reads("defaulttrackerorientation", kDefaultTrackerOrientation, readNumbers3,
          FIELD(DefaultTrackerOrientation)),
    {"tracking", kTracking, nullptr, 0, nullptr, nullptr}, // accepted, but does nothing
    // Controller.
    reads("wand", kController, readTableWord, FIELD(ControllerType), controller_table),
    reads("controller", kController, readTableWord, FIELD(ControllerType), controller_table),
    reads("controllertype", kController, readTableWord, FIELD(ControllerType), controller_table),
    parses("wandbuttons", kControllerButtons, CAVEConfigGetControllerButtons),
    parses("controllerbuttons", kControllerButtons, CAVEConfigGetControllerButtons),
    parses("wandvaluators", kControllerValuators, CAVEConfigGetControllerValuators),
    parses("controllervaluators", kControllerValuators, CAVEConfigGetControllerValuators),
    reads("controllerdaemonkey", kControllerDaemonKey, readInt, FIELD(ControllerDaemonKey)),
    // Simulator.
    parses("simulator", kSimulator, parseSimulator),
    parses("simulatorcontrols", kSimulatorControls, CAVEConfigGetSimulatorControls),
    reads("simulatorcommandport", kSimulatorCommandPort, readInt, FIELD(SimulatorCommandPort)),
    parses("simulatorview", kSimulatorView, parseSimulatorView),
    reads("simulatorjoystickcontrol", kSimulatorJoystickControl, readDevice,
          FIELD(SimulatorJoystickControl)),
    reads("simjoystickcontrol", kSimulatorJoystickControl, readDevice,
          FIELD(SimulatorJoystickControl)),
    reads("simulatornumwands", kSimulatorNumWands, readInt, FIELD(SimulatorNumWands)),
    // Networked users.
    reads("network", kNetwork, readTableWord, FIELD(Network), network_table),
    reads("networkport", kNetworkPort, readInt, FIELD(NetworkPort)),
    reads("networkappport", kNetworkAppPort, readInt, FIELD(NetworkAppPort)),
    reads("networkapplicationport", kNetworkAppPort, readInt, FIELD(NetworkAppPort)),
    reads("networkaddress", kNetworkAddress, readString, FIELD(NetworkAddress)),
    reads("networkupdateinterval", kNetworkUpdateInterval, readNumber,
          FIELD(NetworkUpdateInterval)),
    parses("networkupdaterate", kNetworkUpdateRate, parseNetworkUpdateRate),
    reads("networkttl", kNetworkTTL, readInt, FIELD(NetworkTTL)),
    reads("networkmaxusers", kNetworkMaxUsers, readInt, FIELD(NetworkMaxUsers)),
    reads("networkcpuhog", kNetworkCPUHog, readFlag, FIELD(NetworkCPUHog)),
    reads("networktcpserver", kNetworkTCPServer, readString, FIELD(NetworkTCPServer)),
    reads("networkudpserver", kNetworkUDPHost, readString, FIELD(NetworkUDPHost)),
    reads("networkudphost", kNetworkUDPHost, readString, FIELD(NetworkUDPHost)),
    // Cluster distribution.
    reads("distribution", kDistribution, readTableWord, FIELD(Distribution), distribution_table),
    reads("distrib", kDistribution, readTableWord, FIELD(Distribution), distribution_table),
    reads("appdistribution", kAppDistribution, readTableWord, FIELD(AppDistribution),
          distribution_table),
    reads("appdistrib", kAppDistribution, readTableWord, FIELD(AppDistribution),
          distribution_table),
    reads("distribnodes", kDistribNodes, readInt, FIELD(DistribNodes)),
    reads("distributionnodes", kDistribNodes, readInt, FIELD(DistribNodes)),
    reads("distribid", kDistribID, readInt, FIELD(DistribID)),
    reads("distributionid", kDistribID, readInt, FIELD(DistribID)),
    reads("distributiontcpmaster", kDistribTCPMaster, readString, FIELD(DistribTCPMaster)),
    reads("distribtcpmaster", kDistribTCPMaster, readString, FIELD(DistribTCPMaster)),
    parses("distributiontcpport", kDistribTCPPort, parseDistribTCPPort),
    parses("distribtcpport", kDistribTCPPort, parseDistribTCPPort),
    reads("distributionudpmaster", kDistribUDPMaster, readString, FIELD(DistribUDPMaster)),
    reads("distribudpmaster", kDistribUDPMaster, readString, FIELD(DistribUDPMaster)),
    parses("distributionudpport", kDistribUDPPort, parseDistribUDPPort),
    parses("distribudpport", kDistribUDPPort, parseDistribUDPPort),
    reads("distributioncpuhog", kDistribCPUHog, readFlag, FIELD(DistribCPUHog)),
    reads("distribcpuhog", kDistribCPUHog, readFlag, FIELD(DistribCPUHog)),
    reads("gangswap", kGangSwap, readFlag, FIELD(GangSwap)),
    // Reflective memory.
    reads("scramnet", kScramnet, readFlag, FIELD(Scramnet)),
    parses("scramnetdevices", kScramnetDevices, parseScramnetDevices),
    reads("scramnetmemsize", kScramnetMemSize, readInt, FIELD(ScramnetMemSize)),
    reads("scramnetmembase", kScramnetMemBase, readInt, FIELD(ScramnetMemBase)),
    reads("scramnetregsize", kScramnetRegSize, readInt, FIELD(ScramnetRegSize)),
    reads("scramnetregbase", kScramnetRegBase, readInt, FIELD(ScramnetRegBase)),
    reads("scramnetprefix", kScramnetPrefix, readLow16Bits, FIELD(ScramnetPrefix)),
    reads("simscramkey", kSimScramnetKey, readInt, FIELD(SimScramnetKey)),
    reads("simscramnetkey", kSimScramnetKey, readInt, FIELD(SimScramnetKey)),
    // Process and environment.
    parses("caveconfig", kCaveConfig, parseCaveConfig),
    reads("cpulock", kCPULock, readFlag, FIELD(CPULock)),
    parses("verboseconfig", kVerboseConfig, parseVerboseConfig),
    parses("exec", kExec, parseExec),
    parses("putenv", kSetenv, parseSetenv),
    parses("setenv", kSetenv, parseSetenv),
    {nullptr, kNotAKeyword, nullptr, 0, nullptr, nullptr},
};

#undef FIELD

// Compares the whole word with each name in turn, so abbreviations do not match. Aliases return
// the same code, and the caller passes that code on to CAVEConfigProcessOption.
int CAVEConfigParseKeyword(const char *word)
{
    if (!word)
        return kNotAKeyword;
    for (const CAVE_CONFIG_KEYWORD *row = config_keyword; row->Name; ++row)
        if (strcasecmp(row->Name, word) == 0)
            return row->Code;
    return kNotAKeyword;
}

void CAVEConfigProcessOption(const char *keyword, int code, char *argument,
                             CAVE_CONFIG_ST *record)
{
    // Parsers take a char pointer they may write through, so a missing argument is replaced by an
    // empty array on the stack rather than by a string literal.
    char noArgument[] = "";
    if (!argument)
        argument = noArgument;
    for (const CAVE_CONFIG_KEYWORD *row = config_keyword; row->Name; ++row) {
        // The row is chosen by code alone; the keyword text serves only for the warning at the
        // end.
        if (row->Code != code)
            continue;
        if (row->Read) {
            // The offset counts bytes, hence the cast to char pointer before the addition. The
            // reader casts the result back to the type of the field.
            row->Read(argument, reinterpret_cast<char *>(record) + row->Offset, row->Table);
            return;
        }
        if (row->Parse) {
            row->Parse(argument, record);
            return;
        }
        break; // a keyword without action, such as "tracking"
    }
    // Reached by codes that have no row and by rows that have no action.
    if (CAVEDebugConfig >= 2)
        CAVEFPrintf(stderr, "CAVE WARNING: unknown configuration keyword \"%s\"\n",
                    keyword ? keyword : "");
}

// ---- Word readers --------------------------------------------------------

char *NextToken(char **cursor)
{
    // Splits text in place: for " 12 feet\n" the first call returns "12" and leaves the cursor at
    // "feet\n", the second returns "feet", the third null. The words point into the caller's text,
    // so they must be copied if they are to outlive it, and the text must be writable.
    if (!cursor || !*cursor)
        return nullptr;
    char *word = *cursor + strspn(*cursor, kSeparators);
    // The cursor is left on the terminator, so further calls keep returning null.
    if (*word == '\0') {
        *cursor = word;
        return nullptr;
    }
    char *end = word + strcspn(word, kSeparators);
    // Steps past the separator that was overwritten, but not past the end of the text; otherwise
    // the next call would read beyond it.
    if (*end != '\0')
        *end++ = '\0';
    *cursor = end;
    return word;
}

int CAVEConfigGetStringID(const char *text, const CAVE_TABLE_ENTRY *table)
{
    // Works on a copy, so the text is not split and the caller's position does not move. Only the
    // first word counts, which lets table readers pass the whole argument.
    LookupWord word = firstWord(text);
    // A missing word returns -1 without a warning, while an unknown one is reported at debug level
    // 2.
    if (word.text[0] == '\0')
        return -1;
    int code = tableCode(table, word.text);
    if (code < 0)
        warnUnrecognized(word.text);
    return code;
}

int CAVEConfigGetFlag(char **cursor)
{
    char *word = NextToken(cursor);
    // Only the first letter matters, and only "n" in either case means 0. A missing word counts as
    // yes, so a bare keyword switches its flag on; "0" and "off" give 1 as well.
    return !(word && (word[0] == 'n' || word[0] == 'N'));
}

int CAVEConfigGetInt(char **cursor)
{
    char *word = NextToken(cursor);
    if (!word)
        return 0;
    // Only a lower-case "0x" announces hexadecimal.
    if (word[0] == '0' && word[1] == 'x')
        return parseHex(word);
    // Base 10 is fixed, so leading zeros do not mean octal: "010" gives 10, while "0x10" takes the
    // branch above and gives 16.
    return parseDecimal(word);
}

double CAVEConfigGetFloat(char **cursor)
{
    char *word = NextToken(cursor);
    // Text that does not start with a number gives 0, just as a missing word does, so callers
    // cannot tell the two from a written 0.
    return word ? strtod(word, nullptr) : 0.0;
}

char *CAVEConfigGetString(char **cursor)
{
    // The caller owns the returned copy; null means that the line had no further word.
    return copyOrNull(NextToken(cursor));
}

float CAVEConfigGetMeasure(char **cursor)
{
    // The number needs a statement of its own because the unit is read from the same cursor;
    // within one expression the order of the two calls would not be fixed. "12 inches" gives 12 *
    // 1/12, one foot.
    double value = CAVEConfigGetFloat(cursor);
    return toFloat(value * unitFactor(cursor));
}

void CAVEConfigGetMeasureVector(char **cursor, float *values, int n)
{
    // The line must hold all n numbers before its unit. With "1 2 meters" and n of 3, "meters" is
    // read as the third number, 0, and no unit is left, so 1 and 2 count as feet.
    for (int i = 0; i < n; ++i)
        values[i] = toFloat(CAVEConfigGetFloat(cursor));
    CAVEConfigScaleVector(values, n, static_cast<float>(unitFactor(cursor)));
}

void CAVEConfigScaleVector(float *values, int n, float factor)
{
    for (int i = 0; i < n; ++i)
        values[i] *= factor;
}

void CAVEConfigGetRotation(char **cursor, float rotation[4])
{
    // The first three numbers are the axis, the fourth the angle in degrees: "0 1 0 90" gives the
    // axis 0 1 0 and about 1.5708 radians.
    for (int i = 0; i < 3; ++i)
        rotation[i] = toFloat(CAVEConfigGetFloat(cursor));
    rotation[3] = toFloat(CAVEConfigGetFloat(cursor) * CAVE_RADIANS_PER_DEGREE);
}

void CAVEConfigGetMatrixFromRotation(const float rotation[4], float matrix[3][3])
{
    // Dividing by the length makes the axis a unit vector, which the formula below needs, so "0 0
    // 2 90" gives the same matrix as "0 0 1 90".
    float length = sqrtf(CAVEVectorDot(rotation, rotation));
    // An axis of length 0 has no direction and would divide by zero. The identity is stored
    // instead, so the caller's matrix is filled on this path too; a line without numbers ends up
    // here.
    if (length == 0.0f) {
        CAVEFPrintf(stderr,
                    "CAVE ERROR (CAVEConfigGetMatrixFromRotation): Rotation axis has length 0\n");
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                matrix[row][col] = row == col ? 1.0f : 0.0f;
        return;
    }
    float x = rotation[0] / length, y = rotation[1] / length, z = rotation[2] / length;
    float c = cosf(rotation[3]), s = sinf(rotation[3]), t = 1.0f - c;
    // The signs of the s terms fit row vectors multiplied from the left. For the z axis and 90
    // degrees, c is 0 and s and t are 1, so row 0 becomes 0 1 0 and the x axis turns into the y
    // axis. Column vectors would need the transpose.
    matrix[0][0] = t * x * x + c;
    matrix[0][1] = t * x * y + s * z;
    matrix[0][2] = t * x * z - s * y;
    matrix[1][0] = t * x * y - s * z;
    matrix[1][1] = t * y * y + c;
    matrix[1][2] = t * y * z + s * x;
    matrix[2][0] = t * x * z + s * y;
    matrix[2][1] = t * y * z - s * x;
    matrix[2][2] = t * z * z + c;
}

void CAVEConfigGetRotationMatrix(char **cursor, float matrix[3][3])
{
    // Fills row by row in the order of the line; missing numbers become 0.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            matrix[row][col] = toFloat(CAVEConfigGetFloat(cursor));
}

// ---- Per-keyword parsers -------------------------------------------------

void CAVEConfigGetWalls(char *text, CAVE_CONFIG_ST *record)
{
    // Clears the list first, so a second "walls" line replaces the earlier one instead of adding
    // to it.
    memset(record->Walls, 0, sizeof record->Walls);
    int count = 0;
    // The loop has no step of its own because "*" and repeated walls take no slot; the count grows
    // only when a wall is stored. The count is tested first, so words after the last free slot are
    // not read.
    for (char *word; count < CAVE_MAX_WALLS && (word = NextToken(&text));) {
        if (strcmp(word, "*") == 0)
            continue;
        word[strcspn(word, ":")] = '\0'; // "front:0" names the front wall
        int wall = CAVEWallID(word);
        if (wall == 0) {
            CAVEFPrintf(stderr, "CAVE ERROR (CAVEConfigGetWalls): unknown wall \"%s\"\n", word);
            CAVETerminate(1);
            // Keeps wall id 0 out of the list should CAVETerminate come back.
            return;
        }
        // Each wall may appear once, so "front front:1" gives a single entry: the part after the
        // colon is already gone when the ids are compared.
        bool listed = false;
        for (int i = 0; i < count; ++i)
            listed = listed || record->Walls[i] == wall;
        if (!listed)
            record->Walls[count++] = wall;
    }
    record->NumWalls = count;
}

void CAVEConfigGetWallDisplay(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetWallDisplay");
    if (wall == 0)
        return;
    CAVE_WALL_DISPLAY_ST &display = record->WallDisplay[wall];
    // The window data is reset before the rest is read, so a short line does not inherit the size
    // or position of an earlier one. The display text is not reset: a line with just a wall name
    // keeps it.
    display.Window = 0;
    display.X = 0;
    display.Y = 0;
    display.Width = -1;
    display.Height = -1;
    char *word = NextToken(&text);
    if (!word)
        return;
    setDisplay(display, word);
    char *geometry = NextToken(&text);
    if (!geometry)
        return;
    // The word "window" comes before an optional geometry. Without one, the size stays at -1.
    if (strcasecmp(geometry, "window") == 0) {
        display.Window = 1;
        geometry = NextToken(&text);
        if (!geometry)
            return;
        // These values stand in for the parts that the geometry leaves out: "window 800" gives 800
        // by 512, as reading stops where the 'x' is missing.
        display.Width = 512;
        display.Height = 512;
    }
    readGeometry(display, geometry);
}

void CAVEConfigGetWallEyes(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetWallEyes");
    if (wall == 0)
        return;
    EyeSelection eyes = readEyes(&text);
    // Without an eye word the setting stays as it was, but an unknown word stores -1.
    if (eyes.word)
        record->WallEyes[wall] = eyes.code;
}

void CAVEConfigGetInitCommand(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetInitCommand");
    // The cursor already stands behind the wall word, so the remaining text, blanks included, is
    // the command. If nothing follows, an empty string is stored, not null.
    if (wall != 0)
        storeString(record->WallInitCommand[wall], restOfLine(text));
}

void CAVEConfigGetExitCommand(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetExitCommand");
    if (wall != 0)
        storeString(record->WallExitCommand[wall], restOfLine(text));
}

void CAVEConfigGetViewport(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetViewport");
    if (wall == 0)
        return;
    // The eye word cannot be left out: it is taken before the numbers, so the first number would
    // be read in its place.
    EyeSelection eyes = readEyes(&text);
    int edges[4];
    for (int &edge : edges)
        edge = CAVEConfigGetInt(&text);
    // The four numbers are stored in the order of the line, missing ones as 0. A missing or
    // unknown eye word selects no entry, and the line then changes nothing.
    forSelectedEyes(eyes, [&](int eye) {
        memcpy(record->Viewport[wall][eye], edges, sizeof edges);
    });
}

void CAVEConfigGetViewportMask(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetViewportMask");
    if (wall == 0)
        return;
    EyeSelection eyes = readEyes(&text);
    const char *name = NextToken(&text);
    forSelectedEyes(eyes, [&](int eye) {
        // Each eye gets a separate copy, since each slot frees its own string later; one shared
        // copy would be freed twice. A line without a name clears the selected eyes to null.
        storeString(record->ViewportMask[wall][eye], copyOrNull(name));
    });
}

void CAVEConfigGetColormask(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetColormask");
    if (wall == 0)
        return;
    EyeSelection eyes = readEyes(&text);
    const char *letters = NextToken(&text);
    // Without letters the masks keep their values, whereas a word with none of r, g and b stores
    // 0.
    if (!letters)
        return;
    // Each letter sets one bit, so order and repetition do not matter: "rb" gives 1 + 4 = 5.
    int mask = 0;
    for (const char *p = letters; *p; ++p) {
        switch (tolower(static_cast<unsigned char>(*p))) {
        case 'r': mask |= 1; break;
        case 'g': mask |= 2; break;
        case 'b': mask |= 4; break;
        default: break;
        }
    }
    forSelectedEyes(eyes, [&](int eye) { record->Colormask[wall][eye] = mask; });
}

void CAVEConfigGetProjectionData(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetProjectionData");
    if (wall == 0)
        return;
    EyeSelection eyes = readEyes(&text);
    if (!eyes.word)
        return;
    // The eye and the type are both checked before anything is stored, so a line with a wrong word
    // leaves the projection untouched.
    if (eyes.code < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEConfigGetProjectionData): unknown eye \"%s\"\n",
                    eyes.word);
        return;
    }
    char *typeWord = NextToken(&text);
    if (!typeWord) // a missing word ends the line quietly, like the others
        return;
    int type = CAVEConfigGetStringID(typeWord, projType_table);
    if (type < 0) {
        CAVEFPrintf(stderr,
                    "CAVE ERROR (CAVEConfigGetProjectionData): unknown projection type \"%s\"\n",
                    typeWord);
        return;
    }
    float corners[9];
    // Nine lengths share the one unit word at the end of the line, so the stored corners are in
    // feet.
    CAVEConfigGetMeasureVector(&text, corners, 9);
    forSelectedEyes(eyes, [&](int eye) { setProjection(record->Projection[wall][eye], type, corners); });
}

void CAVEConfigGetProjectionCorners(char *text, CAVE_CONFIG_ST *record)
{
    int wall = readWall(&text, "CAVEConfigGetProjectionCorners");
    if (wall == 0)
        return;
    float corners[9];
    CAVEConfigGetMeasureVector(&text, corners, 9);
    // This form has no eye word and no type: all blocks of the wall get the same corners and the
    // wall type. A later "projectiondata" line can still replace one eye.
    for (CAVE_PROJECTION_DATA_ST &block : record->Projection[wall])
        setProjection(block, CAVE_WALL_PROJECTION, corners);
}

void CAVEConfigGetSimulatorControls(char *text, CAVE_CONFIG_ST *record)
{
    int count = 0;
    // The position on the line decides which control a key belongs to. Unknown names are stored as
    // 0 and still counted, and words after the last control are ignored without a message.
    for (char *word; count < CAVE_NUM_SIM_CONTROLS && (word = NextToken(&text)); ++count)
        record->SimulatorControls[count] = simulatorDevice(word);
    // The controls that the line did not reach keep the keys they had before.
    if (count < CAVE_NUM_SIM_CONTROLS)
        CAVEFPrintf(stderr, "CAVE WARNING: SimulatorControls data incomplete (read %d of %d values)\n",
                    count, CAVE_NUM_SIM_CONTROLS);
}

namespace {

// Reads the words of a list keyword into at most CAVE_CONFIG_LIST_SIZE
// entries: readEntry(word, index) takes one entry and may read further words
// of it, answering false when the line ends inside the entry.  A word beyond
// the last slot draws the keyword's warning.  Returns the number of entries.
template <typename ReadEntry>
int readBoundedList(char **text, const char *tooManyWarning, ReadEntry readEntry)
{
    int count = 0;
    for (char *word; (word = NextToken(text)); ++count) {
        // Tested before the entry is read, so the index passed on is below the list size. The
        // warning text is used as a format and must contain exactly one %d.
        if (count == CAVE_CONFIG_LIST_SIZE) {
            CAVEFPrintf(stderr, tooManyWarning, CAVE_CONFIG_LIST_SIZE);
            break;
        }
        // An entry cut short by the end of the line is not counted, even though some of its values
        // may already be stored.
        if (!readEntry(word, count))
            break;
    }
    return count;
}

} // namespace

void CAVEConfigGetControllerButtons(char *text, CAVE_CONFIG_ST *record)
{
    // The count is replaced by each line. Entries of an earlier, longer line stay in the array, so
    // readers must go by the count.
    record->NumControllerButtons = readBoundedList(
        &text, "CAVE WARNING: Too many devices given for ControllerButtons (max is %d)\n",
        [&](char *word, int i) {
            record->ControllerButtons[i] = controllerDevice(word, "ControllerButtons");
            return true;
        });
}

void CAVEConfigGetControllerValuators(char *text, CAVE_CONFIG_ST *record)
{
    record->NumControllerValuators = readBoundedList(
        &text, "CAVE WARNING: too many devices given for ControllerValuators (max is %d)\n",
        [&](char *word, int i) {
            record->ControllerValuators[i] = controllerDevice(word, "ControllerValuators");
            // Takes words from the same cursor the list loop moves, so the loop resumes at the
            // next device name. Each entry uses three words: with "a 0 100 b 5" the second one
            // lacks its upper bound, and the result is 1 entry.
            char *low = NextToken(&text);
            if (!low)
                return false;
            record->ValuatorMin[i] = parseDecimal(low);
            char *high = NextToken(&text);
            if (!high)
                return false;
            // Equal bounds are widened by one, so a range written as 5 5 is stored as 5 to 6.
            int max = parseDecimal(high);
            // An empty range would divide by zero when the value is scaled.
            if (max == record->ValuatorMin[i])
                max = clampToInt(static_cast<long long>(max) + 1);
            record->ValuatorMax[i] = max;
            return true;
        });
}

void CAVEConfigGetBirdsSensors(char *text, CAVE_CONFIG_ST *record)
{
    record->NumBirdsSensors =
        readBoundedList(&text, "CAVE WARNING: Too many id's given for BirdsSensors (max is %d)\n",
                        [&](char *word, int i) {
                            // The ids are stored in the order of the line, repeats included.
                            // Unlike the integer keywords this reads decimal only.
                            record->BirdsSensors[i] = parseDecimal(word);
                            return true;
                        });
}

void CAVEConfigGetActiveSensors(char *text, CAVE_CONFIG_ST *record)
{
    // A new line replaces the whole set. The array holds one flag per sensor number, so order and
    // repeats do not matter: "2 0" sets entries 0 and 2.
    memset(record->ActiveSensors, 0, sizeof record->ActiveSensors);
    for (char *word; (word = NextToken(&text));) {
        int sensor = parseDecimal(word);
        // The number becomes an index, so values outside the array are skipped, without a message.
        if (sensor >= 0 && sensor < CAVE_CONFIG_LIST_SIZE)
            record->ActiveSensors[sensor] = 1;
    }
}

void CAVEConfigSetenv(char *text)
{
    if (!text)
        return;
    // Done before the split, so the newline does not end up in the value or, when there is no "=",
    // in the name to be removed.
    removeFinalNewline(text);
    // setenv keeps its own copy, which stays valid when the variable changes
    // again; without "=" the name is removed, as putenv does.
    char *equals = strchr(text, '=');
    int failed;
    if (equals) {
        *equals = '\0';
        // The text was cut at its first "=", so "A=b=c" sets A to "b=c". The last argument makes
        // an existing variable take the new value.
        failed = setenv(text, equals + 1, 1);
    } else {
        failed = unsetenv(text);
    }
    // Both calls return non-zero on failure, for instance for an empty name; the error is reported
    // and configuration goes on.
    if (failed != 0)
        CAVEPerror("CAVEConfigSetenv");
}

void CAVEstrlower(char *text)
{
    // The pointer test lets null text pass as empty. The cast to unsigned char is needed because
    // tolower is undefined for negative values other than EOF, which characters above 127 would be
    // where char is signed.
    for (char *p = text; p && *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}
