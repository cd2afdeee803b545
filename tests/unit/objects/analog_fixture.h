#pragma once

// Analog objects with every property bound to its own program variable, a
// fake clock, and a recorder of the present-value writes with their mode.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "binding/bacnet_memory_itfc.h"
#include "comm/bac_codec.h"
#include "comm/bacapp.h"
#include "objects/a_iov_common.h"
#include "objects/ai.h"
#include "objects/ao.h"
#include "objects/av.h"
#include "objects_fixture.h"
#include "support/fake_clock.h"

struct PvWrite {
    std::uint32_t address;
    float value;
    std::uint8_t mode;
};

inline std::vector<PvWrite>& pv_writes()
{
    static std::vector<PvWrite> writes;
    return writes;
}

inline int recording_writer(std::uint32_t address, float value, std::uint8_t mode)
{
    pv_writes().push_back({address, value, mode});
    return bacnet_mem_itfc_writeFloatVal(address, value, mode);
}

class AnalogTest : public ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        AI_Init();
        AO_Init();
        AV_Init();
        pv_writes().clear();
        A_IOV_Set_PresentValue_Writer(recording_writer);
    }
    void TearDown() override
    {
        A_IOV_Set_PresentValue_Writer(nullptr);
        AI_FreeAll();
        AO_FreeAll();
        AV_FreeAll();
        ObjectsTest::TearDown();
    }

    static _a_value_object* head_of(std::uint32_t type)
    {
        return type == OBJECT_ANALOG_INPUT ? AI_QueueHead_Get()
                                           : type == OBJECT_ANALOG_OUTPUT ? AO_QueueHead_Get() : AV_QueueHead_Get();
    }

    // Creates an object of that type (creation mode 2) with every property bound.
    _a_iov_object_t* make(std::uint32_t type, std::uint32_t instance = 1)
    {
        std::uint32_t requested = instance;
        std::uint32_t mode = 2;
        const std::uint32_t name = put_string("OBJ_" + std::to_string(type) + "_" + std::to_string(instance));
        _a_value_object* node = type == OBJECT_ANALOG_INPUT    ? AI_Create(name, &requested, &mode)
                                : type == OBJECT_ANALOG_OUTPUT ? AO_Create(name, &requested, &mode)
                                                               : AV_Create(name, &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        node->pTransitionMask = var(1);
        transition_mask = node->pTransitionMask;
        auto* r = static_cast<_a_iov_object_t*>(node->pSpecific);
        for (std::uint32_t* field : {&r->pFirstStart, &r->pBasePriority, &r->pInAlarm, &r->pFault, &r->pOverridden,
                                     &r->pOutOfService, &r->pLimitEnable, &r->pEventEnable, &r->pNotifyType,
                                     &r->pEventDetectionEnable, &r->pAckedTransitions})
            *field = var(1);
        for (std::uint32_t* field : {&r->pUnit, &r->pReliability})
            *field = var(2);
        for (std::uint32_t* field : {&r->pPresentValue, &r->pResolution, &r->pMinPresValue, &r->pMaxPresValue,
                                     &r->pLowLimit, &r->pHighLimit, &r->pDeadBand, &r->pTimeDelay,
                                     &r->pNotificationClass, &r->pRelinquishDefault})
            *field = var(4);
        r->pDescription = var(128);
        for (auto* array : {&r->pEventDateStamp, &r->pEventTimeStamp})
            for (auto& a : *array)
                a = var(4);
        for (auto& a : r->pPriorityArray)
            a = var(4);
        for (auto& a : r->pParBool)
            a = var(1);
        for (auto& a : r->pParUint)
            a = var(4);
        for (auto& a : r->pParInt)
            a = var(4);
        for (auto& a : r->pParReal)
            a = var(4);
        for (auto& a : r->pParString)
            a = var(128);
        return r;
    }

    static void put_float(std::uint32_t address, float value)
    {
        IO_WriteMem4Bytes(address, std::bit_cast<std::uint32_t>(value));
    }
    static float get_float(std::uint32_t address) { return std::bit_cast<float>(IO_ReadMem4Bytes(address)); }
    static bool is_null(std::uint32_t address) { return IO_ReadMem4Bytes(address) == A_IOV_NULL_PATTERN; }

    // One do-run pass of the object's type.
    static void run(std::uint32_t type, std::uint32_t instance = 1)
    {
        _a_value_object* node = x_GetExistInstance(instance, head_of(type));
        ASSERT_NE(node, nullptr);
        type == OBJECT_ANALOG_INPUT ? AI_Do_Run(node) : type == OBJECT_ANALOG_OUTPUT ? AO_Do_Run(node) : AV_Do_Run(node);
    }
    static void init(std::uint32_t type, std::uint32_t instance = 1)
    {
        _a_value_object* node = x_GetExistInstance(instance, head_of(type));
        ASSERT_NE(node, nullptr);
        type == OBJECT_ANALOG_INPUT ? AI_Do_Init(node)
        : type == OBJECT_ANALOG_OUTPUT ? AO_Do_Init(node) : AV_Do_Init(node);
    }

    // Read-Property into a buffer of `capacity` bytes.
    int read(std::uint32_t type, BACNET_PROPERTY_ID property, std::uint32_t index = BACNET_ARRAY_ALL,
             int capacity = MAX_APDU, std::uint32_t instance = 1)
    {
        rp = BACNET_READ_PROPERTY_DATA{};
        rp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        rp.object_instance = instance;
        rp.object_property = property;
        rp.array_index = index;
        rp.application_data = reply;
        rp.application_data_len = capacity;
        return Objects_Read_Property(&rp);
    }

    // Write-Property of an encoded value; encode fills the value buffer and returns its length.
    template <typename Encode>
    bool write(std::uint32_t type, BACNET_PROPERTY_ID property, Encode encode, std::uint8_t priority = 16,
               std::uint32_t instance = 1)
    {
        wp = BACNET_WRITE_PROPERTY_DATA{};
        wp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        wp.object_instance = instance;
        wp.object_property = property;
        wp.array_index = BACNET_ARRAY_ALL;
        wp.priority = priority;
        wp.application_data_len = encode(wp.application_data);
        return Objects_Write_Property(&wp);
    }
    bool write_real(std::uint32_t type, BACNET_PROPERTY_ID property, float value, std::uint8_t priority = 16)
    {
        return write(type, property, [&](std::uint8_t* p) { return encode_application_real(p, value); }, priority);
    }

    // The application value of the last reply.
    BACNET_APPLICATION_DATA_VALUE decoded(int offset = 0) const
    {
        BACNET_APPLICATION_DATA_VALUE value{};
        bacapp_decode_application_data(reply + offset, static_cast<std::uint32_t>(MAX_APDU - offset), &value);
        return value;
    }

    FakeClock clock;
    std::uint32_t transition_mask = 0;
    BACNET_READ_PROPERTY_DATA rp{};
    BACNET_WRITE_PROPERTY_DATA wp{};
    std::uint8_t reply[MAX_APDU]{};
};
