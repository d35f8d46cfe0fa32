// The simulator display: after the application has drawn a simulator wall,
// the simulated room on top of it (wands, the user's head, the room's
// outline, blackout pyramids, the frame-rate line), the display keys that
// switch the view and toggle those pieces, and the commands that arrive on
// an optional UDP port.
//
// The state lives in one record in the IPC arena, so every display process
// draws and changes the same view; changes are plain stores, made by
// whichever display process sees the key or the command.
#include "cave/cave.simdisp.h"
#include "cave/cave.ipc.h"
#include "cave/cave.proj.h"
#include "cave/cave.ratelimit.h"
#include "cave/cave.tracker.h"
#include "cave/cave.util.h"
#include "cave/cave.vector.h"

#include <GL/gl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

// Datagrams read per simulator-wall pass.  Commands that keep arriving
// faster than frames are drawn wait for the next pass instead of holding the
// display process in its read loop.
constexpr int kMaxDatagramsPerPass = 64;

constexpr float kPi = 3.14159265358979f;

float feet(float value)
{
    return CAVEConvertToCAVEUnits(value, CAVE_FEET);
}

// The outside view's reset distance: the room 10 feet away from the eye.
float resetOutsideDistance()
{
    return feet(-10.0f);
}

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A switch between the room and the desk.  The simulated head and wands live
// in the process that takes the readings, which need not be this one: the
// raised count asks that process to put them back to their initial poses.
void selectRoomOrDesk(CAVE_SIM_ST *sim, int wall)
{
    sim->ViewWall = wall;
    __atomic_add_fetch(&sim->PoseResets, 1, __ATOMIC_SEQ_CST);
}

int &intField(CAVE_SIM_ST *sim, size_t offset)
{
    return *reinterpret_cast<int *>(reinterpret_cast<char *>(sim) + offset);
}

// ---------------------------------------------------------------------------
// Keys

// What a key of the simulator controls does to the record.
enum class KeyAction { Help, Set, Toggle, RoomOrDesk };

struct ToggleKey {
    int slot;      // in "simulatorcontrols"
    KeyAction action;
    size_t field;  // the int field set or toggled
    int value;     // the value set, or the wall selected
};

// In the order the keys are read: when several go down together the later
// row wins.
const ToggleKey kToggleKeys[] = {
    {0, KeyAction::Help, 0, 0},
    {4, KeyAction::Toggle, offsetof(CAVE_SIM_ST, Timing), 0},
    {5, KeyAction::Toggle, offsetof(CAVE_SIM_ST, Spare), 0},
    {6, KeyAction::Toggle, offsetof(CAVE_SIM_ST, ShowWand), 0},
    {7, KeyAction::Toggle, offsetof(CAVE_SIM_ST, ShowUser), 0},
    {8, KeyAction::Toggle, offsetof(CAVE_SIM_ST, Outline), 0},
    {9, KeyAction::Toggle, offsetof(CAVE_SIM_ST, Blackout), 0},
    {2, KeyAction::Set, offsetof(CAVE_SIM_ST, Mode), CAVE_SIM_PERSPECTIVE_VIEW},
    {3, KeyAction::Set, offsetof(CAVE_SIM_ST, Mode), CAVE_SIM_OUTSIDE_VIEW},
    {1, KeyAction::Set, offsetof(CAVE_SIM_ST, Mode), CAVE_SIM_WALL_VIEW},
    {17, KeyAction::Set, offsetof(CAVE_SIM_ST, ViewWall), CAVE_FRONT_WALL},
    {18, KeyAction::Set, offsetof(CAVE_SIM_ST, ViewWall), CAVE_LEFT_WALL},
    {19, KeyAction::Set, offsetof(CAVE_SIM_ST, ViewWall), CAVE_FLOOR_WALL},
    {20, KeyAction::Set, offsetof(CAVE_SIM_ST, ViewWall), CAVE_RIGHT_WALL},
    {21, KeyAction::RoomOrDesk, 0, CAVE_DESK_WALL},
    {22, KeyAction::RoomOrDesk, 0, CAVE_FRONT_WALL},
};

void performKey(CAVE_SIM_ST *sim, const ToggleKey &key)
{
    switch (key.action) {
    case KeyAction::Help:
        CAVESimPrintHelp();
        break;
    case KeyAction::Set:
        intField(sim, key.field) = key.value;
        break;
    case KeyAction::Toggle:
        intField(sim, key.field) = !intField(sim, key.field);
        break;
    case KeyAction::RoomOrDesk:
        selectRoomOrDesk(sim, key.value);
        break;
    }
}

