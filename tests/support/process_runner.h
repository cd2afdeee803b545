#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace klxtest {

using namespace std::chrono_literals;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    // Writes (creating parent directories) a file relative to the directory.
    void write(const std::string& rel, std::string_view content) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;

private:
    std::filesystem::path path_;
};

// A child process with captured standard output and error. A sanitizer report
// on its standard error fails the running test when the process is destroyed.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts `program` with `args` in `cwd`; `env` entries are added to (or
    // replace) the inherited environment. false when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd,
               const std::vector<std::pair<std::string, std::string>>& env = {});

    std::string output() const;   // standard output so far
    std::string errors() const;   // standard error so far
    // Polls until `text` appeared on standard output (count times), or the deadline.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline = 10s,
                         size_t count = 1) const;
    bool send_signal(int sig) const;
    // Exit status (128 + signal for a killed child); nullopt when still running
    // at the deadline (the child is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds deadline = 10s);
    pid_t pid() const { return pid_; }

private:
    void reap_readers();

    pid_t pid_ = -1;
    std::string program_;
    std::optional<int> status_;
    mutable std::mutex mx_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

// The controller binary of this build.
std::string klx714_path();

// A port number that was free on 127.0.0.1 for both UDP and TCP a moment ago.
uint16_t free_port();

// One run of a tool of this build (bacnet, klxctl, qilasm) to its end.
struct ToolRun {
    int status = -1;   // -1 when it could not start or did not end by the deadline
    std::string out;
    std::string err;
};
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, std::chrono::milliseconds deadline = 15s);

// Starts klx714 in `dir` with the environment every test uses
// (KLX_SIMULATED_CLOCK=1, KLX_GPIO_ROOT=<dir>/gpio).
bool start_controller(Process& proc, const TempDir& dir, const std::vector<std::string>& args = {});

} // namespace klxtest
