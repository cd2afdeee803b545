#pragma once

// The node's VMAC and device UUID, kept in a small text file so that they
// survive restarts ("uuid=" 32 hex digits, "vmac=" 12 hex digits, a line each).

#include <cstdint>

#include "codec/bvlc_sc.h"

struct BSC_IDENTITY {
    std::uint8_t vmac[BSC_VMAC_SIZE];
    std::uint8_t uuid[BSC_UUID_SIZE];
};

// Reads the file; a missing or unreadable one (or one with a reserved VMAC)
// gets a new random identity, which is saved. 0 on success, -1 when the new
// identity could not be saved (it is used all the same).
[[nodiscard]] int bsc_identity_load(const char* path, BSC_IDENTITY* id);
// A new random VMAC (after a hub reported it as a duplicate), saved. 0 / -1 as above.
[[nodiscard]] int bsc_identity_new_vmac(const char* path, BSC_IDENTITY* id);
// Hex text of a VMAC ("12:34:56:78:9a:bc"), for logs.
void bsc_vmac_text(const std::uint8_t* vmac, char (&text)[18]);
