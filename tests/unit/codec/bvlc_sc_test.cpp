// Secure Connect link messages: every function through the encoder and back,
// the decoder's refusals with the error code a NAK must carry, and the
// encoder held to its buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/bvlc_sc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A is set as an originator and B as a destination, so the decoded fields show which address
// landed where.
const std::uint8_t kVmacA[BSC_VMAC_SIZE] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
const std::uint8_t kVmacB[BSC_VMAC_SIZE] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// Encodes into a BSC_MAX_BVLC_LEN buffer and trims to the result. A failed encode records a test
// failure and yields an empty vector.
Bytes encode(const BSC_MESSAGE& m)
{
    Bytes out(BSC_MAX_BVLC_LEN);
    const int n = bvlc_sc_encode(&m, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Decodes and expects success, printing the decoder's error code if it refuses.
BSC_MESSAGE decode_ok(const Bytes& b)
{
    BSC_MESSAGE m{};
    BSC_DECODE_ERROR err{};
    EXPECT_EQ(bvlc_sc_decode(b.data(), b.size(), &m, &err), 0) << "error code " << err.code;
    return m;
}

// Every function code from 0 through BSC_FUNCTION_LAST is built with every payload structure
// filled. The decoder must return the fields that function uses, and re-encoding the decoded copy
// must give identical bytes.
TEST(BvlcSc, EveryFunctionRoundTripsWithItsFields)
{
    const std::uint8_t npdu[] = {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
    // Two URIs separated by a space, used as the address-resolution payload and, cut to five
    // bytes, as result details.
    const std::uint8_t uris[] = "wss://192.0.2.1:4443 wss://[::1]:4443";
    const std::uint8_t prop[] = {0xAA, 0xBB};
    const std::uint8_t vendor_opt[] = {0x01, 0x04, 0x07, 0x99};

    for (std::uint8_t f = 0; f <= BSC_FUNCTION_LAST; ++f) {
        SCOPED_TRACE(bvlc_sc_function_name(f));
        BSC_MESSAGE m{};
        m.function = f;
        m.message_id = static_cast<std::uint16_t>(0xA500 + f);
        // Functions numbered below the connect request, and the proprietary message, get both
        // VMACs here. The rest are built without addresses, and the decoder's has_orig must match.
        const bool addressed = f < BSC_CONNECT_REQUEST || f == BSC_PROPRIETARY_MESSAGE;
        if (addressed) {
            m.has_orig = true;
            std::memcpy(m.orig, kVmacA, BSC_VMAC_SIZE);
            m.has_dest = true;
            std::memcpy(m.dest, kVmacB, BSC_VMAC_SIZE);
        }
        // A destination option on every message, data options where they may be.
        m.dest_options.count = 1;
        // One proprietary option with 4 data bytes. On the wire this is a marker byte, two length
        // bytes and the data, which gives the raw_length of 7 checked below.
        m.dest_options.option[0] = BSC_OPTION{BSC_OPT_PROPRIETARY, vendor_opt, sizeof vendor_opt};
        if (f == BSC_ENCAPSULATED_NPDU) {
            m.data_options.count = 2;
            // Secure path carries no data; a secure path with data is among the refusal cases.
            m.data_options.option[0] = BSC_OPTION{BSC_OPT_SECURE_PATH, nullptr, 0};
            m.data_options.option[1] = BSC_OPTION{BSC_OPT_PROPRIETARY, vendor_opt, sizeof vendor_opt};
            m.payload = npdu;
            m.payload_length = sizeof npdu;
        }
        if (f == BSC_ADDRESS_RESOLUTION_ACK) {
            m.payload = uris;
            // The literal's terminator is left out of the payload.
            m.payload_length = sizeof uris - 1;
        }
        // Five bytes of details, so the decoded details read back as the first five characters of
        // uris.
        m.result = BSC_RESULT_DATA{BSC_ENCAPSULATED_NPDU, BSC_RESULT_NAK, 0x41, ERROR_CLASS_COMMUNICATION,
                                   ERROR_CODE_HEADER_NOT_UNDERSTOOD, uris, 5};
        std::memcpy(m.connect.vmac, kVmacB, BSC_VMAC_SIZE);
        std::memset(m.connect.uuid, 0x5A, BSC_UUID_SIZE);
        m.connect.max_bvlc = BSC_MAX_BVLC_LEN;
        m.connect.max_npdu = BSC_MAX_NPDU_LEN;
        m.advert = BSC_ADVERTISEMENT_DATA{BSC_HUB_FAILOVER, 1, 1600, 1497};
        m.proprietary = BSC_PROPRIETARY_DATA{260, 9, prop, sizeof prop};

        const Bytes wire = encode(m);
        const BSC_MESSAGE d = decode_ok(wire);
        EXPECT_EQ(d.function, f);
        EXPECT_EQ(d.message_id, m.message_id);
        EXPECT_EQ(d.has_orig, addressed);
        if (addressed) {
            EXPECT_EQ(0, std::memcmp(d.dest, kVmacB, BSC_VMAC_SIZE));
        }
        ASSERT_EQ(d.dest_options.count, 1);
        // The decoded marker carries the option type plus flag bits: the data flag here, and the
        // more flag on the first of the two data options.
        EXPECT_EQ(d.dest_options.option[0].marker, BSC_OPT_PROPRIETARY | BSC_OPT_HAS_DATA);
        EXPECT_EQ(d.dest_options.raw_length, 1 + 2 + sizeof vendor_opt);
        switch (f) {
        case BSC_RESULT:
            EXPECT_EQ(d.result.code, BSC_RESULT_NAK);
            EXPECT_EQ(d.result.error_marker, 0x41);
            EXPECT_EQ(d.result.error_code, ERROR_CODE_HEADER_NOT_UNDERSTOOD);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.result.details), d.result.details_length), "wss:/");
            break;
        case BSC_ENCAPSULATED_NPDU:
            ASSERT_EQ(d.data_options.count, 2);
            EXPECT_EQ(d.data_options.option[0].marker, BSC_OPT_SECURE_PATH | BSC_OPT_MORE);
            EXPECT_EQ(Bytes(d.payload, d.payload + d.payload_length), Bytes(npdu, npdu + sizeof npdu));
            break;
        case BSC_ADDRESS_RESOLUTION_ACK:
            EXPECT_EQ(d.payload_length, sizeof uris - 1);
            break;
        case BSC_ADVERTISEMENT:
            EXPECT_EQ(d.advert.hub_status, BSC_HUB_FAILOVER);
            EXPECT_EQ(d.advert.max_npdu, 1497);
            break;
        case BSC_CONNECT_REQUEST:
        case BSC_CONNECT_ACCEPT:
            EXPECT_EQ(0, std::memcmp(d.connect.vmac, kVmacB, BSC_VMAC_SIZE));
            EXPECT_EQ(d.connect.uuid[15], 0x5A);
            EXPECT_EQ(d.connect.max_bvlc, BSC_MAX_BVLC_LEN);
            break;
        case BSC_PROPRIETARY_MESSAGE:
            EXPECT_EQ(d.proprietary.vendor_id, 260);
            EXPECT_EQ(d.proprietary.function, 9);
            EXPECT_EQ(d.proprietary.length, 2);
            break;
        // Functions without their own payload must decode with no payload bytes.
        default:
            EXPECT_EQ(d.payload_length, 0);
        }
        // Forwarding re-encodes the options from their raw bytes unchanged.
        BSC_MESSAGE again = d;
        EXPECT_EQ(encode(again), wire);
    }
}

