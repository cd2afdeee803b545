/*
 * Fills the NPDU control data for outgoing application messages. The encode, decode, broadcast
 * check and handler entry points return -1, 0 or nothing.
 */
#include "comm/npdu.h"

void npdu_encode_npdu_data(BACNET_NPDU_DATA* npdu_data, bool data_expecting_reply,
                           BACNET_MESSAGE_PRIORITY priority) {
    if (npdu_data == nullptr) return;
    npdu_data->protocol_version = BACNET_PROTOCOL_VERSION;
    npdu_data->data_expecting_reply = data_expecting_reply;
    npdu_data->network_layer_message = false;
    npdu_data->priority = priority;
    // The message type is set to invalid because network_layer_message is false: the NPDU carries
    // an application message.
    npdu_data->network_message_type = NETWORK_MESSAGE_INVALID;
    npdu_data->vendor_id = 0;
    npdu_data->hop_count = 255;
}

int npdu_encode_pdu(uint8_t*, unsigned, const BACNET_ADDRESS*, const BACNET_ADDRESS*, const BACNET_NPDU_DATA*) {
    return -1;
}

int npdu_decode(const uint8_t*, unsigned, BACNET_ADDRESS*, BACNET_ADDRESS*, BACNET_NPDU_DATA*) { return -1; }

int npdu_check_broadcast_unconfirmed(const BACNET_ADDRESS*, const uint8_t*, uint16_t) { return 0; }

void npdu_handler_ext(BACNET_ADDRESS*, uint8_t*, uint16_t) {}
