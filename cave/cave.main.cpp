// Framework lifecycle: configuration, start, halt and exit of the process
// family, callback registration and the process queries.
#include "cave.private.h"

#include <sys/time.h>

CAVE_ROOT_ST *CAVEptr = nullptr;
CAVE_SYNC_ST *CAVESync = nullptr;
CAVE_CALLBACK_ST *CAVEDisplay_fn = nullptr;
CAVE_CALLBACK_ST *CAVEDisplayInit_fn = nullptr;
CAVE_CALLBACK_ST *CAVEFrame_fn = nullptr;
struct timeval *CAVEStartTime = nullptr;
pid_t forkPID[CAVE_MAX_PROCESSES];
int CAVEWall = 0;
int CAVEEye = 0;
float *CAVETime = nullptr;
float *CAVEFramesPerSecond = nullptr;
