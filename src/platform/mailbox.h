#pragma once

#include <cstdint>

// Exchange record between the BACnet side and the process supervisor: a file
// transfer or an operating-mode change request and its reply.
struct ST_BAC_EXCHG_t {
    uint8_t u8_Request;
    uint8_t u8_Phase;
    uint8_t u8_Response;
    uint8_t u8_FileType;
    void* pDataBlock;
    uint32_t u32_Offset;
    uint32_t u32_Size;
    char asz_FileName[40];
};
static_assert(sizeof(void*) != 8 || sizeof(ST_BAC_EXCHG_t) == 64, "exchange record is 64 bytes");

// Message sources of the one-slot mailbox.
constexpr uint8_t BAC_MSG_EMPTY = 0;
constexpr uint8_t BAC_MSG_FROM_FILE = 1;       // file services
constexpr uint8_t BAC_MSG_FROM_DEVICE = 2;     // operating-mode change from the Device object
constexpr uint8_t BAC_MSG_FROM_BACTASK = 3;    // reply relayed by the BACnet task

struct ST_BAC_MSG_t {
    uint8_t u8_messagefrom;
    ST_BAC_EXCHG_t st_Exchg;
};

// The slot has no lock of its own: the BACnet service handlers and the BACnet
// task use it under the object-model lock (platform/model_lock.h).

// Empties the slot.
void bactask_msg_init(void);
// Stores a copy of the exchange record; a pending message is overwritten. Returns 1.
int bactask_msg_push(uint8_t from, const ST_BAC_EXCHG_t* exchange);
// 1 and the source when a message is pending, else 0 and source 0.
int bactask_msg_newmsg(uint8_t* from);
// Source and the stored exchange record (valid until the next push); empties the slot.
ST_BAC_EXCHG_t* bactask_msg_pop(uint8_t* from);
