#pragma once

// Who-Is / I-Am: the handlers, the encoders and the sends, and the I-Am of
// other devices into the address cache.

#include <cstdint>

#include "net/bacnet_address.h"

// Who-Is with limits (-1 for none: an unlimited Who-Is). APDU length.
[[nodiscard]] int whois_encode_apdu(std::uint8_t* apdu, std::int32_t low_limit, std::int32_t high_limit);
// Service data (past the choice): length; limits -1 when absent; -1 when malformed.
[[nodiscard]] int whois_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::int32_t* low_limit,
                                 std::int32_t* high_limit);
[[nodiscard]] int iam_encode_apdu(std::uint8_t* apdu, std::uint32_t device_id, unsigned max_apdu, int segmentation,
                    std::uint16_t vendor_id);
// Service data of an I-Am: length, -1 when malformed or out of range.
[[nodiscard]] int iam_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint32_t* device_id,
                               unsigned* max_apdu, int* segmentation, std::uint16_t* vendor_id);

void handler_who_is(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src);
void handler_i_am_add(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src);

// I-Am of this device to the broadcast; buffer holds the PDU (MAX_PDU bytes).
// Bytes sent, 0 when nothing was.
[[nodiscard]] int Send_I_Am(std::uint8_t* buffer);
// I-Am to the BACnet/IP broadcast with the requester's UDP port (the configured
// port when the requester has none).
[[nodiscard]] int Send_I_Am2Port(std::uint8_t* buffer, const BACNET_ADDRESS* requester);
// Who-Is to the broadcast; sent only while communication is enabled.
void Send_WhoIs(std::int32_t low_limit, std::int32_t high_limit);
// The address of a device a request goes to; when it is not bound yet, a
// Who-Is for it (a later request finds it in the cache) and false.
[[nodiscard]] bool address_bind_or_whois(std::uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* dest);
