// kavrel-trackd: a small tracker daemon.  It creates the tracker and
// controller segments that the framework's daemon tracker and daemon
// controller read, and publishes a head (sensor 0), a wand (sensor 1) and
// the wand's buttons and valuators, either moved along a built-in demo path,
// read line by line from standard input, or taken from an optical tracking
// system's ASCII UDP stream (--udp, see trackstream.h), whose bodies and
// hand-held devices a map assigns to the sensors and the controller.
//
// The segments are removed on every way out that can be caught: the end of
// standard input (with --input), a silent stream (with --timeout), SIGINT,
// SIGTERM, SIGHUP and every error after they exist.  A segment left by a daemon that could not clean up
// (SIGKILL) is recognised and reclaimed at the next start; see README.md.
#include "trackd_segments.h"
#include "trackstream.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char kProgram[] = "kavrel-trackd";

// Where a sensor or the controller comes from in the UDP stream.
enum class SourceKind { None, Body, Hand };
struct Source {
    SourceKind kind = SourceKind::None;
    int id = 0;
};

// The body map: head = body 0, wand = hand-held device 0, and the
// controller's buttons and valuators from hand-held device 0.
struct SourceMap {
    Source sensors[CAVE_TRACKD_MAX_ENTRIES] = {{SourceKind::Body, 0}, {SourceKind::Hand, 0}};
    Source controller = {SourceKind::Hand, 0};
};

struct Options {
    int trackerKey = 9800;
    int controllerKey = 9801;
    int mode = 0600;
    int rate = 100; // updates per second
    int sensors = 2;
    int buttons = 3;
    int valuators = 2;
    bool input = false;    // poses from standard input instead of the demo path
    bool printPid = false;
    int udpPort = 0; // 0: no UDP stream
    std::string bindAddress = "127.0.0.1";
    std::string fromAddress; // empty: every sender is taken
    int timeout = 0;         // seconds of silence that end the daemon; 0: never
    float unitsPerMillimetre = 1.0f / 304.8f;
    SourceMap map;
    bool streamOptionGiven = false; // an option that means nothing without --udp
};

// A segment this process created and must remove.
struct Segment {
    int id = -1;
    void *base = nullptr;
};

Segment trackerSegment;
Segment controllerSegment;
volatile sig_atomic_t stopSignal = 0;

void removeSegment(Segment &segment)
{
    if (segment.base != nullptr)
        shmdt(segment.base);
    if (segment.id >= 0)
        shmctl(segment.id, IPC_RMID, nullptr);
    segment = Segment{};
}

void removeSegments()
{
    removeSegment(trackerSegment);
    removeSegment(controllerSegment);
}

void onStopSignal(int sig)
{
    stopSignal = sig;
}

// Stop signals interrupt the waits (no SA_RESTART), so the loop sees them
// within one period and removes the segments on its way out.
void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    // A reader of --print-pid that went away must not end us uncleaned.
    signal(SIGPIPE, SIG_IGN);
}

// -------------------------------------------------------------------------
// Options

void usage()
{
    fprintf(stderr,
            "usage: %s [--tracker-key N] [--controller-key N] [--mode OCTAL] [--rate HZ]\n"
            "       [--sensors N] [--buttons N] [--valuators N] [--print-pid]\n"
            "       [--input | --udp PORT [--bind ADDRESS] [--from ADDRESS] [--timeout SECONDS]\n"
            "                  [--map ENTRY,...] [--map-file FILE] [--units UNITS]]\n",
            kProgram);
}

