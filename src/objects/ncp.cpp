/*
 * Parses and builds the "-"-separated recipient text and converts one destination to and from the
 * BACnetDestination wire form. destination_text cuts out one destination, and Fields consumes
 * fields from its front. parse_destination fills a recipient_class only when every field reads,
 * and ncp_ClassToString writes the same form back. The list helpers edit a caller's buffer in
 * place within NCP_TEXT_MAX. ncp_EncodeDestination and ncp_DecodeDestination handle the wire form:
 * Reader bounds each decoding step, and mac_to_address maps wire MACs onto the stored address
 * form.
 */
#include "objects/ncp.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "codec/bacstr.h"

namespace {

// Port given to an address-form recipient whose wire MAC has two to four octets, since such a MAC
// carries no port.
constexpr std::uint16_t kDefaultUdpPort = 47808;

// The text of destination `index`, nullopt past the count.
std::optional<std::string_view> destination_text(const char* text, int index)
{
    // An index past the count fails before any scanning. An empty text still counts one
    // destination, which then fails to parse.
    if (text == nullptr || index < 0 || index >= ncp_getDestinationsNumber(text)) return std::nullopt;
    std::string_view all(text, strnlen(text, NCP_TEXT_MAX));
    // Each step drops everything up to and including the next "-"; the count check guarantees that
    // many separators exist.
    for (int i = 0; i < index; ++i) all.remove_prefix(all.find('-') + 1);
    // find gives npos for the last destination, so substr keeps the rest of the text.
    return all.substr(0, all.find('-'));
}

// Reads fields off the front of one destination text.
class Fields {
public:
    // The view s_ shrinks from the front as fields are read. literal, bits, number and digits
    // remove nothing when they fail, but time may already have taken its hours before it fails.
    explicit Fields(std::string_view text) : s_(text) {}

    bool literal(char c)
    {
        if (s_.empty() || s_.front() != c) return false;
        s_.remove_prefix(1);
        return true;
    }
    // Exactly n characters "0"/"1".
    bool bits(bool* out, int n)
    {
        if (s_.size() < static_cast<std::size_t>(n)) return false;
        for (int i = 0; i < n; ++i) {
            if (s_[i] != '0' && s_[i] != '1') return false;
            out[i] = s_[i] == '1';
        }
        s_.remove_prefix(static_cast<std::size_t>(n));
        return true;
    }
    bool time(BACNET_TIME* t)
    {
        unsigned h = 0, m = 0;
        // Hours 00-24 and minutes 00-59, with 24 allowed only as 24:00: "24:00" reads, while
        // "24:01" and "7:30" do not.
        if (!digits(2, &h) || !literal(':') || !digits(2, &m) || h > 24 || m > 59 || (h == 24 && m != 0))
            return false;
        *t = BACNET_TIME{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), 0, 0};
        return true;
    }
    // Text up to `stop` (not consumed): decimal, or hexadecimal when it holds
    // an upper-case A..F (or always when hex). Empty or too large fails.
    bool number(char stop, bool hex, unsigned long long max, unsigned long long* value)
    {
        const std::size_t end = s_.find(stop);
        // The stop character must be present and not first, and the field may hold at most 16
        // characters. The stop itself is left for the caller's literal.
        if (end == std::string_view::npos || end == 0 || end > 16) return false;
        const std::string_view field = s_.substr(0, end);
        // An upper-case A-F switches a decimal field to hexadecimal, so "1A" reads as 26.
        // Lower-case a-f is accepted only when hex was asked for, so "1a" fails in decimal.
        if (!hex) hex = field.find_first_of("ABCDEF") != std::string_view::npos;
        unsigned long long v = 0;
        for (char c : field) {
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else return false;
            v = v * (hex ? 16 : 10) + d;
            // Checked after every digit, so the value cannot wrap past max. With max 0xFFFF,
            // "65536" fails at its last digit.
            if (v > max) return false;
        }
        *value = v;
        s_.remove_prefix(end);
        return true;
    }
    char peek() const { return s_.empty() ? '\0' : s_.front(); }

private:
    // Exactly n decimal digits, as the fixed HH and MM fields of a time need.
    bool digits(int n, unsigned* out)
    {
        if (s_.size() < static_cast<std::size_t>(n)) return false;
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            if (s_[i] < '0' || s_[i] > '9') return false;
            v = v * 10 + static_cast<unsigned>(s_[i] - '0');
        }
        s_.remove_prefix(static_cast<std::size_t>(n));
        *out = v;
        return true;
    }
    std::string_view s_;
};

