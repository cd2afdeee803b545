/*
 * Dispatches each incoming APDU by PDU type to handler tables filled by the apdu_set_* setters. It
 * also builds the abort, reject, error, simple-ack and confirmed-request APDUs this device sends.
 * apdu_handler holds the model lock for the whole dispatch, so handlers run under it and can
 * encode replies into the shared transmit buffer for apdu_send_reply. Confirmed requests pass
 * device-communication-control and segmentation checks before reaching a handler.
 * Acknowledgements, errors, rejects and aborts long enough to carry an invoke id free it. Max-APDU
 * codes and the APDU timeout and retry settings are handled here too.
 */
#include "services/apdu.h"

#include <array>
#include <cstring>

#include "codec/bac_codec.h"
#include "services/dcc.h"
#include "net/link_drops.h"
#include "net/npdu.h"
#include "net/router.h"
#include "objects/imp_exp.h"
#include "objects/sched_refs.h"
#include "services/segment.h"
#include "services/tsm.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "settings/device_params.h"

namespace {


enum class AckKind : std::uint8_t { none, simple, complex };

// How the standard acknowledges each confirmed service.
constexpr std::array<AckKind, MAX_BACNET_CONFIRMED_SERVICE> kAckKind = [] {
    // Value-initialised to none, so a service outside both lists keeps none and both of its ack
    // setters ignore it.
    std::array<AckKind, MAX_BACNET_CONFIRMED_SERVICE> kinds{};
    for (auto s : {0, 1, 2, 5, 8, 9, 11, 15, 16, 17, 19, 20, 22, 25, 27, 28})
        kinds[s] = AckKind::simple;
    for (auto s : {3, 4, 6, 7, 10, 12, 13, 14, 18, 21, 23, 24, 26, 29})
        kinds[s] = AckKind::complex;
    return kinds;
}();

// Services-supported bit -> service choice: confirmed (c) or unconfirmed (u).
struct SupportedBit {
    char kind;   // 'c', 'u' or 0 for a bit without a service here
    std::uint8_t choice;
};
// Bits 0..25 map to the confirmed choice of the same number and bits 26..34 to unconfirmed choices
// 0..8 (bit 30 maps to unconfirmed 4). Later bits are listed one by one; any bit left unset keeps
// kind 0 and reports unsupported.
constexpr std::array<SupportedBit, MAX_BACNET_SERVICES_SUPPORTED> kSupportedBits = [] {
    std::array<SupportedBit, MAX_BACNET_SERVICES_SUPPORTED> bits{};
    for (std::uint8_t b = 0; b <= 25; ++b)
        bits[b] = {'c', b};
    for (std::uint8_t b = 26; b <= 34; ++b)
        bits[b] = {'u', static_cast<std::uint8_t>(b - 26)};
    bits[35] = {'c', SERVICE_CONFIRMED_READ_RANGE};
    bits[36] = {'u', SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION};
    bits[37] = {'c', SERVICE_CONFIRMED_LIFE_SAFETY_OPERATION};
    bits[38] = {'c', SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY};
    bits[39] = {'c', SERVICE_CONFIRMED_GET_EVENT_INFORMATION};
    bits[40] = {'u', SERVICE_UNCONFIRMED_WRITE_GROUP};
    return bits;
}();

struct HandlerTables {
    std::array<confirmed_function, MAX_BACNET_CONFIRMED_SERVICE> confirmed{};
    std::array<unconfirmed_function, MAX_BACNET_UNCONFIRMED_SERVICE> unconfirmed{};
    // One acknowledgement slot per service; its kind says which member is used.
    std::array<confirmed_simple_ack_function, MAX_BACNET_CONFIRMED_SERVICE> simple_ack{};
    std::array<confirmed_ack_function, MAX_BACNET_CONFIRMED_SERVICE> complex_ack{};
    // Fallback for confirmed services that have no handler of their own, including choices beyond
    // the table.
    confirmed_function unrecognized = nullptr;
};
struct ApduState {
    HandlerTables tables;
    // Written under the model lock by apdu_send_confirmed_request and by handlers whose replies
    // apdu_send_reply sends.
    std::uint8_t Handler_Transmit_Buffer[MAX_PDU];
};
ApduState handlers;
// The reset replaces both the tables and the transmit buffer under the lock.
KLX_MODULE_STATE(handlers, "services/apdu", [] {
    ModelLock guard;
    handlers = ApduState{};
});

// Indexed by the max-APDU code from a request header; for example, code 3 decodes to 480 bytes.
constexpr std::array<int, 6> kMaxApdu = {50, 128, 206, 480, 1024, 1476};

void call_confirmed(BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* data, std::uint8_t service,
                    std::uint8_t* request, std::uint16_t request_len)
{
    // Choices past the table fall to the unrecognized handler just like empty slots. With neither
    // set, the request gets no answer at all.
    confirmed_function fn = service < MAX_BACNET_CONFIRMED_SERVICE ? handlers.tables.confirmed[service] : nullptr;
    if (fn == nullptr)
        fn = handlers.tables.unrecognized;
    if (fn != nullptr)
        fn(request, request_len, src, data);
}

void dispatch_confirmed(BACNET_ADDRESS* src, std::uint8_t* apdu, std::uint16_t apdu_len)
{
    BACNET_CONFIRMED_SERVICE_DATA data{};
    std::uint8_t service = 0;
    // offset is where the service request begins: 4 when unsegmented, 6 when segmented.
    const int offset = apdu_decode_confirmed_service_request(apdu, apdu_len, &data, &service);
    if (offset < 0)
        return;
    // While disabled only DCC and Reinitialize-Device get through.
    if (dcc_communication_disabled() && service != SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL &&
        service != SERVICE_CONFIRMED_REINITIALIZE_DEVICE) {
        link_drops_inc(DROP_PATH_APDU, DROP_DCC);
        return;
    }
    auto* request = apdu + offset;
    const auto request_len = static_cast<std::uint16_t>(apdu_len - offset);
    // A segmented request is either aborted with SEGMENTATION_NOT_SUPPORTED or handed to the
    // segment module. That module is given call_confirmed so it can deliver the reassembled
    // request.
    if (data.segmented_message) {
        // Without segmentation every service refuses a segmented request the same way.
        if (!segment_enabled())
            apdu_send_abort(src, data.invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        else
            segment_request_received(src, &data, service, request, request_len, call_confirmed);
        return;
    }
    call_confirmed(src, &data, service, request, request_len);
}

void dispatch_unconfirmed(BACNET_ADDRESS* src, std::uint8_t* apdu, std::uint16_t apdu_len)
{
    if (apdu_len < 2)
        return;
    // apdu[1] is the unconfirmed choice, and the request data follows at offset 2.
    const std::uint8_t service = apdu[1];
    // Unlike confirmed requests, a full disable drops every unconfirmed request.
    // Initiation-disabled still lets Who-Is through.
    if (dcc_communication_disabled() ||
        (dcc_communication_initiation_disabled() && service != SERVICE_UNCONFIRMED_WHO_IS)) {
        link_drops_inc(DROP_PATH_APDU, DROP_DCC);
        return;
    }
    if (service < MAX_BACNET_UNCONFIRMED_SERVICE && handlers.tables.unconfirmed[service] != nullptr)
        handlers.tables.unconfirmed[service](apdu + 2, static_cast<std::uint16_t>(apdu_len - 2), src);
}

void dispatch_simple_ack(BACNET_ADDRESS* src, const std::uint8_t* apdu, std::uint16_t apdu_len)
{
    if (apdu_len < 3)
        return;
    const std::uint8_t invoke_id = apdu[1];
    const std::uint8_t service = apdu[2];
    // The kind check stops a simple ack from reaching a service acknowledged another way. The
    // invoke id is freed whether or not a handler ran.
    if (service < MAX_BACNET_CONFIRMED_SERVICE && kAckKind[service] == AckKind::simple &&
        handlers.tables.simple_ack[service] != nullptr)
        handlers.tables.simple_ack[service](src, invoke_id);
    tsm_free_invoke_id(invoke_id);
}

void dispatch_complex_ack(BACNET_ADDRESS* src, std::uint8_t* apdu, std::uint16_t apdu_len)
{
    BACNET_CONFIRMED_SERVICE_ACK_DATA data{};
    if (apdu_len < 3)
        return;
    data.segmented_message = (apdu[0] & SEGMENTED_MESSAGE) != 0;
    data.more_follows = (apdu[0] & MORE_FOLLOWS) != 0;
    data.invoke_id = apdu[1];
    unsigned offset = 2;
    // A segmented ack carries a sequence number and a proposed window before the service choice.
    // It therefore needs five bytes, and the choice moves from offset 2 to offset 4.
    if (data.segmented_message) {
        if (apdu_len < 5)
            return;
        data.sequence_number = apdu[2];
        data.proposed_window_number = apdu[3];
        offset = 4;
    }
    const std::uint8_t service = apdu[offset++];
    // Segmented answers cannot be reassembled here: the transaction just ends.
    if (!data.segmented_message && service < MAX_BACNET_CONFIRMED_SERVICE &&
        kAckKind[service] == AckKind::complex && handlers.tables.complex_ack[service] != nullptr)
        handlers.tables.complex_ack[service](apdu + offset, static_cast<std::uint16_t>(apdu_len - offset), src, &data);
    // Freed even when the ack was segmented or no complex handler ran.
    tsm_free_invoke_id(data.invoke_id);
}

}  // namespace

// --- Handler handlers.tables ---------------------------------------------------------------

void apdu_handlers_clear()
{
    ModelLock guard;
    // Clears only the tables; the transmit buffer is left as it is.
    handlers.tables = HandlerTables{};
}

void apdu_set_confirmed_handler(std::uint8_t service, confirmed_function fn)
{
    if (service < MAX_BACNET_CONFIRMED_SERVICE) {
        ModelLock guard;
        handlers.tables.confirmed[service] = fn;
    }
}

void apdu_set_unconfirmed_handler(std::uint8_t service, unconfirmed_function fn)
{
    if (service < MAX_BACNET_UNCONFIRMED_SERVICE) {
        ModelLock guard;
        handlers.tables.unconfirmed[service] = fn;
    }
}

void apdu_set_confirmed_simple_ack_handler(std::uint8_t service, confirmed_simple_ack_function fn)
{
    // An out-of-range choice, or one whose ack kind differs, is ignored and leaves the slot
    // unchanged; the complex setter below follows the same rule.
    if (service < MAX_BACNET_CONFIRMED_SERVICE && kAckKind[service] == AckKind::simple) {
        ModelLock guard;
        handlers.tables.simple_ack[service] = fn;
    }
}

void apdu_set_confirmed_ack_handler(std::uint8_t service, confirmed_ack_function fn)
{
    if (service < MAX_BACNET_CONFIRMED_SERVICE && kAckKind[service] == AckKind::complex) {
        ModelLock guard;
        handlers.tables.complex_ack[service] = fn;
    }
}

void apdu_set_unrecognized_service_handler_handler(confirmed_function fn)
{
    ModelLock guard;
    handlers.tables.unrecognized = fn;
}

bool apdu_service_supported(int service_supported)
{
    if (service_supported < 0 || service_supported >= MAX_BACNET_SERVICES_SUPPORTED)
        return false;
    // Maps the bit to its service and reports it supported only while a handler is installed; for
    // example, bit 12 maps to confirmed choice 12.
    const SupportedBit bit = kSupportedBits[static_cast<std::size_t>(service_supported)];
    ModelLock guard;
    if (bit.kind == 'c')
        return handlers.tables.confirmed[bit.choice] != nullptr;
    if (bit.kind == 'u')
        return handlers.tables.unconfirmed[bit.choice] != nullptr;
    return false;
}

// --- Dispatch ----------------------------------------------------------------------

int apdu_decode_max_apdu(std::uint8_t code)
{
    // Reserved codes: assume the smallest size every device takes.
    return code < kMaxApdu.size() ? kMaxApdu[code] : kMaxApdu[0];
}

std::uint8_t apdu_encode_max_apdu(unsigned max_apdu)
{
    // Keeps the largest table size not above max_apdu: 1000 gives code 3 (480 bytes), and anything
    // below 50 stays at code 0.
    std::uint8_t code = 0;
    for (std::uint8_t i = 0; i < kMaxApdu.size(); ++i) {
        if (static_cast<unsigned>(kMaxApdu[i]) <= max_apdu)
            code = i;
    }
    return code;
}

int apdu_decode_confirmed_service_request(const std::uint8_t* apdu, unsigned apdu_len,
                                          BACNET_CONFIRMED_SERVICE_DATA* service_data,
                                          std::uint8_t* service_choice)
{
    // Four bytes is the shortest unsegmented header: flags, max segments and response, invoke id
    // and service choice.
    if (apdu == nullptr || service_data == nullptr || service_choice == nullptr || apdu_len < 4)
        return -1;
    *service_data = BACNET_CONFIRMED_SERVICE_DATA{};
    service_data->segmented_message = (apdu[0] & SEGMENTED_MESSAGE) != 0;
    service_data->more_follows = (apdu[0] & MORE_FOLLOWS) != 0;
    service_data->segmented_response_accepted = (apdu[0] & SEGMENTED_RESPONSE_ACCEPTED) != 0;
    // Bits 4..6 of byte 1 hold the max-segments code; the low nibble is the max-response code,
    // decoded through apdu_decode_max_apdu.
    service_data->max_segs = (apdu[1] >> 4) & 0x07;
    service_data->max_resp = apdu_decode_max_apdu(apdu[1] & 0x0F);
    service_data->invoke_id = apdu[2];
    unsigned offset = 3;
    if (service_data->segmented_message) {
        if (apdu_len < 6)
            return -1;
        service_data->sequence_number = apdu[3];
        service_data->proposed_window_number = apdu[4];
        offset = 5;
    }
    *service_choice = apdu[offset++];
    return static_cast<int>(offset);
}

void apdu_handler(BACNET_ADDRESS* src, std::uint8_t* apdu, std::uint16_t apdu_len)
{
    if (src == nullptr || apdu == nullptr || apdu_len < 1)
        return;
    // Held through the whole dispatch, so every handler, and any apdu_send_reply it calls, runs
    // under the model lock.
    ModelLock guard;
    // The high nibble of byte 0 is the PDU type; the low nibble carries flags.
    switch (apdu[0] & 0xF0) {
    case PDU_TYPE_CONFIRMED_SERVICE_REQUEST:
        dispatch_confirmed(src, apdu, apdu_len);
        break;
    case PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST:
        dispatch_unconfirmed(src, apdu, apdu_len);
        break;
    case PDU_TYPE_SIMPLE_ACK:
        dispatch_simple_ack(src, apdu, apdu_len);
        break;
    case PDU_TYPE_COMPLEX_ACK:
        dispatch_complex_ack(src, apdu, apdu_len);
        break;
    // Bit 0 clear marks an abort sent by a client. It reaches segment_abort_received, then falls
    // through to end the transaction.
    case PDU_TYPE_ABORT:
        // A client's Abort also ends a segmented reply to it or its segmented request.
        if (apdu_len >= 2 && (apdu[0] & 0x01) == 0)
            segment_abort_received(src, apdu[1]);
        [[fallthrough]];
    case PDU_TYPE_ERROR:
    // Errors, rejects and server aborts tell any schedule write or import read waiting on that
    // invoke id that it failed. The second argument is true for aborts and rejects and false for
    // errors. The invoke id is freed in every case, client aborts included.
    case PDU_TYPE_REJECT:
        // The transaction ends; a schedule's write or an import's read learns that it failed.
        if (apdu_len >= 2) {
            // (an Abort from a client names its own request, not one of ours)
            if ((apdu[0] & 0xF0) != PDU_TYPE_ABORT || (apdu[0] & 0x01) != 0) {
                (void)Sched_Refs_Write_Failed(apdu[1]);
                (void)IMP_EXP_Request_Failed(apdu[1], (apdu[0] & 0xF0) != PDU_TYPE_ERROR);
            }
            tsm_free_invoke_id(apdu[1]);
        }
        break;
    case PDU_TYPE_SEGMENT_ACK:
        segment_ack_handler(src, apdu, apdu_len);
        break;
    default:   // reserved types
        break;
    }
}

int encode_confirmed_request_header(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service)
{
    apdu[0] = PDU_TYPE_CONFIRMED_SERVICE_REQUEST;
    // Advertises MAX_APDU as the accepted response size, with no segmentation flags and zero max
    // segments.
    apdu[1] = apdu_encode_max_apdu(MAX_APDU);
    apdu[2] = invoke_id;
    apdu[3] = service;
    return 4;
}

// --- Transmit side ------------------------------------------------------------------

std::uint8_t* apdu_transmit_buffer() { return handlers.Handler_Transmit_Buffer; }

int apdu_reply_npdu(std::uint8_t* buffer, BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data)
{
    // A reply expects no reply itself. The NPDU header is written at the start of buffer, and its
    // length is returned.
    npdu_encode_npdu_data(npdu_data, false, MESSAGE_PRIORITY_NORMAL);
    return npdu_encode_pdu(buffer, MAX_PDU, src, nullptr, npdu_data);
}

int apdu_send_unconfirmed(std::uint8_t* buffer, BACNET_ADDRESS* dest, const std::uint8_t* apdu, unsigned apdu_len)
{
    if (buffer == nullptr || dest == nullptr || apdu == nullptr)
        return 0;
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, false, MESSAGE_PRIORITY_NORMAL);
    const int npdu_len = npdu_encode_pdu(buffer, MAX_PDU, dest, nullptr, &npdu_data);
    // Works in the caller's buffer rather than the shared one. Returns 0 when the NPDU cannot be
    // encoded or the two parts together exceed MAX_PDU.
    if (npdu_len < 0 || npdu_len + apdu_len > MAX_PDU)
        return 0;
    std::memcpy(buffer + npdu_len, apdu, apdu_len);
    return switched_send_pdu(dest, &npdu_data, buffer, static_cast<unsigned>(npdu_len) + apdu_len);
}

