#pragma once

// Login sessions and the lock-out of failed logins, in memory: a restart of
// the controller ends every session.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/limits.h"
#include "web/web_users.h"

inline constexpr int WEB_SESSIONS = 32;             // the oldest gives way to a new one
inline constexpr int WEB_LOGIN_SLOTS = 64;          // users and peers with recent failures
inline constexpr std::uint32_t WEB_SESSION_MAX_S = 12 * 3600;   // however busy, a login lasts this long

struct WEB_SESSION {
    std::string user;
    WebRole role = WebRole::none;
    std::uint64_t expires_ms = 0;   // tick at which it ends unless used again
};

// A new session for the user: its token (64 hex digits), empty when no
// random bytes could be had. idle_s: seconds it lives without a request.
std::string web_session_create(std::string_view user, WebRole role, std::uint32_t idle_s);
// The session of the token, its idle time restarted; false when there is
// none or it has expired (it is then forgotten).
bool web_session_find(std::string_view token, std::uint32_t idle_s, WEB_SESSION* out);
void web_session_end(std::string_view token);
// Every session ends (tests; a user whose password changed).
void web_session_reset();

// Login throttling, kept per user name and per peer address: after `attempts`
// failures in a row either is locked for `lockout_s` seconds.
// Seconds left of a lock on the user or the peer; 0 when a login may be tried.
std::uint32_t web_login_locked(std::string_view user, std::string_view peer);
void web_login_failed(std::string_view user, std::string_view peer, std::uint32_t attempts, std::uint32_t lockout_s);
void web_login_succeeded(std::string_view user, std::string_view peer);
