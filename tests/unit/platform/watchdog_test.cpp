/*
 * Drives the watchdog with a fake millisecond clock: it never reports expiry before it is armed,
 * and once armed for N seconds it reports only when more than N*1000 ms have passed since the last
 * arming or feed, e.g. 5000 ms gives 0 and 5001 ms gives 1.
 */
#include <gtest/gtest.h>

#include "platform/watchdog.h"
#include "support/fake_clock.h"

namespace {

class WatchdogTest : public ::testing::Test {
protected:
    // Resetting before and after each test keeps an armed watchdog from carrying into the next
    // test.
    void SetUp() override { bsp_watchDogReset(); }
    void TearDown() override { bsp_watchDogReset(); }
    FakeClock clock;
};

TEST_F(WatchdogTest, SilentUntilArmed)
{
    bsp_feedWatchdog();
    clock.advance_ms(3'600'000);
    EXPECT_EQ(bsp_watchDogElapsed(), 0);
}

TEST_F(WatchdogTest, FiresJustAfterTimeoutSinceLastArmingOrFeed)
{
    ASSERT_EQ(bsp_activeWatchdog(5), 1);
    clock.advance_ms(5000);
    EXPECT_EQ(bsp_watchDogElapsed(), 0);
    clock.advance_ms(1);
    EXPECT_EQ(bsp_watchDogElapsed(), 1);

    bsp_activeWatchdog(5);  // the TCP command repeated: fed again
    clock.advance_ms(4000);
    bsp_feedWatchdog();
    clock.advance_ms(5000);
    EXPECT_EQ(bsp_watchDogElapsed(), 0);
    clock.advance_ms(1);
    EXPECT_EQ(bsp_watchDogElapsed(), 1);
}

}  // namespace
