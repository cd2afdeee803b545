/*
 * Checks frames with Wireshark's command-line tools and builds frames by hand. Each check dumps
 * the frames as hex into a fresh temporary directory, converts them to a pcap with text2pcap and
 * runs tshark twice: once filtering for malformed or expert-flagged frames, once for the full
 * decode. Its own BVLC length and MS/TP CRC checks, plus a frame count, are added to tshark's
 * findings.
 */
#include "support/wireshark.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace klx::test {
namespace {

namespace fs = std::filesystem;

bool on_path(const char* name)
{
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string dir;
    // Empty PATH entries are skipped, and a match needs execute permission, not just existence.
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs argv with stdout and stderr to out_file; exit status, -1 on failure or
// after 60 s (the child is then killed).
int run(const std::vector<std::string>& args, const fs::path& out_file)
{
    // The pointers refer into args, which lives for the whole call, and the trailing null ends the
    // argument list for the spawn.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptor 1 is opened on out_file, truncating it; the dup2 then points
    // descriptor 2 at the same file, so it must come after the open.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child runs, so this polls every 10 ms until the 60 s
        // deadline.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal also counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Drops tshark's warning about running as root.
std::string without_root_warning(const std::string& text)
{
    std::stringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("Running as user") == std::string::npos) out += line + "\n";
    return out;
}

// path stays empty when mkdtemp fails, and callers test that before use; the destructor removes
// the whole tree and ignores errors.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string templ = (fs::temp_directory_path() / "klx_ws_XXXXXX").string();
        if (::mkdtemp(templ.data())) path = templ;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

WiresharkReport check(const std::vector<Frame>& frames, const std::vector<std::string>& text2pcap_opts,
                      std::string own_problems, bool warnings = false)
{
    WiresharkReport report;
    report.available = wireshark_available();
    if (!report.available) return report;
    TempDir dir;
    if (dir.path.empty()) {
        report.problems = "cannot create a temporary directory\n";
        return report;
    }
    const fs::path hex = dir.path / "frames.txt";
    const fs::path pcap = dir.path / "frames.pcap";
    {
        // Hex dump layout: each frame starts at offset 000000 and gets a new line with its hex
        // offset every 16 bytes, and a blank line ends the frame. A 20-byte frame gives 000000
        // with 16 bytes, then 000010 with 4.
        std::ofstream out(hex);
        for (const auto& f : frames) {
            for (std::size_t i = 0; i < f.size(); ++i) {
                if (i % 16 == 0) {
                    char off[32];
                    std::snprintf(off, sizeof off, "%s%06zx", i ? "\n" : "", i);
                    out << off;
                }
                char b[4];
                std::snprintf(b, sizeof b, " %02x", f[i]);
                out << b;
            }
            out << "\n\n";
        }
    }
    std::vector<std::string> args{"text2pcap", "-q"};
    args.insert(args.end(), text2pcap_opts.begin(), text2pcap_opts.end());
    args.push_back(hex.string());
    args.push_back(pcap.string());
    if (run(args, dir.path / "text2pcap.out") != 0) {
        report.problems = "text2pcap failed: " + slurp(dir.path / "text2pcap.out");
        return report;
    }
    const fs::path bad = dir.path / "bad.out";
    const fs::path full = dir.path / "full.out";
    const std::string filter = std::string("_ws.malformed || _ws.expert.severity >= ") + (warnings ? "warning" : "error");
    // The first run prints one frame number per matching frame and the second the full decode; if
    // the first fails, the second never runs and its file reads empty.
    if (run({"tshark", "-n", "-r", pcap.string(), "-Y", filter, "-T", "fields", "-e", "frame.number"},
            bad) != 0 ||
        run({"tshark", "-n", "-r", pcap.string(), "-V"}, full) != 0) {
        report.problems = "tshark failed: " + slurp(bad) + slurp(full);
        return report;
    }
    report.decode = without_root_warning(slurp(full));
    std::stringstream bad_frames(without_root_warning(slurp(bad)));
    std::string line;
    while (std::getline(bad_frames, line))
        if (!line.empty()) own_problems += "frame " + line + ": malformed or expert " + (warnings ? "warning" : "error") + "\n";
    std::stringstream counted(report.decode);
    std::size_t frame_lines = 0;
    // Counts lines that begin with 'Frame ', tshark's per-frame heading in -V output; any other
    // count shows the dump was not read frame for frame.
    while (std::getline(counted, line))
        if (line.rfind("Frame ", 0) == 0) ++frame_lines;
    if (frame_lines != frames.size())
        own_problems += "tshark saw " + std::to_string(frame_lines) + " frames, expected " +
                        std::to_string(frames.size()) + "\n";
    report.ok = own_problems.empty();
    // On failure, the full decode follows the problem lines to show what tshark saw.
    if (!report.ok) report.problems = own_problems + report.decode;
    return report;
}

// One byte of the 8-bit MS/TP header CRC, computed without a table. Starting from 0xFF, stepping
// over the five header bytes and then the stored CRC byte ends at 0x55 when the header is intact.
std::uint8_t header_crc_step(std::uint8_t data, std::uint8_t crc)
{
    std::uint16_t c = crc ^ data;
    c = static_cast<std::uint16_t>(c ^ (c << 1) ^ (c << 2) ^ (c << 3) ^ (c << 4) ^ (c << 5) ^ (c << 6) ^ (c << 7));
    return static_cast<std::uint8_t>((c & 0xFE) ^ ((c >> 8) & 1));
}

// One byte of the 16-bit MS/TP data CRC: from 0xFFFF, running over the data and its two stored CRC
// bytes, low byte first, ends at 0xF0B8 when the data is intact.
std::uint16_t data_crc_step(std::uint8_t data, std::uint16_t crc)
{
    std::uint16_t low = (crc & 0xFF) ^ data;
    return static_cast<std::uint16_t>((crc >> 8) ^ (low << 8) ^ (low << 3) ^ (low << 12) ^ (low >> 4) ^
                                      (low & 0x0F) ^ ((low & 0x0F) << 7));
}

}  // namespace

std::optional<std::string> wireshark_tshark(const std::vector<std::string>& args)
{
    TempDir dir;
    if (dir.path.empty() || !wireshark_available()) return std::nullopt;
    std::vector<std::string> all{"tshark", "-n"};
    all.insert(all.end(), args.begin(), args.end());
    const fs::path out = dir.path / "tshark.out";
    if (run(all, out) != 0) return std::nullopt;
    return without_root_warning(slurp(out));
}

bool wireshark_available()
{
    return on_path("tshark") && on_path("text2pcap");
}

WiresharkReport wireshark_check_bip(const std::vector<Frame>& datagrams, bool warnings)
{
    std::string own;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // The datagram must start with 0x81 and give its full length big-endian in bytes 2 and 3,
        // so a 4-byte header plus a 6-byte NPDU needs 00 0A.
        const auto& d = datagrams[i];
        if (d.size() < 4 || d[0] != 0x81 || static_cast<std::size_t>(d[2] << 8 | d[3]) != d.size())
            own += "frame " + std::to_string(i + 1) + ": BVLC length does not match the datagram\n";
    }
    // Each datagram is wrapped in UDP with source and destination port 47808, so tshark decodes it
    // as BACnet/IP.
    return check(datagrams, {"-u", "47808,47808"}, own, warnings);
}

