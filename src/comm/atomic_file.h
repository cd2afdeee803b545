#pragma once

// Atomic-Read-File and Atomic-Write-File: request and acknowledgement codec
// (service data past the service choice). Stream access carries a start
// position and an octet count or the data; record access is decoded only far
// enough to be told apart.

#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacstr.h"

struct BACNET_ATOMIC_FILE_DATA {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_FILE_ACCESS_METHOD access;
    std::int32_t fileStartPosition;      // start position / start record
    std::uint32_t requestedOctetCount;   // read: octets / records asked for
    BACNET_OCTET_STRING fileData;        // write request / read acknowledgement
    bool endOfFile;                      // read acknowledgement
};

// Encoders write the service data only (callers add the PDU header); bytes written.
int arf_encode_service_request(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);
int arf_ack_encode_service_data(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);
int awf_encode_service_request(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);
int awf_ack_encode_service_data(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data);

// Decoders: bytes used, -1 when malformed or truncated.
int arf_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);
int arf_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);
int awf_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);
int awf_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data);
