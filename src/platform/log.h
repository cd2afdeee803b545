#pragma once

// Start-up and supervisor events, one line each: "<stamp>|<level>|<message>\n".
// The stamp is the host's clock, never the device's (settable) BACnet clock.
//
// The file is bounded: a line that would take it past the size limit first
// rotates it (log.txt -> log.txt.1 -> log.txt.2 ...). Lines are also limited
// by kind, the kind being the format text: a flood of one message that differs
// only in its numbers or addresses (one per malformed datagram) lets through
// LOG_REPEAT_LIMIT lines per LOG_REPEAT_WINDOW_MS, and the rest are summed up in
// one "... N similar lines held back" line when the window ends or the next
// line of the kind passes (both settable, log_set_repeat_limit). Console lines of the network paths go through the
// same limit (log_console), counted apart from the file.

#include <cstdint>

enum logging_level : int {
    log_info = 0,
    log_warning = 1,
    log_error = 2,
    log_fatal = 3,
};

constexpr int LOG_PATH_SIZE = 256;
constexpr uint32_t LOG_DEFAULT_MAX_KB = 1024;
constexpr uint32_t LOG_DEFAULT_FILES = 3;
constexpr uint32_t LOG_MAX_FILES = 99;
constexpr unsigned LOG_REPEAT_LIMIT = 10;
constexpr uint64_t LOG_REPEAT_WINDOW_MS = 60'000;
// Mode of the log directory and files, whatever the umask.
constexpr unsigned LOG_DIR_MODE = 0755;
constexpr unsigned LOG_FILE_MODE = 0644;

// Longer paths are cut to 255 characters.
void log_set_file(const char* path);
// Path currently in use ("" before log_set_file).
const char* log_get_file();
// Size limit of the file (0 = none) and files kept in all, the current one
// included (at least 1, at most LOG_MAX_FILES).
void log_set_limits(uint32_t max_kb, uint32_t files);
// Lines of one kind let through per window (0 = no limit) and the window.
void log_set_repeat_limit(unsigned lines, uint64_t window_ms);
// Appends one line; silently does nothing when the file cannot be opened.
void log_func(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf to the console under the repeat limit (a format with its own "\n\r").
void log_console(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the held-back lines of windows that are over (the supervisor loop
// calls it, so that a flood that stopped is still summed up); `all`: of every
// window (at stop, so that no count is lost).
void log_flush_held(bool all);
// Forgets every window and held-back count (tests, restart of a run).
void log_reset_repeats();
// Shifts `path` -> `path`.1 -> ... -> `path`.`keep`, the oldest dropped; with
// keep 0 `path` is removed.
void log_rotate_files(const char* path, int keep);
// Creates the directory and its missing parents with LOG_DIR_MODE. 1 created,
// 0 already there, -1 failed (errno set).
int log_make_directory(const char* path);
