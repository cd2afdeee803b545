#include "platform/log.h"

#include "platform/bsp_time.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/limits.h"

namespace {

char log_file_with_path[LOG_PATH_SIZE] = "";

// Lines logged before the log has a file (the configuration is read before
// its log path is known): held and written first once the file is set.
constexpr std::size_t kHeldLines = LIMIT_HELD_LOG_LINES;
constexpr std::size_t kHeldLineSize = LIMIT_HELD_LOG_LINE_BYTES;
std::array<std::array<char, kHeldLineSize>, kHeldLines> held_lines{};
std::size_t held_count = 0;
std::mutex held_mx;

void write_held_lines()
{
    std::lock_guard<std::mutex> lk(held_mx);
    if (held_count == 0)
        return;
    std::FILE* f = std::fopen(log_file_with_path, "a+");
    if (f == nullptr)
        return;
    for (std::size_t i = 0; i < held_count; ++i)
        std::fputs(held_lines[i].data(), f);
    std::fclose(f);
    held_count = 0;
}

}  // namespace

void log_set_file(const char* path)
{
    if (path == nullptr)
        return;
    std::snprintf(log_file_with_path, sizeof log_file_with_path, "%s", path);
    if (log_file_with_path[0] != '\0')
        write_held_lines();
}

const char* log_get_file() { return log_file_with_path; }

void log_func(int level, const char* format, ...)
{
    if (format == nullptr)
        return;
    char stamp[BSP_TIMESTAMP_TEXT_SIZE];
    bsp_TimestampToString(bsp_getTimestamp(), stamp);
    va_list args;
    va_start(args, format);
    if (log_file_with_path[0] == '\0') {
        std::lock_guard<std::mutex> lk(held_mx);
        if (held_count < kHeldLines) {
            char* line = held_lines[held_count++].data();
            int n = std::snprintf(line, kHeldLineSize, "%s|%d|", stamp, level);
            if (n >= 0 && static_cast<std::size_t>(n) < kHeldLineSize - 1)
                std::vsnprintf(line + n, kHeldLineSize - 1 - static_cast<std::size_t>(n), format, args);
            const std::size_t len = std::strlen(line);
            line[len < kHeldLineSize - 1 ? len : kHeldLineSize - 2] = '\n';
            line[len < kHeldLineSize - 1 ? len + 1 : kHeldLineSize - 1] = '\0';
        }
        va_end(args);
        return;
    }
    std::FILE* f = std::fopen(log_file_with_path, "a+");
    if (f == nullptr) {
        va_end(args);
        return;
    }
    std::fprintf(f, "%s|%d|", stamp, level);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}
