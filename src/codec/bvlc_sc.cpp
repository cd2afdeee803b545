/*
 * Turns BVLC-SC messages into wire bytes and back using a BSC_MESSAGE. Decoding moves a Reader
 * through the fixed header, then the VMACs and option lists that the control flags announce, then
 * checks the function's payload. Every pointer left in the message points into the caller's
 * buffer. Encoding rebuilds the control octet from what the message holds and sends everything
 * through a Writer, whose sticky overflow turns any short buffer into -1. The Result helpers build
 * a reply from a decoded request and reuse the encoder, and the VMAC helpers test and shape
 * six-octet addresses against the all-ones broadcast.
 */
#include "codec/bvlc_sc.h"

#include <cstring>
#include <initializer_list>

const std::uint8_t BSC_BROADCAST_VMAC[BSC_VMAC_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

// The Connect payload is the VMAC, the UUID, then the max BVLC and max NPDU lengths of two octets
// each: 6 + 16 + 4 = 26 octets.
constexpr std::size_t kConnectPayload = BSC_VMAC_SIZE + BSC_UUID_SIZE + 4;
constexpr std::size_t kAdvertisementPayload = 6;
constexpr std::size_t kResultAck = 2;
constexpr std::size_t kResultNakMin = 7;   // function, code, marker, class (2), code (2)
// A Proprietary-Message payload has a vendor id (2) and a function (1) before any data.
constexpr std::size_t kProprietaryMin = 3;

// Big-endian: the octets 0x05 0xDC give 1500.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Reads from a span it measured; every take checks what is left.
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* at() const { return p_; }
    // Comparing n with what is left, instead of adding n to the cursor, keeps a huge length from
    // forming a pointer past the end. On failure neither the cursor nor *out changes.
    bool take(std::size_t n, const std::uint8_t** out)
    {
        if (n > left()) return false;
        *out = p_;
        p_ += n;
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Bounded writer: a write that does not fit sets the sticky overflow flag.
class Writer {
public:
    // A null buffer gets size 0, so the first write overflows and result() is -1.
    Writer(std::uint8_t* p, std::size_t n) : buf_(p), size_(p ? n : 0) {}
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u16(std::uint16_t v)
    {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        bytes(b, 2);
    }
    void bytes(const std::uint8_t* p, std::size_t n)
    {
        // pos_ never exceeds size_, so size_ - pos_ cannot wrap. Once one write is refused, all
        // later ones are dropped too, so a partial message is never reported as a length.
        if (overflow_ || n > size_ - pos_) {
            overflow_ = true;
            return;
        }
        if (n) std::memcpy(buf_ + pos_, p, n);
        pos_ += n;
    }
    int result() const { return overflow_ ? -1 : static_cast<int>(pos_); }

private:
    std::uint8_t* buf_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

// Fills err when it is given and returns -1, so callers can fail in one return statement. marker
// defaults to 0 for errors that are not tied to an option.
int fail(BSC_DECODE_ERROR* err, BACNET_ERROR_CODE code, std::uint8_t marker = 0)
{
    if (err) *err = BSC_DECODE_ERROR{code, marker};
    return -1;
}

// One option list, up to the option without the more flag.
int decode_options(Reader& in, BSC_OPTION_LIST* list, bool data_list, BSC_DECODE_ERROR* err)
{
    // raw and raw_length keep the list's encoded bytes so the encoder can forward them unchanged.
    // count starts from the zeroing that bvlc_sc_decode does before it calls this.
    list->raw = in.at();
    for (;;) {
        const std::uint8_t* m;
        if (!in.take(1, &m)) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE);
        const std::uint8_t marker = *m;
        const std::uint8_t type = marker & BSC_OPT_TYPE_MASK;
        // A ninth option, or a type of 0, is a header error that carries the marker which broke
        // the list.
        if (list->count == BSC_MAX_OPTIONS || type == 0) return fail(err, ERROR_CODE_HEADER_ENCODING_ERROR, marker);
        BSC_OPTION& opt = list->option[list->count++];
        opt = BSC_OPTION{marker, nullptr, 0};
        if (marker & BSC_OPT_HAS_DATA) {
            const std::uint8_t* l;
            if (!in.take(2, &l)) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE, marker);
            opt.length = get16(l);
            // The declared length must fit in what is left: a length of 0x00 0x10 with only 8
            // octets remaining fails as incomplete.
            if (!in.take(opt.length, &opt.data)) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE, marker);
        }
        // Secure path: a data option without data. Proprietary: at least vendor and type.
        if (type == BSC_OPT_SECURE_PATH && (!data_list || (marker & BSC_OPT_HAS_DATA)))
            return fail(err, ERROR_CODE_HEADER_ENCODING_ERROR, marker);
        // Options without data keep length 0, so a proprietary option must carry data holding at
        // least the vendor id and type.
        if (type == BSC_OPT_PROPRIETARY && opt.length < 3)
            return fail(err, ERROR_CODE_HEADER_ENCODING_ERROR, marker);
        if (!(marker & BSC_OPT_MORE)) break;
    }
    // Measured from the first marker through the last option's data.
    list->raw_length = static_cast<std::uint16_t>(in.at() - list->raw);
    return 0;
}

