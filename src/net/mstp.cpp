/*
 * Runs the MS/TP receive and master-node state machines of one node, and builds and sends its
 * frames. MSTP_Receive_Frame_FSM feeds bytes from the RS-485 ring through receive_byte until a
 * valid or invalid frame is flagged. MSTP_Master_Node_FSM then consumes that flag in its current
 * state, sending tokens, polls and data through MSTP_Send_Frame. Both machines share the port's
 * silence timer, which every received byte and every send attempt resets and most timeouts read.
 * MSTP_Time_To_Next_Timeout reports how long either machine can wait before a timeout is due. The
 * file-local state belongs to the MS/TP thread.
 */
#include "net/mstp.h"

#include <algorithm>
#include <cstring>

#include "net/dlmstp.h"
#include "net/link_drops.h"
#include "net/mstp_line.h"
#include "net/link_port.h"
#include "net/rs485.h"
#include "platform/bsp_time.h"
#include "platform/module_state.h"
#include "net/bac_presence.h"

namespace {

constexpr uint8_t PREAMBLE_1 = 0x55;
constexpr uint8_t PREAMBLE_2 = 0xFF;
constexpr uint16_t FRAME_BUFFER_SIZE = MSTP_HEADER_SIZE + MAX_NPDU + 2;
// With 1, the sequence 0x55 0x55 0xFF still opens a header; a third 0x55 in a row flushes the
// receive ring and returns to idle.
constexpr uint8_t MAX_PREAMBLE_REPEATS = 1;   // one extra 0x55 is accepted

// MS/TP thread only.
struct MstpState {
    uint8_t preamble_repeats = 0;
    // Shared by every MSTP_Send_Frame call, so each frame is built and sent before the next one is
    // built.
    uint8_t frame[FRAME_BUFFER_SIZE]{};   // the frame being sent
};
MstpState state;
KLX_MODULE_STATE(state, "net/mstp", [] { state = MstpState{}; });

// Addresses wrap modulo Nmax_master + 1: with Nmax_master 127, station 127 is followed by 0.
uint8_t next_station(const mstp_port_struct_t* port, uint8_t station) {
    return static_cast<uint8_t>((station + 1) % (port->Nmax_master + 1));
}

// Saturates at 255 instead of wrapping, so a busy line keeps reading as busy.
void count_event(mstp_port_struct_t* port) {
    if (port->EventCount < 255) ++port->EventCount;
}

// Flags the frame invalid for the master machine, counts it both by reason and as an invalid MS/TP
// packet, and restarts the search for a preamble.
void invalid_frame(mstp_port_struct_t* port, LINK_DROP_REASON reason) {
    link_drops_inc(DROP_PATH_MSTP, reason);
    port->MSTP_Flag.ReceivedInvalidFrame = true;
    link_port_inc(BACNET_PORT_MSTP, PORT_PACKET_INVALID);
    port->Receive_State = MSTP_RECEIVE_STATE_IDLE;
}

// A complete, correct frame: for this station or broadcast it is handed to the
// master machine, any other is dropped.
void frame_complete(mstp_port_struct_t* port) {
    // A frame for another station sets no flag, so the master machine is never woken for it; its
    // bytes have still been counted as events.
    if (port->DestinationAddress == port->This_Station || port->DestinationAddress == MSTP_BROADCAST_ADDRESS) {
        // Reserved and proprietary types reach the master machine, which ignores them.
        if (port->FrameType > FRAME_TYPE_REPLY_POSTPONED) link_drops_inc(DROP_PATH_MSTP, DROP_UNKNOWN_FUNCTION);
        port->MSTP_Flag.ReceivedValidFrame = true;
    }
    port->Receive_State = MSTP_RECEIVE_STATE_IDLE;
}

// Every byte, in any state, restarts the silence timer and counts as an event, which is how
// PASS_TOKEN and NO_TOKEN see that the line is in use. `before` gives the line monitor the state
// the byte arrived in.
void receive_byte(mstp_port_struct_t* port, uint8_t byte) {
    const MSTP_RECEIVE_STATE before = port->Receive_State;
    Timer_Silence_Reset(port);
    count_event(port);
    switch (port->Receive_State) {
    case MSTP_RECEIVE_STATE_IDLE:
        if (byte == PREAMBLE_1) {
            state.preamble_repeats = 0;
            port->Receive_State = MSTP_RECEIVE_STATE_PREAMBLE;
        }
        break;
    case MSTP_RECEIVE_STATE_PREAMBLE:
        if (byte == PREAMBLE_2) {
            port->Index = 0;
            // The header CRC starts at 0xFF and runs over the header octets and then the CRC octet
            // itself, so a correct header ends on the residue tested below.
            port->HeaderCRC = 0xFF;
            port->Receive_State = MSTP_RECEIVE_STATE_HEADER;
        } else if (byte == PREAMBLE_1 && state.preamble_repeats < MAX_PREAMBLE_REPEATS) {
            ++state.preamble_repeats;
        } else {
            // A third 0x55 in a row is taken as noise: the ring is flushed and the search starts
            // over.
            if (byte == PREAMBLE_1) RS485_FlushRx();
            port->Receive_State = MSTP_RECEIVE_STATE_IDLE;
        }
        break;
    case MSTP_RECEIVE_STATE_HEADER:
        port->HeaderCRC = CRC_Calc_Header(byte, port->HeaderCRC);
        // Bytes are stored until header is full; the next byte is the header CRC.
        if (port->Index < sizeof port->header) {
            port->header[port->Index++] = byte;
            break;
        }
        // Header CRC byte.
        port->FrameType = port->header[0];
        port->DestinationAddress = port->header[1];
        port->SourceAddress = port->header[2];
        // The length is big-endian: octets 0x01 0x02 give 258.
        port->DataLength = static_cast<uint16_t>(port->header[3] << 8 | port->header[4]);
        if (port->HeaderCRC != MSTP_HEADER_CRC_RESIDUE) {
            invalid_frame(port, DROP_BAD_CRC);
            break;
        }
        // A length that would not fit InputBuffer is refused before any data byte is stored.
        if (port->DataLength >= MSTP_INPUT_BUFFER_SIZE) {
            invalid_frame(port, DROP_BAD_LENGTH);
            break;
        }
        (void)bac_presence_insert(port->SourceAddress);   // a full table only loses the presence note
        // A zero-length frame carries no data CRC, so it is complete right after the header.
        if (port->DataLength == 0) {
            frame_complete(port);
        } else {
            port->Index = 0;
            // The data CRC starts at 0xFFFF and covers the data and both trailing CRC octets.
            port->DataCRC = 0xFFFF;
            port->Receive_State = MSTP_RECEIVE_STATE_DATA;
        }
        break;
    case MSTP_RECEIVE_STATE_DATA:
        port->DataCRC = CRC_Calc_Data(byte, port->DataCRC);
        // The two CRC octets update DataCRC but are not stored, so writes stay inside DataLength.
        if (port->Index < port->DataLength) port->InputBuffer[port->Index] = byte;
        ++port->Index;
        // With DataLength 10, the frame ends on the 12th byte in this state, when Index reaches
        // 12.
        if (port->Index < port->DataLength + 2) break;
        if (port->DataCRC != MSTP_DATA_CRC_RESIDUE) invalid_frame(port, DROP_BAD_CRC);
        else frame_complete(port);
        break;
    }
    // Every byte goes to the line monitor, including the ones that finish or reject a frame.
    mstp_line_rx_byte(port, byte, before);
}

void send_token(mstp_port_struct_t* port, uint8_t dest) {
    MSTP_Send_Frame(port, FRAME_TYPE_TOKEN, dest, port->This_Station, nullptr, 0);
}

void send_poll(mstp_port_struct_t* port, uint8_t dest) {
    MSTP_Send_Frame(port, FRAME_TYPE_POLL_FOR_MASTER, dest, port->This_Station, nullptr, 0);
}

// The pending frame out as Data-Expecting-Reply or Data-Not-Expecting-Reply.
uint8_t send_pending(mstp_port_struct_t* port) {
    const uint8_t type =
        port->MSTP_Flag.TransmitPacketDER ? FRAME_TYPE_BACNET_DATA_EXPECTING_REPLY : FRAME_TYPE_BACNET_DATA_NOT_EXPECTING_REPLY;
    MSTP_Send_Frame(port, type, port->TransmitPacketDest, port->This_Station, port->TransmitPacket,
                    port->TransmitPacketLen);
    // Clearing the flag lets dlmstp_load_from_queue refill the transmit buffer on a later turn.
    port->MSTP_Flag.TransmitPacketPending = false;
    return type;
}

// Measured from timer_postponed rather than the silence timer, which every received byte resets.
bool reply_delay_passed(const mstp_port_struct_t* port) {
    return Time_getElapsed(port->timer_postponed) >= Treply_delay;
}

// Returns true only for the lost-token and token-received transitions.
bool idle_state(mstp_port_struct_t* port) {
    MSTP_FLAGS& flag = port->MSTP_Flag;
    // Tno_token of silence means the token holder is gone. The flags are cleared so that no
    // earlier frame acts in NO_TOKEN, and EventCount restarts so that NO_TOKEN counts only new
    // traffic.
    if (Timer_Silence(port) >= Tno_token) {
        port->EventCount = 0;
        flag.ReceivedInvalidFrame = false;
        flag.ReceivedValidFrame = false;
        port->Master_State = MSTP_MASTER_STATE_NO_TOKEN;
        return true;
    }
    // The flag has to be cleared here: while it is set, the receive machine reads no more bytes.
    if (flag.ReceivedInvalidFrame) {
        flag.ReceivedInvalidFrame = false;
        return false;
    }
    if (!flag.ReceivedValidFrame) return false;
    // to_me excludes broadcast frames, which frame_complete lets through.
    const bool to_me = port->DestinationAddress == port->This_Station;
    bool transition = false;
    flag.ReceivedValidFrame = false;
    switch (port->FrameType) {
    case FRAME_TYPE_TOKEN:
        if (to_me) {
            // Receiving the token shows that another master exists, so SoleMaster is cleared and
            // FrameCount restarts the info-frame budget.
            port->FrameCount = 0;
            flag.SoleMaster = false;
            Timer_Silence_Reset(port);
            port->Master_State = MSTP_MASTER_STATE_USE_TOKEN;
            transition = true;
        }
        break;
    case FRAME_TYPE_POLL_FOR_MASTER:
        // A broadcast poll would make every master answer at once.
        if (to_me)
            MSTP_Send_Frame(port, FRAME_TYPE_REPLY_TO_POLL_FOR_MASTER, port->SourceAddress, port->This_Station,
                            nullptr, 0);
        break;
    case FRAME_TYPE_TEST_REQUEST:
        if (to_me)
            MSTP_Send_Frame(port, FRAME_TYPE_TEST_RESPONSE, port->SourceAddress, port->This_Station,
                            port->InputBuffer, port->DataLength);
        break;
    case FRAME_TYPE_BACNET_DATA_EXPECTING_REPLY:
        // Keeps the request's length for the reply match in answer_data_request_state.
        port->DataRequestLength = port->DataLength;
        // Delivered for broadcasts too; only a request to this station moves the machine on to
        // answer it.
        dlmstp_deliver(port);
        if (to_me) {
            // Starts the Treply_delay wait for the application's answer.
            port->timer_postponed = Time_getTimer();
            flag.ReceivedValidFrame = true;   // kept until the request is answered
            port->Master_State = MSTP_MASTER_STATE_ANSWER_DATA_REQUEST;
        }
        break;
    case FRAME_TYPE_BACNET_DATA_NOT_EXPECTING_REPLY:
        dlmstp_deliver(port);
        break;
    default:
        break;
    }
    return transition;
}

bool use_token_state(mstp_port_struct_t* port) {
    // Takes a PDU from transmit queue 0 only when none is loaded yet.
    if (!port->MSTP_Flag.TransmitPacketPending) dlmstp_load_from_queue(port);
    if (port->MSTP_Flag.TransmitPacketPending) {
        const uint8_t dest = port->TransmitPacketDest;
        const uint8_t type = send_pending(port);
        port->timer_postponed = Time_getTimer();
        ++port->FrameCount;
        // Only a directed Data-Expecting-Reply waits for an answer; a broadcast one moves on like
        // any other frame.
        port->Master_State = type == FRAME_TYPE_BACNET_DATA_EXPECTING_REPLY && dest != MSTP_BROADCAST_ADDRESS
                                 ? MSTP_MASTER_STATE_WAIT_FOR_REPLY
                                 : MSTP_MASTER_STATE_DONE_WITH_TOKEN;
    } else {
        // With nothing to send, FrameCount is set to the limit so that DONE_WITH_TOKEN passes the
        // token instead of coming back here.
        port->FrameCount = port->Nmax_info_frames;
        Timer_Silence_Reset(port);
        port->Master_State = MSTP_MASTER_STATE_DONE_WITH_TOKEN;
    }
    return true;
}

bool wait_for_reply_state(mstp_port_struct_t* port) {
    MSTP_FLAGS& flag = port->MSTP_Flag;
    // The timeout counts from the frame just sent, because MSTP_Send_Frame reset the silence
    // timer.
    if (Timer_Silence(port) >= Treply_timeout) {
        mstp_line_reply_timeout(port->TransmitPacketDest);
        port->FrameCount = port->Nmax_info_frames;
        port->Master_State = MSTP_MASTER_STATE_DONE_WITH_TOKEN;
        return true;
    }
    // A garbled reply ends the wait; the node carries on with the token as it would after a reply.
    if (flag.ReceivedInvalidFrame) {
        flag.ReceivedInvalidFrame = false;
        port->Master_State = MSTP_MASTER_STATE_DONE_WITH_TOKEN;
        return true;
    }
    if (!flag.ReceivedValidFrame) return false;
    flag.ReceivedValidFrame = false;
    const bool to_me = port->DestinationAddress == port->This_Station;
    // Only a directed Data-Not-Expecting-Reply is taken as the answer; a Reply-Postponed ends the
    // wait without data.
    if (to_me && port->FrameType == FRAME_TYPE_BACNET_DATA_NOT_EXPECTING_REPLY) {
        dlmstp_deliver(port);
        port->Master_State = MSTP_MASTER_STATE_DONE_WITH_TOKEN;
    } else if (to_me && port->FrameType == FRAME_TYPE_REPLY_POSTPONED) {
        port->Master_State = MSTP_MASTER_STATE_DONE_WITH_TOKEN;
    } else {
        // Any other valid frame, a token included, sends the node back to IDLE with the flag
        // already cleared, so IDLE does not process that frame.
        port->Master_State = MSTP_MASTER_STATE_IDLE;
    }
    return true;
}

// Checks in order whether to send more frames, pass the token, poll the next address in the gap,
// or restart the poll cycle. Each pass raises TokenCount, and once it reaches Npoll - 1 the token
// use that follows polls.
bool done_with_token_state(mstp_port_struct_t* port) {
    const uint8_t ts = port->This_Station;
    if (port->FrameCount < port->Nmax_info_frames) {
        port->Master_State = MSTP_MASTER_STATE_USE_TOKEN;
    } else if (port->TokenCount < Npoll - 1) {
        // A sole master keeps the token and only counts the pass, so it still reaches the poll
        // branch after Npoll - 1 rounds.
        if (port->MSTP_Flag.SoleMaster && port->Next_Station != next_station(port, ts)) {
            port->FrameCount = 0;
            ++port->TokenCount;
            port->Master_State = MSTP_MASTER_STATE_USE_TOKEN;
        } else {
            ++port->TokenCount;
            send_token(port, port->Next_Station);
            port->RetryCount = 0;
            port->EventCount = 0;
            port->Master_State = MSTP_MASTER_STATE_PASS_TOKEN;
        }
    } else if (next_station(port, port->Poll_Station) != port->Next_Station) {
        port->Poll_Station = next_station(port, port->Poll_Station);
        send_poll(port, port->Poll_Station);
        port->RetryCount = 0;
        port->Master_State = MSTP_MASTER_STATE_POLL_FOR_MASTER;
    } else if (!port->MSTP_Flag.SoleMaster) {
        port->Poll_Station = ts;
        send_token(port, port->Next_Station);
        port->RetryCount = 0;
        port->TokenCount = 1;
        port->EventCount = 0;
        port->Master_State = MSTP_MASTER_STATE_PASS_TOKEN;
    } else {
        port->Poll_Station = next_station(port, port->Next_Station);
        send_poll(port, port->Poll_Station);
        port->Next_Station = ts;
        port->RetryCount = 0;
        port->TokenCount = 1;
        port->Master_State = MSTP_MASTER_STATE_POLL_FOR_MASTER;
    }
    return true;
}

// The token counts as taken once more than Nmin_octets bytes arrive within Tusage_timeout of
// passing it.
bool pass_token_state(mstp_port_struct_t* port) {
    if (Timer_Silence(port) <= Tusage_timeout) {
        if (port->EventCount > Nmin_octets) {
            port->Master_State = MSTP_MASTER_STATE_IDLE;
            return true;
        }
        return false;
    }
    // After Nretry_token resends with no traffic, the successor is given up, and polling starts
    // just after it to find a new one.
    if (port->RetryCount < Nretry_token) {
        ++port->RetryCount;
        send_token(port, port->Next_Station);
        port->EventCount = 0;
        return false;
    }
    port->Poll_Station = next_station(port, port->Next_Station);
    send_poll(port, port->Poll_Station);
    port->Next_Station = port->This_Station;
    port->RetryCount = 0;
    port->TokenCount = 0;
    port->Master_State = MSTP_MASTER_STATE_POLL_FOR_MASTER;
    return false;
}

// Each station waits for its own slot, Tno_token plus Tslot per address, so the lowest address
// acts first. If Tslot were 10 ms, station 3's slot would open at Tno_token + 30 ms and close at
// Tno_token + 40 ms.
bool no_token_state(mstp_port_struct_t* port) {
    const uint32_t silence = Timer_Silence(port);
    const uint32_t my_slot = Tno_token + Tslot * port->This_Station;
    if (silence < my_slot) {
        // Traffic before this slot means another station took over, so the node returns to IDLE.
        if (port->EventCount > Nmin_octets) {
            port->Master_State = MSTP_MASTER_STATE_IDLE;
            return true;
        }
        return false;
    }
    if (silence < my_slot + Tslot) {
        port->Poll_Station = next_station(port, port->This_Station);
        send_poll(port, port->Poll_Station);
        port->Next_Station = port->This_Station;
        port->RetryCount = 0;
        port->TokenCount = 0;
        port->Master_State = MSTP_MASTER_STATE_POLL_FOR_MASTER;
        return false;
    }
    // The slot was missed: once silence passes Tlost_token_ceiling, the timer is reset and the
    // wait starts over from IDLE.
    if (silence > Tlost_token_ceiling) {
        Timer_Silence_Reset(port);
        port->Master_State = MSTP_MASTER_STATE_IDLE;
        return true;
    }
    return false;
}

bool poll_for_master_state(mstp_port_struct_t* port) {
    MSTP_FLAGS& flag = port->MSTP_Flag;
    if (flag.ReceivedValidFrame) {
        flag.ReceivedValidFrame = false;
        // Only a reply to this station's own poll names a successor, and it gets the token at
        // once.
        if (port->FrameType == FRAME_TYPE_REPLY_TO_POLL_FOR_MASTER && port->DestinationAddress == port->This_Station) {
            flag.SoleMaster = false;
            port->Next_Station = port->SourceAddress;
            port->EventCount = 0;
            send_token(port, port->Next_Station);
            port->Poll_Station = port->This_Station;
            port->TokenCount = 0;
            port->RetryCount = 0;
            port->Master_State = MSTP_MASTER_STATE_PASS_TOKEN;
        } else {
            // Any other valid frame shows that another master is active, so polling stops.
            port->Master_State = MSTP_MASTER_STATE_IDLE;
        }
        return true;
    }
    // With no answer yet, the node keeps waiting until Tusage_timeout passes, unless a garbled
    // frame has already ended the wait.
    if (Timer_Silence(port) <= Tusage_timeout && !flag.ReceivedInvalidFrame) return false;
    flag.ReceivedInvalidFrame = false;
    // A sole master keeps the token after an unanswered poll.
    if (flag.SoleMaster) {
        port->FrameCount = 0;
        port->Master_State = MSTP_MASTER_STATE_USE_TOKEN;
        return true;
    }
    // A successor is already known, as when the poll came from DONE_WITH_TOKEN: the token goes to
    // it.
    if (port->Next_Station != port->This_Station) {
        send_token(port, port->Next_Station);
        port->RetryCount = 0;
        port->EventCount = 0;
        port->Master_State = MSTP_MASTER_STATE_PASS_TOKEN;
        return false;
    }
    // Every other address has been polled without an answer, so the node becomes the only master.
    if (next_station(port, port->Poll_Station) == port->This_Station) {
        flag.SoleMaster = true;
        port->FrameCount = 0;
        port->Master_State = MSTP_MASTER_STATE_USE_TOKEN;
        return true;
    }
    // Otherwise the next address is polled; the send resets the silence timer, which restarts the
    // Tusage_timeout wait.
    port->Poll_Station = next_station(port, port->Poll_Station);
    send_poll(port, port->Poll_Station);
    port->RetryCount = 0;
    return false;
}

// Whatever PDU is loaded is sent, whether it matches the request or not; only a match ends the
// wait before Treply_delay. With no match by then, the requester gets Reply-Postponed.
bool answer_data_request_state(mstp_port_struct_t* port) {
    MSTP_FLAGS& flag = port->MSTP_Flag;
    if (!flag.TransmitPacketPending) dlmstp_load_from_queue(port);
    // Read from the stored request header. No frame is received while ReceivedValidFrame stays
    // set, so it still names the requester.
    const uint8_t requester = port->SourceAddress;
    if (flag.TransmitPacketPending) {
        const bool reply =
            dlmstp_compare_data_expecting_reply(port->InputBuffer, port->DataRequestLength, requester,
                                                port->TransmitPacket, port->TransmitPacketLen, port->TransmitPacketDest);
        send_pending(port);
        if (!reply && !reply_delay_passed(port)) {
            // Still waiting for the answer. The request was delivered once
            // already: wait here instead of handing it up a second time.
            return false;
        }
        // The delay is over without a match: the requester is told to wait, after the unrelated
        // frame has already gone out.
        if (!reply) MSTP_Send_Frame(port, FRAME_TYPE_REPLY_POSTPONED, requester, port->This_Station, nullptr, 0);
    } else if (reply_delay_passed(port)) {
        MSTP_Send_Frame(port, FRAME_TYPE_REPLY_POSTPONED, requester, port->This_Station, nullptr, 0);
    } else {
        return false;
    }
    // Clearing the kept flag lets the receive machine read bytes again.
    flag.ReceivedValidFrame = false;
    port->Master_State = MSTP_MASTER_STATE_IDLE;
    return true;
}

}  // namespace

