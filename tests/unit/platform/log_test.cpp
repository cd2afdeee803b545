#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform_test_dir.h"
#include "support/fake_clock.h"

#include <cstdlib>
#include <string>

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        log_set_file(dir.file("log.txt").c_str());
    }
    void TearDown() override { log_set_file(""); }

    PlatformTestDir dir;
    FakeClock clock{2026, 1, 5, 12, 0, 0};
};

TEST_F(LogTest, AppendsOneStampedLinePerCall)
{
    PlatformTestDir::write(dir.file("log.txt"), "earlier\n");
    log_func(log_info, "Starting %s board v. %s - %s", "KLX 714", "1.1.0", "Jan  5 2026");
    clock.advance_ms(61'000);
    log_func(7, "level out of range");
    EXPECT_EQ(PlatformTestDir::read(dir.file("log.txt")),
              "earlier\n"
              "05-Jan-2026 12:00:00|0|Starting KLX 714 board v. 1.1.0 - Jan  5 2026\n"
              "05-Jan-2026 12:01:01|7|level out of range\n");
}

// The configuration is read (and may warn) before the log path is known.
TEST_F(LogTest, LinesLoggedBeforeTheFileIsSetAreWrittenWhenItIs)
{
    log_set_file("");
    for (int i = 0; i < 10; ++i)
        log_func(log_warning, "early %d", i);
    EXPECT_FALSE(std::filesystem::exists(dir.file("log.txt")));
    log_set_file(dir.file("log.txt").c_str());
    log_func(log_info, "later");
    std::string expected;
    for (int i = 0; i < 8; ++i)   // a bounded number is held
        expected += "05-Jan-2026 12:00:00|1|early " + std::to_string(i) + "\n";
    EXPECT_EQ(PlatformTestDir::read(dir.file("log.txt")), expected + "05-Jan-2026 12:00:00|0|later\n");
}

TEST_F(LogTest, MissingDirectoryIsSilent)
{
    const std::string path = dir.file("no_such_dir/log.txt");
    log_set_file(path.c_str());
    log_func(log_error, "lost");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir.file("no_such_dir")));
}

TEST_F(LogTest, LongPathIsCutTo255Characters)
{
    const std::string path(300, 'p');
    log_set_file(path.c_str());
    EXPECT_EQ(std::string(log_get_file()), path.substr(0, 255));
}

}  // namespace