// Only the connection-level functions are refused VMACs; every other function value, unknown ones
// included, may carry them.
bool function_takes_addresses(std::uint8_t function)
{
    switch (function) {
    case BSC_CONNECT_REQUEST:
    case BSC_CONNECT_ACCEPT:
    case BSC_DISCONNECT_REQUEST:
    case BSC_DISCONNECT_ACK:
    case BSC_HEARTBEAT_REQUEST:
    case BSC_HEARTBEAT_ACK:
        return false;   // they belong to one connection
    default:
        return true;
    }
}

// Checks the payload against the function's fixed layout and fills the matching decoded struct.
// Only Result, Advertisement, Connect-Request/-Accept and Proprietary-Message have fields. The
// sized lambda maps a wrong length to an error: no payload at all is payload expected, too short
// is incomplete, and too long is unexpected data.
int decode_payload(BSC_MESSAGE* msg, BSC_DECODE_ERROR* err)
{
    const std::uint8_t* p = msg->payload;
    const std::size_t n = msg->payload_length;
    auto sized = [&](std::size_t want) {
        if (n == 0) return fail(err, ERROR_CODE_PAYLOAD_EXPECTED);
        if (n < want) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE);
        if (n > want) return fail(err, ERROR_CODE_UNEXPECTED_DATA);
        return 0;
    };
    switch (msg->function) {
    case BSC_RESULT: {
        // With fewer than two octets, sized reports payload expected for 0 and incomplete for 1.
        if (n < kResultAck) return sized(kResultAck);
        BSC_RESULT_DATA& r = msg->result;
        r.function = p[0];
        r.code = p[1];
        // An ACK is exactly function and code. Any code other than ACK or NAK is refused.
        if (r.code == BSC_RESULT_ACK) return n == kResultAck ? 0 : fail(err, ERROR_CODE_UNEXPECTED_DATA);
        if (r.code != BSC_RESULT_NAK) return fail(err, ERROR_CODE_UNEXPECTED_DATA);
        if (n < kResultNakMin) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE);
        r.error_marker = p[2];
        r.error_class = get16(p + 3);
        r.error_code = get16(p + 5);
        // The NAK details are whatever follows the seven fixed octets, which may be nothing.
        r.details = p + kResultNakMin;
        r.details_length = static_cast<std::uint16_t>(n - kResultNakMin);
        return 0;
    }
    case BSC_ENCAPSULATED_NPDU:
        return n == 0 ? fail(err, ERROR_CODE_PAYLOAD_EXPECTED) : 0;
    case BSC_ADDRESS_RESOLUTION_ACK:
        return 0;   // the URIs, possibly none
    case BSC_ADVERTISEMENT: {
        if (sized(kAdvertisementPayload) != 0) return -1;
        BSC_ADVERTISEMENT_DATA& a = msg->advert;
        a.hub_status = p[0];
        a.accept_direct = p[1];
        a.max_bvlc = get16(p + 2);
        a.max_npdu = get16(p + 4);
        // The fields are stored first, then a status above failover or an accept-direct flag other
        // than 0 or 1 is refused.
        return (a.hub_status > BSC_HUB_FAILOVER || a.accept_direct > 1) ? fail(err, ERROR_CODE_UNEXPECTED_DATA) : 0;
    }
    case BSC_CONNECT_REQUEST:
    case BSC_CONNECT_ACCEPT: {
        if (sized(kConnectPayload) != 0) return -1;
        BSC_CONNECT_DATA& c = msg->connect;
        std::memcpy(c.vmac, p, BSC_VMAC_SIZE);
        std::memcpy(c.uuid, p + BSC_VMAC_SIZE, BSC_UUID_SIZE);
        c.max_bvlc = get16(p + BSC_VMAC_SIZE + BSC_UUID_SIZE);
        c.max_npdu = get16(p + BSC_VMAC_SIZE + BSC_UUID_SIZE + 2);
        return 0;
    }
    case BSC_PROPRIETARY_MESSAGE: {
        // Exactly three octets is a proprietary message without data.
        if (n < kProprietaryMin) return sized(kProprietaryMin);
        BSC_PROPRIETARY_DATA& d = msg->proprietary;
        d.vendor_id = get16(p);
        d.function = p[2];
        d.data = p + kProprietaryMin;
        d.length = static_cast<std::uint16_t>(n - kProprietaryMin);
        return 0;
    }
    default:   // Address-Resolution, Advertisement-Solicitation, Disconnect, Heartbeat
        return n == 0 ? 0 : fail(err, ERROR_CODE_UNEXPECTED_DATA);
    }
}