// Reads one destination. rc is written only when every field reads, so on failure it is left as it
// was.
bool parse_destination(std::string_view text, recipient_class* rc)
{
    recipient_class r{};
    Fields f(text);
    // One-element arrays let the confirmed flag reuse bits().
    bool confirmed[1] = {};
    bool trans[3] = {};
    unsigned long long pid = 0;
    // The fixed prefix must match exactly, for example "1111100,08:00,17:30,0,1,111,[". The
    // process identifier runs up to the next ",".
    if (!f.bits(r.dayOfWeek, 7) || !f.literal(',') || !f.time(&r.from) || !f.literal(',') || !f.time(&r.to) ||
        !f.literal(',') || !f.number(',', false, 0xFFFFFFFFull, &pid) || !f.literal(',') || !f.bits(confirmed, 1) ||
        !f.literal(',') || !f.bits(trans, 3) || !f.literal(',') || !f.literal('['))
        return false;
    r.process_identifier = static_cast<unsigned long>(pid);
    r.issue_confirmed_notification = confirmed[0];
    r.transBit.toOffNormal = trans[0];
    r.transBit.toFault = trans[1];
    r.transBit.toNormal = trans[2];

    // The part before the separator ends at ":" (device) or "," (address).
    unsigned long long first = 0;
    unsigned long long second = 0;
    // A copy tries the device form first, so when that fails f still stands at the recipient for
    // the address form.
    Fields device = f;
    // The device form is chosen when the text up to ":" reads as an object type. The address form
    // holds no ":", so its number(':') fails. Example: "8:0000007B]" gives type 8 and instance
    // 0x7B.
    if (device.number(':', false, BACNET_MAX_OBJECT, &first) && device.literal(':')) {
        // An instance that no object identifier can carry names no device.
        if (!device.number(']', true, BACNET_MAX_INSTANCE, &second)) return false;
        r.recipient_type = NCP_RECIPIENT_DEVICE;
        r.recipient.device.object_type = static_cast<std::uint16_t>(first);
        r.recipient.device.object_instance = static_cast<unsigned long>(second);
    } else {
        // Example: "5,C0A80001BAC0]" gives network 5 and 0xC0A80001BAC0. The second field is
        // always read as hexadecimal, up to 48 bits.
        if (!f.number(',', false, 0xFFFF, &first) || !f.literal(',') ||
            !f.number(']', true, 0xFFFFFFFFFFFFull, &second))
            return false;
        r.recipient_type = NCP_RECIPIENT_ADDRESS;
        r.recipient.address.net = static_cast<std::uint16_t>(first);
        // The upper 32 bits are the MAC and the lower 16 the port: 0xC0A80001BAC0 gives 0xC0A80001
        // and 0xBAC0 (47808).
        r.recipient.address.mac_address = static_cast<unsigned long>(second >> 16);
        r.recipient.address.port = static_cast<std::uint16_t>(second & 0xFFFF);
    }
    *rc = r;
    return true;
}

bool same_time(const BACNET_TIME& a, const BACNET_TIME& b)
{
    // Seconds are compared too, even though the text form keeps only hours and minutes.
    return a.hour == b.hour && a.min == b.min && a.sec == b.sec;
}

