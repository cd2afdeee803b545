/*
 * Keeps login sessions and failed-login counters in two fixed tables under one mutex, so memory
 * does not grow with the number of clients. A session maps a random 64-hex-digit token to a user,
 * a role and an idle deadline; each lookup restarts that deadline and clears a dead entry it
 * meets. Failures are counted per user name and per peer address, a login waits while either key
 * is locked, and a success clears both.
 */
#include "web/web_session.h"

#include <array>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/bsp_time.h"
#include "platform/module_state.h"

namespace {

// 32 random bytes written as 64 hex digits; web_session_find turns away any token of another
// length before taking the lock.
constexpr std::size_t kTokenBytes = 32;

// One table slot; an empty token marks it free.
struct Session {
    std::string token;
    WEB_SESSION data;
    std::uint64_t born_ms = 0;
};

// last_ms picks the entry to reuse when the table is full; locked_until_ms 0 means no lock was
// ever set.
struct Failures {
    std::string key;           // "u:<name>" or "p:<address>"
    std::uint32_t count = 0;
    std::uint64_t locked_until_ms = 0;
    std::uint64_t last_ms = 0;
};

// Server worker threads share both tables; a leaf lock, nothing is called under it.
struct SessionState {
    std::mutex mx;
    std::array<Session, WEB_SESSIONS> sessions;
    std::array<Failures, WEB_LOGIN_SLOTS> failures;
};
SessionState st;
KLX_MODULE_STATE(st, "web/web_session", web_session_reset);

// The time taken does not depend on where the tokens differ; an empty stored token never matches,
// so a cleared slot cannot be found.
bool same_token(const std::string& a, std::string_view b)
{
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool alive(const Session& s, std::uint64_t now)
{
    // A session kept busy still ends WEB_SESSION_MAX_S after born_ms, because that limit never
    // moves.
    return !s.token.empty() && now < s.data.expires_ms && now - s.born_ms < WEB_SESSION_MAX_S * 1000ull;
}

// With create, a missing key takes the entry with the smallest last_ms: an unused one (last_ms 0)
// while any remains, else the one that failed longest ago, whose count is lost.
Failures* failures_of(const std::string& key, bool create)
{
    Failures* oldest = &st.failures[0];
    for (Failures& f : st.failures) {
        if (f.key == key)
            return &f;
        if (f.last_ms < oldest->last_ms)
            oldest = &f;
    }
    if (!create)
        return nullptr;
    *oldest = Failures{key};
    return oldest;
}

std::uint32_t lock_left(const std::string& key, std::uint64_t now)
{
    const Failures* f = failures_of(key, false);
    if (!f || f->locked_until_ms <= now)
        return 0;
    // Rounded up to whole seconds: 1500 ms left gives (1500 + 999) / 1000 = 2, so a running lock
    // never reports 0.
    return static_cast<std::uint32_t>((f->locked_until_ms - now + 999) / 1000);
}

std::string user_key(std::string_view user) { return "u:" + std::string(user); }
std::string peer_key(std::string_view peer) { return "p:" + std::string(peer); }

}  // namespace

std::string web_session_create(std::string_view user, WebRole role, std::uint32_t idle_s)
{
    std::array<unsigned char, kTokenBytes> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : raw) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    const std::uint64_t now = Time_getTimer();
    std::lock_guard lk(st.mx);
    // A free or expired slot, else the one closest to its end.
    Session* slot = &st.sessions[0];
    for (Session& s : st.sessions) {
        if (!alive(s, now)) {
            slot = &s;
            break;
        }
        if (s.data.expires_ms < slot->data.expires_ms)
            slot = &s;
    }
    *slot = Session{token, WEB_SESSION{std::string(user), role, now + idle_s * 1000ull}, now};
    return token;
}

bool web_session_find(std::string_view token, std::uint32_t idle_s, WEB_SESSION* out)
{
    if (token.size() != 2 * kTokenBytes)
        return false;
    const std::uint64_t now = Time_getTimer();
    std::lock_guard lk(st.mx);
    for (Session& s : st.sessions) {
        if (!same_token(s.token, token))
            continue;
        if (!alive(s, now)) {
            // An expired match is cleared on the spot, so the next create sees the slot as free.
            s = Session{};
            return false;
        }
        // Every successful lookup pushes the idle deadline out again.
        s.data.expires_ms = now + idle_s * 1000ull;
        if (out)
            *out = s.data;
        return true;
    }
    return false;
}

void web_session_end(std::string_view token)
{
    std::lock_guard lk(st.mx);
    for (Session& s : st.sessions)
        if (same_token(s.token, token))
            s = Session{};
}

void web_session_reset()
{
    std::lock_guard lk(st.mx);
    st.sessions.fill(Session{});
    st.failures.fill(Failures{});
}

std::uint32_t web_login_locked(std::string_view user, std::string_view peer)
{
    const std::uint64_t now = Time_getTimer();
    std::lock_guard lk(st.mx);
    return std::max(lock_left(user_key(user), now), lock_left(peer_key(peer), now));
}

void web_login_failed(std::string_view user, std::string_view peer, std::uint32_t attempts, std::uint32_t lockout_s)
{
    const std::uint64_t now = Time_getTimer();
    std::lock_guard lk(st.mx);
    // Counted under both keys, so one name tried from many addresses, or many names from one
    // address, reaches the limit either way.
    for (const std::string& key : {user_key(user), peer_key(peer)}) {
        Failures* f = failures_of(key, true);
        // A lock that ran out gives a fresh set of attempts.
        if (f->locked_until_ms != 0 && f->locked_until_ms <= now) {
            f->count = 0;
            f->locked_until_ms = 0;
        }
        f->last_ms = now;
        // With attempts 5 and lockout_s 60, the fifth failure in a row sets the lock 60 s ahead; a
        // failure while the lock runs counts again and moves its end to now plus lockout_s.
        if (++f->count >= attempts)
            f->locked_until_ms = now + lockout_s * 1000ull;
    }
}

void web_login_succeeded(std::string_view user, std::string_view peer)
{
    std::lock_guard lk(st.mx);
    // Only entries that already exist are cleared; a success never takes a slot from another key.
    for (const std::string& key : {user_key(user), peer_key(peer)})
        if (Failures* f = failures_of(key, false))
            *f = Failures{};
}