// One step of the MS/TP 8-bit header CRC, folding one octet into crc_value with shifts instead of
// a table.
uint8_t CRC_Calc_Header(uint8_t data_value, uint8_t crc_value) {
    uint16_t crc = static_cast<uint16_t>(crc_value ^ data_value);
    crc = static_cast<uint16_t>(crc ^ (crc << 1) ^ (crc << 2) ^ (crc << 3) ^ (crc << 4) ^ (crc << 5) ^ (crc << 6) ^
                                (crc << 7));
    return static_cast<uint8_t>((crc & 0xFE) ^ ((crc >> 8) & 1));
}

// One step of the 16-bit data CRC (CRC-CCITT in reflected form), folding one octet into crc_value
// without a table.
uint16_t CRC_Calc_Data(uint8_t data_value, uint16_t crc_value) {
    uint16_t low = static_cast<uint16_t>((crc_value & 0xFF) ^ data_value);
    low = static_cast<uint16_t>((low ^ (low << 4)) & 0xFF);
    return static_cast<uint16_t>((crc_value >> 8) ^ (low << 8) ^ (low << 3) ^ (low >> 4));
}

uint16_t MSTP_Create_Frame(uint8_t* buffer, uint16_t buffer_size, uint8_t frame_type, uint8_t destination,
                           uint8_t source, const uint8_t* data, uint16_t data_len) {
    // Returns 0 for a null buffer, for missing data with a non-zero length, and for a length the
    // receiver would refuse.
    if (buffer == nullptr || (data == nullptr && data_len > 0) || data_len >= MSTP_INPUT_BUFFER_SIZE) return 0;
    // A frame without data has no data CRC: octets 0 to 7 alone, or 8 + 100 + 2 = 110 octets for
    // 100 data octets.
    const unsigned total = MSTP_HEADER_SIZE + (data_len > 0 ? data_len + 2u : 0u);
    if (total > buffer_size) return 0;
    buffer[0] = PREAMBLE_1;
    buffer[1] = PREAMBLE_2;
    buffer[2] = frame_type;
    buffer[3] = destination;
    buffer[4] = source;
    buffer[5] = static_cast<uint8_t>(data_len >> 8);
    buffer[6] = static_cast<uint8_t>(data_len);
    uint8_t crc8 = 0xFF;
    // The CRC covers the frame type, the two addresses and the length, not the preamble.
    for (int i = 2; i < 7; ++i) crc8 = CRC_Calc_Header(buffer[i], crc8);
    // Sent as the ones' complement, so that header plus CRC gives the fixed residue the receiver
    // checks for.
    buffer[7] = static_cast<uint8_t>(~crc8);
    if (data_len == 0) return MSTP_HEADER_SIZE;
    uint16_t crc16 = 0xFFFF;
    for (uint16_t i = 0; i < data_len; ++i) {
        buffer[MSTP_HEADER_SIZE + i] = data[i];
        crc16 = CRC_Calc_Data(data[i], crc16);
    }
    crc16 = static_cast<uint16_t>(~crc16);
    // The data CRC goes out low octet first.
    buffer[MSTP_HEADER_SIZE + data_len] = static_cast<uint8_t>(crc16);
    buffer[MSTP_HEADER_SIZE + data_len + 1] = static_cast<uint8_t>(crc16 >> 8);
    return static_cast<uint16_t>(total);
}

