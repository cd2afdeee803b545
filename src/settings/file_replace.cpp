/*
 * Forwards both calls unchanged to the platform's atomic file replace and report helpers.
 */
#include "settings/file_replace.h"

#include "platform/file_atomic.h"

bool file_replace(const char* path, const void* data, size_t size)
{
    return file_atomic_replace(path, data, size);
}

void file_replace_report(const char* path)
{
    file_atomic_report(path);
}
