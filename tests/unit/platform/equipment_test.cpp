#include <gtest/gtest.h>

#include "platform/equipment.h"
#include "platform_test_dir.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(Equipment, ConstantItemsReadAndStoreItemsFail)
{
    std::array<uint8_t, 64> buf{};
    uint32_t len = buf.size();

    ASSERT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 17, buf.data(), &len), 1);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), len), "1.1.0");

    len = buf.size();
    ASSERT_NE(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 6, buf.data(), &len), 0);
    ASSERT_EQ(len, 4u);
    uint32_t ident = 0;
    std::memcpy(&ident, buf.data(), 4);
    EXPECT_EQ(ident, 1010000u);

    len = buf.size();
    buf.fill(0xFF);
    ASSERT_NE(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 7, buf.data(), &len), 0);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(buf[0] | buf[1], 0);

    len = buf.size();
    ASSERT_NE(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 19, buf.data(), &len), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), "TODO");
    EXPECT_EQ(len, buf.size());  // left unchanged

    // Everything behind the (empty) system-value store fails, as do items past
    // 20 and the program's signature while none is loaded.
    bsp_equipment_setAppSignature(false, 0);
    for (uint32_t item : {1u, 2u, 3u, 15u, 16u, 21u, 1000u}) {
        len = buf.size();
        EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_READ, item, buf.data(), &len), 0) << item;
    }
    // Only the stored items 4, 11, 12, 13 and 18 take writes (item 4 one byte).
    for (uint32_t item = 0; item < 22; ++item) {
        if (item == 11 || item == 12 || item == 13 || item == 18)
            continue;
        len = 3;
        EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_WRITE, item, buf.data(), &len), 0) << item;
    }
}

std::string read_text(uint32_t item)
{
    std::array<char, BSP_EQUIP_TEXT_MAX + 1> buf{};
    uint32_t len = buf.size();
    if (!bsp_misc_equipmentInfos(BSP_EQUIP_READ, item, buf.data(), &len))
        return "<failed>";
    return std::string(buf.data(), len);
}

bool write_text(uint32_t item, const std::string& text)
{
    uint32_t len = static_cast<uint32_t>(text.size());
    return bsp_misc_equipmentInfos(BSP_EQUIP_WRITE, item, const_cast<char*>(text.data()), &len) != 0;
}

// The store's file: written whole on each change, read back after a restart,
// refused writes and failed saves leave the value and the file as they were.
TEST(Equipment, StoredItemsSurviveARestartAndAFailedSaveChangesNothing)
{
    PlatformTestDir dir(true);
    bsp_equipment_reset();
    EXPECT_EQ(read_text(18), "");   // nothing stored yet
    ASSERT_TRUE(write_text(18, "Centrale termica"));
    ASSERT_TRUE(write_text(13, "Piano 2"));
    EXPECT_FALSE(write_text(18, std::string("a\0b", 3)));           // would be cut at the terminator
    EXPECT_FALSE(write_text(18, std::string(BSP_EQUIP_TEXT_MAX + 1, 'x')));
    bsp_equipment_reset();
    EXPECT_EQ(read_text(18), "Centrale termica");
    EXPECT_EQ(read_text(13), "Piano 2");

    // The temporary file cannot be made: the save fails, says so as every
    // other failed save does, and nothing changes.
    std::filesystem::create_directory(dir.file(std::string(BSP_EQUIP_FILE) + ".tmp"));
    const std::string before = PlatformTestDir::read(dir.file(BSP_EQUIP_FILE));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(write_text(18, "Caldaia"));
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(std::string("ERROR: cannot save ") + BSP_EQUIP_FILE + ": ", 0), 0u);
    EXPECT_EQ(read_text(18), "Centrale termica");
    EXPECT_EQ(PlatformTestDir::read(dir.file(BSP_EQUIP_FILE)), before);

    // Without a serial number of its own the host's machine id is used.
    std::ifstream id(BSP_EQUIP_MACHINE_ID);
    std::string machine;
    std::getline(id, machine);
    EXPECT_EQ(read_text(BSP_EQUIP_SERIAL_NUMBER), machine);
    bsp_equipment_reset();
}

TEST(Equipment, RejectsMissingOrTooSmallBuffers)
{
    std::array<uint8_t, 8> buf{};
    uint32_t len = buf.size();
    EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 17, nullptr, &len), 0);
    EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 17, buf.data(), nullptr), 0);
    EXPECT_EQ(bsp_misc_equipmentInfos(2, 17, buf.data(), &len), 0);
    len = 5;  // no room for the terminator
    EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 17, buf.data(), &len), 0);
    len = 3;
    EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_READ, 6, buf.data(), &len), 0);
}

}  // namespace