void MSTP_Send_Frame(mstp_port_struct_t* port, uint8_t frame_type, uint8_t destination, uint8_t source,
                     const uint8_t* data, uint16_t data_len) {
    // Builds into the shared state.frame, so it runs on the MS/TP thread.
    uint8_t (&frame)[FRAME_BUFFER_SIZE] = state.frame;
    const uint16_t len = MSTP_Create_Frame(frame, sizeof frame, frame_type, destination, source, data, data_len);
    // A frame that cannot be built is counted as invalid; nothing is sent and the silence timer is
    // left as it was.
    if (len == 0) {
        link_port_inc(BACNET_PORT_MSTP, PORT_PACKET_INVALID);
        return;
    }
    RS485_Turnaround_Delay();
    // Stale input is dropped before the frame goes out, never after: the
    // answer to it may already be in the ring when this thread runs again.
    RS485_FlushRx();
    // Only what reached the line is captured and counted as sent.
    if (RS485_Send_Data(frame, len)) mstp_line_tx(frame, len);
    // Reset even when the send failed, so timeouts count from the attempt.
    Timer_Silence_Reset(port);
}

uint32_t Timer_Silence(const mstp_port_struct_t* port) {
    const uint64_t elapsed = Time_getElapsed(port->silence_start);
    // Clamped to UINT32_MAX, so a long-idle line reads as maximum silence instead of wrapping to a
    // small value.
    return static_cast<uint32_t>(std::min<uint64_t>(elapsed, UINT32_MAX));
}

