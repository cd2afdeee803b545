#include "platform/log.h"

#include "platform/bsp_time.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char log_file_with_path[LOG_PATH_SIZE] = "";

}  // namespace

void log_set_file(const char* path)
{
    if (path == nullptr)
        return;
    std::snprintf(log_file_with_path, sizeof log_file_with_path, "%s", path);
}

const char* log_get_file() { return log_file_with_path; }

void log_func(int level, const char* format, ...)
{
    if (format == nullptr || log_file_with_path[0] == '\0')
        return;
    std::FILE* f = std::fopen(log_file_with_path, "a+");
    if (f == nullptr)
        return;
    char stamp[BSP_TIMESTAMP_TEXT_SIZE];
    bsp_TimestampToString(bsp_getTimestamp(), stamp);
    std::fprintf(f, "%s|%d|", stamp, level);
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}
