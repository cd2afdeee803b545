#include <gtest/gtest.h>

#include "platform/eeprom.h"
#include "platform_test_dir.h"

#include <array>
#include <filesystem>
#include <numeric>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t RECORD_OFFSET = 16515072;
constexpr uint32_t RECORD_SIZE = 256;

class EepromTest : public ::testing::Test {
protected:
    PlatformTestDir dir{true};
    std::array<uint8_t, RECORD_SIZE> record{};
    std::array<uint8_t, RECORD_SIZE> out{};

    void SetUp() override
    {
        std::iota(record.begin(), record.end(), uint8_t{1});
        out.fill(0xEE);
    }
    bool all_zero() const
    {
        return std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; });
    }
};

TEST_F(EepromTest, MissingImageReadsAsZeroRecordAndIsCreated)
{
    EXPECT_EQ(BSP_EEPROM_Read(RECORD_OFFSET, out.data(), RECORD_SIZE), 1);
    EXPECT_TRUE(all_zero());
    ASSERT_TRUE(fs::exists(BSP_EEPROM_FILE));
    EXPECT_EQ(PlatformTestDir::read(BSP_EEPROM_FILE), std::string(RECORD_SIZE, '\0'));
}

TEST_F(EepromTest, WriteThenReadBackAtOffset)
{
    ASSERT_EQ(BSP_EEPROM_Write(RECORD_OFFSET, record.data(), RECORD_SIZE), 1);
    EXPECT_EQ(fs::file_size(BSP_EEPROM_FILE), RECORD_OFFSET + RECORD_SIZE);
    EXPECT_EQ(BSP_EEPROM_Read(RECORD_OFFSET, out.data(), RECORD_SIZE), 1);
    EXPECT_EQ(out, record);
    // zero-filled before the record
    EXPECT_EQ(BSP_EEPROM_Read(RECORD_OFFSET - RECORD_SIZE, out.data(), RECORD_SIZE), 1);
    EXPECT_TRUE(all_zero());
    EXPECT_FALSE(fs::exists(std::string(BSP_EEPROM_FILE) + ".tmp"));

    // The image holds only the record written last.
    ASSERT_EQ(BSP_EEPROM_Write(4, record.data(), 8), 1);
    EXPECT_EQ(fs::file_size(BSP_EEPROM_FILE), 12u);
}

TEST_F(EepromTest, SameRecordIsNotWrittenAgain)
{
    const auto inode = [] {
        struct stat st {};
        return ::stat(BSP_EEPROM_FILE, &st) == 0 ? st.st_ino : 0;
    };
    ASSERT_EQ(BSP_EEPROM_Write(RECORD_OFFSET, record.data(), RECORD_SIZE), 1);
    const ino_t first = inode();
    ASSERT_EQ(BSP_EEPROM_Write(RECORD_OFFSET, record.data(), RECORD_SIZE), 1);
    EXPECT_EQ(inode(), first);   // not replaced: the flash is not worn for nothing
    record[7] ^= 1;
    ASSERT_EQ(BSP_EEPROM_Write(RECORD_OFFSET, record.data(), RECORD_SIZE), 1);
    EXPECT_NE(inode(), first);
    EXPECT_EQ(BSP_EEPROM_Read(RECORD_OFFSET, out.data(), RECORD_SIZE), 1);
    EXPECT_EQ(out, record);
    // A longer image (something after the record) is written back to the record's end.
    std::filesystem::resize_file(BSP_EEPROM_FILE, RECORD_OFFSET + RECORD_SIZE + 1);
    ASSERT_EQ(BSP_EEPROM_Write(RECORD_OFFSET, record.data(), RECORD_SIZE), 1);
    EXPECT_EQ(fs::file_size(BSP_EEPROM_FILE), RECORD_OFFSET + RECORD_SIZE);
}

TEST_F(EepromTest, TruncatedImages)
{
    // Ends before the record: nothing there, so it starts over as a zero record.
    PlatformTestDir::write(BSP_EEPROM_FILE, std::string(100, 'x'));
    EXPECT_EQ(BSP_EEPROM_Read(RECORD_OFFSET, out.data(), RECORD_SIZE), 1);
    EXPECT_TRUE(all_zero());
    EXPECT_EQ(fs::file_size(BSP_EEPROM_FILE), RECORD_SIZE);

    // Ends inside the record: a short read fails and the file is kept.
    PlatformTestDir::write(BSP_EEPROM_FILE, std::string(100, '\0') + std::string(20, 'x'));
    out.fill(0xEE);
    EXPECT_EQ(BSP_EEPROM_Read(100, out.data(), RECORD_SIZE), 0);
    EXPECT_EQ(out[19], 'x');
    EXPECT_EQ(out[20], 0);
    EXPECT_EQ(out[RECORD_SIZE - 1], 0);
    EXPECT_EQ(fs::file_size(BSP_EEPROM_FILE), 120u);
}

TEST_F(EepromTest, FailedRewriteKeepsOldImageAndReportsFailure)
{
    ASSERT_EQ(BSP_EEPROM_Write(0, record.data(), RECORD_SIZE), 1);
    // A directory where the temp file must go: the new image cannot be written.
    fs::create_directory(std::string(BSP_EEPROM_FILE) + ".tmp");
    std::array<uint8_t, RECORD_SIZE> other{};
    EXPECT_EQ(BSP_EEPROM_Write(0, other.data(), RECORD_SIZE), 0);
    EXPECT_EQ(BSP_EEPROM_Create(other.data(), RECORD_SIZE), 0);
    fs::remove(std::string(BSP_EEPROM_FILE) + ".tmp");
    EXPECT_EQ(BSP_EEPROM_Read(0, out.data(), RECORD_SIZE), 1);
    EXPECT_EQ(out, record);
}

TEST_F(EepromTest, DegenerateArguments)
{
    EXPECT_EQ(BSP_EEPROM_Read(0, nullptr, RECORD_SIZE), 0);
    EXPECT_EQ(BSP_EEPROM_Write(0, nullptr, RECORD_SIZE), 0);
    ASSERT_EQ(BSP_EEPROM_Write(0, record.data(), RECORD_SIZE), 1);
    // A zero-length read must not wipe the image.
    EXPECT_EQ(BSP_EEPROM_Read(RECORD_OFFSET, out.data(), 0), 1);
    EXPECT_EQ(fs::file_size(BSP_EEPROM_FILE), RECORD_SIZE);
}

}  // namespace
