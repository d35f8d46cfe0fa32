// The frame loop of the display processes with its per-channel drawing
// state and view masks, frame timing and the between-frame update of the
// master display process, the dummy display loop used when no pipe is
// active, and the synchronisation calls offered to applications.
#include "cave/cave.display.h"
#include "cave/cave.util.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.pipes.h"
#include "cave/cave.devices.h"
#include "cave/cave.proj.h"
#include "cave/cave.simdisp.h"
#include "cave/cave.navigation.h"
#include "cave/cave.opengl.h"
#include "cave/cave.tracker.h"
#include "cave/cave.record.h"
#include "cave/cave.distrib.h"
#include "cave/cave.swaplog.h"
#include "cave/cave.net.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kFrameRateHistory = 16;
constexpr int kDummyFrameMicroseconds = 20000;
constexpr int kExitPollMicroseconds = 10000;
constexpr int kExitPollsPerBreak = 100; // break the barriers once a second

// Frame-rate history of the master display process.
float frameTimes[kFrameRateHistory];
int nextFrameSlot = 0;

bool isDisplayProcess()
{
    return CAVEProcessType() == CAVE_DISPLAY_PROCESS;
}

// A process blocked in a wait hands one token per waiter: post the
// semaphore once for every process the value query reports as waiting.
void releaseSyncWaiters(CAVE_SHARED_ST *shared)
{
    for (int waiting = CAVEipcSemaVal(CAVEptr, shared->SyncSema); waiting < 0; waiting++)
        CAVEipcVSema(CAVEptr, shared->SyncSema);
}

// A registering process waits on CallbackMutex; let it write its record
// now, while no display process draws, and wait until it is done.
void handOverCallbacks(CAVE_SHARED_ST *shared)
{
    if (CAVEipcSemaVal(CAVEptr, shared->CallbackMutex) < 0) {
        CAVEipcVSema(CAVEptr, shared->CallbackMutex);
        CAVEipcPSema(CAVEptr, shared->CallbackHandoff);
    }
}

// The window got a stereo visual: only then do the right-eye buffers exist.
// A stereo request that fell back to a monoscopic visual draws both eyes
// into the back buffer.
bool stereoBuffers = false;
// Size of the pipe window, read once per frame for windowed pipes.
int frameWidth = 0;
int frameHeight = 0;

void selectDrawBuffer(GLenum stereoBuffer)
{
    if (stereoBuffers)
        glDrawBuffer(stereoBuffer);
}

void setViewportAndScissor(int x, int y, int width, int height)
{
    glViewport(x, y, width, height);
    glScissor(x, y, width, height);
}

// The display processes meet at a barrier; a single one has nobody to wait
// for.
void meetDisplayProcesses(CAVEBarrier barrier, int numPipes)
{
    if (numPipes > 1)
        CAVEipcBarrier(CAVEptr, barrier, numPipes);
}

// Runs a callback with the current matrix saved around it.
void callWithMatrixSaved(const CAVE_CALLBACK_ST *callback)
{
    CAVE_CALLBACK_ST record = *callback;
    if (!record.Function)
        return;
    glPushMatrix();
    CAVECallCallback(&record);
    glPopMatrix();
}

void drawChannel(CAVE_CHANNEL_ST *channel)
{
    CAVEWall = CAVEptr->CurrentWall = channel->Wall;
    CAVEEye = CAVEptr->CurrentEye = channel->Eye;
    CAVEptr->CurrentChannel = channel;
    CAVESelectBuffer(channel);
    CAVEProjection(channel->Wall, channel->Eye);
    callWithMatrixSaved(CAVEDisplay_fn);
    CAVEPostDraw(channel);
}

void drawFrame(CAVE_PIPE_ST *pipe)
{
    callWithMatrixSaved(CAVEDisplayInit_fn);
    CAVESelectAllBuffers(pipe);
    callWithMatrixSaved(CAVEFrame_fn);
    for (int i = 0; i < pipe->NumChannels; i++)
        drawChannel(&pipe->Channels[i]);
}

