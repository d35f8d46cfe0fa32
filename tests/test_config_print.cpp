// The configuration printout, compared byte for byte with reviewed copies in
// tests/golden/ for a few typical rooms, in the brief and the full form.
#include "cave/cave.config.h"
#include "cave/cave.root.h"
#include "cave/cave.util.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each fixture test writes a site file into a temporary home, runs the library's initialisation on
// it, and prints the resulting configuration with stderr captured. The captured text then goes to
// the golden comparison or is searched for single lines. The calls share config_, so configure()
// has to run before brief() or full(), which print what it filled in. The last test needs no
// configuration and checks the code-to-word lookup directly.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string here: nothing is inserted and only the
    // stream's fail state is set.
    text << in.rdbuf();
    return text.str();
}

// Compares with tests/golden/<name>; on a difference the actual text is
// written under the build directory for inspection.
void expectGolden(const std::string &actual, const std::string &name)
{
    std::string expected = readFile(std::string(KAVREL_SOURCE_DIR) + "/tests/golden/" + name);
    if (actual == expected)
        return;
    std::string dir = std::string(KAVREL_BINARY_DIR) + "/golden-actual";
    // The result is ignored because the directory may remain from an earlier mismatch.
    mkdir(dir.c_str(), 0755);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // failure message names it.
    std::ofstream(dir + "/" + name, std::ios::binary) << actual;
    // This failure is non-fatal, so a test that compares both forms still checks the second after
    // the first differs.
    ADD_FAILURE() << name << " differs (actual output in " << dir << "/" << name << ")\nexpected:\n"
                  << expected << "\nactual:\n"
                  << actual;
}

// Capture works on the stderr file descriptor, so output from C stdio is caught as well as C++
// streams. GoogleTest allows one stderr capture at a time, so print must not call captured()
// itself.
template <typename Print>
std::string captured(Print print)
{
    testing::internal::CaptureStderr();
    print();
    return testing::internal::GetCapturedStderr();
}

// Configures from a site file alone (or from nothing): framework home, home
// directory and working directory are empty temporary directories.
class ConfigPrint : public testing::Test {
protected:
    void SetUp() override
    {
        // configure() opens its file inside etc, and an ofstream does not create directories.
        mkdir((home_.path() + "/etc").c_str(), 0755);
        cwd_ = std::make_unique<harness::WorkingDirectory>(home_.path());
        // A fatal failure in SetUp skips the test body, but TearDown still runs, then with config_
        // as its initialiser left it.
        ASSERT_TRUE(cwd_->entered());
        setenv("CAVE_HOME", home_.path().c_str(), 1);
        setenv("HOME", home_.path().c_str(), 1);
        unsetenv("CAVEDEBUGCONFIG");
        CAVEDebugConfig = 1;
    }
    void TearDown() override
    {
        // Released explicitly while home_, the directory it was built on, still exists.
        cwd_.reset();
        CAVEConfigFreeStrings(&config_);
    }

    // Configures from the site file text; answers everything printed.
    std::string configure(const std::string &siteFile = "")
    {
        // With empty text no file is created at all, which is different from an empty site file.
        if (!siteFile.empty())
            std::ofstream(home_.path() + "/etc/cave.config") << siteFile;
        // Set again on every call, before initialisation, so that values left by an earlier test
        // cannot reach the output.
        CAVENear = 0.1f;
        CAVEFar = 100.0f;
        return captured([&] { CAVEConfigurationInit(nullptr, nullptr, nullptr, &config_); });
    }
    std::string brief()
    {
        return captured([&] { CAVEPrintConfigurationBrief(&config_); });
    }
    std::string full()
    {
        return captured([&] { CAVEPrintConfiguration(&config_); });
    }

    // Declared before cwd_ so that it is destroyed after it.
    harness::TempDir home_;
    std::unique_ptr<harness::WorkingDirectory> cwd_;
    CAVE_CONFIG_ST config_{};
};

// The brief copy is compared with what initialisation itself prints while CAVEDebugConfig is 1,
// not with a call to brief().
TEST_F(ConfigPrint, SimulatorWithoutFiles)
{
    expectGolden(configure(), "config_simulator_brief.txt");
    expectGolden(full(), "config_simulator_full.txt");
}

TEST_F(ConfigPrint, StereoRoomWithSeveralWalls)
{
    // The walldisplay lines vary in form: display with geometry, bare number, window with
    // geometry, window without. The left wall's two eyes split x into 0-511 and 512-1023 over the
    // same 0-383 in y, while screen3 has a different projection type for each eye.
    configure("walls front left floor screen3\n"
              "displaymode stereo\n"
              "walldisplay front :0.0 1024x768+0+0\n"
              "walldisplay left 1\n"
              "walldisplay floor :0.2 window 800x600+10+20\n"
              "walldisplay screen3 host:0.0 window\n"
              "walleyes floor right\n"
              "viewport front both 0 1023 0 767\n"
              "viewport left left 0 511 0 383\n"
              "viewport left right 512 1023 0 383\n"
              "viewport floor right 10 20 30 40\n"
              "viewportmask left left mask_l.txt\n"
              "viewportmask floor right mask_f.txt\n"
              "projectiondata screen3 left hmd -1 -1 -3 -1 1 -3 1 -1 -3\n"
              "projectiondata screen3 right wall 0 0 -5 0 8 -5 8 0 -5\n"
              "units meters\n"
              "cavewidth 3 m\n"
              "caveheight 2.5 m\n"
              "origin 1.5 0 1.5 m\n"
              "interoculardistance 0.065 m\n"
              "caverotate 0 1 0 90\n"
              "cavetranslate 0.1 0 0 m\n"
              "trackertype none\n"
              "controller none\n"
              "hidecursor y\n");
    expectGolden(brief(), "config_stereo_brief.txt");
    expectGolden(full(), "config_stereo_full.txt");
}

