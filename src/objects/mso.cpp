/*
 * Multi-state output objects as a thin binding to the shared multi-state family code. Every
 * function forwards to a CMMN_ or MS_IOV_ routine and passes the module's list head, MSO_Tail, so
 * all calls work on the same list of nodes. Creation and free-all also pass this module's object
 * type. Set and UnSet both go through the priority-array writer, and UnSet writes MS_IOV_EMPTY
 * into the slot.
 */
#include "objects/mso.h"

#include "objects/ms_iov_common.h"
#include "platform/module_state.h"

namespace {

// List head for every multi-state output node. Each accessor here passes its address, and
// QueueHead_Get hands it out.
_a_value_object MSO_Tail{};

constexpr std::uint32_t kType = OBJECT_MULTI_STATE_OUTPUT;
// The registered lambda resets the list through CMMN_Reset with this module's type.
KLX_MODULE_STATE(MSO_Tail, "objects/mso", [] { CMMN_Reset(&MSO_Tail, kType); });

} // namespace

void MSO_Init() { CMMN_Init(&MSO_Tail); }
unsigned MSO_Count() { return CMMN_Count(&MSO_Tail); }
std::uint32_t MSO_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&MSO_Tail, index); }
bool MSO_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&MSO_Tail, instance); }
bool MSO_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&MSO_Tail, instance, name);
}
int MSO_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return MS_IOV_Read_Property(&MSO_Tail, data); }
bool MSO_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return MS_IOV_Write_Property(&MSO_Tail, data); }
void MSO_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    MS_IOV_Property_Lists(&MSO_Tail, instance, required, optional, proprietary);
}

_a_value_object* MSO_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return MS_IOV_Create(&MSO_Tail, name_address, kType, instance, mode);
}
// The caller must pass a _ms_iov_object_t record; the cast is unchecked.
bool MSO_Compile(void* record) { return CompileBacnet_MS_IOV_Object(static_cast<_ms_iov_object_t*>(record)); }
const char* MSO_Name_Read(std::uint32_t instance)
{
    // Passes the family's event-state setter to the lookup and yields the name's text, or null
    // when no name is found.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&MSO_Tail, instance, MS_IOV_EventState_Set);
    return name ? name->value : nullptr;
}
void MSO_FreeAll() { x_FreeAll(&MSO_Tail, kType); }
_a_value_object* MSO_QueueHead_Get() { return &MSO_Tail; }

std::uint32_t MSO_PresentValue_Get(std::uint32_t instance) { return MS_IOV_PresentValue_Get(&MSO_Tail, instance); }
bool MSO_PresentValue_Set(std::uint32_t instance, std::uint32_t value, std::uint8_t slot)
{
    return MS_IOV_PriorityArray_Set(&MSO_Tail, instance, slot, value);
}
bool MSO_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot)
{
    // Empties a slot by writing the family's empty marker through the same path as a normal write.
    return MS_IOV_PriorityArray_Set(&MSO_Tail, instance, slot, MS_IOV_EMPTY);
}
bool MSO_actuatePresentValue(std::uint32_t instance, std::uint32_t value, bool flag)
{
    return MS_IOV_actuatePresentValue(&MSO_Tail, instance, value, flag);
}
bool MSO_PresentValue_Write(std::uint32_t instance, std::uint32_t value, std::uint8_t slot)
{
    return MS_IOV_PresentValue_Write(&MSO_Tail, instance, value, slot);
}

void MSO_Do_Init(_a_value_object* node) { MS_IOV_Do_Init(&MSO_Tail, node); }
void MSO_Do_Run(_a_value_object* node) { MS_IOV_Do_Run(&MSO_Tail, node); }

int MSO_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    // Uses the family's bound Ack_Function with this module's list.
    return MS_IOV_Bound::Ack_Function(&MSO_Tail, ack, status);
}