// --- BACnetDestination decoding ---------------------------------------------------------

class Reader {
public:
    // Holds the decoder's position and the bytes left, so every step is bounded by the buffer.
    Reader(const std::uint8_t* apdu, std::uint32_t len) : p_(apdu), left_(len) {}
    // Advance by a decoder's result; false for an error or nothing decoded.
    bool take(int n)
    {
        // A zero or negative decoder result, or one larger than what is left, stops decoding
        // without moving.
        if (n <= 0 || static_cast<std::uint32_t>(n) > left_) return false;
        p_ += n;
        left_ -= static_cast<std::uint32_t>(n);
        return true;
    }
    const std::uint8_t* p() const { return p_; }
    std::uint32_t left() const { return left_; }

private:
    const std::uint8_t* p_;
    std::uint32_t left_;
};

// MAC of an address-form recipient by its length; false for a length that
// does not fit the stored form.
bool mac_to_address(const BACNET_OCTET_STRING& mac, bac_address* a)
{
    // all_zero is also true for an empty MAC, so both cases become the broadcast address.
    bool all_zero = true;
    for (std::size_t i = 0; i < mac.length; ++i) all_zero = all_zero && mac.value[i] == 0;
    if (all_zero) {   // empty or zero: broadcast
        a->mac_address = 0xFFFFFFFFul;
        a->port = 0xFFFF;
        return true;
    }
    // Six octets: four address octets, then the port, most significant first.
    if (mac.length == 6) {
        a->mac_address = (static_cast<unsigned long>(mac.value[0]) << 24) | (mac.value[1] << 16) |
                         (mac.value[2] << 8) | mac.value[3];
        a->port = static_cast<std::uint16_t>((mac.value[4] << 8) | mac.value[5]);
        return true;
    }
    // A single octet is an MS/TP station, with port 0.
    if (mac.length == 1) {
        a->mac_address = mac.value[0];
        a->port = 0;
        return true;
    }
    // A longer value would not fit the 12 hexadecimal digits of the text.
    if (mac.length > 4) return false;
    // Two to four octets pack most significant first: 0x12 0x34 gives 0x1234, with the default UDP
    // port.
    unsigned long v = 0;
    for (std::size_t i = 0; i < mac.length; ++i) v = (v << 8) | mac.value[i];
    a->mac_address = v;
    a->port = kDefaultUdpPort;
    return true;
}

}  // namespace

int ncp_getDestinationsNumber(const char* text)
{
    if (text == nullptr) return 0;
    // Starts at 1, so an empty text counts one destination; callers that edit a list check for
    // empty themselves.
    int count = 1;
    for (std::size_t i = 0; i < NCP_TEXT_MAX && text[i] != '\0'; ++i)
        if (text[i] == '-') ++count;
    return count;
}

bool ncp_strRecipientToClass(const char* text, int index, recipient_class* out)
{
    const auto dest = destination_text(text, index);
    // out is checked after the text, so a null out with a valid index still returns false.
    return dest && out != nullptr && parse_destination(*dest, out);
}

