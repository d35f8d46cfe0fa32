// Device codes and device states: the table of device names, the live and
// snapshot state arrays in the IPC arena and the calls that read and copy
// them.
#include "cave.devices.h"
#include "cave.util.h"
#include "cave.ipc.h"
#include "cave.main.h"

#include <cstring>
#include <strings.h>

int *CAVEdev = nullptr;
int *CAVESaveddev = nullptr;
CAVE_DIALBOX_ST *CAVEDialBox = nullptr;

// Each row takes its name from the spelling of its code's constant, so a
// name and its code cannot drift apart.
#define DEVICE_ROW(name) {#name, name}

const CAVE_TABLE_ENTRY CAVEdevice_table[CAVE_DEVICE_TABLE_ROWS + 1] = {
    DEVICE_ROW(AKEY), DEVICE_ROW(BKEY), DEVICE_ROW(CKEY), DEVICE_ROW(DKEY), DEVICE_ROW(EKEY),
    DEVICE_ROW(FKEY), DEVICE_ROW(GKEY), DEVICE_ROW(HKEY), DEVICE_ROW(IKEY), DEVICE_ROW(JKEY),
    DEVICE_ROW(KKEY), DEVICE_ROW(LKEY), DEVICE_ROW(MKEY), DEVICE_ROW(NKEY), DEVICE_ROW(OKEY),
    DEVICE_ROW(PKEY), DEVICE_ROW(QKEY), DEVICE_ROW(RKEY), DEVICE_ROW(SKEY), DEVICE_ROW(TKEY),
    DEVICE_ROW(UKEY), DEVICE_ROW(VKEY), DEVICE_ROW(WKEY), DEVICE_ROW(XKEY), DEVICE_ROW(YKEY),
    DEVICE_ROW(ZKEY), DEVICE_ROW(ZEROKEY), DEVICE_ROW(ONEKEY), DEVICE_ROW(TWOKEY),
    DEVICE_ROW(THREEKEY), DEVICE_ROW(FOURKEY), DEVICE_ROW(FIVEKEY), DEVICE_ROW(SIXKEY),
    DEVICE_ROW(SEVENKEY), DEVICE_ROW(EIGHTKEY), DEVICE_ROW(NINEKEY), DEVICE_ROW(BREAKKEY),
    DEVICE_ROW(CTRLKEY), DEVICE_ROW(LEFTCTRLKEY), DEVICE_ROW(CAPSLOCKKEY),
    DEVICE_ROW(RIGHTSHIFTKEY), DEVICE_ROW(LEFTSHIFTKEY), DEVICE_ROW(NOSCRLKEY), DEVICE_ROW(ESCKEY),
    DEVICE_ROW(TABKEY), DEVICE_ROW(RETKEY), DEVICE_ROW(SPACEKEY), DEVICE_ROW(LINEFEEDKEY),
    DEVICE_ROW(BACKSPACEKEY), DEVICE_ROW(DELKEY), DEVICE_ROW(SEMICOLONKEY), DEVICE_ROW(PERIODKEY),
    DEVICE_ROW(COMMAKEY), DEVICE_ROW(QUOTEKEY), DEVICE_ROW(ACCENTGRAVEKEY), DEVICE_ROW(MINUSKEY),
    DEVICE_ROW(VIRGULEKEY), DEVICE_ROW(BACKSLASHKEY), DEVICE_ROW(EQUALKEY),
    DEVICE_ROW(LEFTBRACKETKEY), DEVICE_ROW(RIGHTBRACKETKEY), DEVICE_ROW(LEFTARROWKEY),
    DEVICE_ROW(DOWNARROWKEY), DEVICE_ROW(RIGHTARROWKEY), DEVICE_ROW(UPARROWKEY), DEVICE_ROW(PAD0),
    DEVICE_ROW(PAD1), DEVICE_ROW(PAD2), DEVICE_ROW(PAD3), DEVICE_ROW(PAD4), DEVICE_ROW(PAD5),
    DEVICE_ROW(PAD6), DEVICE_ROW(PAD7), DEVICE_ROW(PAD8), DEVICE_ROW(PAD9), DEVICE_ROW(PADPF1),
    DEVICE_ROW(PADPF2), DEVICE_ROW(PADPF3), DEVICE_ROW(PADPF4), DEVICE_ROW(PADPERIOD),
    DEVICE_ROW(PADMINUS), DEVICE_ROW(PADCOMMA), DEVICE_ROW(PADENTER), DEVICE_ROW(LEFTALTKEY),
    DEVICE_ROW(RIGHTALTKEY), DEVICE_ROW(RIGHTCTRLKEY), DEVICE_ROW(F1KEY), DEVICE_ROW(F2KEY),
    DEVICE_ROW(F3KEY), DEVICE_ROW(F4KEY), DEVICE_ROW(F5KEY), DEVICE_ROW(F6KEY), DEVICE_ROW(F7KEY),
    DEVICE_ROW(F8KEY), DEVICE_ROW(F9KEY), DEVICE_ROW(F10KEY), DEVICE_ROW(F11KEY),
    DEVICE_ROW(F12KEY), DEVICE_ROW(PRINTSCREENKEY), DEVICE_ROW(SCROLLLOCKKEY), DEVICE_ROW(PAUSEKEY),
    DEVICE_ROW(INSERTKEY), DEVICE_ROW(HOMEKEY), DEVICE_ROW(PAGEUPKEY), DEVICE_ROW(ENDKEY),
    DEVICE_ROW(PAGEDOWNKEY), DEVICE_ROW(NUMLOCKKEY), DEVICE_ROW(PADVIRGULEKEY),
    DEVICE_ROW(PADASTERKEY), DEVICE_ROW(PADPLUSKEY), DEVICE_ROW(MOUSE1), DEVICE_ROW(MOUSE2),
    DEVICE_ROW(MOUSE3), DEVICE_ROW(LEFTMOUSE), DEVICE_ROW(MIDDLEMOUSE), DEVICE_ROW(RIGHTMOUSE),
    DEVICE_ROW(MOUSEX), DEVICE_ROW(MOUSEY), DEVICE_ROW(DIAL0), DEVICE_ROW(DIAL1), DEVICE_ROW(DIAL2),
    DEVICE_ROW(DIAL3), DEVICE_ROW(DIAL4), DEVICE_ROW(DIAL5), DEVICE_ROW(DIAL6), DEVICE_ROW(DIAL7),
    DEVICE_ROW(DIAL8), DEVICE_ROW(BUT110), DEVICE_ROW(BUT111), DEVICE_ROW(BUT112),
    DEVICE_ROW(BUT113), DEVICE_ROW(BUT114), DEVICE_ROW(BUT115), DEVICE_ROW(BUT116),
    DEVICE_ROW(BUT117), DEVICE_ROW(BUT118), DEVICE_ROW(BUT119), DEVICE_ROW(BUT120),
    DEVICE_ROW(BUT121), DEVICE_ROW(BUT122), DEVICE_ROW(BUT123), DEVICE_ROW(BUT124),
    DEVICE_ROW(BUT125), DEVICE_ROW(BUT126), DEVICE_ROW(BUT127), DEVICE_ROW(BUT128),
    DEVICE_ROW(BUT129), DEVICE_ROW(BUT130), DEVICE_ROW(BUT131), DEVICE_ROW(BUT132),
    DEVICE_ROW(BUT133), DEVICE_ROW(BUT134), DEVICE_ROW(BUT135), DEVICE_ROW(BUT136),
    DEVICE_ROW(BUT137), DEVICE_ROW(BUT138), DEVICE_ROW(BUT139), DEVICE_ROW(BUT140),
    DEVICE_ROW(BUT141), DEVICE_ROW(SW0), DEVICE_ROW(SW1), DEVICE_ROW(SW2), DEVICE_ROW(SW3),
    DEVICE_ROW(SW4), DEVICE_ROW(SW5), DEVICE_ROW(SW6), DEVICE_ROW(SW7), DEVICE_ROW(SW8),
    DEVICE_ROW(SW9), DEVICE_ROW(SW10), DEVICE_ROW(SW11), DEVICE_ROW(SW12), DEVICE_ROW(SW13),
    DEVICE_ROW(SW14), DEVICE_ROW(SW15), DEVICE_ROW(SW16), DEVICE_ROW(SW17), DEVICE_ROW(SW18),
    DEVICE_ROW(SW19), DEVICE_ROW(SW20), DEVICE_ROW(SW21), DEVICE_ROW(SW22), DEVICE_ROW(SW23),
    DEVICE_ROW(SW24), DEVICE_ROW(SW25), DEVICE_ROW(SW26), DEVICE_ROW(SW27), DEVICE_ROW(SW28),
    DEVICE_ROW(SW29), DEVICE_ROW(SW30), DEVICE_ROW(SW31), DEVICE_ROW(SBPICK), DEVICE_ROW(SBBUT1),
    DEVICE_ROW(SBBUT2), DEVICE_ROW(SBBUT3), DEVICE_ROW(SBBUT4), DEVICE_ROW(SBBUT5),
    DEVICE_ROW(SBBUT6), DEVICE_ROW(SBBUT7), DEVICE_ROW(SBBUT8), DEVICE_ROW(SBTX), DEVICE_ROW(SBTY),
    DEVICE_ROW(SBTZ), DEVICE_ROW(SBRX), DEVICE_ROW(SBRY), DEVICE_ROW(SBRZ), DEVICE_ROW(SBPERIOD),
    DEVICE_ROW(MOUSEWINX), DEVICE_ROW(MOUSEWINY),
    {nullptr, 0},
};

