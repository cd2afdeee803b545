#pragma once

// SubscribeCOV and SubscribeCOVProperty: request codec, the service handlers,
// and the sending of COV notifications (confirmed ones as transactions).

#include <cstdint>

#include "objects/cov.h"

struct BACNET_CONFIRMED_SERVICE_DATA;

// Service data of either request (property: SubscribeCOVProperty) into data:
// bytes used, or -1 with *reject_reason set when it cannot be decoded.
[[nodiscard]] int cov_subscribe_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, bool property,
                                         BACNET_COV_SUBSCRIBE_DATA* data, std::uint8_t* reject_reason);
// Whole Confirmed-Request of either service (data->has_property chooses); bytes written.
[[nodiscard]] int cov_subscribe_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_COV_SUBSCRIBE_DATA* data);
// Whole Confirmed- / Unconfirmed-COV-Notification APDU; bytes written, -1 when it does not fit.
[[nodiscard]] int cov_notify_encode_apdu(std::uint8_t* apdu, unsigned size, bool confirmed, std::uint8_t invoke_id,
                           const BACNET_COV_DATA* data);

void handler_cov_subscribe(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_cov_subscribe_property(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                    BACNET_CONFIRMED_SERVICE_DATA* service_data);
// Notifications from other devices: acknowledged / ignored (nothing here subscribes).
void handler_ccov_notification(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                               BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_ucov_notification(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src);

// The sender installed into the subscription table: nothing while initiation
// is disabled or the link's transmit queue is full; a confirmed notification
// waits while the previous one of the same subscription is in its transaction.
[[nodiscard]] int cov_send_notification(BACNET_ADDRESS* dest, bool confirmed, const BACNET_COV_DATA* data,
                           std::uint8_t* pending_invoke_id);
