#pragma once

// Import/export objects (internal type 132, not in the object list): share one
// value of the control program with an object of another BACnet device known
// only by name. Who-Has finds it; an import object then reads its present
// value periodically, an export object writes (or relinquishes) it at a
// priority. The program sees the value through bacnet_property_do_action.
// With extensions.building_controller the reads due from one device in a pass
// go out as one Read-Property-Multiple (Read-Property for a device that
// refuses it).

#include <array>
#include <cstdint>

#include "codec/any_value.h"
#include "codec/bac_codec.h"
#include "net/bacnet_address.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

inline constexpr std::uint32_t IMP_EXP_REFRESH_IMPORT_MS = 600000;
inline constexpr std::uint32_t IMP_EXP_REFRESH_EXPORT_MS = 1;

struct BACNET_PROPERTY_ACCESS {
    std::uint32_t number;      // property identifier
    std::uint32_t dataType;    // application tag expected
};

struct _imp_exp_object_t {
    s_any_number presentValue;
    std::uint32_t pTicketToBeAccessed;
    std::uint32_t pForeignObjectName;
    std::uint32_t pForeignDeviceIDMin;
    std::uint32_t pForeignDeviceIDMax;
    std::uint32_t pAccessPollingTimeMs;
    std::uint32_t pAccessTimeoutMs;
    std::uint32_t pRepeatTimesAfterAccessTimeout;
    std::uint32_t pReadOrWriteAccess;        // false import, true export
    std::uint32_t pWriteAccessPriority;
    std::uint32_t pEnableImportExport;
    std::uint32_t pSetWriteValue;
    std::uint32_t pOUTError;
    std::uint32_t phase;
    std::uint64_t accessPollingTimer;        // millisecond ticks
    std::uint64_t accessTimeoutTimer;
    std::uint64_t whohasRefreshTimer;
    std::uint32_t repeatTimesAfterAccessTimeoutCounter;
    char lastForeignObjectName[128];
    std::int32_t lastForeignDeviceIDMin;
    std::int32_t lastForeignDeviceIDMax;
    BACNET_OBJECT_ID ext_device;
    BACNET_OBJECT_ID ext_object;
    BACNET_PROPERTY_ACCESS propertyToAccess;
    std::uint32_t invoke_id;
    bool communicationError;
    bool rpmDue;                             // read due, waiting for the pass's Read-Property-Multiple
    bool rpmShared;                          // invoke_id is a Read-Property-Multiple other objects may share
    bool unsetPending;
    bool unsetDone;
    std::uint8_t actual_state;
    std::uint8_t actual_event;
};

struct BACnet_I_Have_Data {
    BACNET_OBJECT_ID device_id;
    BACNET_OBJECT_ID object_id;
    BACNET_CHARACTER_STRING object_name;
};

// States of imp_exp_FSM (phase).
enum imp_exp_phase : std::uint32_t {
    IMP_EXP_RESET = 0,
    IMP_EXP_DISCOVER = 1,
    IMP_EXP_WAIT_IHAVE = 2,
    IMP_EXP_READ = 3,
    IMP_EXP_WRITE = 4,
    IMP_EXP_WAIT_READ_ACK = 5,
    IMP_EXP_WAIT_WRITE_ACK = 6,
    IMP_EXP_IDLE = 7,
};

void IMP_EXP_Init();
_a_value_object* IMP_EXP_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool IMP_EXP_Compile(void* record);
// Binds the record's fields to the description registers; false only for a null record.
bool CompileBacnet_IMP_EXP_Object(_imp_exp_object_t* record);
const char* IMP_EXP_Name_Read(std::uint32_t instance);
void IMP_EXP_FreeAll();
_a_value_object* IMP_EXP_QueueHead_Get();
// The record's presentValue; false for an unknown instance.
bool IMP_EXP_PresentValue_Read(std::uint32_t instance, s_any_number* value);
_imp_exp_object_t* IMP_EXP_Record(std::uint32_t instance);

void IMP_EXP_Do_Init(_a_value_object* node);
void IMP_EXP_Do_Run(_a_value_object* node);

// Answers to the requests above, handed in by the service handlers.
void verifyReceivedDataFromIHave(const BACnet_I_Have_Data* data);
// value: the application-encoded value of the acknowledgement.
void verifyReceivedDataFromReadAck(std::uint8_t invoke_id, const BACNET_OBJECT_ID* object, std::uint32_t property,
                                   const std::uint8_t* value, int value_len);
void verifyReceivedDataFromWriteAck(std::uint8_t invoke_id);
// One result of a Read-Property-Multiple ACK (value: the encoded value, or
// the error class and code when is_error), then the end of that ACK: an
// object it did not answer has failed.
void verifyReceivedDataFromReadMultipleElement(std::uint8_t invoke_id, const BACNET_OBJECT_ID* object,
                                               std::uint32_t property, bool is_error, const std::uint8_t* value,
                                               int value_len);
void verifyReceivedDataFromReadMultipleEnd(std::uint8_t invoke_id);
// An Error, Reject or Abort (refused: the latter two) ended request invoke_id.
// A refused Read-Property-Multiple makes its device one read property by
// property from then on. true when it was a request of these objects.
bool IMP_EXP_Request_Failed(std::uint8_t invoke_id, bool refused);
