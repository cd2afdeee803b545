/*
 * Keeps trend log buffers across restarts in one base file per log and one shared, append-only
 * journal of checksummed batches. trend_journal::open reads the set-aside and current journals
 * into memory and indexes their batches by object; each trend_store::open replays its base and
 * then those batches into its buffer, after which done_loading frees them. While running, reserve
 * writes a ceiling-only batch at once, while flush and settle stage record batches that commit
 * appends in a single write. rotate, journal_rotated, rewrite and drop_previous move logs off a
 * set-aside journal. A save failure is reported once per file, and recovery is reported at the
 * next successful write.
 */
#include "objects/trend_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_atomic.h"

namespace {

// Base header layout, as rewrite writes it and open reads it: magic, type at 8, item count at 10,
// instance at 12, ceiling at 16, serial at 24 as a 64-bit field; records begin at byte 32.
constexpr char kMagic[8] = {'K', 'L', 'X', 'T', 'L', 'O', 'G', '1'};
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kCeilingOffset = 16;
constexpr std::size_t kSerialOffset = 24;   // zero in files written before the shared journal

// The journal header is this magic zero-padded to 16 bytes; batches follow it back to back.
constexpr char kJournalMagic[8] = {'K', 'L', 'X', 'T', 'J', 'R', 'N', '1'};
constexpr std::size_t kJournalHeaderBytes = 16;
// type 2, items 2, instance 4, count 4, serial 4, ceiling 8; the records; a CRC-32 of all before.
constexpr std::size_t kBatchHeaderBytes = 24;
constexpr std::size_t kBatchCrcBytes = 4;

// Lookup table of the reflected CRC-32, built at compile time: each entry is the byte's remainder
// after eight shift-and-xor steps.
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

// Preset to all ones and inverted at the end, as the common CRC-32 does.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Copies host-order bytes into a spot the caller has already sized; out must hold at least at +
// sizeof v bytes.
template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, const T& v)
{
    std::memcpy(out.data() + at, &v, sizeof v);
}

template <typename T>
T get(const std::uint8_t* p)
{
    // memcpy rather than a cast, so unaligned offsets inside file bytes are read correctly.
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A record as the journal holds it: the record and its values.
void put_record(std::vector<std::uint8_t>& out, const trend_buffer& b, std::uint32_t pos)
{
    // Journal layout of one record: the TREND_RECORD bytes, then items() TREND_ITEM values, with
    // no checksum of its own because the batch CRC covers it.
    const std::size_t at = out.size();
    const std::size_t values = sizeof(TREND_ITEM) * b.items();
    out.resize(at + sizeof(TREND_RECORD) + values);
    std::memcpy(out.data() + at, &b.at(pos), sizeof(TREND_RECORD));
    std::memcpy(out.data() + at + sizeof(TREND_RECORD), b.items_at(pos), values);
}

// A record as a base file holds it: with its own checksum.
void append_record(std::vector<std::uint8_t>& out, const trend_buffer& b, std::uint32_t pos)
{
    // The checksum covers this record only, so open can check records one by one and keep
    // everything before the first torn one.
    const std::size_t at = out.size();
    put_record(out, b, pos);
    const std::size_t body = out.size() - at;
    out.resize(out.size() + sizeof(std::uint32_t));
    put(out, at + body, crc32(out.data() + at, body));
}

// True means the file opened; the bytes read are appended to out, and an error just ends the loop,
// so callers validate the bytes themselves.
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

// Type goes in bits 32 and up and the instance in the low 32 bits, e.g. type 20 instance 5 gives
// (20 << 32) | 5.
std::uint64_t key_of(std::uint16_t type, std::uint32_t instance)
{
    return (static_cast<std::uint64_t>(type) << 32) | instance;
}

}  // namespace

// A base record is a journal record plus a 4-byte CRC.
std::size_t trend_store_record_bytes(unsigned items)
{
    return sizeof(TREND_RECORD) + sizeof(TREND_ITEM) * items + sizeof(std::uint32_t);
}

std::size_t trend_journal_record_bytes(unsigned items) { return sizeof(TREND_RECORD) + sizeof(TREND_ITEM) * items; }

// --- The shared journal ------------------------------------------------------------------------------

trend_journal::~trend_journal() { close(); }

