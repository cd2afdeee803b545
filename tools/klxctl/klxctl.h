#pragma once

// Client side of the controller's TCP command port: one 1032-byte frame out,
// one 1032-byte frame back.

#include <array>
#include <functional>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

inline constexpr int KLX_FRAME_SIZE = 1032;
inline constexpr int KLX_HEADER_SIZE = 8;
inline constexpr int KLX_DATA_SIZE = KLX_FRAME_SIZE - KLX_HEADER_SIZE;
inline constexpr uint32_t KLX_RETAIN_OFFSET = 0x10000000;
inline constexpr int KLX_PARAMS_SIZE = 256;

enum KlxCommand : uint8_t {
    KLX_IDENTIFY = 0,
    KLX_PROG_READ = 1,
    KLX_PROG_WRITE = 2,
    KLX_CLOCK_SET = 3,
    KLX_CLOCK_READ = 4,
    KLX_PROG_CONTROL = 17,
    KLX_WATCHDOG = 21,
    KLX_MEM_READ = 32,
    KLX_PARAMS_READ = 34,
    KLX_PARAMS_WRITE = 35,
    KLX_MEM_WRITE = 36,
    KLX_MSTP_LINE = 48,
    KLX_MSTP_STATIONS = 49,
    KLX_LINK_DROPS = 50,
};

enum KlxMstpLine : uint8_t { KLX_LINE_STATUS = 0, KLX_CAPTURE_START = 1, KLX_CAPTURE_STOP = 2 };

// Capture state and line counters (command 48).
struct KlxMstpLineStatus {
    bool capture_active = false;
    uint64_t records = 0, dropped = 0, rotations = 0, noise_octets = 0, duplicate_mac_frames = 0;
};

// One MS/TP station's counters (command 49); last_heard is a firmware timestamp.
struct KlxStation {
    uint8_t mac = 0;
    uint32_t rx_frames = 0, rx_octets = 0, header_crc_errors = 0, data_crc_errors = 0, tokens_to = 0,
             tokens_from = 0, pfm_replies = 0, reply_timeouts = 0, last_heard = 0;
};
inline constexpr int KLX_STATION_RECORD = 37;

// One dropped-input counter (command 50): path and reason as net/link_drops.h numbers them.
struct KlxDropCount {
    uint8_t path = 0, reason = 0;
    uint64_t count = 0;
};
inline constexpr int KLX_DROP_RECORD = 10;

enum KlxProgControl : uint8_t { KLX_STOP = 0, KLX_RESTART = 2, KLX_RUN = 3 };

struct KlxFrame {
    std::array<uint8_t, KLX_FRAME_SIZE> bytes{};

    uint8_t command() const { return bytes[0]; }
    uint8_t status() const { return bytes[1] >> 4; }
    uint16_t size() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
    uint32_t address() const;
    uint8_t* data() { return bytes.data() + KLX_HEADER_SIZE; }
    const uint8_t* data() const { return bytes.data() + KLX_HEADER_SIZE; }
};

// Header fields big-endian; data copied (at most KLX_DATA_SIZE bytes).
KlxFrame klxctl_frame(uint8_t command, uint16_t size, uint32_t address, std::span<const uint8_t> data = {});

// A connected command-port session. Every call returns 0 on success and -1 on
// a transport failure or a refused request (error() says what, refused()
// which of the two).
class KlxClient {
public:
    KlxClient() = default;
    ~KlxClient();
    KlxClient(const KlxClient&) = delete;
    KlxClient& operator=(const KlxClient&) = delete;

    // host: a name or an IPv4 address.
    int connect(const std::string& host, uint16_t port, int timeout_ms = 3000);
    void close();
    bool connected() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // The last failure was the controller's refusal (status 1), not a lost connection or answer.
    bool refused() const { return refused_; }

    // Sends the whole frame and reads back exactly one whole frame.
    int transact(const KlxFrame& request, KlxFrame* reply);

    // program_state (when given): 0 none, 1 running, 2 stopped, 3 load failed.
    int identify(std::array<uint8_t, 6>* identity, uint8_t* program_state = nullptr);
    int program_control(KlxProgControl sub);
    // Whole ranges, cut into 1024-byte requests.
    int read_program(uint32_t address, uint32_t size, std::vector<uint8_t>* out);
    int write_program(uint32_t address, std::span<const uint8_t> bytes);
    int read_memory(uint32_t address, uint32_t size, std::vector<uint8_t>* out);
    int write_memory(uint32_t address, std::span<const uint8_t> bytes);
    int get_clock(std::tm* out);   // tm_wday 0..6 (Sunday 0)
    int set_clock(const std::tm& when);
    int read_params(std::array<uint8_t, KLX_PARAMS_SIZE>* record);
    // Called after each chunk of a range read or write (bytes done, bytes in all).
    std::function<void(size_t done, size_t total)> progress;
    int write_params(const std::array<uint8_t, KLX_PARAMS_SIZE>& record);
    int watchdog(uint8_t seconds);
    // Both fail when the controller does not offer the MS/TP line statistics.
    int mstp_line(KlxMstpLine sub, KlxMstpLineStatus* out);
    int mstp_stations(std::vector<KlxStation>* out);
    // Fails when the controller does not offer the drop counters.
    int link_drops(std::vector<KlxDropCount>* out);

private:
    int fail(const std::string& text);
    int refuse(const std::string& text);
    int read_range(uint8_t command, uint32_t address, uint32_t size, std::vector<uint8_t>* out, const char* refused);
    int write_range(uint8_t command, uint32_t address, std::span<const uint8_t> bytes, const char* refused);
    int fd_ = -1;
    int timeout_ms_ = 3000;
    std::string peer_;   // "host:port", for messages
    std::string error_;
    bool refused_ = false;
};

// Program memory bytes from a file: a program image text (first byte '*', the
// assembler's output) or raw bytes. Empty on a read or format error.
std::vector<uint8_t> klxctl_load_program_file(const std::string& path, std::string* error);
