/*
 * Keeps the node's Secure Connect identity, a UUID and a VMAC, in a small text file of "uuid=" and
 * "vmac=" hex lines. Loading uses the file only when both values parse and the VMAC passes
 * bvlc_sc_vmac_valid. Otherwise it makes a random version-4 UUID and a random VMAC and writes both
 * with file_atomic_replace. A new VMAC, different from the current one, can be drawn later and
 * saved the same way.
 */
#include "net/bsc_identity.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "platform/file_atomic.h"
#include "platform/log.h"

namespace {

// Reads n bytes of two hex digits each and fails at the first pair that cannot be read. The caller
// has already checked that the text is long enough.
bool parse_hex(const char* text, std::uint8_t* out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        unsigned v;
        if (std::sscanf(text + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

void to_hex(const std::uint8_t* in, std::size_t n, char* out)
{
    for (std::size_t i = 0; i < n; ++i) std::snprintf(out + 2 * i, 3, "%02x", in[i]);
}

bool read_file(const char* path, BSC_IDENTITY* id)
{
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[80];
    bool have_uuid = false, have_vmac = false;
    while (std::fgets(line, sizeof line, f)) {
        // A later line of the same kind overrides an earlier one. Characters past the needed hex
        // digits are ignored.
        if (std::strncmp(line, "uuid=", 5) == 0 && std::strlen(line + 5) >= 2 * BSC_UUID_SIZE)
            have_uuid = parse_hex(line + 5, id->uuid, BSC_UUID_SIZE);
        else if (std::strncmp(line, "vmac=", 5) == 0 && std::strlen(line + 5) >= 2 * BSC_VMAC_SIZE)
            have_vmac = parse_hex(line + 5, id->vmac, BSC_VMAC_SIZE);
    }
    std::fclose(f);
    // An incomplete file leads to a new identity, which replaces the UUID too.
    return have_uuid && have_vmac && bvlc_sc_vmac_valid(id->vmac);
}

int save(const char* path, const BSC_IDENTITY* id)
{
    char uuid[2 * BSC_UUID_SIZE + 1], vmac[2 * BSC_VMAC_SIZE + 1];
    to_hex(id->uuid, BSC_UUID_SIZE, uuid);
    to_hex(id->vmac, BSC_VMAC_SIZE, vmac);
    char text[128];
    const int n = std::snprintf(text, sizeof text, "uuid=%s\nvmac=%s\n", uuid, vmac);
    if (!file_atomic_replace(path, text, static_cast<std::size_t>(n))) {
        log_func(log_error, "SC: identity file %s cannot be written", path);
        return -1;
    }
    return 0;
}

void random_vmac(std::uint8_t* vmac)
{
    do {
        // If RAND_bytes fails, the shaping starts from zero bytes.
        if (RAND_bytes(vmac, BSC_VMAC_SIZE) != 1) std::memset(vmac, 0, BSC_VMAC_SIZE);
        bvlc_sc_vmac_shape(vmac);
    } while (!bvlc_sc_vmac_valid(vmac));
}

}  // namespace

int bsc_identity_load(const char* path, BSC_IDENTITY* id)
{
    if (read_file(path, id)) return 0;
    // A UUID of version 4 (random), and a random VMAC.
    if (RAND_bytes(id->uuid, BSC_UUID_SIZE) != 1) return -1;
    // Sets the version nibble to 4 and the variant bits to binary 10, as random UUIDs require.
    id->uuid[6] = static_cast<std::uint8_t>((id->uuid[6] & 0x0F) | 0x40);
    id->uuid[8] = static_cast<std::uint8_t>((id->uuid[8] & 0x3F) | 0x80);
    random_vmac(id->vmac);
    log_func(log_info, "SC: new identity in %s", path);
    // Returns -1 when the file cannot be written, even though id already holds the new values.
    return save(path, id);
}

int bsc_identity_new_vmac(const char* path, BSC_IDENTITY* id)
{
    std::uint8_t old[BSC_VMAC_SIZE];
    std::memcpy(old, id->vmac, BSC_VMAC_SIZE);
    // Keeps drawing until the VMAC differs from the old one.
    do random_vmac(id->vmac);
    while (std::memcmp(old, id->vmac, BSC_VMAC_SIZE) == 0);
    return save(path, id);
}

void bsc_vmac_text(const std::uint8_t* v, char (&text)[18])
{
    // Six bytes as colon-separated hex: 17 characters plus the terminator fill the 18-byte text.
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
}