bool controlDown(int slot)
{
    return CAVEConfig && CAVEgetbutton(CAVEConfig->SimulatorControls[slot]) != 0;
}

// Outside-view controls, acting once per pass while their key is held.
void rotateUp(CAVE_SIM_ST *sim) { CAVEPostRotMatrix(sim->OutsideMatrix, 1.0f, 'x'); }
void rotateDown(CAVE_SIM_ST *sim) { CAVEPostRotMatrix(sim->OutsideMatrix, -1.0f, 'x'); }
void rotateLeft(CAVE_SIM_ST *sim) { CAVEPreRotMatrix(sim->OutsideMatrix, 1.0f, 'y'); }
void rotateRight(CAVE_SIM_ST *sim) { CAVEPreRotMatrix(sim->OutsideMatrix, -1.0f, 'y'); }
void zoomOut(CAVE_SIM_ST *sim) { sim->OutsideDistance -= feet(10.0f) / 30.0f; }
void zoomIn(CAVE_SIM_ST *sim) { sim->OutsideDistance += feet(10.0f) / 30.0f; }
void resetOutsideView(CAVE_SIM_ST *sim)
{
    memcpy(sim->OutsideMatrix, kIdentity, sizeof kIdentity);
    sim->OutsideDistance = resetOutsideDistance();
}

struct ViewControl {
    int slot;
    void (*act)(CAVE_SIM_ST *);
};

// In the order they are applied within one pass.
const ViewControl kViewControls[] = {
    {11, rotateDown}, {10, rotateUp}, {13, rotateRight}, {12, rotateLeft},
    {14, resetOutsideView}, {16, zoomOut}, {15, zoomIn},
};

// ---------------------------------------------------------------------------
// Commands

const char kCommandsFunction[] = "CAVESimCheckNetworkCommands";

// A word of a datagram as it may be printed: control and other bytes
// outside printable ASCII are shown as '?'.
void printable(const char *word, char out[CAVE_SIM_WORD_SIZE])
{
    size_t i = 0;
    for (; word[i] && i < CAVE_SIM_WORD_SIZE - 1; i++)
        out[i] = isprint(static_cast<unsigned char>(word[i])) ? word[i] : '?';
    out[i] = '\0';
}

bool isSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

enum class WordRead { None, Read, TooLong };

// The next whitespace-separated word at *cursor into a buffer of
// CAVE_SIM_WORD_SIZE bytes; a word that does not fit is refused (its first
// bytes are kept for the message) and the cursor moves past it either way.
WordRead nextWord(const char **cursor, char word[CAVE_SIM_WORD_SIZE])
{
    const char *p = *cursor;
    while (*p && isSpace(*p))
        p++;
    size_t length = 0;
    while (p[length] && !isSpace(p[length]))
        length++;
    *cursor = p + length;
    size_t kept = length < CAVE_SIM_WORD_SIZE - 1 ? length : CAVE_SIM_WORD_SIZE - 1;
    memcpy(word, p, kept);
    word[kept] = '\0';
    if (length == 0)
        return WordRead::None;
    return length < CAVE_SIM_WORD_SIZE ? WordRead::Read : WordRead::TooLong;
}

// A decimal integer as the leading digits of a word give it, clamped to
// int; a word that is not a number gives 0.
int integerValue(const char *word)
{
    long value = strtol(word, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Why a command is refused; None when it is not.
enum class Refusal { None, CommandTooLong, ArgumentTooLong, SimulatorWall, DistanceNotFinite, MatrixNotFinite };

const char *refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        break;
    case Refusal::CommandTooLong:
        return "the command word is longer than 63 characters";
    case Refusal::ArgumentTooLong:
        return "the argument is longer than 63 characters";
    case Refusal::SimulatorWall:
        return "a simulator view cannot be shown in the wall view";
    case Refusal::DistanceNotFinite:
        return "the distance is not a finite number";
    case Refusal::MatrixNotFinite:
        return "an entry is not a finite number";
    }
    return "";
}

// Who sent a command.  Anybody on this host can send datagrams to the port,
// as fast as it likes: what a datagram makes the framework print is told
// once per kind and sender (address and port), then counted.  A command
// given directly is answered every time.
struct CommandSender {
    bool fromPort;
    uint64_t address; // IPv4 address and port of the datagram's sender
};

