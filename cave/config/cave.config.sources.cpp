// Where the configuration comes from and what is derived from it once all of
// it is read: the framework home, the configuration files, the application's
// lines, the command-line options, and the post-processing that turns the
// record into room geometry in the configured units.
#include "cave/cave.config.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int CAVEDebugConfig = 1;
int CAVEConfigAllowCommands = 1;

namespace {

const char kDefaultHome[] = "/usr/local/CAVE";
const char kLocalFile[] = "./.caverc";

// Identity of a configuration file that is being read, so that nested
// "caveconfig" lines can neither loop nor nest without bound.
struct FileIdentity {
    dev_t Device;
    ino_t Inode;
};
FileIdentity readingFiles[CAVE_CONFIG_MAX_INCLUDE_DEPTH];
int readingDepth = 0;

enum class Trust { AnyOwner, OwnedByUser };

// A file from the working directory can run commands ("exec"), so it is read
// only when the user running the program owns it and nobody else may write it.
bool isTrusted(const struct stat &info, Trust trust)
{
    if (trust == Trust::AnyOwner)
        return true;
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isBeingRead(const struct stat &info)
{
    for (int i = 0; i < readingDepth; i++)
        if (readingFiles[i].Device == info.st_dev && readingFiles[i].Inode == info.st_ino)
            return true;
    return false;
}

// Whether a file may be read now; warns and answers false when reading it
// would loop back into a file already being read or nest too deeply.
bool mayNest(const char *path, const struct stat &info)
{
    if (isBeingRead(info)) {
        CAVEFPrintf(stderr, "CAVE WARNING: not reading configuration file %s: it is already being read\n",
                    path);
        return false;
    }
    if (readingDepth >= CAVE_CONFIG_MAX_INCLUDE_DEPTH) {
        CAVEFPrintf(stderr,
                    "CAVE WARNING: not reading configuration file %s: files nested more than %d deep\n",
                    path, CAVE_CONFIG_MAX_INCLUDE_DEPTH);
        return false;
    }
    return true;
}

bool runsCommands(int code)
{
    return code != 0 && (code == CAVEConfigParseKeyword("exec") || code == CAVEConfigParseKeyword("setenv") ||
                         code == CAVEConfigParseKeyword("putenv"));
}

// Applies one keyword with its argument text (split in place), unless it
// would run a command while commands are disabled.
void applyKeyword(const char *keyword, int code, char *argument, CAVE_CONFIG_ST *config)
{
    if (!CAVEConfigAllowCommands && runsCommands(code)) {
        if (CAVEDebugConfig >= 2)
            CAVEFPrintf(stderr, "CAVE WARNING: commands are disabled; ignoring \"%s\"\n", keyword);
        return;
    }
    CAVEConfigProcessOption(keyword, code, argument, config);
}

// Splits off the line's first word as the keyword and applies the rest; a
// line with no word is skipped.
void applyLine(char *line, CAVE_CONFIG_ST *config)
{
    char *cursor = line;
    const char *keyword = NextToken(&cursor);
    if (keyword)
        applyKeyword(keyword, CAVEConfigParseKeyword(keyword), cursor, config);
}

// A carriage return just before the line end belongs to the line end, so a
// file written with CR LF line ends reads like one written with LF alone:
// otherwise the carriage return would stay in the last word of each line.
void dropCarriageReturn(char *line, size_t length)
{
    bool newline = length > 0 && line[length - 1] == '\n';
    size_t end = newline ? length - 1 : length;
    if (end > 0 && line[end - 1] == '\r') {
        line[end - 1] = newline ? '\n' : '\0';
        line[end] = '\0';
    }
}

// Reads every line whole, whatever its length: a line split in pieces would
// run the tail of a long comment as a line of its own (an "exec" line, say).
void readLines(FILE *file, const char *path, CAVE_CONFIG_ST *config)
{
    char *line = nullptr;
    size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, file)) >= 0;) {
        dropCarriageReturn(line, static_cast<size_t>(length));
        if (CAVEDebugConfig >= 3)
            CAVEFPrintf(stderr, "> %s", line);
        if (line[0] != '#')
            applyLine(line, config);
    }
    if (ferror(file))
        CAVEFPrintf(stderr, "CAVE WARNING: stopped reading configuration file %s: %s\n", path, strerror(errno));
    free(line);
}

