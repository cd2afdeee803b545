#pragma once

// Notification class objects (type 15): recipients, priorities and
// acknowledgement rules of the event notifications of the objects that name
// them. The recipient list lives in program memory as text (objects/ncp.h);
// each class owns the queue of its pending notifications (objects/nc.h).

#include <array>
#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "codec/bacreq.h"
#include "objects/bacnet_objects.h"
#include "objects/nc_queue.h"

struct BACNET_LIST_ELEMENT_DATA;

enum nc_events : std::uint8_t {
    nc_event_none = 0,
    nc_event_rwOk = 1,
    nc_event_rwError = 2,
    nc_event_high_limit = 3,
    nc_event_low_limit = 4,
    nc_event_inwindow = 5,
    nc_event_rw_fatal = 6,
    nc_event_disable = 7,
    nc_event_enable = 8,
    nc_event_last = 9,
};

// Pointer fields are binding addresses connected by the register interface.
struct _an_nc_object {
    std::uint32_t pDescription;
    std::uint32_t pRecipient;
    std::uint32_t pNotif_Class;
    std::array<std::uint32_t, 3> pPriority;   // to-offnormal, to-fault, to-normal (u8)
    std::uint32_t pAckRequired;               // u8: bit 0 to-offnormal, 1 to-fault, 2 to-normal
    std::array<std::uint32_t, 2> pParUint;    // retry interval ms (519), maximum retries (520)
    std::uint32_t pParSend;                   // send filter (521)
    std::uint32_t pQILEvent;                  // not connected
    std::uint8_t actual_state;
    std::uint8_t actual_event;
    unsigned long timer;
    _nc_queue msgQueue;
    std::uint8_t phase;
    void (*init)(_a_value_object* node);
    void (*run)(_a_value_object* node);
};

// Object-type table row.
void Notif_Class_Init();
unsigned Notif_Class_Count();
std::uint32_t Notif_Class_Index_To_Instance(unsigned index);
bool Notif_Class_Valid_Instance(std::uint32_t instance);
bool Notif_Class_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int Notif_Class_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool Notif_Class_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void Notif_Class_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                const int** proprietary);
// Add/Remove-List-Element on recipient-list: 1 done, -1 with the error set.
int Notif_Class_Add_List_Element(BACNET_LIST_ELEMENT_DATA* data);
int Notif_Class_Remove_List_Element(BACNET_LIST_ELEMENT_DATA* data);

// The same list services without the request record (the adapters above call
// them). first_failed is not touched on success.
struct NC_LIST_ELEMENT_REQUEST {
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    std::uint32_t array_index;
    const std::uint8_t* application_data;
    int application_data_len;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
    std::uint32_t first_failed_element_number;
};
int Notif_Class_Add_List_Element_Request(NC_LIST_ELEMENT_REQUEST* request);
int Notif_Class_Remove_List_Element_Request(NC_LIST_ELEMENT_REQUEST* request);

// Creation by the register interface; the node or null (name unreadable or
// already used by another notification class, no memory).
_a_value_object* Notif_Class_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool Notif_Class_Compile(void* record);
// Binds the record's fields to the description registers; false only for a null record.
bool CompileBacnet_NC_Object(_an_nc_object* record);
const char* Notif_Class_Name_Read(std::uint32_t instance);
void Notif_Class_FreeAll();
_a_value_object* GetNotifClassQUeueHead();

// BACnet task passes: call the record's init / run.
void Notif_Class_Do_Init(_a_value_object* node);
void Notif_Class_Do_Run(_a_value_object* node);
void Notif_Class_RT_Init(_a_value_object* node);
// Drains the queue: one attempt per pending message and destination.
void Notif_Class_RT_Run(_a_value_object* node);

// Accessors by instance. Failed memory accesses record nc_event_rwError.
const char* Notif_Class_Name(std::uint32_t instance);
const char* Notif_Class_Description(std::uint32_t instance);
bool Notif_Class_Description_Set(std::uint32_t instance, const char* text);
std::uint32_t Notif_Class_Number(std::uint32_t instance);
std::uint8_t Notif_Class_Priority(std::uint32_t instance, unsigned i);   // 0 for i > 2
bool Notif_Class_Priority_Set(std::uint32_t instance, unsigned i, std::uint8_t value);
bool Notif_Class_Ack_Required(std::uint32_t instance, unsigned i);        // bit i of the byte
bool Notif_Class_Ack_Required_Set(std::uint32_t instance, std::uint8_t byte);
std::uint32_t Notif_Class_ParUint(std::uint32_t instance, unsigned i);   // i 0 or 1
bool Notif_Class_ParUint_Set(std::uint32_t instance, unsigned i, std::uint32_t value);
std::uint32_t Notif_Class_ParSend(std::uint32_t instance);
bool Notif_Class_ParSend_Set(std::uint32_t instance, std::uint32_t value);
std::uint64_t Notif_Class_Mode(std::uint32_t instance);
// Recipient text into text (NCP_TEXT_MAX + 1 bytes); an empty list reads as "".
// false when the object, its recipient binding or the read fails.
bool Notif_Class_Recipient_Get(std::uint32_t instance, char* text);
// Stores a recipient text (beside the program's text when the site store is on,
// objects/nc_recipients.h); false when it does not fit or the write fails.
bool Notif_Class_Recipient_Set(std::uint32_t instance, const char* text);