std::uint8_t apdu_send_confirmed_request(BACNET_ADDRESS* dest, unsigned max_apdu, apdu_request_encoder encode,
                                         const void* context)
{
    if (dest == nullptr || encode == nullptr)
        return 0;
    ModelLock guard;
    // Invoke id 0 means none is free, so nothing is encoded or sent.
    const std::uint8_t invoke_id = tsm_next_free_invokeID();
    if (invoke_id == 0)
        return 0;
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, true, MESSAGE_PRIORITY_NORMAL);
    const int npdu_len = npdu_encode_pdu(handlers.Handler_Transmit_Buffer, MAX_PDU, dest, nullptr, &npdu_data);
    const int apdu_len = npdu_len < 0 ? -1
                                      : encode(handlers.Handler_Transmit_Buffer + npdu_len,
                                               MAX_PDU - static_cast<unsigned>(npdu_len), invoke_id, context);
    // The requester's cached maximum must exceed the whole PDU.
    if (apdu_len < 0 || static_cast<unsigned>(npdu_len + apdu_len) >= max_apdu) {
        tsm_free_invoke_id(invoke_id);
        return 0;
    }
    const auto len = static_cast<std::uint16_t>(npdu_len + apdu_len);
    return tsm_send_confirmed_unsegmented(invoke_id, dest, &npdu_data, handlers.Handler_Transmit_Buffer, len);
}

