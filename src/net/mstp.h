#pragma once

// MS/TP frames (header CRC-8, data CRC-16), the frame receiver and the master
// node state machine of the MS/TP link.

#include <cstdint>

#include "net/bacnet_address.h"
#include "platform/limits.h"

// Frame types.
enum MSTP_FRAME_TYPE : uint8_t {
    FRAME_TYPE_TOKEN = 0,
    FRAME_TYPE_POLL_FOR_MASTER = 1,
    FRAME_TYPE_REPLY_TO_POLL_FOR_MASTER = 2,
    FRAME_TYPE_TEST_REQUEST = 3,
    FRAME_TYPE_TEST_RESPONSE = 4,
    FRAME_TYPE_BACNET_DATA_EXPECTING_REPLY = 5,
    FRAME_TYPE_BACNET_DATA_NOT_EXPECTING_REPLY = 6,
    FRAME_TYPE_REPLY_POSTPONED = 7,
};

constexpr uint8_t MSTP_BROADCAST_ADDRESS = 255;
constexpr int MSTP_HEADER_SIZE = 8;
constexpr uint16_t MSTP_INPUT_BUFFER_SIZE = LIMIT_MSTP_FRAME_BYTES;    // largest frame data accepted
constexpr uint8_t MSTP_HEADER_CRC_RESIDUE = 0x55;
constexpr uint16_t MSTP_DATA_CRC_RESIDUE = 0xF0B8;

// Timing, ms.
constexpr uint32_t Tframe_abort = 50;
constexpr uint32_t Tno_token = 500;
constexpr uint32_t Treply_timeout = 260;
constexpr uint32_t Tusage_timeout = 100;
constexpr uint32_t Treply_delay = 247;
constexpr uint32_t Tslot = 10;
constexpr uint32_t Tlost_token_ceiling = 1770;       // 500 + 10 x 127
constexpr uint8_t Npoll = 50;
constexpr uint8_t Nretry_token = 1;
constexpr uint8_t Nmin_octets = 4;

enum MSTP_RECEIVE_STATE : uint8_t {
    MSTP_RECEIVE_STATE_IDLE = 0,
    MSTP_RECEIVE_STATE_PREAMBLE = 1,
    MSTP_RECEIVE_STATE_HEADER = 2,
    MSTP_RECEIVE_STATE_DATA = 3,
};

enum MSTP_MASTER_STATE : uint8_t {
    MSTP_MASTER_STATE_INITIALIZE = 0,
    MSTP_MASTER_STATE_IDLE = 1,
    MSTP_MASTER_STATE_USE_TOKEN = 2,
    MSTP_MASTER_STATE_WAIT_FOR_REPLY = 3,
    MSTP_MASTER_STATE_DONE_WITH_TOKEN = 4,
    MSTP_MASTER_STATE_PASS_TOKEN = 5,
    MSTP_MASTER_STATE_NO_TOKEN = 6,
    MSTP_MASTER_STATE_POLL_FOR_MASTER = 7,
    MSTP_MASTER_STATE_ANSWER_DATA_REQUEST = 8,
};

struct MSTP_FLAGS {
    bool ReceivedInvalidFrame;
    bool ReceivedValidFrame;
    bool SoleMaster;
    bool TransmitPacketPending;
    bool TransmitPacketDER;
    bool ReceivePacketPending;
};

// State of the one MS/TP node; touched by the MS/TP thread only.
struct mstp_port_struct_t {
    MSTP_RECEIVE_STATE Receive_State;
    MSTP_MASTER_STATE Master_State;
    MSTP_FLAGS MSTP_Flag;
    uint8_t FrameType;
    uint8_t DestinationAddress;
    uint8_t SourceAddress;
    uint16_t DataLength;
    uint16_t DataRequestLength;       // length of the request ANSWER_DATA_REQUEST answers
    uint8_t InputBuffer[MSTP_INPUT_BUFFER_SIZE];
    uint8_t EventCount;               // saturates at 255
    uint8_t This_Station;
    uint8_t Nmax_master;
    uint8_t Nmax_info_frames;
    uint8_t Next_Station;
    uint8_t Poll_Station;
    uint8_t TokenCount;
    uint8_t FrameCount;
    uint8_t RetryCount;
    uint8_t TransmitPacket[MAX_NPDU];
    uint16_t TransmitPacketLen;
    uint8_t TransmitPacketDest;       // MAC of the pending frame
    uint64_t timer_postponed;         // tick when a reply became due / a frame was sent
    uint64_t silence_start;           // tick of the last silence reset
    uint16_t Index;
    uint8_t HeaderCRC;
    uint16_t DataCRC;
    uint8_t header[5];                // frame type, destination, source, length
};

// CRC steps of the standard (header CRC-8 and data CRC-16).
uint8_t CRC_Calc_Header(uint8_t data_value, uint8_t crc_value);
uint16_t CRC_Calc_Data(uint8_t data_value, uint16_t crc_value);

// Builds a whole frame (preamble, header, data, data CRC) into buffer; its length,
// 0 when it does not fit or the data is too long.
uint16_t MSTP_Create_Frame(uint8_t* buffer, uint16_t buffer_size, uint8_t frame_type, uint8_t destination,
                           uint8_t source, const uint8_t* data, uint16_t data_len);
// Turnaround, frame out on the line, silence reset, receive ring emptied.
void MSTP_Send_Frame(mstp_port_struct_t* port, uint8_t frame_type, uint8_t destination, uint8_t source,
                     const uint8_t* data, uint16_t data_len);

// Milliseconds of line silence.
uint32_t Timer_Silence(const mstp_port_struct_t* port);
void Timer_Silence_Reset(mstp_port_struct_t* port);

// Node to INITIALIZE, receiver IDLE, flags clear.
void MSTP_Init(mstp_port_struct_t* port);
// Consumes waiting bytes until a frame is complete (or none wait); checks the frame timeouts.
void MSTP_Receive_Frame_FSM(mstp_port_struct_t* port);
// One transition; true when another one is due at once.
[[nodiscard]] bool MSTP_Master_Node_FSM(mstp_port_struct_t* port);
// Milliseconds until a timeout of the receiver or of the master machine falls
// due with no byte received meanwhile; 0 when a transition is due now.
uint32_t MSTP_Time_To_Next_Timeout(const mstp_port_struct_t* port);
