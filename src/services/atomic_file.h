#pragma once

// Atomic-Read-File and Atomic-Write-File: request and acknowledgement codec
// (service data past the service choice). Stream access carries a start
// position and an octet count or the data; record access is decoded only far
// enough to be told apart. The handlers answer from the file objects.

#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacreq.h"
#include "codec/bacstr.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

// Encoders write the service data only (callers add the PDU header); bytes written.
[[nodiscard]] int arf_encode_service_request(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);
[[nodiscard]] int arf_ack_encode_service_data(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);
[[nodiscard]] int awf_encode_service_request(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);
[[nodiscard]] int awf_ack_encode_service_data(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);

// Decoders: bytes used, -1 when malformed or truncated.
[[nodiscard]] int arf_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);
[[nodiscard]] int arf_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);
[[nodiscard]] int awf_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);
[[nodiscard]] int awf_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);

void handler_atomic_read_file(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                              BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_atomic_write_file(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                               BACNET_CONFIRMED_SERVICE_DATA* service_data);
