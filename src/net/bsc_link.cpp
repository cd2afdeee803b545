#include "net/bsc_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>

#include "net/bsc_conn.h"
#include "net/bsc_identity.h"
#include "net/bsc_tls.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

constexpr int kMaxWaitMs = 1000;
constexpr std::uint64_t kResolutionRetryMs = 30000;   // Address-Resolution again after no answer
constexpr std::uint16_t kNoConn = 0xFFFF;
// What an epoll event is for (its data).
constexpr std::uint32_t kWatchWake = 0;
constexpr std::uint32_t kWatchListener = 1;   // and 2
constexpr std::uint32_t kWatchConn = 3;       // + connection slot

enum Role : std::uint8_t {
    ROLE_NONE = 0,
    ROLE_HUB_PRIMARY,    // our connection to the primary hub
    ROLE_HUB_FAILOVER,   // ... to the failover hub
    ROLE_HUB_NODE,       // a node connected to our hub function
    ROLE_DC_OUT,         // a direct connection we made
    ROLE_DC_IN,          // a direct connection a peer made to us
};

struct TxSlot {
    BACNET_ADDRESS dest;
    std::uint16_t len;
    std::uint8_t npdu[BSC_MAX_NPDU_LEN];
};

// NPDUs handed in by other threads, taken by the link thread. count is
// changed under the mutex; the link thread reads it without, to see an empty
// queue (a sender that fills it after the look wakes the thread).
struct TxQueue {
    std::mutex mutex;
    std::array<TxSlot, LIMIT_SC_TX_SLOTS> slot;
    std::size_t head = 0;
    std::atomic<std::size_t> count{0};
};

// Direct-connect URIs learnt by Address-Resolution, per peer VMAC.
struct Resolution {
    bool used;
    std::uint8_t vmac[BSC_VMAC_SIZE];
    char uri[CONF_SC_URI_SIZE];   // first URI of the answer, empty until it came
    std::uint64_t asked;          // tick of the last request
    std::uint16_t conn;           // the direct connection, kNoConn none
};

struct Counters {
    std::atomic<std::uint64_t> npdu_rx{0}, npdu_tx{0}, dropped{0}, naks_sent{0}, naks_received{0}, duplicate_vmac{0},
        hub_connects{0};
};

struct LinkState {
    bool initialised = false;
    BSC_CONFIGURATION conf{};
    BSC_LINK_HOOKS hooks{};
    std::uint8_t port = 0;
    BSC_IDENTITY id{};
    SSL_CTX* client_ctx = nullptr;
    SSL_CTX* server_ctx = nullptr;
    int listen_fd[2] = {-1, -1};
    std::uint8_t listen_mask[2] = {0, 0};
    int wake_fd = -1;
    int epoll_fd = -1;
    std::array<BSC_CONN, LIMIT_SC_CONNECTIONS> conn{};
    std::array<Resolution, LIMIT_SC_RESOLUTIONS> resolution{};
    // Hub connector.
    bool local_hub = false;        // our node is attached to our own hub function
    std::uint16_t hub_conn = kNoConn;       // the hub connection in use
    std::uint16_t attempt_conn = kNoConn;   // a connection being made
    Role attempt_role = ROLE_NONE;
    std::uint64_t next_attempt = 0;
    std::uint32_t delay_ms = 0;
    std::uint16_t message_id = 0;
    bool stopping = false;
    std::uint64_t stop_deadline = 0;
    std::uint64_t now = 0;   // the clock as the turn read it (before its wait and after)
};

std::mutex status_mutex;   // identity copy for bsc_link_status, connection records

// The link's whole state. The link thread owns S, out_buf and the scratch
// copies; other threads meet it through the transmit queue (its mutex), the
// atomics and what status_mutex guards.
struct BscLinkModule {
    LinkState S;
    TxQueue tx_queue;
    Counters counters;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> running{false};
    std::atomic<std::uint16_t> network_number{0};
    std::atomic<std::uint8_t> hub_status{BSC_HUB_NONE};
    std::atomic<std::uint32_t> hub_nodes{0}, direct_count{0};
    // The thread running bsc_link_run: what it queues itself is sent before
    // it sleeps, no wake-up needed.
    std::atomic<std::thread::id> link_thread{};
    BSC_IDENTITY status_id{};          // under status_mutex
    BSC_LINK_CONNECTIONS records{};    // under status_mutex
    std::uint8_t out_buf[BSC_MAX_BVLC_LEN]{};
    TxSlot drained{};                  // the slot being sent, out of the queue
    std::uint8_t nak_details[1]{};     // a NAK's empty details
    // What the epoll set holds per connection slot (socket, the slot's
    // connection, events), so that a turn changes it only where they differ.
    struct Watched {
        int fd = -1;
        std::uint32_t generation = 0;
        std::uint32_t events = 0;
    };
    std::array<Watched, LIMIT_SC_CONNECTIONS> watched{};
    bool listeners_watched = false;
    std::array<epoll_event, LIMIT_SC_CONNECTIONS + 3> ready{};   // one wait's events
};
BscLinkModule bsc;
void bsc_link_reset();
KLX_MODULE_STATE(bsc, "net/bsc_link", bsc_link_reset);

// The module's parts under their short names.
constexpr LinkState& S = bsc.S;
constexpr TxQueue& tx_queue = bsc.tx_queue;
constexpr Counters& counters = bsc.counters;
constexpr std::atomic<bool>& stop_requested = bsc.stop_requested;
constexpr std::atomic<bool>& running = bsc.running;
constexpr std::atomic<std::uint16_t>& network_number = bsc.network_number;
constexpr std::atomic<std::uint8_t>& hub_status = bsc.hub_status;
constexpr std::atomic<std::uint32_t>& hub_nodes = bsc.hub_nodes;
constexpr std::atomic<std::uint32_t>& direct_count = bsc.direct_count;
constexpr BSC_IDENTITY& status_id = bsc.status_id;
constexpr BSC_LINK_CONNECTIONS& records = bsc.records;
constexpr auto& out_buf = bsc.out_buf;

