#pragma once

// BACnet/SC virtual link messages (BVLC-SC): a bounded decoder that points
// into the bytes it was given and an encoder that never writes past its
// buffer. One WebSocket binary message carries one BVLC-SC message.
//
// Header: function, control flags, message id (2), then the originating and
// destination VMACs (6 each) when their flags say so, the destination
// options, the data options, and the function's payload. Multi-octet fields
// are big-endian.

#include <cstddef>
#include <cstdint>

#include "codec/bacenum.h"

constexpr std::size_t BSC_VMAC_SIZE = 6;
constexpr std::size_t BSC_UUID_SIZE = 16;
constexpr std::size_t BSC_HEADER_MIN = 4;
// Options a message may carry per list; more are refused as a header error.
constexpr std::size_t BSC_MAX_OPTIONS = 8;
// Largest message this link sends or takes, and the largest NPDU in it.
constexpr std::uint16_t BSC_MAX_BVLC_LEN = 1600;
constexpr std::uint16_t BSC_MAX_NPDU_LEN = 1497;

enum BSC_FUNCTION : std::uint8_t {
    BSC_RESULT = 0x00,
    BSC_ENCAPSULATED_NPDU = 0x01,
    BSC_ADDRESS_RESOLUTION = 0x02,
    BSC_ADDRESS_RESOLUTION_ACK = 0x03,
    BSC_ADVERTISEMENT = 0x04,
    BSC_ADVERTISEMENT_SOLICITATION = 0x05,
    BSC_CONNECT_REQUEST = 0x06,
    BSC_CONNECT_ACCEPT = 0x07,
    BSC_DISCONNECT_REQUEST = 0x08,
    BSC_DISCONNECT_ACK = 0x09,
    BSC_HEARTBEAT_REQUEST = 0x0A,
    BSC_HEARTBEAT_ACK = 0x0B,
    BSC_PROPRIETARY_MESSAGE = 0x0C,
};
constexpr std::uint8_t BSC_FUNCTION_LAST = BSC_PROPRIETARY_MESSAGE;

// Control flags.
constexpr std::uint8_t BSC_CTRL_ORIG_VMAC = 0x08;
constexpr std::uint8_t BSC_CTRL_DEST_VMAC = 0x04;
constexpr std::uint8_t BSC_CTRL_DEST_OPTIONS = 0x02;
constexpr std::uint8_t BSC_CTRL_DATA_OPTIONS = 0x01;
constexpr std::uint8_t BSC_CTRL_RESERVED = 0xF0;

// Header option marker.
constexpr std::uint8_t BSC_OPT_MORE = 0x80;
constexpr std::uint8_t BSC_OPT_MUST_UNDERSTAND = 0x40;
constexpr std::uint8_t BSC_OPT_HAS_DATA = 0x20;
constexpr std::uint8_t BSC_OPT_TYPE_MASK = 0x1F;
constexpr std::uint8_t BSC_OPT_SECURE_PATH = 1;    // no data; data options only
constexpr std::uint8_t BSC_OPT_PROPRIETARY = 31;   // vendor id (2), type (1), data

// BVLC-Result codes.
constexpr std::uint8_t BSC_RESULT_ACK = 0x00;
constexpr std::uint8_t BSC_RESULT_NAK = 0x01;

// Advertisement: hub connection status.
constexpr std::uint8_t BSC_HUB_NONE = 0;
constexpr std::uint8_t BSC_HUB_PRIMARY = 1;
constexpr std::uint8_t BSC_HUB_FAILOVER = 2;

struct BSC_OPTION {
    std::uint8_t marker;           // as on the wire (the more flag is set by the encoder)
    const std::uint8_t* data;      // header data, null without
    std::uint16_t length;
};

struct BSC_OPTION_LIST {
    std::uint8_t count;
    BSC_OPTION option[BSC_MAX_OPTIONS];
    const std::uint8_t* raw;       // the encoded list as it arrived (for forwarding)
    std::uint16_t raw_length;
};

struct BSC_RESULT_DATA {
    std::uint8_t function;         // the function the result answers
    std::uint8_t code;             // ACK or NAK
    std::uint8_t error_marker;     // NAK: marker of the option at fault, 0 none
    std::uint16_t error_class;
    std::uint16_t error_code;
    const std::uint8_t* details;   // NAK: UTF-8 text, may be empty
    std::uint16_t details_length;
};

