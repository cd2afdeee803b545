/*
 * Presents each link port of the BACnet/IP, MS/TP or BACnet/SC media as a Network Port object,
 * with the port number as instance, while the network_port extension is on. Reads go through
 * encode_property, which picks the medium's branch and reads live values from the IP, MS/TP, BVLC
 * and SC link modules. Any value written and not yet activated is shown in place of the live one.
 * Writes are checked and filed in a per-port Pending record. Only Network_Port_Activate_Changes
 * hands them to the link setters and clears them, and Network_Port_Reset drops them all.
 */
#include "objects/network_port.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bac_writer.h"
#include "codec/bacapp.h"
#include "codec/bacenum.h"
#include "net/bip.h"
#include "net/bsc_link.h"
#include "net/bvlc.h"
#include "net/dlmstp.h"
#include "net/link_port.h"
#include "objects/device.h"
#include "objects/property_list.h"
#include "objects/sc_files.h"
#include "platform/bsp_time.h"
#include "platform/module_state.h"
#include "settings/configuration.h"
#include "settings/device_params.h"

namespace {

// MS/TP frames carry at most 501 octets of NPDU: 480 of APDU.
constexpr std::uint32_t kMstpMaxApdu = 480;
// Highest network number a write may set. 0 is allowed and reads back with quality unknown.
constexpr std::uint32_t kNetworkNumberMax = 65534;

// Each property list ends at -1, where the loops here stop.
constexpr int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_STATUS_FLAGS,
                             PROP_RELIABILITY, PROP_OUT_OF_SERVICE, PROP_NETWORK_TYPE, PROP_PROTOCOL_LEVEL,
                             PROP_NETWORK_NUMBER, PROP_NETWORK_NUMBER_QUALITY, PROP_CHANGES_PENDING,
                             PROP_MAX_APDU_LENGTH_ACCEPTED, PROP_PROPERTY_LIST, -1};
constexpr int kMstpOptional[] = {PROP_MAC_ADDRESS, PROP_LINK_SPEED, PROP_MAX_MASTER, PROP_MAX_INFO_FRAMES, -1};
// The device is a BBMD (it keeps a BDT and accepts foreign devices), never a
// foreign device itself: the FD_ properties do not apply.
constexpr int kIpOptional[] = {PROP_MAC_ADDRESS,
                               PROP_BACNET_IP_MODE,
                               PROP_IP_ADDRESS,
                               PROP_BACNET_IP_UDP_PORT,
                               PROP_IP_SUBNET_MASK,
                               PROP_IP_DEFAULT_GATEWAY,
                               PROP_IP_DNS_SERVER,
                               PROP_BBMD_ACCEPT_FD_REGISTRATIONS,
                               PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE,
                               PROP_BBMD_FOREIGN_DEVICE_TABLE,
                               -1};
// The SC port's settings come from sc_conf and are read only here.
constexpr int kScOptional[] = {PROP_MAC_ADDRESS,
                               PROP_MAX_BVLC_LENGTH_ACCEPTED,
                               PROP_MAX_NPDU_LENGTH_ACCEPTED,
                               PROP_SC_PRIMARY_HUB_URI,
                               PROP_SC_FAILOVER_HUB_URI,
                               PROP_SC_MINIMUM_RECONNECT_TIME,
                               PROP_SC_MAXIMUM_RECONNECT_TIME,
                               PROP_SC_CONNECT_WAIT_TIMEOUT,
                               PROP_SC_DISCONNECT_WAIT_TIMEOUT,
                               PROP_SC_HEARTBEAT_TIMEOUT,
                               PROP_SC_HUB_CONNECTOR_STATE,
                               PROP_SC_HUB_FUNCTION_ENABLE,
                               PROP_SC_HUB_FUNCTION_BINDING,
                               PROP_SC_DIRECT_CONNECT_INITIATE_ENABLE,
                               PROP_SC_DIRECT_CONNECT_ACCEPT_ENABLE,
                               PROP_SC_DIRECT_CONNECT_ACCEPT_URIS,
                               PROP_SC_DIRECT_CONNECT_BINDING,
                               PROP_SC_PRIMARY_HUB_CONNECTION_STATUS,
                               PROP_SC_FAILOVER_HUB_CONNECTION_STATUS,
                               PROP_SC_HUB_FUNCTION_CONNECTION_STATUS,
                               PROP_SC_DIRECT_CONNECT_CONNECTION_STATUS,
                               PROP_SC_FAILED_CONNECTION_REQUESTS,
                               PROP_OPERATIONAL_CERTIFICATE_FILE,
                               PROP_ISSUER_CERTIFICATE_FILES,
                               PROP_CERTIFICATE_SIGNING_REQUEST_FILE,
                               -1};
// The empty list, used for proprietary properties and for an instance that is not a port.
constexpr int kNone[] = {-1};

// What a kind of port offers, by the row's medium.
struct PortKind {
    std::uint8_t medium;
    BACNET_PORT_TYPE network_type;
    const int* optional;
    // The value read back as Max_APDU_Length_Accepted.
    std::uint32_t max_apdu;
};
// A row whose medium is not listed here is not a Network Port object.
constexpr PortKind kKinds[] = {
    {QUEUE_MEDIUM_BIP, PORT_TYPE_BIP, kIpOptional, MAX_APDU},
    {QUEUE_MEDIUM_MSTP, PORT_TYPE_MSTP, kMstpOptional, kMstpMaxApdu},
    {QUEUE_MEDIUM_SC, PORT_TYPE_BSC, kScOptional, MAX_APDU},
};

