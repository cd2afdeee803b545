#pragma once

// BACnet Virtual Link Control over UDP, acting as BBMD: broadcast distribution
// table (BDT), foreign-device table (FDT) and NAT forwarding.

#include <netinet/in.h>

#include <cstdint>

#include "net/bacnet_address.h"
#include "platform/limits.h"

constexpr int MAX_BBMD_ENTRIES = LIMIT_BDT_ENTRIES;
constexpr int MAX_FD_ENTRIES = LIMIT_FDT_ENTRIES;
constexpr const char* BVLC_BDT_FILE = "BACnet_BDT_table";
constexpr int BVLC_BDT_RECORD_SIZE = 16;                 // one stored table entry
constexpr uint16_t BVLC_FD_GRACE_SECONDS = 30;           // FDT entries live TTL + 30 s

struct BBMD_TABLE_ENTRY {
    bool valid;
    bool keep_present;              // comes from the configuration
    struct in_addr dest_address;    // network order
    uint16_t dest_port;             // network order
    struct in_addr broadcast_mask;  // 255.255.255.255: Forwarded-NPDUs by unicast
};

// BVLC function codes.
enum BACNET_BVLC_FUNCTION : uint8_t {
    BVLC_RESULT = 0,
    BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE = 1,
    BVLC_READ_BROADCAST_DIST_TABLE = 2,
    BVLC_READ_BROADCAST_DIST_TABLE_ACK = 3,
    BVLC_FORWARDED_NPDU = 4,
    BVLC_REGISTER_FOREIGN_DEVICE = 5,
    BVLC_READ_FOREIGN_DEVICE_TABLE = 6,
    BVLC_READ_FOREIGN_DEVICE_TABLE_ACK = 7,
    BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY = 8,
    BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK = 9,
    BVLC_ORIGINAL_UNICAST_NPDU = 10,
    BVLC_ORIGINAL_BROADCAST_NPDU = 11
};

// BVLC-Result codes.
enum BACNET_BVLC_RESULT : uint16_t {
    BVLC_RESULT_SUCCESSFUL_COMPLETION = 0x0000,
    BVLC_RESULT_WRITE_BROADCAST_DISTRIBUTION_TABLE_NAK = 0x0010,
    BVLC_RESULT_READ_BROADCAST_DISTRIBUTION_TABLE_NAK = 0x0020,
    BVLC_RESULT_REGISTER_FOREIGN_DEVICE_NAK = 0x0030,
    BVLC_RESULT_READ_FOREIGN_DEVICE_TABLE_NAK = 0x0040,
    BVLC_RESULT_DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK = 0x0050,
    BVLC_RESULT_DISTRIBUTE_BROADCAST_TO_NETWORK_NAK = 0x0060
};

// One datagram as it arrived from sender (network order): runs the BBMD
// functions and leaves the NPDU for the network layer at datagram[0]; returns
// its length, 0 when nothing is for the network layer. src gets the sender (or
// the originating address of a Forwarded-NPDU). Malformed datagrams are counted
// (net/link_drops.h) and dropped. No socket is touched: replies go through the
// output function.
uint16_t bvlc_input(uint8_t* datagram, uint16_t length, const struct sockaddr_in* sender, BACNET_ADDRESS* src);

// Waits at most timeout ms for one datagram on the socket, then bvlc_input;
// the NPDU is left at npdu[0]. 0 when none.
uint16_t bvlc_receive(BACNET_ADDRESS* src, uint8_t* npdu, uint16_t max_npdu, unsigned timeout);

// Where the BVLC layer sends frames: bytes sent, 0 when the link is closed,
// negative on error. null restores the default, the socket (bip_send_datagram).
using bvlc_output_fn = int (*)(const uint8_t* frame, unsigned length, const struct sockaddr_in* to);
void bvlc_set_output(bvlc_output_fn output);

// Sends a PDU as Original-Unicast/-Broadcast-NPDU; byte count sent, -1 on error,
// 0 when the socket is closed.
[[nodiscard]] int bvlc_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned pdu_len);
// bvlc_send_pdu, then (NAT forwarding on) the same PDU to the NAT site; result of the first.
[[nodiscard]] int bvlc_send_pdu_nat(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned pdu_len);

// Broadcast distribution table, for the configuration code.
// Copies the 128 entries to table (room for MAX_BBMD_ENTRIES) and returns the
// number of leading valid entries.
[[nodiscard]] int bvlc_get_bdt_local(BBMD_TABLE_ENTRY* table);
// Foreign device as the management interface shows it.
struct BVLC_FDT_VIEW {
    struct in_addr address;   // network order
    uint16_t port;            // host order
    uint16_t time_to_live;    // seconds, as registered
    uint16_t remaining;       // seconds left, grace included
};
// Copies the registered foreign devices (room for MAX_FD_ENTRIES); their count.
[[nodiscard]] int bvlc_get_fdt_local(BVLC_FDT_VIEW* table);
// Adds entry as valid; false when the same address, port and mask exist or the table is full.
[[nodiscard]] bool bvlc_add_bdt_entry_local(const BBMD_TABLE_ENTRY* entry);
// Replaces the table by count entries (each made valid and kept), then saves
// the table file and configuration.json: the one path of Write-BDT and of the
// Network Port's written table. false, with the old table in force and on
// disk, when count is above MAX_BBMD_ENTRIES or a save fails.
[[nodiscard]] bool bvlc_write_bdt_local(const BBMD_TABLE_ENTRY* entries, unsigned count);
// Reads "BACnet_BDT_table"; only a complete file replaces the table. true when it did.
[[nodiscard]] bool bvlc_bdt_restore_local();
// Writes the table to "BACnet_BDT_table" (temp file + rename). true on success.
[[nodiscard]] bool bvlc_bdt_save_local();

// NAT: the public address of the device (network order); turns NAT handling on.
void bvlc_set_global_address_for_nat(const struct in_addr* addr);

// len 6 and adr equal to the own BACnet/IP address and port.
[[nodiscard]] bool bvlc_isMyRoutedAddress(const BACNET_ADDRESS* addr);

// Clears BDT, FDT and NAT state (process start and tests).
void bvlc_init_tables();

// The peers of configuration.json and this table, both ways (installed in the
// configuration with conf_set_bdt_sync). load: the table file restored and,
// unless it is newer than configuration.json, the valid peers added; peers
// that are not dotted IPv4 addresses are refused with a warning. All return 1.
[[nodiscard]] int bvlc_bdt_load_conf();
[[nodiscard]] int bbmd_to_table();
[[nodiscard]] int table_to_bbmd();
