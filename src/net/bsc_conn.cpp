/*
 * Drives one Secure Connect connection through TCP connect, TLS handshake, the HTTP WebSocket
 * upgrade, framed binary messages and the closing handshake. The owner's wait loop polls for what
 * bsc_conn_events asks and passes readiness to bsc_conn_service, which completes the connect,
 * steps the handshake, writes tx and reads into rx. read_ready hands rx to upgrade or frames, and
 * these raise the opened and message callbacks. Outgoing frames and upgrade text are appended to
 * tx and written by flush, and bsc_conn_tick ends handshakes or closes that pass their deadline.
 * Each end runs through finish, which releases TLS and the socket, frees the slot and calls
 * closed.
 */
#include "net/bsc_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/bsc_tls.h"
#include "platform/log.h"

namespace {

constexpr std::uint16_t kDefaultPort = 443;

// The socket is made non-blocking so connect, TLS calls and reads return at once with a want-read
// or want-write instead of stalling the loop. TCP_NODELAY keeps small frames from being held back.
// Errors from both calls are ignored.
void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes "address:port" for IPv4 and "[address]:port" for IPv6 into peer for log lines. Any other
// family leaves peer as it was, which is empty after reset.
void describe_peer(BSC_CONN* c, const sockaddr* sa)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        std::snprintf(c->peer, sizeof c->peer, "%s:%u", host, port);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        std::snprintf(c->peer, sizeof c->peer, "[%s]:%u", host, port);
    }
}

// Every field that a previous connection in the slot could have set goes back to its start value,
// the owner's link fields too. generation grows by one for each connection made in the slot.
void reset(BSC_CONN* c)
{
    // The buffers need no clearing: their lengths say what they hold.
    ++c->generation;
    c->state = BSC_CONN_FREE;
    c->fd = -1;
    c->ssl = nullptr;
    c->want_write = false;
    c->rx_len = c->msg_len = c->tx_len = 0;
    c->in_message = false;
    c->close_sent = false;
    c->close_code = 0;
    c->peer[0] = '\0';
    c->role = 0;
    c->bsc_ready = false;
    c->retiring = false;
    c->was_ready = false;
    c->refusal = 0;
    c->pending_id = 0;
    c->bsc_deadline = 0;
    c->peer_max_bvlc = c->peer_max_npdu = 0;
}

