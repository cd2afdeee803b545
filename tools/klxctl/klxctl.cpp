/*
 * Talks to a controller over one TCP connection using fixed-size frames. klxctl_frame builds each
 * request, and transact sends it and reads back one reply of the same type. connect must succeed
 * first, because every command goes through transact and transact needs the open socket. Commands
 * whose reply carries a status go through checked, and larger transfers are split into chunks by
 * read_range and write_range. A failure stores its text in error_ and returns -1, while refused_
 * separates an answer the controller rejected from a transport or local failure;
 * klxctl_load_program_file turns a file into the bytes that write_program sends.
 */
#include "klxctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/ext_prog.h"
#include "engine/memory.h"

// Reads bytes 4..7 as a big-endian value, the same place klxctl_frame writes the address; bytes 00
// 00 01 2C give 300.
uint32_t KlxFrame::address() const
{
    return static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
           static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
}

// The size field is set from the argument and not from data's length, and byte 1 keeps the frame's
// default; a size of 300 gives bytes[2]=1 and bytes[3]=44.
KlxFrame klxctl_frame(uint8_t command, uint16_t size, uint32_t address, std::span<const uint8_t> data)
{
    KlxFrame f;
    f.bytes[0] = command;
    f.bytes[2] = static_cast<uint8_t>(size >> 8);
    f.bytes[3] = static_cast<uint8_t>(size);
    f.bytes[4] = static_cast<uint8_t>(address >> 24);
    f.bytes[5] = static_cast<uint8_t>(address >> 16);
    f.bytes[6] = static_cast<uint8_t>(address >> 8);
    f.bytes[7] = static_cast<uint8_t>(address);
    // Data longer than KLX_DATA_SIZE is cut to fit without changing the size field.
    std::copy_n(data.begin(), std::min<size_t>(data.size(), KLX_DATA_SIZE), f.data());
    return f;
}

KlxClient::~KlxClient() { close(); }

// Calling this more than once is harmless, because fd_ is set to -1 and the close is skipped after
// that.
void KlxClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Clears refused_ so that a transport failure after an earlier refusal is not reported as a
// refusal.
int KlxClient::fail(const std::string& text)
{
    error_ = text;
    refused_ = false;
    return -1;
}

int KlxClient::refuse(const std::string& text)
{
    error_ = text;
    refused_ = true;
    return -1;
}

// Resolves the host to IPv4 only and connects without blocking, so the wait can be bounded by
// timeout_ms. The timeout is also kept for every later transact.
int KlxClient::connect(const std::string& host, uint16_t port, int timeout_ms)
{
    close();
    timeout_ms_ = timeout_ms;
    peer_ = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr)
        return fail("cannot resolve " + host + ": " + gai_strerror(rc));
    // Only the first resolved address is tried.
    sockaddr_in addr = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    addr.sin_port = htons(port);
    // The socket stays non-blocking after connect, which is why transact waits with poll before
    // each send retry and each receive.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        if (errno != EINPROGRESS) {
            const int e = errno;
            close();
            return fail("cannot connect to " + peer_ + ": " + std::strerror(e));
        }
        pollfd p{fd_, POLLOUT, 0};
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // A poll timeout leaves soerr at 0, which selects the "no answer" text; SO_ERROR carries
        // the result of the connect that was in progress.
        if (poll(&p, 1, timeout_ms_) != 1 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 ||
            soerr != 0) {
            close();
            return fail("cannot connect to " + peer_ + ": " +
                        (soerr ? std::string(std::strerror(soerr)) : "no answer within " + std::to_string(timeout_ms_) + " ms"));
        }
    }
    return 0;
}