bool parseInt(const char *text, int base, long low, long high, int *value)
{
    char *end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

struct IntOption {
    const char *name;
    int Options::*field;
    int base;
    long low, high;
};

const IntOption kIntOptions[] = {
    {"--tracker-key", &Options::trackerKey, 0, 1, 0x7fffffff},
    {"--controller-key", &Options::controllerKey, 0, 1, 0x7fffffff},
    {"--mode", &Options::mode, 8, 0, 0777},
    {"--rate", &Options::rate, 10, 1, 1000},
    {"--sensors", &Options::sensors, 10, 1, CAVE_TRACKD_MAX_ENTRIES},
    {"--buttons", &Options::buttons, 10, 0, CAVE_TRACKD_MAX_ENTRIES},
    {"--valuators", &Options::valuators, 10, 0, CAVE_TRACKD_MAX_ENTRIES},
    {"--udp", &Options::udpPort, 10, 1, 65535},
    {"--timeout", &Options::timeout, 10, 1, 86400},
};

// One entry of the body map, "TARGET=KIND:ID": TARGET is head, wand,
// controller or a sensor number, KIND body or hand.  Returns "" or what is
// wrong with it.
std::string applyMapEntry(const std::string &entry, SourceMap *map)
{
    size_t equals = entry.find('='), colon = entry.find(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals)
        return "\"" + entry + "\" is not TARGET=body:ID or TARGET=hand:ID";
    std::string target = entry.substr(0, equals), kindWord = entry.substr(equals + 1, colon - equals - 1);
    Source source;
    source.kind = kindWord == "body" ? SourceKind::Body : kindWord == "hand" ? SourceKind::Hand : SourceKind::None;
    if (source.kind == SourceKind::None)
        return "\"" + kindWord + "\" in \"" + entry + "\" is neither body nor hand";
    if (!parseInt(entry.c_str() + colon + 1, 10, 0, trackstream::kMaxIds - 1, &source.id))
        return "the id in \"" + entry + "\" is not from 0 to " + std::to_string(trackstream::kMaxIds - 1);
    int sensorIndex = -1;
    if (target == "controller") {
        if (source.kind != SourceKind::Hand)
            return "the controller's buttons and valuators come from a hand-held device (hand:ID)";
        map->controller = source;
        return "";
    }
    if (target == "head")
        sensorIndex = 0;
    else if (target == "wand")
        sensorIndex = 1;
    else if (!parseInt(target.c_str(), 10, 0, CAVE_TRACKD_MAX_ENTRIES - 1, &sensorIndex))
        return "\"" + target + "\" is not head, wand, controller or a sensor from 0 to " +
               std::to_string(CAVE_TRACKD_MAX_ENTRIES - 1);
    map->sensors[sensorIndex] = source;
    return "";
}

bool applyMapEntries(const std::string &list, char separator, const char *where, Options *options)
{
    size_t start = 0;
    for (int line = 1; start <= list.size(); line++) {
        size_t end = list.find(separator, start);
        std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? list.size() + 1 : end + 1;
        entry = entry.substr(0, entry.find('#'));
        entry.erase(0, entry.find_first_not_of(" \t\r"));
        entry.erase(entry.find_last_not_of(" \t\r") + 1);
        if (entry.empty())
            continue;
        std::string problem = applyMapEntry(entry, &options->map);
        if (!problem.empty()) {
            fprintf(stderr, "%s: %s", kProgram, where);
            if (separator == '\n')
                fprintf(stderr, " line %d", line);
            fprintf(stderr, ": %s\n", problem.c_str());
            return false;
        }
    }
    return true;
}

bool applyMap(const char *text, Options *options)
{
    return applyMapEntries(text, ',', "--map", options);
}

bool applyMapFile(const char *path, Options *options)
{
    std::ifstream file(path);
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file) {
        fprintf(stderr, "%s: can't read the map file \"%s\": %s\n", kProgram, path, strerror(errno));
        return false;
    }
    return applyMapEntries(contents, '\n', path, options);
}

bool applyIpv4(const char *text, const char *option, std::string *address)
{
    struct in_addr parsed;
    if (inet_pton(AF_INET, text, &parsed) != 1) {
        fprintf(stderr, "%s: %s needs an IPv4 address, not \"%s\"\n", kProgram, option, text);
        return false;
    }
    *address = text;
    return true;
}

bool applyBind(const char *text, Options *options)
{
    return applyIpv4(text, "--bind", &options->bindAddress);
}

bool applyFrom(const char *text, Options *options)
{
    return applyIpv4(text, "--from", &options->fromAddress);
}

