// Device table, device state arrays and the calls that read and copy them.
#include "cave/cave.devices.h"
#include "cave/cave.ipc.h"
#include "cave/cave.util.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(DeviceTable, HasAllRowsInTableOrder)
{
    int rows = 0;
    while (CAVEdevice_table[rows].Name != nullptr)
        rows++;
    ASSERT_EQ(rows, 209);
    EXPECT_STREQ(CAVEdevice_table[0].Name, "AKEY");
    EXPECT_EQ(CAVEdevice_table[0].Code, 1);
    // The window pointer coordinates are appended after the spaceball rows.
    EXPECT_STREQ(CAVEdevice_table[206].Name, "SBPERIOD");
    EXPECT_STREQ(CAVEdevice_table[207].Name, "MOUSEWINX");
    EXPECT_EQ(CAVEdevice_table[207].Code, 116);
    EXPECT_STREQ(CAVEdevice_table[208].Name, "MOUSEWINY");
    EXPECT_EQ(CAVEdevice_table[208].Code, 117);
}

TEST(DeviceTable, NamesLookUpToTheirCodes)
{
    struct Case {
        const char *name;
        int code;
    };
    const Case cases[] = {
        {"AKEY", 1},         {"ZKEY", 26},          {"ZEROKEY", 27},       {"NINEKEY", 36},
        {"BREAKKEY", 37},    {"CTRLKEY", 38},       {"LEFTCTRLKEY", 39},   {"NOSCRLKEY", 43},
        {"ESCKEY", 44},      {"DELKEY", 50},        {"SEMICOLONKEY", 51},  {"VIRGULEKEY", 57},
        {"UPARROWKEY", 65},  {"PAD0", 66},          {"PAD9", 75},          {"PADPF1", 76},
        {"PADPF4", 79},      {"PADENTER", 83},      {"LEFTALTKEY", 84},    {"RIGHTCTRLKEY", 86},
        {"F1KEY", 87},       {"F12KEY", 98},        {"PRINTSCREENKEY", 99}, {"NUMLOCKKEY", 107},
        {"PADPLUSKEY", 110}, {"MOUSE1", 111},       {"LEFTMOUSE", 111},    {"MIDDLEMOUSE", 112},
        {"MOUSE3", 113},     {"RIGHTMOUSE", 113},   {"MOUSEX", 114},       {"MOUSEY", 115},
        {"MOUSEWINX", 116},  {"MOUSEWINY", 117},    {"DIAL0", 118},        {"DIAL8", 126},
        {"BUT110", 127},     {"SW0", 127},          {"BUT141", 158},       {"SW31", 158},
        {"SBPICK", 159},     {"SBBUT8", 167},       {"SBTX", 168},         {"SBPERIOD", 174},
        // Looked up without regard to case.
        {"esckey", 44},      {"LeftMouse", 111},    {"sw5", 132},          {"pAd7", 73},
        // Unknown names, including near misses.
        {"", -1},            {"ESC", -1},           {"ESCKEY ", -1},       {"BUT142", -1},
        {"SW32", -1},        {"DIAL9", -1},         {"MOUSE4", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CAVEDeviceCode(c.name), c.code) << c.name;
    EXPECT_EQ(CAVEDeviceCode(nullptr), -1);
}

TEST(DeviceTable, FirstRowOfEachCodeNamesIt)
{
    std::map<int, std::string> firstName;
    std::map<int, int> rowsPerCode;
    for (const CAVE_TABLE_ENTRY *row = CAVEdevice_table; row->Name != nullptr; row++) {
        ASSERT_GE(row->Code, 1) << row->Name;
        ASSERT_LT(row->Code, CAVE_NUM_DEVICES) << row->Name;
        firstName.emplace(row->Code, row->Name);
        rowsPerCode[row->Code]++;
    }
    // Codes 1 to 174 each have a name; only the mouse buttons and the box
    // buttons have a second one.
    EXPECT_EQ(firstName.size(), 174u);
    int aliased = 0;
    for (const auto &entry : rowsPerCode)
        aliased += entry.second - 1;
    EXPECT_EQ(aliased, 35);
    EXPECT_EQ(firstName[111], "MOUSE1");
    EXPECT_EQ(firstName[113], "MOUSE3");
    EXPECT_EQ(firstName[127], "BUT110");
    EXPECT_EQ(firstName[158], "BUT141");
    EXPECT_EQ(firstName[116], "MOUSEWINX");
}

class DeviceStates : public harness::ArenaTest {
protected:
    void SetUp() override
    {
        ArenaTest::SetUp();
        CAVEAllocOpenGLShmem(&root);
    }

    void TearDown() override
    {
        ArenaTest::TearDown();
    }
};

TEST_F(DeviceStates, ArraysAreSeparateZeroedWordsInTheArena)
{
    const size_t bytes = CAVE_NUM_DEVICES * sizeof(int);
    ASSERT_TRUE(inArena(CAVEdev, bytes));
    ASSERT_TRUE(inArena(CAVESaveddev, bytes));
    ASSERT_TRUE(inArena(CAVEDialBox, sizeof *CAVEDialBox));
    const char *live = reinterpret_cast<const char *>(CAVEdev);
    const char *saved = reinterpret_cast<const char *>(CAVESaveddev);
    EXPECT_TRUE(live + bytes <= saved || saved + bytes <= live);
    for (int code = 0; code < CAVE_NUM_DEVICES; code++) {
        EXPECT_EQ(CAVEdev[code], 0);
        EXPECT_EQ(CAVESaveddev[code], 0);
    }
}

TEST_F(DeviceStates, LiveStatesWrittenInAChildAreSeenByTheParent)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CAVEdev[ESCKEY] = 1;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(CAVEdev[ESCKEY], 1);
}

