#include <gtest/gtest.h>

#include "platform/equipment.h"

#include <array>
#include <cstring>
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

    // Everything behind the (empty) system-value store fails, as do items past 19.
    for (uint32_t item : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 18u, 20u, 1000u}) {
        len = buf.size();
        EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_READ, item, buf.data(), &len), 0) << item;
    }
    for (uint32_t item = 0; item < 21; ++item) {
        len = 3;
        EXPECT_EQ(bsp_misc_equipmentInfos(BSP_EQUIP_WRITE, item, buf.data(), &len), 0) << item;
    }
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