// Values written and not yet activated, per port number.
struct Pending {
    // Each member is set by a write and cleared only by activation or reset. An empty optional
    // means the live value is read.
    std::optional<std::uint16_t> network;
    std::optional<std::uint8_t> mac;
    std::optional<std::uint8_t> max_master;
    std::optional<std::uint8_t> max_info_frames;
    std::optional<std::uint32_t> baud;
    // An engaged but empty vector is a written empty table, which differs from no write at all.
    std::optional<std::vector<BBMD_TABLE_ENTRY>> bdt;

    bool any() const { return network || mac || max_master || max_info_frames || baud || bdt; }
};

struct NetworkPortState {
    // Indexed by port number; port_row refuses instances above 255, so every port has a slot.
    std::array<Pending, 256> pending{};
    BSC_LINK_CONNECTIONS records{};   // the SC link's records being encoded: too big for a stack
};
NetworkPortState state;
KLX_MODULE_STATE(state, "objects/network_port", Network_Port_Reset);

// Read on each call, so switching the extension shows or hides all ports at once.
bool enabled() { return conf_getExtensions().network_port; }

const PortKind* kind_of(const LINK_PORT& row)
{
    for (const auto& kind : kKinds)
        if (kind.medium == row.medium)
            return &kind;
    return nullptr;
}

// The rows that are Network Port objects, in table order.
template <typename Visit>
bool each_port(Visit visit)
{
    if (!enabled())
        return false;
    for (const auto& row : link_ports()) {
        // visit returns true to stop the walk, and each_port then returns true.
        if (kind_of(row) != nullptr && visit(row))
            return true;
    }
    return false;
}

const LINK_PORT* port_row(std::uint32_t instance)
{
    // Instances past 255 can name no row, since the row lookup takes a byte.
    if (!enabled() || instance > 255)
        return nullptr;
    const LINK_PORT* row = link_port(static_cast<std::uint8_t>(instance));
    return row != nullptr && kind_of(*row) != nullptr ? row : nullptr;
}

// Both need a row of a known kind, since kind_of would be null otherwise, so callers pass rows
// from port_row or each_port.
bool is_mstp(const LINK_PORT& row) { return kind_of(row)->network_type == PORT_TYPE_MSTP; }
bool is_sc(const LINK_PORT& row) { return kind_of(row)->network_type == PORT_TYPE_BSC; }

// Reads the pending value when one is waiting, so a read after a write shows the new value before
// activation.
std::uint16_t network_number(const LINK_PORT& row)
{
    const Pending& p = state.pending[row.port];
    return p.network ? *p.network : row.network();
}

// When nothing is pending, the MS/TP MAC and Max_Master come from the device's general data.
std::uint8_t mstp_mac(const LINK_PORT& row)
{
    const Pending& p = state.pending[row.port];
    return p.mac ? *p.mac : dGetGeneralData().bacnet_mac;
}

std::uint8_t mstp_max_master(const LINK_PORT& row)
{
    const Pending& p = state.pending[row.port];
    return p.max_master ? *p.max_master : dGetGeneralData().max_masters;
}

int encode_octets(bac_writer& w, const std::uint8_t* bytes, std::size_t length)
{
    BACNET_OCTET_STRING octets{};
    (void)octetstring_init(&octets, bytes, length);
    return encode_application_octet_string(w, &octets);
}

// Network-order IPv4 address as its four octets.
int encode_ipv4(bac_writer& w, std::uint32_t address)
{
    // The address is taken byte for byte in memory order; for a network-order value these are the
    // octets as they go on the wire.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    return encode_octets(w, bytes, 4);
}

// BACnetHostNPort with an IP host.
void encode_host_n_port(bac_writer& w, std::uint8_t tag, in_addr address, std::uint16_t port_host_order)
{
    // Tag 0 inside is the host choice, with context 1 in it holding the IP address octets; the
    // port follows as context 1.
    encode_opening_tag(w, tag);
    encode_opening_tag(w, 0);
    BACNET_OCTET_STRING octets{};
    (void)octetstring_init(&octets, reinterpret_cast<const std::uint8_t*>(&address.s_addr), 4);
    encode_context_octet_string(w, 1, &octets);
    encode_closing_tag(w, 0);
    encode_context_unsigned(w, 1, port_host_order);
    encode_closing_tag(w, tag);
}

// The written table while it waits, else the one in force.
void encode_bdt(bac_writer& w, const Pending& p)
{
    // Sized to MAX_BBMD_ENTRIES so bvlc_get_bdt_local has room. The table is then either replaced
    // by the pending one or cut to the count returned, and a negative count gives an empty table.
    std::vector<BBMD_TABLE_ENTRY> table(MAX_BBMD_ENTRIES);
    if (p.bdt)
        table = *p.bdt;
    else
        table.resize(static_cast<std::size_t>(std::max(bvlc_get_bdt_local(table.data()), 0)));
    for (const BBMD_TABLE_ENTRY& entry : table) {
        // dest_port is kept in network order, as decode_bdt_entry stores it with htons.
        encode_host_n_port(w, 0, entry.dest_address, ntohs(entry.dest_port));
        BACNET_OCTET_STRING mask{};
        (void)octetstring_init(&mask, reinterpret_cast<const std::uint8_t*>(&entry.broadcast_mask.s_addr), 4);
        encode_context_octet_string(w, 1, &mask);
    }
}

