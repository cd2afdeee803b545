#pragma once

#include <cstddef>

// Writes `size` bytes to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so a crash mid-save never leaves a half-written file.
// true on success; on failure `path` is untouched and the temporary file removed.
bool file_replace(const char* path, const void* data, size_t size);