void trend_journal::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void trend_journal::open(const std::string& dir)
{
    // Resets all state. Batch pointers handed out afterwards point into loaded_ and stay valid
    // only until done_loading or the next open.
    close();
    dir_ = dir.empty() ? "." : dir;
    size_ = 0;
    has_prev_ = false;
    staged_.clear();
    index_.clear();
    // Index 0 is the set-aside journal and 1 the current one, so each log's batch list ends up
    // oldest first across both files.
    const std::string names[2] = {dir_ + "/" + TREND_JOURNAL_PREV_FILE, dir_ + "/" + TREND_JOURNAL_FILE};
    for (int f = 0; f < 2; ++f) {
        std::vector<std::uint8_t>& bytes = loaded_[f];
        bytes.clear();
        const bool exists = read_file(names[f], &bytes);
        // The mere existence of the set-aside file counts, even when it is empty or foreign, so
        // rotate will not rename over it before drop_previous.
        has_prev_ = has_prev_ || (f == 0 && exists);
        if (bytes.size() < kJournalHeaderBytes || std::memcmp(bytes.data(), kJournalMagic, sizeof kJournalMagic) != 0)
            continue;   // empty or foreign: the current one is begun again at the first write
        std::size_t at = kJournalHeaderBytes;
        while (at + kBatchHeaderBytes + kBatchCrcBytes <= bytes.size()) {
            const std::uint8_t* p = &bytes[at];
            const unsigned items = get<std::uint16_t>(p + 2);
            const std::uint32_t count = get<std::uint32_t>(p + 8);
            if (items == 0 || items > TREND_MAX_ITEMS)
                break;
            // Computed in 64 bits so a damaged count cannot wrap the bounds check; e.g. count 2
            // with 1 item needs 24 + 2 × trend_journal_record_bytes(1) bytes, plus 4 for the CRC.
            const std::uint64_t body = kBatchHeaderBytes + std::uint64_t{count} * trend_journal_record_bytes(items);
            if (body + kBatchCrcBytes > bytes.size() - at ||
                get<std::uint32_t>(p + body) != crc32(p, static_cast<std::size_t>(body)))
                break;   // a torn tail: what came before stands
            Batch b;
            b.records = p + kBatchHeaderBytes;
            b.count = count;
            b.items = items;
            b.serial = get<std::uint32_t>(p + 12);
            b.ceiling = get<std::uint64_t>(p + 16);
            b.previous = f == 0;
            index_[key_of(get<std::uint16_t>(p), get<std::uint32_t>(p + 4))].push_back(b);
            at += static_cast<std::size_t>(body) + kBatchCrcBytes;
        }
        // Only the current journal sets size_. If that journal is missing or foreign, size_ stays
        // 0 and open_for_append writes a fresh header; otherwise it truncates to the end of the
        // last whole batch.
        if (f == 1)
            size_ = at;   // appends go on after the last whole batch
    }
}

const std::vector<trend_journal::Batch>* trend_journal::batches(std::uint16_t type, std::uint32_t instance) const
{
    const auto it = index_.find(key_of(type, instance));
    return it == index_.end() ? nullptr : &it->second;
}

// After this every Batch::records pointer dangles, so all trend_store::open calls must come first.
void trend_journal::done_loading()
{
    index_.clear();
    for (auto& bytes : loaded_)
        std::vector<std::uint8_t>().swap(bytes);
}

void trend_journal::set_limit(std::uint64_t bytes) { limit_ = std::max(bytes, TREND_JOURNAL_MIN_LIMIT); }

// Only the first failure is reported, and failed_ stays set until a write succeeds. Closing the
// descriptor makes the next write reopen the file and truncate it to size_ again.
bool trend_journal::fail(const std::string& path)
{
    if (!failed_)
        file_atomic_report(path.c_str());
    failed_ = true;
    close();
    return false;
}

bool trend_journal::open_for_append()
{
    if (fd_ >= 0)
        return true;
    const std::string path = dir_ + "/" + TREND_JOURNAL_FILE;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return fail(path);
    // A torn or foreign tail goes before anything is appended after it.
    if (size_ < kJournalHeaderBytes) {
        // A fresh header: magic, zero padding.
        std::vector<std::uint8_t> header(kJournalHeaderBytes, 0);
        std::memcpy(header.data(), kJournalMagic, sizeof kJournalMagic);
        if (::ftruncate(fd_, 0) != 0 || !file_atomic_pwrite(fd_, header.data(), header.size(), 0))
            return fail(path);
        written_ += header.size();
        size_ = header.size();
    } else if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        return fail(path);
    }
    return true;
}

bool trend_journal::write_now(const std::vector<std::uint8_t>& batch)
{
    // The write goes to offset size_, which advances only on success, so a partial write is
    // overwritten by the next attempt.
    if (!open_for_append() ||
        !file_atomic_pwrite(fd_, batch.data(), batch.size(), static_cast<long long>(size_)))
        return fail(dir_ + "/" + TREND_JOURNAL_FILE);
    if (failed_)
        file_atomic_report_recovered((dir_ + "/" + TREND_JOURNAL_FILE).c_str());
    failed_ = false;
    size_ += batch.size();
    written_ += batch.size();
    return true;
}