// A write to a peer that has gone (a reset TCP connection) must fail that
// connection with EPIPE, not end the process with SIGPIPE: the thread that
// does the link's I/O keeps SIGPIPE blocked meanwhile and takes a pending one
// off before it lets go.
class PipeSignalBlocked {
public:
    PipeSignalBlocked()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalBlocked()
    {
        if (sigismember(&old_, SIGPIPE)) return;   // blocked before: the caller's business
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalBlocked(const PipeSignalBlocked&) = delete;
    PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

private:
    sigset_t pipe_, old_;
};

// One clock read at a turn's start and one after its wait serve every
// message of the turn (milliseconds: timers and heartbeat times only).
std::uint64_t now_ms() { return S.now; }
std::uint64_t read_clock() { return S.now = Time_getTimer(); }
std::uint64_t secs(std::uint32_t s) { return static_cast<std::uint64_t>(s) * 1000; }

std::uint16_t next_id()
{
    if (++S.message_id == 0) ++S.message_id;
    return S.message_id;
}

int index_of(const BSC_CONN* c) { return static_cast<int>(c - S.conn.data()); }

void publish_identity()
{
    std::lock_guard lock(status_mutex);
    status_id = S.id;
}

void count_peers()
{
    std::uint32_t nodes = 0, direct = 0;
    for (const BSC_CONN& c : S.conn) {
        if (c.state != BSC_CONN_OPEN || !c.bsc_ready || c.retiring) continue;
        if (c.role == ROLE_HUB_NODE) ++nodes;
        if (c.role == ROLE_DC_IN || c.role == ROLE_DC_OUT) ++direct;
    }
    hub_nodes = nodes;
    direct_count = direct;
    std::uint8_t hub = BSC_HUB_NONE;
    if (S.local_hub) hub = BSC_HUB_PRIMARY;
    else if (S.hub_conn != kNoConn) hub = S.conn[S.hub_conn].role == ROLE_HUB_PRIMARY ? BSC_HUB_PRIMARY : BSC_HUB_FAILOVER;
    hub_status = hub;
}

// --- Connection records (the port object's SC status lists) ---------------------

// c->peer is "a.b.c.d:port" or "[v6]:port".
void peer_address(const BSC_CONN* c, BSC_PEER_RECORD* r)
{
    const std::string_view text = c->peer;
    const std::size_t colon = text.rfind(':');
    r->host_len = 0;
    r->port = 0;
    if (colon == std::string_view::npos) return;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    r->port = static_cast<std::uint16_t>(std::strtoul(c->peer + colon + 1, nullptr, 10));
    if (inet_pton(AF_INET, host.c_str(), r->host) == 1) r->host_len = 4;
    else if (inet_pton(AF_INET6, host.c_str(), r->host) == 1) r->host_len = 16;
}

// The error of a connection that ended, from how it ended; 0 for an orderly end.
std::uint16_t error_for(const BSC_CONN* c, std::uint16_t code, const char* why)
{
    if (c->refusal) return c->refusal;
    const std::string_view w = why ? why : "";
    if (w.find("certificate") != std::string_view::npos)
        return c->client ? ERROR_CODE_TLS_SERVER_CERTIFICATE_ERROR : ERROR_CODE_TLS_CLIENT_CERTIFICATE_ERROR;
    if (w.rfind("TCP connect", 0) == 0)
        return w.find("refused") != std::string_view::npos ? ERROR_CODE_TCP_CONNECTION_REFUSED : ERROR_CODE_TCP_ERROR;
    if (w.rfind("TLS", 0) == 0) return ERROR_CODE_TLS_ERROR;
    if (w.rfind("handshake", 0) == 0) return ERROR_CODE_TCP_CONNECT_TIMEOUT;
    if (w.rfind("WebSocket upgrade", 0) == 0) return ERROR_CODE_HTTP_UPGRADE_ERROR;
    switch (code) {
    case BSC_WS_CLOSE_NORMAL: return 0;
    case BSC_WS_CLOSE_GOING_AWAY: return ERROR_CODE_WEBSOCKET_ENDPOINT_LEAVES;
    case BSC_WS_CLOSE_ABNORMAL: return ERROR_CODE_WEBSOCKET_CLOSED_ABNORMALLY;
    default: return ERROR_CODE_WEBSOCKET_CLOSED_BY_PEER;
    }
}

// Fills r for c going up (up) or ending with error (0: orderly).
void note(BSC_PEER_RECORD* r, const BSC_CONN* c, bool up, std::uint16_t error, const char* why)
{
    const std::int64_t now = bsp_time_now();
    if (c) {
        peer_address(c, r);
        if (c->was_ready || c->refusal == ERROR_CODE_NODE_DUPLICATE_VMAC) {
            r->has_peer = true;
            std::memcpy(r->vmac, c->peer_vmac, BSC_VMAC_SIZE);
            std::memcpy(r->uuid, c->peer_uuid, BSC_UUID_SIZE);
        }
    }
    if (up) {
        r->state = BSC_STATE_CONNECTED;
        r->connected_at = now;
        r->error_code = 0;
        r->details[0] = '\0';
        return;
    }
    const bool was_up = r->state == BSC_STATE_CONNECTED;
    r->state = !was_up ? BSC_STATE_FAILED_TO_CONNECT
                       : (error ? BSC_STATE_DISCONNECTED_WITH_ERRORS : BSC_STATE_NOT_CONNECTED);
    if (!was_up && !error) error = ERROR_CODE_TIMEOUT;
    r->disconnected_at = now;
    r->error_code = error;
    std::snprintf(r->details, sizeof r->details, "%s", error ? (why ? why : "") : "");
}

void note_hub(Role role, const BSC_CONN* c, bool up, std::uint16_t error, const char* why)
{
    std::lock_guard lock(status_mutex);
    note(role == ROLE_HUB_PRIMARY ? &records.primary : &records.failover, c, up, error, why);
}

// The record of a peer in a list kept by VMAC: its own, a free one, or the
// oldest that is not up (none when all are up).
BSC_PEER_RECORD* record_for(BSC_PEER_RECORD* list, std::uint8_t* used, const std::uint8_t* vmac)
{
    BSC_PEER_RECORD* oldest = nullptr;
    for (std::uint8_t i = 0; i < *used; ++i) {
        if (list[i].has_peer && std::memcmp(list[i].vmac, vmac, BSC_VMAC_SIZE) == 0) return &list[i];
        if (list[i].state != BSC_STATE_CONNECTED &&
            (!oldest || list[i].disconnected_at < oldest->disconnected_at))
            oldest = &list[i];
    }
    if (*used < LIMIT_SC_STATUS_RECORDS) {
        list[*used] = BSC_PEER_RECORD{};
        return &list[(*used)++];
    }
    if (oldest) *oldest = BSC_PEER_RECORD{};
    return oldest;
}

void note_node(const BSC_CONN* c, bool up, std::uint16_t error, const char* why)
{
    std::lock_guard lock(status_mutex);
    if (BSC_PEER_RECORD* r = record_for(records.node, &records.nodes, c->peer_vmac)) note(r, c, up, error, why);
}

void note_direct(const BSC_CONN* c, bool up, std::uint16_t error, const char* why, const char* uri)
{
    std::lock_guard lock(status_mutex);
    BSC_PEER_RECORD* r = record_for(records.direct_peer, &records.direct, c->peer_vmac);
    if (!r) return;
    note(r, c, up, error, why);
    r->has_peer = true;   // a direct connection we make names its peer before it is up
    std::memcpy(r->vmac, c->peer_vmac, BSC_VMAC_SIZE);
    if (uri) std::snprintf(r->uri, sizeof r->uri, "%s", uri);
}

void note_failed_request(const BSC_CONN* c, std::uint16_t error, const char* why)
{
    std::lock_guard lock(status_mutex);
    if (records.failed == LIMIT_SC_STATUS_RECORDS) {
        std::memmove(records.failed_request, records.failed_request + 1,
                     sizeof records.failed_request[0] * (LIMIT_SC_STATUS_RECORDS - 1));
        --records.failed;
    }
    BSC_PEER_RECORD* r = &records.failed_request[records.failed++];
    *r = BSC_PEER_RECORD{};
    note(r, c, false, error ? error : static_cast<std::uint16_t>(ERROR_CODE_TIMEOUT), why);
}

// --- Sending -------------------------------------------------------------------

bool send_message(BSC_CONN* c, const BSC_MESSAGE* m)
{
    const int n = bvlc_sc_encode(m, out_buf, sizeof out_buf);
    if (n < 0 || !bsc_conn_send(c, out_buf, static_cast<std::size_t>(n))) return false;
    c->last_tx = now_ms();
    return true;
}

void send_control(BSC_CONN* c, std::uint8_t function, std::uint16_t id)
{
    BSC_MESSAGE m{};
    m.function = function;
    m.message_id = id;
    (void)send_message(c, &m);
}

void fill_connect(BSC_MESSAGE* m, std::uint8_t function, std::uint16_t id)
{
    *m = BSC_MESSAGE{};
    m->function = function;
    m->message_id = id;
    std::memcpy(m->connect.vmac, S.id.vmac, BSC_VMAC_SIZE);
    std::memcpy(m->connect.uuid, S.id.uuid, BSC_UUID_SIZE);
    m->connect.max_bvlc = BSC_MAX_BVLC_LEN;
    m->connect.max_npdu = BSC_MAX_NPDU_LEN;
}

void hub_forward(BSC_CONN* from, BSC_MESSAGE* m);
void node_receive(BSC_CONN* from, const BSC_MESSAGE* m);

// A message of our node towards the hub: over the hub connection, or into our
// own hub function.
bool node_send_via_hub(BSC_MESSAGE* m)
{
    if (S.local_hub) {
        hub_forward(nullptr, m);
        return true;
    }
    if (S.hub_conn == kNoConn) return false;
    m->has_orig = false;   // the hub puts ours in
    return send_message(&S.conn[S.hub_conn], m);
}

// A reply of our node to a message that came from `from` (null: through our hub).
void node_reply(BSC_CONN* from, BSC_MESSAGE* m)
{
    if (from && (from->role == ROLE_DC_IN || from->role == ROLE_DC_OUT)) {
        m->has_dest = false;   // a direct connection has one peer
        (void)send_message(from, m);
    } else {
        (void)node_send_via_hub(m);
    }
}

void send_nak(BSC_CONN* from, const BSC_MESSAGE* req, BACNET_ERROR_CODE code, std::uint8_t marker, bool as_node)
{
    if (!bvlc_sc_nak_allowed(req)) return;
    const int n = bvlc_sc_encode_nak(req, code, marker, out_buf, sizeof out_buf);
    BSC_MESSAGE nak;
    BSC_DECODE_ERROR err;
    if (n < 0 || bvlc_sc_decode(out_buf, static_cast<std::size_t>(n), &nak, &err) != 0) return;
    ++counters.naks_sent;
    // The NAK points into out_buf: copy what send_message re-encodes into it.
    nak.result.details = bsc.nak_details;
    if (as_node) node_reply(from, &nak);
    else if (from) (void)send_message(from, &nak);
}

// --- Hub function ----------------------------------------------------------------

BSC_CONN* hub_node_by_vmac(const std::uint8_t* vmac)
{
    for (BSC_CONN& c : S.conn)
        if (c.state == BSC_CONN_OPEN && c.bsc_ready && c.role == ROLE_HUB_NODE &&
            std::memcmp(c.peer_vmac, vmac, BSC_VMAC_SIZE) == 0)
            return &c;
    return nullptr;
}

// A message from a node (null: our own node) to be passed on by VMAC.
void hub_forward(BSC_CONN* from, BSC_MESSAGE* m)
{
    if (!m->has_dest) {
        ++counters.dropped;   // nothing the hub itself takes besides its connection messages
        return;
    }
    m->has_orig = true;
    std::memcpy(m->orig, from ? from->peer_vmac : S.id.vmac, BSC_VMAC_SIZE);
    if (bvlc_sc_is_broadcast(m->dest)) {
        const int n = bvlc_sc_encode(m, out_buf, sizeof out_buf);
        if (n < 0) return;
        for (BSC_CONN& c : S.conn) {
            if (&c == from || c.state != BSC_CONN_OPEN || !c.bsc_ready || c.role != ROLE_HUB_NODE) continue;
            if (bsc_conn_send(&c, out_buf, static_cast<std::size_t>(n))) c.last_tx = now_ms();
            else ++counters.dropped;
        }
        if (from && S.local_hub) node_receive(nullptr, m);
        return;
    }
    if (S.local_hub && from && std::memcmp(m->dest, S.id.vmac, BSC_VMAC_SIZE) == 0) {
        m->has_dest = false;
        node_receive(nullptr, m);
        return;
    }
    BSC_CONN* to = hub_node_by_vmac(m->dest);
    m->has_dest = false;
    if (!to || to == from || !send_message(to, m)) ++counters.dropped;
}

void hub_connect_request(BSC_CONN* c, const BSC_MESSAGE* m)
{
    const std::uint8_t* vmac = m->connect.vmac;
    BSC_CONN* same = hub_node_by_vmac(vmac);
    const bool ours = S.local_hub && std::memcmp(vmac, S.id.vmac, BSC_VMAC_SIZE) == 0;
    const bool clash = ours || !bvlc_sc_vmac_valid(vmac) ||
                       (same && std::memcmp(same->peer_uuid, m->connect.uuid, BSC_UUID_SIZE) != 0);
    char text[18];
    bsc_vmac_text(vmac, text);
    if (clash) {
        log_func(log_warning, "SC hub: %s asks for VMAC %s, which is in use: refused", c->peer, text);
        c->refusal = ERROR_CODE_NODE_DUPLICATE_VMAC;
        std::memcpy(c->peer_vmac, vmac, BSC_VMAC_SIZE);
        std::memcpy(c->peer_uuid, m->connect.uuid, BSC_UUID_SIZE);
        send_nak(c, m, ERROR_CODE_NODE_DUPLICATE_VMAC, 0, false);
        bsc_conn_close(c, BSC_WS_CLOSE_NORMAL, now_ms(), secs(S.conf.disconnect_wait_s));
        return;
    }
    if (same) bsc_conn_drop(same);   // the same device again: its old connection is stale
    std::memcpy(c->peer_vmac, vmac, BSC_VMAC_SIZE);
    std::memcpy(c->peer_uuid, m->connect.uuid, BSC_UUID_SIZE);
    c->peer_max_bvlc = m->connect.max_bvlc;
    c->peer_max_npdu = m->connect.max_npdu;
    c->bsc_ready = c->was_ready = true;
    BSC_MESSAGE accept;
    fill_connect(&accept, BSC_CONNECT_ACCEPT, m->message_id);
    (void)send_message(c, &accept);
    note_node(c, true, 0, nullptr);
    log_func(log_info, "SC hub: node %s connected from %s", text, c->peer);
}

// --- Direct connections ----------------------------------------------------------

Resolution* resolution_for(const std::uint8_t* vmac, bool make)
{
    Resolution* free_slot = nullptr;
    Resolution* oldest = &S.resolution[0];
    for (Resolution& r : S.resolution) {
        if (r.used && std::memcmp(r.vmac, vmac, BSC_VMAC_SIZE) == 0) return &r;
        if (!r.used && !free_slot) free_slot = &r;
        if (r.used && r.conn == kNoConn && r.asked < oldest->asked) oldest = &r;
    }
    if (!make) return nullptr;
    Resolution* r = free_slot ? free_slot : oldest;
    if (r->conn != kNoConn && r->used) return nullptr;   // all slots hold live connections
    *r = Resolution{true, {}, "", 0, kNoConn};
    std::memcpy(r->vmac, vmac, BSC_VMAC_SIZE);
    return r;
}

BSC_CONN* direct_to(const std::uint8_t* vmac)
{
    for (BSC_CONN& c : S.conn)
        if (c.state == BSC_CONN_OPEN && c.bsc_ready && !c.retiring && (c.role == ROLE_DC_IN || c.role == ROLE_DC_OUT) &&
            std::memcmp(c.peer_vmac, vmac, BSC_VMAC_SIZE) == 0)
            return &c;
    return nullptr;
}

// Another live direct connection to the peer of c: one being made, or up.
// An incoming one names its peer only with its Connect-Request.
BSC_CONN* direct_twin(const BSC_CONN* c)
{
    for (BSC_CONN& o : S.conn) {
        if (&o == c || o.state == BSC_CONN_FREE || o.state == BSC_CONN_CLOSING || o.retiring) continue;
        if (o.role != ROLE_DC_OUT && !(o.role == ROLE_DC_IN && o.bsc_ready)) continue;
        if (std::memcmp(o.peer_vmac, c->peer_vmac, BSC_VMAC_SIZE) == 0) return &o;
    }
    return nullptr;
}

// Leaves a direct connection in order: Disconnect-Request when it is up,
// else the WebSocket close.
void direct_retire(BSC_CONN* c, std::uint64_t now)
{
    if (c->bsc_ready && c->state == BSC_CONN_OPEN) {
        c->retiring = true;
        c->pending_id = next_id();
        c->bsc_deadline = now + secs(S.conf.disconnect_wait_s);
        send_control(c, BSC_DISCONNECT_REQUEST, c->pending_id);
    } else {
        bsc_conn_close(c, BSC_WS_CLOSE_NORMAL, now, secs(S.conf.disconnect_wait_s));
    }
}

// c just came up. Two nodes that connect to each other at the same moment
// end with one connection each way; both keep the one the lower VMAC made
// and close the other, so both pick the same without a word about it. A
// second incoming one from the same peer replaces the older (a reconnect).
void direct_settle(BSC_CONN* c)
{
    BSC_CONN* other = direct_twin(c);
    if (!other) return;
    const Role keep = std::memcmp(S.id.vmac, c->peer_vmac, BSC_VMAC_SIZE) < 0 ? ROLE_DC_OUT : ROLE_DC_IN;
    BSC_CONN* loser = (c->role == keep || other->role == c->role) ? other : c;
    char text[18];
    bsc_vmac_text(c->peer_vmac, text);
    log_func(log_info, "SC: two direct connections with %s: the %s one closed", text,
             loser->role == ROLE_DC_OUT ? "outgoing" : "incoming");
    direct_retire(loser, now_ms());
}

BSC_CONN* free_conn()
{
    for (BSC_CONN& c : S.conn)
        if (c.state == BSC_CONN_FREE) return &c;
    return nullptr;
}

void direct_connect(Resolution* r)
{
    BSC_CONN* c = free_conn();
    if (!c || !S.client_ctx) return;
    if (!bsc_conn_connect(c, S.client_ctx, r->uri, false, now_ms(), secs(S.conf.connect_wait_s))) return;
    c->role = ROLE_DC_OUT;
    std::memcpy(c->peer_vmac, r->vmac, BSC_VMAC_SIZE);
    r->conn = static_cast<std::uint16_t>(index_of(c));
}

// Before a unicast goes through the hub: ask the peer for its direct-connect URIs.
void direct_prepare(const std::uint8_t* vmac)
{
    if (!S.conf.direct_connect_enable) return;
    Resolution* r = resolution_for(vmac, true);
    if (!r) return;
    const std::uint64_t now = now_ms();
    if (r->conn != kNoConn) return;
    if (r->uri[0]) {
        direct_connect(r);
        return;
    }
    if (r->asked && now - r->asked < kResolutionRetryMs) return;
    r->asked = now;
    BSC_MESSAGE m{};
    m.function = BSC_ADDRESS_RESOLUTION;
    m.message_id = next_id();
    m.has_dest = true;
    std::memcpy(m.dest, vmac, BSC_VMAC_SIZE);
    (void)node_send_via_hub(&m);
}

void resolution_answer(const BSC_MESSAGE* m)
{
    if (!m->has_orig) return;
    Resolution* r = resolution_for(m->orig, false);
    if (!r) return;
    const std::string_view uris(reinterpret_cast<const char*>(m->payload), m->payload_length);
    const std::string_view first = uris.substr(0, uris.find(' '));
    if (first.empty() || first.size() >= sizeof r->uri) return;
    std::memcpy(r->uri, first.data(), first.size());
    r->uri[first.size()] = '\0';
    if (r->conn == kNoConn) direct_connect(r);
}

void dc_connect_request(BSC_CONN* c, const BSC_MESSAGE* m)
{
    if (std::memcmp(m->connect.vmac, S.id.vmac, BSC_VMAC_SIZE) == 0 ||
        !bvlc_sc_vmac_valid(m->connect.vmac)) {
        c->refusal = ERROR_CODE_NODE_DUPLICATE_VMAC;
        std::memcpy(c->peer_vmac, m->connect.vmac, BSC_VMAC_SIZE);
        std::memcpy(c->peer_uuid, m->connect.uuid, BSC_UUID_SIZE);
        send_nak(c, m, ERROR_CODE_NODE_DUPLICATE_VMAC, 0, false);
        bsc_conn_close(c, BSC_WS_CLOSE_NORMAL, now_ms(), secs(S.conf.disconnect_wait_s));
        return;
    }
    std::memcpy(c->peer_vmac, m->connect.vmac, BSC_VMAC_SIZE);
    std::memcpy(c->peer_uuid, m->connect.uuid, BSC_UUID_SIZE);
    c->peer_max_bvlc = m->connect.max_bvlc;
    c->peer_max_npdu = m->connect.max_npdu;
    c->bsc_ready = c->was_ready = true;
    c->role = ROLE_DC_IN;
    BSC_MESSAGE accept;
    fill_connect(&accept, BSC_CONNECT_ACCEPT, m->message_id);
    (void)send_message(c, &accept);
    note_direct(c, true, 0, nullptr, nullptr);
    direct_settle(c);
}

// --- Node -----------------------------------------------------------------------

void node_receive(BSC_CONN* from, const BSC_MESSAGE* m)
{
    if (m->has_dest && !bvlc_sc_is_broadcast(m->dest) && std::memcmp(m->dest, S.id.vmac, BSC_VMAC_SIZE) != 0) {
        ++counters.dropped;   // not for us
        return;
    }
    std::uint8_t marker = 0;
    if (!bvlc_sc_options_understood(m, &marker)) {
        send_nak(from, m, ERROR_CODE_HEADER_NOT_UNDERSTOOD, marker, true);
        ++counters.dropped;
        return;
    }
    const std::uint8_t* source = m->has_orig ? m->orig : (from ? from->peer_vmac : nullptr);
    switch (m->function) {
    case BSC_ENCAPSULATED_NPDU: {
        if (!source || !S.hooks.receive) break;
        BACNET_ADDRESS src{};
        src.mac_len = BSC_VMAC_SIZE;
        std::memcpy(src.mac, source, BSC_VMAC_SIZE);
        src.source_net = S.port;
        ++counters.npdu_rx;
        S.hooks.receive(&src, m->payload, m->payload_length);
        break;
    }
    case BSC_ADDRESS_RESOLUTION: {
        if (!S.conf.direct_connect_enable || !S.conf.direct_connect_uris[0]) {
            send_nak(from, m, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED, 0, true);
            break;
        }
        if (!source) break;
        BSC_MESSAGE ack{};
        ack.function = BSC_ADDRESS_RESOLUTION_ACK;
        ack.message_id = m->message_id;
        ack.has_dest = true;
        std::memcpy(ack.dest, source, BSC_VMAC_SIZE);
        ack.payload = reinterpret_cast<const std::uint8_t*>(S.conf.direct_connect_uris);
        ack.payload_length = static_cast<std::uint16_t>(std::strlen(S.conf.direct_connect_uris));
        node_reply(from, &ack);
        break;
    }
    case BSC_ADDRESS_RESOLUTION_ACK:
        resolution_answer(m);
        break;
    case BSC_ADVERTISEMENT_SOLICITATION: {
        if (!source) break;
        BSC_MESSAGE ad{};
        ad.function = BSC_ADVERTISEMENT;
        ad.message_id = m->message_id;
        ad.has_dest = true;
        std::memcpy(ad.dest, source, BSC_VMAC_SIZE);
        ad.advert = BSC_ADVERTISEMENT_DATA{hub_status.load(), static_cast<std::uint8_t>(S.conf.direct_connect_enable),
                                           BSC_MAX_BVLC_LEN, BSC_MAX_NPDU_LEN};
        node_reply(from, &ad);
        break;
    }
    case BSC_RESULT:
        if (m->result.code == BSC_RESULT_NAK) {
            ++counters.naks_received;
            log_func(log_warning, "SC: NAK for %s: error code %u", bvlc_sc_function_name(m->result.function),
                     m->result.error_code);
        }
        break;
    case BSC_PROPRIETARY_MESSAGE:
        send_nak(from, m, ERROR_CODE_BVLC_PROPRIETARY_FUNCTION_UNKNOWN, 0, true);
        break;
    default:   // Advertisement: nothing to do with it
        break;
    }
}

// One NPDU of our node, from the queue or straight from the link thread.
// false when no connection took it (counted as dropped).
bool node_send(const BACNET_ADDRESS& dest, const std::uint8_t* npdu, std::uint16_t len)
{
    BSC_MESSAGE m{};
    m.function = BSC_ENCAPSULATED_NPDU;
    m.message_id = next_id();
    m.payload = npdu;
    m.payload_length = len;
    const bool broadcast = dest.mac_len != BSC_VMAC_SIZE || bvlc_sc_is_broadcast(dest.mac);
    m.has_dest = true;
    std::memcpy(m.dest, broadcast ? BSC_BROADCAST_VMAC : dest.mac, BSC_VMAC_SIZE);
    bool sent = false;
    if (!broadcast) {
        if (BSC_CONN* dc = direct_to(dest.mac)) {
            m.has_dest = false;
            sent = send_message(dc, &m);
            m.has_dest = true;
        }
        if (!sent) direct_prepare(dest.mac);
    }
    if (!sent) sent = node_send_via_hub(&m);
    if (sent) ++counters.npdu_tx;
    else ++counters.dropped;
    return sent;
}

void drain_tx_queue()
{
    TxSlot& t = bsc.drained;
    for (std::size_t n = 0; n < LIMIT_SC_TX_SLOTS && tx_queue.count.load() > 0; ++n) {
        {
            std::lock_guard lock(tx_queue.mutex);
            if (tx_queue.count == 0) return;
            t = tx_queue.slot[tx_queue.head];
            tx_queue.head = (tx_queue.head + 1) % LIMIT_SC_TX_SLOTS;
            --tx_queue.count;
        }
        (void)node_send(t.dest, t.npdu, t.len);
    }
}

// --- Hub connector -------------------------------------------------------------------

const char* hub_uri(Role role) { return role == ROLE_HUB_PRIMARY ? S.conf.primary_hub_uri : S.conf.failover_hub_uri; }

void start_attempt(Role role, std::uint64_t now)
{
    BSC_CONN* c = free_conn();
    if (!c || !S.client_ctx) return;
    if (!bsc_conn_connect(c, S.client_ctx, hub_uri(role), true, now, secs(S.conf.connect_wait_s))) {
        S.next_attempt = now + S.delay_ms;
        return;
    }
    c->role = role;
    S.attempt_conn = static_cast<std::uint16_t>(index_of(c));
    S.attempt_role = role;
}

// An attempt that did not end in Connect-Accept.
void attempt_failed(Role role, std::uint64_t now, bool retry_now)
{
    S.attempt_conn = kNoConn;
    if (retry_now) {
        S.next_attempt = now;
        S.attempt_role = role;
        return;
    }
    if (S.hub_conn != kNoConn) {
        // On the failover hub: look for the primary again a reconnect time later.
        S.next_attempt = now + secs(S.conf.minimum_reconnect_s);
        S.attempt_role = ROLE_HUB_PRIMARY;
        return;
    }
    if (role == ROLE_HUB_PRIMARY && S.conf.failover_hub_uri[0]) {
        S.next_attempt = now;
        S.attempt_role = ROLE_HUB_FAILOVER;
        return;
    }
    // Both tried: wait, longer each time, then the primary again.
    S.next_attempt = now + S.delay_ms;
    S.delay_ms = std::min<std::uint32_t>(S.delay_ms * 2, static_cast<std::uint32_t>(secs(S.conf.maximum_reconnect_s)));
    S.attempt_role = S.conf.primary_hub_uri[0] ? ROLE_HUB_PRIMARY : ROLE_HUB_FAILOVER;
}

void hub_accepted(BSC_CONN* c, const BSC_MESSAGE* m)
{
    c->bsc_ready = c->was_ready = true;
    c->pending_id = 0;
    c->bsc_deadline = 0;
    std::memcpy(c->peer_vmac, m->connect.vmac, BSC_VMAC_SIZE);
    std::memcpy(c->peer_uuid, m->connect.uuid, BSC_UUID_SIZE);
    c->peer_max_bvlc = m->connect.max_bvlc;
    c->peer_max_npdu = m->connect.max_npdu;
    const std::uint64_t now = now_ms();
    S.attempt_conn = kNoConn;
    if (S.hub_conn != kNoConn) {
        // Back on the primary: leave the failover in order.
        BSC_CONN* old = &S.conn[S.hub_conn];
        note_hub(static_cast<Role>(old->role), old, false, 0, nullptr);
        old->role = ROLE_NONE;
        old->pending_id = next_id();
        old->bsc_deadline = now + secs(S.conf.disconnect_wait_s);
        send_control(old, BSC_DISCONNECT_REQUEST, old->pending_id);
    }
    S.hub_conn = static_cast<std::uint16_t>(index_of(c));
    note_hub(static_cast<Role>(c->role), c, true, 0, nullptr);
    S.delay_ms = static_cast<std::uint32_t>(secs(S.conf.minimum_reconnect_s));
    ++counters.hub_connects;
    log_func(log_info, "SC: connected to the %s hub %s", c->role == ROLE_HUB_PRIMARY ? "primary" : "failover",
             hub_uri(static_cast<Role>(c->role)));
    if (c->role == ROLE_HUB_FAILOVER) {
        S.next_attempt = now + secs(S.conf.minimum_reconnect_s);
        S.attempt_role = ROLE_HUB_PRIMARY;
    }
    count_peers();
}

// Whether the connector has an attempt to make at next_attempt.
bool connector_waiting()
{
    if (S.local_hub || S.stopping || S.attempt_conn != kNoConn) return false;
    if (!S.conf.primary_hub_uri[0] && !S.conf.failover_hub_uri[0]) return false;
    return S.hub_conn == kNoConn || S.conn[S.hub_conn].role != ROLE_HUB_PRIMARY;
}

void connector_tick(std::uint64_t now)
{
    if (!connector_waiting() || now < S.next_attempt) return;
    Role role = S.attempt_role == ROLE_NONE ? ROLE_HUB_PRIMARY : S.attempt_role;
    if (!hub_uri(role)[0]) role = role == ROLE_HUB_PRIMARY ? ROLE_HUB_FAILOVER : ROLE_HUB_PRIMARY;
    if (S.hub_conn != kNoConn && role == ROLE_HUB_FAILOVER) return;   // already there
    start_attempt(role, now);
}

// --- Connection events -------------------------------------------------------------

void on_opened(BSC_CONN* c)
{
    const std::uint64_t now = now_ms();
    c->last_rx = c->last_tx = now;
    if (!c->client) {
        c->role = c->hub_protocol ? ROLE_HUB_NODE : ROLE_DC_IN;
        c->bsc_deadline = now + secs(S.conf.connect_wait_s);   // the Connect-Request is due
        return;
    }
    BSC_MESSAGE req;
    fill_connect(&req, BSC_CONNECT_REQUEST, next_id());
    c->pending_id = req.message_id;
    c->bsc_deadline = now + secs(S.conf.connect_wait_s);
    (void)send_message(c, &req);
}

void on_message(BSC_CONN* c, const std::uint8_t* data, std::size_t len)
{
    BSC_MESSAGE m;
    BSC_DECODE_ERROR err{};
    const std::uint64_t now = now_ms();
    c->last_rx = now;
    if (bvlc_sc_decode(data, len, &m, &err) != 0) {
        log_func(log_warning, "SC: bad message from %s: error code %u", c->peer, err.code);
        if (len >= BSC_HEADER_MIN) send_nak(c, &m, err.code, err.marker, false);
        ++counters.dropped;
        return;
    }
    if (!c->bsc_ready) {
        if (!c->client && m.function == BSC_CONNECT_REQUEST) {
            c->bsc_deadline = 0;
            if (c->hub_protocol) hub_connect_request(c, &m);
            else dc_connect_request(c, &m);
            count_peers();
        } else if (c->client && m.message_id == c->pending_id && m.function == BSC_CONNECT_ACCEPT) {
            if (c->role == ROLE_DC_OUT) {
                c->bsc_ready = c->was_ready = true;
                c->pending_id = 0;
                c->bsc_deadline = 0;
                std::memcpy(c->peer_uuid, m.connect.uuid, BSC_UUID_SIZE);
                const Resolution* r = resolution_for(c->peer_vmac, false);
                note_direct(c, true, 0, nullptr, r ? r->uri : nullptr);
                direct_settle(c);
                count_peers();
            } else {
                hub_accepted(c, &m);
            }
        } else if (c->client && m.message_id == c->pending_id && m.function == BSC_RESULT &&
                   m.result.code == BSC_RESULT_NAK) {
            ++counters.naks_received;
            const bool duplicate = m.result.error_code == ERROR_CODE_NODE_DUPLICATE_VMAC;
            log_func(log_warning, "SC: %s refused the connection: error code %u", c->peer, m.result.error_code);
            if (duplicate && c->role != ROLE_DC_OUT) {
                ++counters.duplicate_vmac;
                (void)bsc_identity_new_vmac(S.conf.identity_file, &S.id);
                char text[18];
                bsc_vmac_text(S.id.vmac, text);
                log_func(log_warning, "SC: our VMAC is in use on the hub: new VMAC %s", text);
                publish_identity();
            }
            const Role role = static_cast<Role>(c->role);
            c->refusal = m.result.error_code;
            if (role == ROLE_HUB_PRIMARY || role == ROLE_HUB_FAILOVER) note_hub(role, c, false, c->refusal, "NAK");
            if (role == ROLE_DC_OUT) c->role = ROLE_DC_OUT;   // its close records the refusal
            else c->role = ROLE_NONE;   // its close is no loss of a hub
            bsc_conn_close(c, BSC_WS_CLOSE_NORMAL, now, secs(S.conf.disconnect_wait_s));
            if (role == ROLE_HUB_PRIMARY || role == ROLE_HUB_FAILOVER) attempt_failed(role, now, duplicate);
        }
        return;
    }
    switch (m.function) {
    case BSC_HEARTBEAT_REQUEST:
        send_control(c, BSC_HEARTBEAT_ACK, m.message_id);
        return;
    case BSC_HEARTBEAT_ACK:
    case BSC_DISCONNECT_ACK:
        if (m.message_id == c->pending_id) {
            c->pending_id = 0;
            c->bsc_deadline = 0;
            if (m.function == BSC_DISCONNECT_ACK) bsc_conn_close(c, BSC_WS_CLOSE_NORMAL, now, 2000);
        }
        return;
    case BSC_DISCONNECT_REQUEST:
        send_control(c, BSC_DISCONNECT_ACK, m.message_id);
        c->bsc_ready = false;
        if (c->retiring) {
            // Both sides asked at once: both have their answer, nothing waits for ours.
            bsc_conn_close(c, BSC_WS_CLOSE_NORMAL, now, 2000);
            return;
        }
        // The peer closes the WebSocket; if it does not, we do after the wait.
        c->bsc_deadline = now + secs(S.conf.disconnect_wait_s);
        return;
    case BSC_CONNECT_REQUEST:
    case BSC_CONNECT_ACCEPT:
        return;
    default:
        break;
    }
    if (c->role == ROLE_HUB_NODE) hub_forward(c, &m);
    else node_receive(c, &m);
}

void on_closed(BSC_CONN* c, std::uint16_t code, const char* why)
{
    const std::uint16_t i = static_cast<std::uint16_t>(index_of(c));
    const std::uint64_t now = now_ms();
    for (Resolution& r : S.resolution)
        if (r.conn == i) r.conn = kNoConn;
    const std::uint16_t error = error_for(c, code, why);
    if (c->client && i == S.attempt_conn) {
        note_hub(static_cast<Role>(c->role), c, false, error, why);
        log_func(log_warning, "SC: hub %s not reached (%s)", hub_uri(static_cast<Role>(c->role)), why);
        attempt_failed(static_cast<Role>(c->role), now, false);
    } else if (c->client && i == S.hub_conn) {
        const Role lost = static_cast<Role>(c->role);
        S.hub_conn = kNoConn;
        note_hub(lost, c, false, error, why);
        log_func(log_warning, "SC: connection to the %s hub lost (%u, %s)",
                 lost == ROLE_HUB_PRIMARY ? "primary" : "failover", code, why);
        if (!S.stopping) {
            // The other hub at once; after both, the back-off.
            S.attempt_role = ROLE_NONE;
            if (lost == ROLE_HUB_PRIMARY && S.conf.failover_hub_uri[0]) {
                S.attempt_role = ROLE_HUB_FAILOVER;
                S.next_attempt = now;
            } else {
                S.attempt_role = S.conf.primary_hub_uri[0] ? ROLE_HUB_PRIMARY : ROLE_HUB_FAILOVER;
                S.next_attempt = now;
            }
        }
    } else if (c->role == ROLE_HUB_NODE && c->bsc_ready) {
        char text[18];
        bsc_vmac_text(c->peer_vmac, text);
        log_func(log_info, "SC hub: node %s left (%u)", text, code);
    }
    if (c->role == ROLE_HUB_NODE && c->was_ready) {
        note_node(c, false, error, why);
    } else if ((c->role == ROLE_DC_IN || c->role == ROLE_DC_OUT) && (c->was_ready || c->client)) {
        // The loser of two crossing connections leaves while the other stays up.
        if (!direct_to(c->peer_vmac)) note_direct(c, false, error, why, nullptr);
    } else if (!c->client && !c->was_ready && !S.stopping) {
        note_failed_request(c, error, why);
    }
    c->role = ROLE_NONE;
    c->bsc_ready = false;
    count_peers();
}

const BSC_CONN_EVENTS kEvents = {on_opened, on_message, on_closed};

// Heartbeats, answers that did not come, silent peers.
void conn_timers(BSC_CONN* c, std::uint64_t now)
{
    if (c->state != BSC_CONN_OPEN) return;
    if (c->bsc_deadline && now >= c->bsc_deadline) {
        log_func(log_warning, "SC: %s did not answer in time", c->peer);
        c->bsc_deadline = 0;
        if (!c->refusal && !c->was_ready) c->refusal = ERROR_CODE_TIMEOUT;
        bsc_conn_close(c, BSC_WS_CLOSE_NORMAL, now, 2000);
        return;
    }
    if (!c->bsc_ready) return;
    const std::uint64_t hb = secs(S.conf.heartbeat_timeout_s);
    if (c->client) {
        if (c->pending_id == 0 && now - std::min(c->last_rx, c->last_tx) >= hb) {
            c->pending_id = next_id();
            c->bsc_deadline = now + secs(S.conf.connect_wait_s);
            send_control(c, BSC_HEARTBEAT_REQUEST, c->pending_id);
        }
    } else if (now - c->last_rx >= 2 * hb) {
        log_func(log_warning, "SC: %s silent for twice the heartbeat time: closed", c->peer);
        bsc_conn_close(c, BSC_WS_CLOSE_GOING_AWAY, now, 2000);
    }
}

std::uint64_t next_wake(std::uint64_t now)
{
    std::uint64_t due = now + kMaxWaitMs;
    auto at = [&](std::uint64_t t) {
        if (t) due = std::min(due, std::max(t, now));
    };
    if (connector_waiting()) at(std::max<std::uint64_t>(S.next_attempt, 1));
    const std::uint64_t hb = secs(S.conf.heartbeat_timeout_s);
    for (const BSC_CONN& c : S.conn) {
        if (c.state == BSC_CONN_FREE) continue;
        if (c.state != BSC_CONN_OPEN) at(c.deadline);
        at(c.bsc_deadline);
        if (c.state == BSC_CONN_OPEN && c.bsc_ready)
            at(c.client ? std::min(c.last_rx, c.last_tx) + hb : c.last_rx + 2 * hb);
    }
    if (S.stopping) at(S.stop_deadline);
    return due;
}

void accept_on(int which, std::uint64_t now)
{
    for (;;) {
        const int fd = ::accept4(S.listen_fd[which], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        BSC_CONN* c = free_conn();
        if (!c || S.stopping) {
            ::close(fd);
            log_func(log_warning, "SC: connection refused: %s", c ? "stopping" : "no free connection");
            continue;
        }
        (void)bsc_conn_accept(c, S.server_ctx, fd, S.listen_mask[which], now, secs(S.conf.connect_wait_s));
    }
}

void begin_stop(std::uint64_t now)
{
    S.stopping = true;
    S.stop_deadline = now + secs(S.conf.disconnect_wait_s);
    for (BSC_CONN& c : S.conn) {
        if (c.state == BSC_CONN_FREE) continue;
        if (c.state == BSC_CONN_OPEN && c.bsc_ready) {
            c.pending_id = next_id();
            c.bsc_deadline = S.stop_deadline;
            send_control(&c, BSC_DISCONNECT_REQUEST, c.pending_id);
        } else {
            bsc_conn_close(&c, BSC_WS_CLOSE_GOING_AWAY, now, 1000);
        }
    }
}

bool all_closed()
{
    return std::all_of(S.conn.begin(), S.conn.end(), [](const BSC_CONN& c) { return c.state == BSC_CONN_FREE; });
}

int open_listener(const char* bind_text)
{
    std::string bind = bind_text;
    const std::size_t colon = bind.rfind(':');
    std::string host = bind.substr(0, colon);
    const std::string port = bind.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
    const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    const bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                    ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
    freeaddrinfo(res);
    if (!ok && fd >= 0) ::close(fd);
    return ok ? fd : -1;
}

void report_init(const char* what, const char* detail)
{
    std::printf("ERROR: SC port: %s %s\n\r", what, detail);
    log_func(log_error, "SC port: %s %s", what, detail);
}

}  // namespace

int bsc_link_init(const BSC_CONFIGURATION* conf, const BSC_LINK_HOOKS* hooks, std::uint8_t port)
{
    bsc_link_cleanup();
    if (!conf || !conf->usable) {
        report_init("settings", "incomplete (see the warnings of sc_conf)");
        return -1;
    }
    S.conf = *conf;
    if (hooks) S.hooks = *hooks;
    S.port = port;
    for (BSC_CONN& c : S.conn) c.fd = -1;
    if (bsc_identity_load(S.conf.identity_file, &S.id) != 0)
        log_func(log_warning, "SC: identity not saved; a restart will take a new VMAC");
    publish_identity();
    const bool no_certificate = access(S.conf.certificate, R_OK) != 0;
    if (S.conf.csr[0] && (no_certificate || access(S.conf.csr, F_OK) != 0)) {
        // The device's request, named by its UUID: for a first certificate
        // (the key made too when missing), or the renewal of the one in use
        // from its key.
        char cn[2 * BSC_UUID_SIZE + 1];
        for (std::size_t i = 0; i < BSC_UUID_SIZE; ++i) std::snprintf(cn + 2 * i, 3, "%02x", S.id.uuid[i]);
        (void)bsc_tls_make_csr(S.conf.private_key, S.conf.csr, cn, no_certificate);
    }
    const BSC_TLS_FILES files{S.conf.certificate, S.conf.private_key, S.conf.ca_certificates};
    S.client_ctx = bsc_tls_context(&files, false);
    if (!S.client_ctx) {
        bsc_link_cleanup();
        return -1;
    }
    if (S.conf.hub_function_enable || S.conf.direct_connect_enable) {
        S.server_ctx = bsc_tls_context(&files, true);
        if (!S.server_ctx) {
            bsc_link_cleanup();
            return -1;
        }
    }
    const bool same_bind = S.conf.hub_function_enable && S.conf.direct_connect_enable &&
                           std::strcmp(S.conf.hub_function_bind, S.conf.direct_connect_bind) == 0;
    if (S.conf.hub_function_enable) {
        S.listen_fd[0] = open_listener(S.conf.hub_function_bind);
        S.listen_mask[0] = static_cast<std::uint8_t>(BSC_ACCEPT_HUB | (same_bind ? BSC_ACCEPT_DC : 0));
        if (S.listen_fd[0] < 0) {
            report_init("hub function cannot listen on", S.conf.hub_function_bind);
            bsc_link_cleanup();
            return -1;
        }
    }
    if (S.conf.direct_connect_enable && !same_bind) {
        S.listen_fd[1] = open_listener(S.conf.direct_connect_bind);
        S.listen_mask[1] = BSC_ACCEPT_DC;
        if (S.listen_fd[1] < 0) {
            report_init("direct connections cannot listen on", S.conf.direct_connect_bind);
            bsc_link_cleanup();
            return -1;
        }
    }
    S.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    S.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    bsc.watched = {};
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = kWatchWake;
    bool watching = S.wake_fd >= 0 && S.epoll_fd >= 0 && epoll_ctl(S.epoll_fd, EPOLL_CTL_ADD, S.wake_fd, &e) == 0;
    for (std::uint32_t which = 0; which < 2; ++which) {
        e.data.u32 = kWatchListener + which;
        if (S.listen_fd[which] >= 0) watching = watching && epoll_ctl(S.epoll_fd, EPOLL_CTL_ADD, S.listen_fd[which], &e) == 0;
    }
    if (!watching) {   // a port that would never hear a stop or a peer
        report_init("cannot wait for its sockets:", std::strerror(errno));
        bsc_link_cleanup();
        return -1;
    }
    bsc.listeners_watched = true;
    S.local_hub = S.conf.hub_function_enable && !S.conf.primary_hub_uri[0];
    if (S.local_hub) note_hub(ROLE_HUB_PRIMARY, nullptr, true, 0, nullptr);   // our node on our own hub
    S.delay_ms = static_cast<std::uint32_t>(secs(S.conf.minimum_reconnect_s));
    S.attempt_role = S.conf.primary_hub_uri[0] ? ROLE_HUB_PRIMARY : ROLE_HUB_FAILOVER;
    std::uint16_t id;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1) S.message_id = id;
    stop_requested = false;
    S.initialised = true;
    network_number = S.conf.network_number;
    count_peers();
    char text[18];
    bsc_vmac_text(S.id.vmac, text);
    log_func(log_info, "SC port: network %u, VMAC %s%s", S.conf.network_number, text,
             S.conf.hub_function_enable ? ", hub function on" : "");
    return 0;
}

