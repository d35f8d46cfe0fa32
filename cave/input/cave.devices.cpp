// Device states: the live and snapshot state arrays in the IPC arena and the calls that read and copy
// them.
#include "cave/cave.devices.h"
#include "cave/cave.util.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"

#include <cstring>

int *CAVEdev = nullptr;
int *CAVESaveddev = nullptr;
CAVE_DIALBOX_ST *CAVEDialBox = nullptr;


namespace {

constexpr size_t kStateBytes = CAVE_NUM_DEVICES * sizeof(int);
constexpr int kNumButtons = 32; // buttons CAVEButtonChange reports on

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

int CAVEButtonChange(int button)
{
    static int lastState[kNumButtons]; // per process
    if (button < 1 || button > kNumButtons) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEButtonChange): button # %d out of range\n", button);
        return 0;
    }
    int state = CAVEController && CAVEController->Button[button - 1] ? 1 : 0;
    int change = state - lastState[button - 1];
    lastState[button - 1] = state;
    return change;
}
