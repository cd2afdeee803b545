#pragma once

// Shared by the object-model tests: clean registry, engine memory with
// helpers to place program variables, and a temporary working directory for
// the device parameter files.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "engine/heap.h"
#include "engine/memory.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/device.h"
#include "objects/object_services.h"
#include "objects/objects.h"
#include "support/clean_state.h"

// Ticket addresses that the memory layer refuses or marks read-only.
inline constexpr std::uint32_t kFailingTicket = 0xFFFFFFFFu;   // no valid kind: every access fails
inline constexpr std::uint32_t kReadOnlyUint8Ticket = 0x40000000u | 0x10000000u | 0x100u;

class ObjectsTest : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        char pattern[] = "/tmp/klx_objects_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        CMMN_Init(&ai_head);
        CMMN_Init(&av_head);
        Object_Table_Set(nullptr);
        Objects_System_Status_Set(STATUS_OPERATIONAL, true);
    }
    void TearDown() override
    {
        x_FreeAll(&ai_head, OBJECT_ANALOG_INPUT);
        x_FreeAll(&av_head, OBJECT_ANALOG_VALUE);
        Object_Table_Set(nullptr);
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
        CleanStateTest::TearDown();
    }

    // Places a zero-terminated string in engine RAM and returns its address.
    std::uint32_t put_string(const std::string& text)
    {
        const std::uint32_t at = next_;
        for (std::size_t i = 0; i < text.size(); ++i)
            IO_WriteMemByte(at + i, static_cast<std::uint8_t>(text[i]));
        IO_WriteMemByte(at + text.size(), 0);
        next_ += static_cast<std::uint32_t>(text.size() + 1);
        return at;
    }
    // Reserves `bytes` of zeroed engine RAM for a program variable.
    std::uint32_t var(std::uint32_t bytes)
    {
        const std::uint32_t at = next_;
        next_ += bytes;
        return at;
    }

    _a_value_object* create(_a_value_object* head, std::uint32_t requested, std::uint32_t type,
                            const std::string& name)
    {
        std::uint32_t instance = requested;
        return x_CreateNewObject(head, &instance, type, put_string(name));
    }

    bool non_operational() const { return Objects_System_Status_Get() == STATUS_NON_OPERATIONAL; }

    _a_value_object ai_head{};
    _a_value_object av_head{};

private:
    std::filesystem::path dir_;
    std::filesystem::path old_dir_;
    std::uint32_t next_ = 0x1000;
};
