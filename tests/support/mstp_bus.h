#pragma once

// A simulated MS/TP segment on the far side of a pseudo-terminal. The device
// under test opens the slave side (or a symlink to it) as its serial port; the
// bus reads and writes the master side.
//
// Two ways to use it:
// - by hand: send_frame()/write_raw() and next_frame() from the test thread;
// - with simulated master stations (add_station + start): a thread answers
//   polls, uses and passes the token, sends queued data frames, answers data
//   requests through a handler, and logs every frame seen on the line.
//
// Frames are encoded and checked here with a CRC written independently of the
// firmware's, so each side checks the other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace klxtest {

using MstpBytes = std::vector<std::uint8_t>;

enum MstpType : std::uint8_t {
    MSTP_TOKEN = 0,
    MSTP_POLL_FOR_MASTER = 1,
    MSTP_REPLY_TO_POLL = 2,
    MSTP_TEST_REQUEST = 3,
    MSTP_TEST_RESPONSE = 4,
    MSTP_DATA_EXPECTING_REPLY = 5,
    MSTP_DATA_NOT_EXPECTING_REPLY = 6,
    MSTP_REPLY_POSTPONED = 7,
};

struct MstpFrame {
    std::uint8_t type = 0;
    std::uint8_t dest = 0;
    std::uint8_t src = 0;
    MstpBytes data;
    MstpBytes raw;                                  // the bytes on the line, preamble first
    std::chrono::steady_clock::time_point at{};     // when its last byte was read
};

// Whole frame with preamble and both CRCs.
MstpBytes mstp_frame_bytes(std::uint8_t type, std::uint8_t dest, std::uint8_t src, const MstpBytes& data = {});
// Bitwise reference CRCs (header CRC-8 and data CRC-16 of the MS/TP frame).
std::uint8_t mstp_ref_header_crc(const std::uint8_t* bytes, std::size_t count);   // ones' complement stored form
std::uint16_t mstp_ref_data_crc(const std::uint8_t* bytes, std::size_t count);    // ones' complement stored form

class MstpBus {
public:
    // A request handler of a simulated station: the NPDU of a Data-Expecting-Reply
    // frame in, the reply NPDU out (none: the station stays silent).
    using Handler = std::function<std::optional<MstpBytes>(std::uint8_t station, const MstpFrame& request)>;

    explicit MstpBus(std::uint8_t device_mac = 3);
    ~MstpBus();
    MstpBus(const MstpBus&) = delete;
    MstpBus& operator=(const MstpBus&) = delete;

    // Path of the pty's slave side.
    std::string slave_path() const;
    // A symlink that points at the current slave; the device opens this one so
    // that a new pty can be plugged in under the same name.
    std::string device_path() const { return link_.string(); }
    // The slave side's descriptor the bus keeps open (line settings readable).
    int slave_fd() const { return slave_; }

    // Unplugs the line (closes the pty) / plugs a fresh pty in under device_path().
    void unplug();
    void replug();

    // --- by hand (no station thread running) ---
    void write_raw(const MstpBytes& bytes);
    void send_frame(std::uint8_t type, std::uint8_t dest, std::uint8_t src, const MstpBytes& data = {});
    // Next complete frame the device wrote, or none by the deadline.
    std::optional<MstpFrame> next_frame(std::chrono::milliseconds deadline = std::chrono::milliseconds(1000));

    // --- simulated stations ---
    void add_station(std::uint8_t mac, std::uint8_t max_info_frames = 1);
    // A muted station ignores everything (as if switched off).
    void mute(std::uint8_t mac, bool muted);
    void set_handler(Handler handler);
    // Pause of a station before it answers or sends (default 2 ms, at least
    // 40 bit times at 38400 baud). A pty carries a frame at once, so a short
    // one makes an answer arrive as soon as the device has written its frame.
    void set_turnaround(std::chrono::microseconds turnaround);

    // Every unmuted station sees the device's broadcast data frames (a routed
    // Who-Is); the NPDU returned is broadcast when that station next holds the token.
    void set_broadcast_handler(Handler handler);
    // Queues an NPDU the station sends when it next holds the token.
    void queue_data(std::uint8_t station, std::uint8_t dest, const MstpBytes& npdu, bool expecting_reply);
    // Queues bytes the station writes as they are (noise, a broken frame) when
    // it next holds the token, so that they never collide with another sender.
    void queue_raw(std::uint8_t station, const MstpBytes& bytes);
    void start();
    void stop();

    // Every frame seen on the line since start (device's and stations'), in order.
    std::vector<MstpFrame> log() const;
    // Frames the device wrote, raw, for the wire check.
    std::vector<MstpBytes> device_frames() const;
    // Waits until pred(log) holds; false at the deadline.
    bool wait_for(const std::function<bool(const std::vector<MstpFrame>&)>& pred,
                  std::chrono::milliseconds deadline);
    // Waits for a frame matching pred logged at index >= from; its index or -1.
    int wait_frame(const std::function<bool(const MstpFrame&)>& pred, std::size_t from,
                   std::chrono::milliseconds deadline);

private:
    struct Outgoing {
        std::uint8_t dest;
        MstpBytes npdu;
        bool expecting_reply;
        MstpBytes raw;                        // written as is instead of a frame
    };
    struct Station {
        std::uint8_t max_info_frames = 1;
        bool muted = false;
        std::deque<Outgoing> outbox;
    };

    void open_pty();
    void close_pty();
    std::optional<MstpFrame> read_frame(std::chrono::milliseconds deadline);
    void emit(std::uint8_t type, std::uint8_t dest, std::uint8_t src, const MstpBytes& data = {});
    void run();
    void on_frame(const MstpFrame& f);
    void on_broadcast(const MstpFrame& f);
    void use_token(std::uint8_t station);
    std::uint8_t next_station_after(std::uint8_t station) const;
    void record(const MstpFrame& f, bool from_device);

    std::uint8_t device_mac_;
    std::atomic<std::chrono::microseconds> turnaround_{std::chrono::milliseconds(2)};
    std::atomic<int> master_{-1};             // closed by unplug while the station thread reads
    int slave_ = -1;
    std::filesystem::path dir_;
    std::filesystem::path link_;
    MstpBytes pending_;                       // bytes read, not yet a frame
    std::chrono::steady_clock::time_point last_byte_{};

    mutable std::mutex mx_;
    std::condition_variable cv_;
    std::map<std::uint8_t, Station> stations_;
    Handler handler_;
    Handler broadcast_handler_;
    std::vector<MstpFrame> log_;
    std::vector<MstpBytes> device_frames_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace klxtest
