#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "settings/configuration.h"
#include "settings/device_params.h"
#include "support/process_runner.h"

// A small configuration file whose "bbmd" array holds elements.
inline std::string bbmd_file(const std::string& elements)
{
    return R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": "l",
               "bsp_conf": {"mstp_uart_name": "u", "IPPort": 1}},
               "bacnet_conf": {"device_name": "d", "device_instance": 1,
               "bip_conf": {"bbmd": [)" + elements + "]}}}";
}

// Runs each test in a fresh working directory (the modules use relative file
// names) with the configuration structure and the parameter record zeroed.
class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        conf_change([](BOARD_CONFIGURATION& c) { c = BOARD_CONFIGURATION{}; });
        dReplaceGeneralData(_GEN_DEFS{});
    }
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    klxtest::TempDir dir_;

private:
    std::filesystem::path old_cwd_;
};
