// WebSocket framing and upgrade of the Secure Connect link, on buffers: the
// frames a peer may not send and the close code each gets, frames through the
// encoder and back, and the upgrade in both directions.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/bvlc_sc.h"
#include "net/bsc_ws.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One row per wire input. result is what the parser must return: -1 refused, 0 incomplete and
// needing more bytes, else the whole frame length, header plus payload. close_code is compared
// only for refused rows.
struct FrameCase {
    const char* what;
    Bytes wire;
    bool from_client;   // must be masked
    long result;        // -1 refused, 0 incomplete, else the frame length
    std::uint16_t close_code;
};

TEST(BscWs, FramesAPeerMayNotSendAreRefusedWithTheirCloseCode)
{
    // Worked rows: 0xC2 sets FIN and RSV1; 0x09 is a ping without FIN, and a control frame may not
    // be fragmented; 0xFE is the mask bit plus 126, asking for a 16-bit length, but a ping may
    // carry at most 125 bytes; 0x0010 sent in the 16-bit form would fit the 7-bit form; 0x0641 is
    // 1601 bytes, which the row expects to exceed BSC_MAX_BVLC_LEN; "empty close" is 2 bytes and
    // the text frame is 3.
    const FrameCase cases[] = {
        {"unmasked frame from a client", {0x82, 0x01, 0x00}, true, -1, BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"masked frame from a server", {0x82, 0x81, 1, 2, 3, 4, 0}, false, -1, BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"reserved bit", {0xC2, 0x80, 1, 2, 3, 4}, true, -1, BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"opcode 3", {0x83, 0x80, 1, 2, 3, 4}, true, -1, BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"fragmented ping", {0x09, 0x80, 1, 2, 3, 4}, true, -1, BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"ping of 126 bytes", {0x89, 0xFE, 0x00, 0x7E}, true, -1, BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"16-bit length below 126", {0x82, 0x7E, 0x00, 0x10}, false, -1, BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"64-bit length with the top bit", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, false, -1,
         BSC_WS_CLOSE_PROTOCOL_ERROR},
        {"message above the largest BVLC", {0x82, 0x7E, 0x06, 0x41}, false, -1, BSC_WS_CLOSE_TOO_BIG},
        {"header cut", {0x82}, false, 0, 0},
        {"16-bit length cut", {0x82, 0x7E, 0x01}, false, 0, 0},
        {"mask cut", {0x82, 0x85, 1, 2}, true, 0, 0},
        {"payload cut", {0x82, 0x03, 0xAA}, false, 0, 0},
        {"empty close", {0x88, 0x00}, false, 2, 0},
        {"text frame (refused by the connection, not the parser)", {0x81, 0x01, 'x'}, false, 3, 0},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        BSC_WS_FRAME f;
        std::uint16_t code = 0;
        EXPECT_EQ(bsc_ws_parse_frame(c.wire.data(), c.wire.size(), c.from_client, BSC_MAX_BVLC_LEN, &f, &code),
                  c.result);
        // Only a refused frame sets a close code, so incomplete and accepted rows are not
        // compared.
        if (c.result < 0) {
            EXPECT_EQ(code, c.close_code);
        }
    }
}

TEST(BscWs, FramesOfEveryLengthFormRoundTripMaskedAndNot)
{
    // The lengths reach every length form: 0 and 125 fit the 7-bit field, 126 and 1600 take the
    // 16-bit form, and 70000 is above 65535 and needs the 64-bit form.
    for (std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{1600}, std::size_t{70000}}) {
        for (bool masked : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (masked ? " masked" : ""));
            Bytes payload(n);
            for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
            const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
            Bytes wire(BSC_WS_MAX_HEADER + n);
            // A null mask makes an unmasked header; the return value is the header length h, so
            // the payload is written at wire + h.
            const std::size_t h = bsc_ws_frame_header(wire.data(), BSC_WS_BINARY, n, masked ? mask : nullptr);
            if (masked) bsc_ws_mask_copy(wire.data() + h, payload.data(), n, mask);
            else if (n) std::memcpy(wire.data() + h, payload.data(), n);
            wire.resize(h + n);
            BSC_WS_FRAME f;
            std::uint16_t code = 0;
            // The masked flag is passed as from_client because client frames must be masked. The
            // limit of 100000 lets the 70000-byte frame through.
            ASSERT_EQ(bsc_ws_parse_frame(wire.data(), wire.size(), masked, 100000, &f, &code),
                      static_cast<long>(wire.size()));
            EXPECT_EQ(f.header_length, h);
            EXPECT_TRUE(f.fin);
            // Unmasking works in place, so the bytes after the header must equal the original
            // payload in both cases.
            bsc_ws_unmask(&f, wire.data() + h);
            EXPECT_EQ(Bytes(wire.begin() + static_cast<long>(h), wire.end()), payload);
        }
    }
}

