/*
 * Implements WebSocket framing and the HTTP/1.1 upgrade exchange over caller-owned buffers, for
 * both ends of the link. bsc_ws_parse_frame decodes and checks incoming bytes and reports how many
 * of them the frame takes, and bsc_ws_unmask then works on the payload in place. An outgoing frame
 * is a header from bsc_ws_frame_header followed by the payload, masked with bsc_ws_mask_copy when
 * a mask is given. The client makes a key with bsc_ws_make_key and sends bsc_ws_client_request.
 * The server checks it with bsc_ws_parse_request and answers with bsc_ws_server_response or
 * bsc_ws_refusal. Finally the client checks the answer with bsc_ws_parse_response, which
 * recomputes the accept value from the same key.
 */
#include "net/bsc_ws.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// This fixed string is appended to the key before SHA-1 hashing, as RFC 6455 defines for
// Sec-WebSocket-Accept.
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Length of the base64 text of a 16-octet nonce; BSC_WS_KEY_SIZE adds the terminator.
constexpr std::size_t kKeyText = 24;

// ASCII comparison that ignores case, used for header names and for the tokens listed in header
// values.
bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value lists token (case-insensitive).
bool lists(std::string_view value, std::string_view token)
{
    // Each item is trimmed before it is compared, so "keep-alive, Upgrade" lists "Upgrade". An
    // empty item between two commas simply does not match.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (iequal(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Walks the header lines of a complete HTTP head; fn(name, value) per line.
// The first line goes to first. false on a line without a colon.
template <typename First, typename Fn>
bool walk_head(std::string_view head, First&& first, Fn&& fn)
{
    // Callers pass a head cut by head_length, which ends in a blank line, so this first CRLF is
    // always found.
    std::size_t eol = head.find("\r\n");
    if (!first(head.substr(0, eol))) return false;
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
        eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        // The empty line ends the head, and nothing after it is looked at.
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        // A line that starts with a colon has no name and is refused like a line without a colon.
        if (colon == std::string_view::npos || colon == 0) return false;
        fn(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
    }
    return true;
}

// Length of the head including the blank line, 0 when it has not all arrived.
std::size_t head_length(const char* buf, std::size_t len)
{
    const std::string_view s(buf, len);
    const std::size_t end = s.find("\r\n\r\n");
    // Example: "GET / HTTP/1.1\r\n\r\n" has its blank-line CRLF pair at 14, so 18 is returned.
    return end == std::string_view::npos ? 0 : end + 4;
}

// A Sec-WebSocket-Key: the base64 text of 16 octets (22 digits and "==").
bool key_valid(std::string_view key)
{
    // Exactly 22 base64 digits followed by "==" encode 16 octets. Padding anywhere else, or any
    // other character, refuses the key.
    if (key.size() != kKeyText || key.substr(22) != "==") return false;
    for (const char ch : key.substr(0, 22))
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/') return false;
    return true;
}

// A failed or truncated snprintf becomes -1. A result equal to size means the terminator did not
// fit.
int printed(int n, std::size_t size) { return (n < 0 || static_cast<std::size_t>(n) >= size) ? -1 : n; }

}  // namespace

