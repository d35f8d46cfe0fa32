// The simulator display: its record and options, the display keys and
// outside-view controls, the command datagrams and their port, and the
// overlay on screen in a running family.
#include "cave/cave.devices.h"
#include "cave/cave.root.h"
#include "cave/cave.pipes.h"
#include "cave/cave.proj.h"
#include "cave/cave.ratelimit.h"
#include "cave/cave.simdisp.h"
#include "harness/child.h"
#include "harness/datagram.h"
#include "harness/glcontext.h"
#include "harness/harness.h"
#include "harness/output.h"

#include <GL/gl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Compares the integer fields through member pointers, so a failure names the label but not the
// field. The distance and the matrix hold floats that may carry rounding from rotations or
// parsing, so they get a tolerance instead of exact equality.
void expectSameRecord(const CAVE_SIM_ST &got, const CAVE_SIM_ST &expected, const std::string &what)
{
    // The braced list needs one common member pointer type, so a field of another type can't be
    // added here and needs its own line below.
    for (auto field : {&CAVE_SIM_ST::Mode, &CAVE_SIM_ST::ShowWand, &CAVE_SIM_ST::ShowUser, &CAVE_SIM_ST::Blackout,
                       &CAVE_SIM_ST::Outline, &CAVE_SIM_ST::Timing, &CAVE_SIM_ST::Spare, &CAVE_SIM_ST::ViewWall,
                       &CAVE_SIM_ST::CommandPort, &CAVE_SIM_ST::CommandSocket})
        EXPECT_EQ(got.*field, expected.*field) << what;
    EXPECT_EQ(got.PoseResets, expected.PoseResets) << what;
    EXPECT_FLOAT_EQ(got.OutsideDistance, expected.OutsideDistance) << what;
    // The 1e-5 tolerance is absolute, which suits entries of a rotation matrix as well as the
    // small whole numbers the matrix command writes.
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(got.OutsideMatrix[i], expected.OutsideMatrix[i], 1e-5f) << what << ", matrix element " << i;
}

// Builds the expected matrix of a single turn from identity with the library's own matrix calls,
// so the view tests check how turns are combined, not the rotation formula itself.
void rotation(float m[16], float degrees, char axis)
{
    CAVEIdentityMatrix(m);
    CAVEPreRotMatrix(m, degrees, axis);
}

// The framework configured once for the whole program from defaults (feet,
// the simulator room); every test starts from a freshly reset record with
// all keys up.
class SimDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::configureFrameworkOnce(); }

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use sim
        // without checking it again.
        ASSERT_NE(CAVEptr, nullptr);
        ASSERT_NE(CAVEptr->Sim, nullptr);
        sim = CAVEptr->Sim;
        // Port 0 means no command socket, so a test that wants one resets the record again with a
        // port of its own.
        CAVESimResetData(sim, 0);
        releaseAllKeys();
    }

    void TearDown() override
    {
        // This must come before the reset: the reset puts the unopened marker into the field, and
        // an open descriptor would then be lost. The markers are negative, so the comparison picks
        // out real descriptors.
        if (sim->CommandSocket >= 0)
            close(sim->CommandSocket);
        CAVESimResetData(sim, 0);
        releaseAllKeys();
    }

    // Keys are read from the per-frame snapshot; releasing them and letting
    // the key check see it clears its memory of keys held before.
    void releaseAllKeys()
    {
        // Clears the snapshot for every control slot, so a key left down by an assertion that
        // ended a test early can't reach the next one.
        for (int slot = 0; slot < CAVE_NUM_SIM_CONTROLS; slot++)
            setKey(slot, false);
        // This pass may itself find a key going up, but toggles act on the press, so it changes
        // nothing in the record.
        CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR);
    }

    static void setKey(int slot, bool down)
    {
        // A slot is an index into the configured controls, and the value found there is the index
        // into the key snapshot. Tests therefore name slots and keep working if the configuration
        // binds other keys.
        CAVESaveddev[CAVEConfig->SimulatorControls[slot]] = down ? 1 : 0;
    }

    static void run(CAVE_SIM_ST *record, const std::string &datagram)
    {
        // Passes pointer and length, not a C string, so a zero byte inside the datagram reaches
        // the parser together with what follows it.
        CAVESimExecuteCommand(record, datagram.data(), datagram.size());
    }

    CAVE_SIM_ST *sim = nullptr;
};

TEST_F(SimDisplay, RecordStartsWithItsInitialValuesInTheArena)
{
    // A record on the stack goes through the same reset as the shared one, which shows that the
    // reset fills in the values itself and doesn't depend on where the record lives.
    CAVE_SIM_ST fresh{};
    CAVESimResetData(&fresh, 0);
    expectSameRecord(*sim, fresh, "reset record");
    EXPECT_EQ(fresh.Mode, CAVE_SIM_PERSPECTIVE_VIEW);
    EXPECT_EQ(fresh.ShowWand, 1);
    EXPECT_EQ(fresh.ShowUser, 1);
    EXPECT_EQ(fresh.Outline, 1);
    EXPECT_EQ(fresh.Blackout + fresh.Timing + fresh.Spare, 0);
    EXPECT_FLOAT_EQ(fresh.OutsideDistance, -10.0f); // feet
    EXPECT_EQ(fresh.ViewWall, CAVE_FRONT_WALL);
    EXPECT_EQ(fresh.CommandSocket, CAVE_SIM_SOCKET_UNOPENED);
    float identity[16];
    CAVEIdentityMatrix(identity);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(fresh.OutsideMatrix[i], identity[i]) << i;
    // Shared by the family: inside the IPC arena.
    const char *base = CAVEptr->Ipc->Base;
    const char *record = reinterpret_cast<const char *>(sim);
    // Both ends are checked: the record must start at or after the arena's base, and its last byte
    // must still lie inside the arena.
    EXPECT_TRUE(record >= base && record + sizeof *sim <= base + CAVEptr->Ipc->Size);
}

