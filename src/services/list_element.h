#pragma once

// Add-List-Element and Remove-List-Element: decoding, the handlers that hand
// the request to the object type's list function (object table), and the
// Change-List-Error reply with the first failed element.

#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacreq.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

// Request fields [0] object, [1] property, [2] optional index, [3] elements.
// Length, or -1 when undecodable.
[[nodiscard]] int list_element_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_LIST_ELEMENT_DATA* data);
// Request service data (past the service choice); bytes written.
[[nodiscard]] int list_element_encode_service_request(std::uint8_t* apdu, const BACNET_LIST_ELEMENT_DATA* data);
// Change-List-Error APDU; bytes written.
[[nodiscard]] int list_element_error_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service,
                                   BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code,
                                   std::uint32_t first_failed_element_number);

void handler_add_list_element(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                              BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_remove_list_element(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                 BACNET_CONFIRMED_SERVICE_DATA* service_data);