void encode_fdt(bac_writer& w)
{
    std::array<BVLC_FDT_VIEW, MAX_FD_ENTRIES> table{};
    const int count = bvlc_get_fdt_local(table.data());
    for (int i = 0; i < count; ++i) {
        const BVLC_FDT_VIEW& entry = table[static_cast<std::size_t>(i)];
        std::uint8_t mac[6];
        // The foreign device's address and port as a six-octet B/IP MAC. The port goes in through
        // htons, as the port's own MAC passes bip_get_port(), which the UDP port property reads
        // through ntohs.
        bip_encode_mac(mac, entry.address.s_addr, htons(entry.port));
        BACNET_OCTET_STRING octets{};
        (void)octetstring_init(&octets, mac, sizeof mac);
        encode_context_octet_string(w, 0, &octets);
        // Time to live and seconds remaining, as contexts 1 and 2.
        encode_context_unsigned(w, 1, entry.time_to_live);
        encode_context_unsigned(w, 2, entry.remaining);
    }
}

int encode_text(bac_writer& w, const char* text)
{
    BACNET_CHARACTER_STRING s{};
    (void)characterstring_init_ansi(&s, text);
    return encode_application_character_string(w, &s);
}

// BACnetDateTime under a context tag; 0 (never) is the unspecified date and time.
void encode_date_time(bac_writer& w, std::uint8_t tag, std::int64_t unix_seconds)
{
    // 255 in every field is the unspecified date and time, used for 0 and when no local time can
    // be had.
    BACNET_DATE date{255, 255, 255, 255};
    BACNET_TIME time{255, 255, 255, 255};
    const std::tm* t = unix_seconds ? bsp_localtime(unix_seconds) : nullptr;
    if (t) {
        // tm counts years from 1900, months from 0 and Sunday as 0. The BACnet date wants the full
        // year, months from 1 and Sunday as 7.
        date = BACNET_DATE{static_cast<std::uint16_t>(t->tm_year + 1900), static_cast<std::uint8_t>(t->tm_mon + 1),
                           static_cast<std::uint8_t>(t->tm_mday),
                           static_cast<std::uint8_t>(t->tm_wday == 0 ? 7 : t->tm_wday)};
        time = BACNET_TIME{static_cast<std::uint8_t>(t->tm_hour), static_cast<std::uint8_t>(t->tm_min),
                           static_cast<std::uint8_t>(t->tm_sec), 0};
    }
    encode_opening_tag(w, tag);
    encode_application_date(w, &date);
    encode_application_time(w, &time);
    encode_closing_tag(w, tag);
}

void encode_context_octets(bac_writer& w, std::uint8_t tag, const std::uint8_t* bytes, std::size_t length)
{
    BACNET_OCTET_STRING octets{};
    (void)octetstring_init(&octets, bytes, length);
    encode_context_octet_string(w, tag, &octets);
}

void encode_context_text(bac_writer& w, std::uint8_t tag, const char* text)
{
    BACNET_CHARACTER_STRING s{};
    (void)characterstring_init_ansi(&s, text);
    encode_context_character_string(w, tag, &s);
}

// The peer's BACnetHostNPort: its IP address, or none when unknown.
void encode_peer_address(bac_writer& w, std::uint8_t tag, const BSC_PEER_RECORD& r)
{
    encode_opening_tag(w, tag);
    encode_opening_tag(w, 0);
    // A record without a host address encodes the none choice (a context 0 null) in place of the
    // octets.
    if (r.host_len) encode_context_octets(w, 1, r.host, r.host_len);
    else encode_context_null(w, 0);
    encode_closing_tag(w, 0);
    encode_context_unsigned(w, 1, r.port);
    encode_closing_tag(w, tag);
}

// The optional error and error-details that end each SC status record.
void encode_record_error(bac_writer& w, std::uint8_t tag, const BSC_PEER_RECORD& r)
{
    // With no error code both parts are left out. The details text is written only when it is not
    // empty, one tag above the error.
    if (!r.error_code) return;
    encode_opening_tag(w, tag);
    encode_application_enumerated(w, ERROR_CLASS_COMMUNICATION);
    encode_application_enumerated(w, r.error_code);
    encode_closing_tag(w, tag);
    if (r.details[0]) encode_context_text(w, static_cast<std::uint8_t>(tag + 1), r.details);
}

// BACnetSCHubConnection.
int encode_hub_connection(bac_writer& w, const BSC_PEER_RECORD& r)
{
    // Tags 0 to 3 hold the state, connect time, disconnect time and error. The writer's length
    // before and after gives the bytes written.
    const std::size_t start = w.length();
    encode_context_enumerated(w, 0, r.state);
    encode_date_time(w, 1, r.connected_at);
    encode_date_time(w, 2, r.disconnected_at);
    encode_record_error(w, 3, r);
    return static_cast<int>(w.length() - start);
}