TEST_F(SimDisplay, SimulatorOptionsWriteTheRecord)
{
    // Each option code is paired with the one field it may change.
    struct Case {
        int code;
        int CAVE_SIM_ST::*field;
    } cases[] = {
        {CAVE_SIM_DRAWWAND, &CAVE_SIM_ST::ShowWand}, {CAVE_SIM_DRAWOUTLINE, &CAVE_SIM_ST::Outline},
        {CAVE_SIM_DRAWUSER, &CAVE_SIM_ST::ShowUser}, {CAVE_SIM_DRAWTIMING, &CAVE_SIM_ST::Timing},
        {CAVE_SIM_VIEWMODE, &CAVE_SIM_ST::Mode},     {CAVE_SIM_SPARE, &CAVE_SIM_ST::Spare},
    };
    for (const Case &c : cases) {
        CAVESimResetData(sim, 0);
        CAVE_SIM_ST expected = *sim;
        // 7 differs from the reset value of each of these fields (0 or 1), so a missing write
        // shows up. It also shows that the number is stored as given and isn't reduced to 0 or 1.
        expected.*c.field = 7;
        CAVESetOption(c.code, 7);
        // The whole record is compared, so an option that also touched a neighbouring field would
        // fail here.
        expectSameRecord(*sim, expected, "option " + std::to_string(c.code));
    }
    CaptureStderr();
    // An unknown code must produce exactly this one line on stderr.
    CAVESetOption(117, 1);
    EXPECT_EQ(GetCapturedStderr(), "CAVE ERROR (CAVESetOption): Invalid option 117\n");
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(SimDisplay, ToggleKeysActOnceWhenPressed)
{
    // The effect is applied to a copy of the reset record, which then serves as the expected
    // result. Slot 17, the front wall's key, would show no change here because a reset record
    // already views that wall; the next test covers it.
    struct Case {
        int slot;
        std::function<void(CAVE_SIM_ST &)> effect;
    } cases[] = {
        {4, [](CAVE_SIM_ST &e) { e.Timing = 1; }},
        {5, [](CAVE_SIM_ST &e) { e.Spare = 1; }},
        {6, [](CAVE_SIM_ST &e) { e.ShowWand = 0; }},
        {7, [](CAVE_SIM_ST &e) { e.ShowUser = 0; }},
        {8, [](CAVE_SIM_ST &e) { e.Outline = 0; }},
        {9, [](CAVE_SIM_ST &e) { e.Blackout = 1; }},
        {1, [](CAVE_SIM_ST &e) { e.Mode = CAVE_SIM_WALL_VIEW; }},
        {3, [](CAVE_SIM_ST &e) { e.Mode = CAVE_SIM_OUTSIDE_VIEW; }},
        {18, [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_LEFT_WALL; }},
        {19, [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_FLOOR_WALL; }},
        {20, [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_RIGHT_WALL; }},
        // Desk and CAVE mode also ask for the simulated poses to be reset.
        {21, [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_DESK_WALL, e.PoseResets++; }},
        {22, [](CAVE_SIM_ST &e) { e.PoseResets++; }},
    };
    for (const Case &c : cases) {
        // Each case starts from a reset record, so a toggle's direction is known: ShowWand goes
        // from 1 to 0, Timing from 0 to 1.
        CAVESimResetData(sim, 0);
        CAVE_SIM_ST expected = *sim;
        c.effect(expected);
        setKey(c.slot, true);
        // Held for three passes, on the two walls that read the keys.
        for (int wall : {CAVE_SIMULATOR, CAVE_SIMULATOR1, CAVE_SIMULATOR})
            CAVESimCheckToggleKeys(sim, wall);
        // The pose reset counter makes the single action visible: for slots 21 and 22 it must end
        // one above its start, where an action on each of the three passes would leave it three
        // above.
        expectSameRecord(*sim, expected, "slot " + std::to_string(c.slot) + " held");
        setKey(c.slot, false);
        // The release has to be seen by a pass, since the key check compares the snapshot with
        // what it remembers from its previous look.
        CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR);
    }
}

TEST_F(SimDisplay, ToggleKeysFollowTheirOrderAndOnlyWalls15And16ReadThem)
{
    // Pressed together: the wall view's key is read after the outside
    // view's, the front wall's before the left wall's.
    setKey(3, true);
    // The calls to setKey only fill the snapshot, so the order in which they are made doesn't
    // matter. The order that decides is the one in which the key check goes through the slots.
    setKey(1, true);
    setKey(17, true);
    setKey(18, true);
    // One pass handles both pairs. Each key in a pair writes the same field, so the one read later
    // leaves its value: wall view over outside view, left wall over front wall.
    CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR);
    EXPECT_EQ(sim->Mode, CAVE_SIM_WALL_VIEW);
    EXPECT_EQ(sim->ViewWall, CAVE_LEFT_WALL);
    // Without this the four keys would stay down, and their next press would not count as a new
    // one.
    releaseAllKeys();

    setKey(6, true);
    // Wall 17 must neither act on the key nor remember it as held. Had it remembered, the pass for
    // wall 16 below would see no change and ShowWand would stay 1.
    CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR2);
    EXPECT_EQ(sim->ShowWand, 1) << "wall 17 does not read the keys";
    CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR1);
    EXPECT_EQ(sim->ShowWand, 0) << "a key held since before acts when a reading wall sees it go down";
    setKey(6, false);
    // This pass lets the check notice the release. Without it the second press would look like the
    // same long one, and ShowWand would stay 0 instead of going back to 1.
    CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR);
    setKey(6, true);
    CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR);
    EXPECT_EQ(sim->ShowWand, 1) << "pressed again";
}

