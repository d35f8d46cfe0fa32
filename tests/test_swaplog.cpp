// The swap log written through the framework's calls, and the skew tool's
// report on the logs of several nodes.
#include "cave/cave.swaplog.h"
#include "harness/child.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The tool is run as a separate program from the build tree, so it must be built before these
// tests run.
const std::string kTool = std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-skew";
constexpr double kFramePeriod = 1.0 / 60.0;
constexpr int kFrames = 10;

// CAVE_SWAPLOG for the lifetime of the object.
class SwapLogDirectory {
public:
    explicit SwapLogDirectory(const std::string &path) { setenv("CAVE_SWAPLOG", path.c_str(), 1); }
    // Unsets the variable instead of restoring an earlier value, so objects of this class must not
    // be nested.
    ~SwapLogDirectory() { unsetenv("CAVE_SWAPLOG"); }
};

// One synthetic node: its local clock is the master's minus offset; its swap
// of a frame comes late by the given microseconds (0 where not listed).
struct Node {
    // The fields are filled by position in the case tables: id, clock offset in seconds, lateness
    // per frame, swap order.
    int id;
    double offset;
    std::map<int, double> lateUs;
    std::vector<int> frames; // swap order; empty: frames 0 to kFrames-1
};

// Frame data arrive with these delays in turn; the tool must take the
// smallest (the largest master-minus-local), not a mean or the last one.
const double kDelays[] = {0.0035, 0.0, 0.0012};

// Writes one log in the order a node would: open, then frame data and swap for each frame, then
// close. The log goes where CAVE_SWAPLOG points at that moment, so callers that want a file need a
// live SwapLogDirectory. Several nodes are written one after another by the same process, which is
// why the close has to come before the next call.
void writeNode(const Node &node)
{
    std::vector<int> frames = node.frames;
    if (frames.empty())
        for (int f = 0; f < kFrames; f++)
            frames.push_back(f);
    CAVESwapLogOpen(node.id);
    for (size_t i = 0; i < frames.size(); i++) {
        int frame = frames[i];
        // The master time is handed over as a float, and the local time is derived from that
        // rounded value, so the rounding cancels out of master minus local. What remains is offset
        // minus delay: for offset 5 the first three frames give 4.9965, 5.0 and 4.9988, and the
        // largest is the true offset. The delay goes by position i, not by frame number, so
        // leaving out a frame still leaves samples with zero delay.
        float master = float(frame * kFramePeriod);
        CAVESwapLogFrameData(master, double(master) - node.offset + kDelays[i % 3]);
        double late = node.lateUs.count(frame) ? node.lateUs.at(frame) * 1e-6 : 0.0;
        // On the master clock the swap falls 10 ms after the frame's time, plus the lateness. With
        // offset 5 and 100 us, frame 6 is logged at 0.1 + 0.010 - 5 + 0.0001 = -4.8899, which is
        // 0.1101 once the offset is added back.
        CAVESwapLogSwap(frame, frame * kFramePeriod + 0.010 - node.offset + late);
    }
    CAVESwapLogClose();
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool through the shell and returns its exit status with both output streams kept apart.
// Arguments are wrapped in single quotes, so blanks pass unchanged, but an argument must not
// itself contain a single quote.
ToolRun runTool(const std::vector<std::string> &args)
{
    // The output is captured in a directory of its own, so it does not appear among the logs the
    // tool is given.
    harness::TempDir capture;
    std::string command = "'" + kTool + "'";
    for (const std::string &a : args)
        command += " '" + a + "'";
    command += " >'" + capture.path() + "/out' 2>'" + capture.path() + "/err'";
    ToolRun run;
    int status = system(command.c_str());
    // A status of -1 means that the command did not exit normally, for example because it could
    // not be started; it matches no status the tests expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    run.out = slurp(capture.path() + "/out");
    run.err = slurp(capture.path() + "/err");
    return run;
}

// The numbers of the report, read back from the tool's text.
struct Skew {
    // These defaults stay in place when the report lacks the matching line. They make the
    // comparisons fail, since no case expects -1 and EXPECT_NEAR fails on NAN.
    int compared = -1;
    double medianUs = NAN, maxUs = NAN;
    int maxFrame = -1, firstNode = -1, lastNode = -1;
    std::set<std::string> outOfStep;
};

Skew parse(const std::string &text)
{
    Skew s;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("frames compared: (\\d+)")))
        s.compared = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex("skew median: (-?\\d+) us")))
        s.medianUs = std::stod(m[1]);
    const std::regex max("skew max: (-?\\d+) us at frame (\\d+) \\(first node (\\d+), last node (\\d+)\\)");
    if (std::regex_search(text, m, max)) {
        s.maxUs = std::stod(m[1]);
        s.maxFrame = std::stoi(m[2]);
        s.firstNode = std::stoi(m[3]);
        s.lastNode = std::stoi(m[4]);
    }
    // The iterator keeps a pointer to the regex, so it must be a named object that outlives the
    // loop. Collecting into a set makes the comparison independent of the order of the lines.
    std::regex line("out of step: ([^\n]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        s.outOfStep.insert((*it)[1]);
    return s;
}