// Every display process counts itself out, then frees the ones still
// blocked in a barrier until all have left, so that all of them close their
// windows.  The exit lock may already be gone (the halt removes it), so the
// count is an atomic increment.  A family whose application process is gone
// has nobody left to wait for.
void leaveFrameLoop(int numPipes)
{
    CAVE_SHARED_ST *shared = CAVEptr->Shared;
    __atomic_add_fetch(&shared->ExitCount, 1, __ATOMIC_SEQ_CST);
    for (int poll = 0; __atomic_load_n(&shared->ExitCount, __ATOMIC_SEQ_CST) < numPipes; poll++) {
        if (getppid() != CAVEApplicationPid)
            return;
        if (poll % kExitPollsPerBreak == 0) {
            CAVEipcBreakBarrier(CAVEptr, shared->DrawBarrier);
            CAVEipcBreakBarrier(CAVEptr, shared->FrameBarrier);
        }
        CAVEUSleep(kExitPollMicroseconds);
    }
}

} // namespace

void CAVEComputeFrameRate(void)
{
    frameTimes[nextFrameSlot] = *CAVETime;
    nextFrameSlot = (nextFrameSlot + 1) % kFrameRateHistory;
    float fifteenFramesAgo = frameTimes[nextFrameSlot];
    *CAVEFramesPerSecond =
        *CAVETime > fifteenFramesAgo ? (kFrameRateHistory - 1) / (*CAVETime - fifteenFramesAgo) : -9999.0f;
}

void CAVECommonDisplayUpdate(CAVE_ROOT_ST *root)
{
    CAVE_SHARED_ST *shared = root->Shared;
    CAVEUpdateDisplayData(root);
    shared->FrameNumber++;
    CAVEDisplayInit_fn->Function = nullptr;
    handOverCallbacks(shared);
    releaseSyncWaiters(shared);
    CAVEComputeFrameRate();
}

namespace {

// Without tracking no device reads the keys and buttons; the window's own
// notices still count.
void readWindowEvents()
{
    if (CAVEConfig->Tracking)
        CAVECheckXEvents();
    else
        CAVEDiscardXEvents();
}

} // namespace

void CAVEUpdateSharedMem(void)
{
    if (!CAVEMasterDisplay())
        return;
    *CAVETime = CAVEGetFrameTime();
    CAVEInputFrameTime(CAVETime);
    CAVECommonDisplayUpdate(CAVEptr);
    CAVENavSaveTransform();
    // The window's events come before the device snapshot, and the snapshot
    // before the reading cycle that the simulated head and wand take from
    // it: a key read now shows in the very next frame.
    readWindowEvents();
    CAVESaveDevice();
    if (CAVEConfig->Tracking)
        CAVEUpdateSensors();
    CAVEInputFrame();
    if (CAVENetUpdatesLocalData())
        CAVENetUpdateLocalData();
}

namespace {

// Opens the pipe's window and GL context and learns whether the visual
// has the right-eye buffers.
void startPipeGraphics(CAVE_PIPE_ST *pipe)
{
    CAVEInitGfx(pipe);
    GLboolean stereo = GL_FALSE;
    glGetBooleanv(GL_STEREO, &stereo);
    stereoBuffers = CAVEConfig->StereoBuffer && stereo;
}

// The master display process starts its time, and a recording or replay.
void startMasterTime()
{
    *CAVETime = CAVEGetFrameTime();
    CAVEInputStart(CAVETime);
}

} // namespace