// The SC status lists: BACnetSCHubFunctionConnection, BACnetSCDirectConnection
// (the same with the URI first, the tags one up) and BACnetSCFailedConnectionRequest.
int encode_peer_list(bac_writer& w, const BSC_PEER_RECORD* list, unsigned n, int property)
{
    const std::size_t start = w.length();
    for (unsigned i = 0; i < n; ++i) {
        const BSC_PEER_RECORD& r = list[i];
        // A failed request carries its time and the peer address, then the VMAC and UUID when the
        // peer was identified, then the error at tag 4.
        if (property == PROP_SC_FAILED_CONNECTION_REQUESTS) {
            encode_date_time(w, 0, r.disconnected_at);
            encode_peer_address(w, 1, r);
            if (r.has_peer) {
                encode_context_octets(w, 2, r.vmac, sizeof r.vmac);
                encode_context_octets(w, 3, r.uuid, sizeof r.uuid);
            }
            encode_record_error(w, 4, r);
            continue;
        }
        // tag counts up as fields are written. A hub-function record puts the state at 0 and the
        // error at 6; a direct-connect record has the URI at 0, which moves every later tag up by
        // one.
        std::uint8_t tag = 0;
        if (property == PROP_SC_DIRECT_CONNECT_CONNECTION_STATUS) encode_context_text(w, tag++, r.uri);
        encode_context_enumerated(w, tag++, r.state);
        encode_date_time(w, tag++, r.connected_at);
        encode_date_time(w, tag++, r.disconnected_at);
        encode_peer_address(w, tag++, r);
        encode_context_octets(w, tag++, r.vmac, sizeof r.vmac);
        encode_context_octets(w, tag++, r.uuid, sizeof r.uuid);
        encode_record_error(w, tag, r);
    }
    return static_cast<int>(w.length() - start);
}

// Space-separated URIs as a BACnetARRAY of CharacterString.
int encode_uri_array(BACNET_READ_PROPERTY_DATA* data, bac_writer& w, std::string_view uris)
{
    std::array<std::string_view, 8> list{};
    unsigned n = 0;
    // At most eight URIs are kept and any beyond that are dropped. Empty pieces from repeated
    // spaces are skipped: "a  b" gives "a" and "b".
    while (!uris.empty() && n < list.size()) {
        const std::size_t end = uris.find(' ');
        if (end != 0)
            list[n++] = uris.substr(0, end);
        uris = end == std::string_view::npos ? std::string_view{} : uris.substr(end + 1);
    }
    // Each view is copied into a std::string because encode_text takes a terminated C string.
    return bacnet_array_encode(data, w, n, n, [&](bac_writer& to, unsigned i) {
        const std::string text(list[i]);
        return encode_text(to, text.c_str());
    });
}

// The SC port's own properties; OBJECT_ERROR for one it does not have.
int encode_sc_property(BACNET_READ_PROPERTY_DATA* data, bac_writer& w)
{
    // The configuration is read once per request. The hub binding, the direct-connect URIs and the
    // direct-connect binding read as empty while their function is off.
    const BSC_CONFIGURATION conf = conf_getScConf();
    switch (data->object_property) {
    case PROP_MAX_BVLC_LENGTH_ACCEPTED: return encode_application_unsigned(w, BSC_MAX_BVLC_LEN);
    case PROP_MAX_NPDU_LENGTH_ACCEPTED: return encode_application_unsigned(w, BSC_MAX_NPDU_LEN);
    case PROP_SC_PRIMARY_HUB_URI: return encode_text(w, conf.primary_hub_uri);
    case PROP_SC_FAILOVER_HUB_URI: return encode_text(w, conf.failover_hub_uri);
    case PROP_SC_MINIMUM_RECONNECT_TIME: return encode_application_unsigned(w, conf.minimum_reconnect_s);
    case PROP_SC_MAXIMUM_RECONNECT_TIME: return encode_application_unsigned(w, conf.maximum_reconnect_s);
    case PROP_SC_CONNECT_WAIT_TIMEOUT: return encode_application_unsigned(w, conf.connect_wait_s);
    case PROP_SC_DISCONNECT_WAIT_TIMEOUT: return encode_application_unsigned(w, conf.disconnect_wait_s);
    case PROP_SC_HEARTBEAT_TIMEOUT: return encode_application_unsigned(w, conf.heartbeat_timeout_s);
    case PROP_SC_HUB_CONNECTOR_STATE: {
        // no-hub-connection, connected-to-primary, connected-to-failover: the link's own numbers.
        BSC_LINK_STATUS status{};
        bsc_link_status(&status);
        return encode_application_enumerated(w, status.hub);
    }
    case PROP_SC_HUB_FUNCTION_ENABLE: return encode_application_boolean(w, conf.hub_function_enable);
    case PROP_SC_HUB_FUNCTION_BINDING: return encode_text(w, conf.hub_function_enable ? conf.hub_function_bind : "");
    // One setting switches both: a node that accepts direct connections also makes them.
    case PROP_SC_DIRECT_CONNECT_INITIATE_ENABLE:
    case PROP_SC_DIRECT_CONNECT_ACCEPT_ENABLE: return encode_application_boolean(w, conf.direct_connect_enable);
    case PROP_SC_DIRECT_CONNECT_ACCEPT_URIS:
        return encode_uri_array(data, w, conf.direct_connect_enable ? conf.direct_connect_uris : "");
    case PROP_SC_DIRECT_CONNECT_BINDING:
        return encode_text(w, conf.direct_connect_enable ? conf.direct_connect_bind : "");
    // The certificates as File objects (objects/sc_files).
    case PROP_OPERATIONAL_CERTIFICATE_FILE:
        return encode_application_object_id(w, OBJECT_FILE, SC_FILE_OPERATIONAL_INSTANCE);
    case PROP_CERTIFICATE_SIGNING_REQUEST_FILE: return encode_application_object_id(w, OBJECT_FILE, SC_FILE_CSR_INSTANCE);
    case PROP_ISSUER_CERTIFICATE_FILES: {
        const unsigned n = SC_File_Issuer_Count();
        return bacnet_array_encode(data, w, n, n, [](bac_writer& to, unsigned i) {
            return encode_application_object_id(to, OBJECT_FILE, SC_FILE_ISSUER_FIRST_INSTANCE + i);
        });
    }
    default: break;
    }
    // The connection records, read under the link's status lock.
    BSC_LINK_CONNECTIONS& records = state.records;
    // Filled only when the first switch did not answer, into the module's buffer rather than the
    // stack.
    bsc_link_connections(&records);
    switch (data->object_property) {
    case PROP_SC_PRIMARY_HUB_CONNECTION_STATUS: return encode_hub_connection(w, records.primary);
    case PROP_SC_FAILOVER_HUB_CONNECTION_STATUS: return encode_hub_connection(w, records.failover);
    case PROP_SC_HUB_FUNCTION_CONNECTION_STATUS:
        return encode_peer_list(w, records.node, records.nodes, data->object_property);
    case PROP_SC_DIRECT_CONNECT_CONNECTION_STATUS:
        return encode_peer_list(w, records.direct_peer, records.direct, data->object_property);
    case PROP_SC_FAILED_CONNECTION_REQUESTS:
        return encode_peer_list(w, records.failed_request, records.failed, data->object_property);
    default: return OBJECT_ERROR;
    }
}

