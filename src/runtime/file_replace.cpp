/*
 * Writes a whole buffer through a temporary file, syncing it and renaming it over the target.
 */
#include "runtime/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

bool file_replace(const char* path, const void* data, size_t size)
{
    // A null buffer is allowed only with size 0, which produces an empty file.
    if (!path || (!data && size))
        return false;
    // Two threads saving the same file would share its temporary file.
    static std::mutex mx;
    std::lock_guard<std::mutex> lk(mx);
    std::string tmp = std::string(path) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // A write interrupted by a signal is retried; a zero-byte write counts as failure, so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0)
        ok = false;
    // close runs even after a failed write, so the descriptor is released; a close error also
    // fails the save.
    if (::close(fd) != 0)
        ok = false;
    if (ok && std::rename(tmp.c_str(), path) != 0)
        ok = false;
    // Any failure, including a failed rename, leaves the temporary file removed.
    if (!ok)
        std::remove(tmp.c_str());
    return ok;
}
