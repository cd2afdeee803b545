#include "objects/trend_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_atomic.h"

namespace {

constexpr char kMagic[8] = {'K', 'L', 'X', 'T', 'L', 'O', 'G', '1'};
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kCeilingOffset = 16;
// The file is replaced by the buffer when it holds this many buffers' worth.
constexpr std::uint64_t kCompactFactor = 3;

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

std::uint32_t crc32(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, const T& v)
{
    std::memcpy(out.data() + at, &v, sizeof v);
}

template <typename T>
T get(const std::uint8_t* p)
{
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}

void append_record(std::vector<std::uint8_t>& out, const trend_buffer& b, std::uint32_t pos)
{
    const std::size_t at = out.size();
    const std::size_t values = sizeof(TREND_ITEM) * b.items();
    out.resize(at + trend_store_record_bytes(b.items()));
    std::memcpy(out.data() + at, &b.at(pos), sizeof(TREND_RECORD));
    std::memcpy(out.data() + at + sizeof(TREND_RECORD), b.items_at(pos), values);
    put(out, at + sizeof(TREND_RECORD) + values, crc32(out.data() + at, sizeof(TREND_RECORD) + values));
}

bool read_file(const std::string& path, std::vector<std::uint8_t>* out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->insert(out->end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

}  // namespace

std::size_t trend_store_record_bytes(unsigned items)
{
    return sizeof(TREND_RECORD) + sizeof(TREND_ITEM) * items + sizeof(std::uint32_t);
}

trend_store::~trend_store() { close(); }

void trend_store::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool trend_store::open(const std::string& path, std::uint16_t object_type, std::uint32_t instance,
                       trend_buffer* buffer)
{
    close();
    path_ = path;
    type_ = object_type;
    instance_ = instance;
    items_ = buffer->items();
    capacity_ = buffer->capacity();
    ceiling_ = 0;
    last_written_ = 0;
    file_records_ = 0;
    std::vector<std::uint8_t> file;
    bool clean = read_file(path, &file);
    bool recovered = false;
    const std::size_t rec = trend_store_record_bytes(items_);
    if (clean && file.size() >= kHeaderBytes && std::memcmp(file.data(), kMagic, sizeof kMagic) == 0 &&
        get<std::uint16_t>(&file[8]) == object_type && get<std::uint32_t>(&file[12]) == instance) {
        // The ceiling holds even when the records no longer fit the object's shape.
        ceiling_ = get<std::uint64_t>(&file[kCeilingOffset]);
        recovered = ceiling_ != 0;
        clean = get<std::uint16_t>(&file[10]) == items_;
        std::size_t at = kHeaderBytes;
        std::uint64_t last = 0;
        while (clean && at + rec <= file.size()) {
            const std::uint8_t* p = &file[at];
            const std::size_t body = rec - sizeof(std::uint32_t);
            TREND_RECORD r = get<TREND_RECORD>(p);
            // A torn or foreign tail ends the journal; what came before stands.
            if (get<std::uint32_t>(p + body) != crc32(p, body) || r.ordinal <= last)
                break;
            last = r.ordinal;
            buffer->set_total(r.ordinal - 1);
            buffer->append(r, reinterpret_cast<const TREND_ITEM*>(p + sizeof(TREND_RECORD)));
            ++file_records_;
            at += rec;
        }
        clean = clean && at == file.size();
        last_written_ = last;
        recovered = recovered || last != 0;
        buffer->set_total(std::max(ceiling_, last));
    } else {
        clean = false;
    }
    // A new file, or one whose tail must go before anything is appended.
    if (!clean) {
        (void)rewrite(*buffer);
        return recovered;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return recovered;
}

bool trend_store::reserve(std::uint64_t ordinal, std::uint64_t block)
{
    if (ordinal <= ceiling_)
        return true;
    ceiling_ = ordinal + std::max(block, TREND_STORE_RESERVE) - 1;
    if (fd_ < 0)
        return false;
    written_ += sizeof ceiling_;
    return file_atomic_pwrite(fd_, &ceiling_, sizeof ceiling_, kCeilingOffset);
}

bool trend_store::settle(const trend_buffer& b)
{
    if (!flush(b) || fd_ < 0)
        return false;
    ceiling_ = b.total();
    written_ += sizeof ceiling_;
    return file_atomic_pwrite(fd_, &ceiling_, sizeof ceiling_, kCeilingOffset);
}

bool trend_store::flush(const trend_buffer& b)
{
    const std::uint32_t first = b.lower_bound(static_cast<std::int64_t>(last_written_) + 1);
    if (first >= b.count())
        return true;
    const std::uint32_t fresh = b.count() - first;
    if (fd_ < 0 || file_records_ + fresh > kCompactFactor * capacity_)
        return rewrite(b);
    std::vector<std::uint8_t> out;
    out.reserve(fresh * trend_store_record_bytes(items_));
    for (std::uint32_t pos = first; pos < b.count(); ++pos)
        append_record(out, b, pos);
    const long long offset = static_cast<long long>(kHeaderBytes + file_records_ * trend_store_record_bytes(items_));
    if (!file_atomic_pwrite(fd_, out.data(), out.size(), offset)) {
        if (!failed_)
            file_atomic_report(path_.c_str());
        failed_ = true;
        return false;
    }
    written_ += out.size();
    file_records_ += fresh;
    last_written_ = b.ordinal_at(b.count() - 1);
    return true;
}

bool trend_store::rewrite(const trend_buffer& b)
{
    close();
    std::vector<std::uint8_t> out(kHeaderBytes, 0);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put(out, 8, type_);
    put(out, 10, static_cast<std::uint16_t>(items_));
    put(out, 12, instance_);
    put(out, kCeilingOffset, ceiling_);
    for (std::uint32_t pos = 0; pos < b.count(); ++pos)
        append_record(out, b, pos);
    if (!file_atomic_replace(path_.c_str(), out.data(), out.size())) {
        if (!failed_)
            file_atomic_report(path_.c_str());
        failed_ = true;
        return false;
    }
    if (failed_)
        file_atomic_report_recovered(path_.c_str());
    failed_ = false;
    written_ += out.size();
    file_records_ = b.count();
    last_written_ = std::max<std::uint64_t>(last_written_, b.count() ? b.ordinal_at(b.count() - 1) : 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    return fd_ >= 0;
}