void trend_journal::stage(const std::vector<std::uint8_t>& batch) { staged_.insert(staged_.end(), batch.begin(), batch.end()); }

// Everything staged by every log goes in one positioned write; the staging is cleared whether or
// not it succeeded.
bool trend_journal::commit()
{
    if (staged_.empty())
        return true;
    const bool ok = write_now(staged_);
    staged_.clear();
    return ok;
}

// Refused while a set-aside journal still exists, since a second rename would replace it before
// its logs are rewritten. Staged batches are committed first so they land in the file being set
// aside, and size_ 0 makes the next append begin a new header.
bool trend_journal::rotate()
{
    if (has_prev_ || !commit())
        return false;
    close();
    const std::string current = dir_ + "/" + TREND_JOURNAL_FILE;
    if (std::rename(current.c_str(), (dir_ + "/" + TREND_JOURNAL_PREV_FILE).c_str()) != 0)
        return fail(current);
    has_prev_ = true;
    size_ = 0;
    return true;
}

void trend_journal::drop_previous()
{
    // The remove result is ignored; has_prev_ is cleared either way.
    if (has_prev_)
        (void)std::remove((dir_ + "/" + TREND_JOURNAL_PREV_FILE).c_str());
    has_prev_ = false;
}

// --- One trend log -----------------------------------------------------------------------------------

std::vector<std::uint8_t> trend_store::batch(const trend_buffer* b, std::uint32_t first) const
{
    // A null buffer gives a ceiling-only batch: count 0, 24 header bytes plus 4 CRC bytes, 28 in
    // all.
    const std::uint32_t count = b != nullptr ? b->count() - first : 0;
    std::vector<std::uint8_t> out(kBatchHeaderBytes, 0);
    out.reserve(kBatchHeaderBytes + count * trend_journal_record_bytes(items_) + kBatchCrcBytes);
    put(out, 0, type_);
    put(out, 2, static_cast<std::uint16_t>(items_));
    put(out, 4, instance_);
    put(out, 8, count);
    // Every batch carries the serial and the ceiling, so record batches also update the ceiling at
    // replay.
    put(out, 12, serial_);
    put(out, 16, ceiling_);
    for (std::uint32_t pos = first; b != nullptr && pos < b->count(); ++pos)
        put_record(out, *b, pos);
    const std::uint32_t crc = crc32(out.data(), out.size());
    out.resize(out.size() + kBatchCrcBytes);
    put(out, out.size() - kBatchCrcBytes, crc);
    return out;
}

bool trend_store::open(trend_journal* journal, const std::string& path, std::uint16_t object_type,
                       std::uint32_t instance, trend_buffer* buffer)
{
    journal_ = journal;
    path_ = path;
    type_ = object_type;
    instance_ = instance;
    items_ = buffer->items();
    ceiling_ = 0;
    serial_ = 0;
    last_written_ = 0;
    in_current_ = in_prev_ = false;
    std::vector<std::uint8_t> file;
    // clean stays true only when the base already holds exactly what ends up in memory; anything
    // else leads to a rewrite at the end.
    bool clean = read_file(path, &file);
    const std::size_t rec = trend_store_record_bytes(items_);
    std::uint64_t last = 0;
    // Keeps ordinals strictly increasing across the base and both journals. Before each append it
    // presets the buffer's total to one below the record's ordinal.
    const auto take = [&](const std::uint8_t* p) {
        const TREND_RECORD r = get<TREND_RECORD>(p);
        if (r.ordinal <= last)
            return;   // already in the base, or out of order
        last = r.ordinal;
        buffer->set_total(r.ordinal - 1);
        buffer->append(r, reinterpret_cast<const TREND_ITEM*>(p + sizeof(TREND_RECORD)));
    };
    if (clean && file.size() >= kHeaderBytes && std::memcmp(file.data(), kMagic, sizeof kMagic) == 0 &&
        get<std::uint16_t>(&file[8]) == object_type && get<std::uint32_t>(&file[12]) == instance) {
        // The ceiling holds even when the records no longer fit the object's shape.
        ceiling_ = get<std::uint64_t>(&file[kCeilingOffset]);
        // The base stores the serial in 64 bits; only the low 32 are kept.
        serial_ = static_cast<std::uint32_t>(get<std::uint64_t>(&file[kSerialOffset]));
        // When the item count differs, no base record is taken, but the ceiling and serial are
        // kept and the base is rewritten below.
        clean = get<std::uint16_t>(&file[10]) == items_;
        std::size_t at = kHeaderBytes;
        while (clean && at + rec <= file.size()) {
            const std::uint8_t* p = &file[at];
            const std::size_t body = rec - sizeof(std::uint32_t);
            // A torn or foreign tail ends the base; what came before stands.
            if (get<std::uint32_t>(p + body) != crc32(p, body) || get<TREND_RECORD>(p).ordinal <= last)
                break;
            take(p);
            at += rec;
        }
        clean = clean && at == file.size();
    } else {
        clean = false;
    }
    if (const auto* batches = journal_ != nullptr ? journal_->batches(object_type, instance) : nullptr) {
        for (const trend_journal::Batch& b : *batches) {
            // The latest ceiling written wins: an orderly stop hands back its reservation.
            if (b.serial >= serial_) {
                serial_ = b.serial;
                ceiling_ = b.ceiling;
            }
            (b.previous ? in_prev_ : in_current_) = true;
            if (b.items != items_)
                continue;   // written before the object changed shape
            for (std::uint32_t i = 0; i < b.count; ++i)
                take(b.records + std::size_t{i} * trend_journal_record_bytes(items_));
        }
    }
    last_written_ = last;
    // True for any ceiling or record found, so the caller can mark the gap left by the restart.
    const bool recovered = ceiling_ != 0 || last != 0;
    // Numbering resumes past both values, e.g. ceiling 80 and last record 75 give total 80.
    buffer->set_total(std::max(ceiling_, last));
    // A new base, or one whose tail or shape must go.
    if (!clean)
        (void)rewrite(*buffer);
    return recovered;
}

