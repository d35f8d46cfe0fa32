// Configuration sources and post-processing: which files are read and in
// which order, the command-line options the framework consumes, the rules
// that keep ./.caverc and nested files safe, and the derived room geometry.
#include "cave/cave.config.h"
#include "cave/cave.root.h"
#include "harness/child.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns an AssertionResult instead of a bool, so a failed check prints the text that was
// searched.
testing::AssertionResult contains(const std::string &text, const std::string &part)
{
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// The temporary stream is destroyed at the end of its statement, so the text is on file before the
// mode changes. The explicit chmod makes the mode exact whatever the umask is, which the
// permission tests depend on, and lets a file be closed even to its owner after writing.
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// An environment variable set for the lifetime of the object, then restored.
class ScopedEnv {
public:
    // A null value removes the variable for the lifetime of the object. The old value is copied at
    // once, because the pointer from getenv may no longer be valid after setenv.
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A variable that was unset before is unset again instead of being left empty; had_ keeps
    // those two states apart.
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Framework home, home directory and working directory are empty temporary
// directories, so only the files a test writes are read.
class ConfigSources : public testing::Test {
protected:
    // The working directory must be the temporary one before anything is read, or a .caverc lying
    // where the tests were started would count as a source. If entering it fails, the fatal
    // assertion keeps the test body from running.
    void SetUp() override
    {
        mkdir((home_.path() + "/etc").c_str(), 0755);
        cwd_ = std::make_unique<harness::WorkingDirectory>(work_.path());
        ASSERT_TRUE(cwd_->entered());
        // These are globals of the process that configuring can change: the debug level follows
        // the environment and the clipping distances are converted to the chosen units. Setting
        // them here keeps the tests independent of their order.
        CAVEDebugConfig = 1;
        CAVEConfigAllowCommands = 1;
        CAVENear = 0.1f;
        CAVEFar = 100.0f;
    }
    // The working-directory object goes first, while the temporary directory still exists. The
    // strings are freed before the record that points to them, and the record itself goes back
    // with free because it came from calloc.
    void TearDown() override
    {
        cwd_.reset();
        CAVEConfigFreeStrings(config_);
        free(config_);
    }

    std::string sitePath() const { return home_.path() + "/etc/cave.config"; }
    // The buffer is one byte longer than the size passed and starts zeroed, since gethostname need
    // not terminate a name it had to cut.
    std::string hostPath() const
    {
        char host[257] = {};
        gethostname(host, 256);
        return home_.path() + "/etc/" + host + ".config";
    }
    std::string userPath() const { return user_.path() + "/.caverc"; }
    // The absolute path of the file the framework opens and reports as ./.caverc.
    std::string localPath() const { return work_.path() + "/.caverc"; }

    // Runs the whole configuration; answers what it printed.  args are the
    // command line after the program name.
    std::string configure(std::vector<std::string> args = {}, std::vector<std::string> lines = {})
    {
        // The program name goes in before any pointer is taken, as inserting can move the strings.
        // Both vectors are parameters by value, so the pointers refer to private, writable copies
        // that outlive the call below.
        args.insert(args.begin(), "prog");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // Ends the vector with null as main receives it. The count stored below leaves this entry
        // out.
        argv.push_back(nullptr);
        std::vector<char *> appLines;
        for (std::string &l : lines)
            appLines.push_back(l.data());
        appLines.push_back(nullptr);
        argc_ = static_cast<int>(args.size());
        testing::internal::CaptureStderr();
        // With no lines a null pointer is passed, not an empty list. The count lives in the
        // fixture because the framework lowers it as it removes options, and tests read it
        // afterwards.
        CAVEConfigurationInit(&argc_, argv.data(), lines.empty() ? nullptr : appLines.data(), config_);
        return testing::internal::GetCapturedStderr();
    }

    // Loads one file into a defaulted record; answers what it printed.
    std::string load(const std::string &path, int *result = nullptr)
    {
        // Starts from the defaults each time, without the other sources or the post-processing
        // that configure goes through. Tests that load more than once free the record's strings in
        // between.
        CAVEConfigSetDefaults(config_);
        testing::internal::CaptureStderr();
        int read = CAVELoadConfigurationFile(path.c_str(), config_);
        if (result)
            *result = read;
        return testing::internal::GetCapturedStderr();
    }

    // Declared before the environment members, whose initialisers need the paths. Destruction runs
    // in reverse, so the environment is restored before the directories are removed.
    harness::TempDir home_, user_, work_;
    ScopedEnv caveHome_{"CAVE_HOME", home_.path().c_str()};
    ScopedEnv userHome_{"HOME", user_.path().c_str()};
    // Unset, so a debug level in the environment of whoever runs the tests does not change the
    // expected output.
    ScopedEnv debug_{"CAVEDEBUGCONFIG", nullptr};
    std::unique_ptr<harness::WorkingDirectory> cwd_;
    int argc_ = 0;
    // Zeroed, so freeing its strings is harmless even if a test stops before the defaults are set.
    CAVE_CONFIG_ST *config_ = static_cast<CAVE_CONFIG_ST *>(calloc(1, sizeof(CAVE_CONFIG_ST)));
};

TEST_F(ConfigSources, WithoutFilesTheSimulatorRunsInAWindow)
{
    std::string out = configure();
    EXPECT_EQ(config_->NumWalls, 1);
    EXPECT_EQ(config_->Walls[0], CAVE_SIMULATOR);
    EXPECT_EQ(config_->WallDisplay[CAVE_SIMULATOR].Window, 1);
    // With no file read, the simulator options replace the default tracker 0 and controller 59.
    EXPECT_EQ(config_->TrackerType, 70);
    EXPECT_EQ(config_->ControllerType, 61);
    EXPECT_EQ(config_->Units, CAVE_FEET);
    EXPECT_EQ(config_->WallEyes[CAVE_SIMULATOR], CAVE_LEFT_EYE); // mono
    EXPECT_FALSE(contains(out, "Reading configuration file"));
    EXPECT_TRUE(contains(out, "CAVE Configuration (brief):\n"));
}

TEST_F(ConfigSources, LaterSourcesOverrideEarlierOnes)
{
    // Each source sets the network port to its own number; the site file
    // alone also sets the room width, which nothing later overrides.
    writeFile(sitePath(), "networkport 1\ncavewidth 12\n");
    writeFile(hostPath(), "networkport 2\n");
    writeFile(userPath(), "networkport 3\n");
    writeFile(localPath(), "networkport 4\n");
    // All six sources are present here, and the command line, given last in rank, wins over the
    // application line with 5.
    configure({"-networkport", "6"}, {"networkport 5"});
    EXPECT_EQ(config_->NetworkPort, 6);
    EXPECT_FLOAT_EQ(config_->CAVEWidth, 12.0f);

    // Removing the last file each time leaves the one before it in charge.
    struct Layer {
        // The file to delete and the name expected in the output. They differ for the local file
        // only, which is reported by its relative name.
        std::string path, printed;
    };
    const Layer layers[] = {{localPath(), "./.caverc"}, {userPath(), userPath()}, {hostPath(), hostPath()},
                            {sitePath(), sitePath()}};
    int expected = 4;
    // Each round configures first and then deletes the file that was in charge, so the expected
    // port falls from 4 to 3, 2 and 1.
    for (const Layer &layer : layers) {
        CAVEConfigFreeStrings(config_);
        std::string out = configure();
        EXPECT_EQ(config_->NetworkPort, expected) << "last file " << layer.printed;
        EXPECT_TRUE(contains(out, "CAVE: Reading configuration file " + layer.printed + "\n"));
        unlink(layer.path.c_str());
        expected--;
    }
    CAVEConfigFreeStrings(config_);
    // Every file is gone by now, so this line has nothing beneath it but the defaults.
    configure({}, {"networkport 5"});
    EXPECT_EQ(config_->NetworkPort, 5) << "application lines alone";
}

TEST_F(ConfigSources, UnitsOfTheUserFileWinOverTheHostFileAndOptionsOverBoth)
{
    writeFile(hostPath(), "units meters\n");
    writeFile(userPath(), "units centimeters\n");
    configure();
    EXPECT_EQ(config_->Units, CAVE_CENTIMETERS);
    CAVEConfigFreeStrings(config_);
    configure({"-units", "inches"});
    EXPECT_EQ(config_->Units, CAVE_INCHES);
}

TEST_F(ConfigSources, DebugLevelComesFromTheEnvironment)
{
    struct Case {
        const char *value;
        int level;
        const char *form;
    };
    // An unset variable leaves the level the program had, here 1. Words are matched without regard
    // to case. The output grows with the level: files are named from 1, the full listing starts at
    // 2 and the lines read are echoed at 3.
    const Case cases[] = {
        {nullptr, 1, "(brief)"}, {"verbose", 3, "(full)"}, {"VeRbOsE", 3, "(full)"}, {"on", 2, "(full)"},
        {"brief", 1, "(brief)"}, {"OFF", 0, "(brief)"},
    };
    writeFile(sitePath(), "networkport 9\n");
    for (const Case &c : cases) {
        ScopedEnv env("CAVEDEBUGCONFIG", c.value);
        // The level is global and an unset variable does not touch it, so without this reset a
        // case could pass on the value left by the one before.
        CAVEDebugConfig = 1;
        CAVEConfigFreeStrings(config_);
        std::string out = configure();
        const char *name = c.value ? c.value : "(unset)";
        EXPECT_EQ(CAVEDebugConfig, c.level) << name;
        EXPECT_TRUE(contains(out, std::string("CAVE Configuration ") + c.form)) << name;
        EXPECT_EQ(out.find("Reading configuration file") != std::string::npos, c.level >= 1) << name;
        EXPECT_EQ(out.find("> networkport 9\n") != std::string::npos, c.level >= 3) << name;
    }
}

TEST_F(ConfigSources, MissingSiteFileIsReportedFromLevelTwo)
{
    ScopedEnv env("CAVEDEBUGCONFIG", "on");
    std::string out = configure();
    EXPECT_TRUE(contains(out, "\nCAVE WARNING: couldn't read default config file " + sitePath() + "\n\n"));
}

TEST_F(ConfigSources, CommandLineOptionsAreAppliedAndRemoved)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> left;
    };
    // An option takes exactly one argument, so after "-walls front" the three numbers stay. It is
    // left in place when that argument is missing, when the word is unknown or when there is only
    // a dash. An unknown word does not swallow what follows it: "-units mm" is still found after
    // "-nosuchword". Repeated options are all removed.
    const Case cases[] = {
        {{"vol.raw", "-walls", "front", "256", "256", "64"}, {"vol.raw", "256", "256", "64"}},
        {{"-UNITS", "meters", "data"}, {"data"}},
        {{"data", "-units"}, {"data", "-units"}},
        {{"-nosuchword", "x"}, {"-nosuchword", "x"}},
        {{"-", "x"}, {"-", "x"}},
        {{"-units", "meters", "-units", "inches"}, {}},
        {{"-nosuchword", "-units", "mm", "end"}, {"-nosuchword", "end"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "prog");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        CAVEConfigSetDefaults(config_);
        CAVEConfigProcessCommandLine(&argc, argv.data(), config_);

        // Entry 0, the program name, is skipped. The range ends at the lowered count, so it holds
        // just the arguments that remain for the application.
        std::vector<std::string> left(argv.begin() + 1, argv.begin() + argc);
        EXPECT_EQ(left, c.left) << testing::PrintToString(c.args);
        EXPECT_EQ(argv[argc], nullptr) << "the vector stays null-terminated";
        CAVEConfigFreeStrings(config_);
    }
}

TEST_F(ConfigSources, CommandLineOptionsTakeEffect)
{
    // "front left" is a single argument, as if quoted in a shell, and names two walls. What stays
    // is the program name, vol.raw and 64, hence a count of 3.
    std::string out = configure({"vol.raw", "-walls", "front left", "-UNITS", "meters", "64"});
    EXPECT_EQ(argc_, 3);
    EXPECT_EQ(config_->NumWalls, 2);
    EXPECT_EQ(config_->Walls[0], CAVE_FRONT_WALL);
    EXPECT_EQ(config_->Walls[1], CAVE_LEFT_WALL);
    EXPECT_EQ(config_->Units, CAVE_METERS);

    ScopedEnv env("CAVEDEBUGCONFIG", "verbose");
    CAVEConfigFreeStrings(config_);
    out = configure({"-units", "inches"});
    EXPECT_TRUE(contains(out, "> -units inches"));
}

TEST_F(ConfigSources, ApplicationLinesAndArgumentsMayBeReadOnly)
{
    // String literals live in read-only memory: parsing them in place would
    // crash.
    char *lines[] = {const_cast<char *>("units meters"), const_cast<char *>("  "), nullptr};
    // Only the characters are read-only. The array of pointers must be writable, since consumed
    // options are taken out of it.
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-walls"), const_cast<char *>("front left"),
                    nullptr};
    int argc = 3;
    testing::internal::CaptureStderr();
    // Called directly, because configure would copy the strings into writable memory and the test
    // would prove nothing.
    CAVEConfigurationInit(&argc, argv, lines, config_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(config_->Units, CAVE_METERS);
    EXPECT_EQ(config_->NumWalls, 2);
    EXPECT_EQ(argc, 1);
}

TEST_F(ConfigSources, LocalFileIsReadOnlyWhenOwnedByTheUserAndNotWritableByOthers)
{
    const std::string warning = "CAVE WARNING: ignoring ./.caverc: not owned by you or writable by others\n";
    struct Case {
        mode_t mode;
        bool otherOwner;
        bool read;
    };
    // The file is accepted with 0644 and 0600 and refused when the group (0664) or others (0646)
    // may write to it. The last case has a harmless mode but belongs to another user.
    const Case cases[] = {
        {0644, false, true}, {0600, false, true}, {0664, false, false}, {0646, false, false}, {0644, true, false},
    };
    const passwd *nobody = getpwnam("nobody");
    for (const Case &c : cases) {
        if (c.otherOwner && (geteuid() != 0 || !nobody))
            continue; // handing a file to another user needs root
        writeFile(localPath(), "networkport 7\n", c.mode);
        if (c.otherOwner) {
            ASSERT_EQ(chown(localPath().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        CAVEConfigFreeStrings(config_);
        std::string out = configure();
        // The port stays at its default of 0 when the file is ignored.
        EXPECT_EQ(config_->NetworkPort, c.read ? 7 : 0) << std::oct << c.mode;
        EXPECT_EQ(out.find(warning) != std::string::npos, !c.read) << std::oct << c.mode;
        // A skipped file does not count as read: the simulator options apply.
        EXPECT_EQ(config_->TrackerType, c.read ? 0 : 70) << std::oct << c.mode;
        // The next case then creates a new file with its own owner and mode.
        unlink(localPath().c_str());
    }
}

TEST_F(ConfigSources, LocalFileThatIsTheUserFileIsReadInBothPlaces)
{
    // Home and working directory are now the same, so one file serves as both sources. Reading it
    // a second time is allowed, because the first reading has ended; the check against repeated
    // reading concerns files that are still being read.
    ScopedEnv home("HOME", work_.path().c_str());
    writeFile(localPath(), "networkport 3\n");
    std::string out = configure();
    EXPECT_EQ(config_->NetworkPort, 3);
    EXPECT_TRUE(contains(out, "Reading configuration file " + localPath() + "\n"));
    EXPECT_TRUE(contains(out, "Reading configuration file ./.caverc\n"));
}

TEST_F(ConfigSources, SelfIncludingFileEndsWithAWarning)
{
    // Three include lines per file would mean 3^16 reads if only the depth
    // bounded them.
    std::string self = work_.path() + "/self.config";
    // The port comes after the include lines, so finding 5 shows that a refused include does not
    // end the reading of the file around it.
    writeFile(self, "caveconfig " + self + "\ncaveconfig " + self + "\ncaveconfig " + self + "\nnetworkport 5\n");
    auto start = std::chrono::steady_clock::now();
    std::string out = load(self);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(config_->NetworkPort, 5);
    EXPECT_TRUE(contains(out, "CAVE WARNING: not reading configuration file " + self +
                               ": it is already being read\n"));
    // A refused include has its own warning and must not be reported a second time as a file that
    // failed to load.
    EXPECT_FALSE(contains(out, "couldn't load"));
}

TEST_F(ConfigSources, IncludesNestAtMostSixteenDeep)
{
    // file0 includes file1 and so on; each sets the port to its number first.
    const int files = 20;
    auto name = [&](int i) { return work_.path() + "/nest" + std::to_string(i); };
    // Since each file sets the port before including the next, the port records how deep reading
    // got. Files 0 to 15 make up the sixteen allowed levels, which leaves 15, and file 16 is the
    // one named in the warning.
    for (int i = 0; i < files; i++)
        writeFile(name(i), "networkport " + std::to_string(i) + "\ncaveconfig " + name(i + 1) + "\n");
    std::string out = load(name(0));
    EXPECT_EQ(config_->NetworkPort, CAVE_CONFIG_MAX_INCLUDE_DEPTH - 1);
    EXPECT_TRUE(contains(out, "CAVE WARNING: not reading configuration file " + name(16) +
                               ": files nested more than 16 deep\n"));
}

TEST_F(ConfigSources, IncludeIsReadWhereItStands)
{
    std::string inner = work_.path() + "/inner";
    writeFile(inner, "networkport 2\nunits meters\n");
    std::string outer = work_.path() + "/outer";
    // Port 2 from the inner file must fall between 1 and 3. If includes were put off until the end
    // of the file, the result would be 2 instead of 3.
    writeFile(outer, "networkport 1\ncaveconfig " + inner + "\nnetworkport 3\n");
    load(outer);
    EXPECT_EQ(config_->NetworkPort, 3);
    EXPECT_EQ(config_->Units, CAVE_METERS);
}

TEST_F(ConfigSources, FilesThatCannotBeReadAreSkippedQuickly)
{
    std::string fifo = work_.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each of these can trap a simple reader: opening a fifo normally waits for a writer,
    // /dev/zero never ends and never has a line end, and a directory can be opened but not read as
    // a file.
    std::vector<std::string> paths = {work_.path() + "/missing", work_.path(), fifo, "/dev/zero"};
    if (geteuid() != 0) { // root reads files whatever their mode
        writeFile(work_.path() + "/closed", "units meters\n", 0000);
        paths.push_back(work_.path() + "/closed");
    }
    for (const std::string &path : paths) {
        // Starts at a value that is neither success nor failure, so the 0 expected below must come
        // from the call.
        int result = -1;
        std::string out = load(path, &result);
        EXPECT_EQ(result, 0) << path;
        // Loading itself stays silent about an unreadable file. The report is left to the caller,
        // as the include line further down shows.
        EXPECT_EQ(out, "") << path;
        CAVEConfigFreeStrings(config_);
    }
    // An include that cannot be read is reported by the include line.
    std::string outer = work_.path() + "/outer";
    writeFile(outer, "caveconfig " + fifo + "\nnetworkport 4\n");
    std::string out = load(outer);
    EXPECT_EQ(config_->NetworkPort, 4);
    EXPECT_TRUE(contains(out, "couldn't load \"" + fifo + "\""));
}

TEST_F(ConfigSources, LongLinesAreReadWholeAndGarbageDoesNoHarm)
{
    // Each long line carries, past its first 1023 characters, a tail that
    // would act if it were read as a line of its own.
    std::string marker = work_.path() + "/ran";
    std::string value(3000, 'v');
    std::string garbage;
    // The multiplier is odd, so every 256 steps run through each byte value once, and 4096 bytes
    // hold each value 16 times. Zero bytes and line ends are thus among them.
    for (int i = 0; i < 4096; i++)
        garbage += static_cast<char>((i * 7919 + 13) % 256);
    // The explicit length of 17 (11 + 1 + 5) keeps the zero byte and the word behind it, which a
    // plain C string would cut off.
    std::string text = garbage + std::string(5000, 'y') + "\n" + std::string("walldisplay\0front", 17) + "\n";
    text += "units meters\n";
    // The hash sign and 1022 letters fill exactly 1023 characters. A reader working in pieces of
    // that size would take the rest for a new line and run the command.
    text += "#" + std::string(1022, 'x') + "exec touch " + marker + "\n";
    // The same trap without a comment: a tail read as its own line would change the units from
    // meters to inches.
    text += std::string(1023, 'x') + "units inches\n";
    text += "setenv KAVREL_LONG_LINE=" + value + "\n";
    std::string path = work_.path() + "/long";
    writeFile(path, text);
    // The file sets this variable in the test process itself, so it is cleared beforehand and put
    // back at the end.
    ScopedEnv clean("KAVREL_LONG_LINE", nullptr);

    int result = 0;
    load(path, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(config_->Units, CAVE_METERS);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the end of a comment ran as a command";
    const char *set = getenv("KAVREL_LONG_LINE");
    ASSERT_NE(set, nullptr);
    // On a mismatch this prints the two lengths instead of two strings of thousands of characters.
    EXPECT_TRUE(set == value) << "the value has " << strlen(set) << " of " << value.size() << " characters";
}

TEST_F(ConfigSources, CarriageReturnsBeforeLineEndsBelongToTheLineEnd)
{
    // An unknown wall ends the process, so the configuration runs in a child
    // that reports what it read.
    std::string inner = work_.path() + "/inner";
    writeFile(inner, "networkport 9\r\n");
    std::string marker = work_.path() + "/ran";
    // Covers a blank line with CR LF and, in the last line, a carriage return with no line feed
    // after it at the end of the file. Each value here would be spoiled by a trailing carriage
    // return: a wall name, a path, a command, a variable and a unit.
    writeFile(sitePath(), "# written with CR LF line ends\r\n\r\n"
                          "units meters\r\n"
                          "walls front left\r\n"
                          "caveconfig " + inner + "\r\n"
                          "exec touch " + marker + "\r\n"
                          "setenv KAVREL_CRLF=value\r\n"
                          "interoculardistance 3 in\r");
    ScopedEnv clean("KAVREL_CRLF", nullptr);
    harness::ChildRun fromFiles = harness::runInChild([&](const harness::Report &report) {
        std::string out = configure();
        const char *env = getenv("KAVREL_CRLF");
        // The parent cannot see the child's record or environment, so the values are joined into
        // one string and compared there. The marker file is the exception, as it is on disk.
        report(std::to_string(config_->Units) + " " + std::to_string(config_->NumWalls) + " " +
               CAVEWallName(config_->Walls[0]) + " " + CAVEWallName(config_->Walls[1]) + " " +
               std::to_string(config_->NetworkPort) + " " + std::to_string(config_->InterocularDistance) + " " +
               (env ? env : "(unset)") + (out.find("couldn't load") != std::string::npos ? " include-missed" : ""));
    });
    ASSERT_TRUE(fromFiles.completed()) << fromFiles.failure();
    // 3 inches are a quarter foot, a quarter foot is 0.0762 m.
    EXPECT_EQ(fromFiles.result, std::to_string(CAVE_METERS) + " 2 front left 9 " + std::to_string(0.0762f) +
                                    " value");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "exec touched a name with a carriage return";

    // Without the site file, the second run can get its units and walls only from the application
    // line and the argument.
    unlink(sitePath().c_str());
    harness::ChildRun fromProgram = harness::runInChild([&](const harness::Report &report) {
        configure({"-walls", "front left\r"}, {"units inches\r"});
        report(std::to_string(config_->Units) + " " + std::to_string(config_->NumWalls));
    });
    ASSERT_TRUE(fromProgram.completed()) << fromProgram.failure();
    EXPECT_EQ(fromProgram.result, std::to_string(CAVE_INCHES) + " 2");
}

TEST_F(ConfigSources, CommandHookKeepsCommandsFromRunning)
{
    std::string marker = work_.path() + "/ran";
    std::string path = work_.path() + "/commands";
    writeFile(path, "exec touch " + marker + "\nsetenv KAVREL_CONFIG_HOOK=set\nnetworkport 8\n");
    ScopedEnv clean("KAVREL_CONFIG_HOOK", nullptr);

    // With the flag at 0 both the exec and the setenv line are passed over, while the ordinary
    // line after them still takes effect.
    CAVEConfigAllowCommands = 0;
    load(path);
    EXPECT_EQ(config_->NetworkPort, 8);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(getenv("KAVREL_CONFIG_HOOK"), nullptr);

    // The same file again with commands allowed. This shows that its lines do work, so their
    // absence before was due to the flag. The marker is looked for right after loading, so the
    // command must have finished by then.
    CAVEConfigAllowCommands = 1;
    CAVEConfigFreeStrings(config_);
    load(path);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    ASSERT_NE(getenv("KAVREL_CONFIG_HOOK"), nullptr);
    EXPECT_STREQ(getenv("KAVREL_CONFIG_HOOK"), "set");
}

// Post-processing on a record set up field by field.
class PostProcess : public testing::Test {
protected:
    // Also called by a test between its cases. Besides the record it resets the two clipping
    // distances, which are globals that post-processing converts in place.
    void SetUp() override
    {
        CAVEConfigSetDefaults(&config_);
        CAVENear = 0.1f;
        CAVEFar = 100.0f;
    }
    void TearDown() override { CAVEConfigFreeStrings(&config_); }

    // Corners are in the order lower left, upper left, lower right, each as x, y, z.
    void expectCorners(int wall, int eye, const float expected[3][3])
    {
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(config_.Projection[wall][eye].Corner[c][k], expected[c][k], 1e-5)
                    << CAVEWallName(wall) << " eye " << eye << " corner " << c << " axis " << k;
    }

    CAVE_CONFIG_ST config_{};
};

TEST_F(PostProcess, NamedWallsFollowTheRoomSizeAndOrigin)
{
    config_.CAVEWidth = 12;
    config_.CAVEHeight = 9;
    const float origin[3] = {6, 1, 4};
    memcpy(config_.Origin, origin, sizeof origin);
    struct Case {
        int wall;
        float corners[3][3];
    };
    // A corner is its place in the room minus the origin (6, 1, 4). The front wall starts at (0 -
    // 6, 0 - 1, 0 - 4) = (-6, -1, -4), rises to 9 - 1 = 8 and ends at 12 - 6 = 6. The room is as
    // deep as it is wide, so the open side is at z = 12 - 4 = 8.
    const Case cases[] = {
        {CAVE_FRONT_WALL, {{-6, -1, -4}, {-6, 8, -4}, {6, -1, -4}}},
        {CAVE_LEFT_WALL, {{-6, -1, 8}, {-6, 8, 8}, {-6, -1, -4}}},
        {CAVE_RIGHT_WALL, {{6, -1, -4}, {6, 8, -4}, {6, -1, 8}}},
        {CAVE_BACK_WALL, {{6, -1, 8}, {6, 8, 8}, {-6, -1, 8}}},
        {CAVE_FLOOR_WALL, {{-6, -1, 8}, {-6, -1, -4}, {6, -1, 8}}},
        {CAVE_CEILING_WALL, {{-6, 8, -4}, {-6, 8, 8}, {6, 8, -4}}},
    };
    // A head-mounted type on a named wall does not last: the wall is computed anew for both eyes
    // and its type is set back.
    config_.Projection[CAVE_FRONT_WALL][1].Type = CAVE_HMD_PROJECTION;
    CAVEConfigPostProcess(&config_);
    for (const Case &c : cases)
        for (int eye = 0; eye < 2; eye++) {
            expectCorners(c.wall, eye, c.corners);
            EXPECT_EQ(config_.Projection[c.wall][eye].Type, CAVE_WALL_PROJECTION);
        }
}

TEST_F(PostProcess, RoomRotationAndTranslationMoveWallScreensOnly)
{
    // 90 degrees about y as a row-vector matrix: (x, y, z) -> (z, y, -x).
    const float rotation[3][3] = {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}};
    memcpy(config_.CAVERotation, rotation, sizeof rotation);
    const float translation[3] = {1, 2, 3};
    memcpy(config_.CAVETranslation, translation, sizeof translation);
    const int screen3 = 10;
    // Only the right eye becomes head-mounted, so one screen shows both outcomes: eye 0 is moved
    // with the room and eye 1 keeps its corners.
    config_.Projection[screen3][1].Type = CAVE_HMD_PROJECTION;
    CAVEConfigProcessProjectionData(&config_);

    // Rotation comes before translation. The corner (-5, 0, -5) turns into (-5, 0, 5), and adding
    // (1, 2, 3) gives (-4, 2, 8). The other order would give different numbers.
    const float front[3][3] = {{-4, 2, 8}, {-4, 12, 8}, {-4, 2, -2}};
    expectCorners(CAVE_FRONT_WALL, 0, front);
    expectCorners(screen3, 0, front); // the default screen is the front wall's
    const float unmoved[3][3] = {{-5, 0, -5}, {-5, 10, -5}, {5, 0, -5}};
    expectCorners(screen3, 1, unmoved); // head-mounted
    expectCorners(CAVE_SIMULATOR, 0, unmoved);
    expectCorners(CAVE_SIMULATOR2, 1, unmoved);
    expectCorners(0, 0, unmoved); // slot 0 belongs to no wall

    float point[3] = {0, 0, -1};
    CAVEConfigTransformProjectionVertex(point, &config_);
    EXPECT_NEAR(point[0], 0.0f, 1e-6); // (-1, 0, 0) + translation
    EXPECT_NEAR(point[1], 2.0f, 1e-6);
    EXPECT_NEAR(point[2], 3.0f, 1e-6);
}

TEST_F(PostProcess, LengthsAreConvertedToUnitsAndScale)
{
    struct Case {
        int units;
        float scale;
        float factor;
    };
    // The factor is the number of units in a foot divided by the scale, so feet at scale 2 give
    // 0.5. A scale of 0 counts as 1, and an unknown unit code is treated as feet.
    const Case cases[] = {
        {CAVE_FEET, 1, 1},       {CAVE_METERS, 1, 0.3048f},       {CAVE_INCHES, 1, 12},
        {CAVE_CENTIMETERS, 1, 30.48f}, {CAVE_MILLIMETERS, 1, 304.8f}, {CAVE_FEET, 2, 0.5f},
        {CAVE_METERS, 0, 0.3048f}, {1234, 1, 1},
    };
    for (const Case &c : cases) {
        CAVEConfigFreeStrings(&config_);
        // Conversion overwrites its input, so a second pass over the same record would multiply
        // the factors. Each case therefore starts from fresh defaults and fresh clipping
        // distances.
        SetUp();
        config_.Units = c.units;
        config_.CAVEScale = c.scale;
        config_.HeadSensorOffset[1] = -0.5f;
        config_.Viewport[1][0][1] = 640;
        config_.Projection[7][0].Type = CAVE_HMD_PROJECTION;
        CAVEConfigPostProcess(&config_);
        const float f = c.factor;
        SCOPED_TRACE(testing::Message() << "units " << c.units << " scale " << c.scale);
        EXPECT_NEAR(config_.CAVEWidth, 10 * f, 1e-3 * f);
        EXPECT_NEAR(config_.CAVEHeight, 10 * f, 1e-3 * f);
        EXPECT_NEAR(config_.Origin[0], 5 * f, 1e-3 * f);
        EXPECT_NEAR(config_.InterocularDistance, 0.2292f * f, 1e-5 * f);
        EXPECT_NEAR(config_.HeadSensorOffset[1], -0.5f * f, 1e-5 * f);
        EXPECT_NEAR(config_.DefaultTrackerPosition[1], 5 * f, 1e-3 * f);
        EXPECT_NEAR(config_.SimulatorView[CAVE_SIMVIEW_WIDTH], 10 * f, 1e-3 * f);
        EXPECT_NEAR(config_.Projection[CAVE_FRONT_WALL][0].Corner[1][1], 10 * f, 1e-3 * f);
        // Room movement leaves a head-mounted screen alone, but conversion does not, because its
        // corners are lengths as well.
        EXPECT_NEAR(config_.Projection[7][0].Corner[2][0], 5 * f, 1e-3 * f); // head-mounted too
        EXPECT_NEAR(CAVENear, 0.1f * f, 1e-6 * f);
        EXPECT_NEAR(CAVEFar, 100 * f, 1e-3 * f);
        // Viewport edges and rotation entries are not lengths and must come through unchanged.
        EXPECT_EQ(config_.Viewport[1][0][1], 640);
        EXPECT_FLOAT_EQ(config_.CAVERotation[0][0], 1.0f);
    }
}

TEST_F(PostProcess, MonoWallsDrawOneEye)
{
    config_.NumWalls = 3;
    config_.Walls[0] = CAVE_FRONT_WALL;
    config_.Walls[1] = CAVE_LEFT_WALL;
    config_.Walls[2] = CAVE_FLOOR_WALL;
    // A wall already limited to one eye keeps its choice. Only the active walls still set to both
    // eyes are reduced to the left one.
    config_.WallEyes[CAVE_LEFT_WALL] = CAVE_RIGHT_EYE;
    CAVEConfigCheckEyes(&config_);
    EXPECT_EQ(config_.WallEyes[CAVE_FRONT_WALL], CAVE_LEFT_EYE);
    EXPECT_EQ(config_.WallEyes[CAVE_LEFT_WALL], CAVE_RIGHT_EYE);
    EXPECT_EQ(config_.WallEyes[CAVE_FLOOR_WALL], CAVE_LEFT_EYE);
    EXPECT_EQ(config_.WallEyes[CAVE_RIGHT_WALL], CAVE_BOTH_EYES); // not active
    EXPECT_EQ(config_.StereoBuffer, 0);

    CAVEConfigFreeStrings(&config_);
    CAVEConfigSetDefaults(&config_);
    // Code 58 is the mode the display table names "stereo". The default of 57 used above behaves
    // as mono.
    config_.DisplayMode = 58;
    config_.NumWalls = 1;
    config_.Walls[0] = CAVE_FRONT_WALL;
    CAVEConfigCheckEyes(&config_);
    EXPECT_EQ(config_.WallEyes[CAVE_FRONT_WALL], CAVE_BOTH_EYES);
    EXPECT_EQ(config_.StereoBuffer, 1);
}

TEST_F(PostProcess, DerivedValuesOfNetworkDistributionAndTracking)
{
    struct Case {
        int distribution, distribId, tracker, controller;
        int expectedId, tracking;
    };
    // Tracking needs a node with id 0 and at least one device. The first row has its id 3
    // corrected to 0 because there is no distribution, the second has devices but is not the
    // master, and the last shows that a controller alone is enough.
    const Case cases[] = {
        {0, 3, 73, 64, 0, 1},  // no distribution: the node is the master
        {99, 2, 73, 64, 2, 0}, // a slave reads no tracker
        {99, 0, 0, 0, 0, 0},   // nothing to read
        {99, 0, 0, 59, 0, 1},
    };
    for (const Case &c : cases) {
        config_.Distribution = c.distribution;
        config_.DistribID = c.distribId;
        config_.TrackerType = c.tracker;
        config_.ControllerType = c.controller;
        // The value -1 marks a field as undefined. It is then derived from its counterpart: the
        // application distribution copies the general one and the application port is the network
        // port plus one, 4000 + 1 = 4001.
        config_.AppDistribution = -1;
        config_.NetworkPort = 4000;
        config_.NetworkAppPort = -1;
        CAVEConfigSanityCheck(&config_);
        CAVEConfigSetUndefinedValues(&config_);
        EXPECT_EQ(config_.DistribID, c.expectedId);
        EXPECT_EQ(config_.Tracking, c.tracking);
        EXPECT_EQ(config_.AppDistribution, c.distribution);
        EXPECT_EQ(config_.NetworkAppPort, 4001);
    }
    // Values that were set explicitly must not be replaced by derived ones.
    config_.AppDistribution = 117;
    config_.NetworkAppPort = 7;
    CAVEConfigSetUndefinedValues(&config_);
    EXPECT_EQ(config_.AppDistribution, 117);
    EXPECT_EQ(config_.NetworkAppPort, 7);
}

TEST_F(ConfigSources, ProjectionLinesCountOnlyForWallsThatAreNotRecomputed)
{
    writeFile(sitePath(), "cavetranslate 1 0 0\n"
                          "projectiondata front both wall 0 0 0 0 1 0 1 0 0\n"
                          "projectiondata screen3 left wall 0 0 0 0 1 0 1 0 0\n"
                          "units meters\n");
    configure();
    const float *front = config_->Projection[CAVE_FRONT_WALL][0].Corner[0];
    // The projection line for the front wall has no effect: the corner comes from the room size,
    // -5, moved by 1 and converted to meters, about -1.219. Had the line counted, x would be (0 +
    // 1) * 0.3048.
    EXPECT_NEAR(front[0], (-5 + 1) * 0.3048f, 1e-5);
    EXPECT_NEAR(front[2], -5 * 0.3048f, 1e-5);
    // Slot 10 is screen3, whose corners are taken from the file. The third corner has x = 1, moved
    // to 2 and converted to 0.6096, so the translation is applied in feet before the conversion.
    const float *screen3 = config_->Projection[10][0].Corner[2];
    EXPECT_NEAR(screen3[0], (1 + 1) * 0.3048f, 1e-5);
    EXPECT_NEAR(screen3[2], 0.0f, 1e-5);
}

TEST(FullPathName, JoinsTheFrameworkHomeAndThePath)
{
    {
        // The inner block ends this setting before the variable is unset below. The path returned
        // belongs to the caller, who releases it with free.
        ScopedEnv env("CAVE_HOME", "/opt/room");
        char *path = CAVEFullPathName("etc/cave.config");
        EXPECT_STREQ(path, "/opt/room/etc/cave.config");
        free(path);
    }
    ScopedEnv env("CAVE_HOME", nullptr);
    // Without the variable a built-in directory is used. The trailing slash of the argument is
    // kept.
    char *path = CAVEFullPathName("etc/");
    EXPECT_STREQ(path, "/usr/local/CAVE/etc/");
    free(path);
}

} // namespace
