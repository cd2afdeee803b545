/*
 * Multi-state value objects as a thin binding to the shared multi-state family code. Every
 * function forwards to a CMMN_ or MS_IOV_ routine and passes the module's list head, MSV_Tail, so
 * all calls act on the same node list. Creation and free-all also pass this module's object type.
 * Set and UnSet both write through the priority-array setter; UnSet writes MS_IOV_EMPTY into the
 * slot.
 */
#include "objects/msv.h"

#include "objects/ms_iov_common.h"
#include "platform/module_state.h"

namespace {

// List head for every multi-state value node. Each accessor here passes its address, and
// QueueHead_Get returns it.
_a_value_object MSV_Tail{};

constexpr std::uint32_t kType = OBJECT_MULTI_STATE_VALUE;
// The lambda given to the module-state registration resets the list with CMMN_Reset for this type.
KLX_MODULE_STATE(MSV_Tail, "objects/msv", [] { CMMN_Reset(&MSV_Tail, kType); });

} // namespace

void MSV_Init() { CMMN_Init(&MSV_Tail); }
unsigned MSV_Count() { return CMMN_Count(&MSV_Tail); }
std::uint32_t MSV_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&MSV_Tail, index); }
bool MSV_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&MSV_Tail, instance); }
bool MSV_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&MSV_Tail, instance, name);
}
int MSV_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return MS_IOV_Read_Property(&MSV_Tail, data); }
bool MSV_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return MS_IOV_Write_Property(&MSV_Tail, data); }
void MSV_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    MS_IOV_Property_Lists(&MSV_Tail, instance, required, optional, proprietary);
}

_a_value_object* MSV_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return MS_IOV_Create(&MSV_Tail, name_address, kType, instance, mode);
}
// Expects a _ms_iov_object_t record; the cast is not checked.
bool MSV_Compile(void* record) { return CompileBacnet_MS_IOV_Object(static_cast<_ms_iov_object_t*>(record)); }
const char* MSV_Name_Read(std::uint32_t instance)
{
    // Gives the lookup the family's event-state setter and returns the name's text, or null when
    // there is no name.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&MSV_Tail, instance, MS_IOV_EventState_Set);
    return name ? name->value : nullptr;
}
void MSV_FreeAll() { x_FreeAll(&MSV_Tail, kType); }
_a_value_object* MSV_QueueHead_Get() { return &MSV_Tail; }

std::uint32_t MSV_PresentValue_Get(std::uint32_t instance) { return MS_IOV_PresentValue_Get(&MSV_Tail, instance); }
bool MSV_PresentValue_Set(std::uint32_t instance, std::uint32_t value, std::uint8_t slot)
{
    return MS_IOV_PriorityArray_Set(&MSV_Tail, instance, slot, value);
}
bool MSV_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot)
{
    // Emptying a slot is a write of the family's empty marker through the regular setter.
    return MS_IOV_PriorityArray_Set(&MSV_Tail, instance, slot, MS_IOV_EMPTY);
}
bool MSV_actuatePresentValue(std::uint32_t instance, std::uint32_t value, bool flag)
{
    return MS_IOV_actuatePresentValue(&MSV_Tail, instance, value, flag);
}
bool MSV_PresentValue_Write(std::uint32_t instance, std::uint32_t value, std::uint8_t slot)
{
    return MS_IOV_PresentValue_Write(&MSV_Tail, instance, value, slot);
}

void MSV_Do_Init(_a_value_object* node) { MS_IOV_Do_Init(&MSV_Tail, node); }
void MSV_Do_Run(_a_value_object* node) { MS_IOV_Do_Run(&MSV_Tail, node); }

int MSV_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    // Delegates to the family's bound Ack_Function with this module's list.
    return MS_IOV_Bound::Ack_Function(&MSV_Tail, ack, status);
}
