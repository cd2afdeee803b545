#include "net/dlmstp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "net/link_port.h"
#include "net/mstp_line.h"
#include "net/npdu.h"
#include "net/router.h"
#include "net/rs485.h"
#include "net/bac_presence.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

constexpr int MAX_FSM_STEPS = 256;   // bounds the immediate transitions of one pass

// APDU types and header bits used by reply matching.
constexpr uint8_t PDU_CONFIRMED = 0x0;
constexpr uint8_t PDU_SIMPLE_ACK = 0x2;
constexpr uint8_t PDU_COMPLEX_ACK = 0x3;
constexpr uint8_t PDU_ERROR = 0x5;
constexpr uint8_t PDU_REJECT = 0x6;
constexpr uint8_t PDU_ABORT = 0x7;
constexpr uint8_t PDU_SEGMENTED = 0x08;

struct DlmstpState {
    mstp_port_struct_t MSTP_Port{};   // MS/TP thread only (tests drive it on their own thread)

    // Link parameters: written by the setters from whatever thread serves a write,
    // copied into the node by the MS/TP thread at each pass.
    std::atomic<uint8_t> param_mac{0};
    std::atomic<uint8_t> param_max_master{127};
    std::atomic<uint8_t> param_max_info_frames{1};
    std::atomic<bool> sole_master{true};   // no other master known before the link runs

    _bcnet_queue_msg queue_msg{};   // MS/TP thread only: the next PDU taken from the queue
};
DlmstpState state;
// Re-created in place: atomics cannot be assigned.
KLX_MODULE_STATE(state, "net/dlmstp", [] {
    std::destroy_at(&state);
    std::construct_at(&state);
});

void apply_parameters(mstp_port_struct_t* port) {
    port->This_Station = state.param_mac;
    port->Nmax_master = state.param_max_master;
    port->Nmax_info_frames = state.param_max_info_frames;
}

// Invoke ID and service choice of an APDU as reply matching needs them; false
// when the APDU is too short for its type.
struct ApduKey {
    uint8_t type;
    uint8_t invoke_id;
    int service;   // -1 when the type carries none
};

bool apdu_key(const uint8_t* apdu, unsigned len, ApduKey* key) {
    if (len < 1) return false;
    key->type = apdu[0] >> 4;
    const bool segmented = (apdu[0] & PDU_SEGMENTED) != 0;
    unsigned invoke_at = 1;
    unsigned service_at = 2;
    switch (key->type) {
    case PDU_CONFIRMED:
        invoke_at = 2;
        service_at = segmented ? 5 : 3;
        break;
    case PDU_COMPLEX_ACK:
        service_at = segmented ? 4 : 2;
        break;
    case PDU_SIMPLE_ACK:
    case PDU_ERROR:
        break;
    case PDU_REJECT:
    case PDU_ABORT:
        service_at = 0;
        break;
    default:
        return false;
    }
    if (len <= invoke_at || (service_at != 0 && len <= service_at)) return false;
    key->invoke_id = apdu[invoke_at];
    key->service = service_at != 0 ? apdu[service_at] : -1;
    return true;
}

bool same_address(const BACNET_ADDRESS& a, const BACNET_ADDRESS& b) {
    return a.mac_len == b.mac_len && std::memcmp(a.mac, b.mac, a.mac_len) == 0 && a.net == b.net && a.len == b.len &&
           std::memcmp(a.adr, b.adr, a.len) == 0;
}

}  // namespace

bool dlmstp_init(const char* /*ifname*/) {
    RS485_Initialize();
    state.MSTP_Port = mstp_port_struct_t{};
    apply_parameters(&state.MSTP_Port);
    MSTP_Init(&state.MSTP_Port);
    state.sole_master = true;
    link_port_stats_init(BACNET_PORT_MSTP);
    mstp_line_init();
    bac_presence_init();
    return true;
}

void dlmstp_cleanup(void) { RS485_Cleanup(); }

int dlmstp_buffered_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned length) {
    if (dest == nullptr || pdu == nullptr || length > MAX_NPDU) return 0;
    if (!link_port_queue_send(*link_port(BACNET_PORT_MSTP), *dest, npdu_data, pdu, length,
                              "Non posso inserire in coda TX causa FULL \n\r"))
        return 0;
    return static_cast<int>(length);
}

