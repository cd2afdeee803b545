#pragma once

// Read-Property-Multiple: the server handler, the client encoder/decoder
// used by the command-line client, and the requests import objects send.

#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacreq.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;
struct BACNET_CONFIRMED_SERVICE_ACK_DATA;

// One property reference of a request.
struct BACNET_RPM_PROPERTY_REF {
    BACNET_PROPERTY_ID property;
    std::uint32_t array_index;   // BACNET_ARRAY_ALL when absent
};

// Client: a whole Confirmed-Request with one object and its property references.
[[nodiscard]] int rpm_encode_apdu_one_object(std::uint8_t* apdu, unsigned apdu_size, std::uint8_t invoke_id,
                               BACNET_OBJECT_TYPE object_type, std::uint32_t instance,
                               const BACNET_RPM_PROPERTY_REF* refs, unsigned ref_count);

// Client: a whole Confirmed-Request reading refs (count of them), the
// neighbouring references of one object under one object identifier.
// Length, -1 when it does not fit in apdu_size.
[[nodiscard]] int rpm_encode_apdu(std::uint8_t* apdu, unsigned apdu_size, std::uint8_t invoke_id,
                                  const BACNET_READ_ACCESS_REF* refs, unsigned count);

// Sends that request to a device through its address binding (a Who-Is when
// it is not bound yet) as a transaction. The invoke ID, 0 when nothing was sent.
std::uint8_t Send_Read_Property_Multiple_Request(std::uint32_t device_id, const BACNET_READ_ACCESS_REF* refs,
                                                 unsigned count);

// One result element of an RPM ACK as the client walks it.
struct BACNET_RPM_ACK_ELEMENT {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID property;
    std::uint32_t array_index;
    bool is_error;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
    const std::uint8_t* value;   // the encoded value(s), inside the ACK
    unsigned value_len;
};
// Walks an RPM ACK's service data (past the service choice) and calls fn for
// each result. Number of results, -1 when malformed.
using rpm_ack_element_function = void (*)(const BACNET_RPM_ACK_ELEMENT* element, void* context);
[[nodiscard]] int rpm_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, rpm_ack_element_function fn,
                                   void* context);

void handler_read_property_multiple(std::uint8_t* service_request, std::uint16_t service_len,
                                    BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data);
// The ACK of a request sent above: each result to the import objects waiting on it.
void handler_read_property_multiple_ack_callback(std::uint8_t* service_request, std::uint16_t service_len,
                                                 BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_ACK_DATA* service_data);