// Reads a configuration file under the given trust rule.  Answers 0 when it
// cannot be opened, is no regular file or is not trusted, else 1; a file
// refused for looping or nesting counts as opened, so that an include line
// does not go looking for it elsewhere.
int loadFile(const char *path, CAVE_CONFIG_ST *config, Trust trust)
{
    struct stat info;
    FILE *file = CAVEOpenRegularFile(path, &info);
    if (!file)
        return 0;
    if (!isTrusted(info, trust)) {
        CAVEFPrintf(stderr, "CAVE WARNING: ignoring %s: not owned by you or writable by others\n", path);
        fclose(file);
        return 0;
    }
    if (mayNest(path, info)) {
        if (CAVEDebugConfig >= 1)
            CAVEFPrintf(stderr, "CAVE: Reading configuration file %s\n", path);
        readingFiles[readingDepth++] = FileIdentity{info.st_dev, info.st_ino};
        readLines(file, path, config);
        readingDepth--;
    }
    fclose(file);
    return 1;
}

void setDebugLevelFromEnvironment()
{
    const char *value = getenv("CAVEDEBUGCONFIG");
    if (!value)
        return;
    if (strcasecmp(value, "OFF") == 0)
        CAVEDebugConfig = 0;
    else if (strcasecmp(value, "BRIEF") == 0)
        CAVEDebugConfig = 1;
    else if (strcasecmp(value, "VERBOSE") == 0)
        CAVEDebugConfig = 3;
    else
        CAVEDebugConfig = 2;
}

// Full path of a file under the framework home.
std::string homePath(const char *relative)
{
    char *full = CAVEFullPathName(relative);
    std::string path(full ? full : "");
    free(full);
    return path;
}

int loadSiteFile(CAVE_CONFIG_ST *config)
{
    std::string path = homePath("etc/cave.config");
    int read = loadFile(path.c_str(), config, Trust::AnyOwner);
    if (!read && CAVEDebugConfig >= 2)
        CAVEFPrintf(stderr, "\nCAVE WARNING: couldn't read default config file %s\n\n", path.c_str());
    return read;
}

// The file of this host, named after the host name; silent when missing.
int loadHostFile(CAVE_CONFIG_ST *config)
{
    char host[257];
    if (gethostname(host, sizeof host - 1) != 0)
        return 0;
    host[sizeof host - 1] = '\0';
    std::string relative = std::string("etc/") + host + ".config";
    return loadFile(homePath(relative.c_str()).c_str(), config, Trust::AnyOwner);
}

int loadUserFile(CAVE_CONFIG_ST *config)
{
    const char *home = getenv("HOME");
    if (!home)
        return 0;
    std::string path = std::string(home) + "/.caverc";
    return loadFile(path.c_str(), config, Trust::AnyOwner);
}

// The four files, site first; answers how many could be read.
int loadConfigurationFiles(CAVE_CONFIG_ST *config)
{
    int read = loadSiteFile(config);
    read += loadHostFile(config);
    read += loadUserFile(config);
    read += loadFile(kLocalFile, config, Trust::OwnedByUser);
    return read;
}

// Application lines need not be writable: each is applied from a copy, whose
// line end is read as a file line's is.
void applyApplicationLines(char **lines, CAVE_CONFIG_ST *config)
{
    for (; lines && *lines; lines++) {
        if (CAVEDebugConfig >= 3)
            CAVEFPrintf(stderr, "> %s\n", *lines);
        std::string line(*lines);
        dropCarriageReturn(line.data(), line.size());
        applyLine(line.data(), config);
    }
}

// Keyword code of a framework option such as "-walls", 0 for any other word.
int optionCode(const char *word)
{
    if (!word || word[0] != '-')
        return 0;
    return CAVEConfigParseKeyword(word + 1);
}

// Removes two arguments at position i, keeping the vector null-terminated.
void removeOptionPair(int *argc, char **argv, int i)
{
    for (int j = i; j + 2 < *argc; j++)
        argv[j] = argv[j + 2];
    *argc -= 2;
    argv[*argc] = nullptr;
}

