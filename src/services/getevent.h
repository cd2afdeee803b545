#pragma once

// GetEventInformation: the event summaries of every object whose event state
// is not normal or that has unacknowledged transitions, in object-list order,
// paged by the last object identifier a client received.

#include <cstdint>

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

// Request: optional [0] last received object identifier. Length, or -1 when
// malformed. *has_last is false when it is absent.
[[nodiscard]] int getevent_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, bool* has_last,
                                    std::uint16_t* last_type, std::uint32_t* last_instance);
// Whole Confirmed-Request; has_last false leaves the identifier out.
[[nodiscard]] int getevent_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, bool has_last, std::uint16_t last_type,
                         std::uint32_t last_instance);

// Complex-ACK APDU for a request: summaries after the given object (from the
// start without one) while the APDU stays within max_apdu; more-events set
// when some were left out. Length, or -1 when not even an empty answer fits.
[[nodiscard]] int getevent_ack_encode_apdu(std::uint8_t* apdu, unsigned max_apdu, std::uint8_t invoke_id, bool has_last,
                             std::uint16_t last_type, std::uint32_t last_instance);

void handler_get_event_information(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                   BACNET_CONFIRMED_SERVICE_DATA* service_data);