struct BSC_CONNECT_DATA {          // Connect-Request and Connect-Accept
    std::uint8_t vmac[BSC_VMAC_SIZE];
    std::uint8_t uuid[BSC_UUID_SIZE];
    std::uint16_t max_bvlc;
    std::uint16_t max_npdu;
};

struct BSC_ADVERTISEMENT_DATA {
    std::uint8_t hub_status;
    std::uint8_t accept_direct;
    std::uint16_t max_bvlc;
    std::uint16_t max_npdu;
};

struct BSC_PROPRIETARY_DATA {
    std::uint16_t vendor_id;
    std::uint8_t function;
    const std::uint8_t* data;
    std::uint16_t length;
};

struct BSC_MESSAGE {
    std::uint8_t function;
    std::uint16_t message_id;
    bool has_orig;
    bool has_dest;
    std::uint8_t orig[BSC_VMAC_SIZE];
    std::uint8_t dest[BSC_VMAC_SIZE];
    BSC_OPTION_LIST dest_options;
    BSC_OPTION_LIST data_options;
    const std::uint8_t* payload;   // Encapsulated-NPDU: the NPDU; Address-Resolution-ACK: the URIs
    std::uint16_t payload_length;
    // Decoded payload of the functions that have fields.
    BSC_RESULT_DATA result;
    BSC_CONNECT_DATA connect;
    BSC_ADVERTISEMENT_DATA advert;
    BSC_PROPRIETARY_DATA proprietary;
};

// Why a message could not be taken: the error code a NAK carries (class
// communication) and the marker of the header option at fault, 0 for none.
struct BSC_DECODE_ERROR {
    BACNET_ERROR_CODE code;
    std::uint8_t marker;
};

// Decodes one message. 0 when well formed; -1 with err filled otherwise.
// When at least the fixed header arrived, function, message id and the
// addresses in msg are set even on failure, so that a NAK can answer it.
// Pointers in msg point into buf.
[[nodiscard]] int bvlc_sc_decode(const std::uint8_t* buf, std::size_t len, BSC_MESSAGE* msg, BSC_DECODE_ERROR* err);

// Encodes msg. Option lists go out from their raw bytes when raw is set
// (forwarding as received), else from their option entries. The payload of
// Result, Connect-Request/-Accept, Advertisement and Proprietary-Message comes
// from their fields, that of the others from payload. Bytes written, -1 when
// the message does not fit into size (nothing useful written then).
[[nodiscard]] int bvlc_sc_encode(const BSC_MESSAGE* msg, std::uint8_t* buf, std::size_t size);

// A BVLC-Result answering req (same message id, its originating VMAC as
// destination): a NAK of class communication with the error code and the
// marker of the option at fault (0 none), or an ACK. Bytes written, -1 when
// the buffer is too small.
[[nodiscard]] int bvlc_sc_encode_nak(const BSC_MESSAGE* req, BACNET_ERROR_CODE code, std::uint8_t marker,
                                     std::uint8_t* buf, std::size_t size);
[[nodiscard]] int bvlc_sc_encode_ack(const BSC_MESSAGE* req, std::uint8_t* buf, std::size_t size);

// true when every option with must-understand set in both lists is one this
// link understands (secure path); otherwise false and its marker in *marker.
[[nodiscard]] bool bvlc_sc_options_understood(const BSC_MESSAGE* msg, std::uint8_t* marker);

// Whether a NAK may answer a message that failed: never a Result (no loops),
// never a broadcast.
[[nodiscard]] bool bvlc_sc_nak_allowed(const BSC_MESSAGE* msg);

// The local broadcast VMAC (all ones) and its test; the VMACs no node may own.
extern const std::uint8_t BSC_BROADCAST_VMAC[BSC_VMAC_SIZE];
[[nodiscard]] bool bvlc_sc_is_broadcast(const std::uint8_t* vmac);
[[nodiscard]] bool bvlc_sc_vmac_valid(const std::uint8_t* vmac);
// A random VMAC: locally administered unicast (first octet xxxxxx10).
void bvlc_sc_vmac_shape(std::uint8_t* vmac);

[[nodiscard]] const char* bvlc_sc_function_name(std::uint8_t function);
