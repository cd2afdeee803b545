/*
 * Binary input family: one static sentinel node heads the list of its objects, and each function
 * forwards to the shared CMMN_ or B_IOV_ helpers with that head and the binary input type.
 * Lookups, property access, creation, task passes and alarm acknowledgement therefore all act on
 * this single list, while names and instances sit in the object registry that creation and FreeAll
 * keep in step.
 */
#include "objects/bi.h"

#include "objects/b_iov_common.h"
#include "platform/module_state.h"

namespace {

// The sentinel's pNext is the first binary input; its other fields are unused.
_a_value_object BI_Tail{};

constexpr std::uint32_t kType = OBJECT_BINARY_INPUT;
// On module-state reset the list is handed to CMMN_Reset together with this family's type.
KLX_MODULE_STATE(BI_Tail, "objects/bi", [] { CMMN_Reset(&BI_Tail, kType); });

} // namespace

void BI_Init() { CMMN_Init(&BI_Tail); }
unsigned BI_Count() { return CMMN_Count(&BI_Tail); }
std::uint32_t BI_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&BI_Tail, index); }
bool BI_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&BI_Tail, instance); }
bool BI_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&BI_Tail, instance, name);
}
int BI_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return B_IOV_Read_Property(&BI_Tail, data); }
bool BI_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return B_IOV_Write_Property(&BI_Tail, data); }
void BI_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    B_IOV_Property_Lists(&BI_Tail, instance, required, optional, proprietary);
}

_a_value_object* BI_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return B_IOV_Create(&BI_Tail, name_address, kType, instance, mode);
}
// The register interface passes the type record untyped; it is read as a binary family record.
bool BI_Compile(void* record) { return CompileBacnet_B_IOV_Object(static_cast<_b_iov_object_t*>(record)); }
const char* BI_Name_Read(std::uint32_t instance)
{
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&BI_Tail, instance, B_IOV_EventState_Set);
    // Null when the helper finds no name for the instance.
    return name ? name->value : nullptr;
}
// Frees every node with its type record and releases every name-table entry of the binary input
// type.
void BI_FreeAll() { x_FreeAll(&BI_Tail, kType); }
_a_value_object* BI_QueueHead_Get() { return &BI_Tail; }

std::uint8_t BI_PresentValue_Get(std::uint32_t instance) { return B_IOV_PresentValue_Get(&BI_Tail, instance); }
bool BI_PresentValue_Set(std::uint32_t instance, std::uint8_t value, std::uint8_t slot)
{
    // The helper takes the slot before the value, the reverse of this function's parameter order.
    return B_IOV_PriorityArray_Set(&BI_Tail, instance, slot, value);
}
bool BI_actuatePresentValue(std::uint32_t instance, std::uint8_t value, bool flag)
{
    return B_IOV_actuatePresentValue(&BI_Tail, instance, value, flag);
}
bool BI_PresentValue_Write(std::uint32_t instance, std::uint8_t value, std::uint8_t slot)
{
    return B_IOV_PresentValue_Write(&BI_Tail, instance, value, slot);
}

void BI_Do_Init(_a_value_object* node) { B_IOV_Do_Init(&BI_Tail, node); }
void BI_Do_Run(_a_value_object* node) { B_IOV_Do_Run(&BI_Tail, node); }

int BI_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    return B_IOV_Bound::Ack_Function(&BI_Tail, ack, status);
}
