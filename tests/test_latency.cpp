// Latency from input to picture: a key read between two frames moves the
// simulated head in the very next frame, because the window's events are
// read before the device snapshot and the snapshot before the reading cycle;
// a transfer-function edit made in the viewer's frame callback shows in the
// picture of that same frame, the next one on screen.
#include "harness/harness.h"
#include "harness/latency.h"

#include <gtest/gtest.h>

namespace {

class Latency : public ::testing::Test {
protected:
    void SetUp() override
    {
        HARNESS_REQUIRE_XVFB(xvfb);
    }
    harness::Xvfb xvfb;
};

TEST_F(Latency, KeyReadBetweenFramesShowsInTheNextFrame)
{
    std::string output;
    std::vector<int> latencies = harness::measureKeyLatencies(xvfb.display(), 6, &output);
    ASSERT_FALSE(latencies.empty()) << output;
    int measured = 0;
    for (size_t i = 0; i < latencies.size(); i++) {
        // A press the machine's load pushed onto a frame boundary proves
        // nothing either way.
        if (latencies[i] < 0)
            continue;
        measured++;
        EXPECT_EQ(latencies[i], 1) << "press " << i << "\n" << output;
    }
    EXPECT_GE(measured, 3) << output;
}

TEST_F(Latency, TransferFunctionEditShowsInTheNextPicture)
{
    std::string output;
    bool everyEditShown = false;
    EXPECT_EQ(harness::transferFunctionEditToPicture(xvfb.display(), &everyEditShown, &output), 1) << output;
    EXPECT_TRUE(everyEditShown) << output;
}

} // namespace