WiresharkReport wireshark_check_mstp(const std::vector<Frame>& frames)
{
    std::string own;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        const std::string n = "frame " + std::to_string(i + 1);
        // A header is eight bytes: preamble 55 FF, frame type, destination, source, two length
        // bytes and the header CRC.
        if (f.size() < 8 || f[0] != 0x55 || f[1] != 0xFF) {
            own += n + ": no preamble or short header\n";
            continue;
        }
        std::uint8_t hcrc = 0xFF;
        for (std::size_t k = 2; k < 8; ++k) hcrc = header_crc_step(f[k], hcrc);
        if (hcrc != 0x55) own += n + ": header CRC wrong\n";
        const std::size_t len = static_cast<std::size_t>(f[5] << 8 | f[6]);
        if (len == 0) {
            if (f.size() != 8) own += n + ": bytes after a frame without data\n";
            continue;
        }
        // A data frame holds header, data and two CRC bytes, so a length of 3 means 13 bytes.
        if (f.size() != 8 + len + 2) {
            own += n + ": data length does not match the frame\n";
            continue;
        }
        std::uint16_t dcrc = 0xFFFF;
        for (std::size_t k = 8; k < f.size(); ++k) dcrc = data_crc_step(f[k], dcrc);
        if (dcrc != 0xF0B8) own += n + ": data CRC wrong\n";
    }
    // Link type 165 makes tshark read each record as a bare MS/TP frame with no encapsulation.
    return check(frames, {"-l", "165"}, own);
}

Frame wireshark_npdu(const Frame& apdu, bool expecting_reply)
{
    // Version 1, then control 0x04 or 0x00; no addresses follow, so the APDU comes next.
    Frame f{0x01, static_cast<std::uint8_t>(expecting_reply ? 0x04 : 0x00)};
    f.insert(f.end(), apdu.begin(), apdu.end());
    return f;
}

Frame wireshark_bvlc_unicast(const Frame& npdu)
{
    // The length counts the 4 BVLC header bytes too, and only its low 16 bits fit the two length
    // bytes.
    const std::size_t len = npdu.size() + 4;
    Frame f{0x81, 0x0A, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    f.insert(f.end(), npdu.begin(), npdu.end());
    return f;
}

Frame wireshark_mstp_frame(std::uint8_t frame_type, std::uint8_t dest, std::uint8_t src, const Frame& data)
{
    Frame f{0x55, 0xFF, frame_type, dest, src, static_cast<std::uint8_t>(data.size() >> 8),
            static_cast<std::uint8_t>(data.size())};
    std::uint8_t hcrc = 0xFF;
    for (std::size_t k = 2; k < 7; ++k) hcrc = header_crc_step(f[k], hcrc);
    // The complement is stored so that the checker's run over the header and this byte ends at
    // 0x55.
    f.push_back(static_cast<std::uint8_t>(~hcrc));
    if (!data.empty()) {
        std::uint16_t dcrc = 0xFFFF;
        for (auto b : data) dcrc = data_crc_step(b, dcrc);
        dcrc = static_cast<std::uint16_t>(~dcrc);
        f.insert(f.end(), data.begin(), data.end());
        f.push_back(static_cast<std::uint8_t>(dcrc & 0xFF));
        f.push_back(static_cast<std::uint8_t>(dcrc >> 8));
    }
    return f;
}

}  // namespace klx::test
