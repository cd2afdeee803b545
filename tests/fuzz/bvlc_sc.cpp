// Secure Connect link messages: any bytes through the decoder. What decodes
// must encode back to the same bytes (the hub forwards options as received);
// what is refused and may be answered gets a NAK that decodes itself.

#include <cstring>

#include "codec/bvlc_sc.h"
#include "common/fuzz_check.h"

namespace {

std::uint8_t out[BSC_MAX_BVLC_LEN * 2];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > BSC_MAX_BVLC_LEN * 2) return 0;
    BSC_MESSAGE msg;
    BSC_DECODE_ERROR err{};
    if (bvlc_sc_decode(data, size, &msg, &err) == 0) {
        FUZZ_CHECK(msg.payload_length <= size);
        const int n = bvlc_sc_encode(&msg, out, sizeof out);
        FUZZ_CHECK(n == static_cast<int>(size));
        FUZZ_CHECK(std::memcmp(out, data, size) == 0);
        std::uint8_t marker = 0;
        if (!bvlc_sc_options_understood(&msg, &marker)) FUZZ_CHECK(marker & BSC_OPT_MUST_UNDERSTAND);
        // Forwarded by a hub: the originating VMAC added, the destination dropped.
        msg.has_orig = true;
        msg.has_dest = false;
        const int f = bvlc_sc_encode(&msg, out, sizeof out);
        if (f > 0) {
            BSC_MESSAGE again;
            FUZZ_CHECK(bvlc_sc_decode(out, static_cast<std::size_t>(f), &again, &err) == 0 ||
                       (msg.function >= BSC_CONNECT_REQUEST && msg.function <= BSC_HEARTBEAT_ACK));
        }
        return 0;
    }
    FUZZ_CHECK(err.code != ERROR_CODE_OTHER);
    if (size >= BSC_HEADER_MIN && bvlc_sc_nak_allowed(&msg)) {
        const int n = bvlc_sc_encode_nak(&msg, err.code, err.marker, out, sizeof out);
        FUZZ_CHECK(n > 0);
        BSC_MESSAGE nak;
        FUZZ_CHECK(bvlc_sc_decode(out, static_cast<std::size_t>(n), &nak, &err) == 0);
        FUZZ_CHECK(nak.function == BSC_RESULT && nak.result.code == BSC_RESULT_NAK);
    }
    return 0;
}
