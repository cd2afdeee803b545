#pragma once

// Audit log of the management server: one line per login, failure, write and
// download, "<stamp>|<peer>|<user>|<action>|<result>", beside log.txt. At its
// size limit the file becomes "<file>.1" (the older one "<file>.2"), so at
// most three files are kept.

#include <cstdint>
#include <string_view>

inline constexpr int WEB_AUDIT_KEEP = 2;   // rotated files kept besides the current one

// max_kb 0: no limit.
void web_audit_set_file(const char* path, std::uint32_t max_kb);
// Appends one line; fields lose '|' and control characters so that a client
// cannot forge lines. Silent when the file cannot be written.
void web_audit(std::string_view peer, std::string_view user, std::string_view action, std::string_view result);