// Ends the connection and reports it; the owner's fields stay readable in the callback.
void finish(BSC_CONN* c, std::uint16_t code, const char* why, const BSC_CONN_EVENTS* ev)
{
    // A second finish on a freed slot does nothing, so the connection is not closed twice and
    // closed is not raised twice.
    if (c->state == BSC_CONN_FREE) return;
    // Every connection is reported, a refused incoming one too (the link counts failed requests).
    const bool reported = true;
    if (c->ssl) {
        // close_notify is sent only over a finished handshake. The session is freed either way.
        if (SSL_is_init_finished(c->ssl)) (void)SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    // OpenSSL's error queue is per thread. Clearing it keeps errors from this connection from
    // being read after the next TLS call on the thread.
    ERR_clear_error();
    if (c->fd >= 0 && c->state == BSC_CONN_TLS_HANDSHAKE) {
        // A refused handshake: take what the peer already sent, or the close
        // would reset the connection and lose the alert that says why.
        (void)::shutdown(c->fd, SHUT_WR);
        std::uint8_t sink[512];
        // At most 16 non-blocking reads of 512 bytes each, ending at the first empty or failed
        // read.
        for (int i = 0; i < 16 && ::recv(c->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
    // The slot is free before closed runs, so a callback that calls bsc_conn_close or
    // bsc_conn_drop on it does nothing. The other fields, such as peer and the owner's state, are
    // not touched until the next reset.
    c->state = BSC_CONN_FREE;
    if (ev && ev->closed && reported) ev->closed(c, code, why);
}

void fail(BSC_CONN* c, const char* what, const char* detail, const BSC_CONN_EVENTS* ev)
{
    // The reason is cut at 255 characters. The log says "to" for an outgoing connection and "from"
    // for an accepted one, and the connection then ends with the abnormal close code.
    char why[256];
    std::snprintf(why, sizeof why, "%s: %s", what, detail);
    log_func(log_error, "SC: connection %s %s %s", c->client ? "to" : "from", c->peer, why);
    finish(c, BSC_WS_CLOSE_ABNORMAL, why, ev);
}

// Writes what is queued, as far as TLS takes it now. false on a broken
// connection (the caller ends it).
bool flush(BSC_CONN* c)
{
    // want_write is set again only when SSL_write stops on a socket that is not writable.
    c->want_write = false;
    while (c->tx_len > 0) {
        const int n = SSL_write(c->ssl, c->tx, static_cast<int>(c->tx_len));
        if (n > 0) {
            c->tx_len -= static_cast<std::size_t>(n);
            // After a partial write the rest moves to the front, so tx always holds unsent bytes
            // starting at offset 0.
            std::memmove(c->tx, c->tx + n, c->tx_len);
            continue;
        }
        const int err = SSL_get_error(c->ssl, n);
        if (err == SSL_ERROR_WANT_WRITE) {
            c->want_write = true;
            return true;
        }
        // WANT_READ means TLS must read from the peer first. The bytes stay queued and the
        // connection counts as alive; any other error returns false.
        return err == SSL_ERROR_WANT_READ;
    }
    return true;
}

bool flush_or_fail(BSC_CONN* c, const BSC_CONN_EVENTS* ev)
{
    if (flush(c)) return true;
    // errno can be 0 after a pure TLS failure, and then the text "TLS error" is used.
    fail(c, "send", errno ? std::strerror(errno) : "TLS error", ev);
    return false;
}

// Masking keys come from the CSPRNG, fetched in blocks (one call per frame
// cost more than the rest of the framing).
bool next_mask(std::uint8_t (&mask)[4])
{
    // A 256-byte pool per thread gives 64 masks per RAND_bytes call, taken from the end downward.
    // Example: with left at 256 the mask is pool[252..255] and left becomes 252. Since 256 is a
    // multiple of 4, left reaches 0 exactly and the next call refills.
    static thread_local std::uint8_t pool[256];
    static thread_local std::size_t left = 0;
    if (left < sizeof mask) {
        if (RAND_bytes(pool, sizeof pool) != 1) return false;
        left = sizeof pool;
    }
    left -= sizeof mask;
    std::memcpy(mask, pool + left, sizeof mask);
    return true;
}

// Appends one WebSocket frame to tx. Only the client side masks, because the WebSocket protocol
// requires client-to-server frames to be masked. When no mask can be made, or the header and
// payload do not fit in the free space, it returns false and tx is unchanged.
bool queue_frame(BSC_CONN* c, std::uint8_t opcode, const std::uint8_t* data, std::size_t len)
{
    std::uint8_t mask[4];
    const std::uint8_t* m = nullptr;
    if (c->client) {
        if (!next_mask(mask)) return false;
        m = mask;
    }
    std::uint8_t head[BSC_WS_MAX_HEADER];
    const std::size_t h = bsc_ws_frame_header(head, opcode, len, m);
    // Written as a subtraction from the capacity, so it cannot overflow while tx_len stays within
    // BSC_CONN_TX_BYTES.
    if (h + len > BSC_CONN_TX_BYTES - c->tx_len) return false;
    std::memcpy(c->tx + c->tx_len, head, h);
    if (m) bsc_ws_mask_copy(c->tx + c->tx_len + h, data, len, m);
    else if (len) std::memcpy(c->tx + c->tx_len + h, data, len);
    c->tx_len += h + len;
    return true;
}

void send_close(BSC_CONN* c, std::uint16_t code)
{
    const std::uint8_t body[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    // The close code goes out big-endian. BSC_WS_CLOSE_NO_STATUS and BSC_WS_CLOSE_ABNORMAL are
    // never put on the wire, so they give an empty close body.
    const bool with_code = code != BSC_WS_CLOSE_NO_STATUS && code != BSC_WS_CLOSE_ABNORMAL;
    c->close_sent = true;
    c->close_code = code;
    // Clearing tx also drops any messages queued before the close.
    if (!queue_frame(c, BSC_WS_CLOSE, body, with_code ? 2 : 0)) {
        // No room: the peer sees the TCP close instead.
        c->tx_len = 0;
    }
}

// A protocol fault: close with the code and stop reading.
void refuse(BSC_CONN* c, std::uint16_t code, std::uint64_t now, const BSC_CONN_EVENTS* ev)
{
    // bsc_conn_close moves an open connection to CLOSING with a 2000 ms deadline. A connection
    // still in its handshake ends at once, and a closing one is left as it is. The flush then
    // sends the close frame now. Clearing rx stops any further frames of the faulty stream from
    // being parsed.
    log_func(log_warning, "SC: connection %s %s closed with %u (protocol)", c->client ? "to" : "from", c->peer, code);
    bsc_conn_close(c, code, now, 2000);
    if (flush_or_fail(c, ev)) c->rx_len = 0;
}

void opened(BSC_CONN* c, const BSC_CONN_EVENTS* ev)
{
    c->state = BSC_CONN_OPEN;
    // A deadline of 0 turns off bsc_conn_tick's check for the open connection. The opened callback
    // may close the connection again, and upgrade checks for that.
    c->deadline = 0;
    if (ev && ev->opened) ev->opened(c);
}

// The HTTP upgrade, both sides. false when the connection ended.
bool upgrade(BSC_CONN* c, const BSC_CONN_EVENTS* ev)
{
    const char* text = reinterpret_cast<const char*>(c->rx);
    // Each parser returns the bytes of the HTTP head it used: 0 while the head is incomplete (wait
    // for more), negative when the upgrade is refused.
    int used = 0;
    if (c->client) {
        int status = 0;
        // The client checks the server's answer against its own ws_key and the sub-protocol it
        // asked for.
        used = bsc_ws_parse_response(text, c->rx_len, c->ws_key,
                                     c->hub_protocol ? BSC_WS_PROTOCOL_HUB : BSC_WS_PROTOCOL_DC, &status);
        if (used < 0) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "HTTP status %d", status);
            fail(c, "WebSocket upgrade refused", detail, ev);
            return false;
        }
    } else {
        BSC_WS_REQUEST req;
        int status = 400;
        used = bsc_ws_parse_request(text, c->rx_len, &req, &status);
        if (used > 0) {
            // The hub protocol wins when it is both offered and accepted. Otherwise DC must be
            // offered and accepted, or the request is refused. Example: accept_mask BSC_ACCEPT_DC
            // with a request offering both protocols gives hub_protocol false and an accepted DC
            // upgrade.
            c->hub_protocol = req.offers_hub && (c->accept_mask & BSC_ACCEPT_HUB);
            if (!c->hub_protocol && !(req.offers_dc && (c->accept_mask & BSC_ACCEPT_DC))) used = -1;
        }
        char answer[512];
        int n = -1;
        if (used > 0)
            n = bsc_ws_server_response(answer, sizeof answer, req.key,
                                       c->hub_protocol ? BSC_WS_PROTOCOL_HUB : BSC_WS_PROTOCOL_DC);
        else if (used < 0)
            n = bsc_ws_refusal(answer, sizeof answer, status == 101 ? 400 : status);
        // An answer that does not fit in tx is not sent. For a refusal the connection ends anyway.
        if (n > 0 && static_cast<std::size_t>(n) <= BSC_CONN_TX_BYTES - c->tx_len) {
            std::memcpy(c->tx + c->tx_len, answer, static_cast<std::size_t>(n));
            c->tx_len += static_cast<std::size_t>(n);
        }
        if (used < 0) {
            (void)flush(c);
            fail(c, "WebSocket upgrade refused", "no acceptable request or sub-protocol", ev);
            return false;
        }
    }
    if (used == 0) return true;
    // Bytes after the head, such as a first frame sent right behind it, stay in rx for frames.
    c->rx_len -= static_cast<std::size_t>(used);
    std::memmove(c->rx, c->rx + used, c->rx_len);
    opened(c, ev);
    return c->state != BSC_CONN_FREE;
}

// Frames in rx, one after the other. false when the connection ended.
bool frames(BSC_CONN* c, std::uint64_t now, const BSC_CONN_EVENTS* ev)
{
    while (c->state == BSC_CONN_OPEN || c->state == BSC_CONN_CLOSING) {
        BSC_WS_FRAME f;
        std::uint16_t code = 0;
        // Only the server side (not client) requires masked frames. Frames are limited to
        // BSC_MAX_BVLC_LEN, which is also the size of msg. A result of 0 means the frame is still
        // incomplete.
        const long n = bsc_ws_parse_frame(c->rx, c->rx_len, !c->client, BSC_MAX_BVLC_LEN, &f, &code);
        if (n == 0) return true;
        if (n < 0) {
            refuse(c, code, now, ev);
            return c->state != BSC_CONN_FREE;
        }
        std::uint8_t* payload = c->rx + f.header_length;
        const std::size_t len = static_cast<std::size_t>(f.payload_length);
        // The payload is unmasked in place inside rx.
        bsc_ws_unmask(&f, payload);
        std::uint16_t fault = 0;
        switch (f.opcode) {
        case BSC_WS_TEXT:
            fault = BSC_WS_CLOSE_UNSUPPORTED_DATA;   // BVLC-SC travels in binary messages only
            break;
        case BSC_WS_BINARY:
            // A new binary frame while a fragmented message is still open is a protocol error.
            if (c->in_message) {
                fault = BSC_WS_CLOSE_PROTOCOL_ERROR;
            } else if (f.fin) {
                // An unfragmented message goes to the callback straight from rx, with no copy.
                // While CLOSING, messages are consumed but not delivered.
                if (c->state == BSC_CONN_OPEN && ev && ev->message) ev->message(c, payload, len);
            } else {
                std::memcpy(c->msg, payload, len);
                c->msg_len = len;
                c->in_message = true;
            }
            break;
        case BSC_WS_CONTINUATION:
            if (!c->in_message) {
                fault = BSC_WS_CLOSE_PROTOCOL_ERROR;
            } else if (len > sizeof c->msg - c->msg_len) {
                fault = BSC_WS_CLOSE_TOO_BIG;
            } else {
                std::memcpy(c->msg + c->msg_len, payload, len);
                c->msg_len += len;
                if (f.fin) {
                    c->in_message = false;
                    if (c->state == BSC_CONN_OPEN && ev && ev->message) ev->message(c, c->msg, c->msg_len);
                }
            }
            break;
        case BSC_WS_PING:
            // The pong echoes the ping payload. If tx is full, the pong is not queued.
            if (c->state == BSC_CONN_OPEN) (void)queue_frame(c, BSC_WS_PONG, payload, len);
            break;
        case BSC_WS_PONG:
            break;
        case BSC_WS_CLOSE: {
            const std::uint16_t got =
                len >= 2 ? static_cast<std::uint16_t>(payload[0] << 8 | payload[1]) : BSC_WS_CLOSE_NO_STATUS;
            if (len == 1) {
                fault = BSC_WS_CLOSE_PROTOCOL_ERROR;
                break;
            }
            // When our close went out first, this is the answer and the end uses our code.
            // Otherwise the peer's code is echoed back, with no status answered as normal, and
            // then the connection ends after one flush.
            const bool ours = c->close_sent;
            if (!ours) send_close(c, got == BSC_WS_CLOSE_NO_STATUS ? BSC_WS_CLOSE_NORMAL : got);
            (void)flush(c);
            finish(c, ours ? c->close_code : got, ours ? "closed" : "closed by peer", ev);
            return false;
        }
        }
        // A callback may have freed the slot.
        if (c->state == BSC_CONN_FREE) return false;
        // The callback may have closed it; the frame is taken either way.
        const std::size_t used = static_cast<std::size_t>(n);
        c->rx_len -= std::min(used, c->rx_len);
        std::memmove(c->rx, c->rx + used, c->rx_len);
        // The faulty frame is consumed before the refusal is sent.
        if (fault) {
            refuse(c, fault, now, ev);
            return c->state != BSC_CONN_FREE;
        }
    }
    return c->state != BSC_CONN_FREE;
}

void read_ready(BSC_CONN* c, std::uint64_t now, const BSC_CONN_EVENTS* ev)
{
    for (;;) {
        // rx is full and parsing still left it full, so no frame or head can ever fit.
        if (c->rx_len == sizeof c->rx) {
            // A full buffer that holds no complete frame or head.
            if (c->state == BSC_CONN_WS_HANDSHAKE) fail(c, "WebSocket upgrade", "head too long", ev);
            else refuse(c, BSC_WS_CLOSE_TOO_BIG, now, ev);
            return;
        }
        // A read that wanted to write (TLS's own record) and has now gone
        // on leaves nothing to wait for: a writable socket would wake every wait.
        if (c->tx_len == 0) c->want_write = false;
        // With read-ahead on, records already buffered do not show in poll, so the loop keeps
        // reading until TLS needs more from the socket.
        const int n = SSL_read(c->ssl, c->rx + c->rx_len, static_cast<int>(sizeof c->rx - c->rx_len));
        if (n <= 0) {
            const int err = SSL_get_error(c->ssl, n);
            if (err == SSL_ERROR_WANT_READ) return;
            if (err == SSL_ERROR_WANT_WRITE) {
                c->want_write = true;
                return;
            }
            // ZERO_RETURN is the peer's TLS close_notify, and SYSCALL with errno 0 is end of file
            // without one. Both end the connection without a log line: with our close code if we
            // had sent one, else abnormal.
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
                finish(c, c->close_sent ? c->close_code : BSC_WS_CLOSE_ABNORMAL, "connection closed", ev);
            } else {
                char why[160];
                bsc_tls_failure_text(c->ssl, why, sizeof why);
                fail(c, "receive", why, ev);
            }
            return;
        }
        // short_read is measured against the free space before rx_len grows.
        const bool short_read = static_cast<std::size_t>(n) < sizeof c->rx - c->rx_len;
        c->rx_len += static_cast<std::size_t>(n);
        // If upgrade opens the connection, frames runs in the same pass on the bytes left after
        // the head.
        const bool alive = c->state == BSC_CONN_WS_HANDSHAKE ? upgrade(c, ev) : true;
        if (!alive) return;
        if (c->state != BSC_CONN_WS_HANDSHAKE && !frames(c, now, ev)) return;
        // Less than asked and nothing buffered in TLS: the socket is empty for
        // now, poll says when more comes (saves a read that would block).
        if (short_read && c->state != BSC_CONN_FREE && SSL_pending(c->ssl) == 0 && !SSL_has_pending(c->ssl)) return;
    }
}

void handshake(BSC_CONN* c, const BSC_CONN_EVENTS* ev)
{
    // One step of the non-blocking TLS handshake. On success the state moves to the WebSocket
    // handshake, and a client queues its HTTP upgrade request with the peer text (numeric
    // address:port) as host. If the request cannot be built, nothing is queued and bsc_conn_tick
    // later times out the handshake. The server waits for the request without sending.
    const int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
        c->want_write = false;
        c->state = BSC_CONN_WS_HANDSHAKE;
        if (c->client) {
            char host[64];
            std::snprintf(host, sizeof host, "%s", c->peer);
            char req[512];
            const int n = bsc_ws_client_request(req, sizeof req, host, "/", c->ws_key,
                                                c->hub_protocol ? BSC_WS_PROTOCOL_HUB : BSC_WS_PROTOCOL_DC);
            if (n > 0) {
                std::memcpy(c->tx, req, static_cast<std::size_t>(n));
                c->tx_len = static_cast<std::size_t>(n);
            }
        }
        return;
    }
    const int err = SSL_get_error(c->ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
        c->want_write = false;
        return;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        c->want_write = true;
        return;
    }
    char why[160];
    bsc_tls_failure_text(c->ssl, why, sizeof why);
    fail(c, "TLS handshake", why, ev);
}

bool start_tls(BSC_CONN* c, SSL_CTX* ctx)
{
    // On failure the session may already be stored in ssl. The role follows client, and the
    // handshake itself starts at the next bsc_conn_service.
    c->ssl = SSL_new(ctx);
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1) return false;
    // A record in one read (header and body together), not two: the reads
    // were half of the link's system calls per message. Records read ahead
    // are invisible to poll: read_ready takes input until TLS wants more
    // from the socket (a partial record), so nothing whole waits there.
    SSL_set_read_ahead(c->ssl, 1);
    if (c->client) SSL_set_connect_state(c->ssl);
    else SSL_set_accept_state(c->ssl);
    c->state = BSC_CONN_TLS_HANDSHAKE;
    return true;
}

