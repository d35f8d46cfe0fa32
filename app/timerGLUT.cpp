#include "app/timerGLUT.h"

#include <GL/glut.h>

#include <climits>

namespace {

int glutElapsedTime() { return glutGet(GLUT_ELAPSED_TIME); }

CTimerGLUT::Clock currentClock = glutElapsedTime;

// A time all timers share, taken from the start of the timer that reads it
// first.
struct SharedTime {
    bool set = false;
    int time = 0;

    int orStart(int startTime)
    {
        if (!set) {
            set = true;
            time = startTime;
        }
        return time;
    }
};

// The state every timer of the process advances together.
struct SharedState {
    SharedTime lastFrame;
    int framesInWindow = 0;
    float lastPublished = 0.0f; // ms; single precision, as the window is judged
    SharedTime elapsedReference;
};

SharedState &shared()
{
    static SharedState state;
    return state;
}

} // namespace

CTimerGLUT::CTimerGLUT() : startTime(currentClock()), frameInterval(0), framesPerSecond(0) {}

void CTimerGLUT::SetClock(Clock clock) { currentClock = clock ? clock : glutElapsedTime; }

void CTimerGLUT::ResetSharedState() { shared() = SharedState(); }

int CTimerGLUT::CalcFPS()
{
    SharedState &s = shared();
    const int previousFrame = s.lastFrame.orStart(startTime);
    const int now = currentClock();
    frameInterval = now - previousFrame;
    ++s.framesInWindow;
    // The window is judged by the previous frame's time, so the figure
    // covers just over a second and is not divided by the window's length.
    if (static_cast<float>(previousFrame) - s.lastPublished > 1000.0f) {
        framesPerSecond = s.framesInWindow;
        s.lastPublished = static_cast<float>(previousFrame);
        s.framesInWindow = 0;
    }
    s.lastFrame.time = now;
    return framesPerSecond;
}

int CTimerGLUT::GetElapsedSeconds()
{
    SharedTime &reference = shared().elapsedReference;
    const int now = currentClock();
    frameInterval = now - reference.orStart(startTime);
    reference.time = now;
    // Saturates instead of overflowing after about 35 minutes.
    const long long scaled = static_cast<long long>(frameInterval) * 1000;
    if (scaled > INT_MAX)
        return INT_MAX;
    if (scaled < INT_MIN)
        return INT_MIN;
    return static_cast<int>(scaled);
}