int encode_property_list(BACNET_READ_PROPERTY_DATA* data, bac_writer& w, const PortKind& kind)
{
    // Object_Name, _Type, _Identifier and Property_List itself are not listed.
    std::array<int, std::size(kRequired) + std::size(kScOptional)> list{};
    // The array is sized for the required list plus the longest optional one, the SC list,
    // terminators included, so every kind fits.
    unsigned n = 0;
    for (const int* part : {kRequired, kind.optional})
        for (const int* p = part; *p != -1; ++p)
            if (*p != PROP_OBJECT_IDENTIFIER && *p != PROP_OBJECT_NAME && *p != PROP_OBJECT_TYPE &&
                *p != PROP_PROPERTY_LIST)
                list[n++] = *p;
    return bacnet_array_encode(data, w, n, n, [&](bac_writer& to, unsigned i) {
        return encode_application_enumerated(to, static_cast<std::uint32_t>(list[i]));
    });
}

int encode_property(BACNET_READ_PROPERTY_DATA* data, const LINK_PORT& row, bac_writer& w)
{
    // row comes from port_row, so its kind exists.
    const PortKind& kind = *kind_of(row);
    const bool mstp = is_mstp(row);
    switch (data->object_property) {
    case PROP_OBJECT_IDENTIFIER: return encode_application_object_id(w, OBJECT_NETWORK_PORT, row.port);
    case PROP_OBJECT_NAME: {
        BACNET_CHARACTER_STRING name{};
        (void)Network_Port_Object_Name(row.port, &name);
        return encode_application_character_string(w, &name);
    }
    case PROP_OBJECT_TYPE: return encode_application_enumerated(w, OBJECT_NETWORK_PORT);
    case PROP_STATUS_FLAGS: {
        BACNET_BIT_STRING flags{};
        bitstring_init(&flags);
        // Every status flag from in-alarm to out-of-service is false.
        for (std::uint8_t bit = STATUS_FLAG_IN_ALARM; bit <= STATUS_FLAG_OUT_OF_SERVICE; ++bit)
            bitstring_set_bit(&flags, bit, false);
        return encode_application_bitstring(w, &flags);
    }
    case PROP_RELIABILITY: return encode_application_enumerated(w, RELIABILITY_NO_FAULT_DETECTED);
    case PROP_OUT_OF_SERVICE: return encode_application_boolean(w, false);
    case PROP_NETWORK_TYPE: return encode_application_enumerated(w, kind.network_type);
    case PROP_PROTOCOL_LEVEL: return encode_application_enumerated(w, PROTOCOL_LEVEL_BACNET_APPLICATION);
    case PROP_NETWORK_NUMBER: return encode_application_unsigned(w, network_number(row));
    case PROP_NETWORK_NUMBER_QUALITY:
        // A network number of 0, whether written or live, reads as quality unknown.
        return encode_application_enumerated(w, network_number(row) != 0 ? PORT_QUALITY_CONFIGURED
                                                                          : PORT_QUALITY_UNKNOWN);
    // True while any value written to this port waits for activation.
    case PROP_CHANGES_PENDING: return encode_application_boolean(w, state.pending[row.port].any());
    case PROP_MAX_APDU_LENGTH_ACCEPTED: return encode_application_unsigned(w, kind.max_apdu);
    case PROP_PROPERTY_LIST: return encode_property_list(data, w, kind);
    case PROP_MAC_ADDRESS: {
        // SC uses the link's own address, MS/TP a one-octet MAC with the pending value first, and
        // B/IP six octets of address and port.
        if (is_sc(row)) {
            BACNET_ADDRESS me{};
            bsc_link_get_my_address(&me);
            return encode_octets(w, me.mac, me.mac_len);
        }
        if (mstp) {
            const std::uint8_t mac = mstp_mac(row);
            return encode_octets(w, &mac, 1);
        }
        std::uint8_t mac[6];
        bip_encode_mac(mac, bip_get_addr(), bip_get_port());
        return encode_octets(w, mac, sizeof mac);
    }
    default: break;
    }
    // Properties shared by all kinds are answered above; the rest go by medium, and any property
    // unanswered there returns OBJECT_ERROR.
    if (is_sc(row))
        return encode_sc_property(data, w);
    if (mstp) {
        const Pending& p = state.pending[row.port];
        switch (data->object_property) {
        case PROP_LINK_SPEED:
            // Link speed is the baud rate as a REAL, with the pending rate first.
            return encode_application_real(w, static_cast<float>(p.baud ? *p.baud : dGetGeneralData().baudrate));
        case PROP_MAX_MASTER: return encode_application_unsigned(w, mstp_max_master(row));
        case PROP_MAX_INFO_FRAMES:
            return encode_application_unsigned(w, p.max_info_frames ? *p.max_info_frames
                                                                    : dGetGeneralData().max_info_frames);
        default: return OBJECT_ERROR;
        }
    }
    switch (data->object_property) {
    case PROP_BACNET_IP_MODE: return encode_application_enumerated(w, BACNET_IP_MODE_BBMD);
    case PROP_IP_ADDRESS: return encode_ipv4(w, bip_get_addr());
    case PROP_BACNET_IP_UDP_PORT: return encode_application_unsigned(w, ntohs(bip_get_port()));
    case PROP_IP_SUBNET_MASK: return encode_ipv4(w, bip_get_netmask());
    case PROP_IP_DEFAULT_GATEWAY: return encode_ipv4(w, bip_get_gateway());
    // No DNS server is used: an empty array.
    case PROP_IP_DNS_SERVER:
        return bacnet_array_encode(data, w, 0, 0, [](bac_writer&, unsigned) { return 0; });
    case PROP_BBMD_ACCEPT_FD_REGISTRATIONS: return encode_application_boolean(w, true);
    // The writer starts empty in Network_Port_Read_Property, so its length is the size of the
    // table. The BDT shows a pending table in place of the live one.
    case PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE: encode_bdt(w, state.pending[row.port]); return static_cast<int>(w.length());
    case PROP_BBMD_FOREIGN_DEVICE_TABLE: encode_fdt(w); return static_cast<int>(w.length());
    default: return OBJECT_ERROR;
    }
}

