#pragma once

// Analog, binary and multi-state objects of every type: creation with the
// fields every commandable record shares bound to their own program
// variables, do-init and do-run passes, Read/Write-Property requests, a fake
// clock and a recorder of the present-value writes with their write mode.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding/bacnet_memory_itfc.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "objects/a_iov_common.h"
#include "objects/ai.h"
#include "objects/ao.h"
#include "objects/av.h"
#include "objects/b_iov_common.h"
#include "objects/bi.h"
#include "objects/bo.h"
#include "objects/bv.h"
#include "objects/iov_common.h"
#include "objects/ms_iov_common.h"
#include "objects/msi.h"
#include "objects/mso.h"
#include "objects/msv.h"
#include "objects/objects.h"
#include "objects_fixture.h"
#include "support/fake_clock.h"

// One actuation write: the variable, the value as its raw 32 bits, the write mode.
struct PvWrite {
    std::uint32_t address;
    std::uint32_t value;
    std::uint8_t mode;
};

inline std::vector<PvWrite>& pv_writes()
{
    static std::vector<PvWrite> writes;
    return writes;
}

// One object type of a commandable family: its row of the object-type table.
struct IovType {
    const object_type_row* row;
    BACNET_EVENT_STATE state(_a_value_object* head, std::uint32_t instance) const
    {
        return IOV_EventState_Get(row->family(), head, instance);
    }
};

inline IovType iov_type(std::uint32_t type) { return {Object_Family_Row(type)}; }

// Every list of the commandable families.
template <typename F>
void for_each_family_row(F f)
{
    for (const object_type_row& row : Object_Type_Table())
        if (row.family)
            f(row);
}

class IovTest : public ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        for_each_family_row([](const object_type_row& row) { row.services.Object_Init(); });
        pv_writes().clear();
        IOV_Set_Actuation_Observer([](std::uint32_t address, std::uint32_t value, std::uint8_t mode) {
            pv_writes().push_back({address, value, mode});
        });
    }
    void TearDown() override
    {
        IOV_Set_Actuation_Observer(nullptr);
        for_each_family_row(
            [](const object_type_row& row) { x_FreeAll(row.list_head(), row.services.Object_Type); });
        ObjectsTest::TearDown();
    }

    static _a_value_object* head_of(std::uint32_t type) { return iov_type(type).row->list_head(); }

    // Creates an object (creation mode 2) with the fields every commandable
    // record shares bound; present value, relinquish-default and slots are
    // `width` bytes wide.
    template <typename Record>
    Record* make_record(std::uint32_t type, std::uint32_t instance, std::uint32_t width)
    {
        std::uint32_t requested = instance;
        std::uint32_t mode = 2;
        const std::uint32_t name = put_string("OBJ_" + std::to_string(type) + "_" + std::to_string(instance));
        _a_value_object* node = iov_type(type).row->create(name, &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        node->pTransitionMask = var(1);
        transition_mask = node->pTransitionMask;
        auto* r = static_cast<Record*>(node->pSpecific);
        for (std::uint32_t* field : {&r->pFirstStart, &r->pBasePriority, &r->pInAlarm, &r->pFault, &r->pOverridden,
                                     &r->pOutOfService, &r->pEventEnable, &r->pNotifyType,
                                     &r->pEventDetectionEnable, &r->pAckedTransitions})
            *field = var(1);
        r->pReliability = var(2);
        for (std::uint32_t* field : {&r->pTimeDelay, &r->pNotificationClass})
            *field = var(4);
        for (std::uint32_t* field : {&r->pPresentValue, &r->pRelinquishDefault})
            *field = var(width);
        r->pDescription = var(128);
        for (auto* array : {&r->pEventDateStamp, &r->pEventTimeStamp})
            for (auto& a : *array)
                a = var(4);
        for (auto& a : r->pPriorityArray)
            a = var(width);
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

    static _a_value_object* node_of(std::uint32_t type, std::uint32_t instance = 1)
    {
        return x_GetExistInstance(instance, head_of(type));
    }
    // One do-run pass of the object's type.
    static void run(std::uint32_t type, std::uint32_t instance = 1)
    {
        _a_value_object* node = node_of(type, instance);
        ASSERT_NE(node, nullptr);
        iov_type(type).row->do_run(node);
    }
    static void init(std::uint32_t type, std::uint32_t instance = 1)
    {
        _a_value_object* node = node_of(type, instance);
        ASSERT_NE(node, nullptr);
        iov_type(type).row->do_init(node);
    }
    // Passes over `ms`, one per second, after one pass now.
    void run_for(std::uint32_t type, std::uint64_t ms)
    {
        run(type);
        for (std::uint64_t t = 0; t < ms; t += 1000) {
            clock.advance_ms(1000);
            run(type);
        }
    }
    static BACNET_EVENT_STATE state(std::uint32_t type, std::uint32_t instance = 1)
    {
        return iov_type(type).state(head_of(type), instance);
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
    // The application value at `offset` of the last reply.
    BACNET_APPLICATION_DATA_VALUE decoded(int offset = 0) const
    {
        BACNET_APPLICATION_DATA_VALUE value{};
        // the caller compares the value
        (void)bacapp_decode_application_data(reply + offset, static_cast<std::uint32_t>(MAX_APDU - offset), &value);
        return value;
    }
    // The application values of the last reply of `len` bytes.
    std::vector<BACNET_APPLICATION_DATA_VALUE> values(int len) const
    {
        std::vector<BACNET_APPLICATION_DATA_VALUE> out;
        int offset = 0;
        while (offset < len) {
            BACNET_APPLICATION_DATA_VALUE v{};
            const int n = bacapp_decode_application_data(reply + offset, static_cast<std::uint32_t>(len - offset), &v);
            if (n <= 0)
                break;
            out.push_back(v);
            offset += n;
        }
        return out;
    }

    // Write-Property of an encoded value; encode fills the value buffer and returns its length.
    using Encode = int (*)(std::uint8_t*);
    template <typename EncodeFn>
    bool write(std::uint32_t type, BACNET_PROPERTY_ID property, EncodeFn encode, std::uint8_t priority = 16,
               std::uint32_t index = BACNET_ARRAY_ALL, std::uint32_t instance = 1)
    {
        wp = BACNET_WRITE_PROPERTY_DATA{};
        wp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        wp.object_instance = instance;
        wp.object_property = property;
        wp.array_index = index;
        wp.priority = priority;
        wp.application_data_len = encode(wp.application_data);
        return Objects_Write_Property(&wp);
    }

    FakeClock clock;
    std::uint32_t transition_mask = 0;
    BACNET_READ_PROPERTY_DATA rp{};
    BACNET_WRITE_PROPERTY_DATA wp{};
    std::uint8_t reply[MAX_APDU]{};
};
