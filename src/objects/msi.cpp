/*
 * Multi-state input object module: it keeps one list head and forwards each public MSI_ call to
 * the shared common or multi-state routine, passing that head and, where needed, the type
 * OBJECT_MULTI_STATE_INPUT. All per-object state lives in the nodes hanging off the head, so this
 * file holds no data of its own beyond it.
 */
#include "objects/msi.h"

#include "objects/ms_iov_common.h"
#include "platform/module_state.h"

namespace {

// List head for this type's nodes; passing its address keeps the shared code on the multi-state
// input list only.
_a_value_object MSI_Tail{};

constexpr std::uint32_t kType = OBJECT_MULTI_STATE_INPUT;
// The lambda resets the head as a list of kType nodes.
KLX_MODULE_STATE(MSI_Tail, "objects/msi", [] { CMMN_Reset(&MSI_Tail, kType); });

} // namespace

void MSI_Init() { CMMN_Init(&MSI_Tail); }
unsigned MSI_Count() { return CMMN_Count(&MSI_Tail); }
std::uint32_t MSI_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&MSI_Tail, index); }
bool MSI_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&MSI_Tail, instance); }
bool MSI_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&MSI_Tail, instance, name);
}
int MSI_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return MS_IOV_Read_Property(&MSI_Tail, data); }
bool MSI_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return MS_IOV_Write_Property(&MSI_Tail, data); }
void MSI_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    MS_IOV_Property_Lists(&MSI_Tail, instance, required, optional, proprietary);
}

_a_value_object* MSI_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return MS_IOV_Create(&MSI_Tail, name_address, kType, instance, mode);
}
bool MSI_Compile(void* record) { return CompileBacnet_MS_IOV_Object(static_cast<_ms_iov_object_t*>(record)); }
const char* MSI_Name_Read(std::uint32_t instance)
{
    // MS_IOV_EventState_Set is handed in as the fault reporter; when no name comes back the result
    // is null.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&MSI_Tail, instance, MS_IOV_EventState_Set);
    return name ? name->value : nullptr;
}
void MSI_FreeAll() { x_FreeAll(&MSI_Tail, kType); }
_a_value_object* MSI_QueueHead_Get() { return &MSI_Tail; }

std::uint32_t MSI_PresentValue_Get(std::uint32_t instance) { return MS_IOV_PresentValue_Get(&MSI_Tail, instance); }
bool MSI_PresentValue_Set(std::uint32_t instance, std::uint32_t value, std::uint8_t slot)
{
    // The shared setter takes the slot before the value, the reverse of this function's own order.
    return MS_IOV_PriorityArray_Set(&MSI_Tail, instance, slot, value);
}
bool MSI_actuatePresentValue(std::uint32_t instance, std::uint32_t value, bool flag)
{
    return MS_IOV_actuatePresentValue(&MSI_Tail, instance, value, flag);
}
bool MSI_PresentValue_Write(std::uint32_t instance, std::uint32_t value, std::uint8_t slot)
{
    return MS_IOV_PresentValue_Write(&MSI_Tail, instance, value, slot);
}

void MSI_Do_Init(_a_value_object* node) { MS_IOV_Do_Init(&MSI_Tail, node); }
void MSI_Do_Run(_a_value_object* node) { MS_IOV_Do_Run(&MSI_Tail, node); }

int MSI_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    // Alarm acknowledgement runs through the family-bound template on this type's list.
    return MS_IOV_Bound::Ack_Function(&MSI_Tail, ack, status);
}
