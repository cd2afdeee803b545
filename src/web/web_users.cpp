/*
 * Hashes passwords with scrypt into text of the form scrypt$N$r$p$salt$key, checks passwords
 * against such text, and reads and rewrites a JSON file with a users array. Every call reads the
 * file afresh, so a change made by web_users_set_password counts for the next check. Setting a
 * password validates the name, password and role, hashes, then writes the whole file back with
 * owner-only mode. Checking an unknown name still runs one scrypt, against a fixed decoy hash.
 */
#include "web/web_users.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/file_atomic.h"

using json = nlohmann::ordered_json;

namespace {

// scrypt cost: about 16 MiB and a few tens of milliseconds per hash.
constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// Stored hashes with a larger cost than this are refused rather than computed.
constexpr std::uint64_t kScryptMaxN = 1u << 20;
// Memory cap given to EVP_PBE_scrypt, which fails rather than go beyond it; scrypt needs about 128
// * N * r bytes, 16 MiB at the defaults.
constexpr std::uint64_t kScryptMaxMem = 256ull * 1024 * 1024;
// Lengths fixed by the stored format; unb64 demands exactly these sizes.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMaxName = 32;
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 128;
// A larger file is read as holding no users.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Base64 with '=' padding, 4 characters per started group of 3 bytes: the 16-byte salt gives 24
// characters, the 32-byte key 44. The extra byte takes the NUL that EVP_EncodeBlock writes, which
// the resize cuts off.
std::string b64(const std::uint8_t* data, std::size_t length)
{
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Decoded bytes of exactly `want` bytes; false otherwise.
bool unb64(std::string_view text, std::uint8_t* out, std::size_t want)
{
    // The length must be exactly what b64 makes for want bytes, and 256 characters decode to at
    // most 192 bytes, the size of buf.
    if (text.size() != 4 * ((want + 2) / 3) || text.size() > 256)
        return false;
    std::uint8_t buf[192];
    const int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts the padding as zero bytes.
    const std::size_t pad = (3 - want % 3) % 3;
    // For the salt, 24 characters decode to 18 bytes and pad is (3 - 16 % 3) % 3 = 2, so 18 = 16 +
    // 2 passes; for the key, 44 characters give 33 = 32 + 1.
    if (n < 0 || static_cast<std::size_t>(n) != want + pad)
        return false;
    std::memcpy(out, buf, want);
    return true;
}

bool scrypt(std::string_view password, const std::uint8_t* salt, std::uint64_t n, std::uint64_t r, std::uint64_t p,
            std::uint8_t* key)
{
    return EVP_PBE_scrypt(password.data(), password.size(), salt, kSaltBytes, n, r, p, kScryptMaxMem, key,
                          kKeyBytes) == 1;
}

bool parse_number(std::string_view text, std::uint64_t* out)
{
    // At most 9 digits, so the value stays below 10^9 and cannot overflow; leading zeros are
    // accepted.
    if (text.empty() || text.size() > 9)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// "scrypt$N$r$p$salt$key" split at '$'.
std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> out;
    // Splitting stops at 7 pieces: good text has 6, so a seventh is enough for the caller to
    // refuse it without splitting the rest.
    while (out.size() < 7) {
        const std::size_t bar = text.find('$');
        out.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos)
            break;
        text.remove_prefix(bar + 1);
    }
    return out;
}

// The users array of the file; an empty array when the file is missing, not
// JSON or of another shape.
json read_users(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.size() > kMaxFileBytes)
            text.clear();
    }
    // With exceptions off, empty or broken text parses to a discarded value, which is no object
    // and so gives the empty array; a missing file arrives here as empty text.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_object()) {
        const auto it = doc.find("users");
        if (it != doc.end() && it->is_array())
            return *it;
    }
    return json::array();
}

// Points into obj, so it lives only as long as obj does.
const std::string* text_member(const json& obj, const char* key)
{
    if (!obj.is_object())
        return nullptr;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool fill_private(int fd, void* context)
{
    const std::string& text = *static_cast<const std::string*>(context);
    // Only the service user reads the hashes.
    return fchmod(fd, S_IRUSR | S_IWUSR) == 0 && file_atomic_pwrite(fd, text.data(), text.size(), 0);
}

// A hash of a password nobody has, computed for unknown users so that a
// failed login takes as long whether or not the name exists.
const std::string& decoy_hash()
{
    // Hashed once, at first use; C++ runs this initialisation a single time even when several
    // worker threads arrive together.
    static const std::string decoy = web_users_hash("decoy password, never valid");
    return decoy;
}

}  // namespace

const char* web_role_name(WebRole role)
{
    switch (role) {
    case WebRole::viewer: return "viewer";
    case WebRole::operator_: return "operator";
    case WebRole::admin: return "admin";
    // Covers none and any value outside the enumeration.
    default: return "none";
    }
}