// Room units per millimetre of the stream.
struct Unit {
    const char *name;
    float perMillimetre;
};
const Unit kUnits[] = {{"feet", 1.0f / 304.8f},     {"inches", 1.0f / 25.4f}, {"meters", 1.0f / 1000.0f},
                       {"centimeters", 1.0f / 10.0f}, {"millimeters", 1.0f}};

bool applyUnits(const char *text, Options *options)
{
    for (const Unit &unit : kUnits)
        if (strcmp(text, unit.name) == 0) {
            options->unitsPerMillimetre = unit.perMillimetre;
            return true;
        }
    fprintf(stderr, "%s: --units takes feet, inches, meters, centimeters or millimeters, not \"%s\"\n", kProgram,
            text);
    return false;
}

// The stream's options that take a word; each says what is wrong itself.
struct TextOption {
    const char *name;
    bool (*apply)(const char *text, Options *options);
};

const TextOption kTextOptions[] = {{"--bind", applyBind},         {"--from", applyFrom},
                                   {"--map", applyMap},           {"--map-file", applyMapFile},
                                   {"--units", applyUnits}};

// Parses the option at argv[i] and its value; returns the words it took
// (0 on an error, after saying what is wrong).
int parseOption(int argc, char **argv, int i, Options *options)
{
    std::string word = argv[i];
    if (word == "--input" || word == "--print-pid") {
        (word == "--input" ? options->input : options->printPid) = true;
        return 1;
    }
    for (const TextOption &option : kTextOptions)
        if (word == option.name) {
            if (i + 1 == argc) {
                fprintf(stderr, "%s: %s needs a value\n", kProgram, option.name);
                return 0;
            }
            options->streamOptionGiven = true;
            return option.apply(argv[i + 1], options) ? 2 : 0;
        }
    for (const IntOption &option : kIntOptions)
        if (word == option.name) {
            if (i + 1 == argc ||
                !parseInt(argv[i + 1], option.base, option.low, option.high, &(options->*option.field))) {
                fprintf(stderr, "%s: %s needs a number from %ld to %ld\n", kProgram, option.name, option.low,
                        option.high);
                return 0;
            }
            return 2;
        }
    fprintf(stderr, "%s: unknown option \"%s\"\n", kProgram, argv[i]);
    return 0;
}

// The sensor segment holds every sensor the map names.
void countMappedSensors(Options *options)
{
    for (int i = 0; i < CAVE_TRACKD_MAX_ENTRIES; i++)
        if (options->map.sensors[i].kind != SourceKind::None && i >= options->sensors)
            options->sensors = i + 1;
}

bool parseOptions(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc;) {
        int taken = parseOption(argc, argv, i, options);
        if (taken == 0)
            return false;
        i += taken;
    }
    // Every user could write the poses and the sizes the framework reads.
    if (options->mode & 0002) {
        fprintf(stderr, "%s: --mode %03o would let every user write the segments; refused\n", kProgram,
                options->mode);
        return false;
    }
    if (options->trackerKey == options->controllerKey) {
        fprintf(stderr, "%s: the tracker and controller keys must differ\n", kProgram);
        return false;
    }
    if (options->udpPort != 0 && options->input) {
        fprintf(stderr, "%s: --udp and --input exclude each other\n", kProgram);
        return false;
    }
    if (options->udpPort == 0 && (options->streamOptionGiven || options->timeout != 0)) {
        fprintf(stderr, "%s: --bind, --from, --timeout, --map, --map-file and --units go with --udp\n", kProgram);
        return false;
    }
    if (options->udpPort != 0)
        countMappedSensors(options);
    return true;
}

// -------------------------------------------------------------------------
// Segments