int apdu_send_reply(BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data, unsigned len)
{
    KLX_ASSERT_HELD(model_lock());   // the handler encoded the reply into the shared buffer under it
    return switched_send_pdu(src, npdu_data, handlers.Handler_Transmit_Buffer, len);
}

int abort_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t abort_reason, bool server)
{
    // Bit 0 marks the abort as sent by a server, the same bit apdu_handler tests on received
    // aborts.
    apdu[0] = PDU_TYPE_ABORT | (server ? 1 : 0);
    apdu[1] = invoke_id;
    apdu[2] = abort_reason;
    return 3;
}

int reject_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t reject_reason)
{
    apdu[0] = PDU_TYPE_REJECT;
    apdu[1] = invoke_id;
    apdu[2] = reject_reason;
    return 3;
}

int bacerror_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service,
                         BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code)
{
    apdu[0] = PDU_TYPE_ERROR;
    apdu[1] = invoke_id;
    apdu[2] = service;
    int len = 3;
    // The error class and then the code follow the three header bytes, each as an
    // application-tagged enumeration.
    len += encode_application_enumerated(apdu + len, error_class);
    len += encode_application_enumerated(apdu + len, error_code);
    return len;
}

int encode_simple_ack(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service)
{
    apdu[0] = PDU_TYPE_SIMPLE_ACK;
    apdu[1] = invoke_id;
    apdu[2] = service;
    return 3;
}