int ncp_ClassToString(char* text, const recipient_class* rc)
{
    if (text == nullptr || rc == nullptr) return 0;
    char days[8];
    for (int i = 0; i < 7; ++i) days[i] = rc->dayOfWeek[i] ? '1' : '0';
    days[7] = '\0';
    // Writes the fields in the order parse_destination reads them: the process identifier in
    // decimal and the times as HH:MM without seconds.
    int n = std::snprintf(text, NCP_DESTINATION_MAX, "%s,%02d:%02d,%02d:%02d,%lu,%d,%c%c%c", days, rc->from.hour,
                          rc->from.min, rc->to.hour, rc->to.min, rc->process_identifier,
                          rc->issue_confirmed_notification ? 1 : 0, rc->transBit.toOffNormal ? '1' : '0',
                          rc->transBit.toFault ? '1' : '0', rc->transBit.toNormal ? '1' : '0');
    // A negative or truncated result gives 0, so 0 means nothing usable was written.
    if (n < 0 || n >= static_cast<int>(NCP_DESTINATION_MAX)) return 0;
    // room is what is left of the NCP_DESTINATION_MAX buffer after the fixed part; the bracketed
    // recipient must fit in it.
    const std::size_t room = NCP_DESTINATION_MAX - static_cast<std::size_t>(n);
    int m;
    // Example: an address with net 5, MAC 0xC0A80001 and port 47808 gives ",[5,C0A80001BAC0]"; a
    // device of type 8, instance 123 gives ",[8:0000007B]".
    if (rc->recipient_type == NCP_RECIPIENT_ADDRESS)
        m = std::snprintf(text + n, room, ",[%d,%08lX%04X]", rc->recipient.address.net,
                          rc->recipient.address.mac_address & 0xFFFFFFFFul, rc->recipient.address.port);
    else
        m = std::snprintf(text + n, room, ",[%d:%08lX]", rc->recipient.device.object_type,
                          rc->recipient.device.object_instance & 0xFFFFFFFFul);
    if (m < 0 || static_cast<std::size_t>(m) >= room) return 0;
    return n + m;
}

bool ncp_CompareRecipient(const recipient_class* a, const recipient_class* b)
{
    if (a == nullptr || b == nullptr) return false;
    for (int i = 0; i < 7; ++i)
        if (a->dayOfWeek[i] != b->dayOfWeek[i]) return false;
    // The types are compared before the union is read, so below only the member that both share is
    // compared.
    if (a->issue_confirmed_notification != b->issue_confirmed_notification || !same_time(a->from, b->from) ||
        !same_time(a->to, b->to) || a->recipient_type != b->recipient_type ||
        a->process_identifier != b->process_identifier)
        return false;
    if (a->recipient_type == NCP_RECIPIENT_DEVICE) {
        if (a->recipient.device.object_type != b->recipient.device.object_type ||
            a->recipient.device.object_instance != b->recipient.device.object_instance)
            return false;
    } else if (a->recipient.address.net != b->recipient.address.net ||
               a->recipient.address.mac_address != b->recipient.address.mac_address ||
               a->recipient.address.port != b->recipient.address.port) {
        return false;
    }
    return a->transBit.toOffNormal == b->transBit.toOffNormal && a->transBit.toFault == b->transBit.toFault &&
           a->transBit.toNormal == b->transBit.toNormal;
}

int ncp_isRecipientInList(const recipient_class* rc, const char* text)
{
    // Parses each destination in turn and passes over any that fails to parse. The result is the
    // index of the first equal one among those that parse.
    const int count = ncp_getDestinationsNumber(text);
    for (int i = 0; i < count; ++i) {
        recipient_class other{};
        if (ncp_strRecipientToClass(text, i, &other) && ncp_CompareRecipient(rc, &other)) return i;
    }
    return -1;
}

bool ncp_AddRecpientString(char* text, const char* destination, std::size_t limit)
{
    if (text == nullptr || destination == nullptr) return false;
    const std::size_t have = strnlen(text, NCP_TEXT_MAX);
    // add counts the "-" only when text already holds something.
    const std::size_t add = std::strlen(destination) + (have > 0 ? 1 : 0);
    // Both limits must hold: limit for where the list is kept, and NCP_TEXT_MAX for the buffer.
    // Example: 120 characters plus a 40-character destination and "-" make 161, which fails
    // against 127.
    if (have + add > limit || have + add > NCP_TEXT_MAX) return false;
    if (have > 0) text[have] = '-';
    // The copy includes the destination's terminator, so text ends right after it.
    std::memcpy(text + have + (have > 0 ? 1 : 0), destination, std::strlen(destination) + 1);
    return true;
}

