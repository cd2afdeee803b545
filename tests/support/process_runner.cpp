/*
 * Supports tests that run programs. TempDir owns a scratch directory. Process forks and execs a
 * child with a merged environment and starts two reader threads that copy its standard output and
 * error into strings under one mutex. Free helpers find free ports and start the controller or
 * other built tools. A Process is started with start(), queried with output(), errors() or
 * wait_for_output(), and ended by wait_exit() or its destructor; the destructor kills a child
 * still running and turns any sanitizer report in its standard error into a test failure.
 */
#include "support/process_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace klxtest {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "klx714-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Permissions are widened on each entry before the iterator descends into it, so it can enter
// directories that were closed to it; the walk stops at its first error, and remove_all is tried
// anyway.
TempDir::~TempDir()
{
    std::error_code ec;
    // Directories a test made read-only must become writable to be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Missing parent directories are created and an existing file is replaced.
void TempDir::write(const std::string& rel, std::string_view content) const
{
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::read(const std::string& rel) const
{
    std::ifstream f(path_ / rel, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TempDir::exists(const std::string& rel) const { return fs::exists(path_ / rel); }

namespace {

// Runs on its own thread until EOF, which comes once every holder of the pipe's write end has
// closed it. EINTR is retried and any other error ends the loop; both readers share the Process's
// mutex.
void drain(int fd, std::mutex& mx, std::string& sink)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lk(mx);
        sink.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
}

// Overlapping matches count, since each search resumes one past the last hit: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& hay, std::string_view needle)
{
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// Headers the sanitizer runtimes print; with halt_on_error the child may die
// before the test notices anything else, or the report may come while the test
// already got every answer it waited for.
constexpr std::string_view kSanitizerMarks[] = {
    "ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
    ": runtime error: "};

} // namespace

Process::~Process()
{
    // A child that was never reaped is killed and reaped before the readers are joined and stderr
    // is scanned; only one failure is reported, however many marks match.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    reap_readers();
    for (std::string_view mark : kSanitizerMarks)
        if (err_.find(mark) != std::string::npos) {
            ADD_FAILURE() << "sanitizer report from " << program_ << ":\n" << err_;
            break;
        }
}

void Process::reap_readers()
{
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
}

bool Process::start(const std::string& program, const std::vector<std::string>& args,
                    const fs::path& cwd, const std::vector<std::pair<std::string, std::string>>& env)
{
    // Everything the child needs is built before fork: only exec-safe calls after it.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Inherited entries whose key appears in env are dropped and the env pairs are appended: with
    // PATH=/bin inherited and env {PATH, /x}, the child sees only PATH=/x.
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (auto& [k, v] : env)
            if (entry.substr(0, entry.find('=')) == k)
                replaced = true;
        if (!replaced)
            env_s.emplace_back(entry);
    }
    for (auto& [k, v] : env)
        env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string dir = cwd.string();

    int out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of other children; dup2 leaves the flag off the child's
    // stdout and stderr copies, so those survive execve.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Exit 126 marks a failed chdir and 127 a failed execve, and wait_exit reports them as
        // ordinary exit codes. execve does no PATH lookup, so program must be a path.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    pid_ = pid;
    program_ = program;
    status_.reset();
    // The parent has already closed its write ends, so each reader reaches EOF once the child and
    // anything that inherited the pipes are gone.
    out_reader_ = std::thread(drain, out[0], std::ref(mx_), std::ref(out_));
    err_reader_ = std::thread(drain, err[0], std::ref(mx_), std::ref(err_));
    return true;
}

std::string Process::output() const
{
    std::lock_guard<std::mutex> lk(mx_);
    return out_;
}

std::string Process::errors() const
{
    std::lock_guard<std::mutex> lk(mx_);
    return err_;
}

// Polls every 10 ms and counts matches in all standard output since start, so count is cumulative;
// standard error is not searched.
bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds deadline,
                              size_t count) const
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (count_of(output(), text) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// False once the child has been reaped, so a pid that may have been reused is not signalled.
bool Process::send_signal(int sig) const { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

// On timeout the child is killed and reaped, status_ becomes -1 and this call returns none; later
// calls return that -1. A normal end gives the exit code and a signal gives 128 plus its number,
// so SIGKILL gives 137.
std::optional<int> Process::wait_exit(std::chrono::milliseconds deadline)
{
    if (status_)
        return status_;
    if (pid_ <= 0)
        return std::nullopt;
    auto end = std::chrono::steady_clock::now() + deadline;
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_)
            break;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            status_ = -1;
            reap_readers();
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    reap_readers();
    return status_;
}

std::string klx714_path() { return std::string(KLX_BINARY_DIR) + "/klx714"; }

namespace {
// Binds an ephemeral port (0) or a given one; returns the bound port or 0.
uint16_t bind_port(int type, uint16_t port)
{
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    uint16_t result = 0;
    socklen_t len = sizeof a;
    // getsockname gives the port the kernel chose for 0; the socket closes before returning, so
    // the port is known to be free only at that moment.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        result = ntohs(a.sin_port);
    ::close(fd);
    return result;
}
} // namespace

// Accepts a port only when the same number also binds for TCP on loopback, so one value serves a
// UDP or a TCP listener; returns 0 after 50 failed attempts.
uint16_t free_port()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t p = bind_port(SOCK_DGRAM, 0);
        if (p != 0 && bind_port(SOCK_STREAM, p) == p)
            return p;
    }
    return 0;
}

// tool is relative to the build directory; a timeout shows as status -1, with the output gathered
// up to the kill.
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 std::chrono::milliseconds deadline)
{
    Process p;
    ToolRun run;
    if (!p.start(std::string(KLX_BINARY_DIR) + "/" + tool, args, cwd))
        return run;
    run.status = p.wait_exit(deadline).value_or(-1);
    run.out = p.output();
    run.err = p.errors();
    return run;
}

// The controller runs in the test's temporary directory, so relative paths such as the
// configuration's default log path "." resolve inside it.
bool start_controller(Process& proc, const TempDir& dir, const std::vector<std::string>& args)
{
    return proc.start(klx714_path(), args, dir.path(),
                      {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (dir / "gpio").string()}});
}

} // namespace klxtest
