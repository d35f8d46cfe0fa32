// The frame timer on a clock the test advances by hand.
#include "app/timerGLUT.h"

#include <gtest/gtest.h>

namespace {

int g_now = 0;
int fakeClock() { return g_now; }

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 0;
        CTimerGLUT::SetClock(fakeClock);
        CTimerGLUT::ResetSharedState();
    }
    void TearDown() override
    {
        CTimerGLUT::SetClock(nullptr);
        CTimerGLUT::ResetSharedState();
    }

    // Advances the clock by step milliseconds and counts a frame; the figure.
    static int frameAfter(CTimerGLUT &timer, int step)
    {
        g_now += step;
        return timer.CalcFPS();
    }
};

TEST_F(TimerTest, SteadyRateIsPublishedOncePerWindow)
{
    CTimerGLUT timer;
    // 25 frames per second: frame k at 40 k ms.  The window is judged by the
    // previous frame's time, so the first closes at frame 27 (previous frame
    // at 1040 ms) with 27 frames; later windows hold 26.
    for (int k = 1; k <= 130; ++k) {
        const int figure = frameAfter(timer, 40);
        const int expected = k < 27 ? 0 : k < 53 ? 27 : 26;
        ASSERT_EQ(figure, expected) << "frame " << k;
        ASSERT_EQ(timer.GetFPS(), figure);
        ASSERT_EQ(timer.FrameInterval(), 40);
    }
}

TEST_F(TimerTest, FigureChangesOnlyWhenAWindowCloses)
{
    CTimerGLUT timer;
    for (int k = 1; k <= 79; ++k) // last window closed at frame 79 (3120 ms)
        frameAfter(timer, 40);
    ASSERT_EQ(timer.GetFPS(), 26);
    // Twice the rate: the old figure stands until the window of 1000 ms from
    // 3120 ms has passed, judged by the previous frame.
    for (int j = 1; j <= 49; ++j)
        ASSERT_EQ(frameAfter(timer, 20), 26) << "frame " << j << " at double rate";
    EXPECT_EQ(frameAfter(timer, 20), 50);
    EXPECT_EQ(timer.FrameInterval(), 20);
}

TEST_F(TimerTest, LongFramePublishesWhatWasCountedAndStartsTheNextWindow)
{
    CTimerGLUT timer;
    for (int k = 1; k <= 37; ++k) // 27 published at frame 27, window from 1040 ms
        frameAfter(timer, 40);
    EXPECT_EQ(frameAfter(timer, 3000), 27); // a 3 s frame, judged at the next one
    EXPECT_EQ(timer.FrameInterval(), 3000);
    EXPECT_EQ(frameAfter(timer, 40), 12); // frames 28 to 39
    // The next window starts at the long frame (4480 ms): closed once the
    // previous frame is past 5480 ms, with the 26 frames from 4520 ms on.
    for (int j = 1; j <= 25; ++j)
        ASSERT_EQ(frameAfter(timer, 40), 12) << "frame " << j << " after the long one";
    EXPECT_EQ(frameAfter(timer, 40), 26);
}

TEST_F(TimerTest, ElapsedTimeIsMeasuredFromTheSharedReference)
{
    g_now = 500;
    CTimerGLUT first;
    g_now = 750;
    EXPECT_EQ(first.GetElapsedSeconds(), 250000); // from the first timer's start
    EXPECT_EQ(first.FrameInterval(), 250);
    g_now = 800;
    CTimerGLUT second;
    g_now = 850;
    // The reference is shared: the second timer measures from the first
    // timer's last call at 750 ms, not from its own start at 800 ms.
    EXPECT_EQ(second.GetElapsedSeconds(), 100000);
    EXPECT_EQ(second.FrameInterval(), 100);
    EXPECT_EQ(first.FrameInterval(), 250);

    g_now = 850 + 3600 * 1000; // an hour would overflow when scaled: saturates
    EXPECT_EQ(first.GetElapsedSeconds(), 2147483647);
    EXPECT_EQ(first.FrameInterval(), 3600 * 1000);
}

TEST_F(TimerTest, FirstFrameIsTimedFromTheTimersStart)
{
    g_now = 2000;
    CTimerGLUT timer;
    EXPECT_EQ(timer.FrameInterval(), 0);
    EXPECT_EQ(timer.GetFPS(), 0);
    // The previous frame counts as the start at 2000 ms, which is more than a
    // second after the published time 0: the first frame publishes 1 at once.
    EXPECT_EQ(frameAfter(timer, 30), 1);
    EXPECT_EQ(timer.FrameInterval(), 30);
}

} // namespace
