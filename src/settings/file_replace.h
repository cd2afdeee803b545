#pragma once

#include <cstddef>

// Durably replaces `path` with these `size` bytes (temp file beside it, flushed,
// renamed over, directory flushed: see platform/file_atomic.h), so a crash
// mid-save never leaves a half-written file. true on success; on failure
// `path` is untouched and the temporary file removed.
bool file_replace(const char* path, const void* data, size_t size);
