/*
 * Passes a byte span's pointer and length to the platform's atomic file replacement.
 */
#include "engine/io_file.h"

#include "platform/file_atomic.h"

bool IO_fileReplace(const char* path, std::span<const std::uint8_t> data) {
    return file_atomic_replace(path, data.data(), data.size());
}
