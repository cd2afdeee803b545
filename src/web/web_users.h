#pragma once

// Accounts of the management server: a JSON file of users, each with a role
// and a salted scrypt hash of its password (never the password itself).
//
//   {"users": [{"name": "admin", "role": "admin", "hash": "scrypt$16384$8$1$<salt>$<key>"}]}

#include <cstdint>
#include <string>
#include <string_view>

enum class WebRole : std::uint8_t { none = 0, viewer = 1, operator_ = 2, admin = 3 };

// "viewer", "operator", "admin" ("none" for none).
const char* web_role_name(WebRole role);
// none for anything else.
WebRole web_role_parse(std::string_view word);

// Hash text of a password with a fresh random salt; empty when OpenSSL failed.
std::string web_users_hash(std::string_view password);
// true when the password gives the hash text (constant time in the key).
bool web_users_verify(std::string_view password, std::string_view hash_text);

// Names: 1 to 32 of A-Z a-z 0-9 . _ -; passwords: 8 to 128 bytes.
bool web_users_name_ok(std::string_view name);
bool web_users_password_ok(std::string_view password);

// Adds the user or replaces its password and role; the file is written whole
// (temp file, mode 0600, renamed over). 0 done, -1 with *error set.
int web_users_set_password(const char* file, std::string_view name, std::string_view password, WebRole role,
                           std::string* error);
// The role of the user when the password is right, else none. An unknown user
// costs the same hash as a known one.
WebRole web_users_check(const char* file, std::string_view name, std::string_view password);
// Users in the file (0 when it is missing or unreadable).
int web_users_count(const char* file);
