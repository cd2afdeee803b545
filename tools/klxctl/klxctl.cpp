#include "klxctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/ext_prog.h"
#include "engine/memory.h"

uint32_t KlxFrame::address() const
{
    return static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
           static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
}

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
    std::copy_n(data.begin(), std::min<size_t>(data.size(), KLX_DATA_SIZE), f.data());
    return f;
}

KlxClient::~KlxClient() { close(); }

void KlxClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int KlxClient::fail(const std::string& text)
{
    error_ = text;
    return -1;
}

int KlxClient::connect(const std::string& host, uint16_t port, int timeout_ms)
{
    close();
    timeout_ms_ = timeout_ms;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return fail("bad address " + host);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        if (errno != EINPROGRESS) {
            const int e = errno;
            close();
            return fail(std::string("connect: ") + std::strerror(e));
        }
        pollfd p{fd_, POLLOUT, 0};
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (poll(&p, 1, timeout_ms_) != 1 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 ||
            soerr != 0) {
            close();
            return fail(std::string("connect: ") + (soerr ? std::strerror(soerr) : "timed out"));
        }
    }
    return 0;
}

int KlxClient::transact(const KlxFrame& request, KlxFrame* reply)
{
    if (fd_ < 0)
        return fail("not connected");
    size_t done = 0;
    while (done < request.bytes.size()) {
        const ssize_t n = send(fd_, request.bytes.data() + done, request.bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, timeout_ms_) != 1)
                return fail("send timed out");
            continue;
        }
        if (n <= 0)
            return fail(std::string("send: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    // The reply is always a whole frame; it may come in several segments.
    done = 0;
    while (done < reply->bytes.size()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms_) != 1)
            return fail("no reply");
        const ssize_t n = recv(fd_, reply->bytes.data() + done, reply->bytes.size() - done, 0);
        if (n == 0)
            return fail("connection closed");
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail(std::string("recv: ") + std::strerror(errno));
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// One request whose reply must carry status 0.
int checked(KlxClient& c, const KlxFrame& request, KlxFrame* reply)
{
    if (c.transact(request, reply) < 0)
        return -1;
    return reply->status() == 0 ? 0 : -1;
}

}  // namespace

int KlxClient::identify(std::array<uint8_t, 6>* identity)
{
    KlxFrame reply;
    if (transact(klxctl_frame(KLX_IDENTIFY, 0, 0), &reply) < 0)
        return -1;
    std::copy_n(reply.data(), 6, identity->begin());
    return 0;
}

int KlxClient::program_control(KlxProgControl sub)
{
    KlxFrame reply;
    return transact(klxctl_frame(KLX_PROG_CONTROL, 0, sub), &reply);
}

int KlxClient::read_range(uint8_t command, uint32_t address, uint32_t size, std::vector<uint8_t>* out,
                          const char* refused)
{
    out->clear();
    while (out->size() < size) {
        const auto chunk = static_cast<uint16_t>(std::min<uint32_t>(KLX_DATA_SIZE, size - out->size()));
        KlxFrame reply;
        if (checked(*this, klxctl_frame(command, chunk, static_cast<uint32_t>(address + out->size())), &reply) < 0)
            return error_.empty() ? fail(refused) : -1;
        out->insert(out->end(), reply.data(), reply.data() + chunk);
        if (progress) progress(out->size(), size);
    }
    return 0;
}

int KlxClient::write_range(uint8_t command, uint32_t address, std::span<const uint8_t> bytes, const char* refused)
{
    for (size_t done = 0; done < bytes.size();) {
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(KLX_DATA_SIZE, bytes.size() - done));
        KlxFrame reply;
        if (checked(*this,
                    klxctl_frame(command, chunk, static_cast<uint32_t>(address + done), bytes.subspan(done, chunk)),
                    &reply) < 0)
            return error_.empty() ? fail(refused) : -1;
        // Program memory writes stop at its end and say how far they got.
        if (reply.size() != chunk)
            return fail("write stopped at the end of the memory");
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

constexpr const char* kOutsideAreas = "refused (outside the RAM and retained areas)";

int KlxClient::read_memory(uint32_t address, uint32_t size, std::vector<uint8_t>* out)
{
    return read_range(KLX_MEM_READ, address, size, out, kOutsideAreas);
}

int KlxClient::write_memory(uint32_t address, std::span<const uint8_t> bytes)
{
    return write_range(KLX_MEM_WRITE, address, bytes, kOutsideAreas);
}

int KlxClient::get_clock(std::tm* out)
{
    KlxFrame reply;
    if (transact(klxctl_frame(KLX_CLOCK_READ, 0, 0), &reply) < 0)
        return -1;
    const uint8_t* d = reply.data();
    *out = std::tm{};
    out->tm_year = d[0] + 100;
    out->tm_mon = d[1];
    out->tm_mday = d[2];
    out->tm_wday = d[3] % 7;
    out->tm_hour = d[4];
    out->tm_min = d[5];
    out->tm_sec = d[6];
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
    if (checked(*this, klxctl_frame(KLX_CLOCK_SET, 7, 0, d), &reply) < 0)
        return error_.empty() ? fail("clock refused") : -1;
    return 0;
}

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
    if (checked(*this, klxctl_frame(KLX_PARAMS_WRITE, KLX_PARAMS_SIZE, 0, record), &reply) < 0)
        return error_.empty() ? fail("parameter record refused (bad validity code)") : -1;
    return 0;
}

int KlxClient::watchdog(uint8_t seconds)
{
    KlxFrame reply;
    return transact(klxctl_frame(KLX_WATCHDOG, 0, seconds), &reply);
}

std::vector<uint8_t> klxctl_load_program_file(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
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
        *error = "bad program image " + path;
        return {};
    }
    // The loader leaves the rest of memory as END_PROGRAM; one such byte ends
    // the program without rewriting all of program memory.
    if (image.size() < MAX_PRGSPACE)
        image.push_back(PRG_FILL_BYTE);
    return image;
}