long bsc_ws_parse_frame(const std::uint8_t* buf, std::size_t len, bool must_be_masked, std::size_t max_payload,
                        BSC_WS_FRAME* f, std::uint16_t* close_code)
{
    // Two bytes is the shortest header. With fewer, the function asks for more input and leaves *f
    // untouched.
    if (len < 2) return 0;
    *f = BSC_WS_FRAME{};
    f->fin = buf[0] & 0x80;
    f->opcode = buf[0] & 0x0F;
    f->masked = buf[1] & 0x80;
    std::uint64_t n = buf[1] & 0x7F;
    std::size_t at = 2;
    auto refuse = [&](std::uint16_t code) {
        *close_code = code;
        return -1L;
    };
    if (buf[0] & 0x70) return refuse(BSC_WS_CLOSE_PROTOCOL_ERROR);   // no extension was agreed
    switch (f->opcode) {
    case BSC_WS_CONTINUATION:
    case BSC_WS_TEXT:
    case BSC_WS_BINARY:
    case BSC_WS_CLOSE:
    case BSC_WS_PING:
    case BSC_WS_PONG:
        break;
    // The reserved opcodes 3 to 7 and 0xB to 0xF close with a protocol error.
    default:
        return refuse(BSC_WS_CLOSE_PROTOCOL_ERROR);
    }
    // A frame masked the wrong way for this side is refused.
    if (f->masked != must_be_masked) return refuse(BSC_WS_CLOSE_PROTOCOL_ERROR);
    // Close, ping and pong are opcodes 8 to 10. They may not be fragmented and carry at most 125
    // bytes, so their length never uses the extended forms.
    const bool control = f->opcode >= BSC_WS_CLOSE;
    if (control && (!f->fin || n > 125)) return refuse(BSC_WS_CLOSE_PROTOCOL_ERROR);
    // A length of 126 means a 16-bit length follows, and 127 means a 64-bit one. For example, 0x82
    // 0x7E 0x01 0x00 is a 256-byte binary frame with a 4-byte header. 0x82 0x7E 0x00 0x7D encodes
    // 125, which fits the short form, so it is refused.
    if (n == 126) {
        if (len < at + 2) return 0;
        n = static_cast<std::uint64_t>(buf[at]) << 8 | buf[at + 1];
        if (n < 126) return refuse(BSC_WS_CLOSE_PROTOCOL_ERROR);   // not the minimal length
        at += 2;
    } else if (n == 127) {
        if (len < at + 8) return 0;
        n = 0;
        for (int i = 0; i < 8; ++i) n = n << 8 | buf[at + i];
        // The 64-bit form must have its top bit clear and carry at least 65536, the first length
        // the 16-bit form cannot hold.
        if (n >> 63 || n < 65536) return refuse(BSC_WS_CLOSE_PROTOCOL_ERROR);
        at += 8;
    }
    // The limit is checked before the mask and payload arrive, so an oversized data frame is
    // refused as soon as its length is known.
    if (!control && n > max_payload) return refuse(BSC_WS_CLOSE_TOO_BIG);
    if (f->masked) {
        if (len < at + 4) return 0;
        std::memcpy(f->mask, buf + at, 4);
        at += 4;
    }
    // These fields are filled even when 0 is returned for a payload that is still missing. Use
    // them only after a positive return.
    f->header_length = at;
    f->payload_length = n;
    // at never exceeds len here, because each header part was checked against len, so the
    // subtraction cannot wrap.
    if (len - at < n) return 0;
    return static_cast<long>(at + n);
}

void bsc_ws_unmask(const BSC_WS_FRAME* f, std::uint8_t* payload)
{
    if (!f->masked) return;
    // i & 3 cycles through the four mask bytes, so payload byte 5 uses mask[1].
    for (std::uint64_t i = 0; i < f->payload_length; ++i) payload[i] ^= f->mask[i & 3];
}

std::size_t bsc_ws_frame_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t n, const std::uint8_t* mask)
{
    std::size_t at = 0;
    // FIN is always set, so this writer produces only unfragmented frames.
    out[at++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    // The shortest length form is chosen. Lengths up to 125 fit in the second byte, 126 to 65535
    // take two more bytes, and larger lengths take eight. The header is therefore 2, 4 or 10
    // bytes, plus 4 with a mask, and never more than BSC_WS_MAX_HEADER.
    if (n < 126) {
        out[at++] = static_cast<std::uint8_t>(mask_bit | n);
    } else if (n <= 0xFFFF) {
        out[at++] = mask_bit | 126;
        out[at++] = static_cast<std::uint8_t>(n >> 8);
        out[at++] = static_cast<std::uint8_t>(n);
    } else {
        out[at++] = mask_bit | 127;
        for (int i = 7; i >= 0; --i) out[at++] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    if (mask) {
        std::memcpy(out + at, mask, 4);
        at += 4;
    }
    return at;
}

void bsc_ws_mask_copy(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::uint8_t* mask)
{
    // Masks while copying, so the caller's payload stays unchanged. The mask must be the one
    // passed to bsc_ws_frame_header.
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ mask[i & 3];
}

bool bsc_ws_make_key(char (&key)[BSC_WS_KEY_SIZE])
{
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
    // Base64 of 16 octets is 24 characters, and EVP_EncodeBlock also writes the terminator,
    // filling all 25 bytes of key.
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key), nonce, sizeof nonce) == kKeyText;
}

bool bsc_ws_accept_for(const char* key, char (&accept)[BSC_WS_ACCEPT_SIZE])
{
    // A valid 24-character key plus the 36-character GUID is 60 characters. A key too long for
    // this buffer makes the call fail rather than hash cut text.
    char text[kKeyText + 40];
    const int n = std::snprintf(text, sizeof text, "%s%s", key, kGuid);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_Digest(text, static_cast<std::size_t>(n), digest, &dlen, EVP_sha1(), nullptr) != 1 || dlen != 20)
        return false;
    // SHA-1 gives 20 octets, and their base64 is 28 characters: BSC_WS_ACCEPT_SIZE minus the
    // terminator.
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, dlen) == BSC_WS_ACCEPT_SIZE - 1;
}

