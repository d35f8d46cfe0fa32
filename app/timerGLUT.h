// Frame timer: counts frames and publishes a frames-per-second figure once a
// second.  Time is read in integer milliseconds from a clock that defaults
// to GLUT's elapsed time (GLUT must be initialised before a timer is made).
#pragma once

class CTimerGLUT {
public:
    // A clock returning milliseconds.
    typedef int (*Clock)();

    CTimerGLUT();

    // Counts one frame; returns the published figure, which is the number of
    // frames counted in the last window of just over a second (0 until the
    // first window has passed).
    int CalcFPS();
    int GetFPS() const { return framesPerSecond; }
    // Milliseconds between the last two timed calls.
    int FrameInterval() const { return frameInterval; }
    // Sets the frame interval to the milliseconds since the previous call of
    // any timer (the first measures from this timer's start) and returns it
    // multiplied by 1000.
    int GetElapsedSeconds();

    // Replaces the clock of all timers; null restores GLUT's.
    static void SetClock(Clock clock);
    // Forgets the frame window and the elapsed-time reference that all
    // timers share, as for a new measurement (and between tests).
    static void ResetSharedState();

private:
    int startTime;
    int frameInterval;
    int framesPerSecond;
};