// A property is known when it is required or in this kind's optional list, so an MS/TP port
// rejects the IP and SC properties.
bool known(const LINK_PORT& row, int property)
{
    return property_list_member(kRequired, property) || property_list_member(kind_of(row)->optional, property);
}

// The only properties that take an array index.
bool is_array(int property)
{
    return property == PROP_PROPERTY_LIST || property == PROP_IP_DNS_SERVER ||
           property == PROP_SC_DIRECT_CONNECT_ACCEPT_URIS || property == PROP_ISSUER_CERTIFICATE_FILES;
}

// One BACnetBDTEntry: {[0] {[0] {[1] IPv4 address} [1] UDP port} [1] mask};
// its length, 0 when well formed but not an IPv4 peer (a host by name, a
// port past 65535), -1 when malformed.
int decode_bdt_entry(const std::uint8_t* apdu, std::uint32_t length, BBMD_TABLE_ENTRY* entry)
{
    // pos is the read position in apdu. ipv4 turns false when a part is well formed but not an
    // IPv4 value, which makes the result 0 rather than -1.
    std::uint32_t pos = 0;
    bool ipv4 = true;
    // Matches a one-octet opening or closing tag of the given number and steps past it.
    const auto tag = [&](bool opening, std::uint8_t number) {
        const bool ok = opening ? decode_is_opening_tag_number(apdu + pos, length - pos, number)
                                : decode_is_closing_tag_number(apdu + pos, length - pos, number);
        pos += ok ? 1 : 0;
        return ok;
    };
    const auto octets = [&](std::uint8_t number, in_addr* out) {
        BACNET_OCTET_STRING text{};
        const int len = decode_context_octet_string(apdu + pos, length - pos, number, &text);
        if (len <= 0)
            return false;
        pos += static_cast<std::uint32_t>(len);
        // Only four-octet strings are copied; any other length is well formed but marks the entry
        // as not IPv4.
        if (text.length == 4)
            std::memcpy(&out->s_addr, text.value, 4);
        else
            ipv4 = false;
        return true;
    };
    std::uint32_t port = 0;
    // Opens the host-n-port and its host, both with tag 0.
    if (!tag(true, 0) || !tag(true, 0))
        return -1;
    // A host by name (or none) is well formed, but this BBMD forwards to addresses only.
    BACNET_TAG host{};
    const int header = bacnet_tag_decode_checked(apdu + pos, length - pos, &host);
    // The host must be a primitive context tag from 0 to 2; anything else, including a constructed
    // one, is malformed.
    if (header <= 0 || !host.context || host.opening || host.closing || host.number > 2)
        return -1;
    if (host.number == 1) {
        if (!octets(1, &entry->dest_address))
            return -1;
    } else {
        // Host choices 0 and 2 are stepped over by header and value length, and they mark the
        // entry as not IPv4.
        pos += static_cast<std::uint32_t>(header) + host.len_value_type;
        ipv4 = false;
    }
    if (!tag(false, 0))
        return -1;
    const int len = decode_context_unsigned(apdu + pos, length - pos, 1, &port);
    if (len <= 0)
        return -1;
    // A port past 65535 decodes but cannot be stored, so it marks the entry as not IPv4.
    ipv4 = ipv4 && port <= 0xFFFF;
    pos += static_cast<std::uint32_t>(len);
    if (!tag(false, 0) || !octets(1, &entry->broadcast_mask))
        return -1;
    // Stored in network order, as encode_bdt expects.
    entry->dest_port = htons(static_cast<std::uint16_t>(port));
    return ipv4 ? static_cast<int>(pos) : 0;
}

