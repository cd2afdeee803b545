#pragma once

// The journal that carries one trend log's buffer across restarts and kills.
// A header (type, instance, values per record, the reserved sequence ceiling)
// and the records appended after it, each with its ordinal and a checksum.
// Records are appended on the flush cadence, never rewritten one by one; when
// the file holds three buffers' worth it is replaced by the current buffer
// (temp file and rename), so the bytes written stay at about 1.5 times the
// records' own size. Numbers are reserved in blocks in the header before
// they are used, so after a kill the numbering goes on past every number a
// client may have seen: never repeated, never back.

#include <cstdint>
#include <string>

#include "objects/trend_buffer.h"

// Numbers reserved per header write at least; the trend log asks for about
// twice what it added in a flush interval, so the gap a kill leaves stays
// near the records it lost.
inline constexpr std::uint64_t TREND_STORE_RESERVE = 16;

class trend_store {
public:
    trend_store() = default;
    ~trend_store();
    trend_store(const trend_store&) = delete;
    trend_store& operator=(const trend_store&) = delete;

    // Opens (creating when absent) the journal at path for this object and
    // fills buffer with what it holds. True when records or a ceiling were
    // recovered (the log was running before): the caller marks the gap.
    bool open(const std::string& path, std::uint16_t object_type, std::uint32_t instance, trend_buffer* buffer);
    // Before a record numbered `ordinal` is added: reserves `block` numbers
    // (at least TREND_STORE_RESERVE) when the ceiling would be passed (a small
    // header write). False when it could not be saved.
    bool reserve(std::uint64_t ordinal, std::uint64_t block = TREND_STORE_RESERVE);
    // Appends the buffer's records not written yet (those numbered above the last written).
    bool flush(const trend_buffer& buffer);
    // An orderly stop: every record written, the reservation given back to
    // `total` so that the next start numbers on without a gap.
    bool settle(const trend_buffer& buffer);
    // Replaces the file with exactly the buffer (after a purge, a resize).
    bool rewrite(const trend_buffer& buffer);
    void close();

    // Bytes written since open (benchmarks).
    [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
    [[nodiscard]] std::uint64_t ceiling() const { return ceiling_; }

private:
    std::string path_;
    int fd_ = -1;
    std::uint16_t type_ = 0;
    std::uint32_t instance_ = 0;
    unsigned items_ = 1;
    std::uint64_t ceiling_ = 0;        // highest number that may have been used
    std::uint64_t last_written_ = 0;   // ordinal of the last record in the file
    std::uint64_t file_records_ = 0;
    std::uint64_t written_ = 0;
    std::uint32_t capacity_ = 1;
    bool failed_ = false;              // a save failure was reported
};

// Record bytes in the file for that many values.
[[nodiscard]] std::size_t trend_store_record_bytes(unsigned items);