TEST_F(DeviceStates, EventsBecomeVisibleOnlyWithTheNextSnapshot)
{
    CAVEdev[ESCKEY] = 1;
    CAVEdev[MOUSEX] = 640;
    EXPECT_EQ(CAVEgetbutton(ESCKEY), 0);
    EXPECT_EQ(CAVEgetvaluator(MOUSEX), 0);
    CAVESaveDevice();
    EXPECT_EQ(CAVEgetbutton(ESCKEY), 1);
    EXPECT_EQ(CAVEgetvaluator(MOUSEX), 640);
    // A release read later does not touch the snapshot until the next save.
    CAVEdev[ESCKEY] = 0;
    EXPECT_EQ(CAVEgetbutton(ESCKEY), 1);
    CAVESaveDevice();
    EXPECT_EQ(CAVEgetbutton(ESCKEY), 0);
}

// Key and button events between snapshots, and what each snapshot shows:
// a press no snapshot has shown yet is shown once even when its release
// came first; a release of a press already shown counts at once.
TEST_F(DeviceStates, EveryPressIsShownByOneSnapshotAtLeast)
{
    constexpr int kPress = 1, kRelease = 0;
    struct Case {
        const char *name;
        std::vector<std::vector<int>> frames; // events read before each snapshot
        std::vector<int> shown;               // the snapshot after each frame
    };
    const Case cases[] = {
        {"tap within a frame", {{kPress, kRelease}, {}, {}}, {1, 0, 0}},
        {"two taps within a frame are one press", {{kPress, kRelease, kPress, kRelease}, {}}, {1, 0}},
        {"held over frames", {{kPress}, {}, {kRelease}, {}}, {1, 1, 0, 0}},
        {"release and press again within a frame", {{kPress}, {kRelease, kPress}, {kRelease}}, {1, 1, 0}},
        {"tap after a shown press", {{kPress}, {kRelease, kPress, kRelease}, {}}, {1, 1, 0}},
        {"release of a press held before", {{kPress}, {kRelease}, {kPress, kRelease}, {}}, {1, 0, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t frame = 0; frame < c.frames.size(); frame++) {
            for (int event : c.frames[frame])
                CAVESetLiveButton(MIDDLEMOUSE, event);
            CAVESaveDevice();
            EXPECT_EQ(CAVEgetbutton(MIDDLEMOUSE), c.shown[frame]) << "frame " << frame;
        }
    }
}

// A held release is the tapped device's alone, and codes outside the
// arrays are ignored.
TEST_F(DeviceStates, TapLeavesOtherDevicesAlone)
{
    CAVESetLiveButton(AKEY, 1);
    CAVESaveDevice();
    CAVESetLiveButton(ESCKEY, 1);
    CAVESetLiveButton(ESCKEY, 0);
    CAVESetLiveButton(AKEY, 0);
    for (int code : {-1, CAVE_NUM_DEVICES, 100000})
        CAVESetLiveButton(code, 1);
    CAVESaveDevice();
    EXPECT_EQ(CAVEgetbutton(ESCKEY), 1);
    EXPECT_EQ(CAVEgetbutton(AKEY), 0);
    CAVESaveDevice();
    EXPECT_EQ(CAVEgetbutton(ESCKEY), 0);
    for (int code = 0; code < CAVE_NUM_DEVICES; code++)
        EXPECT_EQ(CAVEdev[code], 0) << code;
}

// On a cluster the master's live states travel in the frame data: a tap
// goes out down in one frame's data and up in the next, and a slave's
// snapshot shows it so.
TEST_F(DeviceStates, TapTravelsInTheFrameDataOnce)
{
    int frameData[CAVE_NUM_DEVICES];
    CAVESetLiveButton(MOUSE1, 1);
    CAVESetLiveButton(MOUSE1, 0);
    CAVEDistribGetDevice(frameData);
    EXPECT_EQ(frameData[MOUSE1], 1);
    CAVEDistribSaveDevice(frameData);
    EXPECT_EQ(CAVEgetbutton(MOUSE1), 1);
    CAVEDistribGetDevice(frameData);
    EXPECT_EQ(frameData[MOUSE1], 0);
    CAVEDistribSaveDevice(frameData);
    EXPECT_EQ(CAVEgetbutton(MOUSE1), 0);
}

TEST_F(DeviceStates, CtrlKeyAnswersForEitherControlKey)
{
    struct Case {
        int left, right, expected;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    for (const Case &c : cases) {
        CAVEdev[LEFTCTRLKEY] = c.left;
        CAVEdev[RIGHTCTRLKEY] = c.right;
        CAVESaveDevice();
        EXPECT_EQ(CAVEgetbutton(CTRLKEY), c.expected) << c.left << " " << c.right;
    }
    // The word of CTRLKEY itself does not count.
    CAVEdev[LEFTCTRLKEY] = CAVEdev[RIGHTCTRLKEY] = 0;
    CAVEdev[CTRLKEY] = 1;
    CAVESaveDevice();
    EXPECT_EQ(CAVEgetbutton(CTRLKEY), 0);
}

TEST_F(DeviceStates, CodesOutsideTheArraysReadZero)
{
    for (int code = 0; code < CAVE_NUM_DEVICES; code++)
        CAVEdev[code] = 7;
    CAVESaveDevice();
    EXPECT_EQ(CAVEgetbutton(0), 7); // slot 0 collects keys without a code
    EXPECT_EQ(CAVEgetbutton(SBPERIOD), 7);
    for (int code : {-1, CAVE_NUM_DEVICES, 100000}) {
        EXPECT_EQ(CAVEgetbutton(code), 0) << code;
        EXPECT_EQ(CAVEgetvaluator(code), 0) << code;
    }
}

TEST_F(DeviceStates, DistribCopiesLiveStatesOutAndABufferIntoTheSnapshot)
{
    CAVEdev[AKEY] = 1;
    CAVEdev[DIAL3] = -250;
    CAVEdev[SBPERIOD] = 9;
    int buffer[CAVE_NUM_DEVICES + 1];
    buffer[CAVE_NUM_DEVICES] = 12345; // guard word past the copied states
    CAVEDistribGetDevice(buffer);
    for (int code = 0; code < CAVE_NUM_DEVICES; code++)
        EXPECT_EQ(buffer[code], CAVEdev[code]) << code;
    EXPECT_EQ(buffer[CAVE_NUM_DEVICES], 12345);

    // A slave takes the master's states into its snapshot; its own live
    // states stay as they are.
    buffer[MOUSE1] = 1;
    buffer[AKEY] = 0;
    CAVEDistribSaveDevice(buffer);
    EXPECT_EQ(CAVEgetbutton(MOUSE1), 1);
    EXPECT_EQ(CAVEgetbutton(AKEY), 0);
    EXPECT_EQ(CAVEgetvaluator(DIAL3), -250);
    EXPECT_EQ(CAVEgetvaluator(SBPERIOD), 9);
    EXPECT_EQ(CAVEdev[MOUSE1], 0);
    EXPECT_EQ(CAVEdev[AKEY], 1);
}

TEST_F(DeviceStates, ExhaustedArenaTerminatesWithTheAllocationError)
{
    size_t left = static_cast<size_t>(root.Ipc->Base + root.Ipc->Size - root.Ipc->Next);
    ASSERT_NE(CAVEipcCalloc(&root, 1, static_cast<unsigned>(left - 8)), nullptr);
    EXPECT_EXIT(CAVEAllocOpenGLShmem(&root), ::testing::ExitedWithCode(1),
                "^CAVE ERROR \\(CAVEAllocOpenGLShmem\\):  shared memory allocation failed\n"
                "CAVEipcCalloc: ");
}

TEST(DeviceStatesUnallocated, ReadsGiveZeroAndCopiesDoNothing)
{
    ASSERT_EQ(CAVEdev, nullptr);
    ASSERT_EQ(CAVESaveddev, nullptr);
    int buffer[CAVE_NUM_DEVICES] = {3};
    CAVESaveDevice();
    CAVEDistribGetDevice(buffer);
    CAVEDistribSaveDevice(buffer);
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(CAVEgetbutton(ESCKEY), 0);
    EXPECT_EQ(CAVEgetbutton(CTRLKEY), 0);
    EXPECT_EQ(CAVEgetvaluator(MOUSEX), 0);
}

} // namespace