const CommandSender kDirectCommand = {false, 0};

CAVE_RATELIMIT_ST refusedCommands = CAVE_RATELIMIT_INIT("CAVE ERROR (CAVESimCheckNetworkCommands)", "refused commands");
CAVE_RATELIMIT_ST helpRequests = CAVE_RATELIMIT_INIT("CAVE WARNING (CAVESimCheckNetworkCommands)", "help texts");

// The kind of a message is put above the sender's 48 bits.
bool answers(const CommandSender &from, CAVE_RATELIMIT_ST *limit, int kind)
{
    if (!from.fromPort)
        return true;
    return CAVERateLimitFirst(limit, static_cast<uint64_t>(kind) << 48 | from.address, CAVERateLimitNow()) != 0;
}

void refuse(const CommandSender &from, const char *command, Refusal refusal)
{
    if (!answers(from, &refusedCommands, static_cast<int>(refusal)))
        return;
    char shown[CAVE_SIM_WORD_SIZE];
    printable(command, shown);
    CAVEFPrintf(stderr, "CAVE ERROR (%s): command \"%s\" refused: %s\n", kCommandsFunction, shown,
                refusalText(refusal));
}

void printHelp(const CommandSender &from)
{
    if (answers(from, &helpRequests, 0))
        CAVESimPrintHelp();
}

// What a command does with its argument.
enum class CommandKind { Help, Integer, Wall, Device, Distance, Matrix };

struct Command {
    const char *name;
    CommandKind kind;
    size_t field; // the int field of an Integer command
};

const Command kCommands[] = {
    {"help", CommandKind::Help, 0},
    {"timing", CommandKind::Integer, offsetof(CAVE_SIM_ST, Timing)},
    {"wand", CommandKind::Integer, offsetof(CAVE_SIM_ST, ShowWand)},
    {"user", CommandKind::Integer, offsetof(CAVE_SIM_ST, ShowUser)},
    {"outline", CommandKind::Integer, offsetof(CAVE_SIM_ST, Outline)},
    {"blackout", CommandKind::Integer, offsetof(CAVE_SIM_ST, Blackout)},
    {"mode", CommandKind::Integer, offsetof(CAVE_SIM_ST, Mode)},
    {"wall", CommandKind::Wall, 0},
    {"device", CommandKind::Device, 0},
    {"outsidedist", CommandKind::Distance, 0},
    {"matrix", CommandKind::Matrix, 0},
};

const Command *findCommand(const char *word)
{
    for (const Command &command : kCommands)
        if (strcasecmp(command.name, word) == 0)
            return &command;
    return nullptr;
}

// The wall view must never show a simulator wall: wall 15 would project
// through itself.  An unknown name has code 0 and is ignored.
Refusal selectWall(CAVE_SIM_ST *sim, const char *name)
{
    int wall = CAVEWallID(name);
    if (CAVEIsSimulatorWall(wall))
        return Refusal::SimulatorWall;
    if (wall != 0)
        sim->ViewWall = wall;
    return Refusal::None;
}

void selectDevice(CAVE_SIM_ST *sim, const char *name)
{
    if (strcasecmp(name, "cave") == 0)
        selectRoomOrDesk(sim, CAVE_FRONT_WALL);
    else if (strcasecmp(name, "desk") == 0)
        selectRoomOrDesk(sim, CAVE_DESK_WALL);
}

Refusal setDistance(CAVE_SIM_ST *sim, const char *word)
{
    float distance = strtof(word, nullptr);
    if (!std::isfinite(distance))
        return Refusal::DistanceNotFinite;
    sim->OutsideDistance = distance;
    return Refusal::None;
}

// Up to 16 numbers, given column by column of the row-by-row matrix; the
// entries after the last number read keep their values.  Nothing changes
// when a number read is not finite.
Refusal setMatrix(CAVE_SIM_ST *sim, const char *text)
{
    float values[16];
    int count = 0;
    for (const char *p = text; count < 16; count++) {
        char *end;
        values[count] = strtof(p, &end);
        if (end == p)
            break;
        if (!std::isfinite(values[count]))
            return Refusal::MatrixNotFinite;
        p = end;
    }
    for (int k = 0; k < count; k++)
        sim->OutsideMatrix[4 * (k % 4) + k / 4] = values[k];
    return Refusal::None;
}

