#include "platform/file_atomic.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace {

constexpr char kTempSuffix[] = ".tmp";

// Two threads saving the same file (the configuration from the main thread and
// from the UDP thread) would share its temp file; saves of one path are
// serialised, different paths mostly go on in parallel.
std::array<std::mutex, 8> g_path_locks;

std::mutex& lock_for(std::string_view path)
{
    return g_path_locks[std::hash<std::string_view>{}(path) % g_path_locks.size()];
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now: a failing close means data that may not have reached the disk.
    bool close()
    {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// After the rename the new name lives only in the directory's cached entry
// until the directory itself is flushed; without this a power cut could bring
// the old file back.
void sync_directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0)
        (void)::fsync(d.fd);   // best effort: some filesystems refuse it on directories
}

bool write_all(int fd, const void* data, std::size_t size, long long offset)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

struct Bytes {
    const void* data;
    std::size_t size;
};

}  // namespace

bool file_atomic_pwrite(int fd, const void* data, std::size_t size, long long offset)
{
    return (data != nullptr || size == 0) && offset >= 0 && write_all(fd, data, size, offset);
}

bool file_atomic_write(const char* path, file_atomic_fill fill, void* context)
{
    if (path == nullptr || *path == '\0' || fill == nullptr)
        return false;
    const std::string target(path);
    const std::string tmp = target + kTempSuffix;
    std::lock_guard lock(lock_for(target));
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (f.fd < 0)
        return false;
    bool ok = fill(f.fd, context);
    ok = ok && ::fsync(f.fd) == 0;
    ok = f.close() && ok;
    ok = ok && std::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        // The caller reports why (no space, read-only, permission): keep errno.
        const int why = errno;
        std::remove(tmp.c_str());
        errno = why;
        return false;
    }
    sync_directory_of(target);
    return true;
}

bool file_atomic_replace(const char* path, const void* data, std::size_t size)
{
    if (data == nullptr && size != 0)
        return false;
    Bytes bytes{data, size};
    return file_atomic_write(
        path,
        [](int fd, void* ctx) {
            const auto* b = static_cast<const Bytes*>(ctx);
            return write_all(fd, b->data, b->size, 0);
        },
        &bytes);
}

int file_atomic_remove_stale(const char* dir, void (*removed)(const char* path))
{
    if (dir == nullptr || *dir == '\0')
        return 0;
    std::error_code ec;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= std::strlen(kTempSuffix) || !name.ends_with(kTempSuffix) || !entry.is_regular_file(ec))
            continue;
        if (std::filesystem::remove(entry.path(), ec)) {
            ++count;
            if (removed != nullptr)
                removed(entry.path().c_str());
        }
    }
    return count;
}

void file_atomic_report(const char* path)
{
    const char* why = std::strerror(errno);
    std::printf("ERROR: cannot save %s: %s\n", path ? path : "", why);
    log_func(log_error, "ERROR: cannot save %s: %s", path ? path : "", why);
}

void file_atomic_report_recovered(const char* path)
{
    std::printf("INFO: %s saved again\n", path ? path : "");
    log_func(log_info, "%s saved again", path ? path : "");
}