// timeout_ms_ bounds each wait separately and not the whole exchange, so a reply that arrives
// slowly in pieces can take longer than the timeout in total.
int KlxClient::transact(const KlxFrame& request, KlxFrame* reply)
{
    if (fd_ < 0)
        return fail("not connected");
    const std::string no_answer = "no answer from " + peer_ + " within " + std::to_string(timeout_ms_) + " ms";
    size_t done = 0;
    while (done < request.bytes.size()) {
        const ssize_t n = send(fd_, request.bytes.data() + done, request.bytes.size() - done, MSG_NOSIGNAL);
        // EAGAIN means the send buffer is full, so the loop waits until the socket is writable and
        // tries again.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, timeout_ms_) != 1)
                return fail(no_answer);
            continue;
        }
        if (n <= 0)
            return fail("cannot send to " + peer_ + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    // The reply is always a whole frame; it may come in several segments.
    done = 0;
    while (done < reply->bytes.size()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms_) != 1)
            return fail(no_answer);
        const ssize_t n = recv(fd_, reply->bytes.data() + done, reply->bytes.size() - done, 0);
        if (n == 0)
            return fail(peer_ + " closed the connection");
        // EAGAIN and EINTR fall through without adding to done, so the loop polls again.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail("cannot receive from " + peer_ + ": " + std::strerror(errno));
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// One request whose reply must carry status 0: 0, -1 when the transport
// failed, 1 when the controller refused it.
int checked(KlxClient& c, const KlxFrame& request, KlxFrame* reply)
{
    if (c.transact(request, reply) < 0)
        return -1;
    return reply->status() == 0 ? 0 : 1;
}

}  // namespace

// Uses transact directly, so the reply's status is not checked here.
int KlxClient::identify(std::array<uint8_t, 6>* identity, uint8_t* program_state)
{
    KlxFrame reply;
    if (transact(klxctl_frame(KLX_IDENTIFY, 0, 0), &reply) < 0)
        return -1;
    // The first six data bytes are the identity, and byte 6 is the program state, which is copied
    // only when asked for.
    std::copy_n(reply.data(), 6, identity->begin());
    if (program_state != nullptr)
        *program_state = reply.data()[6];
    return 0;
}

// The subcommand travels in the address field with a size of 0.
int KlxClient::program_control(KlxProgControl sub)
{
    KlxFrame reply;
    return transact(klxctl_frame(KLX_PROG_CONTROL, 0, sub), &reply);
}

// Requests at most KLX_DATA_SIZE bytes per frame, at address plus the bytes already read; a size
// of 2.5 times KLX_DATA_SIZE takes three requests, and a size of 0 sends none.
int KlxClient::read_range(uint8_t command, uint32_t address, uint32_t size, std::vector<uint8_t>* out,
                          const char* refused)
{
    out->clear();
    while (out->size() < size) {
        const auto chunk = static_cast<uint16_t>(std::min<uint32_t>(KLX_DATA_SIZE, size - out->size()));
        KlxFrame reply;
        const int rc = checked(*this, klxctl_frame(command, chunk, static_cast<uint32_t>(address + out->size())), &reply);
        if (rc != 0)
            return rc > 0 ? refuse(refused) : -1;
        // Appends the requested chunk length, whatever size the reply declares.
        out->insert(out->end(), reply.data(), reply.data() + chunk);
        if (progress) progress(out->size(), size);
    }
    return 0;
}

int KlxClient::write_range(uint8_t command, uint32_t address, std::span<const uint8_t> bytes, const char* refused)
{
    for (size_t done = 0; done < bytes.size();) {
        // Each frame carries the next slice of bytes, so done is both the offset into the input
        // and the offset from address.
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(KLX_DATA_SIZE, bytes.size() - done));
        KlxFrame reply;
        const int rc = checked(
            *this, klxctl_frame(command, chunk, static_cast<uint32_t>(address + done), bytes.subspan(done, chunk)), &reply);
        if (rc != 0)
            return rc > 0 ? refuse(refused) : -1;
        // Program memory writes stop at its end and say how far they got.
        if (reply.size() != chunk)
            return refuse("write stopped at the end of the memory");
        done += chunk;
        if (progress) progress(done, bytes.size());
    }
    return 0;
}

int KlxClient::read_program(uint32_t address, uint32_t size, std::vector<uint8_t>* out)
{
    return read_range(KLX_PROG_READ, address, size, out, "program read refused");
}