Refusal runCommand(CAVE_SIM_ST *sim, const CommandSender &from, const Command &command, const char *argument,
                   const char *rest)
{
    switch (command.kind) {
    case CommandKind::Help:
        printHelp(from);
        break;
    case CommandKind::Integer:
        intField(sim, command.field) = integerValue(argument);
        break;
    case CommandKind::Wall:
        return selectWall(sim, argument);
    case CommandKind::Device:
        selectDevice(sim, argument);
        break;
    case CommandKind::Distance:
        return setDistance(sim, argument);
    case CommandKind::Matrix:
        return setMatrix(sim, rest);
    }
    return Refusal::None;
}

// The command text of one datagram: at most CAVE_SIM_COMMAND_MAX bytes of
// it, its first word the command and its second the argument.
void executeCommand(CAVE_SIM_ST *sim, const CommandSender &from, const char *data, size_t length)
{
    char text[CAVE_SIM_COMMAND_MAX + 1];
    size_t kept = length < CAVE_SIM_COMMAND_MAX ? length : CAVE_SIM_COMMAND_MAX;
    memcpy(text, data, kept);
    text[kept] = '\0';
    const char *cursor = text;
    char name[CAVE_SIM_WORD_SIZE], argument[CAVE_SIM_WORD_SIZE];
    WordRead nameRead = nextWord(&cursor, name);
    if (nameRead == WordRead::None)
        return;
    if (nameRead == WordRead::TooLong) {
        refuse(from, name, Refusal::CommandTooLong);
        return;
    }
    const Command *command = findCommand(name);
    if (!command)
        return; // unknown commands are ignored
    const char *rest = cursor;
    if (nextWord(&cursor, argument) == WordRead::TooLong && command->kind != CommandKind::Matrix) {
        refuse(from, command->name, Refusal::ArgumentTooLong);
        return;
    }
    Refusal refusal = runCommand(sim, from, *command, argument, rest);
    if (refusal != Refusal::None)
        refuse(from, command->name, refusal);
}

CommandSender portSender(const struct sockaddr_in &address)
{
    return {true, static_cast<uint64_t>(ntohl(address.sin_addr.s_addr)) << 16 | ntohs(address.sin_port)};
}

// ---------------------------------------------------------------------------
// Drawing

// Corners of a wall's left-eye screen: lower-left, upper-left, lower-right
// and the upper-right one they imply.
struct WallCorners {
    float lowerLeft[3], upperLeft[3], lowerRight[3], upperRight[3];
};

WallCorners wallCorners(int wall)
{
    WallCorners w;
    const float(*c)[3] = CAVEConfig->Projection[wall][0].Corner;
    CAVEVectorCopy(w.lowerLeft, c[0]);
    CAVEVectorCopy(w.upperLeft, c[1]);
    CAVEVectorCopy(w.lowerRight, c[2]);
    for (int i = 0; i < 3; i++)
        w.upperRight[i] = c[1][i] - c[0][i] + c[2][i];
    return w;
}

bool deskMode()
{
    return CAVEptr->Sim->ViewWall == CAVE_DESK_WALL;
}

void drawLineStrip(std::initializer_list<const float *> points)
{
    glBegin(GL_LINE_STRIP);
    for (const float *p : points)
        glVertex3fv(p);
    glEnd();
}

void drawDeskOutline()
{
    WallCorners d = wallCorners(CAVE_DESK_WALL);
    drawLineStrip({d.lowerLeft, d.upperLeft, d.upperRight, d.lowerRight, d.lowerLeft});
}

// The box between the front and the back wall: both rectangles in one line,
// then the three edges that join them and were not yet drawn.
void drawRoomOutline()
{
    WallCorners f = wallCorners(CAVE_FRONT_WALL), b = wallCorners(CAVE_BACK_WALL);
    drawLineStrip({f.lowerRight, f.upperRight, f.upperLeft, f.lowerLeft, f.lowerRight, b.lowerLeft, b.upperLeft,
                   b.upperRight, b.lowerRight, b.lowerLeft});
    glBegin(GL_LINES);
    for (const float *p : {f.upperRight, b.upperLeft, f.upperLeft, b.upperRight, f.lowerLeft, b.lowerRight})
        glVertex3fv(p);
    glEnd();
}