TEST_F(SimDisplay, HelpKeyAndCommandPrintTheHelpText)
{
    // The text is compared in full, including its leading blank line and spacing, so any edit of
    // the help must be made here too.
    const std::string help = "\nSimulator tracking controls:\n"
                             "    CTRL +mouse to move wand left,right,forward,backward\n"
                             "    SHIFT+mouse to move wand left,right,up,down\n"
                             "    ALT  +mouse to rotate wand\n"
                             "     < and > to roll wand\n\n"
                             "          arrow keys to move left/right/forward/backward\n"
                             "    SHIFT+arrow keys to move left/right/up/down\n"
                             "    ALT  +arrow keys to rotate or tilt head\n\n"
                             "    HOME to reset wand in front of you\n"
                             "    P key to reset head and wand\n"
                             "\nSimulator wand controls:\n"
                             "    mouse buttons control wand buttons\n"
                             "    SPACE+mouse to control joystick\n"
                             "\nSimulator display controls:\n"
                             "    0  for wall view\n"
                             "    1  for perspective view\n"
                             "    2  for outside view\n"
                             "    W to toggle wand display\n"
                             "    U to toggle user (head) display\n"
                             "    INSERT to toggle CAVE outline\n"
                             "    DEL to toggle blackout of right, back, and ceiling walls\n"
                             "    keypad arrows (2/4/6/8) to rotate outside view\n"
                             "    keypad +/- to zoom outside view\n"
                             "    keypad 5 to reset outside view\n\n"
                             "    D  for Desk mode (for outline & blackout)\n"
                             "    C  for CAVE mode (for outline & blackout)\n";
    CaptureStdout();
    setKey(0, true);
    CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR);
    // The second pass with the key still down must add nothing, because the captured output has to
    // equal a single copy of the text.
    CAVESimCheckToggleKeys(sim, CAVE_SIMULATOR);
    EXPECT_EQ(GetCapturedStdout(), help) << "once while held";
    CaptureStdout();
    // The command takes no argument and is matched without regard to case; it must print the same
    // text as the key.
    run(sim, "HELP");
    EXPECT_EQ(GetCapturedStdout(), help);
}

TEST_F(SimDisplay, ViewControlsActOncePerPassWhileHeld)
{
    float expected[16];
    setKey(10, true); // PAD8
    // Unlike the toggles, a held view key acts on each pass. One degree per pass makes 90 passes a
    // quarter turn.
    for (int pass = 0; pass < 90; pass++)
        CAVESimCheckViewControls(sim);
    rotation(expected, 90, 'x');
    // The tolerance is wider here than for the single turns below, because 90 successive float
    // multiplications add up their rounding errors.
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(sim->OutsideMatrix[i], expected[i], 1e-4f) << "90 passes of PAD8, element " << i;
    setKey(10, false);

    // Up and down are post-rotations about x, left and right pre-rotations
    // about y: after turning up, a left turn is taken about the turned axis.
    CAVESimResetData(sim, 0);
    // The keys are pressed one after the other, each for one pass, so the order of the two turns
    // is fixed by the test and not by the order of slots within a pass.
    setKey(10, true);
    CAVESimCheckViewControls(sim);
    setKey(10, false);
    setKey(12, true); // PAD4
    CAVESimCheckViewControls(sim);
    setKey(12, false);
    float up[16], left[16];
    rotation(up, 1, 'x');
    rotation(left, 1, 'y');
    // The product replaces the contents of up, which is why up is what the loop below compares.
    // With the factors swapped, the small cross terms would land in other elements; they are about
    // 0.0003, well above the tolerance of 1e-6.
    CAVEPreMultiplyMatrix(up, left); // up, then left acting first on points
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(sim->OutsideMatrix[i], up[i], 1e-6f) << "up then left, element " << i;

    // Zoom: a thirtieth of ten feet per pass.
    CAVESimResetData(sim, 0);
    setKey(15, true); // PADMINUS
    for (int pass = 0; pass < 3; pass++)
        CAVESimCheckViewControls(sim);
    // Three passes of 10/30 feet add up to one foot, so the distance goes from -10 to -9, nearer
    // to the room.
    EXPECT_NEAR(sim->OutsideDistance, -10.0f + 1.0f, 1e-5f);
    setKey(15, false);

    // PAD5 restores the view, after the rotations of the same pass and
    // before its zoom.
    setKey(11, true);
    setKey(14, true);
    setKey(16, true);
    // A rotation key, the reset key and a zoom key are down together for one pass. A rotation
    // applied after the reset would leave entries of about 0.017 (the sine of one degree) in the
    // matrix, and a zoom applied before it would leave the distance at -10 instead of about
    // -10.33.
    CAVESimCheckViewControls(sim);
    float identity[16];
    CAVEIdentityMatrix(identity);
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(sim->OutsideMatrix[i], identity[i], 1e-6f) << "after PAD5, element " << i;
    EXPECT_NEAR(sim->OutsideDistance, -10.0f - 1.0f / 3.0f, 1e-5f);
}

// ---------------------------------------------------------------------------
// Commands

std::string longWord(size_t length)
{
    return std::string(length, 'x');
}