WebRole web_role_parse(std::string_view word)
{
    // Exact, case-sensitive match: "Admin" parses to none.
    for (WebRole r : {WebRole::viewer, WebRole::operator_, WebRole::admin})
        if (word == web_role_name(r))
            return r;
    return WebRole::none;
}

std::string web_users_hash(std::string_view password)
{
    std::uint8_t salt[kSaltBytes];
    std::uint8_t key[kKeyBytes];
    if (RAND_bytes(salt, sizeof salt) != 1 || !scrypt(password, salt, kScryptN, kScryptR, kScryptP, key))
        return {};
    // With the defaults: scrypt$16384$8$1$, 24 salt characters, '$', 44 key characters.
    return "scrypt$" + std::to_string(kScryptN) + "$" + std::to_string(kScryptR) + "$" + std::to_string(kScryptP) +
           "$" + b64(salt, sizeof salt) + "$" + b64(key, sizeof key);
}

bool web_users_verify(std::string_view password, std::string_view hash_text)
{
    const std::vector<std::string_view> f = fields(hash_text);
    std::uint64_t n = 0, r = 0, p = 0;
    std::uint8_t salt[kSaltBytes];
    std::uint8_t want[kKeyBytes];
    // Wrong field counts, prefixes, non-digit numbers or base64 of the wrong length fail before
    // any hashing.
    if (f.size() != 6 || f[0] != "scrypt" || !parse_number(f[1], &n) || !parse_number(f[2], &r) ||
        !parse_number(f[3], &p) || !unb64(f[4], salt, sizeof salt) || !unb64(f[5], want, sizeof want))
        return false;
    // A power of two within bounds: a tampered file must not make a login cost gigabytes.
    if (n < 2 || n > kScryptMaxN || (n & (n - 1)) != 0 || r < 1 || r > 32 || p < 1 || p > 16)
        return false;
    std::uint8_t got[kKeyBytes];
    if (!scrypt(password, salt, n, r, p, got))
        return false;
    // The comparison takes the same time wherever the keys first differ.
    return CRYPTO_memcmp(got, want, sizeof got) == 0;
}

bool web_users_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > kMaxName)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool web_users_password_ok(std::string_view password)
{
    return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

int web_users_set_password(const char* file, std::string_view name, std::string_view password, WebRole role,
                           std::string* error)
{
    std::string ignored;
    // The caller may pass no error pointer; messages then go to a local.
    std::string& why = error ? *error : ignored;
    if (!web_users_name_ok(name)) {
        why = "a user name is 1 to 32 of A-Z a-z 0-9 . _ -";
        return -1;
    }
    if (!web_users_password_ok(password)) {
        why = "a password has 8 to 128 characters";
        return -1;
    }
    if (role == WebRole::none) {
        why = "the role is viewer, operator or admin";
        return -1;
    }
    // Hashing comes before the file is read, so a failure leaves the file untouched.
    const std::string hash = web_users_hash(password);
    if (hash.empty()) {
        why = "the password cannot be hashed";
        return -1;
    }
    json users = read_users(file);
    json kept = json::array();
    for (const json& u : users) {
        const std::string* n = text_member(u, "name");
        // Every entry of this name is dropped, and so is any entry without a string name; the new
        // entry is appended, so a replaced user moves to the end.
        if (n && *n != name)
            kept.push_back(u);
    }
    kept.push_back({{"name", std::string(name)}, {"role", web_role_name(role)}, {"hash", hash}});
    std::string text = json({{"users", kept}}).dump(4) + "\n";
    if (!file_atomic_write(file, fill_private, &text)) {
        // errno is whatever the failed write left.
        why = std::string("cannot save ") + file + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

WebRole web_users_check(const char* file, std::string_view name, std::string_view password)
{
    const json users = read_users(file);
    for (const json& u : users) {
        const std::string* n = text_member(u, "name");
        const std::string* role = text_member(u, "role");
        const std::string* hash = text_member(u, "hash");
        // The first entry with this name and both a role and a hash decides; entries without
        // either are skipped, and later entries of the same name are never reached.
        if (!n || *n != name || !role || !hash)
            continue;
        const bool ok = web_users_verify(password, *hash);
        // A right password with a role word web_role_parse does not know still gives none.
        return ok ? web_role_parse(*role) : WebRole::none;
    }
    (void)web_users_verify(password, decoy_hash());
    return WebRole::none;
}

int web_users_count(const char* file)
{
    int n = 0;
    for (const json& u : read_users(file))
        if (text_member(u, "name") && text_member(u, "hash"))
            ++n;
    return n;
}