// out = from + (to - from)·k.
void between(float out[3], const float from[3], const float to[3], float k)
{
    for (int i = 0; i < 3; i++)
        out[i] = from[i] + (to[i] - from[i]) * k;
}

// The four sides of the pyramid from the eye to a rectangle A, B, C, D.
void drawPyramidSides(const float eye[3], const float *const corner[4])
{
    glBegin(GL_TRIANGLE_STRIP);
    for (const float *p : {corner[0], eye, corner[1], corner[2]})
        glVertex3fv(p);
    glEnd();
    glBegin(GL_TRIANGLE_STRIP);
    for (const float *p : {corner[2], eye, corner[3], corner[0]})
        glVertex3fv(p);
    glEnd();
}

// Closes a room wall's pyramid just beyond the near plane, so that the
// blackout also hides what lies between the eye and the wall.
void drawPyramidCap(const float eye[3], const float *const corner[4], float distance)
{
    if (std::fabs(distance) < 1e-6f)
        return; // the eye lies in the wall's plane
    float k = 2.0f * CAVENear / distance, moved[4][3];
    for (int i = 0; i < 4; i++)
        between(moved[i], eye, corner[i], k);
    glBegin(GL_TRIANGLE_STRIP);
    for (int i : {0, 1, 3, 2})
        glVertex3fv(moved[i]);
    glEnd();
}

// The rectangle A, B, C, D a blackout pyramid covers: a face of the room
// box x in [-O.x, W - O.x], y in [-O.y, H - O.y], z in [-O.z, W - O.z] (the
// ceiling or the back wall), with the eye's distance to its plane, or the
// desk.  False for other walls.
bool blackoutRectangle(int wall, const float eye[3], const float origin[3], float width, float height,
                       float corner[4][3], float *distance)
{
    const float x0 = -origin[0], x1 = width - origin[0];
    const float y0 = -origin[1], y1 = height - origin[1];
    const float z0 = -origin[2], z1 = width - origin[2];
    if (wall == CAVE_CEILING_WALL) {
        const float ceiling[4][3] = {{x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1}, {x0, y1, z0}};
        memcpy(corner, ceiling, sizeof ceiling);
        *distance = y1 - eye[1];
        return true;
    }
    if (wall == CAVE_BACK_WALL) {
        const float back[4][3] = {{x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}, {x0, y0, z1}};
        memcpy(corner, back, sizeof back);
        *distance = z1 - eye[2];
        return true;
    }
    if (wall != CAVE_DESK_WALL)
        return false;
    WallCorners d = wallCorners(CAVE_DESK_WALL);
    for (const float *p : {d.lowerLeft, d.upperLeft, d.upperRight, d.lowerRight})
        CAVEVectorCopy(*corner++, p);
    return true;
}

void sphereVertex(float latitude, float longitude)
{
    float v[3] = {std::cos(latitude) * std::cos(longitude), std::sin(latitude),
                  std::cos(latitude) * std::sin(longitude)};
    glNormal3fv(v);
    glVertex3fv(v);
}

int sensorCount()
{
    int count = CAVEptr->NumSensors;
    return count < CAVE_MAX_SENSORS ? count : CAVE_MAX_SENSORS;
}

// What the overlay changes is saved and restored around it; lighting,
// texturing, blending and fog of the application's picture would recolour
// it.
void beginOverlayState()
{
    glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_LIGHTING_BIT | GL_LINE_BIT | GL_DEPTH_BUFFER_BIT |
                 GL_POLYGON_BIT);
    for (GLenum capability : {GL_LIGHTING, GL_TEXTURE_1D, GL_TEXTURE_2D, GL_TEXTURE_3D, GL_BLEND, GL_FOG,
                              GL_CULL_FACE, GL_ALPHA_TEST})
        glDisable(capability);
    glShadeModel(GL_FLAT); // each face of the wand in its own colour
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glLineWidth(1.0f);
}

} // namespace

// ---------------------------------------------------------------------------
// Record

void CAVESimResetData(CAVE_SIM_ST *sim, int commandPort)
{
    memset(sim, 0, sizeof *sim);
    sim->Mode = CAVE_SIM_PERSPECTIVE_VIEW;
    sim->ShowWand = 1;
    sim->ShowUser = 1;
    sim->Outline = 1;
    sim->ViewWall = CAVE_FRONT_WALL;
    sim->CommandPort = commandPort;
    sim->CommandSocket = CAVE_SIM_SOCKET_UNOPENED;
    resetOutsideView(sim);
}