bool trend_store::reserve(std::uint64_t ordinal, std::uint64_t block)
{
    // Inside the ceiling nothing is written. Otherwise the ceiling moves to ordinal + max(block,
    // 16) − 1, e.g. ordinal 81 and block 10 give 96, and it is written at once rather than staged,
    // so it reaches disk before those numbers are used.
    if (ordinal <= ceiling_)
        return true;
    ceiling_ = ordinal + std::max(block, TREND_STORE_RESERVE) - 1;
    ++serial_;
    // Without a journal the ceiling still advances in memory, but the result is false.
    if (journal_ == nullptr)
        return false;
    const std::vector<std::uint8_t> out = batch(nullptr, 0);
    in_current_ = true;
    written_ += out.size();
    return journal_->write_now(out);
}

void trend_store::flush(const trend_buffer& b)
{
    // Records from position first to the end are the ones not yet in base or journal;
    // last_written_ moves to the last one's ordinal.
    const std::uint32_t first = b.lower_bound(static_cast<std::int64_t>(last_written_) + 1);
    if (first >= b.count() || journal_ == nullptr)
        return;
    const std::vector<std::uint8_t> out = batch(&b, first);
    journal_->stage(out);
    written_ += out.size();
    in_current_ = true;
    last_written_ = b.ordinal_at(b.count() - 1);
}

void trend_store::settle(const trend_buffer& b)
{
    flush(b);
    if (journal_ == nullptr)
        return;
    // Lowering the ceiling to total hands back the unused reservation, and the bumped serial makes
    // the next start prefer it over earlier reservations. It is only staged, so it reaches disk at
    // the next commit.
    ceiling_ = b.total();
    ++serial_;
    const std::vector<std::uint8_t> out = batch(nullptr, 0);
    journal_->stage(out);
    written_ += out.size();
    in_current_ = true;
}

void trend_store::journal_rotated()
{
    // in_prev_ stays set until rewrite clears it; in_previous_journal then tells the caller which
    // bases still need rewriting before drop_previous.
    in_prev_ = in_prev_ || in_current_;
    in_current_ = false;
}

bool trend_store::rewrite(const trend_buffer& b)
{
    std::vector<std::uint8_t> out(kHeaderBytes, 0);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put(out, 8, type_);
    put(out, 10, static_cast<std::uint16_t>(items_));
    put(out, 12, instance_);
    put(out, kCeilingOffset, ceiling_);
    put(out, kSerialOffset, std::uint64_t{serial_});
    for (std::uint32_t pos = 0; pos < b.count(); ++pos)
        append_record(out, b, pos);
    // The whole base is replaced through file_atomic_replace; on failure the journal still holds
    // this log's batches.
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
    // Everything in the journal for this log is now in the base too.
    in_current_ = in_prev_ = false;
    // max keeps last_written_ from going back when the buffer holds fewer records, e.g. after a
    // purge.
    last_written_ = std::max<std::uint64_t>(last_written_, b.count() ? b.ordinal_at(b.count() - 1) : 0);
    return true;
}
