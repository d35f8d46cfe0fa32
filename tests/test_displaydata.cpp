// Display data: passes reach the readers only at a frame boundary, never
// half-written, the newest of several passes wins, identifiers and chains,
// refused passes, and the records' release at the halt.  In-process tests
// act as the writer and call the frame boundary themselves; a family run
// shows the display processes reading while an application process passes.
#include "cave/cave.distrib.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sys/wait.h>

namespace {

class DisplayData : public ::testing::Test {
protected:
    void SetUp() override { harness::configureFrameworkOnce(); }
    void TearDown() override { CAVEFreeAllDisplayData(CAVEptr); }

    // A fresh block with a test-chosen identifier.
    char *alloc(int id, int size)
    {
        return static_cast<char *>(CAVEAllocDisplayDataByID(id, size));
    }
    static void boundary() { CAVEUpdateDisplayData(CAVEptr); }
    static std::string shown(int id, int *size)
    {
        const char *data = static_cast<const char *>(CAVEGetDisplayDataByID(id, size));
        return data ? std::string(data, *size) : "<null>";
    }
};

// What the readers see after a sequence of writer steps: "p:TEXT:SIZE" fills
// the application buffer with TEXT and passes SIZE bytes, "b" is a frame
// boundary.
struct Scenario {
    const char *name;
    std::vector<std::string> steps;
    std::string shown; // display buffer's first `size` bytes
    int size;
    int changed;
};

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class DisplayDataScenario : public DisplayData, public ::testing::WithParamInterface<Scenario> {};

TEST_P(DisplayDataScenario, ReadersSeeTheNewestPassOfTheLastBoundary)
{
    const Scenario &s = GetParam();
    const int kId = 40;
    char *app = alloc(kId, 8);
    ASSERT_NE(app, nullptr);
    for (const std::string &step : s.steps) {
        if (step == "b") {
            boundary();
            continue;
        }
        size_t colon = step.rfind(':');
        std::string text = step.substr(2, colon - 2);
        memset(app, 0, 8);
        memcpy(app, text.data(), text.size());
        CAVEPassDisplayData(app, std::stoi(step.substr(colon + 1)));
    }
    int size = -1;
    EXPECT_EQ(shown(kId, &size), s.shown);
    EXPECT_EQ(size, s.size);
    EXPECT_EQ(CAVEDisplayDataChanged(app), s.changed);
    EXPECT_EQ(CAVEDisplayDataChangedByID(kId), s.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayDataScenario,
    ::testing::Values(Scenario{"NothingPassed", {"b"}, "", 0, 0},
                      Scenario{"PassNotYetAtABoundary", {"p:abc:3"}, "", 0, 0},
                      Scenario{"OnePass", {"p:abc:3", "b"}, "abc", 3, 1},
                      Scenario{"ChangedOnlyForOneBoundary", {"p:abc:3", "b", "b"}, "abc", 3, 0},
                      Scenario{"TwoPassesShowOnlyTheSecond", {"p:first:5", "p:xy:2", "b"}, "xy", 2, 1},
                      Scenario{"SizeZeroPassesTheWholeBuffer", {"p:abc:0", "b"}, std::string("abc\0\0\0\0\0", 8), 8, 1},
                      Scenario{"TooLargeIsRefused", {"p:abc:3", "b", "p:zzz:9", "b"}, "abc", 3, 0},
                      Scenario{"NegativeIsRefused", {"p:abc:3", "b", "p:zzz:-1", "b"}, "abc", 3, 0},
                      Scenario{"APassAfterAShownOneReplacesIt", {"p:abc:3", "b", "p:de:2", "b"}, "de", 2, 1}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

TEST_F(DisplayData, BeforeTheFirstPassTheDisplayBufferIsZeroFilled)
{
    char *app = alloc(41, 16);
    ASSERT_NE(app, nullptr);
    memset(app, 'x', 16); // written, not passed
    int size = -1;
    const char *display = static_cast<const char *>(CAVEGetDisplayData(app, &size));
    ASSERT_NE(display, nullptr);
    EXPECT_NE(display, app);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(std::string(display, 16), std::string(16, '\0'));
}

// The writer never fills the buffer that is shown or about to be shown:
// after any mix of passes and boundaries, the readers hold exactly the
// newest pass of the last boundary, and the write buffer is neither.
TEST_F(DisplayData, RandomPassesAndBoundariesNeverTouchTheShownBuffer)
{
    char *app = alloc(42, sizeof(int));
    ASSERT_NE(app, nullptr);
    CAVE_DISPLAY_DATA_ST *r = CAVEFindDisplayData(42);
    std::mt19937 random(7);
    int passed = 0, expectedShown = 0;
    for (int step = 0; step < 2000; step++) {
        if (random() % 3) {
            ++passed;
            memcpy(app, &passed, sizeof passed);
            CAVEPassDisplayData(app, 0);
        } else {
            boundary();
            expectedShown = passed;
        }
        ASSERT_NE(r->WriteIndex, r->DisplayIndex);
        ASSERT_NE(r->WriteIndex, r->ReadyIndex);
        int shownValue;
        memcpy(&shownValue, CAVEGetDisplayData(app, nullptr), sizeof shownValue);
        ASSERT_EQ(shownValue, expectedShown) << "step " << step;
    }
}

TEST_F(DisplayData, IdentifiersAreUniqueAndSharedChainsStillFindEachRecord)
{
    char *seven = alloc(7, 4);
    ASSERT_NE(seven, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(alloc(7, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CAVE ERROR (CAVEAllocDisplayDataByID): ID 7 already exists\n");
    char *twoSixtyThree = alloc(263, 4); // 263 = 7 + 256: the same chain
    ASSERT_NE(twoSixtyThree, nullptr);
    char *minusSeven = alloc(-7, 4);
    ASSERT_NE(minusSeven, nullptr);
    EXPECT_EQ(CAVEGetDisplayDataID(seven), 7);
    EXPECT_EQ(CAVEGetDisplayDataID(twoSixtyThree), 263);
    EXPECT_EQ(CAVEGetDisplayDataID(minusSeven), -7);
    EXPECT_EQ(CAVEFindDisplayData(7)->ID, 7);
    EXPECT_EQ(CAVEFindDisplayData(263)->ID, 263);
    // Any buffer of a record leads back to it, the display buffer too.
    EXPECT_EQ(CAVEGetDisplayDataID(CAVEGetDisplayData(seven, nullptr)), 7);
    EXPECT_EQ(CAVEDisplayDataIDExists(263), 1);
    EXPECT_EQ(CAVEDisplayDataIDExists(519), 0);
}

TEST_F(DisplayData, GeneratedIdentifiersCountDownward)
{
    void *a = CAVEAllocDisplayData(4);
    void *b = CAVEAllocDisplayData(4);
    void *c = CAVEAllocDisplayData(4);
    ASSERT_TRUE(a && b && c);
    int first = CAVEGetDisplayDataID(a);
    EXPECT_LT(first, 0);
    EXPECT_EQ(CAVEGetDisplayDataID(b), first - 1);
    EXPECT_EQ(CAVEGetDisplayDataID(c), first - 2);
}

TEST_F(DisplayData, UnknownIdentifiersAndForeignBuffersAreLeftAlone)
{
    int size = 99;
    EXPECT_EQ(CAVEGetDisplayDataByID(12345, &size), nullptr);
    EXPECT_EQ(size, 99);
    EXPECT_EQ(CAVEDisplayDataChangedByID(12345), 0);
    CAVEPassDisplayDataByID(12345, 0); // nothing to pass
    char foreign[16] = {};
    EXPECT_EQ(CAVEGetDisplayData(foreign, &size), nullptr);
    EXPECT_EQ(CAVEGetDisplayDataID(foreign), 0);
    CAVEPassDisplayData(foreign, 16);
    CAVEPassDisplayData(nullptr, 16);
    EXPECT_EQ(CAVEAllocDisplayDataByID(43, -1), nullptr);
}

// The heap holds four buffers per block; a block larger than half the heap
// fits again only when the halt gave the first one back.
TEST_F(DisplayData, FreeingAllGivesTheHeapBackAndForgetsEveryRecord)
{
    const int big = CAVEptr->Malloc->Size / 4 * 3 / 4; // four buffers take 3/4 of the heap
    ASSERT_NE(alloc(50, big), nullptr);
    ASSERT_NE(alloc(306, 8), nullptr); // same chain as 50
    testing::internal::CaptureStderr();
    EXPECT_EQ(alloc(51, big), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Out of shared memory"), std::string::npos);
    CAVEFreeAllDisplayData(CAVEptr);
    EXPECT_EQ(CAVEDisplayDataIDExists(50), 0);
    EXPECT_EQ(CAVEDisplayDataIDExists(306), 0);
    for (int chain = 0; chain < CAVE_DISPLAY_DATA_CHAINS; chain++)
        ASSERT_EQ(CAVEptr->Distrib->DisplayDataTable[chain], nullptr);
    EXPECT_NE(alloc(51, big), nullptr);
}

// The writer passes and a display process takes the frame boundary at the
// same time, in two processes, many times over.  The reader must see each
// shown block whole (every word of one pass) and never an older pass than
// it saw before: a pass whose buffer exchange raced the boundary's would
// hand the writer the shown buffer, or show a buffer twice.
TEST_F(DisplayData, PassesRacingBoundariesNeverShowATornOrOlderBlock)
{
    constexpr int kWords = 256, kBoundaries = 300000;
    int *app = reinterpret_cast<int *>(alloc(44, kWords * sizeof(int)));
    ASSERT_NE(app, nullptr);
    fflush(nullptr);
    pid_t reader = fork();
    if (reader == 0) {
        alarm(120);
        int newest = 0;
        for (int b = 0; b < kBoundaries; b++) {
            boundary();
            int copy[kWords];
            memcpy(copy, CAVEGetDisplayData(app, nullptr), sizeof copy);
            for (int word : copy)
                if (word != copy[0])
                    _exit(1); // torn
            if (copy[0] < newest)
                _exit(2); // older than one shown before
            newest = copy[0];
        }
        _exit(newest > 0 ? 0 : 3);
    }
    ASSERT_GT(reader, 0);
    int status = -1;
    for (int pass = 1; waitpid(reader, &status, WNOHANG) == 0; pass++) {
        for (int w = 0; w < kWords; w++)
            app[w] = pass;
        CAVEPassDisplayData(app, 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the reader did not end: " << status;
    EXPECT_NE(WEXITSTATUS(status), 1) << "a shown block was torn";
    EXPECT_NE(WEXITSTATUS(status), 2) << "a block older than one shown before was shown";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One line of cluster_app's log.
struct LogLine {
    int pipe, frame, value, again, size, changed;
    double time;
};

std::vector<LogLine> readLog(const std::string &path)
{
    std::vector<LogLine> lines;
    std::ifstream in(path);
    std::string text;
    std::regex format("pipe=(-?\\d+) frame=(\\d+) time=([-0-9.]+) value=(-?\\d+) again=(-?\\d+) size=(-?\\d+) "
                      "changed=(\\d)");
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, format))
            lines.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]),
                             std::stoi(m[7]), std::stod(m[3])});
    return lines;
}

// While the application process passes every 2 ms, each display process
// reads the same block twice within its frame: a pass may land between
// the two reads only if the switch happened outside the frame boundary.
TEST(DisplayDataFamily, DisplayProcessesSeePassesOnlyAtFrameBoundaries)
{
    harness::Xvfb xvfb;
    HARNESS_REQUIRE_XVFB(xvfb);
    harness::TempDir home;
    std::ofstream(home.path() + "/.caverc") << "walls front left\n"
                                               "walldisplay front - window\n"
                                               "walldisplay left - window\n"
                                               "walleyes front left\n"
                                               "walleyes left left\n";
    std::string log = home.path() + "/frames.log";
    harness::FamilyRun run({harness::programPath("cluster_app"), log, "60"},
                           {"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
    int status = run.waitExit(60);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.output();
    EXPECT_NE(run.output().find("ids -1 -2 -3"), std::string::npos) << run.output();
    EXPECT_EQ(run.leftovers(), "");

    std::map<int, std::map<int, LogLine>> byFrame; // frame -> pipe -> line
    int shownPasses = 0;
    for (const LogLine &l : readLog(log)) {
        EXPECT_EQ(l.value, l.again) << "pipe " << l.pipe << " frame " << l.frame;
        if (l.value > 0) {
            EXPECT_EQ(l.size, 4 * (1 + l.value % 8)) << "value " << l.value;
        }
        byFrame[l.frame][l.pipe] = l;
    }
    // The halt may reach the two pipes on either side of the last frame's
    // start: that frame may be drawn by one of them only.
    ASSERT_FALSE(byFrame.empty());
    byFrame.erase(std::prev(byFrame.end()));
    int lastValue = 0;
    for (const auto &[frameNumber, pipes] : byFrame) {
        ASSERT_EQ(pipes.size(), 2u) << "frame " << frameNumber;
        const LogLine &p0 = pipes.at(0), &p1 = pipes.at(1);
        EXPECT_EQ(p0.value, p1.value) << "frame " << frameNumber;
        EXPECT_EQ(p0.changed, p1.changed) << "frame " << frameNumber;
        EXPECT_GE(p0.value, lastValue) << "frame " << frameNumber;
        EXPECT_EQ(p0.changed, p0.value != lastValue ? 1 : 0) << "frame " << frameNumber;
        shownPasses += p0.value != lastValue;
        lastValue = p0.value;
    }
    EXPECT_GE(byFrame.size(), 50u);
    EXPECT_GE(shownPasses, 20); // the run really passed while the frames ran
}

} // namespace