TEST_F(SimDisplay, CommandDatagramsChangeTheRecord)
{
    // The cases show how arguments are read. Numbers are taken leniently: trailing letters are
    // dropped, a word that is no number gives 0, a value too large stops at INT_MAX, and extra
    // words are ignored. Unknown commands and unknown wall or device names are passed over
    // silently, while refused commands print a message and leave the record alone.
    struct Case {
        // A std::string can hold the case with a zero byte inside: its explicit length of 13 is 6
        // bytes, the zero and 6 more. The expected Mode of 2 shows that reading ends at the zero.
        // Words may have 63 characters, so 63 zeros are accepted and 64 ones are refused.
        std::string datagram;
        // A matrix command cut short by a word that is no number keeps the entries before it, so
        // "5 6 7 x 9" sets three elements. An infinite entry refuses the whole command, and even
        // the 1 and 2 before it are not stored.
        std::function<void(CAVE_SIM_ST &)> effect; // on the starting record
        const char *message;                       // part of what is printed, "" for nothing
    } cases[] = {
        {"mode 2", [](CAVE_SIM_ST &e) { e.Mode = 2; }, ""},
        {"MODE 2", [](CAVE_SIM_ST &e) { e.Mode = 2; }, ""},
        {"  Timing\t1\r\n", [](CAVE_SIM_ST &e) { e.Timing = 1; }, ""},
        {"wand 0", [](CAVE_SIM_ST &e) { e.ShowWand = 0; }, ""},
        {"user 0 extra words", [](CAVE_SIM_ST &e) { e.ShowUser = 0; }, ""},
        {"outline 0", [](CAVE_SIM_ST &e) { e.Outline = 0; }, ""},
        {"blackout 1", [](CAVE_SIM_ST &e) { e.Blackout = 1; }, ""},
        {"mode two", [](CAVE_SIM_ST &e) { e.Mode = 0; }, ""},
        {"mode", [](CAVE_SIM_ST &e) { e.Mode = 0; }, ""},
        {"mode 12abc", [](CAVE_SIM_ST &e) { e.Mode = 12; }, ""},
        {"mode 99999999999", [](CAVE_SIM_ST &e) { e.Mode = INT_MAX; }, ""},
        {std::string("mode 2\0mode 0", 13), [](CAVE_SIM_ST &e) { e.Mode = 2; }, ""},
        {"wall left", [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_LEFT_WALL; }, ""},
        {"WALL Floor", [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_FLOOR_WALL; }, ""},
        {"wall bogus", [](CAVE_SIM_ST &) {}, ""},
        {"wall simulator", [](CAVE_SIM_ST &) {}, "command \"wall\" refused"},
        {"wall simulator2", [](CAVE_SIM_ST &) {}, "command \"wall\" refused"},
        {"device desk", [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_DESK_WALL, e.PoseResets++; }, ""},
        {"device CAVE", [](CAVE_SIM_ST &e) { e.ViewWall = CAVE_FRONT_WALL, e.PoseResets++; }, ""},
        {"device xyz", [](CAVE_SIM_ST &) {}, ""},
        {"outsidedist -25.5", [](CAVE_SIM_ST &e) { e.OutsideDistance = -25.5f; }, ""},
        {"outsidedist far", [](CAVE_SIM_ST &e) { e.OutsideDistance = 0; }, ""},
        {"outsidedist nan", [](CAVE_SIM_ST &) {}, "command \"outsidedist\" refused"},
        {"matrix 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
         [](CAVE_SIM_ST &e) {
             // The numbers fill the matrix with a stride of four: the second number (k = 1) goes
             // to element 4, the fifth (k = 4) to element 1 and the last (k = 15) to element 15.
             for (int k = 0; k < 16; k++)
                 e.OutsideMatrix[4 * (k % 4) + k / 4] = float(k + 1); // column by column
         },
         ""},
        {"matrix 5 6 7 x 9", [](CAVE_SIM_ST &e) { e.OutsideMatrix[0] = 5, e.OutsideMatrix[4] = 6, e.OutsideMatrix[8] = 7; },
         ""},
        {"matrix 1 2 inf 4", [](CAVE_SIM_ST &) {}, "command \"matrix\" refused"},
        {"frobnicate 1", [](CAVE_SIM_ST &) {}, ""},
        {"", [](CAVE_SIM_ST &) {}, ""},
        {longWord(64) + " 1", [](CAVE_SIM_ST &) {}, "command word is longer than 63 characters"},
        {"mode " + std::string(64, '1'), [](CAVE_SIM_ST &) {}, "command \"mode\" refused: the argument is longer"},
        {"wall " + longWord(100), [](CAVE_SIM_ST &) {}, "command \"wall\" refused"},
        {"mode " + std::string(63, '0') + " ", [](CAVE_SIM_ST &e) { e.Mode = 0; }, ""},
        // Only 1023 bytes are read: the command word is cut to "mod".
        {std::string(1020, ' ') + "mode 2", [](CAVE_SIM_ST &) {}, ""},
    };
    for (const Case &c : cases) {
        CAVESimResetData(sim, 0);
        // No command in the table selects the right wall, so each change of wall is visible. With
        // the reset value, "device CAVE" setting the front wall would look like no change.
        sim->ViewWall = CAVE_RIGHT_WALL;
        // The copy is taken after the wall is set, so cases with an empty effect require that the
        // right wall is still selected.
        CAVE_SIM_ST expected = *sim;
        c.effect(expected);
        CaptureStderr();
        run(sim, c.datagram);
        std::string printed = GetCapturedStderr();
        // The label is cut to 70 characters because some datagrams hold over a thousand bytes.
        std::string what = "datagram \"" + c.datagram.substr(0, 70) + "\"";
        expectSameRecord(*sim, expected, what);
        // An empty message demands complete silence, not just the absence of a known text.
        // Otherwise a part of the message is enough, which leaves the wording around it free.
        if (*c.message)
            EXPECT_NE(printed.find(c.message), std::string::npos) << what << " printed: " << printed;
        else
            EXPECT_EQ(printed, "") << what;
    }
}

TEST_F(SimDisplay, UntrustedBytesInAMessageArePrintedHarmlessly)
{
    CaptureStderr();
    // The word is 4 + 70 = 74 bytes long, so it is refused for its length and quoted in the
    // message. It begins with the escape sequence that clears a terminal.
    run(sim, "\x1b[2J" + longWord(70));
    std::string printed = GetCapturedStderr();
    // The escape byte must come out as a question mark while the printable characters after it
    // stay, so the message still shows what was sent but has no effect on a terminal.
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
    EXPECT_NE(printed.find("?[2J"), std::string::npos) << printed;
}

// ---------------------------------------------------------------------------
// Command port

sockaddr_in boundAddress(int fd)
{
    // Zeroed first, so if getsockname fails the caller sees address and port 0 and its comparisons
    // fail.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address;
}

TEST_F(SimDisplay, NoSocketWithoutAPort)
{
    // Zero and negative ports both mean that no commands are wanted. The field must keep the
    // unopened marker, not the failed one, which shows that no attempt to open was made.
    for (int port : {0, -5}) {
        CAVESimResetData(sim, port);
        CAVESimCheckInput(sim, CAVE_SIMULATOR);
        EXPECT_EQ(sim->CommandSocket, CAVE_SIM_SOCKET_UNOPENED) << port;
    }
}

