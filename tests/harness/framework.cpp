// The framework's globals put back between tests.  The globals of floors
// above the core are weak references here, so that a test program that
// links only a lower floor neither needs them nor pulls them in by
// resetting them: a global its program lacks is simply not there to reset.
#include "harness/harness.h"

#include "cave/cave.devices.h"

#pragma weak CAVEdev
#pragma weak CAVESaveddev
#pragma weak CAVEDialBox
#pragma weak CAVEController
#pragma weak CAVEWindowName

namespace harness {

namespace {

template <typename T> void resetIfLinked(T *global, T value)
{
    if (global)
        *global = value;
}

} // namespace

void resetFrameworkGlobals()
{
    CAVEptr = nullptr;
    CAVEConfig = nullptr;
    CAVESync = nullptr;
    CAVEStartTime = nullptr;
    CAVESensor1 = CAVESensor2 = nullptr;
    CAVEWall = 0;
    CAVEEye = 0;
    resetIfLinked(&CAVEdev, static_cast<int *>(nullptr));
    resetIfLinked(&CAVESaveddev, static_cast<int *>(nullptr));
    resetIfLinked(&CAVEDialBox, static_cast<CAVE_DIALBOX_ST *>(nullptr));
    resetIfLinked(&CAVEController, static_cast<CAVE_CONTROLLER_ST *>(nullptr));
    resetIfLinked(&CAVEWindowName, static_cast<char *>(nullptr));
}

} // namespace harness
