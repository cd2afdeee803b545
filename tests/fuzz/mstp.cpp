// MS/TP link: the frame receiver fed byte streams and the master node state
// machine stepping on them with a fake clock, through dlmstp_receive as the
// MS/TP thread calls it. Every frame the node puts on the line must be a
// complete frame from its own address with correct CRCs.
//
// Input: steps, each an operation octet (low 2 bits) and its operands:
//   0 raw bytes on the line: count, bytes
//   1 time passes: n, then n x 4 ms (n x 64 ms when bit 2 of the operation is set)
//   2 a PDU queued for sending: destination, count, NPDU octets
//      (bit 2 of the operation: data expecting reply)
//   3 a well-formed frame on the line: type, destination, source, count, data
// After each step the node runs a few passes.

#include <cstring>

#include "net/bacnet_msg_queue.h"
#include "net/dlmstp.h"
#include "net/mstp.h"
#include "net/npdu.h"
#include "common/fake_line.h"
#include "common/fuzz_check.h"
#include "common/fuzz_device.h"

namespace {

constexpr std::uint8_t kMe = 3;

void configure_once()
{
    static const bool done = [] {
        fuzz::reset_device(BACTASK_MODE_APPLESS);   // parameter record in the working directory
        RS485_Set_Port(fuzz::fake_line_port());
        // fixed valid settings, taken even where the record cannot be saved
        (void)dlmstp_set_max_master(15, ParamsSave::keep);
        (void)dlmstp_set_mac_address(kMe, ParamsSave::keep);
        (void)dlmstp_set_max_info_frames(2, ParamsSave::keep);
        return true;
    }();
    (void)done;
}

bool header_crc_ok(const std::uint8_t* header)   // frame type .. header CRC, 6 octets
{
    std::uint8_t crc = 0xFF;
    for (int i = 0; i < 6; ++i) crc = CRC_Calc_Header(header[i], crc);
    return crc == MSTP_HEADER_CRC_RESIDUE;
}

bool data_crc_ok(const std::uint8_t* data, std::size_t len)   // data and its 2 CRC octets
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) crc = CRC_Calc_Data(data[i], crc);
    return crc == MSTP_DATA_CRC_RESIDUE;
}

void check_sent()
{
    for (const auto& f : fuzz::line().sent) {
        FUZZ_CHECK(f.size() >= MSTP_HEADER_SIZE && f[0] == 0x55 && f[1] == 0xFF);
        FUZZ_CHECK(header_crc_ok(f.data() + 2));
        FUZZ_CHECK(f[2] <= FRAME_TYPE_REPLY_POSTPONED);
        FUZZ_CHECK(f[4] == kMe);
        const std::size_t len = static_cast<std::size_t>(f[5]) << 8 | f[6];
        FUZZ_CHECK(f.size() == MSTP_HEADER_SIZE + (len > 0 ? len + 2 : 0));
        if (len > 0) FUZZ_CHECK(data_crc_ok(f.data() + MSTP_HEADER_SIZE, len + 2));
    }
    fuzz::line().sent.clear();
}

void run_passes()
{
    static std::uint8_t pdu[MAX_NPDU];
    for (int i = 0; i < 4; ++i) {
        BACNET_ADDRESS src{};
        const std::uint16_t len = dlmstp_receive(&src, pdu, sizeof pdu, 0);
        if (len > 0) FUZZ_CHECK(src.mac_len == 1 && len <= MSTP_INPUT_BUFFER_SIZE);
        const mstp_port_struct_t* port = dlmstp_port();
        FUZZ_CHECK(port->Receive_State <= MSTP_RECEIVE_STATE_DATA);
        FUZZ_CHECK(port->Master_State <= MSTP_MASTER_STATE_ANSWER_DATA_REQUEST);
    }
    check_sent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 8192) return 0;
    configure_once();
    fuzz::clock().set_tick(1'000'000);
    bacnet_queue_init();
    Router_Entry_Init();
    (void)dlmstp_init(nullptr);   // the fuzz target only looks for crashes
    run_passes();   // INITIALIZE -> IDLE

    fuzz::Reader in(data, size);
    static std::uint8_t frame[MAX_NPDU + 16];
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        const std::uint8_t op = in.byte();
        switch (op & 3) {
        case 0:
            fuzz::line_feed(in.take(in.byte()));
            break;
        case 1:
            fuzz::clock().advance_ms(static_cast<std::uint64_t>(in.byte()) * ((op & 4) ? 64 : 4));
            break;
        case 2: {
            BACNET_ADDRESS dest{};
            dest.mac_len = 1;
            dest.mac[0] = in.byte();
            BACNET_NPDU_DATA npdu_data{};
            npdu_encode_npdu_data(&npdu_data, (op & 4) != 0, MESSAGE_PRIORITY_NORMAL);
            const auto bytes = in.take(in.byte());
            std::uint8_t pdu[256];
            std::memcpy(pdu, bytes.data(), bytes.size());
            // the fuzz target only looks for crashes
            (void)dlmstp_buffered_send_pdu(&dest, &npdu_data, pdu, static_cast<unsigned>(bytes.size()));
            break;
        }
        default: {
            const std::uint8_t type = in.byte();
            const std::uint8_t dest = in.byte();
            const std::uint8_t src = in.byte();
            const auto bytes = in.take(in.byte());
            const std::uint16_t len = MSTP_Create_Frame(frame, sizeof frame, type, dest, src, bytes.data(),
                                                        static_cast<std::uint16_t>(bytes.size()));
            fuzz::line_feed(std::span<const std::uint8_t>(frame, len));
            break;
        }
        }
        run_passes();
    }
    fuzz::drain_queues();
    return 0;
}
