/*
 * Binary value objects as a thin family: each entry point forwards to the shared binary helpers or
 * the common list helpers, passing the one list head BV_Tail and the binary-value type code. The
 * head is the anchor the helpers walk and is also what BV_QueueHead_Get hands back, so instances
 * that are created, counted, read, written and run by the task passes all live on it. The module
 * state hook resets the list by freeing every node of the type and re-initialising the head.
 */
#include "objects/bv.h"

#include "objects/b_iov_common.h"
#include "platform/module_state.h"

namespace {

// Anchor of the instance list; CMMN_Init clears its own pNext and Id, and the instance nodes hang
// off it.
_a_value_object BV_Tail{};

constexpr std::uint32_t kType = OBJECT_BINARY_VALUE;
KLX_MODULE_STATE(BV_Tail, "objects/bv", [] { CMMN_Reset(&BV_Tail, kType); });

} // namespace

void BV_Init() { CMMN_Init(&BV_Tail); }
unsigned BV_Count() { return CMMN_Count(&BV_Tail); }
std::uint32_t BV_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&BV_Tail, index); }
bool BV_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&BV_Tail, instance); }
bool BV_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&BV_Tail, instance, name);
}
int BV_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return B_IOV_Read_Property(&BV_Tail, data); }
bool BV_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return B_IOV_Write_Property(&BV_Tail, data); }
void BV_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    B_IOV_Property_Lists(&BV_Tail, instance, required, optional, proprietary);
}

_a_value_object* BV_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return B_IOV_Create(&BV_Tail, name_address, kType, instance, mode);
}
bool BV_Compile(void* record) { return CompileBacnet_B_IOV_Object(static_cast<_b_iov_object_t*>(record)); }
const char* BV_Name_Read(std::uint32_t instance)
{
    // B_IOV_EventState_Set is the reporter, so a name that cannot be read is reported against the
    // instance's record; an unknown instance gives null instead.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&BV_Tail, instance, B_IOV_EventState_Set);
    return name ? name->value : nullptr;
}
void BV_FreeAll() { x_FreeAll(&BV_Tail, kType); }
_a_value_object* BV_QueueHead_Get() { return &BV_Tail; }

std::uint8_t BV_PresentValue_Get(std::uint32_t instance) { return B_IOV_PresentValue_Get(&BV_Tail, instance); }
bool BV_PresentValue_Set(std::uint32_t instance, std::uint8_t value, std::uint8_t slot)
{
    return B_IOV_PriorityArray_Set(&BV_Tail, instance, slot, value);
}
bool BV_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot)
{
    // Relinquishing writes the B_IOV_EMPTY marker into the same slot, so the slot rules of the set
    // path hold here as well.
    return B_IOV_PriorityArray_Set(&BV_Tail, instance, slot, B_IOV_EMPTY);
}
bool BV_actuatePresentValue(std::uint32_t instance, std::uint8_t value, bool flag)
{
    return B_IOV_actuatePresentValue(&BV_Tail, instance, value, flag);
}
bool BV_PresentValue_Write(std::uint32_t instance, std::uint8_t value, std::uint8_t slot)
{
    return B_IOV_PresentValue_Write(&BV_Tail, instance, value, slot);
}

void BV_Do_Init(_a_value_object* node) { B_IOV_Do_Init(&BV_Tail, node); }
void BV_Do_Run(_a_value_object* node) { B_IOV_Do_Run(&BV_Tail, node); }

int BV_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    return B_IOV_Bound::Ack_Function(&BV_Tail, ack, status);
}
