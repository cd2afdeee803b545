#pragma once

// Whole-image file writes of the engine (program copy, retained memory).

#include <cstdint>
#include <span>

// Durably replaces `path` with the bytes (temp file beside it, flushed,
// renamed over, directory flushed: see platform/file_atomic.h): a crash or
// power cut leaves the old or the new image, never half of one. false on any
// failure (the temp file is removed).
[[nodiscard]] bool IO_fileReplace(const char* path, std::span<const std::uint8_t> data);
