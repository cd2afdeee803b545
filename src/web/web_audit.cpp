/*
 * Appends audit lines to a file whose path and size limit come from web_audit_set_file and are
 * cleared by the module reset. While no path is set, web_audit writes nothing. Each call builds
 * its line before taking the mutex. Under the mutex it checks the size, rotates if needed, then
 * opens, appends and closes the file, so lines from concurrent callers never interleave.
 */
#include "web/web_audit.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

constexpr std::size_t kFieldMax = 200;

struct AuditState {
    std::mutex mx;   // leaf: worker threads append at once
    std::string path;
    std::uint64_t max_bytes = 0;
};
AuditState st;
KLX_MODULE_STATE(st, "web/web_audit", [] {
    std::lock_guard lk(st.mx);
    st.path.clear();
    st.max_bytes = 0;
});

// Keeps at most 200 characters and turns control bytes, DEL and '|' into '?', so "a|b\n" becomes
// "a?b?". An empty field becomes "-" so it is never blank.
std::string clean(std::string_view text)
{
    std::string out;
    for (char c : text.substr(0, kFieldMax)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F || c == '|') ? '?' : c;
    }
    return out.empty() ? "-" : out;
}

}  // namespace

void web_audit_set_file(const char* path, std::uint32_t max_kb)
{
    std::lock_guard lk(st.mx);
    st.path = path ? path : "";
    st.max_bytes = static_cast<std::uint64_t>(max_kb) * 1024;
}

void web_audit(std::string_view peer, std::string_view user, std::string_view action, std::string_view result)
{
    char stamp[64] = "";
    (void)bsp_TimestampToString(bsp_getTimestamp(), stamp);
    const std::string line =
        std::string(stamp) + "|" + clean(peer) + "|" + clean(user) + "|" + clean(action) + "|" + clean(result) + "\n";
    std::lock_guard lk(st.mx);
    if (st.path.empty())
        return;
    struct stat info {};
    // Rotates when this line would pass the limit: with a 1024-byte limit and 1000 bytes written,
    // a 30-byte line rotates first.
    if (st.max_bytes != 0 && stat(st.path.c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) + line.size() > st.max_bytes)
        log_rotate_files(st.path.c_str(), WEB_AUDIT_KEEP);
    const int fd = open(st.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}