void CAVEDisplayLoop(void)
{
    CAVE_PIPE_ST *pipe = CAVEptr->CurrentPipe;
    CAVE_SHARED_ST *shared = CAVEptr->Shared;
    int numPipes = shared->NumPipes;
    startPipeGraphics(pipe);
    if (CAVEMasterDisplay()) {
        startMasterTime();
        shared->FrameNumber = 0;
    }
    for (;;) {
        meetDisplayProcesses(shared->FrameBarrier, numPipes);
        if (CAVESync->Quit)
            break;
        drawFrame(pipe);
        meetDisplayProcesses(shared->DrawBarrier, numPipes);
        CAVEOpenGLSwapBuffers();
        glXWaitGL();
        CAVEUpdateSharedMem();
        if (!CAVEMasterDisplay())
            CAVEDiscardXEvents(); // only the master's window feeds the devices
    }
    leaveFrameLoop(numPipes);
    CAVEQuitChild(0);
}

namespace {

// Between frames on a cluster node: the shared update, then this frame's
// data from the master (time, navigation, devices and, on slaves or with
// tracking, sensors and controller), so that every node runs on exactly
// the data the master sent; then the local networked user.
void clusterUpdate()
{
    CAVEDistribSaveFrameData(CAVEptr);
    CAVECommonDisplayUpdate(CAVEptr);
    if (CAVENetUpdatesLocalData())
        CAVENetUpdateLocalData();
}

// Connects the node's master display process to the cluster and aligns
// every node's first frame.  Frame 0 runs on each node's own data: the
// master's first frame data follows its drawing of frame 0, as in every
// frame, and every node takes it for frame 1.
void joinClusterFrames(CAVE_SHARED_ST *shared, int numPipes, bool masterDisplay)
{
    if (masterDisplay) {
        CAVESwapLogOpen(CAVEptr->Distrib->NodeID);
        CAVEDistribOpenConnection(CAVE_DISTRIB_FRAME_CONN);
    }
    meetDisplayProcesses(shared->DrawBarrier, numPipes);
    if (!masterDisplay)
        return;
    if (!CAVEDistribMaster())
        CAVESleep(1.0f);
    CAVEDistribBarrier(CAVE_DISTRIB_FRAME_CONN);
    startMasterTime();
    shared->FrameNumber = 0;
}

} // namespace

void CAVEDistribDisplayLoop(void)
{
    CAVE_PIPE_ST *pipe = CAVEptr->CurrentPipe;
    CAVE_SHARED_ST *shared = CAVEptr->Shared;
    int numPipes = shared->NumPipes;
    bool gangSwap = CAVEConfig->GangSwap;
    startPipeGraphics(pipe);
    bool masterDisplay = CAVEMasterDisplay();
    joinClusterFrames(shared, numPipes, masterDisplay);
    for (;;) {
        meetDisplayProcesses(shared->DrawBarrier, numPipes);
        if (CAVESync->Quit)
            break;
        drawFrame(pipe);
        if (!gangSwap) {
            // Frame data travels while the node's other display processes
            // wait; then all nodes meet before anyone swaps.
            meetDisplayProcesses(shared->DrawBarrier, numPipes);
            if (masterDisplay)
                CAVEDistribUpdateFrameData(CAVEptr);
            meetDisplayProcesses(shared->DrawBarrier, numPipes);
            if (masterDisplay)
                CAVEDistribBarrier(CAVE_DISTRIB_FRAME_CONN);
        } else if (masterDisplay) {
            CAVEDistribUpdateFrameData(CAVEptr);
        }
        CAVEOpenGLSwapBuffers();
        if (masterDisplay)
            CAVESwapLogSwap(shared->FrameNumber, CAVEFrameClock());
        glXWaitGL();
        if (masterDisplay)
            clusterUpdate();
        else
            CAVEDiscardXEvents();
    }
    if (gangSwap)
        CAVEOpenGLSwapBuffers();
    if (masterDisplay)
        CAVESwapLogClose();
    // The exit counting frees display processes still blocked in a barrier,
    // whichever node stopped first.
    leaveFrameLoop(numPipes);
    CAVEQuitChild(0);
}

