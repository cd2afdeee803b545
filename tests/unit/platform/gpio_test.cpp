/*
 * Points the sysfs-style GPIO functions at a temporary directory and checks the text they write
 * into its export, direction and value files. The gpio17 directory made in SetUp stands for an
 * exported pin; the root comes from bsp_gpio_setRoot, then KLX_GPIO_ROOT, then "/sys/class/gpio/".
 */
#include <gtest/gtest.h>

#include "platform/gpio.h"
#include "platform_test_dir.h"

#include <cstdlib>
#include <filesystem>

namespace {

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(dir.file("gpio17"));
        // bsp_gpio_getRoot returns the root with a "/" appended when it has none.
        bsp_gpio_setRoot(dir.path().c_str());  // no trailing slash on purpose
    }
    void TearDown() override
    {
        unsetenv("KLX_GPIO_ROOT");
        // Resetting the root keeps later tests from writing into this test's deleted directory.
        bsp_gpio_setRoot(nullptr);
    }
    std::string read(const std::string& name) const { return PlatformTestDir::read(dir.file(name)); }

    PlatformTestDir dir;
};

TEST_F(GpioTest, WritesSysfsFiles)
{
    EXPECT_EQ(bsp_gpio_export(17), 1);
    EXPECT_EQ(read("export"), "17");
    EXPECT_EQ(bsp_gpio_direction(17, 1), 1);
    EXPECT_EQ(read("gpio17/direction"), "out");
    EXPECT_EQ(bsp_gpio_direction(17, 0), 1);
    EXPECT_EQ(read("gpio17/direction"), "in");
    // Any nonzero value is written as "1".
    EXPECT_EQ(bsp_gpio_write(17, 5), 1);
    EXPECT_EQ(read("gpio17/value"), "1");
    EXPECT_EQ(bsp_gpio_write(17, 0), 1);
    EXPECT_EQ(read("gpio17/value"), "0");
}

TEST_F(GpioTest, UnexportedPinFails)
{
    // With no gpio18 directory both calls fail and none is created.
    EXPECT_EQ(bsp_gpio_direction(18, 1), 0);
    EXPECT_EQ(bsp_gpio_write(18, 1), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("gpio18")));
}

TEST_F(GpioTest, RootFromEnvironmentThenDefault)
{
    setenv("KLX_GPIO_ROOT", dir.path().c_str(), 1);
    // A null root falls back to KLX_GPIO_ROOT while it is set, and otherwise to the default.
    bsp_gpio_setRoot(nullptr);
    EXPECT_EQ(std::string(bsp_gpio_getRoot()), dir.path().string() + "/");
    EXPECT_EQ(bsp_gpio_write(17, 1), 1);
    EXPECT_EQ(read("gpio17/value"), "1");

    unsetenv("KLX_GPIO_ROOT");
    bsp_gpio_setRoot(nullptr);
    EXPECT_STREQ(bsp_gpio_getRoot(), "/sys/class/gpio/");
}

}  // namespace