// Raw bytes take precedence over the entries, so a forwarded list goes out byte for byte.
// Otherwise the more flag is recomputed from position, so with two entries only the first gets
// 0x80. An entry with data or a nonzero length gets the has-data flag and its length. The i <
// BSC_MAX_OPTIONS bound keeps a bad count inside the array.
void encode_options(Writer& w, const BSC_OPTION_LIST& list)
{
    if (list.raw) {
        w.bytes(list.raw, list.raw_length);
        return;
    }
    for (std::size_t i = 0; i < list.count && i < BSC_MAX_OPTIONS; ++i) {
        const BSC_OPTION& o = list.option[i];
        std::uint8_t marker = o.marker & static_cast<std::uint8_t>(~BSC_OPT_MORE);
        if (i + 1 < list.count) marker |= BSC_OPT_MORE;
        if (o.data || o.length) marker |= BSC_OPT_HAS_DATA;
        w.u8(marker);
        if (marker & BSC_OPT_HAS_DATA) {
            w.u16(o.length);
            w.bytes(o.data, o.length);
        }
    }
}

// Decides the control flag. A raw list counts as present only when it has bytes in it.
bool list_present(const BSC_OPTION_LIST& list) { return list.raw ? list.raw_length > 0 : list.count > 0; }

}  // namespace