// A segment under our key that a daemon of this program, run by this user,
// left behind when it died without cleaning up: this user both owns and
// created it (a creator keeps write access after handing a segment over, so
// a segment another user made is never ours to reuse or remove), our mark
// at `markOffset`, and its creator process no longer running.
bool isLeftover(int id, size_t markOffset)
{
    struct shmid_ds status;
    if (shmctl(id, IPC_STAT, &status) != 0 || status.shm_perm.uid != geteuid() ||
        status.shm_perm.cuid != geteuid())
        return false;
    if (kill(status.shm_cpid, 0) == 0 || errno != ESRCH)
        return false;
    if (status.shm_segsz < markOffset + sizeof trackd::kMark)
        return false;
    void *base = shmat(id, nullptr, SHM_RDONLY);
    if (base == reinterpret_cast<void *>(-1))
        return false;
    bool marked = memcmp(static_cast<char *>(base) + markOffset, trackd::kMark, sizeof trackd::kMark) == 0;
    shmdt(base);
    return marked;
}

// Creates a new segment under the key; an existing one is reclaimed only
// when it is a leftover (isLeftover), else the start is refused.
bool createSegment(Segment &segment, int key, size_t size, int mode, size_t markOffset, const char *what)
{
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0 && errno == EEXIST) {
        int existing = shmget(key, 0, 0);
        if (existing < 0 || !isLeftover(existing, markOffset)) {
            fprintf(stderr,
                    "%s: a shared memory segment with the %s key %d exists already and is not a leftover of "
                    "a dead %s of this user; not starting\n",
                    kProgram, what, key, kProgram);
            return false;
        }
        fprintf(stderr, "%s: removing the %s segment (key %d) left by a %s that died\n", kProgram, what, key,
                kProgram);
        shmctl(existing, IPC_RMID, nullptr);
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
    }
    if (id < 0) {
        fprintf(stderr, "%s: can't create the %s segment (key %d, %zu bytes): %s\n", kProgram, what, key, size,
                strerror(errno));
        return false;
    }
    segment.id = id;
    segment.base = shmat(id, nullptr, 0);
    if (segment.base == reinterpret_cast<void *>(-1)) {
        fprintf(stderr, "%s: can't attach the %s segment (key %d): %s\n", kProgram, what, key, strerror(errno));
        segment.base = nullptr;
        return false;
    }
    return true;
}

CAVE_TRACKD_TRACKER_ST *trackerHeader()
{
    return static_cast<CAVE_TRACKD_TRACKER_ST *>(trackerSegment.base);
}

CAVE_TRACKD_CONTROLLER_ST *controllerHeader()
{
    return static_cast<CAVE_TRACKD_CONTROLLER_ST *>(controllerSegment.base);
}

CAVE_SENSOR_ST *sensor(int index)
{
    char *base = static_cast<char *>(trackerSegment.base) + trackd::kSensorOffset;
    return reinterpret_cast<CAVE_SENSOR_ST *>(base) + index;
}

int32_t *buttons()
{
    return reinterpret_cast<int32_t *>(static_cast<char *>(controllerSegment.base) + trackd::kButtonOffset);
}

float *valuators(const Options &options)
{
    return reinterpret_cast<float *>(static_cast<char *>(controllerSegment.base) +
                                     trackd::valuatorOffset(options.buttons));
}

// Creates both segments and fills their headers, the counts left at 0: a
// framework that attaches before publishCounts sees no sensors and no
// controller entries, which it reads as none.
bool createSegments(const Options &options)
{
    if (!createSegment(trackerSegment, options.trackerKey, trackd::trackerSegmentSize(options.sensors),
                       options.mode, trackd::kTrackerMarkOffset, "tracker") ||
        !createSegment(controllerSegment, options.controllerKey,
                       trackd::controllerSegmentSize(options.buttons, options.valuators), options.mode,
                       trackd::kControllerMarkOffset, "controller"))
        return false;
    CAVE_TRACKD_TRACKER_ST *tracker = trackerHeader();
    tracker->SensorOffset = trackd::kSensorOffset;
    tracker->SensorStride = sizeof(CAVE_SENSOR_ST);
    memcpy(tracker->Reserved, trackd::kMark, sizeof trackd::kMark);
    tracker->Version = trackd::kVersion;
    CAVE_TRACKD_CONTROLLER_ST *controller = controllerHeader();
    controller->ButtonOffset = trackd::kButtonOffset;
    controller->ValuatorOffset = trackd::valuatorOffset(options.buttons);
    memcpy(controller->Reserved, trackd::kMark, sizeof trackd::kMark);
    controller->Version = trackd::kVersion;
    for (int i = 0; i < options.sensors; i++)
        sensor(i)->Frame = CAVE_ROOM_FRAME;
    return true;
}

