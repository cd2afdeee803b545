// The Secure Connect link's WebSocket layer on any bytes: the upgrade request
// and answer parsers, and a stream of frames taken the way a connection takes
// them (unmasked, fragments joined up to the largest BVLC-SC message). A
// frame the parser accepts lies within the bytes given and its parts add up.
//
// Input: one flag octet (bit 0: frames from a client, masked; bit 1: the
// rest is an HTTP head instead of frames), then the bytes.

#include <cstring>

#include "codec/bvlc_sc.h"
#include "common/fuzz_check.h"
#include "net/bsc_ws.h"

namespace {

std::uint8_t stream[8192];
std::uint8_t message[BSC_MAX_BVLC_LEN];

void http(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    BSC_WS_REQUEST req;
    int status = 0;
    const int n = bsc_ws_parse_request(text, size, &req, &status);
    FUZZ_CHECK(n <= static_cast<int>(size));
    if (n > 0) FUZZ_CHECK(std::strlen(req.key) == BSC_WS_KEY_SIZE - 1 && status == 101);
    if (n < 0) FUZZ_CHECK(status == 400 || status == 426);
    const int m = bsc_ws_parse_response(text, size, "dGhlIHNhbXBsZSBub25jZQ==", BSC_WS_PROTOCOL_HUB, &status);
    FUZZ_CHECK(m <= static_cast<int>(size));
}

void frames(const std::uint8_t* data, std::size_t size, bool from_client)
{
    std::memcpy(stream, data, size);
    std::size_t at = 0, msg_len = 0;
    bool in_message = false;
    while (at < size) {
        BSC_WS_FRAME f;
        std::uint16_t code = 0;
        const long n = bsc_ws_parse_frame(stream + at, size - at, from_client, BSC_MAX_BVLC_LEN, &f, &code);
        if (n == 0) return;
        if (n < 0) {
            FUZZ_CHECK(code == BSC_WS_CLOSE_PROTOCOL_ERROR || code == BSC_WS_CLOSE_TOO_BIG);
            return;
        }
        FUZZ_CHECK(static_cast<std::size_t>(n) <= size - at);
        FUZZ_CHECK(f.header_length + f.payload_length == static_cast<std::uint64_t>(n));
        FUZZ_CHECK(f.masked == from_client);
        std::uint8_t* payload = stream + at + f.header_length;
        bsc_ws_unmask(&f, payload);
        const std::size_t len = static_cast<std::size_t>(f.payload_length);
        if (f.opcode == BSC_WS_BINARY || f.opcode == BSC_WS_CONTINUATION) {
            FUZZ_CHECK(len <= BSC_MAX_BVLC_LEN);
            if (f.opcode == BSC_WS_BINARY) msg_len = 0;
            if (f.opcode == BSC_WS_CONTINUATION && !in_message) return;
            if (len > sizeof message - msg_len) return;   // the connection closes with 1009
            std::memcpy(message + msg_len, payload, len);
            msg_len += len;
            in_message = !f.fin;
            if (f.fin) {
                BSC_MESSAGE m;
                BSC_DECODE_ERROR err;
                (void)bvlc_sc_decode(message, msg_len, &m, &err);
            }
        }
        at += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > sizeof stream + 1) return 0;
    const std::uint8_t flags = data[0];
    if (flags & 2) http(data + 1, size - 1);
    else frames(data + 1, size - 1, flags & 1);
    return 0;
}