int KlxClient::write_program(uint32_t address, std::span<const uint8_t> bytes)
{
    return write_range(KLX_PROG_WRITE, address, bytes, "program write refused");
}

// Shared by memory reads and writes, so both report a refusal the same way.
constexpr const char* kOutsideAreas = "refused (outside the RAM and retained areas)";

int KlxClient::read_memory(uint32_t address, uint32_t size, std::vector<uint8_t>* out)
{
    return read_range(KLX_MEM_READ, address, size, out, kOutsideAreas);
}

int KlxClient::write_memory(uint32_t address, std::span<const uint8_t> bytes)
{
    return write_range(KLX_MEM_WRITE, address, bytes, kOutsideAreas);
}

// Reads the clock through transact alone, so a nonzero status is not turned into a refusal.
int KlxClient::get_clock(std::tm* out)
{
    KlxFrame reply;
    if (transact(klxctl_frame(KLX_CLOCK_READ, 0, 0), &reply) < 0)
        return -1;
    const uint8_t* d = reply.data();
    *out = std::tm{};
    // tm_year counts from 1900, so the byte is an offset from the year 2000; a byte of 7 gives
    // tm_year 107.
    out->tm_year = d[0] + 100;
    // Month and day are passed through unchanged here and in set_clock, so a read followed by a
    // set round-trips.
    out->tm_mon = d[1];
    out->tm_mday = d[2];
    // The controller's day 7 becomes 0, the tm value for Sunday; set_clock does the reverse
    // mapping.
    out->tm_wday = d[3] % 7;
    out->tm_hour = d[4];
    out->tm_min = d[5];
    out->tm_sec = d[6];
    // -1 leaves daylight saving to be decided by whatever normalises the tm.
    out->tm_isdst = -1;
    return 0;
}

int KlxClient::set_clock(const std::tm& when)
{
    const uint8_t d[7] = {static_cast<uint8_t>(when.tm_year - 100), static_cast<uint8_t>(when.tm_mon),
                          static_cast<uint8_t>(when.tm_mday),
                          static_cast<uint8_t>(when.tm_wday == 0 ? 7 : when.tm_wday),
                          static_cast<uint8_t>(when.tm_hour), static_cast<uint8_t>(when.tm_min),
                          static_cast<uint8_t>(when.tm_sec)};
    KlxFrame reply;
    const int rc = checked(*this, klxctl_frame(KLX_CLOCK_SET, 7, 0, d), &reply);
    if (rc != 0)
        return rc > 0 ? refuse("clock refused") : -1;
    return 0;
}

// The status is not checked; the first KLX_PARAMS_SIZE data bytes are taken as the record.
int KlxClient::read_params(std::array<uint8_t, KLX_PARAMS_SIZE>* record)
{
    KlxFrame reply;
    if (transact(klxctl_frame(KLX_PARAMS_READ, 0, 0), &reply) < 0)
        return -1;
    std::copy_n(reply.data(), KLX_PARAMS_SIZE, record->begin());
    return 0;
}

int KlxClient::write_params(const std::array<uint8_t, KLX_PARAMS_SIZE>& record)
{
    KlxFrame reply;
    const int rc = checked(*this, klxctl_frame(KLX_PARAMS_WRITE, KLX_PARAMS_SIZE, 0, record), &reply);
    if (rc != 0)
        return rc > 0 ? refuse("parameter record refused (bad validity code, or it could not be saved)") : -1;
    return 0;
}

int KlxClient::watchdog(uint8_t seconds)
{
    KlxFrame reply;
    // The seconds value travels in the address field.
    return transact(klxctl_frame(KLX_WATCHDOG, 0, seconds), &reply);
}

