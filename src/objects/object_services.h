#pragma once

// What the objects ask of the application services above them: the address
// cache, the APDU settings, transactions and the client requests of
// notification classes and import/export objects. Runtime installs the real
// services at start-up; until then (and in tests of the objects alone) no
// address is known, nothing is sent and the APDU settings are those of the
// parameter record, read-only.

#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacreq.h"

struct BACNET_ADDRESS;
struct BACNET_COV_DATA;

struct OBJECT_SERVICES {
    void (*address_own_device_id_set)(std::uint32_t device_id);
    bool (*address_get_by_device)(std::uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* src);
    int (*address_list_encode)(std::uint8_t* apdu, unsigned apdu_size);

    bool (*apdu_service_supported)(int service_supported);
    std::uint16_t (*apdu_timeout)();
    std::uint8_t (*apdu_retries)();
    bool (*apdu_timeout_vs_apdu_retries_check)(std::uint16_t timeout);
    bool (*apdu_timeout_set)(std::uint16_t milliseconds);
    bool (*apdu_retries_set)(std::uint8_t retries);
    std::uint8_t* (*apdu_transmit_buffer)();

    void (*tsm_free_invoke_id)(std::uint8_t invoke_id);

    void (*Send_WhoIs)(std::int32_t low_limit, std::int32_t high_limit);
    void (*Send_WhoHas_Name)(std::int32_t low_limit, std::int32_t high_limit, const char* object_name);
    // Invoke ID used, 0 when nothing was sent.
    std::uint8_t (*Send_Read_Property_Request)(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                               std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                               std::uint32_t array_index);
    // Read-Property-Multiple of refs (count of them) of one device, as one request.
    std::uint8_t (*Send_Read_Property_Multiple_Request)(std::uint32_t device_id, const BACNET_READ_ACCESS_REF* refs,
                                                        unsigned count);
    std::uint8_t (*Send_Write_Property_Request)(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                                std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                                const BACNET_APPLICATION_DATA_VALUE* value, std::uint8_t priority,
                                                std::uint32_t array_index);
    // Bytes queued / invoke ID; 0 when nothing was sent.
    int (*Send_UEvent_Notify)(std::uint8_t* buffer, const BACNET_EVENT_NOTIFICATION_DATA* data,
                              BACNET_ADDRESS* dest);
    std::uint8_t (*Send_CEvent_Notify_My)(std::uint8_t* buffer, const BACNET_EVENT_NOTIFICATION_DATA* data,
                                          BACNET_ADDRESS* dest);
    // One COV notification (objects/cov.h): 1 left, 0 waits, -1 nothing more this pass.
    int (*Send_COV_Notify)(BACNET_ADDRESS* dest, bool confirmed, const BACNET_COV_DATA* data,
                           std::uint8_t* pending_invoke_id);
};

// services must stay valid while installed (a static table); every member is
// set. null restores the defaults.
void Object_Services_Set(const OBJECT_SERVICES* services);
// The table in use (the defaults when none is installed).
const OBJECT_SERVICES& Object_Services();
// The defaults, for a caller that replaces only some members.
const OBJECT_SERVICES& Object_Services_Defaults();
// How long a confirmed request may stay unanswered: the transaction's own
// retries, and a second more. After it the transaction has given up and its
// invoke ID may serve another request, so the requester only forgets it.
std::uint64_t Object_Services_Answer_Ms();