// The written list of BDT entries, checked whole before it is filed.
bool write_bdt(BACNET_WRITE_PROPERTY_DATA* data, Pending& p)
{
    std::vector<BBMD_TABLE_ENTRY> table;
    const auto* apdu = data->application_data;
    // The length is clamped to 0..WRITE_PROPERTY_VALUE_BYTES, so a negative length reads as an
    // empty list.
    const auto length = static_cast<std::uint32_t>(std::clamp(data->application_data_len, 0, WRITE_PROPERTY_VALUE_BYTES));
    // Every entry is checked before anything is filed, so a bad entry anywhere leaves the earlier
    // pending table as it was. An empty value files an empty table.
    for (std::uint32_t pos = 0; pos < length;) {
        BBMD_TABLE_ENTRY entry{};
        const int len = decode_bdt_entry(apdu + pos, length - pos, &entry);
        if (len < 0) {
            request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
            return false;
        }
        if (len == 0) {
            request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            return false;
        }
        // More than MAX_BBMD_ENTRIES entries is a resources error, checked before each append.
        if (table.size() == MAX_BBMD_ENTRIES) {
            request_set_error(data, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
            return false;
        }
        table.push_back(entry);
        pos += static_cast<std::uint32_t>(len);
    }
    p.bdt = std::move(table);
    return true;
}

// Checks one written value and files it as pending; false with the error set.
bool write_pending(BACNET_WRITE_PROPERTY_DATA* data, const LINK_PORT& row, const BACNET_APPLICATION_DATA_VALUE& value)
{
    Pending& p = state.pending[row.port];
    const bool mstp = is_mstp(row);
    // want and range set the error on data and return false, so each case below returns at its
    // first failed check.
    const auto want = [&](std::uint8_t tag) {
        if (value.tag == tag)
            return true;
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        return false;
    };
    const auto range = [&](bool ok) {
        if (!ok)
            request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        return ok;
    };
    if (is_sc(row)) {
        // sc_conf is the one place the SC port is configured.
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return false;
    }
    switch (data->object_property) {
    case PROP_NETWORK_NUMBER:
        // The range is 0 to 65534, so 65535 is out of range.
        if (!want(BACNET_APPLICATION_TAG_UNSIGNED_INT) || !range(value.type.Unsigned_Int <= kNetworkNumberMax))
            return false;
        p.network = static_cast<std::uint16_t>(value.type.Unsigned_Int);
        return true;
    case PROP_MAC_ADDRESS:
        // An MS/TP-only property on another kind breaks out to write access denied, as does every
        // property not handled here.
        if (!mstp)
            break;
        // One octet, accepted by Check_MSTPMACAddress and not above Max_Master (the pending one if
        // written). With Max_Master 20, MAC 25 fails until Max_Master is raised first.
        if (!want(BACNET_APPLICATION_TAG_OCTET_STRING) ||
            !range(value.type.Octet_String.length == 1 && Check_MSTPMACAddress(value.type.Octet_String.value[0]) &&
                   value.type.Octet_String.value[0] <= mstp_max_master(row)))
            return false;
        p.mac = value.type.Octet_String.value[0];
        return true;
    case PROP_MAX_MASTER:
        if (!mstp)
            break;
        // At most 127 and not below the MAC (the pending one if written). With MAC 10, Max_Master
        // 5 fails; writing MAC 3 first lets it through.
        if (!want(BACNET_APPLICATION_TAG_UNSIGNED_INT) ||
            !range(value.type.Unsigned_Int <= 127 && value.type.Unsigned_Int >= mstp_mac(row)))
            return false;
        p.max_master = static_cast<std::uint8_t>(value.type.Unsigned_Int);
        return true;
    case PROP_MAX_INFO_FRAMES:
        if (!mstp)
            break;
        // The 255 bound stops the cast to a byte from cutting the value before Check_MaxInfoFrames
        // sees it.
        if (!want(BACNET_APPLICATION_TAG_UNSIGNED_INT) ||
            !range(value.type.Unsigned_Int <= 255 &&
                   Check_MaxInfoFrames(static_cast<std::uint8_t>(value.type.Unsigned_Int))))
            return false;
        p.max_info_frames = static_cast<std::uint8_t>(value.type.Unsigned_Int);
        return true;
    case PROP_LINK_SPEED: {
        if (!mstp)
            break;
        if (!want(BACNET_APPLICATION_TAG_REAL))
            return false;
        const float speed = value.type.Real;
        // The REAL must be a finite whole number in 0..4e9 before it is cast: 38400.0 can pass,
        // while 38400.5 or a NaN is out of range.
        const bool whole = std::isfinite(speed) && speed >= 0 && speed <= 4.0e9f && std::floor(speed) == speed;
        if (!range(whole && Check_MSTPBaudrate(static_cast<std::uint64_t>(speed))))
            return false;
        p.baud = static_cast<std::uint32_t>(speed);
        return true;
    }
    default: break;
    }
    request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    return false;
}

bool activate(const LINK_PORT& row, Pending& p)
{
    bool ok = true;
    if (p.network) {
        // The network number goes to the MS/TP or the IP field of the general data, by the port's
        // kind; a return of 1 counts as success.
        const auto field = is_mstp(row) ? &_GEN_DEFS::mstp_net : &_GEN_DEFS::ip_net;
        // Each setter runs before && ok, so one failure does not stop the later setters.
        ok = dSetGeneralDataField(field, *p.network, ParamsSave::undo) == 1 && ok;
    }
    // The MAC first: its setter raises Max_Master to it, and a lower Max_Master
    // is refused while the old, higher MAC stands.
    if (p.mac)
        ok = dlmstp_set_mac_address(*p.mac) && ok;
    if (p.max_master)
        ok = dlmstp_set_max_master(*p.max_master) && ok;
    if (p.max_info_frames)
        ok = dlmstp_set_max_info_frames(*p.max_info_frames) && ok;
    if (p.baud)
        ok = dlmstp_set_baud_rate(*p.baud) && ok;
    if (p.bdt)
        ok = bvlc_write_bdt_local(p.bdt->data(), static_cast<unsigned>(p.bdt->size())) && ok;
    // The pending values are dropped whatever the setters returned, so a failed value must be
    // written again.
    p = Pending{};
    return ok;
}

} // namespace

