/*
 * Gives the analog-input object type a single list, AI_Tail, and passes it as the list head to the
 * shared CMMN_ and A_IOV_ routines, so the nodes for every instance live in that one list. The
 * module-state hook empties the list through CMMN_Reset with the analog-input type, and AI_Create
 * gives new nodes the same type. AI_Compile is the one entry point that ignores the list: it works
 * on the record it is given.
 */
#include "objects/ai.h"

#include "objects/a_iov_common.h"
#include "platform/module_state.h"

namespace {

// List head handed to each shared call below and returned by AI_QueueHead_Get; its nodes are the
// analog-input instances.
_a_value_object AI_Tail{};

constexpr std::uint32_t kType = OBJECT_ANALOG_INPUT;
// On module reset the list is emptied through CMMN_Reset with kType rather than being assigned a
// fresh object.
KLX_MODULE_STATE(AI_Tail, "objects/ai", [] { CMMN_Reset(&AI_Tail, kType); });

} // namespace

void AI_Init() { CMMN_Init(&AI_Tail); }
unsigned AI_Count() { return CMMN_Count(&AI_Tail); }
std::uint32_t AI_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&AI_Tail, index); }
bool AI_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&AI_Tail, instance); }
bool AI_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&AI_Tail, instance, name);
}
int AI_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return A_IOV_Read_Property(&AI_Tail, data); }
bool AI_Write_Property(BACNET_WRITE_PROPERTY_DATA* data) { return A_IOV_Write_Property(&AI_Tail, data); }
void AI_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary)
{
    A_IOV_Property_Lists(&AI_Tail, instance, required, optional, proprietary);
}

_a_value_object* AI_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    return A_IOV_Create(&AI_Tail, name_address, kType, instance, mode);
}
// No list head is involved: the record is cast to the analog-family layout, so it must be a record
// of that family.
bool AI_Compile(void* record) { return CompileBacnet_A_IOV_Object(static_cast<_a_iov_object_t*>(record)); }
const char* AI_Name_Read(std::uint32_t instance)
{
    // A_IOV_EventState_Set is handed to the name lookup as its error reporter; a null string gives
    // a null return.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&AI_Tail, instance, A_IOV_EventState_Set);
    return name ? name->value : nullptr;
}
void AI_FreeAll() { x_FreeAll(&AI_Tail, kType); }
_a_value_object* AI_QueueHead_Get() { return &AI_Tail; }

float AI_PresentValue_Get(std::uint32_t instance) { return A_IOV_PresentValue_Get(&AI_Tail, instance); }
bool AI_PresentValue_Set(std::uint32_t instance, float value, std::uint8_t slot)
{
    // The slot comes before the value here, which is the reverse of the order in
    // AI_PresentValue_Set's own parameters.
    return A_IOV_PriorityArray_Set(&AI_Tail, instance, slot, value);
}
bool AI_actuatePresentValue(std::uint32_t instance, float value, bool flag)
{
    return A_IOV_actuatePresentValue(&AI_Tail, instance, value, flag);
}
bool AI_PresentValue_Write(std::uint32_t instance, float value, std::uint8_t slot)
{
    return A_IOV_PresentValue_Write(&AI_Tail, instance, value, slot);
}

void AI_Do_Init(_a_value_object* node) { A_IOV_Do_Init(&AI_Tail, node); }
void AI_Do_Run(_a_value_object* node) { A_IOV_Do_Run(&AI_Tail, node); }

int AI_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    return A_IOV_Ack_Function(&AI_Tail, ack, status);
}
