/*
 * Simulates an MS/TP segment over a pseudo-terminal. Frames are built and checked with bitwise
 * CRCs. Bytes from the device collect in pending_ until read_frame cuts them into frames, and
 * every frame seen goes into a log that waiters watch through a condition variable. In hand mode
 * the test thread calls send_frame and next_frame. After start() a station thread loops run →
 * read_frame → record → on_frame: it answers polls, tests and data requests, and on a token
 * use_token sends queued frames and passes the token along a ring sorted by MAC. mx_ guards the
 * station table, handlers, log and stop flag, while pending_ and last_byte_ are used without it,
 * so hand-mode reads must not overlap the running thread.
 */
#include "support/mstp_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace klxtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long use_token waits for an answer to a Data-Expecting-Reply frame before passing the token
// on anyway.
constexpr auto kReplyTimeout = 260ms;
constexpr auto kFrameAbort = 60ms;        // a little over the device's 50 ms
// Largest data length read_frame accepts; a header claiming more is skipped like garbage, one byte
// at a time.
constexpr std::size_t kMaxData = 1505;

// One byte of an LSB-first bitwise CRC: the byte is XORed in, then for each of the 8 bits the
// value shifts right and takes the polynomial when the dropped bit was 1; crc16_step works the
// same way on 16 bits.
std::uint8_t crc8_step(std::uint8_t crc, std::uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x81) : static_cast<std::uint8_t>(crc >> 1);
    return crc;
}

std::uint16_t crc16_step(std::uint16_t crc, std::uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
    return crc;
}

void make_raw(int fd)
{
    termios tty{};
    if (tcgetattr(fd, &tty) == 0) {
        cfmakeraw(&tty);
        tcsetattr(fd, TCSANOW, &tty);
    }
}

}  // namespace

// Starts from all ones and returns the complement; callers pass the five header bytes type,
// destination, source and both length bytes.
std::uint8_t mstp_ref_header_crc(const std::uint8_t* bytes, std::size_t count)
{
    std::uint8_t crc = 0xFF;
    for (std::size_t i = 0; i < count; ++i) crc = crc8_step(crc, bytes[i]);
    return static_cast<std::uint8_t>(~crc);
}

std::uint16_t mstp_ref_data_crc(const std::uint8_t* bytes, std::size_t count)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) crc = crc16_step(crc, bytes[i]);
    return static_cast<std::uint16_t>(~crc);
}