// The six named walls: for each corner, whether x lies at the far side of the
// room (W), y at its top (H) and z at its back (W); the origin is subtracted.
struct CanonicalWall {
    int Wall;
    bool Far[3][3];
};
const CanonicalWall kCanonicalWalls[] = {
    {CAVE_FRONT_WALL, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}},
    {CAVE_LEFT_WALL, {{0, 0, 1}, {0, 1, 1}, {0, 0, 0}}},
    {CAVE_RIGHT_WALL, {{1, 0, 0}, {1, 1, 0}, {1, 0, 1}}},
    {CAVE_BACK_WALL, {{1, 0, 1}, {1, 1, 1}, {0, 0, 1}}},
    {CAVE_FLOOR_WALL, {{0, 0, 1}, {0, 0, 0}, {1, 0, 1}}},
    {CAVE_CEILING_WALL, {{0, 1, 0}, {0, 1, 1}, {1, 1, 0}}},
};

float feetToUnits(int units)
{
    switch (units) {
    case CAVE_METERS:
        return 0.3048f;
    case CAVE_INCHES:
        return 12.0f;
    case CAVE_CENTIMETERS:
        return 30.48f;
    case CAVE_MILLIMETERS:
        return 304.8f;
    default:
        return 1.0f;
    }
}

void scale(float *values, int n, float factor)
{
    for (int i = 0; i < n; i++)
        values[i] *= factor;
}

} // namespace

FILE *CAVEOpenRegularFile(const char *path, struct stat *info)
{
    const char *why;
    int fd = CAVEOpenRegular(path, O_RDONLY, &why);
    if (fd < 0)
        return nullptr;
    FILE *file = fstat(fd, info) == 0 ? fdopen(fd, "r") : nullptr;
    if (!file)
        close(fd);
    return file;
}


char *CAVEFullPathName(const char *path)
{
    const char *home = getenv("CAVE_HOME");
    if (!home)
        home = kDefaultHome;
    size_t size = strlen(home) + 1 + strlen(path) + 1;
    char *full = static_cast<char *>(malloc(size));
    if (full)
        snprintf(full, size, "%s/%s", home, path);
    return full;
}

int CAVELoadConfigurationFile(const char *path, CAVE_CONFIG_ST *config)
{
    return loadFile(path, config, Trust::AnyOwner);
}

void CAVEConfigProcessCommandLine(int *argc, char **argv, CAVE_CONFIG_ST *config)
{
    int i = 1;
    while (i < *argc - 1) {
        int code = optionCode(argv[i]);
        if (code == 0 || !argv[i + 1]) {
            i++;
            continue;
        }
        if (CAVEDebugConfig >= 3)
            CAVEFPrintf(stderr, "> %s %s", argv[i], argv[i + 1]);
        // A script with CR LF line ends passes the carriage return in its
        // last argument.
        std::string argument(argv[i + 1]);
        dropCarriageReturn(argument.data(), argument.size());
        applyKeyword(argv[i] + 1, code, argument.data(), config);
        removeOptionPair(argc, argv, i);
    }
}

// A node of no cluster is node 0.  A cluster that shares only application
// data (AppDistribution set, Distribution none) keeps its node numbers:
// were every node 0, every node would wait for slaves that never come.
void CAVEConfigSanityCheck(CAVE_CONFIG_ST *config)
{
    if (config->Distribution == CAVE_DISTRIB_NONE && config->AppDistribution <= CAVE_DISTRIB_NONE)
        config->DistribID = 0;
}

void CAVEConfigSetUndefinedValues(CAVE_CONFIG_ST *config)
{
    if (config->AppDistribution == -1)
        config->AppDistribution = config->Distribution;
    if (config->NetworkAppPort == -1)
        config->NetworkAppPort = config->NetworkPort + 1;
    bool somethingToRead = config->TrackerType != CAVE_TRACKER_NONE || config->ControllerType != CAVE_CONTROLLER_NONE;
    // A slave of frame distribution takes the master's readings; a node
    // without frame distribution reads its own.
    config->Tracking = somethingToRead && (config->DistribID == 0 || config->Distribution == CAVE_DISTRIB_NONE);
}

