// The limiter of messages that peers can cause at will: the first of each
// key is printed, the rest counted, the count told at most once a second;
// a bounded table of keys, whose silent keys are forgotten.  Time is given
// explicitly, so the rules are tested without waiting.
#include "cave/cave.ratelimit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr double kStart = 1000.0;

class RateLimit : public ::testing::Test {
protected:
    // Messages of the keys at the time: which were to be printed, as a
    // string of 1 and 0, and what the limiter printed meanwhile.
    std::string offer(std::initializer_list<uint64_t> keys, double now)
    {
        std::string verdicts;
        for (uint64_t key : keys)
            verdicts += CAVERateLimitFirst(&limit, key, now) ? '1' : '0';
        return verdicts;
    }

    CAVE_RATELIMIT_ST limit = CAVE_RATELIMIT_INIT("CAVE WARNING (Test)", "test messages");
};

TEST_F(RateLimit, FirstOfEachKeyIsPrintedAndTheRestCountedOnceASecond)
{
    CaptureStderr();
    EXPECT_EQ(offer({1, 2, 1, 1, 2, 3}, kStart), "110001");
    EXPECT_EQ(offer({1}, kStart + 0.5), "0");
    CAVERateLimitReport(&limit, kStart + 0.99);
    EXPECT_EQ(GetCapturedStderr(), "") << "a count within the second of its first message";

    CaptureStderr();
    EXPECT_EQ(offer({2}, kStart + 1.0), "0"); // due now: the five so far are told
    EXPECT_EQ(offer({1, 1}, kStart + 1.5), "00");
    CAVERateLimitReport(&limit, kStart + 1.9);
    std::string early = GetCapturedStderr();
    CaptureStderr();
    CAVERateLimitReport(&limit, kStart + 2.6); // the flood stopped: its count is still told
    CAVERateLimitReport(&limit, kStart + 9.0);
    EXPECT_EQ(early, "CAVE WARNING (Test): 5 more test messages not shown\n");
    EXPECT_EQ(GetCapturedStderr(), "CAVE WARNING (Test): 2 more test messages not shown\n");
}

TEST_F(RateLimit, AFullTableCountsNewKeysUntilASilentKeyIsForgotten)
{
    for (uint64_t key = 0; key < CAVE_RATELIMIT_KEYS; key++)
        ASSERT_EQ(offer({key}, kStart), "1") << key;
    CaptureStderr();
    EXPECT_EQ(offer({1000}, kStart + 1.0), "0") << "no room for a new key";
    // Key 0 goes on sending and keeps its place; the others fall silent.
    EXPECT_EQ(offer({0}, kStart + CAVE_RATELIMIT_FORGET_SECONDS), "0");
    EXPECT_EQ(offer({1000, 1001, 0}, kStart + CAVE_RATELIMIT_FORGET_SECONDS + 1.0), "110");
    GetCapturedStderr();

    CAVERateLimitReset(&limit);
    CaptureStderr();
    EXPECT_EQ(offer({0, 0}, kStart + 70.0), "10");
    CAVERateLimitReport(&limit, kStart + 80.0);
    EXPECT_EQ(GetCapturedStderr(), "CAVE WARNING (Test): 1 more test messages not shown\n");
}

} // namespace