bool ncp_RemoveRecipientAtIndex(char* text, int index)
{
    const int count = ncp_getDestinationsNumber(text);
    // text[0] is checked because an empty text still counts one destination.
    if (text == nullptr || index < 0 || index >= count || text[0] == '\0') return false;
    const std::size_t len = strnlen(text, NCP_TEXT_MAX);
    std::size_t start = 0;
    // start ends at the first character of destination index.
    for (int i = 0; i < index; ++i) start = std::string_view(text, len).find('-', start) + 1;
    std::size_t end = std::string_view(text, len).find('-', start);
    // Example "A-B-C": removing index 2 takes characters 3 to 5 and leaves "A-B"; removing index 0
    // takes 0 to 2 and leaves "B-C".
    if (end == std::string_view::npos) {
        end = len;
        if (start > 0) --start;   // the last one takes the "-" before it
    } else {
        ++end;                    // any other takes the "-" after it
    }
    // Moves the rest down, then writes the terminator at the new length.
    std::memmove(text + start, text + end, len - end);
    text[start + len - end] = '\0';
    return true;
}

int ncp_EncodeDestination(std::uint8_t* apdu, const recipient_class* rc)
{
    if (rc == nullptr) return 0;
    int len = 0;
    // Each encoder gets the position after the bytes already written, or a null pointer when apdu
    // is null.
    auto at = [&]() { return apdu ? apdu + len : nullptr; };
    BACNET_BIT_STRING days{};
    bitstring_init(&days);
    // Bit i is dayOfWeek[i], Monday first.
    for (std::uint8_t i = 0; i < 7; ++i) bitstring_set_bit(&days, i, rc->dayOfWeek[i]);
    len += encode_application_bitstring(at(), &days);
    len += encode_application_time(at(), &rc->from);
    len += encode_application_time(at(), &rc->to);
    // The recipient is a choice: a context 0 object identifier for a device, or an address inside
    // opening and closing tag 1.
    if (rc->recipient_type == NCP_RECIPIENT_DEVICE) {
        len += encode_context_object_id(at(), 0, rc->recipient.device.object_type,
                                        static_cast<std::uint32_t>(rc->recipient.device.object_instance));
    } else {
        len += encode_opening_tag(at(), 1);
        len += encode_application_unsigned(at(), rc->recipient.address.net);
        // The address always goes out as six octets, MAC above port: 0xC0A80001 with 47808 becomes
        // C0 A8 00 01 BA C0.
        const std::uint64_t v = (static_cast<std::uint64_t>(rc->recipient.address.mac_address & 0xFFFFFFFFul) << 16) |
                                rc->recipient.address.port;
        BACNET_OCTET_STRING mac{};
        std::uint8_t bytes[6];
        for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * (5 - i)));
        (void)octetstring_init(&mac, bytes, sizeof bytes);   // 6 octets always fit
        len += encode_application_octet_string(at(), &mac);
        len += encode_closing_tag(at(), 1);
    }
    // The process identifier is narrowed to 32 bits for the encoder.
    len += encode_application_unsigned(at(), static_cast<std::uint32_t>(rc->process_identifier));
    len += encode_application_boolean(at(), rc->issue_confirmed_notification);
    BACNET_BIT_STRING trans{};
    bitstring_init(&trans);
    // The transitions are placed by their enumeration positions, not by the field order of
    // transitionBits.
    bitstring_set_bit(&trans, TRANSITION_TO_OFFNORMAL, rc->transBit.toOffNormal);
    bitstring_set_bit(&trans, TRANSITION_TO_FAULT, rc->transBit.toFault);
    bitstring_set_bit(&trans, TRANSITION_TO_NORMAL, rc->transBit.toNormal);
    len += encode_application_bitstring(at(), &trans);
    return len;
}