TEST_F(ConfigPrint, TrackedRoomWithDaemonTracker)
{
    // The two daemon keys differ, 4126 and 4127, so printing one in place of the other would show
    // up in the comparison.
    configure("walls front\n"
              "displaymode stereo\n"
              "trackertype daemon\n"
              "trackerdaemonkey 4126\n"
              "controller daemon\n"
              "controllerdaemonkey 4127\n"
              "calibration y\n"
              "calibrationfile /etc/room.cal\n"
              "transmitteroffset 0 6 0\n"
              "headsensoroffset 0 -0.3 0.1\n"
              "wandsensoroffset 0 0 0.25\n"
              "wandsensorrotation 1 0 0 -30\n"
              "activesensors 0 1 3\n"
              "network mcast\n"
              "networkaddress 224.2.2.2\n"
              "networkport 6000\n"
              "simulatorcommandport 7001\n"
              "cpulock y\n"
              "scramnet y\n"
              "scramnetdevices /dev/scr0 /dev/scr1\n"
              "scramnetprefix 0xbeef\n");
    expectGolden(brief(), "config_tracked_brief.txt");
    expectGolden(full(), "config_tracked_full.txt");
}

TEST_F(ConfigPrint, SerialTrackerWithBirds)
{
    configure("walls front\n"
              "trackertype birds\n"
              "trackerport /dev/ttyS0 /dev/ttyS1\n"
              "trackerbaud 38400\n"
              "syncbirds type2\n"
              "filterbirds y\n"
              "filterbirdsparameter 3\n"
              "birdshemisphere upper\n"
              "birdssensors 2 3 4\n"
              "controller mouse\n");
    expectGolden(full(), "config_birds_full.txt");
}

// Node 2 of 3 uses tcp port 7500 for distribution and udp port 7501 for appdistribution, so a
// mix-up of the two groups changes the text.
TEST_F(ConfigPrint, DistributionSlave)
{
    configure("walls front right\n"
              "distribution tcp\n"
              "distribid 2\n"
              "distribnodes 3\n"
              "distribtcpmaster master.local\n"
              "distribtcpport 7500\n"
              "appdistribution udp\n"
              "distribudpmaster master.local\n"
              "distribudpport 7501\n"
              "gangswap y\n"
              "network tcp\n"
              "networktcpserver relay.local\n"
              "trackertype daemon\n"
              "controller daemon\n");
    expectGolden(brief(), "config_slave_brief.txt");
    expectGolden(full(), "config_slave_full.txt");
}

TEST_F(ConfigPrint, CodesMissingFromTheirTableAreBogus)
{
    configure("walls front\ntrackertype laser\nnetwork carrierpigeon\n");
    std::string text = brief();
    // The leading space, dots and newline are part of the match, so this pins the whole end of the
    // line but leaves the rest of the printout free.
    EXPECT_NE(text.find(" Tracker type ...................... bogus\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Network ........................... bogus\n"), std::string::npos) << text;
}

// The suite has its own name because GoogleTest rejects TEST and TEST_F under one suite name.
TEST(ConfigPrintNames, CodesAreNamedByTheirFirstWord)
{
    struct Case {
        int code;
        const CAVE_TABLE_ENTRY *table;
        const char *name;
    };
    // Codes are written as plain numbers, so renumbering a table entry fails here. A code absent
    // from the given table, such as -1 or 12345, must come back as "bogus".
    const Case cases[] = {
        {67, trackertype_table, "birds"},  {0, trackertype_table, "none"},
        {-1, trackertype_table, "bogus"},  {87, units_table, "meters"},
        {86, units_table, "feet"},         {58, displaymode_table, "stereo"},
        {91, wallEyes_table, "both"},      {99, distribution_table, "tcp"},
        {14, wallname_table, "screen7"},   {4097, trackerbaud_table, "57600"},
        {100, network_table, "mcast"},     {12345, projType_table, "bogus"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(CAVEDebugConfigKeyword(c.code, c.table), c.name) << c.code;
    EXPECT_STREQ(CAVEDebugConfigBoolean(0), "n");
    EXPECT_STREQ(CAVEDebugConfigBoolean(1), "y");
    // A value other than 0 and 1 also reads as "y", so the check cannot be a comparison with 1.
    EXPECT_STREQ(CAVEDebugConfigBoolean(-7), "y");
}

} // namespace
