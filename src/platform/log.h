#pragma once

// Start-up and supervisor events, one line each: "<stamp>|<level>|<message>\n".

enum logging_level : int {
    log_info = 0,
    log_warning = 1,
    log_error = 2,
    log_fatal = 3,
};

constexpr int LOG_PATH_SIZE = 256;

// Longer paths are cut to 255 characters.
void log_set_file(const char* path);
// Path currently in use ("" before log_set_file).
const char* log_get_file();
// Appends one line; silently does nothing when the file cannot be opened.
void log_func(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