void CAVESelectAllBuffers(CAVE_PIPE_ST *pipe)
{
    selectDrawBuffer(GL_BACK_RIGHT);
    frameWidth = pipe->Width;
    frameHeight = pipe->Height;
    if (pipe->Window)
        CAVEGetWindowSize(&frameWidth, &frameHeight);
    setViewportAndScissor(0, 0, frameWidth, frameHeight);
    CAVESetColorMask(7);
}

void CAVESelectBuffer(CAVE_CHANNEL_ST *channel)
{
    selectDrawBuffer(channel->Eye == CAVE_LEFT_EYE ? GL_BACK_LEFT : GL_BACK_RIGHT);
    if (channel->Window) {
        // Windowed walls follow the window as it is resized.
        channel->XMin = 0;
        channel->XMax = frameWidth - 1;
        channel->YMin = 0;
        channel->YMax = frameHeight - 1;
    }
    setViewportAndScissor(channel->XMin, channel->YMin, channel->XMax - channel->XMin + 1,
                          channel->YMax - channel->YMin + 1);
    CAVESetColorMask(channel->Colormask);
}

void CAVEPostDraw(CAVE_CHANNEL_ST *channel)
{
    if (CAVEIsSimulatorWall(channel->Wall))
        CAVESimPostDraw(channel->Wall, channel->Eye);
    if (channel->Viewmask)
        CAVEDrawViewmask(channel->Viewmask);
}

void CAVEDrawViewmask(const CAVE_VIEWMASK_ST *mask)
{
    static const GLenum kDisabled[] = {GL_DEPTH_TEST, GL_LIGHTING,   GL_CULL_FACE, GL_TEXTURE_1D,
                                       GL_TEXTURE_2D, GL_ALPHA_TEST, GL_BLEND,     GL_FOG,
                                       GL_COLOR_LOGIC_OP, GL_STENCIL_TEST};
    glPushAttrib(GL_ENABLE_BIT | GL_POLYGON_BIT);
    for (GLenum capability : kDisabled)
        glDisable(capability);
    for (int plane = 0; plane < 6; plane++)
        glDisable(GL_CLIP_PLANE0 + plane);
    glEnable(GL_SCISSOR_TEST);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0.0, 1.0, 0.0, 1.0, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glColor3f(0.0f, 0.0f, 0.0f);
    for (int p = 0; p < mask->NumPolygons; p++) {
        glBegin(GL_POLYGON);
        for (int v = 0; v < mask->NumVertices[p]; v++)
            glVertex2fv(mask->Vertices[p][v]);
        glEnd();
    }
    glPopAttrib();
}

void CAVEQuitChild(int status)
{
    CAVECloseWindow();
    if (CAVEptr->CurrentPipe)
        CAVERunExitCommands(CAVEptr->CurrentPipe);
    CAVEFPrintf(stderr, "CAVE child exiting (process %d)\n", CAVEProcessID());
    CAVETerminate(status);
}

void CAVEDummyDisplayLoop(void)
{
    CAVEFPrintf(stderr, "CAVE dummy display process started: PID=%d\n", CAVEProcessID());
    startMasterTime();
    while (!CAVESync->Quit) {
        CAVEUpdateSharedMem();
        CAVEUSleep(kDummyFrameMicroseconds);
    }
    CAVEQuitChild(0);
}

void CAVEDisplayBarrier(void)
{
    if (!isDisplayProcess()) {
        CAVEFPrintf(stderr, "CAVE ERROR: CAVEDisplayBarrier called by non-display process (PID=%d)\n",
                    CAVEProcessID());
        return;
    }
    if (CAVENumPipes() > 1)
        CAVEipcBarrier(CAVEptr, CAVEptr->Shared->DrawBarrier, CAVENumPipes());
}

void CAVEDisplaySync(void)
{
    if (CAVEptr && CAVEptr->Shared)
        CAVEipcPSema(CAVEptr, CAVEptr->Shared->SyncSema);
}