void CAVEInitSimData(void)
{
    if (!CAVEptr || CAVEptr->Sim)
        return;
    void *record = CAVESharedCallocOrTerminate(CAVEptr, 1, sizeof(CAVE_SIM_ST),
                                               "CAVE ERROR (CAVEInitSimData): shared calloc failed\n");
    CAVEptr->Sim = static_cast<CAVE_SIM_ST *>(record);
    CAVESimResetData(CAVEptr->Sim, CAVEConfig ? CAVEConfig->SimulatorCommandPort : 0);
}

// ---------------------------------------------------------------------------
// Overlay

void CAVESimPostDraw(int wall, int eye)
{
    CAVE_SIM_ST *sim = CAVEptr ? CAVEptr->Sim : nullptr;
    if (!sim || !CAVEConfig)
        return;
    beginOverlayState();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    // The simulated room is given in room coordinates.
    CAVEProjectionWithNavigation(wall, eye, 0);
    CAVESimDrawObjects(wall, eye);
    glPopMatrix();
    if (sim->Timing)
        CAVESimDrawTiming();
    glPopAttrib();
    CAVESimCheckInput(sim, wall);
}

void CAVESimDrawObjects(int wall, int eye)
{
    const CAVE_SIM_ST *sim = CAVEptr->Sim;
    if (sim->ShowWand)
        for (int i = 1; i < sensorCount(); i++)
            CAVESimDrawWand(CAVEptr->Sensor[i], i == 1);
    bool outsideView = wall == CAVE_SIMULATOR2 || (wall == CAVE_SIMULATOR && sim->Mode == CAVE_SIM_OUTSIDE_VIEW);
    if (sim->ShowUser && outsideView)
        CAVESimDrawUser();
    if (sim->Outline)
        CAVESimDrawOutline();
    if (sim->Blackout)
        CAVESimDrawBlackout(eye);
}

void CAVESimDrawWand(const CAVE_SENSOR_ST *sensor, int joystick)
{
    // A tapered square tube, pointing end (-z) 0.2 feet wide, handle 0.1.
    static const float kWand[8][3] = {{-0.1f, 0.1f, -0.25f},  {-0.05f, 0.05f, 0.25f}, {0.1f, 0.1f, -0.25f},
                                      {0.05f, 0.05f, 0.25f},  {0.1f, -0.1f, -0.25f},  {0.05f, -0.05f, 0.25f},
                                      {-0.1f, -0.1f, -0.25f}, {-0.05f, -0.05f, 0.25f}};
    static const int kStrip[10] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1};
    static const bool kDark[10] = {false, false, false, false, true, true, false, false, true, true};
    if (!sensor)
        return;
    float s = feet(1.0f);
    glPushMatrix();
    CAVESensorTransform(sensor);
    glPushMatrix();
    glScalef(s, s, s);
    glBegin(GL_TRIANGLE_STRIP);
    for (int i = 0; i < 10; i++) {
        glColor3f(kDark[i] ? 0.3f : 1.0f, 0.0f, 0.0f);
        glVertex3fv(kWand[kStrip[i]]);
    }
    glEnd();
    glPopMatrix();
    if (joystick && CAVEController && CAVEController->NumValuators > 0) {
        glRotatef(-30.0f * CAVEController->Valuator[0], 0.0f, 0.0f, 1.0f);
        glRotatef(-30.0f * CAVEController->Valuator[1], 1.0f, 0.0f, 0.0f);
        glScalef(s, s, s);
        glColor3f(1.0f, 1.0f, 0.0f);
        glBegin(GL_LINES);
        glVertex3f(0.0f, 0.0f, 0.0f);
        glVertex3f(0.0f, 0.2f, 0.0f);
        glEnd();
    }
    glPopMatrix();
}

void CAVESimDrawUser(void)
{
    float s = feet(1.0f) * 0.5f;
    glPushMatrix();
    CAVEHeadTransform();
    glScalef(s, s, s);
    glColor3f(1.0f, 0.0f, 0.0f);
    CAVESimDrawSphere();
    glColor3f(0.0f, 0.0f, 0.0f);
    for (float side : {-0.25f, 0.25f}) {
        glPushMatrix();
        glTranslatef(side, 0.25f, -0.9f);
        glScalef(0.2f, 0.2f, 0.2f);
        CAVESimDrawSphere();
        glPopMatrix();
    }
    glPopMatrix();
}