namespace {

void unwatch(int fd)
{
    if (fd >= 0) (void)epoll_ctl(S.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

// Whether slot i's epoll entry was made for the connection the slot holds now.
bool watched_is_current(std::size_t i)
{
    const auto& w = bsc.watched[i];
    return w.fd == bsc_conn_fd(&S.conn[i]) && w.generation == S.conn[i].generation;
}

// The epoll set kept equal to what a turn waits for: each connection's socket
// with its events, the listeners until the wind-down. Stale entries go first,
// then new ones come in: a socket number closed and taken again since the last
// turn never takes the new socket's entry with it.
void watch_sockets()
{
    if (S.stopping && bsc.listeners_watched) {
        for (int fd : S.listen_fd) unwatch(fd);
        bsc.listeners_watched = false;
    }
    for (std::size_t i = 0; i < S.conn.size(); ++i) {
        auto& w = bsc.watched[i];
        if (w.fd >= 0 && !watched_is_current(i)) {
            unwatch(w.fd);
            w.fd = -1;
        }
    }
    for (std::size_t i = 0; i < S.conn.size(); ++i) {
        const BSC_CONN& c = S.conn[i];
        auto& w = bsc.watched[i];
        const int fd = bsc_conn_fd(&c);
        if (fd < 0) continue;
        const auto events = static_cast<std::uint32_t>(static_cast<std::uint16_t>(bsc_conn_events(&c)));
        if (w.fd == fd && w.events == events) continue;
        epoll_event e{};
        e.events = events;
        e.data.u32 = kWatchConn + static_cast<std::uint32_t>(i);
        if (epoll_ctl(S.epoll_fd, w.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) == 0) {
            w.fd = fd;
            w.generation = c.generation;
            w.events = events;
        }
    }
}

// One turn of the link's loop: queued NPDUs out, timers, then a wait of at
// most max_wait_ms for input, which it serves. false once the wind-down is over.
bool link_turn(int max_wait_ms)
{
    std::uint64_t now = read_clock();
    if (stop_requested && !S.stopping) begin_stop(now);
    if (S.stopping && (all_closed() || now >= S.stop_deadline)) return false;
    if (!S.stopping) drain_tx_queue();
    connector_tick(now);
    for (BSC_CONN& c : S.conn) {
        if (c.state == BSC_CONN_FREE) continue;   // most of the pool, every turn
        bsc_conn_tick(&c, now, &kEvents);
        conn_timers(&c, now);
        bsc_conn_flush(&c, &kEvents);
    }
    watch_sockets();
    const std::uint64_t wake = next_wake(now);
    int timeout = static_cast<int>(wake > now ? std::min<std::uint64_t>(wake - now, max_wait_ms) : 0);
    if (tx_queue.count.load() > 0 && !S.stopping) timeout = 0;
    const int n = epoll_wait(S.epoll_fd, bsc.ready.data(), static_cast<int>(bsc.ready.size()), timeout);
    if (n < 0) return true;
    now = read_clock();
    for (int i = 0; i < n; ++i) {
        const std::uint32_t what = bsc.ready[static_cast<std::size_t>(i)].data.u32;
        const std::uint32_t events = bsc.ready[static_cast<std::size_t>(i)].events;
        if (what == kWatchWake) {
            std::uint64_t value;
            (void)!read(S.wake_fd, &value, sizeof value);
        } else if (what < kWatchConn) {
            if (!S.stopping) accept_on(static_cast<int>(what - kWatchListener), now);
        } else if (const std::size_t slot = what - kWatchConn; slot < S.conn.size()) {
            // The event is for the connection the set was made with: one
            // closed (and its slot taken again) in this loop is not served.
            // The clock again: a receive hook before it may have waited for
            // the object model, and receive times drive the silence timers.
            if (watched_is_current(slot))
                bsc_conn_service(&S.conn[slot], static_cast<short>(events), i > 0 ? read_clock() : now, &kEvents);
        }
    }
    return true;
}

}  // namespace

void bsc_link_run(void)
{
    if (!S.initialised) return;
    const PipeSignalBlocked quiet_pipe;
    running = true;
    bsc.link_thread = std::this_thread::get_id();
    while (link_turn(kMaxWaitMs)) {
    }
    for (BSC_CONN& c : S.conn) bsc_conn_drop(&c);
    S.hub_conn = S.attempt_conn = kNoConn;
    S.local_hub = false;
    count_peers();
    bsc.link_thread = std::thread::id{};
    running = false;
}

void bsc_link_attach(void)
{
    if (!S.initialised) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    running = true;
    bsc.link_thread = std::this_thread::get_id();
}

void bsc_link_step(std::uint32_t max_wait_ms)
{
    if (!S.initialised || bsc.link_thread.load() != std::this_thread::get_id()) return;
    (void)link_turn(static_cast<int>(std::min<std::uint32_t>(max_wait_ms, kMaxWaitMs)));
}

void bsc_link_wake(void)
{
    const int fd = S.wake_fd;
    if (fd < 0 || bsc.link_thread.load() == std::this_thread::get_id()) return;
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

void bsc_link_stop(void)
{
    stop_requested = true;
    const int fd = S.wake_fd;
    if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
}

void bsc_link_cleanup(void)
{
    const PipeSignalBlocked quiet_pipe;   // closing may still write to a peer
    for (BSC_CONN& c : S.conn)
        if (c.state != BSC_CONN_FREE) bsc_conn_drop(&c);
    for (int& fd : S.listen_fd)
        if (fd >= 0) ::close(fd);
    if (S.wake_fd >= 0) ::close(S.wake_fd);
    if (S.epoll_fd >= 0) ::close(S.epoll_fd);
    bsc_tls_free(S.client_ctx);
    bsc_tls_free(S.server_ctx);
    S.conf = BSC_CONFIGURATION{};
    S.hooks = BSC_LINK_HOOKS{};
    S.port = 0;
    S.client_ctx = S.server_ctx = nullptr;
    S.listen_fd[0] = S.listen_fd[1] = -1;
    S.wake_fd = -1;
    S.epoll_fd = -1;
    S.resolution = {};
    S.local_hub = false;
    S.hub_conn = S.attempt_conn = kNoConn;
    S.attempt_role = ROLE_NONE;
    S.next_attempt = 0;
    S.stopping = false;
    S.initialised = false;
    network_number = 0;
    {
        std::lock_guard lock(tx_queue.mutex);
        tx_queue.head = tx_queue.count = 0;
    }
    hub_status = BSC_HUB_NONE;
    hub_nodes = 0;
    direct_count = 0;
    std::lock_guard lock(status_mutex);
    records = BSC_LINK_CONNECTIONS{};
}

namespace {

// As at process start (tests; never while the link thread runs).
void bsc_link_reset()
{
    bsc_link_cleanup();
    S = LinkState{};
    for (auto* n : {&counters.npdu_rx, &counters.npdu_tx, &counters.dropped, &counters.naks_sent,
                    &counters.naks_received, &counters.duplicate_vmac, &counters.hub_connects})
        *n = 0;
    stop_requested = false;
    running = false;
    bsc.link_thread = std::thread::id{};
    bsc.watched = {};
    bsc.listeners_watched = false;
    std::lock_guard lock(status_mutex);
    status_id = BSC_IDENTITY{};
}

}  // namespace

bool bsc_link_send(const BACNET_ADDRESS* dest, const std::uint8_t* npdu, std::uint16_t len)
{
    if (!dest || !npdu || len == 0 || len > BSC_MAX_NPDU_LEN || !S.initialised) return false;
    const bool link_thread = bsc.link_thread.load() == std::this_thread::get_id();
    if (link_thread && !S.stopping && tx_queue.count.load() == 0) {
        // The link's own thread (a reply from the receive hook or its port's
        // pass) sends at once, as a drained slot would be: into the
        // connection's buffer, written before the thread waits again.
        return node_send(*dest, npdu, len);
    }
    {
        std::unique_lock lock(tx_queue.mutex);
        if (tx_queue.count == LIMIT_SC_TX_SLOTS && link_thread && !S.stopping) {
            // A port thread that runs the link answers many requests in one
            // step: it sends what is queued itself rather than drop.
            lock.unlock();
            drain_tx_queue();
            lock.lock();
        }
        if (tx_queue.count == LIMIT_SC_TX_SLOTS) {
            ++counters.dropped;
            return false;
        }
        TxSlot& t = tx_queue.slot[(tx_queue.head + tx_queue.count) % LIMIT_SC_TX_SLOTS];
        t.dest = *dest;
        t.len = len;
        std::memcpy(t.npdu, npdu, len);
        ++tx_queue.count;
    }
    if (!link_thread) bsc_link_wake();
    return true;
}

std::uint16_t bsc_link_network(void) { return network_number; }

void bsc_link_get_my_address(BACNET_ADDRESS* addr)
{
    if (!addr) return;
    *addr = BACNET_ADDRESS{};
    std::lock_guard lock(status_mutex);
    addr->mac_len = BSC_VMAC_SIZE;
    std::memcpy(addr->mac, status_id.vmac, BSC_VMAC_SIZE);
}

void bsc_link_get_broadcast_address(BACNET_ADDRESS* addr)
{
    if (!addr) return;
    *addr = BACNET_ADDRESS{};
    addr->mac_len = BSC_VMAC_SIZE;
    std::memcpy(addr->mac, BSC_BROADCAST_VMAC, BSC_VMAC_SIZE);
    addr->net = BACNET_BROADCAST_NETWORK;
}

void bsc_link_status(BSC_LINK_STATUS* s)
{
    if (!s) return;
    *s = BSC_LINK_STATUS{};
    s->running = running;
    s->hub = hub_status;
    {
        std::lock_guard lock(status_mutex);
        std::memcpy(s->vmac, status_id.vmac, BSC_VMAC_SIZE);
        std::memcpy(s->uuid, status_id.uuid, BSC_UUID_SIZE);
    }
    s->hub_nodes = hub_nodes;
    s->direct = direct_count;
    s->npdu_rx = counters.npdu_rx;
    s->npdu_tx = counters.npdu_tx;
    s->dropped = counters.dropped;
    s->naks_sent = counters.naks_sent;
    s->naks_received = counters.naks_received;
    s->duplicate_vmac = counters.duplicate_vmac;
    s->hub_connects = counters.hub_connects;
}

void bsc_link_connections(BSC_LINK_CONNECTIONS* out)
{
    if (!out) return;
    std::lock_guard lock(status_mutex);
    *out = records;
}
