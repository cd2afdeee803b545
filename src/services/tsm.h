#pragma once

// Transactions of the confirmed requests this device sends: invoke IDs, the
// stored PDU, the request timer and retransmissions.

#include <cstdint>

#include "net/bacnet_address.h"
#include "platform/limits.h"

inline constexpr int MAX_TSM_TRANSACTIONS = LIMIT_TSM_TRANSACTIONS;

enum BACNET_TSM_STATE : std::uint8_t {
    TSM_STATE_IDLE = 0,                  // reserved, not sent yet
    TSM_STATE_AWAIT_CONFIRMATION = 1,
};

struct BACNET_TSM_DATA {
    std::uint8_t RetryCount;
    std::uint16_t RequestTimer;          // ms before the next retransmission
    std::uint8_t InvokeID;               // 0: slot free
    BACNET_TSM_STATE state;
    BACNET_ADDRESS dest;
    BACNET_NPDU_DATA npdu_data;
    std::uint8_t apdu[MAX_PDU];          // the whole PDU as sent
    std::uint32_t apdu_len;
};

// Frees every slot; invoke IDs start again at 1.
void tsm_init();
// A free slot with a new invoke ID (1..255, skipping IDs in use); 0 when none.
std::uint8_t tsm_next_free_invokeID();
void tsm_set_confirmed_unsegmented_transaction(std::uint8_t invoke_id, const BACNET_ADDRESS* dest,
                                               const BACNET_NPDU_DATA* npdu_data, const std::uint8_t* pdu,
                                               std::uint16_t pdu_len);
void tsm_free_invoke_id(std::uint8_t invoke_id);
// Stores the PDU as the transaction of invoke_id and sends it. The invoke ID,
// or 0 when no link took the PDU: the ID is freed then.
std::uint8_t tsm_send_confirmed_unsegmented(std::uint8_t invoke_id, BACNET_ADDRESS* dest,
                                            BACNET_NPDU_DATA* npdu_data, std::uint8_t* pdu, std::uint16_t pdu_len);
// true when no slot holds the invoke ID.
[[nodiscard]] bool tsm_invoke_id_free(std::uint8_t invoke_id);
// Counts the timers of the awaiting slots down; retransmits or drops at 0.
void tsm_timer_milliseconds(std::uint16_t milliseconds);
// Slots in use (tests and statistics).
[[nodiscard]] int tsm_transaction_count();
