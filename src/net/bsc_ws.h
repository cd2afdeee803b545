#pragma once

// WebSocket framing and the HTTP upgrade of the Secure Connect link: plain
// functions over buffers, no sockets, so that the framing can be tested and
// fuzzed on its own. Only what the link needs: binary messages (fragmented
// ones reassembled by the caller), ping/pong, close with its code; no
// extensions.

#include <cstddef>
#include <cstdint>

// Sub-protocols of the two kinds of connection.
constexpr const char* BSC_WS_PROTOCOL_HUB = "hub.bsc.bacnet.org";
constexpr const char* BSC_WS_PROTOCOL_DC = "dc.bsc.bacnet.org";

enum BSC_WS_OPCODE : std::uint8_t {
    BSC_WS_CONTINUATION = 0x0,
    BSC_WS_TEXT = 0x1,
    BSC_WS_BINARY = 0x2,
    BSC_WS_CLOSE = 0x8,
    BSC_WS_PING = 0x9,
    BSC_WS_PONG = 0xA,
};

// Close codes used by the link.
constexpr std::uint16_t BSC_WS_CLOSE_NORMAL = 1000;
constexpr std::uint16_t BSC_WS_CLOSE_GOING_AWAY = 1001;
constexpr std::uint16_t BSC_WS_CLOSE_PROTOCOL_ERROR = 1002;
constexpr std::uint16_t BSC_WS_CLOSE_UNSUPPORTED_DATA = 1003;   // a text frame
constexpr std::uint16_t BSC_WS_CLOSE_NO_STATUS = 1005;          // never sent, only reported
constexpr std::uint16_t BSC_WS_CLOSE_ABNORMAL = 1006;           // never sent, only reported
constexpr std::uint16_t BSC_WS_CLOSE_INVALID_DATA = 1007;
constexpr std::uint16_t BSC_WS_CLOSE_POLICY = 1008;
constexpr std::uint16_t BSC_WS_CLOSE_TOO_BIG = 1009;
constexpr std::uint16_t BSC_WS_CLOSE_INTERNAL = 1011;

constexpr std::size_t BSC_WS_MAX_HEADER = 14;   // 2 + 8 length + 4 mask
constexpr std::size_t BSC_WS_KEY_SIZE = 25;     // base64 of 16 octets + terminator
constexpr std::size_t BSC_WS_ACCEPT_SIZE = 29;  // base64 of 20 octets + terminator
constexpr std::size_t BSC_WS_MAX_HTTP = 2048;   // an upgrade request or answer

struct BSC_WS_FRAME {
    bool fin;
    std::uint8_t opcode;
    bool masked;
    std::uint8_t mask[4];
    std::size_t header_length;
    std::uint64_t payload_length;
};

// Parses the frame at the start of buf. Returns the frame's whole length
// (header and payload) when all of it is there, 0 when more bytes are needed,
// -1 when the frame breaks the protocol: *close_code then says how to close.
// must_be_masked: frames from a client are masked, frames from a server not.
// max_payload bounds data frames (1009 beyond it).
[[nodiscard]] long bsc_ws_parse_frame(const std::uint8_t* buf, std::size_t len, bool must_be_masked,
                                      std::size_t max_payload, BSC_WS_FRAME* frame, std::uint16_t* close_code);
// Unmasks the payload in place (nothing when not masked).
void bsc_ws_unmask(const BSC_WS_FRAME* frame, std::uint8_t* payload);

// Writes a frame header (FIN set) into out (BSC_WS_MAX_HEADER bytes); with a
// mask the caller masks the payload with bsc_ws_mask_copy. Its length.
std::size_t bsc_ws_frame_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t payload_length,
                                const std::uint8_t* mask);
void bsc_ws_mask_copy(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::uint8_t* mask);

// Sec-WebSocket-Key (random) and the Sec-WebSocket-Accept that answers a key.
[[nodiscard]] bool bsc_ws_make_key(char (&key)[BSC_WS_KEY_SIZE]);
[[nodiscard]] bool bsc_ws_accept_for(const char* key, char (&accept)[BSC_WS_ACCEPT_SIZE]);

// The client's upgrade request. Bytes written, -1 when it does not fit.
[[nodiscard]] int bsc_ws_client_request(char* out, std::size_t size, const char* host, const char* path,
                                        const char* key, const char* protocol);

struct BSC_WS_REQUEST {
    char key[BSC_WS_KEY_SIZE];
    bool offers_hub;   // Sec-WebSocket-Protocol lists the hub protocol
    bool offers_dc;
};
// Parses an upgrade request at the start of buf: its length when complete and
// acceptable, 0 when the end of the header has not arrived, -1 when it is not
// a WebSocket version 13 upgrade (or too long). *status: the HTTP status to
// refuse with (400 or 426).
[[nodiscard]] int bsc_ws_parse_request(const char* buf, std::size_t len, BSC_WS_REQUEST* req, int* status);
// 101 answer selecting protocol, or a refusal with status. Bytes, -1 if too long.
[[nodiscard]] int bsc_ws_server_response(char* out, std::size_t size, const char* key, const char* protocol);
[[nodiscard]] int bsc_ws_refusal(char* out, std::size_t size, int status);

// Parses the server's answer: its length when it is a 101 with the expected
// accept value and protocol, 0 when incomplete, -1 otherwise (*status: the
// HTTP status, 0 when unreadable).
[[nodiscard]] int bsc_ws_parse_response(const char* buf, std::size_t len, const char* key, const char* protocol,
                                        int* status);
