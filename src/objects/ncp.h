#pragma once

// Recipient list of a notification class, kept in program memory as one short
// text. Destinations are separated by "-"; each one reads
//   DDDDDDD,HH:MM,HH:MM,<process>,<confirmed>,TTT,[<recipient>]
// with the days Monday first, the window from/to, the process identifier
// (decimal; hexadecimal when it holds A..F), confirmed 1/0, the transitions
// to-offnormal, to-fault, to-normal, and the recipient either
//   [<net>,<12 hex digits: IPv4 address and UDP port, or the MS/TP station>]
// (address form) or [<object type>:<instance in hex>] (device form).
// Also here: the BACnetDestination wire form of one destination.

#include <cstddef>
#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "platform/limits.h"

// Work buffers hold NCP_TEXT_MAX + 1 bytes: the longest list kept beside the
// program's text; a list in program memory never passes NCP_STORED_MAX.
inline constexpr std::size_t NCP_TEXT_MAX = LIMIT_NC_RECIPIENT_TEXT;
inline constexpr std::size_t NCP_STORED_MAX = 127;      // what program memory keeps
inline constexpr std::size_t NCP_DESTINATION_MAX = 64;  // one formatted destination, terminator included
static_assert(NCP_TEXT_MAX >= LIMIT_NC_RECIPIENTS * NCP_DESTINATION_MAX, "a site list holds its recipients");

struct transitionBits {
    bool toFault;
    bool toOffNormal;
    bool toNormal;
};

struct bac_obj_identifier {
    std::uint16_t object_type;
    unsigned long object_instance;
};

struct bac_address {
    std::uint16_t net;
    unsigned long mac_address;   // IPv4 address (upper 32 bits of the 6-byte MAC) or MS/TP station
    std::uint16_t port;          // UDP port (lower 16 bits), 0 for MS/TP
};

inline constexpr std::uint8_t NCP_RECIPIENT_DEVICE = 0;
inline constexpr std::uint8_t NCP_RECIPIENT_ADDRESS = 1;

struct recipient_class {
    bool dayOfWeek[7];   // Monday first
    BACNET_TIME from;
    BACNET_TIME to;
    std::uint8_t recipient_type;   // NCP_RECIPIENT_ADDRESS or NCP_RECIPIENT_DEVICE
    union {
        bac_obj_identifier device;
        bac_address address;
    } recipient;
    unsigned long process_identifier;
    bool issue_confirmed_notification;
    transitionBits transBit;
};

// --- Recipient text ---------------------------------------------------------------
// "-" count + 1 over the first NCP_TEXT_MAX characters (0 for null).
int ncp_getDestinationsNumber(const char* text);
// Destination `index` (0-based); false when a field is invalid or index is past the count.
bool ncp_strRecipientToClass(const char* text, int index, recipient_class* out);
// One destination in the stored form into text (NCP_DESTINATION_MAX bytes); characters written.
int ncp_ClassToString(char* text, const recipient_class* rc);
// Index of the first destination equal to rc, -1 when none.
int ncp_isRecipientInList(const recipient_class* rc, const char* text);
bool ncp_CompareRecipient(const recipient_class* a, const recipient_class* b);
// Appends destination (with "-" when text is not empty) to text (NCP_TEXT_MAX + 1 bytes);
// false, text unchanged, when the result would exceed `limit` characters.
bool ncp_AddRecpientString(char* text, const char* destination, std::size_t limit = NCP_TEXT_MAX);
// Removes destination `index` (0-based) and its separator; false when there is none.
bool ncp_RemoveRecipientAtIndex(char* text, int index);

// --- BACnetDestination -----------------------------------------------------------
// Encodes one destination; bytes written.
int ncp_EncodeDestination(std::uint8_t* apdu, const recipient_class* rc);
// Result of decoding one destination.
enum class NcpDecode { Ok, NoDays, BadShape };
// Decodes one destination from apdu; *consumed is the bytes used when Ok.
// NoDays: the first value is not a decodable bit string (a list ends there).
// min_transition_bits: bits the transitions bit string must carry at least.
NcpDecode ncp_DecodeDestination(const std::uint8_t* apdu, std::uint32_t apdu_len, recipient_class* out,
                                int* consumed, std::uint8_t min_transition_bits = 0);