// The counts go in last, so a reader that sees an entry sees what was
// written into it before.
void publishCounts(const Options &options)
{
    __atomic_store_n(&controllerHeader()->NumButtons, options.buttons, __ATOMIC_RELEASE);
    __atomic_store_n(&controllerHeader()->NumValuators, options.valuators, __ATOMIC_RELEASE);
    __atomic_store_n(&trackerHeader()->NumSensors, options.sensors, __ATOMIC_RELEASE);
}

// -------------------------------------------------------------------------
// Poses

double now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

void stamp(CAVE_SENSOR_ST *record)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    record->TimeSec = static_cast<int>(tv.tv_sec);
    record->TimeUsec = static_cast<int>(tv.tv_usec);
}

void setPose(CAVE_SENSOR_ST *record, const float pose[6])
{
    record->X = pose[0];
    record->Y = pose[1];
    record->Z = pose[2];
    record->Azimuth = pose[3];
    record->Elevation = pose[4];
    record->Roll = pose[5];
    stamp(record);
}

// The demo path at t seconds after its start, in feet and degrees: the head
// sways a little and looks about, the wand circles in front of it, button 0
// is down one second in four and the joystick turns round.
void demoStep(const Options &options, double t)
{
    const float head[6] = {static_cast<float>(0.3 * sin(0.5 * t)), 5.5f, static_cast<float>(0.2 * cos(0.5 * t)),
                           static_cast<float>(20 * sin(0.3 * t)), 0.0f, 0.0f};
    setPose(sensor(0), head);
    if (options.sensors > 1) {
        const float wand[6] = {static_cast<float>(sin(t)), static_cast<float>(4 + 0.3 * sin(2 * t)),
                               static_cast<float>(-2 + cos(t)), static_cast<float>(30 * sin(t)),
                               static_cast<float>(10 * cos(t)), 0.0f};
        setPose(sensor(1), wand);
    }
    if (options.buttons > 0)
        buttons()[0] = fmod(t, 4.0) < 1.0;
    const float joystick[2] = {static_cast<float>(0.8 * sin(0.7 * t)), static_cast<float>(0.8 * cos(0.7 * t))};
    for (int i = 0; i < options.valuators && i < 2; i++)
        valuators(options)[i] = joystick[i];
}

// -------------------------------------------------------------------------
// Input lines:  s <i> x y z azim elev roll  |  b <i> <0|1>  |  v <i> <value>
// Blank lines and lines starting with '#' are skipped.

constexpr size_t kMaxLine = 255;

