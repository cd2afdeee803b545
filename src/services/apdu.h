#pragma once

// Application layer: dispatch of every received APDU by PDU type and service
// choice through handler tables, the shared transmit buffer, the APDU timing
// parameters and the reply encoders common to all services.

#include <cstdint>

#include "codec/bacenum.h"
#include "net/bacnet_address.h"
#include "platform/model_lock.h"

// Confirmed-Request header as decoded by the dispatcher.
struct BACNET_CONFIRMED_SERVICE_DATA {
    bool segmented_message;
    bool more_follows;
    bool segmented_response_accepted;
    int max_segs;
    int max_resp;               // largest APDU the requester accepts, bytes
    std::uint8_t invoke_id;
    std::uint8_t sequence_number;
    std::uint8_t proposed_window_number;
};

// Complex-ACK header as decoded by the dispatcher.
struct BACNET_CONFIRMED_SERVICE_ACK_DATA {
    bool segmented_message;
    bool more_follows;
    std::uint8_t invoke_id;
    std::uint8_t sequence_number;
    std::uint8_t proposed_window_number;
};

// Handler signatures. service_request points past the service choice.
using confirmed_function = void (*)(std::uint8_t* service_request, std::uint16_t service_len,
                                    BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data);
using unconfirmed_function = void (*)(std::uint8_t* service_request, std::uint16_t service_len,
                                      BACNET_ADDRESS* src);
using confirmed_simple_ack_function = void (*)(BACNET_ADDRESS* src, std::uint8_t invoke_id);
using confirmed_ack_function = void (*)(std::uint8_t* service_request, std::uint16_t service_len,
                                        BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_ACK_DATA* service_data);

inline constexpr int MAX_BACNET_SERVICES_SUPPORTED = 44;

// --- Handler tables (filled by the BACnet task; every run starts empty) ---------
// Empties every table.
void apdu_handlers_clear();
void apdu_set_confirmed_handler(std::uint8_t service, confirmed_function fn);       // ignored >= 30
void apdu_set_unconfirmed_handler(std::uint8_t service, unconfirmed_function fn);   // ignored >= 11
// Only for services whose acknowledgement is a Simple-ACK (resp. Complex-ACK).
void apdu_set_confirmed_simple_ack_handler(std::uint8_t service, confirmed_simple_ack_function fn);
void apdu_set_confirmed_ack_handler(std::uint8_t service, confirmed_ack_function fn);
void apdu_set_unrecognized_service_handler_handler(confirmed_function fn);
// Services-supported bit (0..43) of a confirmed or unconfirmed service with a handler.
[[nodiscard]] bool apdu_service_supported(int service_supported);

// Every received APDU; src is the sender (data-link source, SNET/SADR, port).
void apdu_handler(BACNET_ADDRESS* src, std::uint8_t* apdu, std::uint16_t apdu_len);

// Decodes a Confirmed-Request header; offset of the service choice, -1 when truncated.
[[nodiscard]] int apdu_decode_confirmed_service_request(const std::uint8_t* apdu, unsigned apdu_len,
                                          BACNET_CONFIRMED_SERVICE_DATA* service_data,
                                          std::uint8_t* service_choice);
// Largest APDU for the 4-bit max-APDU code of a request header / the code of a size.
[[nodiscard]] int apdu_decode_max_apdu(std::uint8_t code);
std::uint8_t apdu_encode_max_apdu(unsigned max_apdu);

// Confirmed-Request header of a request this device sends (unsegmented, max
// APDU 1476); bytes written (4).
[[nodiscard]] int encode_confirmed_request_header(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service);

// --- Transmit side --------------------------------------------------------------
// The shared transmit buffer (NPDU header + APDU); used under the model lock.
[[nodiscard]] std::uint8_t* apdu_transmit_buffer();
// Encodes the NPDU of a reply to src (no reply expected, normal priority) at
// buffer; header length, -1 when src cannot be encoded.
[[nodiscard]] int apdu_reply_npdu(std::uint8_t* buffer, BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data);
// Sends an unconfirmed request (apdu, apdu_len bytes) to dest through buffer
// (MAX_PDU bytes). Bytes queued, 0 when nothing was.
[[nodiscard]] int apdu_send_unconfirmed(std::uint8_t* buffer, BACNET_ADDRESS* dest, const std::uint8_t* apdu, unsigned apdu_len);
// A confirmed request of this device: takes an invoke ID, lets encode write the
// APDU (into size bytes, with that invoke ID; negative on failure), and sends
// it as a transaction when the whole PDU stays below max_apdu. The invoke ID,
// 0 when nothing was sent (no free slot, too long, not encodable, no link
// took it); the invoke ID is free again then.
using apdu_request_encoder = int (*)(std::uint8_t* apdu, unsigned size, std::uint8_t invoke_id,
                                     const void* context);
std::uint8_t apdu_send_confirmed_request(BACNET_ADDRESS* dest, unsigned max_apdu, apdu_request_encoder encode,
                                         const void* context);
// Sends the reply already in the transmit buffer (npdu + apdu, len bytes) to src.
[[nodiscard]] int apdu_send_reply(BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data, unsigned len);
// Builds a reply to src in the transmit buffer, the APDU written by
// encode(apdu) (returning its length), and sends it.
template <typename Encode>
void apdu_send_encoded_reply(BACNET_ADDRESS* src, Encode encode)
{
    if (src == nullptr)
        return;
    ModelLock guard;
    std::uint8_t* buffer = apdu_transmit_buffer();
    BACNET_NPDU_DATA npdu_data{};
    const int npdu_len = apdu_reply_npdu(buffer, src, &npdu_data);
    if (npdu_len < 0)
        return;
    const int len = npdu_len + encode(buffer + npdu_len);
    // a reply lost on the link is the requester's retry
    (void)apdu_send_reply(src, &npdu_data, static_cast<unsigned>(len));
}

// Replies: each encodes the APDU at apdu and returns its length.
[[nodiscard]] int abort_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t abort_reason, bool server);
[[nodiscard]] int reject_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t reject_reason);
[[nodiscard]] int bacerror_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service,
                         BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code);
[[nodiscard]] int encode_simple_ack(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service);
// Abort / reject reason carried by a pseudo error code (see bacenum.h).
std::uint8_t abort_convert_error_code(BACNET_ERROR_CODE error_code);
std::uint8_t reject_convert_error_code(BACNET_ERROR_CODE error_code);
// Sends an Abort / Reject / Error / Simple-ACK for a request of src.
void apdu_send_abort(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t reason);
void apdu_send_reject(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t reason);
void apdu_send_error(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t service,
                     BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code);
void apdu_send_simple_ack(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t service);

// Answers any confirmed service without a handler: Reject, unrecognized-service.
void handler_unrecognized_service(std::uint8_t* service_request, std::uint16_t service_len,
                                  BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data);

// --- APDU timing (kept in the device parameter record) ---------------------------
std::uint16_t apdu_timeout();
std::uint8_t apdu_retries();
// Validated, stored and saved; then a zero timeout with retries becomes 10000 ms.
// true when the value was accepted and saved; a value that cannot be saved is
// refused and changes nothing.
[[nodiscard]] bool apdu_timeout_set(std::uint16_t milliseconds);
[[nodiscard]] bool apdu_retries_set(std::uint8_t retries);
[[nodiscard]] bool apdu_timeout_vs_apdu_retries_check(std::uint16_t timeout);