void CAVESimDrawSphere(void)
{
    glBegin(GL_TRIANGLE_STRIP);
    for (int band = 0; band < 7; band++) {
        float lower = band * kPi / 7.0f - kPi / 2.0f, upper = (band + 1) * kPi / 7.0f - kPi / 2.0f;
        for (int k = 0; k <= 15; k++) {
            float longitude = k * 2.0f * kPi / 15.0f;
            sphereVertex(lower, longitude);
            sphereVertex(upper, longitude);
        }
    }
    glEnd();
}

void CAVESimDrawOutline(void)
{
    glColor3f(1.0f, 1.0f, 1.0f);
    if (deskMode())
        drawDeskOutline();
    else
        drawRoomOutline();
}

void CAVESimDrawBlackout(int eye)
{
    if (!CAVESensor1)
        return;
    float h = CAVEptr->Shared ? CAVEptr->Shared->HalfIOD : 0.0f;
    float position[3] = {CAVESensor1->X, CAVESensor1->Y, CAVESensor1->Z};
    position[0] += eye == CAVE_LEFT_EYE ? -0.1f * h : 0.1f * h;
    const float *origin = CAVEConfig->Origin;
    float width = CAVEConfig->CAVEWidth, height = CAVEConfig->CAVEHeight;
    if (deskMode()) {
        WallCorners d = wallCorners(CAVE_DESK_WALL);
        for (int i = 0; i < 3; i++) {
            float middle = 0.5f * (d.upperLeft[i] + d.lowerRight[i]);
            position[i] += 0.5f * (position[i] - middle);
        }
        CAVESimBlackoutFrustum(CAVE_DESK_WALL, position, origin, width, height);
        return;
    }
    CAVESimBlackoutFrustum(CAVE_CEILING_WALL, position, origin, width, height);
    CAVESimBlackoutFrustum(CAVE_BACK_WALL, position, origin, width, height);
}

void CAVESimBlackoutFrustum(int wall, const float eyePosition[3], const float origin[3], float width, float height)
{
    float rectangle[4][3], distance = 0.0f;
    if (!blackoutRectangle(wall, eyePosition, origin, width, height, rectangle, &distance))
        return;
    const float *const corner[4] = {rectangle[0], rectangle[1], rectangle[2], rectangle[3]};
    glColor3f(0.0f, 0.0f, 0.0f);
    drawPyramidSides(eyePosition, corner);
    if (wall != CAVE_DESK_WALL)
        drawPyramidCap(eyePosition, corner, distance);
}

void CAVESimDrawTiming(void)
{
    int width = 1, height = 1;
    CAVEGetWindowSize(&width, &height);
    double aspect = height > 0 ? static_cast<double>(width) / height : 1.0;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-3.0 * aspect, 3.0 * aspect, -3.0, 3.0, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glDepthFunc(GL_ALWAYS);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glRasterPos2f(-2.8f, -2.8f);
    char text[96];
    snprintf(text, sizeof text, "%.1f frames/sec     Time: %.1f", CAVEFramesPerSecond ? *CAVEFramesPerSecond : 0.0f,
             CAVETime ? *CAVETime : 0.0f);
    CAVEDrawText(text);
    glDepthFunc(GL_LEQUAL);
    glPopMatrix();
}

// ---------------------------------------------------------------------------
// Input

