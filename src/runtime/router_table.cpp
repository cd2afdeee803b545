/*
 * Keeps a fixed table of the routers reached over BACnet/IP. Each row holds an IPv4 address, a UDP
 * port, a list of network numbers ended by -1, and the stamp Router_Get gave with them.
 * Router_Table_Compile folds the network router's IP-side entries into the rows, and
 * Router_Table_Get hands out copies. table_mx guards every read and write of the rows.
 */
#include "runtime/router_table.h"

#include <array>
#include <cstring>
#include <mutex>

#include "net/link_port.h"
#include "net/router.h"
#include "platform/module_state.h"

namespace {

std::mutex table_mx;
std::array<_My_ROUTER_TABLE, ROUTER_TABLE_SIZE> Router_Table{};
KLX_MODULE_STATE(Router_Table, "runtime/router_table", Router_Table_Init);

void clear_entry(_My_ROUTER_TABLE& e)
{
    e = _My_ROUTER_TABLE{};
    // An empty list: add_network's scan stops at the first value below 1.
    e.nets[0] = -1;
}

// Adds `net` to a known router; false when the row is full.
bool add_network(_My_ROUTER_TABLE& e, int32_t net)
{
    int n = 0;
    while (n < ROUTER_TABLE_NETS && e.nets[n] >= 1) {
        if (e.nets[n] == net)
            return true;
        ++n;
    }
    // The new network needs its own slot and one after it for the -1 end, so the last slot is
    // never a network.
    if (n >= ROUTER_TABLE_NETS - 1)
        return false;
    // E.g. nets {5, 7, -1} and net 9: the scan stops at n = 2, giving {5, 7, 9, -1}.
    e.nets[n] = net;
    e.nets[n + 1] = -1;
    return true;
}

}  // namespace

void Router_Table_Init()
{
    std::lock_guard lk(table_mx);
    for (auto& e : Router_Table)
        clear_entry(e);
}

bool Router_Table_Get(int i, _My_ROUTER_TABLE* out)
{
    if (i < 0 || i >= ROUTER_TABLE_SIZE || !out)
        return false;
    std::lock_guard lk(table_mx);
    *out = Router_Table[i];
    return true;
}

void Router_Table_Compile()
{
    std::lock_guard lk(table_mx);
    for (int index = 0; index < MAX_ROUTER_ENTRIES; ++index) {
        uint64_t stamp = 0;
        const BACNET_ADDRESS* r = Router_Get(index, &stamp);
        // Only routers on the IP side: a 6-byte BACnet/IP address and port.
        if (!r || r->net == 0 || link_port_of(r) != link_port(BACNET_PORT_BIP))
            continue;
        // The UDP port is the last two MAC bytes, high byte first: 0xBA, 0xC0 gives 47808.
        const uint16_t port = static_cast<uint16_t>(r->mac[4] << 8 | r->mac[5]);
        _My_ROUTER_TABLE* known = nullptr;
        for (auto& e : Router_Table) {
            if (e.valid && std::memcmp(e.mac, r->mac, 4) == 0 && e.port == port) {
                known = &e;
                break;
            }
        }
        if (known) {
            // A network already listed also refreshes the timestamp; a full row keeps the old one.
            if (add_network(*known, r->net))
                known->timestamp = stamp;
            continue;
        }
        // With no free row the router is left out.
        for (auto& e : Router_Table) {
            if (!e.valid) {
                clear_entry(e);
                std::memcpy(e.mac, r->mac, 4);
                e.port = port;
                e.timestamp = stamp;
                e.nets[0] = r->net;
                e.nets[1] = -1;
                e.valid = true;
                // One new router per call; the others follow on later calls.
                return;
            }
        }
    }
}