// The function, reserved-flag and address checks run only after every header part is read. So
// these errors still leave function, message id, addresses and options in msg.
int bvlc_sc_decode(const std::uint8_t* buf, std::size_t len, BSC_MESSAGE* msg, BSC_DECODE_ERROR* err)
{
    if (!msg) return fail(err, ERROR_CODE_OTHER);
    *msg = BSC_MESSAGE{};
    // msg is already zeroed, so a failure here leaves no stale fields.
    if (!buf || len < BSC_HEADER_MIN) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE);
    Reader in(buf, len);
    const std::uint8_t* h;
    (void)in.take(BSC_HEADER_MIN, &h);
    msg->function = h[0];
    const std::uint8_t control = h[1];
    msg->message_id = get16(h + 2);
    const std::uint8_t* v;
    if (control & BSC_CTRL_ORIG_VMAC) {
        if (!in.take(BSC_VMAC_SIZE, &v)) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE);
        std::memcpy(msg->orig, v, BSC_VMAC_SIZE);
        msg->has_orig = true;
    }
    if (control & BSC_CTRL_DEST_VMAC) {
        if (!in.take(BSC_VMAC_SIZE, &v)) return fail(err, ERROR_CODE_MESSAGE_INCOMPLETE);
        std::memcpy(msg->dest, v, BSC_VMAC_SIZE);
        msg->has_dest = true;
    }
    if ((control & BSC_CTRL_DEST_OPTIONS) && decode_options(in, &msg->dest_options, false, err) != 0) return -1;
    if ((control & BSC_CTRL_DATA_OPTIONS) && decode_options(in, &msg->data_options, true, err) != 0) return -1;
    msg->payload = in.at();
    // Clamped before the size check so that msg stays consistent even when the next line rejects
    // the message.
    msg->payload_length = static_cast<std::uint16_t>(in.left() > 0xFFFF ? 0xFFFF : in.left());
    if (in.left() > 0xFFFF) return fail(err, ERROR_CODE_UNEXPECTED_DATA);
    if (msg->function > BSC_FUNCTION_LAST) return fail(err, ERROR_CODE_BVLC_FUNCTION_UNKNOWN);
    if (control & BSC_CTRL_RESERVED) return fail(err, ERROR_CODE_HEADER_ENCODING_ERROR);
    if ((msg->has_orig || msg->has_dest) && !function_takes_addresses(msg->function))
        return fail(err, ERROR_CODE_HEADER_ENCODING_ERROR);
    // Data options belong to the NPDU they travel with.
    if ((control & BSC_CTRL_DATA_OPTIONS) && msg->function != BSC_ENCAPSULATED_NPDU)
        return fail(err, ERROR_CODE_HEADER_ENCODING_ERROR, msg->data_options.option[0].marker);
    return decode_payload(msg, err);
}

// The control flags come from has_orig, has_dest and list_present, so they always match what is
// written. Only the Writer's final result reports an overflow from any of the writes.
int bvlc_sc_encode(const BSC_MESSAGE* msg, std::uint8_t* buf, std::size_t size)
{
    if (!msg) return -1;
    Writer w(buf, size);
    std::uint8_t control = 0;
    if (msg->has_orig) control |= BSC_CTRL_ORIG_VMAC;
    if (msg->has_dest) control |= BSC_CTRL_DEST_VMAC;
    if (list_present(msg->dest_options)) control |= BSC_CTRL_DEST_OPTIONS;
    if (list_present(msg->data_options)) control |= BSC_CTRL_DATA_OPTIONS;
    w.u8(msg->function);
    w.u8(control);
    w.u16(msg->message_id);
    if (msg->has_orig) w.bytes(msg->orig, BSC_VMAC_SIZE);
    if (msg->has_dest) w.bytes(msg->dest, BSC_VMAC_SIZE);
    if (control & BSC_CTRL_DEST_OPTIONS) encode_options(w, msg->dest_options);
    if (control & BSC_CTRL_DATA_OPTIONS) encode_options(w, msg->data_options);
    switch (msg->function) {
    case BSC_RESULT: {
        const BSC_RESULT_DATA& r = msg->result;
        w.u8(r.function);
        w.u8(r.code);
        // An ACK carries only function and code; the error fields are written for a NAK alone.
        if (r.code == BSC_RESULT_NAK) {
            w.u8(r.error_marker);
            w.u16(r.error_class);
            w.u16(r.error_code);
            w.bytes(r.details, r.details_length);
        }
        break;
    }
    case BSC_CONNECT_REQUEST:
    case BSC_CONNECT_ACCEPT:
        w.bytes(msg->connect.vmac, BSC_VMAC_SIZE);
        w.bytes(msg->connect.uuid, BSC_UUID_SIZE);
        w.u16(msg->connect.max_bvlc);
        w.u16(msg->connect.max_npdu);
        break;
    case BSC_ADVERTISEMENT:
        w.u8(msg->advert.hub_status);
        w.u8(msg->advert.accept_direct);
        w.u16(msg->advert.max_bvlc);
        w.u16(msg->advert.max_npdu);
        break;
    case BSC_PROPRIETARY_MESSAGE:
        w.u16(msg->proprietary.vendor_id);
        w.u8(msg->proprietary.function);
        w.bytes(msg->proprietary.data, msg->proprietary.length);
        break;
    // Every other function, unknown values included, sends payload as it is stored.
    default:
        w.bytes(msg->payload, msg->payload_length);
        break;
    }
    return w.result();
}