#undef DEVICE_ROW

namespace {

constexpr size_t kStateBytes = CAVE_NUM_DEVICES * sizeof(int);

bool isDeviceCode(int device)
{
    return device >= 0 && device < CAVE_NUM_DEVICES;
}

int snapshotState(int device)
{
    if (CAVESaveddev == nullptr || !isDeviceCode(device))
        return 0;
    return CAVESaveddev[device];
}

// Keys and buttons whose press no snapshot has shown yet, and those of them
// whose release has already come.  They belong to the process that reads
// the events and takes the snapshots (the master display process), which is
// the only one that writes the live states.
struct ButtonLatches {
    bool unshownPress[CAVE_NUM_DEVICES];
    bool heldRelease[CAVE_NUM_DEVICES];
};
ButtonLatches latches;

// A snapshot has just shown the live states: the presses it showed are
// seen, and their held releases take effect for the next one.
void applyHeldReleases()
{
    if (CAVEdev == nullptr)
        return;
    for (int device = 0; device < CAVE_NUM_DEVICES; device++)
        if (latches.heldRelease[device])
            CAVEdev[device] = 0;
    latches = ButtonLatches();
}

} // namespace

int CAVEDeviceCode(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const CAVE_TABLE_ENTRY *row = CAVEdevice_table; row->Name != nullptr; row++)
        if (strcasecmp(row->Name, name) == 0)
            return row->Code;
    return -1;
}