struct Refusal {
    const char* what;
    Bytes wire;
    BACNET_ERROR_CODE code;
    std::uint8_t marker;
};

// Each malformed message must be refused with -1, reporting the error code a NAK would carry and
// the marker of the option at fault, or 0 where no option is at fault.
TEST(BvlcSc, MalformedMessagesAreRefusedWithTheirErrorCode)
{
    const Refusal cases[] = {
        {"empty", {}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
        {"short header", {0x01, 0x00, 0x00}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
        {"unknown function", {0x0D, 0x00, 0x12, 0x34}, ERROR_CODE_BVLC_FUNCTION_UNKNOWN, 0},
        {"reserved control bit", {0x05, 0x10, 0x00, 0x01}, ERROR_CODE_HEADER_ENCODING_ERROR, 0},
        {"cut originating VMAC", {0x01, 0x08, 0x00, 0x01, 1, 2, 3}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
        {"cut destination VMAC", {0x01, 0x0C, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
        {"option type 0", {0x01, 0x02, 0x00, 0x01, 0x40, 0x01}, ERROR_CODE_HEADER_ENCODING_ERROR, 0x40},
        {"option list without end", {0x01, 0x02, 0x00, 0x01, 0x85}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
        {"option data cut", {0x01, 0x02, 0x00, 0x01, 0x25, 0x00, 0x05, 1, 2}, ERROR_CODE_MESSAGE_INCOMPLETE, 0x25},
        {"secure path as destination option", {0x01, 0x02, 0x00, 0x01, 0x01, 0x10}, ERROR_CODE_HEADER_ENCODING_ERROR,
         0x01},
        {"secure path with data", {0x01, 0x01, 0x00, 0x01, 0x21, 0x00, 0x00, 0x10}, ERROR_CODE_HEADER_ENCODING_ERROR,
         0x21},
        {"proprietary option too short", {0x01, 0x02, 0x00, 0x01, 0x3F, 0x00, 0x02, 0, 7, 0x10},
         ERROR_CODE_HEADER_ENCODING_ERROR, 0x3F},
        {"nine options", {0x01, 0x02, 0x00, 0x01, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x05, 0x10},
         ERROR_CODE_HEADER_ENCODING_ERROR, 0x05},
        {"data options on a heartbeat", {0x0A, 0x01, 0x00, 0x01, 0x01}, ERROR_CODE_HEADER_ENCODING_ERROR, 0x01},
        {"addresses on a connect request", {0x06, 0x04, 0x00, 0x01, 1, 2, 3, 4, 5, 6}, ERROR_CODE_HEADER_ENCODING_ERROR,
         0},
        {"NPDU missing", {0x01, 0x00, 0x00, 0x01}, ERROR_CODE_PAYLOAD_EXPECTED, 0},
        {"heartbeat with payload", {0x0A, 0x00, 0x00, 0x01, 0x00}, ERROR_CODE_UNEXPECTED_DATA, 0},
        {"connect request cut", Bytes{0x06, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
        {"connect accept empty", {0x07, 0x00, 0x00, 0x01}, ERROR_CODE_PAYLOAD_EXPECTED, 0},
        {"result NAK cut", {0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
        {"result code 2", {0x00, 0x00, 0x00, 0x01, 0x01, 0x02}, ERROR_CODE_UNEXPECTED_DATA, 0},
        {"advertisement hub status 3", {0x04, 0x00, 0x00, 0x01, 3, 0, 6, 0x40, 5, 0xD9}, ERROR_CODE_UNEXPECTED_DATA, 0},
        {"proprietary message cut", {0x0C, 0x00, 0x00, 0x01, 0x00, 0x07}, ERROR_CODE_MESSAGE_INCOMPLETE, 0},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        BSC_MESSAGE m{};
        BSC_DECODE_ERROR err{};
        EXPECT_EQ(bvlc_sc_decode(c.wire.data(), c.wire.size(), &m, &err), -1);
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(err.marker, c.marker);
    }
}

// The NAK must echo the request's message id 0x7701 and send it back to the request's originator.
// It must also name the request's function and the marker of the option not understood.
TEST(BvlcSc, NakAnswersTheRequestAndNamesTheOptionNotUnderstood)
{
    // Encapsulated-NPDU from A with a must-understand option of unknown type 7.
    const Bytes wire = {0x01, 0x0A, 0x77, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x47, 0x01, 0x20};
    const BSC_MESSAGE req = decode_ok(wire);
    std::uint8_t marker = 0;
    // Returns false and writes the marker of the option it does not understand.
    EXPECT_FALSE(bvlc_sc_options_understood(&req, &marker));
    EXPECT_EQ(marker, 0x47);
    ASSERT_TRUE(bvlc_sc_nak_allowed(&req));

    std::uint8_t out[64];
    // The NAK is built straight from the decoded request, so it needs no fields of its own from
    // the caller.
    const int n = bvlc_sc_encode_nak(&req, ERROR_CODE_HEADER_NOT_UNDERSTOOD, marker, out, sizeof out);
    const BSC_MESSAGE nak = decode_ok(Bytes(out, out + n));
    EXPECT_EQ(nak.function, BSC_RESULT);
    EXPECT_EQ(nak.message_id, 0x7701);
    ASSERT_TRUE(nak.has_dest);
    EXPECT_EQ(0, std::memcmp(nak.dest, kVmacA, BSC_VMAC_SIZE));
    EXPECT_EQ(nak.result.function, BSC_ENCAPSULATED_NPDU);
    EXPECT_EQ(nak.result.error_marker, 0x47);
    EXPECT_EQ(nak.result.error_class, ERROR_CLASS_COMMUNICATION);
    EXPECT_EQ(nak.result.error_code, ERROR_CODE_HEADER_NOT_UNDERSTOOD);
    EXPECT_FALSE(bvlc_sc_nak_allowed(&nak));   // a Result is never answered

    // The same option without must-understand, and a must-understand secure path, are fine.
    const Bytes ignored = {0x01, 0x02, 0x77, 0x02, 0x07, 0x01, 0x20};
    const Bytes secure = {0x01, 0x01, 0x77, 0x03, 0x41, 0x01, 0x20};
    for (const Bytes& b : {ignored, secure}) {
        const BSC_MESSAGE m = decode_ok(b);
        EXPECT_TRUE(bvlc_sc_options_understood(&m, &marker));
    }
    // A broadcast is never answered with a NAK.
    const Bytes bcast = {0x01, 0x04, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x20};
    const BSC_MESSAGE b = decode_ok(bcast);
    EXPECT_FALSE(bvlc_sc_nak_allowed(&b));
}

// Tries every size from 0 up to one byte short of the whole encoding. Each must return -1, and no
// byte from size onward may change. The buffer has 8 spare bytes filled with 0xEE so that any
// stray write shows.
TEST(BvlcSc, EncoderNeverWritesPastItsBuffer)
{
    const std::uint8_t npdu[40] = {0x01};
    BSC_MESSAGE m{};
    m.function = BSC_ENCAPSULATED_NPDU;
    m.has_dest = true;
    std::memcpy(m.dest, kVmacB, BSC_VMAC_SIZE);
    m.data_options.count = 1;
    m.data_options.option[0] = BSC_OPTION{BSC_OPT_SECURE_PATH, nullptr, 0};
    m.payload = npdu;
    m.payload_length = sizeof npdu;
    const Bytes whole = encode(m);
    for (std::size_t size = 0; size < whole.size(); ++size) {
        Bytes buf(whole.size() + 8, 0xEE);
        EXPECT_EQ(bvlc_sc_encode(&m, buf.data(), size), -1) << size;
        for (std::size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "size " << size;
    }
}

// Shaping an all-0xFF VMAC must set the low four bits of the first byte to 2 and make the VMAC
// valid. An all-zero VMAC must be refused.
TEST(BvlcSc, RandomVmacShapeIsLocalUnicastAndNeverReserved)
{
    std::uint8_t v[BSC_VMAC_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(bvlc_sc_vmac_valid(v));
    bvlc_sc_vmac_shape(v);
    EXPECT_EQ(v[0] & 0x0F, 0x02);
    EXPECT_TRUE(bvlc_sc_vmac_valid(v));
    const std::uint8_t zero[BSC_VMAC_SIZE] = {};
    EXPECT_FALSE(bvlc_sc_vmac_valid(zero));
}

}  // namespace
