#pragma once

// Network layer: NPDU header encode/decode and the entry point for every
// received NPDU (local delivery and/or forwarding by the router).

#include <cstdint>

#include "net/bacnet_address.h"

constexpr uint8_t NPDU_PROTOCOL_VERSION = 1;

// Fills npdu_data for an APDU (not a network-layer message), hop count 255.
void npdu_encode_npdu_data(BACNET_NPDU_DATA* npdu_data, bool data_expecting_reply,
                           BACNET_MESSAGE_PRIORITY priority);

// Encodes the NPDU header for dest/src (either may be null: no DNET/SNET) into
// npdu[0..size). Returns the header length, or -1 when it does not fit / bad arguments.
[[nodiscard]] int npdu_encode_pdu(uint8_t* npdu, unsigned size, const BACNET_ADDRESS* dest,
                    const BACNET_ADDRESS* src, const BACNET_NPDU_DATA* npdu_data);

// Decodes the NPDU header of npdu[0..length). dest gets DNET/DADR (net 0 when absent),
// src gets SNET/SADR added (left untouched when absent; either may be null).
// Returns the header length (offset of the APDU or of the network message data),
// or -1 for a malformed or truncated header.
[[nodiscard]] int npdu_decode(const uint8_t* npdu, unsigned length, BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                BACNET_NPDU_DATA* npdu_data);

// True when the NPDU is version 1, not a network-layer message, has DNET 65535 and
// carries an Unconfirmed-Request.
[[nodiscard]] int npdu_check_broadcast_unconfirmed(const BACNET_ADDRESS* src, const uint8_t* npdu, uint16_t length);

// Every received NPDU of both data-link threads; src carries the data-link source
// and the port of arrival (source_net).
void npdu_handler_ext(BACNET_ADDRESS* src, uint8_t* npdu, uint16_t length);

// Where APDUs addressed to this device go up. The application layer sits above
// this one, so the start-up installs it; none installed drops them.
using npdu_apdu_handler_fn = void (*)(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len);
void npdu_set_apdu_handler(npdu_apdu_handler_fn fn);
