/*
 * Gives the analog-value object type a single list, AV_Tail, and passes it as the list head to the
 * shared CMMN_ and A_IOV_ routines, so the nodes for every instance live in that one list. The
 * module-state hook empties the list through CMMN_Reset with the analog-value type, and AV_Create
 * gives new nodes the same type. Setting and emptying a priority slot both go through
 * A_IOV_PriorityArray_Set, which checks the slot either way.
 */
#include "objects/av.h"

#include "objects/a_iov_common.h"
#include "platform/module_state.h"

namespace {

// List head handed to each shared call below and returned by AV_QueueHead_Get; its nodes are the
// analog-value instances.
_a_value_object AV_Tail{};

constexpr std::uint32_t kType = OBJECT_ANALOG_VALUE;
// On module reset the list is emptied through CMMN_Reset with kType rather than being assigned a
// fresh object.
KLX_MODULE_STATE(AV_Tail, "objects/av", [] { CMMN_Reset(&AV_Tail, kType); });

} // namespace

void AV_Init() { CMMN_Init(&AV_Tail); }
unsigned AV_Count() { return CMMN_Count(&AV_Tail); }
std::uint32_t AV_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&AV_Tail, index); }
bool AV_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&AV_Tail, instance); }
bool AV_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&AV_Tail, instance, name);
}
int AV_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return A_IOV_Read_Property(&AV_Tail, data); }
bool AV_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return A_IOV_Write_Property(&AV_Tail, data); }
void AV_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    A_IOV_Property_Lists(&AV_Tail, instance, required, optional, proprietary);
}

_a_value_object* AV_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return A_IOV_Create(&AV_Tail, name_address, kType, instance, mode);
}
// No list head is involved: the record is cast to the analog-family layout, so it must be a record
// of that family.
bool AV_Compile(void* record) { return CompileBacnet_A_IOV_Object(static_cast<_a_iov_object_t*>(record)); }
const char* AV_Name_Read(std::uint32_t instance)
{
    // A_IOV_EventState_Set is handed to the name lookup as its error reporter; a null string gives
    // a null return.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&AV_Tail, instance, A_IOV_EventState_Set);
    return name ? name->value : nullptr;
}
void AV_FreeAll() { x_FreeAll(&AV_Tail, kType); }
_a_value_object* AV_QueueHead_Get() { return &AV_Tail; }

float AV_PresentValue_Get(std::uint32_t instance) { return A_IOV_PresentValue_Get(&AV_Tail, instance); }
bool AV_PresentValue_Set(std::uint32_t instance, float value, std::uint8_t slot)
{
    // The slot comes before the value here, which is the reverse of the order in
    // AV_PresentValue_Set's own parameters.
    return A_IOV_PriorityArray_Set(&AV_Tail, instance, slot, value);
}
bool AV_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot)
{
    // Emptying a slot is a normal slot write of the value from toNaNNull, so the slot range is
    // checked the same way as in AV_PresentValue_Set.
    return A_IOV_PriorityArray_Set(&AV_Tail, instance, slot, toNaNNull());
}
bool AV_actuatePresentValue(std::uint32_t instance, float value, bool flag)
{
    return A_IOV_actuatePresentValue(&AV_Tail, instance, value, flag);
}
bool AV_PresentValue_Write(std::uint32_t instance, float value, std::uint8_t slot)
{
    return A_IOV_PresentValue_Write(&AV_Tail, instance, value, slot);
}

void AV_Do_Init(_a_value_object* node) { A_IOV_Do_Init(&AV_Tail, node); }
void AV_Do_Run(_a_value_object* node) { A_IOV_Do_Run(&AV_Tail, node); }

int AV_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    return A_IOV_Ack_Function(&AV_Tail, ack, status);
}