void CAVEAllocOpenGLShmem(CAVE_ROOT_ST *root)
{
    static const char failed[] =
        "CAVE ERROR (CAVEAllocOpenGLShmem):  shared memory allocation failed\n";
    CAVEdev = static_cast<int *>(
        CAVESharedCallocOrTerminate(root, CAVE_NUM_DEVICES, sizeof(int), failed));
    CAVESaveddev = static_cast<int *>(
        CAVESharedCallocOrTerminate(root, CAVE_NUM_DEVICES, sizeof(int), failed));
    CAVEDialBox = static_cast<CAVE_DIALBOX_ST *>(
        CAVESharedCallocOrTerminate(root, 1, sizeof(CAVE_DIALBOX_ST), failed));
    latches = ButtonLatches();
}

void CAVESetLiveButton(int device, int down)
{
    if (CAVEdev == nullptr || !isDeviceCode(device))
        return;
    if (down) {
        CAVEdev[device] = 1;
        latches.unshownPress[device] = true;
        latches.heldRelease[device] = false;
    } else if (latches.unshownPress[device]) {
        latches.heldRelease[device] = true;
    } else {
        CAVEdev[device] = 0;
    }
}

int CAVEgetbutton(int device)
{
    // No event ever sets CTRLKEY itself: it stands for either control key.
    if (device == CTRLKEY)
        return snapshotState(LEFTCTRLKEY) | snapshotState(RIGHTCTRLKEY);
    return snapshotState(device);
}

int CAVEgetvaluator(int device)
{
    return snapshotState(device);
}

void CAVESaveDevice(void)
{
    CAVEDistribSaveDevice(CAVEdev);
}

void CAVEDistribGetDevice(int *buffer)
{
    if (CAVEdev == nullptr || buffer == nullptr)
        return;
    memcpy(buffer, CAVEdev, kStateBytes);
    applyHeldReleases();
}

// On a cluster slave the releases held back in its own live states apply
// here, at its snapshot, as they do on a node of its own.
void CAVEDistribSaveDevice(const int *buffer)
{
    if (CAVESaveddev == nullptr || buffer == nullptr)
        return;
    memcpy(CAVESaveddev, buffer, kStateBytes);
    applyHeldReleases();
}