void Timer_Silence_Reset(mstp_port_struct_t* port) { port->silence_start = Time_getTimer(); }

// Puts both machines at their start; INITIALIZE then sets the station pointers on the first
// MSTP_Master_Node_FSM call. This_Station, Nmax_master and Nmax_info_frames are not set here, so
// the caller fills them in.
void MSTP_Init(mstp_port_struct_t* port) {
    port->Receive_State = MSTP_RECEIVE_STATE_IDLE;
    port->Master_State = MSTP_MASTER_STATE_INITIALIZE;
    port->MSTP_Flag = MSTP_FLAGS{};
    port->DataLength = 0;
    port->DataRequestLength = 0;
    port->EventCount = 0;
    port->Index = 0;
    Timer_Silence_Reset(port);
}

void MSTP_Receive_Frame_FSM(mstp_port_struct_t* port) {
    bac_presence_timer(BAC_PRESENCE_AGE_S);
    uint8_t byte = 0;
    // Reading stops once a frame is flagged, so later bytes wait in the ring and the flagged
    // frame's header fields stay intact until the master machine clears the flag.
    while (!port->MSTP_Flag.ReceivedValidFrame && !port->MSTP_Flag.ReceivedInvalidFrame) {
        if (RS485_DataAvailable(&byte)) {
            receive_byte(port, byte);
            continue;
        }
        // With no byte waiting, a frame stalled longer than Tframe_abort is abandoned: quietly in
        // the preamble, as a short frame in the header or data.
        if (port->Receive_State == MSTP_RECEIVE_STATE_PREAMBLE && Timer_Silence(port) > Tframe_abort) {
            port->Receive_State = MSTP_RECEIVE_STATE_IDLE;
        } else if ((port->Receive_State == MSTP_RECEIVE_STATE_HEADER || port->Receive_State == MSTP_RECEIVE_STATE_DATA) &&
                   Timer_Silence(port) > Tframe_abort) {
            invalid_frame(port, DROP_SHORT_FRAME);   // the line went quiet inside a frame
        }
        mstp_line_rx_idle(port);
        // Returns as soon as the ring is empty, without blocking.
        break;
    }
}