bool parseFloat(const char *word, float *value)
{
    char *end = nullptr;
    float parsed = strtof(word, &end);
    if (end == word || *end != '\0' || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

// Splits a line into at most `max` words; the count, or max + 1 when more.
int splitWords(char *line, char *words[], int max)
{
    int count = 0;
    char *save = nullptr;
    for (char *word = strtok_r(line, " \t\r", &save); word; word = strtok_r(nullptr, " \t\r", &save)) {
        if (count == max)
            return max + 1;
        words[count++] = word;
    }
    return count;
}

// Applies one line; returns "" or the reason it was refused.
std::string applyLine(char *line, const Options &options)
{
    char *words[8];
    int count = splitWords(line, words, 8);
    if (count == 0 || words[0][0] == '#')
        return "";
    struct Kind {
        const char *word;
        int words;
        int limit;
    };
    const Kind kinds[] = {{"s", 8, options.sensors}, {"b", 3, options.buttons}, {"v", 3, options.valuators}};
    const Kind *kind = nullptr;
    for (const Kind &candidate : kinds)
        if (strcmp(words[0], candidate.word) == 0)
            kind = &candidate;
    if (kind == nullptr)
        return std::string("unknown line kind \"") + words[0] + "\"";
    if (count != kind->words)
        return std::string("\"") + kind->word + "\" takes " + std::to_string(kind->words - 1) + " numbers";
    int index;
    if (!parseInt(words[1], 10, 0, kind->limit - 1, &index))
        return std::string("index \"") + words[1] + "\" is not from 0 to " + std::to_string(kind->limit - 1);
    float values[6];
    for (int i = 2; i < count; i++)
        if (!parseFloat(words[i], &values[i - 2]))
            return std::string("\"") + words[i] + "\" is not a finite number";
    if (kind->word[0] == 's')
        setPose(sensor(index), values);
    else if (kind->word[0] == 'v')
        valuators(options)[index] = values[0];
    else if (values[0] == 0.0f || values[0] == 1.0f)
        buttons()[index] = static_cast<int32_t>(values[0]);
    else
        return "a button is 0 or 1";
    return "";
}

// Reads what standard input has and applies each complete line.  Returns
// false at its end (after applying an unterminated last line).
class LineReader {
public:
    bool pump(const Options &options)
    {
        char chunk[4096];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        for (ssize_t i = 0; i < n; i++)
            take(chunk[i], options);
        if (n == 0 && (length_ > 0 || overlong_))
            take('\n', options);
        return n > 0;
    }

private:
    void take(char c, const Options &options)
    {
        if (c != '\n') {
            if (length_ < kMaxLine)
                line_[length_++] = c == '\0' ? ' ' : c;
            else
                overlong_ = true;
            return;
        }
        number_++;
        line_[length_] = '\0';
        std::string problem = overlong_ ? "longer than " + std::to_string(kMaxLine) + " characters"
                                        : applyLine(line_, options);
        if (!problem.empty())
            fprintf(stderr, "%s: input line %ld: %s; skipped\n", kProgram, number_, problem.c_str());
        length_ = 0;
        overlong_ = false;
    }

    char line_[kMaxLine + 1];
    size_t length_ = 0;
    bool overlong_ = false;
    long number_ = 0;
};

// -------------------------------------------------------------------------
// Main loop

// Answers the framework's command word: a reset restarts the demo path.
void answerCommand(double *pathStart)
{
    uint32_t command = __atomic_load_n(&trackerHeader()->Command, __ATOMIC_ACQUIRE);
    if (command == 0)
        return;
    if (command == CAVE_TRACKD_RESET) {
        *pathStart = now();
        fprintf(stderr, "%s: tracker reset\n", kProgram);
    } else {
        fprintf(stderr, "%s: unknown command %u ignored\n", kProgram, command);
    }
    __atomic_store_n(&trackerHeader()->Command, 0u, __ATOMIC_RELEASE);
}

// Every pose is a reading of this moment, as a tracker that samples all the
// time would publish it: the framework takes a tracker segment that stops
// changing for a frozen daemon.
void stampAll(const Options &options)
{
    for (int i = 0; i < options.sensors; i++)
        stamp(sensor(i));
}

// -------------------------------------------------------------------------
// The UDP stream

// What the daemon knows of the stream between datagrams.
struct Stream {
    int socket = -1;
    struct in_addr from = {};
    bool fromSet = false;
    trackstream::Frame frame;
    bool faultSaid[trackstream::kFaultKinds] = {};
    bool strangerSaid = false;
    bool lost[CAVE_TRACKD_MAX_ENTRIES] = {}; // per sensor: its source was not tracked in the last frame
    double lastFrame = 0;                     // when the last frame was published (the start before one)
    bool silent = false;
    long published = 0, dropped = 0, ignored = 0;
};

// The socket that receives the stream, or -1 after saying why not.
int openStream(const Options &options)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.udpPort));
    inet_pton(AF_INET, options.bindAddress.c_str(), &address.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        fprintf(stderr, "%s: can't receive the tracking stream on %s port %d: %s\n", kProgram,
                options.bindAddress.c_str(), options.udpPort, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // Room for frames that arrive while another process has the processor:
    // as much as the system allows (net.core.rmem_max caps the request).
    int bufferBytes = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    return fd;
}

std::string senderName(const struct sockaddr_in &sender)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sender.sin_port));
}

