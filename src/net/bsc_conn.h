#pragma once

// One Secure Connect transport connection: a non-blocking TCP socket, TLS 1.3
// on it, the WebSocket upgrade and binary messages. Driven by the link
// thread's wait loop: bsc_conn_events says what to wait for, bsc_conn_service
// does the I/O when the socket is ready, bsc_conn_tick runs the deadlines.
// What happens on it is reported through three callbacks. Fixed buffers, no
// allocation per message.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "codec/bvlc_sc.h"
#include "net/bsc_ws.h"
#include "platform/limits.h"

enum BSC_CONN_STATE : std::uint8_t {
    BSC_CONN_FREE = 0,
    BSC_CONN_TCP_CONNECTING,
    BSC_CONN_TLS_HANDSHAKE,
    BSC_CONN_WS_HANDSHAKE,
    BSC_CONN_OPEN,
    BSC_CONN_CLOSING,   // our close frame is out, waiting for the peer's
};

// Sub-protocols a listening side accepts.
constexpr std::uint8_t BSC_ACCEPT_HUB = 0x01;
constexpr std::uint8_t BSC_ACCEPT_DC = 0x02;

constexpr std::size_t BSC_CONN_RX_BYTES = LIMIT_SC_RX_BYTES;
constexpr std::size_t BSC_CONN_TX_BYTES = LIMIT_SC_TX_BYTES;

struct BSC_CONN {
    BSC_CONN_STATE state;
    std::uint32_t generation;      // counts the connections made in this slot
    bool client;
    bool hub_protocol;             // hub.bsc.bacnet.org, else dc.bsc.bacnet.org
    std::uint8_t accept_mask;      // server side: protocols it may choose
    int fd;
    SSL_CTX* ctx;
    SSL* ssl;
    int connect_error;             // errno of a connect that failed at once
    bool want_write;               // TLS needs the socket writable to go on
    std::uint64_t deadline;        // handshake or closing gives up at this tick
    char peer[64];                 // for the log: address:port
    char ws_key[BSC_WS_KEY_SIZE];
    std::uint16_t close_code;      // the peer's close code, or ours
    bool close_sent;
    // Received bytes not yet framed, the message being reassembled, bytes to send.
    std::uint8_t rx[BSC_CONN_RX_BYTES];
    std::size_t rx_len;
    std::uint8_t msg[BSC_MAX_BVLC_LEN];
    std::size_t msg_len;
    bool in_message;
    std::uint8_t tx[BSC_CONN_TX_BYTES];
    std::size_t tx_len;
    // Owner's fields (the link): what the connection is for and its BVLC-SC state.
    std::uint8_t role;
    bool bsc_ready;                // Connect-Request/-Accept done
    bool retiring;                 // our Disconnect-Request is out: no new traffic on it
    bool was_ready;                // bsc_ready was set once (a connection, not a failed request)
    std::uint16_t refusal;         // the error code we or the peer refused it with, 0 none
    std::uint8_t peer_vmac[BSC_VMAC_SIZE];
    std::uint8_t peer_uuid[BSC_UUID_SIZE];
    std::uint16_t peer_max_bvlc;
    std::uint16_t peer_max_npdu;
    std::uint16_t pending_id;      // message id of our request waiting for its answer
    std::uint64_t last_rx;         // ticks of the last message each way
    std::uint64_t last_tx;
    std::uint64_t bsc_deadline;    // the answer to pending_id is due by then (0 none)
};

struct BSC_CONN_EVENTS {
    void (*opened)(BSC_CONN* conn);                                               // WebSocket up
    void (*message)(BSC_CONN* conn, const std::uint8_t* data, std::size_t len);   // one binary message
    // The connection is gone (its slot is free after the call). code: the
    // WebSocket close code, 1006 when it broke; why: a text for the log.
    void (*closed)(BSC_CONN* conn, std::uint16_t code, const char* why);
};

// Starts a connection to uri (wss://host[:port][/path]) with the protocol.
// false (slot left free, reason logged) when the URI is bad or the socket
// cannot be made; a refused TCP connect is reported later through closed.
[[nodiscard]] bool bsc_conn_connect(BSC_CONN* conn, SSL_CTX* ctx, const char* uri, bool hub_protocol,
                                    std::uint64_t now, std::uint64_t timeout_ms);
// Takes a socket accepted on a listener; accept_mask: protocols it may choose.
[[nodiscard]] bool bsc_conn_accept(BSC_CONN* conn, SSL_CTX* ctx, int fd, std::uint8_t accept_mask,
                                   std::uint64_t now, std::uint64_t timeout_ms);

// poll() events to wait for (0 when the slot is free).
[[nodiscard]] short bsc_conn_events(const BSC_CONN* conn);
void bsc_conn_service(BSC_CONN* conn, short revents, std::uint64_t now, const BSC_CONN_EVENTS* events);
// Deadlines: a handshake or close that takes too long ends the connection.
void bsc_conn_tick(BSC_CONN* conn, std::uint64_t now, const BSC_CONN_EVENTS* events);

// Queues one binary message. false when not open or the send buffer is full.
[[nodiscard]] bool bsc_conn_send(BSC_CONN* conn, const std::uint8_t* data, std::size_t len);
// Writes what was queued as far as TLS takes it now (the owner calls it
// once after a batch of sends; the rest waits for the socket).
void bsc_conn_flush(BSC_CONN* conn, const BSC_CONN_EVENTS* events);
// Begins the closing handshake with code; the connection ends when the peer
// answers or after timeout_ms.
void bsc_conn_close(BSC_CONN* conn, std::uint16_t code, std::uint64_t now, std::uint64_t timeout_ms);
// Ends it at once, without telling the peer and without the closed callback.
void bsc_conn_drop(BSC_CONN* conn);

// The socket (to wait on), -1 when none.
[[nodiscard]] int bsc_conn_fd(const BSC_CONN* conn);