std::uint8_t abort_convert_error_code(BACNET_ERROR_CODE error_code)
{
    // Codes in the range map in order with an offset of one: ERROR_CODE_ABORT_BUFFER_OVERFLOW
    // gives reason 1, the next code gives 2, and so on. Any code outside the range other than the
    // proprietary one becomes OTHER.
    if (error_code >= ERROR_CODE_ABORT_BUFFER_OVERFLOW && error_code <= ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED)
        return static_cast<std::uint8_t>(error_code - ERROR_CODE_ABORT_BUFFER_OVERFLOW + 1);
    if (error_code == ERROR_CODE_ABORT_PROPRIETARY)
        return ABORT_REASON_PROPRIETARY_FIRST;
    return ABORT_REASON_OTHER;
}

std::uint8_t reject_convert_error_code(BACNET_ERROR_CODE error_code)
{
    // Same scheme for rejects, with the range ending at UNRECOGNIZED_SERVICE.
    if (error_code >= ERROR_CODE_REJECT_BUFFER_OVERFLOW && error_code <= ERROR_CODE_REJECT_UNRECOGNIZED_SERVICE)
        return static_cast<std::uint8_t>(error_code - ERROR_CODE_REJECT_BUFFER_OVERFLOW + 1);
    if (error_code == ERROR_CODE_REJECT_PROPRIETARY)
        return REJECT_REASON_PROPRIETARY_FIRST;
    return REJECT_REASON_OTHER;
}