int bsc_ws_client_request(char* out, std::size_t size, const char* host, const char* path, const char* key,
                          const char* protocol)
{
    return printed(std::snprintf(out, size,
                                 "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Protocol: %s\r\n\r\n",
                                 path, host, key, protocol),
                   size);
}

int bsc_ws_parse_request(const char* buf, std::size_t len, BSC_WS_REQUEST* req, int* status)
{
    *req = BSC_WS_REQUEST{};
    *status = 400;
    // At most BSC_WS_MAX_HTTP bytes are searched for the end of the head. A head not complete
    // within them is refused once that many bytes have arrived, and waited for while fewer have.
    const std::size_t head = head_length(buf, len < BSC_WS_MAX_HTTP ? len : BSC_WS_MAX_HTTP);
    if (head == 0) return len >= BSC_WS_MAX_HTTP ? -1 : 0;
    bool upgrade = false, connection = false, version = false, key = false;
    const bool ok = walk_head(
        std::string_view(buf, head),
        [](std::string_view line) { return line.starts_with("GET ") && line.ends_with(" HTTP/1.1"); },
        [&](std::string_view name, std::string_view value) {
            if (iequal(name, "Upgrade")) upgrade = lists(value, "websocket");
            else if (iequal(name, "Connection")) connection = lists(value, "Upgrade");
            else if (iequal(name, "Sec-WebSocket-Version")) version = value == "13";
            else if (iequal(name, "Sec-WebSocket-Key") && key_valid(value)) {
                std::memcpy(req->key, value.data(), kKeyText);
                key = true;
            } else if (iequal(name, "Sec-WebSocket-Protocol")) {
                // Protocol offers may be split across several header lines, and each line is ORed
                // into the flags.
                req->offers_hub = req->offers_hub || lists(value, BSC_WS_PROTOCOL_HUB);
                req->offers_dc = req->offers_dc || lists(value, BSC_WS_PROTOCOL_DC);
            }
        });
    // The version is checked last. A request broken in any other way gets 400, and only an
    // otherwise good upgrade with a missing or different version gets 426.
    if (!ok || !upgrade || !connection || !key) return -1;
    if (!version) {
        *status = 426;
        return -1;
    }
    *status = 101;
    return static_cast<int>(head);
}

int bsc_ws_server_response(char* out, std::size_t size, const char* key, const char* protocol)
{
    char accept[BSC_WS_ACCEPT_SIZE];
    if (!bsc_ws_accept_for(key, accept)) return -1;
    return printed(std::snprintf(out, size,
                                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n",
                                 accept, protocol),
                   size);
}

int bsc_ws_refusal(char* out, std::size_t size, int status)
{
    // Any status other than 426 or 503 goes out as "Bad Request", and 426 also names the supported
    // version.
    const char* reason = status == 426 ? "Upgrade Required" : status == 503 ? "Service Unavailable" : "Bad Request";
    const char* extra = status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "";
    return printed(std::snprintf(out, size, "HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n",
                                 status, reason, extra),
                   size);
}

int bsc_ws_parse_response(const char* buf, std::size_t len, const char* key, const char* protocol, int* status)
{
    *status = 0;
    const std::size_t head = head_length(buf, len < BSC_WS_MAX_HTTP ? len : BSC_WS_MAX_HTTP);
    if (head == 0) return len >= BSC_WS_MAX_HTTP ? -1 : 0;
    char expected[BSC_WS_ACCEPT_SIZE];
    // The expected accept value is derived from the key this client sent, so an answer to any
    // other key fails.
    if (!bsc_ws_accept_for(key, expected)) return -1;
    bool accept = false, chosen = false, upgrade = false;
    const bool ok = walk_head(
        std::string_view(buf, head),
        [&](std::string_view line) {
            if (!line.starts_with("HTTP/1.1 ") || line.size() < 12) return false;
            *status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
            return true;
        },
        [&](std::string_view name, std::string_view value) {
            if (iequal(name, "Sec-WebSocket-Accept")) accept = value == expected;
            else if (iequal(name, "Sec-WebSocket-Protocol")) chosen = value == protocol;
            else if (iequal(name, "Upgrade")) upgrade = lists(value, "websocket");
        });
    // The server must echo exactly the protocol that was asked for and confirm the upgrade. Its
    // Connection header is not checked on this side.
    if (!ok || *status != 101 || !accept || !chosen || !upgrade) return -1;
    return static_cast<int>(head);
}
