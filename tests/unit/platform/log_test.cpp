#include <gtest/gtest.h>

#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform_test_dir.h"
#include "support/fake_clock.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        log_set_limits(LOG_DEFAULT_MAX_KB, LOG_DEFAULT_FILES);
        log_set_repeat_limit(LOG_REPEAT_LIMIT, LOG_REPEAT_WINDOW_MS);
        log_reset_repeats();
        log_set_file(dir.file("log.txt").c_str());
    }
    void TearDown() override
    {
        log_set_file("");
        log_set_limits(LOG_DEFAULT_MAX_KB, LOG_DEFAULT_FILES);
        log_set_repeat_limit(LOG_REPEAT_LIMIT, LOG_REPEAT_WINDOW_MS);
        log_reset_repeats();
    }

    std::string log() const { return PlatformTestDir::read(dir.file("log.txt")); }
    static std::size_t count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    }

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

// 140,000 malformed datagrams, one line each, filled the disk: the file is
// rotated at its size limit and only the configured number of files is kept.
TEST_F(LogTest, RotatesAtTheSizeLimitKeepingTheConfiguredFiles)
{
    struct Case {
        uint32_t files;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {1, {"log.txt"}, {"log.txt.1"}},
        {3, {"log.txt", "log.txt.1", "log.txt.2"}, {"log.txt.3"}},
    };
    const std::string line = "05-Jan-2026 12:00:00|1|" + std::string(80, 'x') + " 0000\n";
    const auto id_at = [&](const std::string& text, std::size_t line_start) {
        return std::stoi(text.substr(line_start + line.size() - 5, 4));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove(e.path());
        log_set_limits(1, c.files);
        for (int i = 0; i < 100; ++i) {
            if (i % LOG_REPEAT_LIMIT == 0)
                clock.advance_ms(LOG_REPEAT_WINDOW_MS);   // none held back: this is about size
            log_func(log_warning, "%s %04d", std::string(80, 'x').c_str(), i);
        }
        for (const auto& name : c.present) {
            ASSERT_TRUE(std::filesystem::exists(dir.file(name))) << name;
            EXPECT_LE(std::filesystem::file_size(dir.file(name)), 1024u) << name;
            EXPECT_EQ(std::filesystem::file_size(dir.file(name)) % line.size(), 0u) << "whole lines only";
        }
        for (const auto& name : c.absent)
            EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
        const std::string current = log();
        EXPECT_EQ(id_at(current, current.size() - line.size()), 99);   // the newest line is in log.txt
        if (c.files > 1) {   // and the one before it ends log.txt.1
            const std::string older = PlatformTestDir::read(dir.file("log.txt.1"));
            EXPECT_EQ(id_at(older, older.size() - line.size()), id_at(current, 0) - 1);
        }
    }
    log_set_limits(0, 3);   // no limit: one growing file
    clock.advance_ms(LOG_REPEAT_WINDOW_MS);
    for (int i = 0; i < 10; ++i)
        log_func(log_warning, "%s %04d", std::string(80, 'y').c_str(), i);
    EXPECT_GT(std::filesystem::file_size(dir.file("log.txt")), 1024u);
}

// A flood of one kind of line (same format, other numbers) is held back after
// LOG_REPEAT_LIMIT lines in a window and summed up in one line; other kinds
// keep being written.
TEST_F(LogTest, RepeatedKindOfLineIsHeldBackWithACount)
{
    for (unsigned i = 1; i <= 25; ++i) {
        log_func(log_warning, "%s ignored (%s), %u so far", "TimeSynchronization", "malformed", i);
        if (i % 5 == 0)
            log_func(log_info, "File %s (type %u) received, %u bytes", "p.hex", 1u, i);   // another kind
    }
    std::string text = log();
    // "|" + text: the lines themselves, not the summing-up line that quotes one.
    EXPECT_EQ(count(text, "|TimeSynchronization ignored"), 10u);
    EXPECT_EQ(count(text, "File p.hex"), 5u);
    EXPECT_EQ(count(text, "held back"), 0u);

    clock.advance_ms(LOG_REPEAT_WINDOW_MS - 1);
    log_flush_held(false);
    EXPECT_EQ(count(log(), "held back"), 0u) << "window not over yet";
    clock.advance_ms(1);
    log_flush_held(false);
    text = log();
    EXPECT_NE(text.find("05-Jan-2026 12:01:00|1|... 15 similar lines held back, the last: "
                        "TimeSynchronization ignored (malformed), 25 so far\n"),
              std::string::npos)
        << text;
    log_flush_held(false);
    EXPECT_EQ(count(log(), "held back"), 1u) << "summed up once";

    // A new window: the next line of the kind is written again.
    log_func(log_warning, "%s ignored (%s), %u so far", "TimeSynchronization", "malformed", 26u);
    EXPECT_EQ(count(log(), "|TimeSynchronization ignored"), 11u);

    // At stop every count is written, window over or not.
    for (int i = 0; i < 10; ++i)
        log_func(log_warning, "%s ignored (%s), %u so far", "TimeSynchronization", "malformed", 27u);
    log_flush_held(true);
    EXPECT_NE(log().find("|... 1 similar lines held back"), std::string::npos);

    log_set_repeat_limit(0, LOG_REPEAT_WINDOW_MS);   // no limit
    for (int i = 0; i < 30; ++i)
        log_func(log_warning, "%s ignored (%s), %u so far", "TimeSynchronization", "malformed", 40u + i);
    EXPECT_EQ(count(log(), "|TimeSynchronization ignored"), 50u);
}