void CAVEConfigGetCanonicalProjections(CAVE_CONFIG_ST *config)
{
    const float farSide[3] = {config->CAVEWidth, config->CAVEHeight, config->CAVEWidth};
    for (const CanonicalWall &canonical : kCanonicalWalls) {
        for (CAVE_PROJECTION_DATA_ST &block : config->Projection[canonical.Wall]) {
            block.Type = CAVE_WALL_PROJECTION;
            for (int corner = 0; corner < 3; corner++)
                for (int axis = 0; axis < 3; axis++)
                    block.Corner[corner][axis] =
                        (canonical.Far[corner][axis] ? farSide[axis] : 0.0f) - config->Origin[axis];
        }
    }
}

void CAVEConfigTransformProjectionVertex(float point[3], const CAVE_CONFIG_ST *config)
{
    const float(*r)[3] = config->CAVERotation;
    const float *t = config->CAVETranslation;
    float x = point[0], y = point[1], z = point[2];
    for (int axis = 0; axis < 3; axis++)
        point[axis] = x * r[0][axis] + y * r[1][axis] + z * r[2][axis] + t[axis];
}

void CAVEConfigProcessProjectionData(CAVE_CONFIG_ST *config)
{
    CAVEConfigGetCanonicalProjections(config);
    for (int wall = 1; wall < CAVE_NUM_WALL_IDS; wall++) {
        if (CAVEIsSimulatorWall(wall))
            continue;
        for (CAVE_PROJECTION_DATA_ST &block : config->Projection[wall])
            if (block.Type == CAVE_WALL_PROJECTION)
                for (float *corner : block.Corner)
                    CAVEConfigTransformProjectionVertex(corner, config);
    }
}

void CAVEConfigAdjustUnits(CAVE_CONFIG_ST *config)
{
    float f = feetToUnits(config->Units);
    if (config->CAVEScale != 0.0f)
        f /= config->CAVEScale;
    scale(config->CAVETranslation, 3, f);
    scale(config->TransmitterOffset, 3, f);
    scale(config->WandSensorOffset, 3, f);
    scale(config->HeadSensorOffset, 3, f);
    scale(&config->InterocularDistance, 1, f);
    scale(&config->CAVEWidth, 1, f);
    scale(&config->CAVEHeight, 1, f);
    scale(config->Origin, 3, f);
    for (auto &wall : config->Projection)
        for (CAVE_PROJECTION_DATA_ST &block : wall)
            scale(&block.Corner[0][0], 9, f);
    scale(config->SimulatorView, 3, f);
    scale(config->DefaultTrackerPosition, 3, f);
    scale(&CAVENear, 1, f);
    scale(&CAVEFar, 1, f);
}

void CAVEConfigCheckEyes(CAVE_CONFIG_ST *config)
{
    if (config->DisplayMode != CAVE_DISPLAY_MONO)
        return;
    for (int i = 0; i < config->NumWalls; i++) {
        int &eyes = config->WallEyes[config->Walls[i]];
        if (eyes == CAVE_BOTH_EYES)
            eyes = CAVE_LEFT_EYE;
    }
    config->StereoBuffer = 0;
}

void CAVEConfigPostProcess(CAVE_CONFIG_ST *config)
{
    CAVEConfigSanityCheck(config);
    CAVEConfigSetUndefinedValues(config);
    CAVEConfigProcessProjectionData(config);
    CAVEConfigAdjustUnits(config);
    CAVEConfigCheckEyes(config);
}

void CAVEConfigurationInit(int *argc, char **argv, char **appdefaults, CAVE_CONFIG_ST *config)
{
    setDebugLevelFromEnvironment();
    CAVEConfigSetDefaults(config);
    if (loadConfigurationFiles(config) == 0) {
        if (CAVEDebugConfig >= 3)
            CAVEFPrintf(stderr, "CAVE CONFIG: No configuration files found; setting simulator options\n");
        CAVEConfigSetSimulatorOptions(config);
    }
    applyApplicationLines(appdefaults, config);
    if (argc && argv)
        CAVEConfigProcessCommandLine(argc, argv, config);
    CAVEConfigPostProcess(config);
    if (CAVEDebugConfig >= 2)
        CAVEPrintConfiguration(config);
    else
        CAVEPrintConfigurationBrief(config);
    CAVEFPrintf(stderr, "\n");
}
