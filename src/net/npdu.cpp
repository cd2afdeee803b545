/*
 * Encodes and decodes the NPCI header and dispatches each received NPDU. npdu_handler_ext decodes
 * the header with npdu_decode, gives network-layer messages to the router message handlers, passes
 * APDUs meant for this device to the handler installed by npdu_set_apdu_handler, and sends
 * anything for another network on through network_apdu_handler after lowering the hop count. The
 * handler pointer is atomic because both link threads read it.
 */
#include "net/npdu.h"

#include <atomic>
#include <cstring>

#include "codec/bacenum.h"
#include "net/link_drops.h"
#include "net/link_port.h"
#include "net/router.h"
#include "net/router_messages.h"
#include "platform/module_state.h"

namespace {

// NPCI control octet.
constexpr uint8_t NPCI_NETWORK_MESSAGE = 0x80;
// Control-octet bits: DNET/DLEN/DADR and hop count present, SNET/SLEN/SADR present, reply
// expected; the low two bits carry the priority.
constexpr uint8_t NPCI_DNET_PRESENT = 0x20;
constexpr uint8_t NPCI_SNET_PRESENT = 0x08;
constexpr uint8_t NPCI_EXPECTING_REPLY = 0x04;
constexpr uint8_t NPCI_PRIORITY_MASK = 0x03;

// Message types from 0x80 up are followed by a two-byte vendor id.
constexpr uint8_t VENDOR_MESSAGE_FIRST = 0x80;   // proprietary network messages carry a vendor id

}  // namespace

void npdu_encode_npdu_data(BACNET_NPDU_DATA* npdu_data, bool data_expecting_reply,
                           BACNET_MESSAGE_PRIORITY priority) {
    if (npdu_data == nullptr) return;
    npdu_data->protocol_version = NPDU_PROTOCOL_VERSION;
    npdu_data->data_expecting_reply = data_expecting_reply;
    npdu_data->network_layer_message = false;
    npdu_data->priority = priority;
    npdu_data->network_message_type = NETWORK_MESSAGE_INVALID;
    npdu_data->vendor_id = 0;
    npdu_data->hop_count = 255;
}

int npdu_encode_pdu(uint8_t* npdu, unsigned size, const BACNET_ADDRESS* dest, const BACNET_ADDRESS* src,
                    const BACNET_NPDU_DATA* npdu_data) {
    if (npdu == nullptr || npdu_data == nullptr) return -1;
    // DNET is written only for a nonzero network; SNET only for a real network with a nonempty
    // address, so a local or broadcast source yields none.
    const bool has_dnet = dest != nullptr && dest->net != 0;
    const bool has_snet = src != nullptr && src->net != 0 && src->net != BACNET_BROADCAST_NETWORK && src->len > 0;
    if ((has_dnet && dest->len > MAX_MAC_LEN) || (has_snet && src->len > MAX_MAC_LEN)) return -1;
    const bool vendor = npdu_data->network_layer_message && npdu_data->network_message_type >= VENDOR_MESSAGE_FIRST;

    // Example: DNET with a 1-byte DADR and SNET with a 6-byte SADR need 2 + (3 + 1 + 1) + (3 + 6)
    // = 16 bytes; a network message adds 1, or 3 with a vendor id.
    unsigned need = 2;
    if (has_dnet) need += 3 + dest->len + 1;
    if (has_snet) need += 3 + src->len;
    if (npdu_data->network_layer_message) need += vendor ? 3 : 1;
    if (need > size) return -1;

    unsigned pos = 0;
    npdu[pos++] = NPDU_PROTOCOL_VERSION;
    uint8_t control = npdu_data->priority & NPCI_PRIORITY_MASK;
    if (npdu_data->network_layer_message) control |= NPCI_NETWORK_MESSAGE;
    if (has_dnet) control |= NPCI_DNET_PRESENT;
    if (has_snet) control |= NPCI_SNET_PRESENT;
    if (npdu_data->data_expecting_reply) control |= NPCI_EXPECTING_REPLY;
    npdu[pos++] = control;
    if (has_dnet) {
        npdu[pos++] = static_cast<uint8_t>(dest->net >> 8);
        npdu[pos++] = static_cast<uint8_t>(dest->net);
        npdu[pos++] = dest->len;
        std::memcpy(npdu + pos, dest->adr, dest->len);
        pos += dest->len;
    }
    if (has_snet) {
        npdu[pos++] = static_cast<uint8_t>(src->net >> 8);
        npdu[pos++] = static_cast<uint8_t>(src->net);
        npdu[pos++] = src->len;
        std::memcpy(npdu + pos, src->adr, src->len);
        pos += src->len;
    }
    // The hop count follows SNET and is present only with DNET.
    if (has_dnet) npdu[pos++] = npdu_data->hop_count;
    if (npdu_data->network_layer_message) {
        npdu[pos++] = npdu_data->network_message_type;
        if (vendor) {
            npdu[pos++] = static_cast<uint8_t>(npdu_data->vendor_id >> 8);
            npdu[pos++] = static_cast<uint8_t>(npdu_data->vendor_id);
        }
    }
    return static_cast<int>(pos);
}