NcpDecode ncp_DecodeDestination(const std::uint8_t* apdu, std::uint32_t apdu_len, recipient_class* out,
                                int* consumed, std::uint8_t min_transition_bits)
{
    if (apdu == nullptr || out == nullptr) return NcpDecode::BadShape;
    Reader r(apdu, apdu_len);
    recipient_class rc{};
    BACNET_BIT_STRING bits{};
    // Only this first step reports NoDays; every later failure is BadShape.
    if (!r.take(decode_application_bitstring(r.p(), r.left(), &bits))) return NcpDecode::NoDays;
    // Day bits beyond those the bit string carries read as false.
    for (std::uint8_t i = 0; i < 7; ++i) rc.dayOfWeek[i] = i < bits.bits_used && bitstring_bit(&bits, i);
    // The stored form keeps hours and minutes only.
    if (!r.take(decode_application_time(r.p(), r.left(), &rc.from))) return NcpDecode::BadShape;
    if (!r.take(decode_application_time(r.p(), r.left(), &rc.to))) return NcpDecode::BadShape;
    // Seconds and hundredths are cleared so that a decoded destination compares equal with one
    // parsed from text.
    rc.from.sec = rc.from.hundredths = rc.to.sec = rc.to.hundredths = 0;

    // A context tag 0 that is not an opening tag is the device choice.
    if (decode_is_context_tag(r.p(), r.left(), 0) && !decode_is_opening_tag(r.p(), r.left())) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (!r.take(decode_context_object_id(r.p(), r.left(), 0, &type, &instance))) return NcpDecode::BadShape;
        rc.recipient_type = NCP_RECIPIENT_DEVICE;
        rc.recipient.device.object_type = type;
        rc.recipient.device.object_instance = instance;
    } else if (decode_is_opening_tag_number(r.p(), r.left(), 1)) {
        // The opening tag 1 is one octet and was already checked; the closing tag below is handled
        // the same way.
        r.take(1);
        std::uint32_t net = 0;
        BACNET_OCTET_STRING mac{};
        // The network must fit in 16 bits, and the MAC must be followed by closing tag 1.
        if (!r.take(decode_application_unsigned(r.p(), r.left(), &net)) || net > 0xFFFF ||
            !r.take(decode_application_octet_string(r.p(), r.left(), &mac)) ||
            !decode_is_closing_tag_number(r.p(), r.left(), 1))
            return NcpDecode::BadShape;
        r.take(1);
        rc.recipient_type = NCP_RECIPIENT_ADDRESS;
        rc.recipient.address.net = static_cast<std::uint16_t>(net);
        // MACs of five octets, or of more than six, are refused here.
        if (!mac_to_address(mac, &rc.recipient.address)) return NcpDecode::BadShape;
    } else {
        return NcpDecode::BadShape;
    }

    std::uint32_t pid = 0;
    if (!r.take(decode_application_unsigned(r.p(), r.left(), &pid))) return NcpDecode::BadShape;
    rc.process_identifier = pid;
    if (!r.take(decode_application_boolean(r.p(), r.left(), &rc.issue_confirmed_notification)))
        return NcpDecode::BadShape;
    // min_transition_bits lets a caller demand all three transition bits. With 0, a shorter bit
    // string reads its missing bits as false.
    if (!r.take(decode_application_bitstring(r.p(), r.left(), &bits)) || bits.bits_used < min_transition_bits)
        return NcpDecode::BadShape;
    rc.transBit.toOffNormal = bits.bits_used > 0 && bitstring_bit(&bits, TRANSITION_TO_OFFNORMAL);
    rc.transBit.toFault = bits.bits_used > 1 && bitstring_bit(&bits, TRANSITION_TO_FAULT);
    rc.transBit.toNormal = bits.bits_used > 2 && bitstring_bit(&bits, TRANSITION_TO_NORMAL);
    *out = rc;
    // consumed is the count of bytes from apdu to the end of the transitions bit string. out and
    // consumed are written only on Ok.
    if (consumed) *consumed = static_cast<int>(apdu_len - r.left());
    return NcpDecode::Ok;
}
