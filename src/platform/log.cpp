#include "platform/log.h"

#include "platform/bsp_time.h"
#include "platform/module_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/limits.h"

namespace {

// ---- repeat limit -------------------------------------------------------

// Kinds tracked at once. A line of a kind beyond them always passes: a
// distinct message is never lost to a full table.
constexpr std::size_t kKinds = 64;
constexpr std::size_t kKeySize = 96;
constexpr std::size_t kLastSize = 160;

struct Kind {
    bool used = false;
    char key[kKeySize] = "";   // the format text (copied: callers may build it)
    uint64_t start = 0;        // tick of the window's first line
    unsigned passed = 0;
    uint64_t held = 0;
    int level = 0;             // highest level held back
    char last[kLastSize] = "";
};

// The limits, read by both channels (defined with the module's state below).
unsigned repeat_lines();
uint64_t repeat_window();

// Writes one line of a channel (under the channel's lock).
using EmitFn = void (*)(int level, const std::string& text);

class RepeatLimit {
public:
    explicit RepeatLimit(EmitFn emit) : emit_(emit) {}

    // true: the line is to be written now (after any note this call emitted).
    bool admit(const char* format, int level, const std::string& text, uint64_t now)
    {
        if (repeat_lines() == 0)
            return true;
        Kind* k = find(format);
        if (k != nullptr && over(*k, now))
            close(*k);
        if (k == nullptr)
            k = take(now);
        if (k == nullptr)
            return true;
        if (!k->used) {
            *k = Kind{};
            k->used = true;
            std::snprintf(k->key, sizeof k->key, "%s", format);
            k->start = now;
        }
        if (k->passed < repeat_lines()) {
            ++k->passed;
            return true;
        }
        ++k->held;
        k->level = std::max(k->level, level);
        std::snprintf(k->last, sizeof k->last, "%s", text.c_str());
        return false;
    }

    void flush(uint64_t now, bool all)
    {
        for (Kind& k : kinds_)
            if (k.used && (all || over(k, now)))
                close(k);
    }

    void reset() { kinds_.fill(Kind{}); }

private:
    static bool over(const Kind& k, uint64_t now) { return now - k.start >= repeat_window(); }

    Kind* find(const char* format)
    {
        for (Kind& k : kinds_)
            if (k.used && std::strncmp(k.key, format, kKeySize - 1) == 0)
                return &k;
        return nullptr;
    }

    // A free slot, or one whose window is over.
    Kind* take(uint64_t now)
    {
        for (Kind& k : kinds_)
            if (!k.used)
                return &k;
        for (Kind& k : kinds_)
            if (over(k, now)) {
                close(k);
                return &k;
            }
        return nullptr;
    }

    void close(Kind& k)
    {
        if (k.held > 0) {
            std::string last(k.last);
            while (!last.empty() && (last.back() == '\n' || last.back() == '\r' || last.back() == ' '))
                last.pop_back();
            emit_(k.level, "... " + std::to_string(k.held) + " similar lines held back, the last: " + last);
        }
        k = Kind{};
    }

    std::array<Kind, kKinds> kinds_{};
    EmitFn emit_;
};

std::string format_text(const char* format, va_list args)
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.pop_back();
    return out;
}

// ---- file ---------------------------------------------------------------

// Guards the path, the limits, the file's rotation and the held lines: the UDP
// and SC threads log too.
std::mutex file_mx;

// Lines logged before the log has a file (the configuration is read before
// its log path is known): held and written first once the file can be written.
constexpr std::size_t kHeldLines = LIMIT_HELD_LOG_LINES;
constexpr std::size_t kHeldLineSize = LIMIT_HELD_LOG_LINE_BYTES;

void write_line(int level, const std::string& message);
void print_console(int, const std::string& text) { std::printf("%s\n\r", text.c_str()); }

struct LogState {
    std::atomic<unsigned> repeat_limit{LOG_REPEAT_LIMIT};
    std::atomic<uint64_t> repeat_window_ms{LOG_REPEAT_WINDOW_MS};
    // Under file_mx.
    char log_file_with_path[LOG_PATH_SIZE] = "";
    uint64_t max_bytes = uint64_t{LOG_DEFAULT_MAX_KB} * 1024;
    uint32_t files_kept = LOG_DEFAULT_FILES;
    std::array<std::array<char, kHeldLineSize>, kHeldLines> held_lines{};
    std::size_t held_count = 0;
    RepeatLimit file_limit{write_line};
    // Under console_mx.
    RepeatLimit console_limit{print_console};
};
LogState lg;

unsigned repeat_lines() { return lg.repeat_limit; }
uint64_t repeat_window() { return lg.repeat_window_ms; }