// wss://host[:port][/path]: host (brackets for IPv6) and port.
bool split_uri(const char* uri, std::string* host, std::string* port)
{
    std::string u = uri ? uri : "";
    if (u.rfind("wss://", 0) != 0) return false;
    u.erase(0, 6);
    const std::size_t slash = u.find('/');
    if (slash != std::string::npos) u.erase(slash);
    if (u.empty()) return false;
    std::size_t colon;
    if (u[0] == '[') {
        const std::size_t close = u.find(']');
        if (close == std::string::npos) return false;
        *host = u.substr(1, close - 1);
        colon = u.find(':', close);
    } else {
        colon = u.find(':');
        *host = u.substr(0, colon);
    }
    *port = colon == std::string::npos ? std::to_string(kDefaultPort) : u.substr(colon + 1);
    return !host->empty() && !port->empty() && port->find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool bsc_conn_connect(BSC_CONN* c, SSL_CTX* ctx, const char* uri, bool hub_protocol, std::uint64_t now,
                      std::uint64_t timeout_ms)
{
    // The URI is resolved with getaddrinfo and only the first result is used. A non-blocking
    // connect is then started.
    reset(c);
    c->client = true;
    c->hub_protocol = hub_protocol;
    std::string host, port;
    if (!ctx || !split_uri(uri, &host, &port)) {
        log_func(log_error, "SC: %s is not a wss:// URI", uri ? uri : "(none)");
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        log_func(log_error, "SC: %s cannot be resolved", uri);
        return false;
    }
    c->fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0 || !bsc_ws_make_key(c->ws_key)) {
        freeaddrinfo(res);
        finish(c, 0, "", nullptr);
        return false;
    }
    set_nonblocking(c->fd);
    describe_peer(c, res->ai_addr);
    const int r = ::connect(c->fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    // One deadline covers the TCP, TLS and WebSocket handshakes together.
    c->deadline = now + timeout_ms;
    c->ctx = ctx;
    // errno is read right after connect. EINPROGRESS is the normal case. Any other error is kept
    // so that bsc_conn_service reports it through closed, the same path as a connect that fails
    // later.
    c->connect_error = (r != 0 && errno != EINPROGRESS) ? errno : 0;   // reported by the poll loop
    c->state = BSC_CONN_TCP_CONNECTING;
    return true;
}

bool bsc_conn_accept(BSC_CONN* c, SSL_CTX* ctx, int fd, std::uint8_t accept_mask, std::uint64_t now,
                     std::uint64_t timeout_ms)
{
    // Takes fd as the connection's socket. TLS starts on the server side at once, so the first
    // wait is for the client's hello.
    reset(c);
    c->client = false;
    c->accept_mask = accept_mask;
    c->fd = fd;
    c->ctx = ctx;
    set_nonblocking(fd);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // The peer name is filled in only when getpeername succeeds; otherwise it stays empty.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) describe_peer(c, reinterpret_cast<sockaddr*>(&ss));
    c->deadline = now + timeout_ms;
    if (!ctx || !start_tls(c, ctx)) {
        finish(c, 0, "", nullptr);
        return false;
    }
    return true;
}

short bsc_conn_events(const BSC_CONN* c)
{
    switch (c->state) {
    case BSC_CONN_FREE:
        return 0;
    case BSC_CONN_TCP_CONNECTING:
        // A non-blocking connect is complete when the socket becomes writable.
        return POLLOUT;
    default:
        // Every other active state always waits to read, and waits to write when data is queued or
        // TLS asked for it.
        return static_cast<short>(POLLIN | ((c->tx_len > 0 || c->want_write) ? POLLOUT : 0));
    }
}

void bsc_conn_service(BSC_CONN* c, short revents, std::uint64_t now, const BSC_CONN_EVENTS* ev)
{
    // The order is: finish the TCP connect, step TLS, write what is queued, read, then write what
    // reading produced (pongs, close answers, the upgrade response). A connect that finishes here
    // goes straight into its first handshake step in the same call.
    if (c->state == BSC_CONN_FREE || revents == 0) return;
    if (c->state == BSC_CONN_TCP_CONNECTING) {
        int err = c->connect_error;
        socklen_t len = sizeof err;
        // SO_ERROR gives the result of the non-blocking connect.
        if (err == 0 && getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            fail(c, "TCP connect", std::strerror(err), ev);
            return;
        }
        if (!start_tls(c, c->ctx)) {
            fail(c, "TLS", "no session", ev);
            return;
        }
    }
    if (c->state == BSC_CONN_TLS_HANDSHAKE) {
        handshake(c, ev);
        // While the handshake is still running or has failed, there is nothing to read at the
        // WebSocket level.
        if (c->state == BSC_CONN_TLS_HANDSHAKE || c->state == BSC_CONN_FREE) return;
    }
    // A client's upgrade request, queued by handshake, goes out here.
    if (c->tx_len > 0 && !flush_or_fail(c, ev)) return;
    read_ready(c, now, ev);
    if (c->state != BSC_CONN_FREE && c->tx_len > 0) (void)flush_or_fail(c, ev);
}

void bsc_conn_tick(BSC_CONN* c, std::uint64_t now, const BSC_CONN_EVENTS* ev)
{
    // A deadline of 0 means none, and an open connection has none.
    if (c->state == BSC_CONN_FREE || c->state == BSC_CONN_OPEN || c->deadline == 0 || now < c->deadline) return;
    // A close that gets no answer past its deadline ends with our code. Any other state past its
    // deadline is a handshake timeout, reported as a failure with the abnormal code.
    if (c->state == BSC_CONN_CLOSING) finish(c, c->close_code, "closed (no answer from the peer)", ev);
    else fail(c, "handshake", "timed out", ev);
}

bool bsc_conn_send(BSC_CONN* c, const std::uint8_t* data, std::size_t len)
{
    // When the frame still does not fit after one flush, false is returned and nothing is queued.
    // The flush is skipped if the socket already refused writes.
    if (c->state != BSC_CONN_OPEN) return false;
    if (queue_frame(c, BSC_WS_BINARY, data, len)) return true;
    // Full: one read can bring many messages for this peer (TLS reads ahead);
    // write out what waits and try again. A broken connection is found by
    // the loop's next flush.
    return !c->want_write && flush(c) && queue_frame(c, BSC_WS_BINARY, data, len);
}

void bsc_conn_flush(BSC_CONN* c, const BSC_CONN_EVENTS* ev)
{
    // The >= test relies on the enum order: WS_HANDSHAKE, OPEN, CLOSING. When want_write is set
    // the socket is not writable, so bsc_conn_service writes later.
    if (c->state >= BSC_CONN_WS_HANDSHAKE && c->tx_len > 0 && !c->want_write) (void)flush_or_fail(c, ev);
}

void bsc_conn_close(BSC_CONN* c, std::uint16_t code, std::uint64_t now, std::uint64_t timeout_ms)
{
    // Only an open connection gets the closing handshake. One still in its handshake ends at once
    // without the closed callback. CLOSING and FREE stay as they are, so repeated calls do
    // nothing.
    if (c->state != BSC_CONN_OPEN) {
        if (c->state != BSC_CONN_CLOSING && c->state != BSC_CONN_FREE) finish(c, code, "closed", nullptr);
        return;
    }
    // The close frame is only queued here. It goes out at the next flush or service.
    send_close(c, code);
    c->state = BSC_CONN_CLOSING;
    c->deadline = now + timeout_ms;
}

// Events are null, so the closed callback is not raised.
void bsc_conn_drop(BSC_CONN* c) { finish(c, 0, "", nullptr); }

// A free slot reports -1 whatever value fd still holds.
int bsc_conn_fd(const BSC_CONN* c) { return c->state == BSC_CONN_FREE ? -1 : c->fd; }