TEST_F(SimDisplay, CommandPortTakesDatagramsOnLoopbackOnlyInTheOpeningProcess)
{
    int port = harness::freeLoopbackUdpPort();
    ASSERT_GT(port, 0);
    CAVESimResetData(sim, port);
    // The socket isn't opened by the reset but by the first input check, in the process that makes
    // it.
    CAVESimCheckInput(sim, CAVE_SIMULATOR);
    int fd = sim->CommandSocket;
    ASSERT_GE(fd, 0);
    sockaddr_in address = boundAddress(fd);
    // Bound to the loopback address, the socket can't be reached from other hosts.
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(address.sin_port), port);
    // The input check runs as part of drawing frames, so a read from an empty queue must return at
    // once instead of waiting for a datagram.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "commands started by walls must not inherit it";

    // Another process of the family sees the same record but must not read
    // through a descriptor that is not its own.
    ASSERT_TRUE(harness::sendLoopbackDatagram(port, "mode 2"));
    // The datagram is sent before the child looks, so there is something to read. If the child did
    // read it, the shared record would change to mode 2 and the datagram would be gone from the
    // queue.
    harness::ChildRun child = harness::runInChild([&](const harness::Report &report) {
        // Gives the datagram time to be queued, so an unchanged mode means that the child didn't
        // read and not that nothing had arrived.
        usleep(100000);
        CAVESimCheckInput(sim, CAVE_SIMULATOR);
        report(std::to_string(sim->Mode));
    });
    ASSERT_TRUE(child.completed()) << child.failure();
    // 1 is the perspective view, the mode the reset gave.
    EXPECT_EQ(child.result, "1");

    ASSERT_TRUE(harness::sendLoopbackDatagram(port, "Wand 0"));
    ASSERT_TRUE(harness::sendLoopbackDatagram(port, std::string(3000, 'x'))); // cut to 1023 bytes, refused
    usleep(100000);
    CaptureStderr();
    // A single check must empty the queue: it finds the "mode 2" the child left, then "Wand 0",
    // then the oversized datagram.
    CAVESimCheckInput(sim, CAVE_SIMULATOR);
    std::string printed = GetCapturedStderr();
    EXPECT_EQ(sim->Mode, 2);
    EXPECT_EQ(sim->ShowWand, 0);
    // The 3000 letters, cut to 1023, still form one command word far over the limit, so the
    // message is the one about the word's length.
    EXPECT_NE(printed.find("longer than 63"), std::string::npos) << printed;
    EXPECT_EQ(sim->CommandSocket, fd) << "opened once";
}

TEST_F(SimDisplay, PortInUseIsReportedOnceAndNotRetried)
{
    int port = harness::freeLoopbackUdpPort();
    ASSERT_GT(port, 0);
    // A second socket holds the port for the duration of both checks, which makes the library's
    // bind fail with "Address already in use".
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    CAVESimResetData(sim, port);
    CaptureStderr();
    CAVESimCheckInput(sim, CAVE_SIMULATOR);
    // This second call must stay silent; the exact comparison below has room for one message only.
    CAVESimCheckInput(sim, CAVE_SIMULATOR);
    std::string printed = GetCapturedStderr();
    close(holder);
    EXPECT_EQ(printed, "CAVE ERROR: failed to bind simulator command socket to port " + std::to_string(port) +
                           "\nbind: Address already in use\n");
    // The failed marker differs from the unopened one, and that is how later checks know not to
    // try again until the record is reset.
    EXPECT_EQ(sim->CommandSocket, CAVE_SIM_SOCKET_FAILED);

    // Port numbers have 16 bits. Cut to that size, 70000 would become 4464 and the bind could
    // succeed on a port nobody asked for, so the number has to be rejected as it stands.
    CAVESimResetData(sim, 70000);
    CaptureStderr();
    CAVESimCheckInput(sim, CAVE_SIMULATOR);
    EXPECT_EQ(GetCapturedStderr(),
              "CAVE ERROR: failed to bind simulator command socket to port 70000\nbind: Invalid argument\n");
}

// ---------------------------------------------------------------------------
// On screen

// A 256 x 256 simulator window on a virtual server, with the head at
// (0, 5, 0) looking down -z and the first wand 1 foot lower, 3 feet ahead.
class SimOverlay : public SimDisplay {
protected:
    void SetUp() override
    {
        // The base class resets the record and the keys first, since the overlay reads its flags
        // from that record.
        SimDisplay::SetUp();
        HARNESS_SKIP_WITHOUT_XVFB();
        // The context has to be current before the first GL call, which is the glViewport at the
        // end of this method.
        context = std::make_unique<harness::GLContext>(xvfb.display(), kSize, kSize);
        ASSERT_TRUE(context->current()) << context->error();
        place(CAVESensor1, 0, 5, 0);
        place(CAVESensor2, 0, 4, -3);
        channel.Wall = CAVE_SIMULATOR;
        // XMax and YMax are the last pixel's coordinates, hence 255 for a window of 256.
        channel.XMax = channel.YMax = kSize - 1;
        CAVEptr->CurrentChannel = &channel;
        // One test overwrites the desk's corners in the configuration, which the whole program
        // shares, so the blocks are kept here and put back in TearDown.
        memcpy(savedDesk, CAVEConfig->Projection[CAVE_DESK_WALL], sizeof savedDesk);
        glViewport(0, 0, kSize, kSize);
    }

    void TearDown() override
    {
        if (CAVEConfig)
            memcpy(CAVEConfig->Projection[CAVE_DESK_WALL], savedDesk, sizeof savedDesk);
        // The pointer leads into this fixture object, which gtest destroys after the test; left in
        // place it would dangle.
        CAVEptr->CurrentChannel = nullptr;
        place(CAVESensor1, 0, 5, 0);
        place(CAVESensor2, 0, 5, 0);
        // The base class runs last, in the reverse order of SetUp.
        SimDisplay::TearDown();
    }

    static void place(CAVE_SENSOR_ST *sensor, float x, float y, float z)
    {
        *sensor = CAVE_SENSOR_ST{};
        // The sensor was zeroed just before, so its angles are 0 and the head looks straight ahead
        // along -z.
        sensor->X = x, sensor->Y = y, sensor->Z = z;
        sensor->Frame = CAVE_ROOM_FRAME;
    }