const trackstream::Pose *poseOf(const trackstream::Frame &frame, const Source &source)
{
    if (source.kind == SourceKind::Body)
        return &frame.bodies[source.id];
    return source.kind == SourceKind::Hand ? &frame.hands[source.id].pose : nullptr;
}

// Says once when a sensor's source stops being tracked and once when it
// returns.
void noteTracking(Stream &stream, int sensorIndex, const Source &source, bool tracked)
{
    if (stream.lost[sensorIndex] == !tracked)
        return;
    stream.lost[sensorIndex] = !tracked;
    fprintf(stderr, tracked ? "%s: %s %d (sensor %d) is tracked again\n"
                            : "%s: %s %d (sensor %d) is not tracked; keeping its last pose\n",
            kProgram, source.kind == SourceKind::Body ? "body" : "hand-held device", source.id, sensorIndex);
}

// The pose in room units and the framework's angles, in the tracker's own
// frame: the framework's transmitter keywords place it in the room.
void setStreamPose(CAVE_SENSOR_ST *record, const trackstream::Pose &pose, float unitsPerMillimetre)
{
    float values[6];
    for (int axis = 0; axis < 3; axis++)
        values[axis] = pose.position[axis] * unitsPerMillimetre;
    trackstream::Angles(pose.rotation, values[3], values[4], values[5]);
    setPose(record, values);
}

// The controller's device, when the frame lists it: each button its bit,
// each valuator its joystick axis, 0 beyond what the device has.
void publishController(const trackstream::Frame &frame, const Options &options)
{
    const trackstream::HandHeld &hand = frame.hands[options.map.controller.id];
    if (!hand.listed)
        return;
    for (int i = 0; i < options.buttons; i++)
        buttons()[i] = i < hand.buttonCount ? static_cast<int32_t>((hand.buttons >> i) & 1u) : 0;
    for (int i = 0; i < options.valuators; i++)
        valuators(options)[i] = i < hand.axisCount ? hand.axes[i] : 0.0f;
}

// Publishes a sound frame whole: every mapped sensor that is tracked, then
// the controller.  A sensor whose source is not tracked keeps its pose.
void publishFrame(const Options &options, Stream &stream)
{
    for (int i = 0; i < options.sensors; i++) {
        const Source &source = options.map.sensors[i];
        const trackstream::Pose *pose = poseOf(stream.frame, source);
        if (pose == nullptr)
            continue;
        noteTracking(stream, i, source, pose->tracked);
        if (pose->tracked)
            setStreamPose(sensor(i), *pose, options.unitsPerMillimetre);
    }
    publishController(stream.frame, options);
    stream.published++;
    stream.lastFrame = now();
    if (stream.silent) {
        stream.silent = false;
        fprintf(stderr, "%s: the tracking stream resumed\n", kProgram);
    }
}

// One datagram of `size` bytes (its whole size, even when the buffer took
// less): published whole, or dropped with one warning per kind of fault.
void takeDatagram(const char *data, size_t size, const struct sockaddr_in &sender, const Options &options,
                  Stream &stream)
{
    if (stream.fromSet && sender.sin_addr.s_addr != stream.from.s_addr) {
        stream.ignored++;
        if (!stream.strangerSaid)
            fprintf(stderr, "%s: ignoring datagrams from %s: only %s is taken\n", kProgram,
                    senderName(sender).c_str(), options.fromAddress.c_str());
        stream.strangerSaid = true;
        return;
    }
    // The reader refuses a size beyond its largest before it reads a byte,
    // so the whole size goes in even when the buffer took less.
    trackstream::Fault fault = trackstream::Parse(data, size, stream.frame);
    if (fault == trackstream::Fault::None) {
        publishFrame(options, stream);
        return;
    }
    stream.dropped++;
    int kind = static_cast<int>(fault);
    if (!stream.faultSaid[kind])
        fprintf(stderr, "%s: dropped a datagram from %s: %s (further ones of this kind are dropped silently)\n",
                kProgram, senderName(sender).c_str(), trackstream::Describe(fault));
    stream.faultSaid[kind] = true;
}