void apdu_send_abort(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t reason)
{
    // true marks the abort as coming from this device acting as server.
    apdu_send_encoded_reply(src, [&](std::uint8_t* apdu) { return abort_encode_apdu(apdu, invoke_id, reason, true); });
}

void apdu_send_reject(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t reason)
{
    apdu_send_encoded_reply(src, [&](std::uint8_t* apdu) { return reject_encode_apdu(apdu, invoke_id, reason); });
}

void apdu_send_error(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t service,
                     BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code)
{
    apdu_send_encoded_reply(src, [&](std::uint8_t* apdu) {
        return bacerror_encode_apdu(apdu, invoke_id, service, error_class, error_code);
    });
}

void apdu_send_simple_ack(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t service)
{
    apdu_send_encoded_reply(src, [&](std::uint8_t* apdu) { return encode_simple_ack(apdu, invoke_id, service); });
}

void handler_unrecognized_service(std::uint8_t*, std::uint16_t, BACNET_ADDRESS* src,
                                  BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    // Without service data there is no invoke id to reject, so nothing is sent.
    if (service_data != nullptr)
        apdu_send_reject(src, service_data->invoke_id, REJECT_REASON_UNRECOGNIZED_SERVICE);
}

// --- APDU timing --------------------------------------------------------------------

std::uint16_t apdu_timeout() { return dGetGeneralData().APDUtimeout_ms; }

std::uint8_t apdu_retries() { return dGetGeneralData().numberOfAPDURetries; }

// The record's write path applies the zero-timeout rule after the change. A
// change that cannot be saved is refused and put back, in memory and files.
bool apdu_timeout_set(std::uint16_t milliseconds)
{
    // A zero result from the check refuses the value before anything is written.
    if (Check_APDUTimeout_Ms(milliseconds) == 0)
        return false;
    return dSetGeneralDataField(&_GEN_DEFS::APDUtimeout_ms, milliseconds, ParamsSave::undo) == 1;
}

bool apdu_retries_set(std::uint8_t retries)
{
    if (Check_NumberOfAPDURetries(retries) == 0)
        return false;
    return dSetGeneralDataField(&_GEN_DEFS::numberOfAPDURetries, retries, ParamsSave::undo) == 1;
}

bool apdu_timeout_vs_apdu_retries_check(std::uint16_t timeout)
{
    // A zero timeout is allowed only while retries are zero; for example, timeout 0 with 3 retries
    // gives false.
    return apdu_retries() == 0 || timeout != 0;
}