struct SkewCase {
    const char *name;
    std::vector<Node> nodes;
    // Number of frames that have a swap from every node; a frame missing on one node is not
    // counted.
    int compared;
    double medianUs, maxUs;
    int maxFrame, firstNode, lastNode;
    std::set<std::string> outOfStep;
};

// Node 1 is 100 us late on every frame; node 2 is 300 us late on frame 7.
// Skews are 100 us on nine frames and 300 us on one: median 100 (the mean
// would be 120), max 300 at frame 7 from node 0 to node 2.
std::map<int, double> allFrames(double us)
{
    // Lateness is in microseconds, and a negative value makes the node early.
    std::map<int, double> late;
    for (int f = 0; f < kFrames; f++)
        late[f] = us;
    return late;
}

std::vector<int> framesWithout(int missing)
{
    std::vector<int> frames;
    for (int f = 0; f < kFrames; f++)
        if (f != missing)
            frames.push_back(f);
    return frames;
}

// In early_node_is_first, node 1 swaps 250 us early, so the skew is 250 us on nine frames; on
// frame 3 node 2 is also 50 us late, which gives 300 us from node 1 to node 2. The offset of 30
// days is 2592000 s, where neighbouring floats lie 0.25 s apart, so local times must stay in
// double throughout. Swapping frames 3 and 4 changes the order of the records but not the skews,
// because writeNode derives each time from the frame number.
const SkewCase kSkewCases[] = {
    {"in_step",
     {{0, 0.0, {}, {}}, {1, 5.0, allFrames(100), {}}, {2, -3.25, {{7, 300}}, {}}},
     10, 100, 300, 7, 0, 2, {}},
    {"large_clock_offset",
     {{0, 0.0, {}, {}}, {1, 5.0, allFrames(100), {}}, {2, -86400.0 * 30, {{7, 300}}, {}}},
     10, 100, 300, 7, 0, 2, {}},
    {"early_node_is_first",
     {{0, 0.0, {}, {}}, {1, 2.0, allFrames(-250), {}}, {2, 1.0, {{3, 50}}, {}}},
     10, 250, 300, 3, 1, 2, {}},
    {"missing_frame",
     {{0, 0.0, {}, {}}, {1, 5.0, allFrames(100), framesWithout(4)}, {2, -3.25, {{7, 300}}, {}}},
     9, 100, 300, 7, 0, 2, {"node 1 frame 4 missing"}},
    {"frames_out_of_order",
     {{0, 0.0, {}, {}}, {1, 5.0, allFrames(100), {}}, {2, -3.25, {{7, 300}}, {0, 1, 2, 4, 3, 5, 6, 7, 8, 9}}},
     10, 100, 300, 7, 0, 2, {"node 2 frame 3 after frame 4"}},
};

// GoogleTest finds this overload through the namespace of the type and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const SkewCase &c, std::ostream *os)
{
    *os << c.name;
}

class SkewReport : public ::testing::TestWithParam<SkewCase> {};