// The held-back line also comes with the first line of the next window, when
// nothing flushed in between.
TEST_F(LogTest, ConsoleLinesAreLimitedAndSummedUpByTheNextOne)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1000; ++i)
        log_console("[router_build_my_table] with source %d\n", i % 5);
    log_console("Unknown Media with MAC Length=%d \n\r", 3);
    clock.advance_ms(LOG_REPEAT_WINDOW_MS);
    log_console("[router_build_my_table] with source %d\n", 9);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "[router_build_my_table]"), 12u);   // 10 + 1 and the summing-up line quoting one
    EXPECT_EQ(count(out, "Unknown Media with MAC Length=3 \n\r"), 1u);
    EXPECT_NE(out.find("... 990 similar lines held back, the last: [router_build_my_table] with source 4\n\r"
                       "[router_build_my_table] with source 9\n"),
              std::string::npos)
        << out;
}

// Under umask 000 the directory was 0777 and the file 0666, writable by anyone.
TEST_F(LogTest, DirectoryAndFileModesDoNotFollowTheUmask)
{
    const mode_t old = umask(0);
    const std::string logdir = dir.file("a/b/log");
    EXPECT_EQ(log_make_directory(logdir.c_str()), 1);
    EXPECT_EQ(log_make_directory(logdir.c_str()), 0);
    log_set_file((logdir + "/log.txt").c_str());
    log_func(log_info, "first");
    umask(old);
    const auto mode = [](const std::string& p) {
        return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    using P = std::filesystem::perms;
    const P dir_mode = static_cast<P>(LOG_DIR_MODE), file_mode = static_cast<P>(LOG_FILE_MODE);
    EXPECT_EQ(mode(dir.file("a")), dir_mode);
    EXPECT_EQ(mode(logdir), dir_mode);
    EXPECT_EQ(mode(logdir + "/log.txt"), file_mode);
    PlatformTestDir::write(dir.file("plain"), "");
    EXPECT_EQ(log_make_directory(dir.file("plain").c_str()), -1);   // a file in the way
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

// A TimeSynchronization (or the simulated clock) moves the device's clock a
// year back and then forward: the lines keep the host's time and its order.
TEST(LogStamp, LinesKeepTheHostClockWhenTheDeviceClockIsSet)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    PlatformTestDir dir;
    FakeClock clock{2026, 1, 5, 12, 0, 0};
    log_reset_repeats();
    log_set_file(dir.file("log.txt").c_str());
    log_func(log_info, "before");
    for (const int year : {2025, 2027}) {
        tm_s set{};
        set.tm_year = year - 1900;
        set.tm_mon = 0;
        set.tm_mday = 5;
        set.tm_hour = 8;
        ASSERT_EQ(bsp_setClock(&set), 1);
        ASSERT_EQ(bsp_getClockeg(2), year);   // the device's clock did move
        clock.advance_ms(1000);
        log_func(log_info, "after %d", year);
    }
    bsp_time_setOffset(0);
    log_set_file("");
    log_reset_repeats();
    EXPECT_EQ(PlatformTestDir::read(dir.file("log.txt")),
              "05-Jan-2026 12:00:00|0|before\n"
              "05-Jan-2026 12:00:01|0|after 2025\n"
              "05-Jan-2026 12:00:02|0|after 2027\n");
}
