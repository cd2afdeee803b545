/*
 * Binary output family: one static sentinel node heads the list of its objects, and each function
 * forwards to the shared CMMN_ or B_IOV_ helpers with that head and the binary output type.
 * Lookups, property access, creation, task passes and alarm acknowledgement therefore all act on
 * this single list; beyond the input family it can also release a priority slot.
 */
#include "objects/bo.h"

#include "objects/b_iov_common.h"
#include "platform/module_state.h"

namespace {

// The sentinel's pNext is the first binary output; its other fields are unused.
_a_value_object BO_Tail{};

constexpr std::uint32_t kType = OBJECT_BINARY_OUTPUT;
// On module-state reset the list is handed to CMMN_Reset together with this family's type.
KLX_MODULE_STATE(BO_Tail, "objects/bo", [] { CMMN_Reset(&BO_Tail, kType); });

} // namespace

void BO_Init() { CMMN_Init(&BO_Tail); }
unsigned BO_Count() { return CMMN_Count(&BO_Tail); }
std::uint32_t BO_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&BO_Tail, index); }
bool BO_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&BO_Tail, instance); }
bool BO_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&BO_Tail, instance, name);
}
int BO_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return B_IOV_Read_Property(&BO_Tail, data); }
bool BO_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return B_IOV_Write_Property(&BO_Tail, data); }
void BO_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    B_IOV_Property_Lists(&BO_Tail, instance, required, optional, proprietary);
}

_a_value_object* BO_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return B_IOV_Create(&BO_Tail, name_address, kType, instance, mode);
}
// The register interface passes the type record untyped; it is read as a binary family record.
bool BO_Compile(void* record) { return CompileBacnet_B_IOV_Object(static_cast<_b_iov_object_t*>(record)); }
const char* BO_Name_Read(std::uint32_t instance)
{
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&BO_Tail, instance, B_IOV_EventState_Set);
    // Null when the helper finds no name for the instance.
    return name ? name->value : nullptr;
}
// Frees every node with its type record and releases every name-table entry of the binary output
// type.
void BO_FreeAll() { x_FreeAll(&BO_Tail, kType); }
_a_value_object* BO_QueueHead_Get() { return &BO_Tail; }

std::uint8_t BO_PresentValue_Get(std::uint32_t instance) { return B_IOV_PresentValue_Get(&BO_Tail, instance); }
bool BO_PresentValue_Set(std::uint32_t instance, std::uint8_t value, std::uint8_t slot)
{
    // The helper takes the slot before the value, the reverse of this function's parameter order.
    return B_IOV_PriorityArray_Set(&BO_Tail, instance, slot, value);
}
bool BO_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot)
{
    // Releases a slot by writing the family's empty marker through the same setter, so slot checks
    // are shared with BO_PresentValue_Set.
    return B_IOV_PriorityArray_Set(&BO_Tail, instance, slot, B_IOV_EMPTY);
}
bool BO_actuatePresentValue(std::uint32_t instance, std::uint8_t value, bool flag)
{
    return B_IOV_actuatePresentValue(&BO_Tail, instance, value, flag);
}
bool BO_PresentValue_Write(std::uint32_t instance, std::uint8_t value, std::uint8_t slot)
{
    return B_IOV_PresentValue_Write(&BO_Tail, instance, value, slot);
}

void BO_Do_Init(_a_value_object* node) { B_IOV_Do_Init(&BO_Tail, node); }
void BO_Do_Run(_a_value_object* node) { B_IOV_Do_Run(&BO_Tail, node); }

int BO_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    return B_IOV_Bound::Ack_Function(&BO_Tail, ack, status);
}
