#pragma once

// Retained memory kept on disk as a ring of four whole-image files
// "r_tempfile_0" .. "r_tempfile_3" in the working directory. Each image is
// written to a temporary file and renamed, so a file is always a complete old
// or a complete new image; at restore the newest complete file wins.

#include <cstdint>

#include "platform/limits.h"

inline constexpr const char* FILE_NAME_PREFIX = "r_tempfile_%d";
inline constexpr int RETAIN_FILE_COUNT = LIMIT_RETAIN_FILES;
inline constexpr std::uint64_t RETAIN_FILE_MODIFY_LIMIT = 100;
// Minimum time between two periodic writes unless configured otherwise.
inline constexpr std::uint64_t RETAIN_FILE_MIN_INTERVAL_MS = 5000;

// Restore at start-up.
void rf_Init();
// The writer's state as at process start (file 0, no image known); touches no file.
void rf_Reset();
// Periodic writer, once per process period in normal run: every
// check_limit + 1 calls (or after more than 100 engine stores) it writes the
// image to the next file of the ring, provided the write interval has passed
// since the last write and retained memory differs from the image last
// written or restored. A failed write is printed and logged once per failing
// spell and retried at the next attempt.
void rf_Check(std::uint64_t check_limit);
// Minimum time between two periodic writes (RETAIN_FILE_MIN_INTERVAL_MS by default).
void rf_setWriteInterval(std::uint64_t ms);
// Writes the image now when it differs from the image last written or
// restored (or that one never reached the disk). 1 written, 0 nothing to do,
// -1 failure. Any thread, holding the model lock or not.
[[nodiscard]] int rf_SaveNow();
// Orderly stop: rf_SaveNow().
[[nodiscard]] int rf_FlushOnStop();

// 1024000 on success, -1 on failure.
[[nodiscard]] int rf_memory2file(std::uint8_t index);
[[nodiscard]] int rf_file2memory(std::uint8_t index);
void rf_setActualFile(std::uint8_t index);
std::uint8_t rf_getActualFile();
// Formats the file name into a buffer of at least 128 bytes.
void rf_getFileName(char* buffer, std::uint8_t index);
// Newest complete (exactly 1024000 bytes) readable file, or -1.
[[nodiscard]] int bsp_rf_getMostRecentFileIndex();
