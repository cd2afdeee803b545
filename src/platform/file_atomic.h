#pragma once

// Durable whole-file replace: the new contents go to "<path>.tmp" in the same
// directory, are flushed to disk, renamed over `path`, and the directory entry
// is flushed too. A crash or power cut at any point leaves either the complete
// old file or the complete new one under `path`; a stray "<path>.tmp" left by a
// crash is overwritten by the next save, or removed at start by
// file_atomic_remove_stale.

#include <cstddef>

// Fills the open temp file (descriptor at offset 0, empty); false = failed.
using file_atomic_fill = bool (*)(int fd, void* context);

// true when the file was replaced; on failure `path` is untouched, the temp
// file removed and errno tells why.
[[nodiscard]] bool file_atomic_write(const char* path, file_atomic_fill fill, void* context);
// The file becomes exactly these `size` bytes.
[[nodiscard]] bool file_atomic_replace(const char* path, const void* data, std::size_t size);
// Writes all `size` bytes at `offset` of `fd` (past the end leaves a zero gap).
[[nodiscard]] bool file_atomic_pwrite(int fd, const void* data, std::size_t size, long long offset);
// Removes the temp files ("*.tmp", regular files only) a kill left in `dir`;
// called at start, before anything saves. The number removed.
int file_atomic_remove_stale(const char* dir, void (*removed)(const char* path));

// Prints and logs that saving `path` failed, with the reason errno gives (no
// space, read-only, permission): "ERROR: cannot save <path>: <reason>".
void file_atomic_report(const char* path);
// Prints and logs that `path` could be saved again after a reported failure.
void file_atomic_report_recovered(const char* path);