// Layout: 0x55 0xFF, type, dest, src, length high and low, then the header CRC over those five
// bytes, then the data and its CRC (low byte first) only when there is data. Three data bytes give
// 8 + 3 + 2 = 13 bytes; an empty frame is 8.
MstpBytes mstp_frame_bytes(std::uint8_t type, std::uint8_t dest, std::uint8_t src, const MstpBytes& data)
{
    MstpBytes f = {0x55, 0xFF, type, dest, src, static_cast<std::uint8_t>(data.size() >> 8),
                   static_cast<std::uint8_t>(data.size())};
    f.push_back(mstp_ref_header_crc(f.data() + 2, 5));
    if (!data.empty()) {
        f.insert(f.end(), data.begin(), data.end());
        const std::uint16_t crc = mstp_ref_data_crc(data.data(), data.size());
        f.push_back(static_cast<std::uint8_t>(crc));
        f.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    return f;
}

MstpBus::MstpBus(std::uint8_t device_mac) : device_mac_(device_mac)
{
    char tmpl[] = "/tmp/klx-mstp-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir_ = made != nullptr ? made : "/tmp";
    link_ = dir_ / "ttyMSTP";
    open_pty();
}

MstpBus::~MstpBus()
{
    // The station thread is joined before the pty closes, so it is no longer reading the
    // descriptors that are about to close.
    stop();
    close_pty();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void MstpBus::open_pty()
{
    int master = -1;
    // On failure both descriptors are -1, which run, read_frame and write_raw treat as an
    // unplugged line.
    if (openpty(&master, &slave_, nullptr, nullptr, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    master_ = master;
    // Raw mode stops the line discipline from echoing or translating bytes, so frames pass through
    // unchanged.
    make_raw(slave_);
    // A non-blocking master lets write_raw and read_frame wait in poll with their own timeouts
    // instead of hanging in read or write.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A child process (the controller) must not keep the line alive after unplug().
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    std::error_code ec;
    // The old link is removed first because create_symlink fails on an existing name; replug
    // depends on this to keep device_path() pointing at the new slave.
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(slave_path(), link_, ec);
}

void MstpBus::close_pty()
{
    // exchange sets master_ to -1 before the close, so the station thread, which reads master_
    // without mx_, stops using the descriptor.
    const int master = master_.exchange(-1);
    if (master >= 0) close(master);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
}

std::string MstpBus::slave_path() const
{
    if (slave_ < 0) return {};
    char name[128] = {};
    return ttyname_r(slave_, name, sizeof name) == 0 ? name : "";
}

void MstpBus::unplug()
{
    std::lock_guard lock(mx_);
    close_pty();
}

void MstpBus::replug()
{
    std::lock_guard lock(mx_);
    close_pty();
    open_pty();
}

// Retries partial writes and waits in 10 ms polls while the master is full; after 2 s, or once the
// line is unplugged, it gives up and drops the rest.
void MstpBus::write_raw(const MstpBytes& bytes)
{
    std::size_t done = 0;
    const auto deadline = Clock::now() + 2s;
    while (done < bytes.size() && master_ >= 0 && Clock::now() < deadline) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd pfd{master_, POLLOUT, 0};
            poll(&pfd, 1, 10);
        }
    }
}

void MstpBus::send_frame(std::uint8_t type, std::uint8_t dest, std::uint8_t src, const MstpBytes& data)
{
    write_raw(mstp_frame_bytes(type, dest, src, data));
}

std::optional<MstpFrame> MstpBus::read_frame(std::chrono::milliseconds deadline)
{
    // pending_ keeps bytes between calls, so a frame split across reads or calls is still found. A
    // call returns the first complete frame with good CRCs, or none at the deadline or once
    // unplugged.
    const auto until = Clock::now() + deadline;
    for (;;) {
        // Parse what is there: a preamble, a good header, then data and its CRC.
        while (pending_.size() >= 2 && !(pending_[0] == 0x55 && pending_[1] == 0xFF))
            pending_.erase(pending_.begin());
        // The header CRC covers bytes 2 to 6 and is stored at 7. On a mismatch only one byte is
        // dropped, so a preamble inside the bad bytes can still start the next frame.
        if (pending_.size() >= 8) {
            if (mstp_ref_header_crc(pending_.data() + 2, 5) != pending_[7]) {
                pending_.erase(pending_.begin());
                continue;
            }
            const std::size_t len = static_cast<std::size_t>(pending_[5] << 8 | pending_[6]);
            // Example: length 3 gives 8 + 3 + 2 = 13 bytes; length 0 ends the frame after the 8
            // header bytes.
            const std::size_t total = 8 + (len > 0 ? len + 2 : 0);
            if (len <= kMaxData && pending_.size() >= total) {
                MstpFrame f;
                f.type = pending_[2];
                f.dest = pending_[3];
                f.src = pending_[4];
                f.raw.assign(pending_.begin(), pending_.begin() + static_cast<long>(total));
                // Holds the time of the read that completed the buffer, not the time of parsing,
                // so frames read in one chunk share one time.
                f.at = last_byte_;
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(total));
                if (len > 0) {
                    f.data.assign(f.raw.begin() + 8, f.raw.begin() + 8 + static_cast<long>(len));
                    const std::uint16_t crc = mstp_ref_data_crc(f.data.data(), len);
                    if (f.raw[8 + len] != static_cast<std::uint8_t>(crc) ||
                        f.raw[9 + len] != static_cast<std::uint8_t>(crc >> 8))
                        continue;   // a bad frame from the device shows up as missing
                }
                return f;
            }
            if (len > kMaxData) {
                pending_.erase(pending_.begin());
                continue;
            }
        }
        const auto now = Clock::now();
        // After more than 60 ms of silence, a partial frame is dropped to match the device's frame
        // abort; this runs only when no full frame could be parsed.
        if (!pending_.empty() && now - last_byte_ > kFrameAbort) pending_.clear();
        if (now >= until || master_ < 0) return std::nullopt;
        pollfd pfd{master_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // Polls in slices of 1 to 20 ms so that the deadline, new bytes and an unplug are all
        // noticed soon.
        if (poll(&pfd, 1, static_cast<int>(std::clamp<long>(left, 1, 20))) > 0 && (pfd.revents & POLLIN)) {
            std::uint8_t buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                pending_.insert(pending_.end(), buf, buf + n);
                last_byte_ = Clock::now();
            }
        }
    }
}

// Logs the frame as the device's, so it also appears in device_frames().
std::optional<MstpFrame> MstpBus::next_frame(std::chrono::milliseconds deadline)
{
    auto f = read_frame(deadline);
    if (f) record(*f, true);
    return f;
}

// Every frame goes to log_ and only device frames go to device_frames_; waiters in wait_for wake
// up to recheck their predicate.
void MstpBus::record(const MstpFrame& f, bool from_device)
{
    std::lock_guard lock(mx_);
    log_.push_back(f);
    if (from_device) device_frames_.push_back(f.raw);
    cv_.notify_all();
}

// Sleeps the turnaround before writing, as a station would. The frame is logged as a station's,
// with its time taken just before the write.
void MstpBus::emit(std::uint8_t type, std::uint8_t dest, std::uint8_t src, const MstpBytes& data)
{
    std::this_thread::sleep_for(turnaround_.load());
    MstpFrame f;
    f.type = type;
    f.dest = dest;
    f.src = src;
    f.data = data;
    f.raw = mstp_frame_bytes(type, dest, src, data);
    f.at = Clock::now();
    write_raw(f.raw);
    record(f, false);
}

// Creates the station if it is absent; calling again changes only max_info_frames and keeps the
// outbox and the mute state.
void MstpBus::add_station(std::uint8_t mac, std::uint8_t max_info_frames)
{
    std::lock_guard lock(mx_);
    stations_[mac].max_info_frames = max_info_frames;
}

// A muted station leaves the ring at the next token pass, gets no broadcast, and on_frame ignores
// frames sent to it.
void MstpBus::mute(std::uint8_t mac, bool muted)
{
    std::lock_guard lock(mx_);
    stations_[mac].muted = muted;
}

void MstpBus::set_turnaround(std::chrono::microseconds turnaround) { turnaround_ = turnaround; }

void MstpBus::set_handler(Handler handler)
{
    std::lock_guard lock(mx_);
    handler_ = std::move(handler);
}

void MstpBus::set_broadcast_handler(Handler handler)
{
    std::lock_guard lock(mx_);
    broadcast_handler_ = std::move(handler);
}

// stations_[station] creates an unknown station, unmuted with one info frame, and
// next_station_after then puts it in the token ring.
void MstpBus::queue_data(std::uint8_t station, std::uint8_t dest, const MstpBytes& npdu, bool expecting_reply)
{
    std::lock_guard lock(mx_);
    stations_[station].outbox.push_back({dest, npdu, expecting_reply, {}});
}

// A non-empty raw sets this entry apart from data entries; use_token writes it with no turnaround
// and without logging it as a station frame.
void MstpBus::queue_raw(std::uint8_t station, const MstpBytes& bytes)
{
    std::lock_guard lock(mx_);
    stations_[station].outbox.push_back({0, {}, false, bytes});
}

// Does nothing while a thread already runs; stop_ is reset so that a stopped bus can start again.
void MstpBus::start()
{
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

// The flag is set under mx_ because run reads it under mx_. run notices it within one 20 ms read
// slice, or after a use_token pass that is already under way.
void MstpBus::stop()
{
    {
        std::lock_guard lock(mx_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<MstpFrame> MstpBus::log() const
{
    std::lock_guard lock(mx_);
    return log_;
}

std::vector<MstpBytes> MstpBus::device_frames() const
{
    std::lock_guard lock(mx_);
    return device_frames_;
}

// pred runs with mx_ held, so it must not call log(), device_frames() or any other member that
// locks.
bool MstpBus::wait_for(const std::function<bool(const std::vector<MstpFrame>&)>& pred,
                       std::chrono::milliseconds deadline)
{
    std::unique_lock lock(mx_);
    return cv_.wait_for(lock, deadline, [&] { return pred(log_); });
}

// Rescans from index from on each wake-up and returns the first match; from lets a test skip
// frames logged before its own action.
int MstpBus::wait_frame(const std::function<bool(const MstpFrame&)>& pred, std::size_t from,
                        std::chrono::milliseconds deadline)
{
    int found = -1;
    wait_for(
        [&](const std::vector<MstpFrame>& log) {
            for (std::size_t i = from; i < log.size(); ++i) {
                if (pred(log[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

// When unplugged it checks every 5 ms. Frames are logged before on_frame, so a waiter sees a
// request before any answer the station emits.
void MstpBus::run()
{
    for (;;) {
        {
            std::lock_guard lock(mx_);
            if (stop_) return;
        }
        if (master_ < 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        auto f = read_frame(20ms);
        if (!f) continue;
        record(*f, true);
        on_frame(*f);
    }
}

// The handler and the list of unmuted stations are copied under mx_ and used outside it, because
// the handler may lock again through queue_data. Answers are queued, not sent, so they go out only
// while that station holds the token.
void MstpBus::on_broadcast(const MstpFrame& f)
{
    Handler handler;
    std::vector<std::uint8_t> listening;
    {
        std::lock_guard lock(mx_);
        handler = broadcast_handler_;
        for (const auto& [mac, s] : stations_)
            if (!s.muted) listening.push_back(mac);
    }
    if (!handler) return;
    for (const std::uint8_t mac : listening)
        if (auto answer = handler(mac, f)) queue_data(mac, 255, *answer, false);
}

void MstpBus::on_frame(const MstpFrame& f)
{
    // Only Data-Not-Expecting-Reply to 255 counts as a broadcast; other frame types sent to 255 go
    // through the station lookup below.
    if (f.dest == 255 && f.type == MSTP_DATA_NOT_EXPECTING_REPLY) {
        on_broadcast(f);
        return;
    }
    Handler handler;
    {
        std::lock_guard lock(mx_);
        auto it = stations_.find(f.dest);
        if (it == stations_.end() || it->second.muted) return;
        handler = handler_;
    }
    switch (f.type) {
    case MSTP_POLL_FOR_MASTER:
        emit(MSTP_REPLY_TO_POLL, f.src, f.dest);
        break;
    case MSTP_TOKEN:
        use_token(f.dest);
        break;
    case MSTP_TEST_REQUEST:
        emit(MSTP_TEST_RESPONSE, f.src, f.dest, f.data);
        break;
    case MSTP_DATA_EXPECTING_REPLY:
        // Without a handler, or when it returns none, the station stays silent and sends no
        // Reply-Postponed.
        if (handler) {
            if (auto reply = handler(f.dest, f)) emit(MSTP_DATA_NOT_EXPECTING_REPLY, f.src, f.dest, *reply);
        }
        break;
    default:
        break;
    }
}

// The caller holds mx_. Example with device 3 and stations 5 and 10: after 3 comes 5, after 5
// comes 10, and after 10 the ring wraps to 3; muted stations are left out.
std::uint8_t MstpBus::next_station_after(std::uint8_t station) const
{
    // The ring: every unmuted simulated station and the device, by MAC.
    std::vector<std::uint8_t> ring{device_mac_};
    for (const auto& [mac, s] : stations_)
        if (!s.muted) ring.push_back(mac);
    std::sort(ring.begin(), ring.end());
    auto it = std::upper_bound(ring.begin(), ring.end(), station);
    return it == ring.end() ? ring.front() : *it;
}

// Takes at most max_info_frames entries (none when it is 0) under mx_, sends them outside the
// lock, then passes the token. When the next holder is another simulated station, the loop
// continues as that station, so the token moves among stations without the device until it reaches
// device_mac_.
void MstpBus::use_token(std::uint8_t station)
{
    for (;;) {
        std::vector<Outgoing> sends;
        std::uint8_t next = 0;
        {
            std::lock_guard lock(mx_);
            Station& s = stations_[station];
            while (!s.outbox.empty() && sends.size() < s.max_info_frames) {
                sends.push_back(s.outbox.front());
                s.outbox.pop_front();
            }
            next = next_station_after(station);
        }
        for (const Outgoing& o : sends) {
            if (!o.raw.empty()) {
                write_raw(o.raw);
                continue;
            }
            emit(o.expecting_reply ? MSTP_DATA_EXPECTING_REPLY : MSTP_DATA_NOT_EXPECTING_REPLY, o.dest, station, o.npdu);
            if (!o.expecting_reply || o.dest == 255) continue;
            // The answer (or Reply-Postponed) comes within the reply timeout.
            const auto until = Clock::now() + kReplyTimeout;
            // Frames read here are logged but never passed to on_frame, so a poll or token from
            // the device in this window gets no reaction. A frame addressed to this station ends
            // the wait early.
            while (Clock::now() < until) {
                auto f = read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
                if (!f) break;
                record(*f, true);
                if (f->dest == station) break;
            }
        }
        emit(MSTP_TOKEN, next, station);
        if (next == device_mac_) return;
        station = next;   // another simulated station holds it now
    }
}

}  // namespace klxtest