namespace {

// The reply is addressed to the request's originating VMAC only when that function may carry
// addresses, so a result for a connection message goes out without one. For an ACK the error
// fields are set, but bvlc_sc_encode skips them.
int encode_result(const BSC_MESSAGE* req, std::uint8_t code, BACNET_ERROR_CODE error, std::uint8_t marker,
                  std::uint8_t* buf, std::size_t size)
{
    if (!req) return -1;
    BSC_MESSAGE m{};
    m.function = BSC_RESULT;
    m.message_id = req->message_id;
    if (req->has_orig && function_takes_addresses(req->function)) {
        m.has_dest = true;
        std::memcpy(m.dest, req->orig, BSC_VMAC_SIZE);
    }
    m.result.function = req->function;
    m.result.code = code;
    m.result.error_marker = marker;
    m.result.error_class = ERROR_CLASS_COMMUNICATION;
    m.result.error_code = error;
    return bvlc_sc_encode(&m, buf, size);
}

}  // namespace

int bvlc_sc_encode_nak(const BSC_MESSAGE* req, BACNET_ERROR_CODE code, std::uint8_t marker, std::uint8_t* buf,
                       std::size_t size)
{
    return encode_result(req, BSC_RESULT_NAK, code, marker, buf, size);
}

int bvlc_sc_encode_ack(const BSC_MESSAGE* req, std::uint8_t* buf, std::size_t size)
{
    return encode_result(req, BSC_RESULT_ACK, ERROR_CODE_OTHER, 0, buf, size);
}

bool bvlc_sc_options_understood(const BSC_MESSAGE* msg, std::uint8_t* marker)
{
    // Destination options are scanned before data options, and the first offending marker is
    // returned. Options without must-understand pass whatever their type.
    for (const BSC_OPTION_LIST* list : {&msg->dest_options, &msg->data_options}) {
        for (std::size_t i = 0; i < list->count; ++i) {
            const std::uint8_t m = list->option[i].marker;
            if ((m & BSC_OPT_MUST_UNDERSTAND) && (m & BSC_OPT_TYPE_MASK) != BSC_OPT_SECURE_PATH) {
                if (marker) *marker = m;
                return false;
            }
        }
    }
    return true;
}

bool bvlc_sc_nak_allowed(const BSC_MESSAGE* msg)
{
    // A null message also gets false.
    return msg && msg->function != BSC_RESULT && !(msg->has_dest && bvlc_sc_is_broadcast(msg->dest));
}

bool bvlc_sc_is_broadcast(const std::uint8_t* vmac)
{
    return vmac && std::memcmp(vmac, BSC_BROADCAST_VMAC, BSC_VMAC_SIZE) == 0;
}

bool bvlc_sc_vmac_valid(const std::uint8_t* vmac)
{
    static const std::uint8_t zero[BSC_VMAC_SIZE] = {};
    // All zeros, all ones and a null pointer are each refused.
    return vmac && !bvlc_sc_is_broadcast(vmac) && std::memcmp(vmac, zero, BSC_VMAC_SIZE) != 0;
}

void bvlc_sc_vmac_shape(std::uint8_t* vmac)
{
    // Random-48 VMACs end their first octet in 0010.
    vmac[0] = static_cast<std::uint8_t>((vmac[0] & 0xF0) | 0x02);
}

const char* bvlc_sc_function_name(std::uint8_t function)
{
    static const char* const names[] = {
        "BVLC-Result",     "Encapsulated-NPDU",  "Address-Resolution", "Address-Resolution-ACK",
        "Advertisement",   "Advertisement-Solicitation", "Connect-Request", "Connect-Accept",
        "Disconnect-Request", "Disconnect-ACK", "Heartbeat-Request", "Heartbeat-ACK",
        "Proprietary-Message",
    };
    // names has one entry for each function from 0 through BSC_FUNCTION_LAST, so any larger value
    // becomes "unknown" before indexing.
    return function <= BSC_FUNCTION_LAST ? names[function] : "unknown";
}
