/*
 * Creates and removes two network namespaces joined by a veth link by running iproute2's ip as a
 * child process. It can also run code or programs inside either side and drive a tshark capture
 * whose file is then checked. NetnsPair's constructor does the setup in order: namespaces, veth,
 * addresses, links up. It stops at the first failing step, leaving ok() false and the command with
 * its output in error(). A NetnsCapture needs a ready pair and is stopped before check() so that
 * the file is complete.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <thread>

namespace klxtest {

namespace {

std::atomic<unsigned> g_counter{0};

// Only these fixed directories are searched, not PATH; the first executable found wins, and the
// result is empty when there is none.
std::string which(const char* name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

// Runs a tool to its end (bounded); its exit status and output.
int run_tool(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr)
{
    Process p;
    if (!p.start(program, args, "/"))
        return -1;
    const auto status = p.wait_exit(30s);
    if (out)
        *out = p.output() + p.errors();
    return status ? *status : -1;
}

}  // namespace

std::string netns_ip_path() { return which("ip"); }

int netns_ip_run(const std::vector<std::string>& args, std::string* out)
{
    return run_tool(netns_ip_path(), args, out);
}

// setns changes only the calling thread's namespace, so a throwaway thread enters it and the
// caller's thread stays where it was. The path is where ip netns add keeps a named namespace, and
// entered is read only after join.
bool netns_run_in(const std::string& ns, const std::function<void()>& fn)
{
    bool entered = false;
    std::thread t([&] {
        const std::string path = "/var/run/netns/" + ns;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

NetnsPair::NetnsPair()
{
    if (netns_ip_path().empty()) {
        error_ = "iproute2 (ip) is not installed";
        return;
    }
    // Names unique per process and pair; interface names stay within 15 characters.
    const unsigned pid = static_cast<unsigned>(::getpid()) % 100000;
    const unsigned n = g_counter++ % 100;
    const std::string tag = std::to_string(pid) + "x" + std::to_string(n);
    const std::string subnet = "10." + std::to_string(pid % 250 + 1) + "." + std::to_string(n + 1) + ".";
    for (int side = 0; side < 2; ++side) {
        ns_[side] = "klx" + tag + (side ? "b" : "a");
        iface_[side] = "kv" + tag + (side ? "b" : "a");
        address_[side] = subnet + std::to_string(side + 1);
    }
    for (int side = 0; side < 2; ++side) {
        if (!ip({"netns", "add", ns_[side]}))
            return;
        // Recorded one side at a time, so the destructor deletes only namespaces that exist, even
        // after a partial setup.
        created_[side] = true;
    }
    // Each veth end is created directly inside its own namespace, so it never appears in the
    // caller's.
    if (!ip({"link", "add", iface_[0], "netns", ns_[0], "type", "veth", "peer", "name", iface_[1], "netns", ns_[1]}))
        return;
    // lo is brought up as well, because a fresh namespace starts with loopback down.
    for (int side = 0; side < 2; ++side)
        if (!ip({"-n", ns_[side], "addr", "add", address_[side] + "/24", "dev", iface_[side]}) ||
            !ip({"-n", ns_[side], "link", "set", iface_[side], "up"}) ||
            !ip({"-n", ns_[side], "link", "set", "lo", "up"}))
            return;
    ok_ = true;
}

NetnsPair::~NetnsPair()
{
    // Deleting a namespace also removes its end of the veth pair, and with it the other end.
    for (int side = 0; side < 2; ++side)
        if (created_[side])
            run_tool(netns_ip_path(), {"netns", "delete", ns_[side]});
}

// Any non-zero status, including -1 for a failed start or timeout, becomes an error_ that names
// the command and includes its combined output.
bool NetnsPair::ip(const std::vector<std::string>& args)
{
    std::string out;
    if (run_tool(netns_ip_path(), args, &out) == 0)
        return true;
    std::ostringstream s;
    s << "ip";
    for (const auto& a : args)
        s << ' ' << a;
    error_ = s.str() + " failed: " + out;
    return false;
}

bool NetnsPair::run_in(int side, const std::function<void()>& fn) const
{
    return netns_run_in(ns_[side], fn);
}

bool NetnsPair::start(Process& proc, int side, const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env) const
{
    // proc runs ip itself, with netns exec in front of the program and its arguments; program is
    // handed to ip as it is.
    std::vector<std::string> all{"netns", "exec", ns_[side], program};
    all.insert(all.end(), args.begin(), args.end());
    return proc.start(netns_ip_path(), all, cwd, env);
}

bool NetnsCapture::start(const NetnsPair& pair, int side, const std::filesystem::path& file)
{
    file_ = file;
    if (!pair.start(proc_, side, "tshark",
                    {"-n", "-q", "-i", pair.iface(side), "-f", "udp port 47808", "-F", "pcap", "-w", file.string()},
                    file.parent_path()))
        return false;
    // Set as soon as tshark starts, so stop() and the destructor end it even when the wait below
    // fails; the wait lasts at most 1500 × 10 ms, which is 15 s.
    running_ = true;
    // tshark says so on standard error once it listens.
    for (int i = 0; i < 1500; ++i) {
        if (proc_.errors().find("Capturing on") != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void NetnsCapture::stop()
{
    if (!running_)
        return;
    running_ = false;
    // SIGINT lets tshark finish writing the file, and wait_exit kills it after 20 s.
    proc_.send_signal(SIGINT);
    proc_.wait_exit(20s);
}

klx::test::WiresharkReport NetnsCapture::check() const
{
    klx::test::WiresharkReport report;
    const std::string tshark = which("tshark");
    report.available = !tshark.empty();
    if (!report.available)
        return report;
    std::string bad;
    std::string full;
    // The display filter prints only the numbers of frames that tshark marks malformed or gives an
    // error-level expert note; the second run produces the full decode kept in report.decode.
    if (run_tool(tshark, {"-n", "-r", file_.string(), "-Y", "_ws.malformed || _ws.expert.severity >= error", "-T",
                          "fields", "-e", "frame.number"},
                 &bad) != 0 ||
        run_tool(tshark, {"-n", "-r", file_.string(), "-V"}, &full) != 0) {
        report.problems = "tshark failed: " + bad + full;
        return report;
    }
    report.decode = full;
    std::istringstream lines(bad);
    std::string line;
    std::string problems;
    // Lines containing "Running as user" are tshark notices, not frame numbers, and are skipped.
    while (std::getline(lines, line))
        if (!line.empty() && line.find("Running as user") == std::string::npos)
            problems += "frame " + line + ": malformed or expert error\n";
    // tshark does not flag a BVLC length that disagrees with the datagram.
    std::string payloads;
    if (run_tool(tshark, {"-n", "-r", file_.string(), "-T", "fields", "-e", "frame.number", "-e", "udp.payload"},
                 &payloads) != 0)
        problems += "tshark failed to list the payloads\n";
    std::istringstream rows(payloads);
    while (std::getline(rows, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string hex = line.substr(tab + 1);
        // Two hex digits per byte. Example: a 17-byte payload starting 81 0a 00 11 passes because
        // 0x0011 is 17, while the same header on a 20-byte payload is reported.
        const std::size_t size = hex.size() / 2;
        const auto byte = [&](std::size_t i) { return std::stoul(hex.substr(2 * i, 2), nullptr, 16); };
        if (size < 4 || byte(0) != 0x81 || (byte(2) << 8 | byte(3)) != size)
            problems += "frame " + line.substr(0, tab) + ": BVLC length does not match the datagram\n";
    }
    // ok needs both checks to be clean; on failure the full decode is appended to the problems.
    report.ok = problems.empty();
    if (!report.ok)
        report.problems = problems + full;
    return report;
}

}  // namespace klxtest