TEST_P(SkewReport, PlacesSwapsOnTheMasterClock)
{
    const SkewCase &c = GetParam();
    harness::TempDir dir;
    {
        // The inner scope ends before the tool runs, so the tool does not inherit CAVE_SWAPLOG.
        SwapLogDirectory env(dir.path());
        for (const Node &node : c.nodes)
            writeNode(node);
    }
    ToolRun run = runTool({dir.path()});
    // Exit status 2 means that a report was produced but some node was out of step. A wrong status
    // ends the test here, before the report is parsed.
    ASSERT_EQ(run.status, c.outOfStep.empty() ? 0 : 2) << run.out << run.err;
    Skew s = parse(run.out);
    EXPECT_EQ(s.compared, c.compared) << run.out;
    // The report gives whole microseconds, hence the tolerance of 1.
    EXPECT_NEAR(s.medianUs, c.medianUs, 1.0) << run.out;
    EXPECT_NEAR(s.maxUs, c.maxUs, 1.0) << run.out;
    EXPECT_EQ(s.maxFrame, c.maxFrame) << run.out;
    EXPECT_EQ(s.firstNode, c.firstNode) << run.out;
    EXPECT_EQ(s.lastNode, c.lastNode) << run.out;
    EXPECT_EQ(s.outOfStep, c.outOfStep) << run.out;
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SkewReport, ::testing::ValuesIn(kSkewCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A log damaged after it was written, with the reason the tool must give.
using Damage = std::function<void(const std::string &log, const std::string &dir)>;
struct DamageCase {
    const char *name;
    Damage damage;
    const char *reason;
};

// Returns -1 when the file cannot be examined, which keeps a missing file distinct from an empty
// one.
off_t fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Gives the value's bytes in the machine's own order, so T must be a plain type whose size matches
// the field it overwrites.
template <typename T> std::string bytesOf(T value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

Damage overwriteAt(off_t at, const std::string &bytes)
{
    // Captures by copy because the function runs long after the arguments are gone. The file is
    // opened without truncation, so only the given bytes change and the length stays the same as
    // long as they lie within the file.
    return [=](const std::string &log, const std::string &) {
        int fd = open(log.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
        close(fd);
    };
}

// A field of the second record (the first swap).
Damage overwriteRecordField(size_t offsetInRecord, const std::string &bytes)
{
    // Skips the header and record 0, the frame data of the first frame, and lands in record 1; the
    // expected reasons therefore say "record 1".
    return overwriteAt(off_t(sizeof(CAVE_SWAPLOG_HEADER_ST) + sizeof(CAVE_SWAPLOG_RECORD_ST) + offsetInRecord), bytes);
}

// A new size; a negative one counts from the end.
Damage truncateTo(off_t size)
{
    // Also lengthens a file, filling the new part with zeros. With -5 the last 24-byte record
    // loses its end and 19 bytes of it remain, the number the first case expects.
    return [=](const std::string &log, const std::string &) {
        ASSERT_EQ(truncate(log.c_str(), size < 0 ? fileSize(log) + size : size), 0);
    };
}

const DamageCase kDamageCases[] = {
    {"truncated_record", truncateTo(-5), "truncated: 19 bytes after the last whole record"},
    {"shorter_than_header", truncateTo(7), "too short for a swap log header"},
    {"header_only", truncateTo(sizeof(CAVE_SWAPLOG_HEADER_ST)), "no swaps logged"},
    {"larger_than_any_log",
     truncateTo(off_t(sizeof(CAVE_SWAPLOG_HEADER_ST) +
                      (CAVE_SWAPLOG_MAX_RECORDS + 1ul) * sizeof(CAVE_SWAPLOG_RECORD_ST))),
     "larger than any swap log"},
    {"no_mark", overwriteAt(0, "XXXX"), "not a swap log"},
    {"other_version", overwriteAt(offsetof(CAVE_SWAPLOG_HEADER_ST, Version), bytesOf<uint32_t>(7)),
     "swap log version 7 is not 1"},
    {"node_out_of_range", overwriteAt(offsetof(CAVE_SWAPLOG_HEADER_ST, Node), bytesOf<int32_t>(-2)),
     "node number -2 out of range"},
    {"unknown_kind", overwriteRecordField(offsetof(CAVE_SWAPLOG_RECORD_ST, Kind), bytesOf<uint32_t>(9)),
     "record 1: unknown kind 9"},
    {"time_not_a_number", overwriteRecordField(offsetof(CAVE_SWAPLOG_RECORD_ST, Time), bytesOf<double>(NAN)),
     "record 1: a time that is not a number"},
    {"negative_frame", overwriteRecordField(offsetof(CAVE_SWAPLOG_RECORD_ST, Frame), bytesOf<int32_t>(-1)),
     "record 1: negative frame number -1"},
    {"same_node_twice",
     [](const std::string &, const std::string &dir) {
         // The copy has a different file name but the same node number in its header, so the clash
         // must be found from the contents.
         std::string copy = "cp '" + dir + "/swaps.node0' '" + dir + "/swaps.node0.copy'";
         ASSERT_EQ(system(copy.c_str()), 0);
     },
     "node 0 was also logged in"},
    {"not_a_file",
     [](const std::string &log, const std::string &) {
         // The file has to go first, as mkdir fails on a name that exists.
         unlink(log.c_str());
         mkdir(log.c_str(), 0700);
     },
     "swaps.node1: not a regular file"},
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

class DamagedLog : public ::testing::TestWithParam<DamageCase> {};

// Node 1's log is damaged; the tool names it and the reason and reports
// nothing else.
TEST_P(DamagedLog, IsRefusedWithItsReason)
{
    // Exit status 1 stands for refused input, as opposed to 2 for nodes out of step. A failed
    // assertion inside the damage function returns from that function alone, and the test carries
    // on.
    harness::TempDir dir;
    {
        SwapLogDirectory env(dir.path());
        writeNode({0, 0.0, {}, {}});
        writeNode({1, 1.0, {}, {}});
    }
    const std::string log = dir.path() + "/swaps.node1";
    GetParam().damage(log, dir.path());
    ToolRun run = runTool({dir.path()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    // Checks the path only up to "swaps.node", since the duplicate case concerns node 0's files
    // and the others node 1's.
    EXPECT_NE(run.err.find(dir.path() + "/swaps.node"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedLog, ::testing::ValuesIn(kDamageCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<std::string> entries(const std::string &dir)
{
    // The -A option lists hidden files too but leaves out "." and "..", so an empty directory
    // gives an empty list.
    std::string listing = harness::shell("ls -A '" + dir + "'");
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(listing.substr(start, end - start));
    return names;
}

TEST(SwapLog, WritesNothingWithoutTheVariable)
{
    harness::TempDir dir;
    // Working inside the empty directory makes a log written to the current directory show up in
    // the listing.
    harness::WorkingDirectory here(dir.path());
    unsetenv("CAVE_SWAPLOG");
    writeNode({0, 0.0, {}, {}});
    EXPECT_TRUE(entries(dir.path()).empty());
}

// An existing file or link under the log's name is left as it is, and the
// target of a link (existing or not) is never written.
TEST(SwapLog, RefusesAnExistingFileOrLink)
{
    harness::TempDir dir, elsewhere;
    const std::string log = dir.path() + "/swaps.node0";
    const std::string target = elsewhere.path() + "/target";
    struct Existing {
        const char *name;
        std::string command;
    } cases[] = {
        {"file", "echo keep >'" + log + "'"},
        {"link to a file", "echo keep >'" + target + "' && ln -s '" + target + "' '" + log + "'"},
        {"dangling link", "ln -s '" + target + "' '" + log + "'"},
    };
    SwapLogDirectory env(dir.path());
    for (const Existing &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left behind before setting up the next one.
        ASSERT_EQ(system(("rm -f '" + log + "' '" + target + "' && " + c.command).c_str()), 0);
        // The listing shows the target's size and time, or an error text if it does not exist, so
        // both writing to it and creating it would change the result.
        const std::string before = harness::shell("cat '" + log + "' 2>/dev/null; ls -l '" + target + "' 2>&1");
        writeNode({0, 0.0, {}, {}});
        EXPECT_EQ(harness::shell("cat '" + log + "' 2>/dev/null; ls -l '" + target + "' 2>&1"), before);
    }
}

// Records still in the buffer reach the file when the process exits
// without closing the log.
TEST(SwapLog, FlushesAtExit)
{
    harness::TempDir dir;
    harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
        SwapLogDirectory env(dir.path());
        // Makes the calls directly because writeNode would close the log. The result is reported
        // first, since the run counts as completed only with a result, even an empty one.
        CAVESwapLogOpen(3);
        CAVESwapLogFrameData(1.0f, 2.0);
        CAVESwapLogSwap(1, 2.5);
        report("");
        // Calls exit rather than _exit, which would skip the exit handlers.
        exit(0);
    });
    ASSERT_TRUE(run.completed()) << run.failure();
    EXPECT_EQ(fileSize(dir.path() + "/swaps.node3"),
              off_t(sizeof(CAVE_SWAPLOG_HEADER_ST) + 2 * sizeof(CAVE_SWAPLOG_RECORD_ST)));
}

TEST(SwapLog, StopsGrowingAtItsBound)
{
    harness::TempDir dir;
    {
        SwapLogDirectory env(dir.path());
        CAVESwapLogOpen(0);
        // Offers 100 records more than the bound; the file must end up with exactly the bound's
        // number of records, the surplus being dropped.
        for (unsigned i = 0; i < CAVE_SWAPLOG_MAX_RECORDS + 100; i++)
            CAVESwapLogSwap(int(i), i * kFramePeriod);
        CAVESwapLogClose();
    }
    EXPECT_EQ(fileSize(dir.path() + "/swaps.node0"),
              off_t(sizeof(CAVE_SWAPLOG_HEADER_ST) + CAVE_SWAPLOG_MAX_RECORDS * sizeof(CAVE_SWAPLOG_RECORD_ST)));
}

} // namespace
