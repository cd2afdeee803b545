#pragma once

#include <cstddef>

// Durably replaces `path` with these `size` bytes (temp file beside it, flushed,
// renamed over, directory flushed: see platform/file_atomic.h), so a crash
// mid-save never leaves a half-written file. true on success; on failure
// `path` is untouched, the temporary file removed and errno tells why.
[[nodiscard]] bool file_replace(const char* path, const void* data, size_t size);
// Prints and logs that saving `path` failed, with the reason errno gives
// (no space, read-only, permission): for the settings a user must not lose.
void file_replace_report(const char* path);