namespace {

// Folds up to eight bytes in big-endian order; the bytes 01 02 give 258.
uint64_t get_be(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

constexpr const char* kNoLineStats = "the controller does not offer MS/TP line statistics "
                                     "(bacnet_conf.extensions.mstp_line_stats)";

}  // namespace

int KlxClient::mstp_line(KlxMstpLine sub, KlxMstpLineStatus* out)
{
    KlxFrame reply;
    if (transact(klxctl_frame(KLX_MSTP_LINE, 0, sub), &reply) < 0)
        return -1;
    // Needs 41 bytes: one capture flag followed by five 8-byte counters.
    if (reply.size() < 41)
        return refuse(kNoLineStats);
    const uint8_t* d = reply.data();
    out->capture_active = d[0] != 0;
    uint64_t* fields[] = {&out->records, &out->dropped, &out->rotations, &out->noise_octets,
                          &out->duplicate_mac_frames};
    for (int i = 0; i < 5; ++i)
        *fields[i] = get_be(d + 1 + 8 * i, 8);
    return 0;
}

int KlxClient::mstp_stations(std::vector<KlxStation>* out)
{
    out->clear();
    // Pages through MAC addresses 0 to 255, with each reply's address giving the next start; a
    // reply at 40 to a request from 0 makes the next request start at 40.
    for (uint32_t from = 0; from < 256;) {
        KlxFrame reply;
        if (transact(klxctl_frame(KLX_MSTP_STATIONS, 0, from), &reply) < 0)
            return -1;
        // A controller without the command echoes the request.
        if (reply.address() <= from || reply.size() % KLX_STATION_RECORD != 0)
            return refuse(kNoLineStats);
        for (int at = 0; at < reply.size(); at += KLX_STATION_RECORD) {
            const uint8_t* r = reply.data() + at;
            KlxStation s;
            s.mac = r[0];
            // Each record is a MAC byte followed by nine big-endian 32-bit counters.
            uint32_t v[9];
            for (int i = 0; i < 9; ++i)
                v[i] = static_cast<uint32_t>(get_be(r + 1 + 4 * i, 4));
            s.rx_frames = v[0];
            s.rx_octets = v[1];
            s.header_crc_errors = v[2];
            s.data_crc_errors = v[3];
            s.tokens_to = v[4];
            s.tokens_from = v[5];
            s.pfm_replies = v[6];
            s.reply_timeouts = v[7];
            s.last_heard = v[8];
            out->push_back(s);
        }
        from = reply.address();
    }
    return 0;
}

int KlxClient::link_drops(std::vector<KlxDropCount>* out)
{
    out->clear();
    KlxFrame reply;
    if (transact(klxctl_frame(KLX_LINK_DROPS, 0, 0), &reply) < 0)
        return -1;
    // A controller without the command echoes the request: no data.
    if (reply.size() == 0 || reply.size() % KLX_DROP_RECORD != 0)
        return refuse("the controller does not offer drop counters (bacnet_conf.extensions.drop_counters)");
    for (int at = 0; at < reply.size(); at += KLX_DROP_RECORD) {
        const uint8_t* r = reply.data() + at;
        // Each record holds two one-byte fields followed by an 8-byte big-endian counter.
        out->push_back(KlxDropCount{r[0], r[1], get_be(r + 2, 8)});
    }
    return 0;
}

// A file that does not begin with '*' is returned as raw bytes, and an empty file returns empty
// without setting error. Otherwise the file is parsed as a text image, with MAX_PRGSPACE passed as
// the parser's limit.
std::vector<uint8_t> klxctl_load_program_file(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.empty() || file[0] != '*')
        return file;
    std::vector<uint8_t> image;
    ProgImageParser parser(
        [](void* ctx, uint64_t address, uint8_t value) {
            auto* img = static_cast<std::vector<uint8_t>*>(ctx);
            if (address >= img->size())
                img->resize(address + 1);
            (*img)[address] = value;
        },
        &image, MAX_PRGSPACE);
    if (parser.feed(file) != ProgImageParser::Status::Ok || parser.finish() != ProgImageParser::Status::Ok) {
        *error = path + " is not a program image the controller loads (a '*' header line, then one 0xHH byte per line)";
        return {};
    }
    // The loader leaves the rest of memory as END_PROGRAM; one such byte ends
    // the program without rewriting all of program memory.
    if (image.size() < MAX_PRGSPACE)
        image.push_back(PRG_FILL_BYTE);
    return image;
}