int npdu_decode(const uint8_t* npdu, unsigned length, BACNET_ADDRESS* dest, BACNET_ADDRESS* src,
                BACNET_NPDU_DATA* npdu_data) {
    if (npdu == nullptr || length < 2) return -1;
    BACNET_NPDU_DATA data{};
    data.protocol_version = npdu[0];
    const uint8_t control = npdu[1];
    data.network_layer_message = (control & NPCI_NETWORK_MESSAGE) != 0;
    data.data_expecting_reply = (control & NPCI_EXPECTING_REPLY) != 0;
    data.priority = static_cast<BACNET_MESSAGE_PRIORITY>(control & NPCI_PRIORITY_MASK);
    data.network_message_type = NETWORK_MESSAGE_INVALID;
    unsigned pos = 2;

    uint16_t dnet = 0;
    uint8_t dlen = 0;
    uint8_t dadr[MAX_MAC_LEN] = {};
    if (control & NPCI_DNET_PRESENT) {
        // Each step checks length - pos before reading, so pos never passes length and the
        // unsigned subtraction cannot wrap.
        if (length - pos < 3) return -1;
        dnet = static_cast<uint16_t>(npdu[pos] << 8 | npdu[pos + 1]);
        dlen = npdu[pos + 2];
        pos += 3;
        // DNET 0 is malformed; DLEN 0 means a broadcast on that network.
        if (dnet == 0 || dlen > MAX_MAC_LEN || length - pos < dlen) return -1;
        std::memcpy(dadr, npdu + pos, dlen);
        pos += dlen;
    }
    uint16_t snet = 0;
    uint8_t slen = 0;
    uint8_t sadr[MAX_MAC_LEN] = {};
    if (control & NPCI_SNET_PRESENT) {
        if (length - pos < 3) return -1;
        snet = static_cast<uint16_t>(npdu[pos] << 8 | npdu[pos + 1]);
        slen = npdu[pos + 2];
        pos += 3;
        // A source is always one station on a real network.
        if (snet == 0 || snet == BACNET_BROADCAST_NETWORK || slen == 0 || slen > MAX_MAC_LEN ||
            length - pos < slen)
            return -1;
        std::memcpy(sadr, npdu + pos, slen);
        pos += slen;
    }
    if (control & NPCI_DNET_PRESENT) {
        if (length - pos < 1) return -1;
        data.hop_count = npdu[pos++];
    }
    if (data.network_layer_message) {
        if (length - pos < 1) return -1;
        data.network_message_type = static_cast<BACNET_NETWORK_MESSAGE_TYPE>(npdu[pos++]);
        if (data.network_message_type >= VENDOR_MESSAGE_FIRST) {
            if (length - pos < 2) return -1;
            data.vendor_id = static_cast<uint16_t>(npdu[pos] << 8 | npdu[pos + 1]);
            pos += 2;
        }
    }

    // Outputs are written only after the whole header decoded, so a malformed header leaves the
    // caller's addresses and data untouched.
    if (dest != nullptr) {
        dest->net = dnet;
        dest->len = dlen;
        std::memcpy(dest->adr, dadr, sizeof dadr);
    }
    // Without SNET, src keeps its data-link source; only net, len and adr are replaced.
    if (src != nullptr && snet != 0) {
        src->net = snet;
        src->len = slen;
        std::memcpy(src->adr, sadr, sizeof sadr);
    }
    if (npdu_data != nullptr) *npdu_data = data;
    return static_cast<int>(pos);
}