TEST(BscWs, UpgradeAgreesOnTheSubProtocolAndRefusesWhatIsNotAnUpgrade)
{
    // The example of the WebSocket standard.
    char accept[BSC_WS_ACCEPT_SIZE];
    // The nonce and accept value are the worked example from RFC 6455, so the SHA-1 and base64
    // step is checked against a known answer.
    ASSERT_TRUE(bsc_ws_accept_for("dGhlIHNhbXBsZSBub25jZQ==", accept));
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    char key[BSC_WS_KEY_SIZE];
    ASSERT_TRUE(bsc_ws_make_key(key));
    char req[512];
    const int n = bsc_ws_client_request(req, sizeof req, "127.0.0.1:4443", "/", key, BSC_WS_PROTOCOL_HUB);
    ASSERT_GT(n, 0);
    BSC_WS_REQUEST r;
    int status = 0;
    // One byte short of the full request, the parser returns 0 and asks for more; with all n bytes
    // it returns n, the length it consumed.
    EXPECT_EQ(bsc_ws_parse_request(req, static_cast<std::size_t>(n) - 1, &r, &status), 0);   // not all there
    EXPECT_EQ(bsc_ws_parse_request(req, static_cast<std::size_t>(n), &r, &status), n);
    EXPECT_TRUE(r.offers_hub);
    EXPECT_FALSE(r.offers_dc);

    char resp[512];
    // The server answers with the key taken from the parsed request and the hub protocol.
    const int m = bsc_ws_server_response(resp, sizeof resp, r.key, BSC_WS_PROTOCOL_HUB);
    ASSERT_GT(m, 0);
    EXPECT_EQ(bsc_ws_parse_response(resp, static_cast<std::size_t>(m), key, BSC_WS_PROTOCOL_HUB, &status), m);
    EXPECT_EQ(status, 101);
    // Another protocol chosen, another key answered: refused.
    EXPECT_EQ(bsc_ws_parse_response(resp, static_cast<std::size_t>(m), key, BSC_WS_PROTOCOL_DC, &status), -1);
    char other[BSC_WS_KEY_SIZE];
    ASSERT_TRUE(bsc_ws_make_key(other));
    EXPECT_EQ(bsc_ws_parse_response(resp, static_cast<std::size_t>(m), other, BSC_WS_PROTOCOL_HUB, &status), -1);

    // Sec-WebSocket-Version 8 instead of 13 is refused with 426, telling the client which version
    // to use.
    const std::string old_version = std::string(req).replace(std::string(req).find("Version: 13"), 11, "Version: 8");
    EXPECT_EQ(bsc_ws_parse_request(old_version.c_str(), old_version.size(), &r, &status), -1);
    EXPECT_EQ(status, 426);
    // A key that is not the base64 text of 16 octets (a NUL in it was echoed cut short).
    std::string bad_key(req, static_cast<std::size_t>(n));
    // "Key: " is five characters, so +7 puts a NUL at the third character of the key value and
    // leaves a key that is not the base64 text of 16 octets.
    bad_key[bad_key.find("Key: ") + 7] = '\0';
    EXPECT_EQ(bsc_ws_parse_request(bad_key.data(), bad_key.size(), &r, &status), -1);
    EXPECT_EQ(status, 400);
    const std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(bsc_ws_parse_request(plain.c_str(), plain.size(), &r, &status), -1);
    EXPECT_EQ(status, 400);
    // A buffer of BSC_WS_MAX_HTTP bytes with no blank line ending the headers is refused rather
    // than treated as incomplete.
    const std::string endless(BSC_WS_MAX_HTTP, 'a');
    EXPECT_EQ(bsc_ws_parse_request(endless.c_str(), endless.size(), &r, &status), -1);
}

}  // namespace
