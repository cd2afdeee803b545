#include "settings/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_atomic.h"
#include "platform/log.h"

bool file_replace(const char* path, const void* data, size_t size)
{
    return file_atomic_replace(path, data, size);
}

void file_replace_report(const char* path)
{
    const char* why = std::strerror(errno);
    std::printf("ERROR: cannot save %s: %s\n", path ? path : "", why);
    log_func(log_error, "ERROR: cannot save %s: %s", path ? path : "", why);
}