// One open, write, close per line: nothing is lost to a buffer at a crash.
bool append(const std::string& text)
{
    if (lg.max_bytes != 0) {
        struct stat st {};
        if (::stat(lg.log_file_with_path, &st) == 0 && st.st_size > 0 &&
            static_cast<uint64_t>(st.st_size) + text.size() > lg.max_bytes)
            log_rotate_files(lg.log_file_with_path, static_cast<int>(lg.files_kept) - 1);
    }
    int fd = ::open(lg.log_file_with_path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, LOG_FILE_MODE);
    if (fd >= 0)
        (void)::fchmod(fd, LOG_FILE_MODE);   // the umask does not decide who reads the log
    else if (errno == EEXIST)
        fd = ::open(lg.log_file_with_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One write: appended whole, never interleaved with another writer's line.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string stamped(int level, const std::string& message)
{
    char stamp[BSP_TIMESTAMP_TEXT_SIZE];
    // The host's clock, not the device's: lines stay in order when a client
    // moves the BACnet clock.
    const int64_t since = bsp_time_host_now() - BSP_MILLENNIUM_UNIX;
    bsp_TimestampToString(since > 0 ? static_cast<uint64_t>(since) : 0, stamp);
    return std::string(stamp) + "|" + std::to_string(level) + "|" + message + "\n";
}

void write_held_lines()
{
    std::string text;
    for (std::size_t i = 0; i < lg.held_count; ++i)
        text += lg.held_lines[i].data();
    if (lg.held_count > 0 && append(text))
        lg.held_count = 0;
}

void write_line(int level, const std::string& message)
{
    write_held_lines();
    (void)append(stamped(level, message));
}

void hold_line(int level, const std::string& message)
{
    if (lg.held_count >= kHeldLines)
        return;
    std::string line = stamped(level, message);
    if (line.size() >= kHeldLineSize) {
        line.resize(kHeldLineSize - 2);
        line += '\n';
    }
    std::snprintf(lg.held_lines[lg.held_count++].data(), kHeldLineSize, "%s", line.c_str());
}

// ---- console ------------------------------------------------------------

std::mutex console_mx;

// No file, the default limits, nothing held back.
void log_state_reset()
{
    {
        std::lock_guard lk(file_mx);
        lg.log_file_with_path[0] = '\0';
        lg.max_bytes = uint64_t{LOG_DEFAULT_MAX_KB} * 1024;
        lg.files_kept = LOG_DEFAULT_FILES;
        lg.held_count = 0;
        lg.file_limit.reset();
    }
    std::lock_guard lk(console_mx);
    lg.console_limit.reset();
    lg.repeat_limit = LOG_REPEAT_LIMIT;
    lg.repeat_window_ms = LOG_REPEAT_WINDOW_MS;
}
KLX_MODULE_STATE(lg, "platform/log", log_state_reset);

template <typename F>
void each_channel(F f)
{
    {
        std::lock_guard lk(file_mx);
        f(lg.file_limit);
    }
    std::lock_guard lk(console_mx);
    f(lg.console_limit);
}

}  // namespace

void log_set_file(const char* path)
{
    if (path == nullptr)
        return;
    std::lock_guard lk(file_mx);
    std::snprintf(lg.log_file_with_path, sizeof lg.log_file_with_path, "%s", path);
    if (lg.log_file_with_path[0] != '\0')
        write_held_lines();
}

const char* log_get_file() { return lg.log_file_with_path; }

void log_set_limits(uint32_t max_kb, uint32_t files)
{
    std::lock_guard lk(file_mx);
    lg.max_bytes = uint64_t{max_kb} * 1024;
    lg.files_kept = std::clamp<uint32_t>(files, 1, LOG_MAX_FILES);
}

void log_set_repeat_limit(unsigned lines, uint64_t window_ms)
{
    lg.repeat_limit = lines;
    lg.repeat_window_ms = window_ms;
}

void log_func(int level, const char* format, ...)
{
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    const std::string message = format_text(format, args);
    va_end(args);
    const uint64_t now = Time_getTimer();
    std::lock_guard lk(file_mx);
    if (lg.log_file_with_path[0] == '\0')
        hold_line(level, message);
    else if (lg.file_limit.admit(format, level, message, now))
        write_line(level, message);
}

void log_console(const char* format, ...)
{
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    const uint64_t now = Time_getTimer();
    std::lock_guard lk(console_mx);
    if (lg.console_limit.admit(format, log_info, text, now))
        std::fputs(text.c_str(), stdout);
}

void log_flush_held(bool all)
{
    each_channel([now = Time_getTimer(), all](RepeatLimit& limit) { limit.flush(now, all); });
}

void log_reset_repeats()
{
    each_channel([](RepeatLimit& limit) { limit.reset(); });
}

void log_rotate_files(const char* path, int keep)
{
    if (path == nullptr || *path == '\0')
        return;
    const std::string base(path);
    if (keep <= 0) {
        (void)std::remove(path);
        return;
    }
    for (int i = keep; i >= 1; --i) {
        const std::string from = i == 1 ? base : base + "." + std::to_string(i - 1);
        (void)std::rename(from.c_str(), (base + "." + std::to_string(i)).c_str());
    }
}

int log_make_directory(const char* path)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
        return -1;
    }
    // Parents first, each with the same mode.
    const std::string p(path);
    int created = 0;
    for (std::size_t pos = p.find('/', 1); ; pos = p.find('/', pos + 1)) {
        const std::string part = p.substr(0, pos);
        if (!part.empty() && part.back() != '/') {
            if (::mkdir(part.c_str(), LOG_DIR_MODE) == 0) {
                (void)::chmod(part.c_str(), LOG_DIR_MODE);   // whatever the umask
                created = 1;
            } else if (errno != EEXIST) {
                return -1;
            }
        }
        if (pos == std::string::npos)
            break;
    }
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return created;
}
