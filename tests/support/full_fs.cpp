/*
 * Runs a function on its own thread over a tiny tmpfs that fills up quickly, and fills a file
 * system to its last byte. run_on_tmpfs gives the thread a private mount namespace and working
 * directory, mounts a tmpfs of the given size over dir, changes into it, calls fn, then goes back
 * to / and unmounts. fill_file_system is meant to run inside fn: it appends to a file until writes
 * come up short. Errors come back as text so a caller lacking privileges can skip.
 */
#include "support/full_fs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace klxtest {

bool run_on_tmpfs(const std::filesystem::path& dir, std::size_t bytes, const std::function<void()>& fn,
                  std::string* why)
{
    std::string error;
    // A separate thread is used because unshare with CLONE_FS detaches only the calling thread's
    // working directory and root; doing this on the test's own thread would change them for the
    // rest of the test.
    std::thread worker([&] {
        // The new namespace and working directory belong to this thread alone.
        if (unshare(CLONE_NEWNS | CLONE_FS) != 0) {
            error = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        // Marks every mount private; with shared propagation the tmpfs mounted next would also
        // appear in the host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = std::string("private mounts: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        // fn runs only when the working directory is the new tmpfs, so its relative paths land
        // there.
        if (chdir(dir.c_str()) == 0)
            fn();
        else
            error = std::string("chdir: ") + std::strerror(errno);
        (void)chdir("/");
        // MNT_DETACH removes the mount even if a process fn started still uses it.
        umount2(dir.c_str(), MNT_DETACH);
    });
    worker.join();
    if (why)
        *why = error;
    return error.empty();
}

void fill_file_system(const std::filesystem::path& dir)
{
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::vector<char> block(4096, 'f');
    // Whole blocks, then single bytes for the last partial block; bounded by
    // the size of any tiny test file system.
    for (std::size_t chunk : {block.size(), std::size_t{1}}) {
        // Each pass is capped at 65536 writes, so at most 256 MiB of whole blocks; the first short
        // write ends a pass, and single bytes then fill the rest.
        for (int i = 0; i < 1 << 16; ++i) {
            if (::write(fd, block.data(), chunk) != static_cast<ssize_t>(chunk))
                break;
        }
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace klxtest
