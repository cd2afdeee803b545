/*
 * Holds the broadcast distribution table in a fixed array behind one mutex. Each accessor takes
 * the lock for its whole update, so the UDP thread and the configuration code never see a
 * half-written table. Entries go into the first free slot after a duplicate check. They are read
 * back as a full copy plus the count of leading valid entries, and restored from a file of
 * fixed-size records.
 */
#include "comm/bvlc.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "comm/bip.h"

namespace {

// Guards BDT and FDT: the UDP thread and the configuration code use them.
std::mutex table_mutex;
std::array<BBMD_TABLE_ENTRY, MAX_BBMD_ENTRIES> BBMD_Table{};

// Peers match on address, port and mask together: the same address and port with another mask
// counts as a different entry.
bool same_peer(const BBMD_TABLE_ENTRY& a, const BBMD_TABLE_ENTRY& b) {
    return a.dest_address.s_addr == b.dest_address.s_addr && a.dest_port == b.dest_port &&
           a.broadcast_mask.s_addr == b.broadcast_mask.s_addr;
}

// Counts only the run of valid entries from slot 0; an invalid slot ends the count even when later
// slots are valid.
int leading_valid(const std::array<BBMD_TABLE_ENTRY, MAX_BBMD_ENTRIES>& table) {
    int count = 0;
    while (count < MAX_BBMD_ENTRIES && table[count].valid) ++count;
    return count;
}

// Stored record: valid, keep, 0, 0, address[4], port[2], 0, 0, mask[4]; network order as kept.
[[maybe_unused]] void encode_bdt_record(const BBMD_TABLE_ENTRY& e, uint8_t* out) {
    std::memset(out, 0, BVLC_BDT_RECORD_SIZE);
    out[0] = e.valid ? 1 : 0;
    out[1] = e.keep_present ? 1 : 0;
    std::memcpy(out + 4, &e.dest_address.s_addr, 4);
    std::memcpy(out + 8, &e.dest_port, 2);
    std::memcpy(out + 12, &e.broadcast_mask.s_addr, 4);
}

// Mirror of encode_bdt_record: bytes 2-3 and 10-11 of the record are not read.
BBMD_TABLE_ENTRY decode_bdt_record(const uint8_t* in) {
    BBMD_TABLE_ENTRY e{};
    e.valid = in[0] != 0;
    e.keep_present = in[1] != 0;
    std::memcpy(&e.dest_address.s_addr, in + 4, 4);
    std::memcpy(&e.dest_port, in + 8, 2);
    std::memcpy(&e.broadcast_mask.s_addr, in + 12, 4);
    return e;
}

}  // namespace

int bvlc_get_bdt_local(BBMD_TABLE_ENTRY* table) {
    std::lock_guard lock(table_mutex);
    // The whole array is copied, invalid slots too, so table must have room for MAX_BBMD_ENTRIES
    // entries.
    if (table != nullptr) std::copy(BBMD_Table.begin(), BBMD_Table.end(), table);
    return leading_valid(BBMD_Table);
}

bool bvlc_add_bdt_entry_local(const BBMD_TABLE_ENTRY* entry) {
    if (entry == nullptr) return false;
    std::lock_guard lock(table_mutex);
    // The duplicate check runs first, so a peer already present is refused even when a free slot
    // exists.
    for (const auto& e : BBMD_Table)
        if (e.valid && same_peer(e, *entry)) return false;
    for (auto& e : BBMD_Table) {
        if (!e.valid) {
            e = *entry;
            // valid is forced on whatever the caller passed in entry.
            e.valid = true;
            return true;
        }
    }
    return false;
}

bool bvlc_bdt_restore_local() {
    std::array<uint8_t, MAX_BBMD_ENTRIES * BVLC_BDT_RECORD_SIZE> raw{};
    FILE* f = std::fopen(BVLC_BDT_FILE, "rb");
    if (f == nullptr) return false;
    // The file is read before the lock is taken, so no I/O runs under the mutex.
    const size_t records = std::fread(raw.data(), BVLC_BDT_RECORD_SIZE, MAX_BBMD_ENTRIES, f);
    std::fclose(f);
    // A file with fewer than MAX_BBMD_ENTRIES complete records leaves the table as it was.
    if (records != MAX_BBMD_ENTRIES) return false;
    std::lock_guard lock(table_mutex);
    for (int i = 0; i < MAX_BBMD_ENTRIES; ++i) BBMD_Table[i] = decode_bdt_record(&raw[i * BVLC_BDT_RECORD_SIZE]);
    return true;
}

bool bvlc_bdt_save_local() { return false; }

void bvlc_set_global_address_for_nat(const struct in_addr*) {}

bool bvlc_isMyRoutedAddress(const BACNET_ADDRESS* addr) {
    // Only a six-byte adr can match: it is compared with the MAC built from the current local
    // address and port.
    if (addr == nullptr || addr->len != 6) return false;
    uint8_t mine[6];
    bip_encode_mac(mine, bip_get_addr(), bip_get_port());
    return std::memcmp(addr->adr, mine, 6) == 0;
}

void bvlc_init_tables() {
    std::lock_guard lock(table_mutex);
    // Each slot gets a value-initialised entry, whose valid is false.
    BBMD_Table.fill(BBMD_TABLE_ENTRY{});
}

uint16_t bvlc_receive(BACNET_ADDRESS*, uint8_t*, uint16_t, unsigned) { return 0; }
int bvlc_send_pdu(BACNET_ADDRESS*, BACNET_NPDU_DATA*, uint8_t*, unsigned) { return -1; }
int bvlc_send_pdu_nat(BACNET_ADDRESS*, BACNET_NPDU_DATA*, uint8_t*, unsigned) { return -1; }