    // The application's picture (all green), then the overlay of a wall.
    void drawOverlay(int wall)
    {
        // Green is a colour the tests don't expect from any overlay piece, so a green pixel means
        // that nothing was drawn there.
        glClearColor(0, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        CAVESimPostDraw(wall, CAVE_LEFT_EYE);
        // Waits until drawing is complete, so that the pixels read afterwards show this overlay.
        glFinish();
    }

    static constexpr int kSize = 256;
    harness::Xvfb xvfb;
    std::unique_ptr<harness::GLContext> context;
    CAVE_CHANNEL_ST channel{};
    CAVE_PROJECTION_DATA_ST savedDesk[2];
};

// Pixel rows (from the bottom) and columns of what the tests look at: the
// 7.5 high view at distance 2 maps a tangent of 1.875 to the window's edge.
int pixelOf(float tangent)
{
    // Maps -1.875..1.875 to 0..256, where 1.875 is half the view height, 3.75, over the distance
    // 2. A tangent of 0 gives 128, -1/3 gives 105, -2/3 gives 82 and -1 gives 59.
    return static_cast<int>((tangent / 1.875f + 1.0f) / 2.0f * 256.0f);
}

bool anyWhiteInColumn(int column, int row)
{
    // Looks at seven rows, because the row a thin horizontal line falls on may differ slightly
    // from the computed one.
    for (int y = row - 3; y <= row + 3; y++)
        if (harness::pixelAt(column, y) == 0xffffffu)
            return true;
    return false;
}

TEST_F(SimOverlay, PiecesFollowTheirFlagsAndTheView)
{
    const int centre = pixelOf(0);
    // In the user's view: the wand 1 foot down at 3 feet; the front wall's
    // lower edge 5 down at 5; a desk's far edge 2 down at 3.  In the outside
    // view the head is at the centre, 10 feet away.
    const int wandRow = pixelOf(-1.0f / 3.0f), frontEdgeRow = pixelOf(-1.0f), deskEdgeRow = pixelOf(-2.0f / 3.0f);
    // The corners span a flat desk at height 3, two feet below the eyes, from z = -1 to z = -3.
    // Its far edge is therefore seen at a tangent of -2/3.
    const float desk[3][3] = {{-2, 3, -1}, {-2, 3, -3}, {2, 3, -1}};
    for (CAVE_PROJECTION_DATA_ST &block : CAVEConfig->Projection[CAVE_DESK_WALL])
        memcpy(block.Corner, desk, sizeof desk);

    // Searches from the wand's row, 105, up to row 110. The joystick's tip is 0.8 feet below the
    // eyes at 3 feet, which gives row 109, plus one row of margin.
    auto yellowAboveTheWand = [&] {
        // The line runs along the boundary between two columns.
        for (int row = wandRow; row <= pixelOf(-0.8f / 3.0f) + 1; row++)
            for (int column : {centre - 1, centre})
                if (harness::pixelAt(column, row) == 0xffff00u)
                    return true;
        return false;
    };
    // The joystick is drawn from the controller's valuators, so their number decides whether it
    // appears at all.
    CAVEController->NumValuators = 2;
    drawOverlay(CAVE_SIMULATOR);
    EXPECT_TRUE(yellowAboveTheWand()) << "the joystick, 0.2 feet up from the wand";
    CAVEController->NumValuators = 0;
    drawOverlay(CAVE_SIMULATOR);
    EXPECT_FALSE(yellowAboveTheWand()) << "no joystick without valuators";
    // The shift leaves the red byte. The green background has none, so any red at all proves that
    // the wand was drawn, whatever its shading.
    EXPECT_NE(harness::pixelAt(centre, wandRow) >> 16, 0u) << "the wand, in red";
    EXPECT_TRUE(anyWhiteInColumn(centre, frontEdgeRow)) << "the room's outline";
    EXPECT_FALSE(anyWhiteInColumn(centre, deskEdgeRow)) << "no desk in the room";
    EXPECT_EQ(harness::pixelAt(centre, centre), 0x00ff00u) << "no head in the user's own view";

    // The wand is hidden and the desk chosen in one step; the two can be told apart because they
    // are checked at different rows.
    sim->ShowWand = 0;
    sim->ViewWall = CAVE_DESK_WALL;
    drawOverlay(CAVE_SIMULATOR);
    EXPECT_EQ(harness::pixelAt(centre, wandRow), 0x00ff00u) << "wand hidden";
    EXPECT_FALSE(anyWhiteInColumn(centre, frontEdgeRow)) << "desk mode: no room box";
    EXPECT_TRUE(anyWhiteInColumn(centre, deskEdgeRow)) << "desk mode: the desk's outline";

    sim->Outline = 0;
    drawOverlay(CAVE_SIMULATOR);
    EXPECT_FALSE(anyWhiteInColumn(centre, deskEdgeRow)) << "outline hidden";

    // The head shows in the outside view only, of wall 15 in mode 2 or of
    // wall 17 always; the blackout hides the room seen from behind.
    for (auto [wall, mode] : {std::pair{CAVE_SIMULATOR, CAVE_SIM_OUTSIDE_VIEW}, {CAVE_SIMULATOR2, 1}}) {
        // The wand and the outline are still off from the steps above, so the head and the
        // blackout are the pieces left that could colour the pixels checked below.
        sim->Mode = mode;
        sim->ViewWall = CAVE_FRONT_WALL;
        sim->ShowUser = 1;
        drawOverlay(wall);
        std::string what = "wall " + std::to_string(wall);
        // Below its eyes: the head is 7 pixels across at 10 feet.
        EXPECT_EQ(harness::pixelAt(centre, centre - 2), 0xff0000u) << what << ": the head";
        sim->ShowUser = 0;
        drawOverlay(wall);
        EXPECT_EQ(harness::pixelAt(centre, centre - 2), 0x00ff00u) << what << ": head hidden";
        sim->Blackout = 1;
        drawOverlay(wall);
        // Tangent 0.3 gives row 148, above the centre. The head is hidden by now, so the black
        // pixel comes from the blackout.
        EXPECT_EQ(harness::pixelAt(centre, pixelOf(0.3f)), 0x000000u) << what << ": blackout";
        // Undone so that the next wall's check of the hidden head finds the green background
        // again.
        sim->Blackout = 0;
    }
    // GL keeps an error until it is asked for, so one query at the end covers all the drawing
    // above.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Width and height in pixels of what is not black in the lower-left
// width x height corner of the current read buffer.
std::pair<int, int> drawnExtent(int width, int height)
{
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    // Rows must be packed without padding, because the loop below addresses them as exactly 3 *
    // width bytes each.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    // The limits start inside out, so the first coloured pixel sets all four. If nothing is drawn
    // the result is negative, for example -256 by -256, and the caller's minimum size check fails.
    int left = width, right = -1, bottom = height, top = -1;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const unsigned char *p = &rgb[3 * (static_cast<size_t>(y) * width + x)];
            if (p[0] || p[1] || p[2]) {
                left = std::min(left, x), right = std::max(right, x);
                bottom = std::min(bottom, y), top = std::max(top, y);
            }
        }
    return {right - left + 1, top - bottom + 1};
}

TEST_F(SimOverlay, RoundThingsStayRoundInAnyWindow)
{
    for (auto [width, height] : {std::pair{256, 256}, {256, 128}, {96, 256}}) {
        // The size has to be given to both the channel and the GL viewport, since the library and
        // GL each work from their own copy.
        channel.XMax = width - 1;
        channel.YMax = height - 1;
        glViewport(0, 0, width, height);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        CAVEProjection(CAVE_SIMULATOR, CAVE_LEFT_EYE);
        // The head is at height 5, so the sphere sits in the middle of the view, where perspective
        // doesn't stretch its outline.
        glTranslatef(0, 5, -4); // a sphere of one foot radius, 4 feet ahead
        glColor3f(1, 0, 0);
        CAVESimDrawSphere();
        glFinish();
        auto [across, up] = drawnExtent(width, height);
        // Also catches an empty picture, for which the two extents could otherwise be equally
        // negative and pass the comparison below.
        EXPECT_GT(up, 10) << width << "x" << height;
        // Two pixels are allowed for the way edges and the sphere's facets fall on the pixel grid.
        EXPECT_NEAR(across, up, 2) << width << "x" << height;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SimOverlay, LeavesTheApplicationsStateAsItFoundIt)
{
    // Most of these settings differ from GL's defaults, so an overlay that reset the state to
    // defaults instead of saving and restoring it would be noticed.
    glEnable(GL_LIGHTING);
    glEnable(GL_TEXTURE_2D);
    glShadeModel(GL_SMOOTH);
    glLineWidth(3.0f);
    glDepthFunc(GL_GREATER);
    glColor3f(0.25f, 0.5f, 0.75f);
    // Timing and blackout are off after a reset; they are switched on so that drawing these pieces
    // is covered too.
    sim->Timing = 1;
    sim->Blackout = 1;
    CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // In GL's column order the translation ends up in elements 12 to 14, which are read back below
    // as 1 and 3.
    glTranslatef(1, 2, 3);
    drawOverlay(CAVE_SIMULATOR);
    GLint shade = 0, depth = 0, mode = 0;
    GLfloat width = 0, colour[4], modelview[16];
    glGetIntegerv(GL_SHADE_MODEL, &shade);
    glGetIntegerv(GL_DEPTH_FUNC, &depth);
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glGetFloatv(GL_LINE_WIDTH, &width);
    glGetFloatv(GL_CURRENT_COLOR, colour);
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(shade, GL_SMOOTH);
    EXPECT_EQ(depth, GL_GREATER);
    EXPECT_EQ(mode, GL_MODELVIEW);
    EXPECT_FLOAT_EQ(width, 3.0f);
    EXPECT_FLOAT_EQ(colour[2], 0.75f);
    EXPECT_FLOAT_EQ(modelview[12], 1.0f);
    EXPECT_FLOAT_EQ(modelview[14], 3.0f);
    // The navigation option is back for the next wall's projection.
    float frustum[6], matrix[16], withNavigation[16];
    // Navigation is moved by one foot so that projections with and without it differ. If the
    // overlay had left the option off, both matrices below would be the same and element 14 would
    // be equal.
    CAVENavTranslate(0, 0, 1);
    CAVEGetProjection(CAVE_FRONT_WALL, CAVE_LEFT_EYE, frustum, withNavigation);
    CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 0);
    CAVEGetProjection(CAVE_FRONT_WALL, CAVE_LEFT_EYE, frustum, matrix);
    // Navigation belongs to the framework shared by the whole program, so it is put back for the
    // tests that follow.
    CAVENavLoadIdentity();
    EXPECT_NE(matrix[14], withNavigation[14]);
    glDisable(GL_LIGHTING);
    glDisable(GL_TEXTURE_2D);
    glDepthFunc(GL_LESS);
    glLineWidth(1.0f);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}




// Runs a complete program as separate processes and judges it from outside, by its window and its
// output, so it doesn't use the record or the keys of the other fixtures.
class SimDisplayFamily : public ::testing::Test {
protected:
    void SetUp() override
    {
        HARNESS_REQUIRE_XVFB(xvfb);
    }