void CAVESimCheckInput(CAVE_SIM_ST *sim, int wall)
{
    if (!sim)
        return;
    int unopened = CAVE_SIM_SOCKET_UNOPENED;
    // One process claims the opening; the others see it claimed and skip.
    if (sim->CommandPort > 0 && sim->CommandSocket == CAVE_SIM_SOCKET_UNOPENED &&
        __atomic_compare_exchange_n(&sim->CommandSocket, &unopened, CAVE_SIM_SOCKET_OPENING, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        CAVESimCreateCommandSocket(sim);
    CAVESimCheckNetworkCommands(sim);
    CAVESimCheckToggleKeys(sim, wall);
    CAVESimCheckViewControls(sim);
}

void CAVESimCheckToggleKeys(CAVE_SIM_ST *sim, int wall)
{
    // Per process: each display process sees its own key edges.
    static int wasDown[CAVE_NUM_SIM_CONTROLS];
    if (wall != CAVE_SIMULATOR && wall != CAVE_SIMULATOR1)
        return;
    for (const ToggleKey &key : kToggleKeys) {
        int down = controlDown(key.slot);
        if (down && !wasDown[key.slot])
            performKey(sim, key);
        wasDown[key.slot] = down;
    }
}

void CAVESimCheckViewControls(CAVE_SIM_ST *sim)
{
    for (const ViewControl &control : kViewControls)
        if (controlDown(control.slot))
            control.act(sim);
}

void CAVESimPrintHelp(void)
{
    static const char *const kHelp[] = {
        "\nSimulator tracking controls:\n",
        "    CTRL +mouse to move wand left,right,forward,backward\n",
        "    SHIFT+mouse to move wand left,right,up,down\n",
        "    ALT  +mouse to rotate wand\n",
        "     < and > to roll wand\n\n",
        "          arrow keys to move left/right/forward/backward\n",
        "    SHIFT+arrow keys to move left/right/up/down\n",
        "    ALT  +arrow keys to rotate or tilt head\n\n",
        "    HOME to reset wand in front of you\n",
        "    P key to reset head and wand\n",
        "\nSimulator wand controls:\n",
        "    mouse buttons control wand buttons\n",
        "    SPACE+mouse to control joystick\n",
        "\nSimulator display controls:\n",
        "    0  for wall view\n",
        "    1  for perspective view\n",
        "    2  for outside view\n",
        "    W to toggle wand display\n",
        "    U to toggle user (head) display\n",
        "    INSERT to toggle CAVE outline\n",
        "    DEL to toggle blackout of right, back, and ceiling walls\n",
        "    keypad arrows (2/4/6/8) to rotate outside view\n",
        "    keypad +/- to zoom outside view\n",
        "    keypad 5 to reset outside view\n\n",
        "    D  for Desk mode (for outline & blackout)\n",
        "    C  for CAVE mode (for outline & blackout)\n",
    };
    for (const char *line : kHelp)
        CAVEPrintf("%s", line);
}

int CAVESimCreateCommandSocket(CAVE_SIM_ST *sim)
{
    // Loopback only: the commands steer the display and come unauthenticated.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CAVEFPrintf(stderr, "CAVE ERROR: failed to create UDP socket for simulator commands\n");
        CAVEPerror("socket");
        sim->CommandSocket = CAVE_SIM_SOCKET_FAILED;
        return -1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(sim->CommandPort));
    int bound = -1;
    if (sim->CommandPort > 0 && sim->CommandPort <= 65535)
        bound = bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    else
        errno = EINVAL; // not a port number
    if (bound != 0) {
        int error = errno;
        CAVEFPrintf(stderr, "CAVE ERROR: failed to bind simulator command socket to port %d\n", sim->CommandPort);
        errno = error;
        CAVEPerror("bind");
        close(fd);
        sim->CommandSocket = CAVE_SIM_SOCKET_FAILED;
        return -1;
    }
    sim->CommandSocketOwner = static_cast<int>(getpid());
    __atomic_store_n(&sim->CommandSocket, fd, __ATOMIC_SEQ_CST);
    return fd;
}

void CAVESimCheckNetworkCommands(CAVE_SIM_ST *sim)
{
    // The descriptor means something only in the process that opened it.
    if (!sim || sim->CommandSocket < 0 || sim->CommandSocketOwner != static_cast<int>(getpid()))
        return;
    char datagram[CAVE_SIM_COMMAND_MAX + 1];
    for (int n = 0; n < kMaxDatagramsPerPass; n++) {
        struct sockaddr_in sender;
        socklen_t senderLength = sizeof sender;
        memset(&sender, 0, sizeof sender);
        ssize_t received = recvfrom(sim->CommandSocket, datagram, CAVE_SIM_COMMAND_MAX, MSG_DONTWAIT,
                                    reinterpret_cast<struct sockaddr *>(&sender), &senderLength);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            break; // none waiting, or nothing to be read now
        executeCommand(sim, portSender(sender), datagram, static_cast<size_t>(received));
    }
    double now = CAVERateLimitNow();
    CAVERateLimitReport(&refusedCommands, now);
    CAVERateLimitReport(&helpRequests, now);
}

void CAVESimExecuteCommand(CAVE_SIM_ST *sim, const char *data, size_t length)
{
    if (sim && data)
        executeCommand(sim, kDirectCommand, data, length);
}