bool MSTP_Master_Node_FSM(mstp_port_struct_t* port) {
    switch (port->Master_State) {
    case MSTP_MASTER_STATE_INITIALIZE:
        port->Next_Station = port->This_Station;
        port->Poll_Station = port->This_Station;
        // Npoll makes the first DONE_WITH_TOKEN skip straight to the poll branch.
        port->TokenCount = Npoll;
        port->MSTP_Flag.SoleMaster = false;
        Timer_Silence_Reset(port);
        port->timer_postponed = Time_getTimer();
        port->Master_State = MSTP_MASTER_STATE_IDLE;
        return true;
    case MSTP_MASTER_STATE_IDLE: return idle_state(port);
    case MSTP_MASTER_STATE_USE_TOKEN: return use_token_state(port);
    case MSTP_MASTER_STATE_WAIT_FOR_REPLY: return wait_for_reply_state(port);
    case MSTP_MASTER_STATE_DONE_WITH_TOKEN: return done_with_token_state(port);
    case MSTP_MASTER_STATE_PASS_TOKEN: return pass_token_state(port);
    case MSTP_MASTER_STATE_NO_TOKEN: return no_token_state(port);
    case MSTP_MASTER_STATE_POLL_FOR_MASTER: return poll_for_master_state(port);
    case MSTP_MASTER_STATE_ANSWER_DATA_REQUEST: return answer_data_request_state(port);
    }
    // An unknown state value restarts the machine.
    port->Master_State = MSTP_MASTER_STATE_INITIALIZE;
    return true;
}