    std::vector<std::string> env() const
    {
        // Both home variables point to the temporary directory, so the program finds the .caverc
        // written there and not the settings of whoever runs the tests.
        return {"DISPLAY=" + xvfb.display(), "HOME=" + home.path(), "CAVE_HOME=" + home.path()};
    }

    // White pixels in a short piece of the window's middle column, where the
    // outside view shows the front wall's lower edge: the room (10 feet,
    // floor at 0) 10 feet away, its point 5 feet up at the centre, so the
    // edge 15 feet away and 5 feet down, on a view 7.5 feet high at 2.
    int whiteNearFrontEdge(unsigned long window)
    {
        harness::Image image = harness::captureWindow(xvfb.display(), window);
        EXPECT_EQ(image.height, 512);
        // Image rows are counted from the top here, the other way round from pixelOf, so the lower
        // edge lies below the middle: 256 + 45 = row 301.
        int row = 256 + static_cast<int>(5.0f / 15.0f * 2.0f / 3.75f * 256.0f);
        int white = 0;
        // Covers rows 297 to 305. A failed capture gives an empty image and a count of 0, but the
        // height check above has then already reported it.
        for (int y = row - 4; y <= row + 4 && !image.empty(); y++)
            white += image.pixel(256, y) == 0xffffffu;
        return white;
    }

    // One simulator window that takes commands on a free loopback port;
    // the port, 0 when none was free.
    int configureCommandPort()
    {
        int port = harness::freeLoopbackUdpPort();
        // The file has to exist before the program starts, so tests call this before they create
        // the FamilyRun. The temporary stream is closed at the end of the statement, which puts
        // the text on disk.
        if (port > 0)
            std::ofstream(home.path() + "/.caverc") << "walls simulator\n"
                                                       "walldisplay simulator - window\n"
                                                       "simulatorcommandport "
                                                    << port << "\n";
        return port;
    }