int npdu_check_broadcast_unconfirmed(const BACNET_ADDRESS* src, const uint8_t* npdu, uint16_t length) {
    (void)src;
    BACNET_ADDRESS dest{};
    BACNET_NPDU_DATA data{};
    const int offset = npdu_decode(npdu, length, &dest, nullptr, &data);
    // 0 for a malformed header or one with no APDU after it; the APDU type is the upper nibble of
    // its first byte.
    if (offset < 0 || offset >= length) return 0;
    return data.protocol_version == NPDU_PROTOCOL_VERSION && !data.network_layer_message &&
           dest.net == BACNET_BROADCAST_NETWORK && (npdu[offset] & 0xF0) == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
}

namespace {
// Set once by the start-up, read by both link threads.
std::atomic<npdu_apdu_handler_fn> g_apdu_up{nullptr};
KLX_MODULE_STATE(g_apdu_up, "net/npdu", [] { g_apdu_up.store(nullptr); });

void drop(LINK_DROP_REASON reason) { link_drops_inc(DROP_PATH_NPDU, reason); }
}  // namespace

void npdu_set_apdu_handler(npdu_apdu_handler_fn fn) { g_apdu_up.store(fn); }

void npdu_handler_ext(BACNET_ADDRESS* src, uint8_t* npdu, uint16_t length) {
    if (src == nullptr || npdu == nullptr) return;
    if (length < 1) return drop(DROP_SHORT_FRAME);
    if (npdu[0] != NPDU_PROTOCOL_VERSION) return drop(DROP_BAD_HEADER);
    // The port of arrival is copied into dest so the forwarding path knows where the NPDU came
    // from; arrival_net is 0 for an unknown port.
    const uint8_t port = src->source_net;
    BACNET_ADDRESS dest{};
    BACNET_NPDU_DATA npdu_data{};
    const int offset = npdu_decode(npdu, length, &dest, src, &npdu_data);
    if (offset < 0) return drop(DROP_BAD_HEADER);
    dest.source_net = port;
    uint8_t* payload = npdu + offset;
    const auto payload_len = static_cast<uint16_t>(length - offset);
    const LINK_PORT* arrival = link_port(port);
    const uint16_t arrival_net = arrival != nullptr ? arrival->network() : 0;

    if (npdu_data.network_layer_message) {
        // router_messages_handler gets the first chance; then My_Router_Handler, and a message for
        // another network that neither handled is forwarded.
        if (router_messages_handler(src, &dest, &npdu_data, payload, payload_len)) return;
        const bool handled = My_Router_Handler(src, &npdu_data, payload, payload_len);
        // Same hop rule as for APDUs: a message without hops left would circle between routers.
        if (dest.net == 0 || handled || dest.net == arrival_net) return;
        // Hop count 1 or 0 is dropped; 2 is forwarded with 1.
        if (npdu_data.hop_count < 2) return drop(DROP_HOP_COUNT);
        npdu_data.hop_count--;
        network_apdu_handler(&dest, src, &npdu_data, payload, payload_len);
        return;
    }
    // An APDU needs at least its type octet.
    if (payload_len < 1) return drop(DROP_SHORT_FRAME);

    const uint8_t pdu_type = payload[0] & 0xF0;
    // A broadcast for the network behind another port reaches everybody.
    if (pdu_type == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST && dest.len == 0 && arrival != nullptr)
        for (const LINK_PORT& row : link_ports())
            if (&row != arrival && row.network() == dest.net) dest.net = BACNET_BROADCAST_NETWORK;

    // No DNET is local; a global broadcast is local unless it is a confirmed request; a DNET equal
    // to the arrival network is local only when DADR is one of the device's addresses.
    bool local = false;
    if (dest.net == 0) {
        local = true;
    } else if (dest.net == BACNET_BROADCAST_NETWORK) {
        local = pdu_type != PDU_TYPE_CONFIRMED_SERVICE_REQUEST;
    } else if (dest.net == arrival_net) {
        // Any of the device's own addresses, whichever port it came in on.
        for (const LINK_PORT& row : link_ports()) local = local || row.is_my_routed_address(&dest);
    }
    // With no handler installed, the APDU is not delivered.
    if (local) {
        if (npdu_apdu_handler_fn up = g_apdu_up.load())
            up(src, payload, payload_len);
    }

    // Never route back onto the network the message came from.
    if (dest.net != 0 && dest.net != arrival_net) {
        // A global broadcast reaches here too: it is delivered locally above and also forwarded to
        // the other ports.
        if (npdu_data.hop_count < 2) return drop(DROP_HOP_COUNT);
        npdu_data.hop_count--;
        network_apdu_handler(&dest, src, &npdu_data, payload, payload_len);
    }
}