// Takes the datagrams waiting on the socket, a bounded number: a flood
// does not keep the loop from commands, time stamps and stop signals.
void receiveDatagrams(const Options &options, Stream &stream)
{
    // One byte more than the largest datagram taken, so that MSG_TRUNC's
    // real size tells a larger one apart.
    static char buffer[trackstream::kMaxDatagram + 1];
    constexpr int kMostPerWake = 256;
    for (int taken = 0; taken < kMostPerWake && !stopSignal; taken++) {
        struct sockaddr_in sender = {};
        socklen_t senderSize = sizeof sender;
        ssize_t size = recvfrom(stream.socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                reinterpret_cast<struct sockaddr *>(&sender), &senderSize);
        if (size < 0)
            return;
        takeDatagram(buffer, static_cast<size_t>(size), sender, options, stream);
    }
}

// Warns once when no frame came for a second; false when the silence has
// lasted --timeout seconds.
bool watchSilence(const Options &options, Stream &stream)
{
    double silence = now() - stream.lastFrame;
    if (!stream.silent && silence >= 1.0) {
        stream.silent = true;
        fprintf(stderr, "%s: no tracking frame for a second; keeping the last one\n", kProgram);
    }
    if (options.timeout != 0 && silence >= options.timeout) {
        fprintf(stderr, "%s: no tracking frame for %d s; ending\n", kProgram, options.timeout);
        return false;
    }
    return true;
}

// Runs on the stream until a stop signal or --timeout seconds of silence.
void runStream(const Options &options, Stream &stream)
{
    const int periodMs = 1000 / options.rate > 0 ? 1000 / options.rate : 1;
    double unusedPathStart = 0;
    stream.lastFrame = now();
    while (!stopSignal) {
        answerCommand(&unusedPathStart);
        struct pollfd in = {stream.socket, POLLIN, 0};
        if (poll(&in, 1, periodMs) > 0)
            receiveDatagrams(options, stream);
        stampAll(options);
        if (!watchSilence(options, stream))
            break;
    }
    fprintf(stderr, "%s: %ld tracking frames published, %ld datagrams dropped, %ld from other senders ignored\n",
            kProgram, stream.published, stream.dropped, stream.ignored);
}

// Runs until a stop signal or the end of standard input.
void run(const Options &options)
{
    const int periodMs = 1000 / options.rate > 0 ? 1000 / options.rate : 1;
    double pathStart = now();
    LineReader reader;
    while (!stopSignal) {
        answerCommand(&pathStart);
        if (!options.input) {
            demoStep(options, now() - pathStart);
            usleep(periodMs * 1000);
            continue;
        }
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, periodMs) > 0 && !reader.pump(options))
            break;
        stampAll(options);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        usage();
        return 2;
    }
    installStopHandlers();
    static Stream stream; // holds a whole frame: not on the stack
    if (options.udpPort != 0) {
        stream.socket = openStream(options);
        if (stream.socket < 0)
            return 1;
        stream.fromSet = inet_pton(AF_INET, options.fromAddress.c_str(), &stream.from) == 1;
    }
    if (!createSegments(options)) {
        removeSegments();
        return 1;
    }
    // The demo path's first poses are in place before a reader can see a
    // sensor, and before --print-pid says the daemon is ready.
    if (!options.input && options.udpPort == 0)
        demoStep(options, 0.0);
    publishCounts(options);
    if (options.printPid) {
        printf("%d\n", static_cast<int>(getpid()));
        fflush(stdout);
    }
    if (options.udpPort != 0)
        runStream(options, stream);
    else
        run(options);
    removeSegments();
    if (stopSignal) {
        // End as the signal would have ended us, now that the segments are gone.
        signal(stopSignal, SIG_DFL);
        raise(stopSignal);
    }
    return 0;
}