    harness::Xvfb xvfb;
    harness::TempDir home;
};

TEST_F(SimDisplayFamily, CommandsSwitchToTheOutsideViewAndHideTheOutline)
{
    int port = configureCommandPort();
    ASSERT_GT(port, 0);
    harness::FamilyRun run({harness::programPath("display_app"), "0"}, env());
    unsigned long window = harness::findWindow(xvfb.display(), "^0 simulator$");
    ASSERT_NE(window, 0u) << run.output();
    // A datagram sent before the program has bound its port would be lost without an error, so the
    // test waits until the port is taken.
    ASSERT_TRUE(harness::waitForLoopbackUdpPort(port, 10)) << run.output();
    usleep(200000);
    EXPECT_EQ(whiteNearFrontEdge(window), 0) << "the user's view";

    ASSERT_TRUE(harness::sendLoopbackDatagram(port, "mode 2"));
    // UDP gives no answer, so the test allows time for the command to be read and a new frame to
    // appear before it captures the window.
    usleep(300000);
    EXPECT_GT(whiteNearFrontEdge(window), 0) << "the outside view";
    ASSERT_TRUE(harness::sendLoopbackDatagram(port, "outline 0"));
    usleep(300000);
    EXPECT_EQ(whiteNearFrontEdge(window), 0) << "outline off";

    run.signal(SIGTERM);
    run.waitExit(10);
    // After the signal no trace of the family may remain.
    EXPECT_EQ(run.leftovers(), "");
}

// A UDP socket whose datagrams go to the loopback port.
int datagramSocketTo(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Connecting a UDP socket sends nothing; it fixes the destination and gives the socket a
    // source port of its own, which makes each open socket a separate sender. If no socket could
    // be made, the -1 from socket is returned as it is.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One sender floods the port for two seconds with two kinds of refused
// command and requests for help, then many senders send one refused command
// each: a line per kind and sender (up to a bound of senders remembered),
// the help text once, and the rest counted, in a line at most once a second.
TEST_F(SimDisplayFamily, AFloodOfRefusedCommandsIsToldOncePerKindAndSender)
{
    int port = configureCommandPort();
    ASSERT_GT(port, 0);
    harness::FamilyRun run({harness::programPath("display_app"), "0"}, env());
    ASSERT_TRUE(harness::waitForLoopbackUdpPort(port, 20)) << run.output();
    // Elapsed time since here later bounds how many summary lines may have been printed.
    auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    int flooder = datagramSocketTo(port);
    ASSERT_GE(flooder, 0);
    long sent = 0;
    while (seconds() < 2.0) {
        static const char *const kFlood[] = {"wall simulator", "outsidedist nan", "help"};
        const char *command = kFlood[sent % 3];
        // Counts successful sends only, and the count also picks the command, so the three kinds
        // come in equal shares.
        sent += send(flooder, command, strlen(command), 0) > 0;
        if (sent % 64 == 63)
            usleep(1000); // let the socket's queue drain, so that most are read
    }
    close(flooder);
    // A last sender's refusal, sent until it is told, shows that the flood
    // has been read, so the many senders' datagrams find room.
    int last = datagramSocketTo(port);
    ASSERT_GE(last, 0);
    // The 70 digits exceed the 63 allowed, and the flood didn't use this kind of refusal, so its
    // message isn't held back as a repeat.
    const std::string tooLong = "mode " + std::string(70, '1');
    EXPECT_TRUE(harness::eventually(
        [&] {
            // Sent again on each try, since datagrams are dropped while the queue is full.
            send(last, tooLong.data(), tooLong.size(), 0);
            return run.output().find("command \"mode\" refused") != std::string::npos;
        },
        20.0))
        << run.output().substr(0, 4000);
    close(last);
    constexpr int kSenders = 100;
    for (int i = 0; i < kSenders; i++) {
        int fd = datagramSocketTo(port);
        ASSERT_GE(fd, 0);
        // 12 is the length of the text without its terminating zero.
        send(fd, "matrix 1 inf", 12, 0);
        close(fd);
    }
    EXPECT_TRUE(run.waitForOutput("command \"matrix\" refused", 20)) << run.output().substr(0, 4000);
    const std::string refusedCount = " more refused commands not shown";
    EXPECT_TRUE(run.waitForOutput(refusedCount, 20)) << run.output().substr(0, 4000);
    EXPECT_TRUE(run.waitForOutput(" more help texts not shown", 20)) << run.output().substr(0, 4000);
    std::string output = run.output();
    // Measured after the output was copied, so it can't be shorter than the time in which those
    // lines were printed.
    double elapsed = seconds();
    run.signal(SIGTERM);
    run.waitExit(10);
    EXPECT_EQ(run.leftovers(), "");

    // Makes sure there really was a flood, without which the limits below would prove little.
    EXPECT_GT(sent, 1000);
    EXPECT_EQ(harness::linesWith(output, "command \"wall\" refused: a simulator view cannot be shown"), 1)
        << output.substr(0, 4000);
    EXPECT_EQ(harness::linesWith(output, "command \"outsidedist\" refused: the distance is not a finite number"), 1);
    int matrixLines = harness::linesWith(output, "command \"matrix\" refused: an entry is not a finite number");
    EXPECT_GE(matrixLines, 1);
    // The hundred senders repeat one kind of refusal, so the number of lines shows how many of
    // them the limiter told apart, which its table of keys bounds.
    EXPECT_LE(matrixLines, CAVE_RATELIMIT_KEYS);
    EXPECT_EQ(harness::linesWith(output, "Simulator display controls:"), 1);
    // At most one summary a second, plus one for the first: within 3.5 seconds no more than 4
    // lines may appear.
    EXPECT_LE(harness::linesWith(output, refusedCount), elapsed + 1) << output.substr(0, 4000);
    EXPECT_LE(harness::linesWith(output, " more help texts not shown"), elapsed + 1) << output.substr(0, 4000);
}

} // namespace