int dlmstp_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned length) {
    if (dest == nullptr || pdu == nullptr || length == 0 || length > sizeof state.MSTP_Port.TransmitPacket) return 0;
    mstp_port_struct_t* port = &state.MSTP_Port;
    if (port->MSTP_Flag.TransmitPacketPending) return dlmstp_buffered_send_pdu(dest, npdu_data, pdu, length);

    uint8_t mac = MSTP_BROADCAST_ADDRESS;
    // Our own MS/TP network is reached directly, not through a router.
    if (dest->net > 0 && dest->net < BACNET_BROADCAST_NETWORK && dest->net != router_getMstpNet()) {
        const BACNET_ADDRESS* router = getRouterToNetwork(dest->net);
        if (router == nullptr) {
            log_console("No router for net %d\n\r", dest->net);
            BACNET_ADDRESS bcast{};
            bcast.source_net = dest->source_net;
            switched_get_broadcast_address(&bcast);
            Send_Who_Is_Router_To_Network(&bcast, -1);
            return 0;
        }
        if (router->mac_len != 1) {
            log_console("Router mac len %d net=%d\n\r", router->mac_len, dest->net);
            return 0;
        }
        mac = router->mac[0];
    } else if (dest->mac_len == 1) {
        mac = dest->mac[0];
    }
    std::memcpy(port->TransmitPacket, pdu, length);
    port->TransmitPacketLen = static_cast<uint16_t>(length);
    port->TransmitPacketDest = mac;
    port->MSTP_Flag.TransmitPacketDER = npdu_data != nullptr && npdu_data->data_expecting_reply;
    port->MSTP_Flag.TransmitPacketPending = true;
    return static_cast<int>(length);
}

int dlmstp_send_queued_pdu(_bcnet_queue_msg* msg) {
    if (msg == nullptr) return -1;
    return dlmstp_send_pdu(&msg->src, &msg->npdu_data, msg->data, msg->len);
}

void dlmstp_load_from_queue(mstp_port_struct_t* /*port*/) {
    _bcnet_queue_msg& msg = state.queue_msg;
    if (!link_port_next_to_send(*link_port(BACNET_PORT_MSTP), &msg)) return;
    if (dlmstp_send_queued_pdu(&msg) < 1) {
        log_console("Err send TX message:\n\r");
        link_port_inc(BACNET_PORT_MSTP, PORT_PACKET_INVALID);
    }
}

void dlmstp_deliver(mstp_port_struct_t* port) { port->MSTP_Flag.ReceivePacketPending = true; }

uint16_t dlmstp_receive(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t max_pdu, unsigned /*timeout*/) {
    mstp_port_struct_t* port = &state.MSTP_Port;
    apply_parameters(port);
    if (!port->MSTP_Flag.ReceivedValidFrame && !port->MSTP_Flag.ReceivedInvalidFrame) MSTP_Receive_Frame_FSM(port);
    if (port->Receive_State == MSTP_RECEIVE_STATE_IDLE) {
        for (int i = 0; i < MAX_FSM_STEPS && MSTP_Master_Node_FSM(port); ++i) {
        }
    }
    // No other master known: either alone after a full round of polls, or no
    // next station found yet (the LED stays dark until another master shows up).
    state.sole_master = port->MSTP_Flag.SoleMaster || port->Next_Station == port->This_Station;
    if (!port->MSTP_Flag.ReceivePacketPending) return 0;
    port->MSTP_Flag.ReceivePacketPending = false;
    const uint16_t len = port->DataLength;
    port->DataLength = 0;
    if (src == nullptr || pdu == nullptr || len == 0 || len > max_pdu) return 0;
    std::memcpy(pdu, port->InputBuffer, len);
    *src = BACNET_ADDRESS{};
    src->mac_len = 1;
    src->mac[0] = port->SourceAddress;
    return len;
}

uint32_t dlmstp_idle_ms(void) {
    const mstp_port_struct_t* port = &state.MSTP_Port;
    const MSTP_FLAGS& flag = port->MSTP_Flag;
    // While a frame is being handled the receiver leaves the ring alone.
    const bool receiver_runs = !flag.ReceivedValidFrame && !flag.ReceivedInvalidFrame;
    if (flag.ReceivePacketPending || (receiver_runs && RS485_BytesWaiting() > 0)) return 0;
    if (port->Master_State == MSTP_MASTER_STATE_ANSWER_DATA_REQUEST && bacnet_queue_ActualSize(QUEUE_MSTP_TX) > 0)
        return 0;
    return MSTP_Time_To_Next_Timeout(port);
}

