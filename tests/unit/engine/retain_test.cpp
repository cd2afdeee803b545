#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/memory.h"
#include "engine/retain_file.h"
#include "engine_test_dir.h"
#include "platform/bsp_time.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t fake_tick = 0;
const BSP_TIME_SOURCE fake_clock{[](void*) { return fake_tick; }, [](void*) -> std::int64_t { return 1'700'000'000; },
                                 nullptr};

std::string name(int i) { return "r_tempfile_" + std::to_string(i); }

std::vector<char> contents(int i) {
    std::ifstream in(name(i), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A retained image file whose byte 0 is `tag`, `age_s` seconds old.
void make_file(int i, std::uint8_t tag, int age_s, std::size_t size = MAX_RETAINSPACE) {
    std::string data(size, '\0');
    if (size > 0) data[0] = static_cast<char>(tag);
    if (size > 5000) data[5000] = static_cast<char>(tag);
    ScopedWorkDir::write(name(i), data);
    fs::last_write_time(name(i), fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

class RetainTest : public ::testing::Test {
protected:
    ScopedWorkDir dir;
    void SetUp() override {
        fake_tick = 1'000'000;
        bsp_time_setSource(&fake_clock);
        Engine_Reset();
    }
    void TearDown() override { bsp_time_setSource(nullptr); }

    // Calls rf_Check until a write attempt happens (limit 10: every 11th call).
    static void attempt_after(std::uint64_t ms) {
        fake_tick += ms;
        for (int i = 0; i < 11; ++i) rf_Check(10);
    }
    static std::uint8_t retained(std::size_t offset) { return IO_retainMemory()[offset]; }
};

TEST_F(RetainTest, NoFilesCreatesZeroImageInFileZero) {
    IO_retainMemory()[7] = 9;
    rf_Init();
    EXPECT_EQ(fs::file_size(name(0)), MAX_RETAINSPACE);
    EXPECT_EQ(retained(7), 0);
    EXPECT_EQ(rf_getActualFile(), 0);
    EXPECT_FALSE(fs::exists(name(1)));
}

TEST_F(RetainTest, RestoresNewestFileAndContinuesTheRingFromIt) {
    make_file(0, 10, 100);
    make_file(2, 22, 50);
    rf_Init();
    EXPECT_EQ(retained(0), 22);
    EXPECT_EQ(retained(5000), 22);

    // The ring starts at the restored file: 2, 3, 0, 1.
    for (int expected : {2, 3, 0, 1}) {
        IO_retainMemory()[0] = static_cast<std::uint8_t>(100 + expected);
        attempt_after(5000);
        EXPECT_EQ(contents(expected).at(0), 100 + expected) << expected;
    }
    EXPECT_EQ(bsp_rf_getMostRecentFileIndex(), 1);
}

TEST_F(RetainTest, TruncatedNewestFileIsSkipped) {
    make_file(0, 10, 100);
    make_file(1, 11, 10, MAX_RETAINSPACE / 2);
    make_file(3, 33, 0, 0);
    EXPECT_EQ(bsp_rf_getMostRecentFileIndex(), 0);
    rf_Init();
    EXPECT_EQ(retained(0), 10);
    EXPECT_EQ(rf_getActualFile(), 0);
    // Read directly, a truncated file still reports the short read.
    EXPECT_EQ(rf_file2memory(1), -1);
    EXPECT_EQ(rf_file2memory(4), -1);
    EXPECT_EQ(rf_memory2file(4), -1);
}

TEST_F(RetainTest, PeriodicWriteRules) {
    rf_Init();  // writes file 0, ring at 0
    const auto written = [] { return bsp_rf_getMostRecentFileIndex(); };
    fake_tick += 6000;

    // Ten quiet checks: nothing; the eleventh attempts, but nothing changed.
    for (int i = 0; i < 11; ++i) rf_Check(10);
    EXPECT_FALSE(fs::exists(name(1)));
    EXPECT_EQ(rf_getActualFile(), 0);
    IO_retainMemory()[2] = 9;  // any path counts, not only engine stores
    for (int i = 0; i < 11; ++i) rf_Check(10);
    EXPECT_EQ(written(), 0);
    EXPECT_EQ(contents(0).at(2), 9);
    EXPECT_EQ(rf_getActualFile(), 1);

    // More than 100 engine writes force an attempt at the next check, but the
    // 5 s rule refuses it; the counters are reset all the same.
    IO_extRetainSetWriteableFlag(true);
    for (int i = 0; i < 150; ++i) IO_WriteMemByte(RETAIN_MEM_OFFSET + 1, static_cast<std::uint8_t>(i));
    fake_tick += 4999;
    rf_Check(10);
    EXPECT_FALSE(fs::exists(name(1)));
    EXPECT_EQ(IO_GetRetainModified(), 0u);

    for (int i = 0; i < 150; ++i) IO_WriteMemByte(RETAIN_MEM_OFFSET + 1, static_cast<std::uint8_t>(i));
    fake_tick += 1;
    rf_Check(10);
    EXPECT_EQ(contents(1).at(1), static_cast<char>(149));
    IO_extRetainSetWriteableFlag(false);
}

TEST_F(RetainTest, IdleHourWritesNothingAndTheWriteIntervalBoundsTheDelay) {
    make_file(2, 5, 100);
    rf_Init();
    struct stat before {};
    ASSERT_EQ(stat(name(2).c_str(), &before), 0);
    // An hour of 100 ms periods with retained memory as it was restored.
    for (int i = 0; i < 36000; ++i) {
        fake_tick += 100;
        rf_Check(10);
    }
    struct stat after {};
    ASSERT_EQ(stat(name(2).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // never replaced
    for (int i : {0, 1, 3}) EXPECT_FALSE(fs::exists(name(i))) << i;
    EXPECT_EQ(rf_getActualFile(), 2);

    // A shorter interval, checked every period: a change is on disk within it.
    rf_setWriteInterval(300);
    const auto periods_until_written = [] {
        const std::uint8_t ring = rf_getActualFile();
        int periods = 0;
        while (rf_getActualFile() == ring && periods < 100) {
            fake_tick += 100;
            rf_Check(0);
            ++periods;
        }
        return periods;
    };
    IO_retainMemory()[7] = 77;
    EXPECT_EQ(periods_until_written(), 1);  // the last write was long ago
    EXPECT_EQ(contents(2).at(7), 77);       // the restored file is the next one of the ring
    IO_retainMemory()[7] = 78;
    EXPECT_EQ(periods_until_written(), 3);  // 300 ms after the previous write
    EXPECT_EQ(contents(3).at(7), 78);
    rf_setWriteInterval(RETAIN_FILE_MIN_INTERVAL_MS);
}

TEST_F(RetainTest, StopFlushWritesChangesOnlyAndTheyAreRestored) {
    make_file(1, 7, 100);
    rf_Init();
    EXPECT_EQ(rf_FlushOnStop(), 0);  // nothing changed since the restore
    EXPECT_FALSE(fs::exists(name(2)));

    IO_retainMemory()[100] = 1;
    attempt_after(5000);  // periodic write to file 1, ring moves to 2
    IO_retainMemory()[123] = 45;
    EXPECT_EQ(rf_FlushOnStop(), 1);
    EXPECT_EQ(contents(2).at(123), 45);

    // Next start: the flushed image is the newest and comes back.
    IO_RetainMemoryInit();
    rf_Init();
    EXPECT_EQ(retained(123), 45);
    EXPECT_EQ(retained(0), 7);
    EXPECT_EQ(rf_getActualFile(), 2);
    for (int i = 0; i < RETAIN_FILE_COUNT; ++i) EXPECT_FALSE(fs::exists(name(i) + ".tmp"));
}

TEST_F(RetainTest, FailedWriteIsReportedOnceAndRetried) {
    rf_Init();
    fs::remove(name(1));
    fs::create_directory(name(1));  // file 1 cannot be replaced
    IO_retainMemory()[1] = 1;
    attempt_after(5000);            // file 0 written
    IO_retainMemory()[1] = 2;
    ::testing::internal::CaptureStdout();
    attempt_after(5000);            // the write to file 1 fails
    EXPECT_EQ(rf_getActualFile(), 2);
    EXPECT_EQ(rf_SaveNow(), 1);     // retried although unchanged: not safely on disk
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: cannot save r_tempfile_1: Is a directory\n"), std::string::npos) << out;
    EXPECT_NE(out.find("r_tempfile_2 saved again"), std::string::npos) << out;
    EXPECT_EQ(fs::file_size(name(2)), MAX_RETAINSPACE);

    // A spell of failures is reported once, not at every retry.
    fs::remove(name(3));
    fs::create_directory(name(3));
    fs::remove(name(0));
    fs::create_directory(name(0));
    IO_retainMemory()[1] = 3;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rf_SaveNow(), -1);
    EXPECT_EQ(rf_SaveNow(), -1);
    const std::string spell = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(spell.find("cannot save r_tempfile_3"), std::string::npos) << spell;
    EXPECT_EQ(spell.find("cannot save r_tempfile_0"), std::string::npos) << spell;
}

}  // namespace