unsigned Network_Port_Count()
{
    // The visit never stops the walk, so every port is counted; the count is 0 while the extension
    // is off.
    unsigned count = 0;
    (void)each_port([&](const LINK_PORT&) {
        ++count;
        return false;
    });
    return count;
}

std::uint32_t Network_Port_Index_To_Instance(unsigned index)
{
    std::uint32_t instance = 0;
    (void)each_port([&](const LINK_PORT& row) {
        // Counts down to the index-th port in table order. Past the count, or with the extension
        // off, instance stays 0.
        if (index-- != 0)
            return false;
        instance = row.port;
        return true;
    });
    return instance;
}

bool Network_Port_Valid_Instance(std::uint32_t instance) { return port_row(instance) != nullptr; }

bool Network_Port_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    const LINK_PORT* row = port_row(instance);
    if (row == nullptr || name == nullptr)
        return false;
    char text[64];
    // The name is "port " followed by the row's name, cut to fit 63 characters.
    std::snprintf(text, sizeof text, "port %s", row->name);
    return characterstring_init_ansi(name, text);
}

void Network_Port_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                 const int** proprietary)
{
    const LINK_PORT* row = port_row(instance);
    if (required)
        *required = kRequired;
    // An unknown instance gets the empty optional list; the required list is the same for every
    // port.
    if (optional)
        *optional = row != nullptr ? kind_of(*row)->optional : kNone;
    if (proprietary)
        *proprietary = kNone;
}

int Network_Port_Read_Property(BACNET_READ_PROPERTY_DATA* data)
{
    // A call without a buffer returns 0 with no error set.
    if (data == nullptr || data->application_data == nullptr || data->application_data_len <= 0)
        return 0;
    const LINK_PORT* row = port_row(data->object_instance);
    if (row == nullptr) {
        request_set_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        return OBJECT_ERROR;
    }
    if (!known(*row, data->object_property)) {
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        return OBJECT_ERROR;
    }
    // The order of checks decides which error is reported: unknown object first, then unknown
    // property, then a non-array index.
    if (data->array_index != BACNET_ARRAY_ALL && !is_array(data->object_property)) {
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        return OBJECT_ERROR;
    }
    // The writer is bounded by the request buffer. An overflow is reported as an abort rather than
    // as a short value.
    bac_writer w(std::span<std::uint8_t>(data->application_data, static_cast<std::size_t>(data->application_data_len)));
    const int len = encode_property(data, *row, w);
    if (len < 0)
        return len;
    if (w.overflow()) {
        request_set_error(data, ERROR_CLASS_SERVICES, ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED);
        return OBJECT_ABORT;
    }
    return static_cast<int>(w.length());
}

bool Network_Port_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (data == nullptr)
        return false;
    const LINK_PORT* row = port_row(data->object_instance);
    if (row == nullptr) {
        request_set_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        return false;
    }
    if (!known(*row, data->object_property)) {
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        return false;
    }
    // Writes take no array index: an array property is write-denied, and any other property is
    // reported as not an array.
    if (data->array_index != BACNET_ARRAY_ALL) {
        request_set_error(data, ERROR_CLASS_PROPERTY,
                  is_array(data->object_property) ? ERROR_CODE_WRITE_ACCESS_DENIED
                                                  : ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        return false;
    }
    // A list of constructed entries, not one application value.
    if (data->object_property == PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE)
        return write_bdt(data, state.pending[row->port]);
    BACNET_APPLICATION_DATA_VALUE value{};
    if (!WPDecodeValue(data, &value, ERROR_CODE_INVALID_DATA_TYPE, true))
        return false;
    return write_pending(data, *row, value);
}

// Scans every slot rather than the link rows, so any pending value counts.
bool Network_Port_Changes_Pending()
{
    for (const auto& p : state.pending)
        if (p.any())
            return true;
    return false;
}

bool Network_Port_Activate_Changes()
{
    bool ok = true;
    // Walks every link row and activates each row with pending values. Every such row is tried,
    // even after an earlier one failed.
    for (const auto& row : link_ports()) {
        Pending& p = state.pending[row.port];
        if (p.any())
            ok = activate(row, p) && ok;
    }
    return ok;
}

// Drops every pending value and the SC record buffer.
void Network_Port_Reset() { state = NetworkPortState{}; }
