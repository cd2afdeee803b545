#pragma once

// Binary and multi-state objects with every property bound to its own
// program variable, a fake clock, and a recorder of the present-value writes
// with their write mode.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "binding/bacnet_memory_itfc.h"
#include "comm/bac_codec.h"
#include "comm/bacapp.h"
#include "objects/b_iov_common.h"
#include "objects/bi.h"
#include "objects/bo.h"
#include "objects/bv.h"
#include "objects/iov_common.h"
#include "objects/ms_iov_common.h"
#include "objects/msi.h"
#include "objects/mso.h"
#include "objects/msv.h"
#include "objects_fixture.h"
#include "support/fake_clock.h"

struct StateWrite {
    std::uint32_t value;
    std::uint8_t mode;
};

inline std::vector<StateWrite>& state_writes()
{
    static std::vector<StateWrite> writes;
    return writes;
}

// One type of either family: list head, create, do-init, do-run.
struct StateType {
    std::uint32_t type;
    _a_value_object* (*head)();
    _a_value_object* (*create)(std::uint32_t, std::uint32_t*, std::uint32_t*);
    void (*init)(_a_value_object*);
    void (*run)(_a_value_object*);
};

inline const StateType* state_type(std::uint32_t type)
{
    static const StateType types[] = {
        {OBJECT_BINARY_INPUT, BI_QueueHead_Get, BI_Create, BI_Do_Init, BI_Do_Run},
        {OBJECT_BINARY_OUTPUT, BO_QueueHead_Get, BO_Create, BO_Do_Init, BO_Do_Run},
        {OBJECT_BINARY_VALUE, BV_QueueHead_Get, BV_Create, BV_Do_Init, BV_Do_Run},
        {OBJECT_MULTI_STATE_INPUT, MSI_QueueHead_Get, MSI_Create, MSI_Do_Init, MSI_Do_Run},
        {OBJECT_MULTI_STATE_OUTPUT, MSO_QueueHead_Get, MSO_Create, MSO_Do_Init, MSO_Do_Run},
        {OBJECT_MULTI_STATE_VALUE, MSV_QueueHead_Get, MSV_Create, MSV_Do_Init, MSV_Do_Run},
    };
    for (const StateType& t : types)
        if (t.type == type)
            return &t;
    return nullptr;
}

class StateObjectsTest : public ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        for (auto init : {BI_Init, BO_Init, BV_Init, MSI_Init, MSO_Init, MSV_Init})
            init();
        state_writes().clear();
        IOV_Set_PresentValue_Writer([](std::uint32_t address, std::uint32_t value, std::uint8_t mode) {
            state_writes().push_back({value, mode});
            // Binary values are bytes, multi-state values words: the recorder writes what the family would.
            return pv_width()[address] == 1
                       ? bacnet_mem_itfc_writeUint8Val(address, static_cast<std::uint8_t>(value), mode)
                       : bacnet_mem_itfc_writeUint32Val(address, value, mode);
        });
    }
    void TearDown() override
    {
        IOV_Set_PresentValue_Writer(nullptr);
        for (auto free_all : {BI_FreeAll, BO_FreeAll, BV_FreeAll, MSI_FreeAll, MSO_FreeAll, MSV_FreeAll})
            free_all();
        ObjectsTest::TearDown();
    }

    // Creates an object (creation mode 2) with the fields every commandable record shares bound;
    // the values are `width` bytes wide.
    template <typename Record>
    Record* make_record(std::uint32_t type, std::uint32_t instance, std::uint32_t width)
    {
        std::uint32_t requested = instance;
        std::uint32_t mode = 2;
        const std::uint32_t name = put_string("OBJ_" + std::to_string(type) + "_" + std::to_string(instance));
        _a_value_object* node = state_type(type)->create(name, &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        node->obj_type = type;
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
        pv_width()[r->pPresentValue] = width;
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

    _b_iov_object_t* make_binary(std::uint32_t type, std::uint32_t instance = 1)
    {
        auto* r = make_record<_b_iov_object_t>(type, instance, 1);
        r->pPolarity = var(1);
        r->p_AlarmFeedback_Value = var(1);
        r->pActiveText = var(128);
        r->pInactiveText = var(128);
        return r;
    }

    // Multi-state object with `states` states and every text and alarm value bound.
    _ms_iov_object_t* make_multistate(std::uint32_t type, std::uint32_t states, std::uint32_t instance = 1)
    {
        auto* r = make_record<_ms_iov_object_t>(type, instance, 4);
        r->pNumberOfStates = var(4);
        IO_WriteMem4Bytes(r->pNumberOfStates, states);
        r->pFeedbackValue = var(4);
        for (auto& a : r->pStateText)
            a = var(128);
        for (auto& a : r->pAlarmValues)
            a = var(4);
        return r;
    }

    static _a_value_object* node_of(std::uint32_t type, std::uint32_t instance = 1)
    {
        return x_GetExistInstance(instance, state_type(type)->head());
    }
    static void run(std::uint32_t type, std::uint32_t instance = 1) { state_type(type)->run(node_of(type, instance)); }
    static void init(std::uint32_t type, std::uint32_t instance = 1)
    {
        state_type(type)->init(node_of(type, instance));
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
        _a_value_object* head = state_type(type)->head();
        return type == OBJECT_BINARY_INPUT || type == OBJECT_BINARY_OUTPUT || type == OBJECT_BINARY_VALUE
                   ? B_IOV_EventState_Get(head, instance)
                   : MS_IOV_EventState_Get(head, instance);
    }

    int read(std::uint32_t type, BACNET_PROPERTY_ID property, std::uint32_t index = BACNET_ARRAY_ALL,
             std::uint32_t instance = 1)
    {
        rp = BACNET_READ_PROPERTY_DATA{};
        rp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        rp.object_instance = instance;
        rp.object_property = property;
        rp.array_index = index;
        rp.application_data = reply;
        rp.application_data_len = MAX_APDU;
        return Objects_Read_Property(&rp);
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

    using Encode = int (*)(std::uint8_t*);
    bool write(std::uint32_t type, BACNET_PROPERTY_ID property, Encode encode, std::uint8_t priority = 16,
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

    static std::map<std::uint32_t, std::uint32_t>& pv_width()
    {
        static std::map<std::uint32_t, std::uint32_t> widths;
        return widths;
    }
    FakeClock clock;
    std::uint32_t transition_mask = 0;
    BACNET_READ_PROPERTY_DATA rp{};
    BACNET_WRITE_PROPERTY_DATA wp{};
    std::uint8_t reply[MAX_APDU]{};
};

// Encoders for the write tables.
template <std::uint32_t V>
int enumerated(std::uint8_t* p)
{
    return encode_application_enumerated(p, V);
}
template <std::uint32_t V>
int unsigned_value(std::uint8_t* p)
{
    return encode_application_unsigned(p, V);
}
inline int null_value(std::uint8_t* p) { return encode_application_null(p); }
inline int text_value(std::uint8_t* p)
{
    BACNET_CHARACTER_STRING s;
    characterstring_init_ansi(&s, "x");
    return encode_application_character_string(p, &s);
}