uint32_t MSTP_Time_To_Next_Timeout(const mstp_port_struct_t* port) {
    const uint32_t silence = Timer_Silence(port);
    // ms until silence reaches `limit` (a transition taken at silence >= limit).
    const auto until = [silence](uint32_t limit) { return silence >= limit ? 0u : limit - silence; };
    uint32_t receiver = UINT32_MAX;
    // +1 because the abort needs silence strictly greater than Tframe_abort: if Tframe_abort were
    // 60 and silence 20, the wait would be 41 ms.
    if (port->Receive_State != MSTP_RECEIVE_STATE_IDLE) receiver = until(Tframe_abort + 1);
    const MSTP_FLAGS& flag = port->MSTP_Flag;
    const bool frame_waiting = flag.ReceivedValidFrame || flag.ReceivedInvalidFrame;
    uint32_t master = UINT32_MAX;
    switch (port->Master_State) {
    case MSTP_MASTER_STATE_INITIALIZE:
    case MSTP_MASTER_STATE_USE_TOKEN:
    case MSTP_MASTER_STATE_DONE_WITH_TOKEN:
        // These states act on their next call without waiting for time or input.
        master = 0;
        break;
    case MSTP_MASTER_STATE_IDLE:
        // A flagged frame needs handling at once; otherwise the next event is the lost-token
        // timeout.
        master = frame_waiting ? 0 : until(Tno_token);
        break;
    case MSTP_MASTER_STATE_WAIT_FOR_REPLY:
        master = frame_waiting ? 0 : until(Treply_timeout);
        break;
    case MSTP_MASTER_STATE_PASS_TOKEN:
        // +1 because the retry needs silence strictly greater than Tusage_timeout.
        master = until(Tusage_timeout + 1);
        break;
    case MSTP_MASTER_STATE_POLL_FOR_MASTER:
        master = frame_waiting ? 0 : until(Tusage_timeout + 1);
        break;
    case MSTP_MASTER_STATE_NO_TOKEN: {
        const uint32_t my_slot = Tno_token + Tslot * port->This_Station;
        // Before the slot the wait runs until it opens, inside the slot a poll is due now, and
        // after it the wait runs to the lost-token ceiling.
        if (silence < my_slot) master = my_slot - silence;
        else if (silence < my_slot + Tslot) master = 0;
        else master = until(Tlost_token_ceiling + 1);
        break;
    }
    case MSTP_MASTER_STATE_ANSWER_DATA_REQUEST: {
        const uint64_t waited = Time_getElapsed(port->timer_postponed);
        // A loaded PDU goes out at once; otherwise the wait ends when Treply_delay has passed
        // since timer_postponed.
        master = flag.TransmitPacketPending || waited >= Treply_delay ? 0 : static_cast<uint32_t>(Treply_delay - waited);
        break;
    }
    }
    return std::min(receiver, master);
}