bool dlmstp_compare_data_expecting_reply(const uint8_t* request_pdu, uint16_t request_pdu_len, uint8_t src_address,
                                         const uint8_t* reply_pdu, uint16_t reply_pdu_len, uint8_t dest_address) {
    if (request_pdu == nullptr || reply_pdu == nullptr) return false;
    BACNET_ADDRESS request_src{};
    request_src.mac_len = 1;
    request_src.mac[0] = src_address;
    BACNET_NPDU_DATA request_data{};
    const int request_offset = npdu_decode(request_pdu, request_pdu_len, nullptr, &request_src, &request_data);
    BACNET_ADDRESS reply_dest{};
    BACNET_NPDU_DATA reply_data{};
    const int reply_offset = npdu_decode(reply_pdu, reply_pdu_len, &reply_dest, nullptr, &reply_data);
    if (request_offset < 0 || reply_offset < 0) return false;
    if (request_data.network_layer_message || reply_data.network_layer_message) return false;
    reply_dest.mac_len = 1;
    reply_dest.mac[0] = dest_address;

    ApduKey request{};
    ApduKey reply{};
    if (!apdu_key(request_pdu + request_offset, request_pdu_len - request_offset, &request) ||
        !apdu_key(reply_pdu + reply_offset, reply_pdu_len - reply_offset, &reply))
        return false;
    if (request.type != PDU_CONFIRMED || request.invoke_id != reply.invoke_id) return false;
    if (reply.type != PDU_REJECT && reply.type != PDU_ABORT && reply.service != request.service) return false;
    if (request_data.protocol_version != reply_data.protocol_version || request_data.priority != reply_data.priority)
        return false;
    return same_address(request_src, reply_dest);
}

// The record is saved from other threads too: each change goes through its
// one write path, under the record's lock together with the link's values.
namespace {

// Whether a setter's change stands: saved, or kept after a failed save when
// the caller asked to keep it (start-up, with the link already running on it).
bool change_stands(int result, ParamsSave save) {
    return result == 1 || (result < 0 && save != ParamsSave::undo);
}

// A change of the record that also sets the values the link runs with; when it
// does not stand the link's values go back too, so a refused write changes nothing.
bool change_link_params(const std::function<bool(_GEN_DEFS&)>& change, ParamsSave save) {
    std::lock_guard lk(conf_lock());
    const uint8_t mac = state.param_mac, max_master = state.param_max_master, frames = state.param_max_info_frames;
    if (change_stands(dChangeGeneralData(change, save), save)) return true;
    state.param_mac = mac;
    state.param_max_master = max_master;
    state.param_max_info_frames = frames;
    return false;
}

}  // namespace

bool dlmstp_set_mac_address(uint8_t mac_address, ParamsSave save) {
    if (!Check_MSTPMACAddress(mac_address)) return false;
    return change_link_params(
        [mac_address](_GEN_DEFS& rec) {
            rec.bacnet_mac = mac_address;
            if (mac_address > rec.max_masters) rec.max_masters = mac_address;
            state.param_mac = mac_address;
            state.param_max_master = rec.max_masters;
            return true;
        },
        save);
}

bool dlmstp_set_max_master(uint8_t max_master, ParamsSave save) {
    if (!Check_MSTPMaxMaster(max_master)) return false;
    return change_link_params(
        [max_master](_GEN_DEFS& rec) {
            if (max_master < rec.bacnet_mac) return false;
            rec.max_masters = max_master;
            state.param_max_master = max_master;
            return true;
        },
        save);
}

bool dlmstp_set_max_info_frames(uint8_t max_info_frames, ParamsSave save) {
    if (!Check_MaxInfoFrames(max_info_frames)) return false;
    return change_link_params(
        [max_info_frames](_GEN_DEFS& rec) {
            rec.max_info_frames = max_info_frames;
            state.param_max_info_frames = max_info_frames;
            return true;
        },
        save);
}

bool dlmstp_set_baud_rate(uint32_t baud, ParamsSave save) {
    if (!Check_MSTPBaudrate(baud)) return false;
    // Saved first: a rate that is refused never reaches the port.
    if (!change_stands(dSetGeneralDataField(&_GEN_DEFS::baudrate, baud, save), save)) return false;
    (void)RS485_Set_Baud_Rate(baud);   // a closed port takes the rate when it opens again
    link_wakeup(BACNET_PORT_MSTP);   // the line may be back
    return true;
}

uint8_t dlmstp_mac_address(void) { return state.param_mac; }
uint8_t dlmstp_max_master(void) { return state.param_max_master; }
uint8_t dlmstp_max_info_frames(void) { return state.param_max_info_frames; }
uint32_t dlmstp_baud_rate(void) { return RS485_Get_Baud_Rate(); }

void dlmstp_get_my_address(BACNET_ADDRESS* my_address) {
    if (my_address == nullptr) return;
    *my_address = BACNET_ADDRESS{};
    my_address->mac_len = 1;
    my_address->mac[0] = state.param_mac;
}

void dlmstp_get_broadcast_address(BACNET_ADDRESS* dest) {
    if (dest == nullptr) return;
    *dest = BACNET_ADDRESS{};
    dest->mac_len = 1;
    dest->mac[0] = MSTP_BROADCAST_ADDRESS;
    dest->net = BACNET_BROADCAST_NETWORK;
}

bool dlmstp_is_sole_master(void) { return state.sole_master; }

mstp_port_struct_t* dlmstp_port(void) { return &state.MSTP_Port; }
