/*
 * Keeps a fixed table of outgoing confirmed-request transactions, each slot keyed by an invoke ID,
 * with 0 marking a free slot. A caller first reserves an ID with tsm_next_free_invokeID, which
 * leaves the slot idle. tsm_send_confirmed_unsegmented then stores the PDU, arms the timer and
 * sends it. tsm_timer_milliseconds later resends awaiting slots whose timer has run out and frees
 * them once the retries are spent. The table and the rotating next ID live in one module state
 * that tsm_init resets, and every entry point takes the model lock.
 */
#include "services/tsm.h"

#include <array>
#include <cstring>

#include "services/apdu.h"
#include "net/router.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

namespace {

constexpr std::uint8_t kFirstInvokeId = 1;

// Everything the table holds; tsm_init() starts it over.
struct TsmState {
    std::array<BACNET_TSM_DATA, MAX_TSM_TRANSACTIONS> slots{};
    std::uint8_t next_invoke_id = kFirstInvokeId;
};
TsmState state;
KLX_MODULE_STATE(state, "services/tsm", tsm_init);

// ID 0 is refused because free slots carry 0 and would otherwise match.
BACNET_TSM_DATA* find_slot(std::uint8_t invoke_id)
{
    if (invoke_id == 0)
        return nullptr;
    for (auto& slot : state.slots) {
        if (slot.InvokeID == invoke_id)
            return &slot;
    }
    return nullptr;
}

BACNET_TSM_DATA* free_slot()
{
    for (auto& slot : state.slots) {
        if (slot.InvokeID == 0)
            return &slot;
    }
    return nullptr;
}

// Wraps 255 to 1, never to 0, since 0 would mark a slot free.
std::uint8_t next_id(std::uint8_t id) { return id == 255 ? 1 : static_cast<std::uint8_t>(id + 1); }

}  // namespace

void tsm_init()
{
    ModelLock guard;
    for (auto& slot : state.slots) {
        slot.InvokeID = 0;
        slot.state = TSM_STATE_IDLE;
        slot.apdu_len = 0;
    }
    state.next_invoke_id = kFirstInvokeId;
}

std::uint8_t tsm_next_free_invokeID()
{
    ModelLock guard;
    BACNET_TSM_DATA* slot = free_slot();
    if (slot == nullptr)
        return 0;
    // At most 102 IDs are in use, so a free one is found within 255 steps.
    std::uint8_t id = state.next_invoke_id;
    for (int i = 0; i < 255 && find_slot(id) != nullptr; ++i)
        id = next_id(id);
    // The slot is reserved but idle, so the timer skips it until a PDU is stored.
    slot->InvokeID = id;
    slot->state = TSM_STATE_IDLE;
    slot->RetryCount = 0;
    slot->RequestTimer = apdu_timeout();
    slot->apdu_len = 0;
    // Starting the next search past the ID just handed out keeps a freed ID from coming straight
    // back; after 255 the next search starts at 1.
    state.next_invoke_id = next_id(id);
    return id;
}

void tsm_set_confirmed_unsegmented_transaction(std::uint8_t invoke_id, const BACNET_ADDRESS* dest,
                                               const BACNET_NPDU_DATA* npdu_data, const std::uint8_t* pdu,
                                               std::uint16_t pdu_len)
{
    if (dest == nullptr || npdu_data == nullptr || pdu == nullptr || pdu_len > MAX_PDU)
        return;
    ModelLock guard;
    BACNET_TSM_DATA* slot = find_slot(invoke_id);
    if (slot == nullptr)
        return;
    slot->dest = *dest;
    slot->npdu_data = *npdu_data;
    std::memcpy(slot->apdu, pdu, pdu_len);
    slot->apdu_len = pdu_len;
    slot->state = TSM_STATE_AWAIT_CONFIRMATION;
    slot->RetryCount = 0;
    slot->RequestTimer = apdu_timeout();
}

std::uint8_t tsm_send_confirmed_unsegmented(std::uint8_t invoke_id, BACNET_ADDRESS* dest,
                                            BACNET_NPDU_DATA* npdu_data, std::uint8_t* pdu, std::uint16_t pdu_len)
{
    ModelLock guard;
    tsm_set_confirmed_unsegmented_transaction(invoke_id, dest, npdu_data, pdu, pdu_len);
    // A PDU no link took must not be retransmitted as if it had left.
    if (switched_send_pdu(dest, npdu_data, pdu, pdu_len) == 0) {
        tsm_free_invoke_id(invoke_id);
        return 0;
    }
    return invoke_id;
}

void tsm_free_invoke_id(std::uint8_t invoke_id)
{
    ModelLock guard;
    if (BACNET_TSM_DATA* slot = find_slot(invoke_id)) {
        slot->InvokeID = 0;
        slot->state = TSM_STATE_IDLE;
        slot->apdu_len = 0;
    }
}

bool tsm_invoke_id_free(std::uint8_t invoke_id)
{
    ModelLock guard;
    return find_slot(invoke_id) == nullptr;
}

void tsm_timer_milliseconds(std::uint16_t milliseconds)
{
    ModelLock guard;
    for (auto& slot : state.slots) {
        if (slot.InvokeID == 0 || slot.state != TSM_STATE_AWAIT_CONFIRMATION)
            continue;
        // Counts down without wrapping below 0: a timer of 300 ticked by 500 becomes 0 and is
        // handled now.
        slot.RequestTimer = slot.RequestTimer > milliseconds ? static_cast<std::uint16_t>(slot.RequestTimer - milliseconds)
                                                             : 0;
        if (slot.RequestTimer != 0)
            continue;
        // When apdu_retries() gives 3, a request is sent once and resent three times, and the
        // fourth timeout frees the slot.
        if (slot.RetryCount >= apdu_retries()) {
            slot.InvokeID = 0;
            slot.state = TSM_STATE_IDLE;
            slot.apdu_len = 0;
            continue;
        }
        slot.RequestTimer = apdu_timeout();
        ++slot.RetryCount;
        // a lost resend is covered by the next timeout
        (void)switched_send_pdu(&slot.dest, &slot.npdu_data, slot.apdu, slot.apdu_len);
    }
}

int tsm_transaction_count()
{
    ModelLock guard;
    int count = 0;
    // Reserved idle slots count as well as awaiting ones.
    for (const auto& slot : state.slots)
        count += slot.InvokeID != 0 ? 1 : 0;
    return count;
}
