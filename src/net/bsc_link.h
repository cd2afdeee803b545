#pragma once

// The Secure Connect data link: one port, run by one thread. The node keeps a
// connection to the primary hub (or the failover hub while the primary is
// away), sends its NPDUs through it or over a direct connection, and hands
// received NPDUs up; with the hub function on it also is the hub of the SC
// network (its own node attached in-process), with direct connections on it
// accepts and makes node-to-node connections.
//
// Use: bsc_link_init with the settings and the receive hook, then
// bsc_link_run on the port's thread until bsc_link_stop (or the steps below),
// then bsc_link_cleanup. bsc_link_send may be called from any thread.
//
// Addresses: an SC node's data-link address is its VMAC, six octets, carried
// in BACNET_ADDRESS mac/mac_len 6. The VMAC is as long as a BACnet/IP address:
// code above the link must tell the ports apart by port (source_net), never
// by mac_len.

#include <cstdint>

#include "codec/bvlc_sc.h"
#include "net/bacnet_address.h"
#include "platform/limits.h"
#include "settings/configuration.h"

struct BSC_LINK_HOOKS {
    // A received NPDU, on the link thread. src: mac_len 6 and mac the sender's
    // VMAC, net/len 0, source_net the port given to bsc_link_init. The bytes
    // belong to the link: copy what is kept after the call.
    void (*receive)(const BACNET_ADDRESS* src, const std::uint8_t* npdu, std::uint16_t len);
};

// Loads the identity, makes the CSR when asked for, opens the TLS contexts
// and the listeners. port: the value received NPDUs get in source_net.
// 0 on success, -1 with the reason printed and logged (no thread to start).
[[nodiscard]] int bsc_link_init(const BSC_CONFIGURATION* conf, const BSC_LINK_HOOKS* hooks, std::uint8_t port);
// The port's thread body: connects, serves and reconnects until
// bsc_link_stop; then disconnects every peer in order (Disconnect-Request,
// its ACK, WebSocket close) within the disconnect wait time and returns.
void bsc_link_run(void);
// From any thread: bsc_link_run winds down and returns.
void bsc_link_stop(void);

// Instead of bsc_link_run, a port thread that does its own work between the
// link's turns (no thread hand-off per NPDU): bsc_link_attach once on that
// thread (SIGPIPE blocked on it for good), then bsc_link_step in its loop.
// A step sends what is queued, runs the timers, waits at most max_wait_ms
// (less when a timer is due or NPDUs are queued) and serves what came;
// bsc_link_wake ends the wait from another thread. To stop: once that thread
// has ended, bsc_link_stop and bsc_link_run on the stopping thread wind the
// link down.
void bsc_link_attach(void);
void bsc_link_step(std::uint32_t max_wait_ms);
void bsc_link_wake(void);
// After bsc_link_run returned (or instead of it): listeners, TLS and queued
// NPDUs released; the module is back to its state before bsc_link_init.
void bsc_link_cleanup(void);

// Queues an NPDU for sending, from any thread; on the link's own thread it is
// sent at once when nothing waits in the queue (written before that thread
// waits again). dest: mac_len 6 = that VMAC; mac_len 0 or the broadcast VMAC
// = every node of the SC network. false when the queue is full, the NPDU too
// long or the link not started.
[[nodiscard]] bool bsc_link_send(const BACNET_ADDRESS* dest, const std::uint8_t* npdu, std::uint16_t len);

// The SC port's network number while the link is initialised, else 0 (no SC
// port). From any thread.
[[nodiscard]] std::uint16_t bsc_link_network(void);

// This node's address (its VMAC) and the SC broadcast address.
void bsc_link_get_my_address(BACNET_ADDRESS* addr);
void bsc_link_get_broadcast_address(BACNET_ADDRESS* addr);

struct BSC_LINK_STATUS {
    bool running;
    std::uint8_t hub;                    // BSC_HUB_NONE, BSC_HUB_PRIMARY, BSC_HUB_FAILOVER
    std::uint8_t vmac[BSC_VMAC_SIZE];
    std::uint8_t uuid[BSC_UUID_SIZE];
    std::uint32_t hub_nodes;             // nodes connected to our hub function
    std::uint32_t direct;                // direct connections up
    std::uint64_t npdu_rx, npdu_tx;      // NPDUs handed up / sent
    std::uint64_t dropped;               // NPDUs that could not be sent or delivered
    std::uint64_t naks_sent, naks_received;
    std::uint64_t duplicate_vmac;        // times a hub refused our VMAC
    std::uint64_t hub_connects;          // Connect-Accepts from a hub
};
// A snapshot, from any thread.
void bsc_link_status(BSC_LINK_STATUS* status);

// The state of one connection as the port object shows it (the standard's
// BACnetSCConnectionState and the fields its SC status lists carry).
enum BSC_CONNECTION_STATE : std::uint8_t {
    BSC_STATE_NOT_CONNECTED = 0,
    BSC_STATE_CONNECTED = 1,
    BSC_STATE_DISCONNECTED_WITH_ERRORS = 2,
    BSC_STATE_FAILED_TO_CONNECT = 3,
};

struct BSC_PEER_RECORD {
    std::uint8_t state;                  // BSC_CONNECTION_STATE
    std::int64_t connected_at;           // device clock, Unix seconds; 0 never
    std::int64_t disconnected_at;        // ... of the last disconnect or failure; 0 never
    std::uint16_t error_code;            // error class communication; 0 none
    char details[64];                    // the log's reason, "" none
    char uri[CONF_SC_URI_SIZE];          // direct connection we made: the peer's URI
    std::uint8_t host[16];               // peer IP address, host_len 4 or 16; 0 unknown
    std::uint8_t host_len;
    std::uint16_t port;
    bool has_peer;                       // vmac and uuid known
    std::uint8_t vmac[BSC_VMAC_SIZE];
    std::uint8_t uuid[BSC_UUID_SIZE];
};

struct BSC_LINK_CONNECTIONS {
    BSC_PEER_RECORD primary, failover;   // hub connector's connections
    std::uint8_t nodes, direct, failed;  // entries used below
    BSC_PEER_RECORD node[LIMIT_SC_STATUS_RECORDS];     // nodes of our hub function
    BSC_PEER_RECORD direct_peer[LIMIT_SC_STATUS_RECORDS];
    BSC_PEER_RECORD failed_request[LIMIT_SC_STATUS_RECORDS];   // refused incoming requests, newest last
};
// A snapshot of the connection records, taken under the link's status lock,
// from any thread.
void bsc_link_connections(BSC_LINK_CONNECTIONS* out);
