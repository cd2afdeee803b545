#pragma once

// What carries the trend logs' buffers across restarts and kills.
//
// Every trend log has a base file (trendlog_<type>_<instance>.dat: a header
// with the reserved sequence ceiling, then records with a checksum each),
// written whole (temp file and rename) only when the log is compacted, purged
// or resized. New records of all logs go to one shared journal
// (trendlog_journal.dat) as batches, appended on the flush cadence: one file
// growing by the records' own size, where a journal per log dirtied a page of
// every log at each flush. When the journal holds twice the buffers' worth it
// is set aside (trendlog_journal_prev.dat) and a fresh one begun; the logs with
// batches in the old one have their base rewritten a few per flush, then the
// old journal goes. A start replays base, old journal, journal, in that order;
// a record at or below the last one of its base is already in it.
//
// Numbers are reserved in blocks before they are used (a small batch carrying
// only the ceiling), so after a kill the numbering goes on past every number a
// client may have seen: never repeated, never back. Each ceiling written
// carries a serial; the start takes the ceiling with the highest serial, so an
// orderly stop can hand back the unused reservation.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "objects/trend_buffer.h"

// Numbers reserved per ceiling write at least; the trend log asks for about
// twice what it added in a flush interval, so the gap a kill leaves stays
// near the records it lost.
inline constexpr std::uint64_t TREND_STORE_RESERVE = 16;

inline constexpr const char* TREND_JOURNAL_FILE = "trendlog_journal.dat";
inline constexpr const char* TREND_JOURNAL_PREV_FILE = "trendlog_journal_prev.dat";

// The journal is set aside at no less than this many bytes.
inline constexpr std::uint64_t TREND_JOURNAL_MIN_LIMIT = 64 * 1024;

class trend_journal {
public:
    // A batch found at start, for one log.
    struct Batch {
        const std::uint8_t* records = nullptr;   // count records of items values each
        std::uint32_t count = 0;
        unsigned items = 1;
        std::uint64_t ceiling = 0;
        std::uint32_t serial = 0;
        bool previous = false;                   // in the journal set aside
    };

    trend_journal() = default;
    ~trend_journal();
    trend_journal(const trend_journal&) = delete;
    trend_journal& operator=(const trend_journal&) = delete;

    // Reads the journals in dir (a torn tail is cut off) and holds their batches
    // until done_loading(). Nothing is created until something is written.
    void open(const std::string& dir);
    // The batches of one log, oldest first.
    [[nodiscard]] const std::vector<Batch>* batches(std::uint16_t type, std::uint32_t instance) const;
    // The replayed batches are no longer needed.
    void done_loading();

    // Written at once (a ceiling before its numbers are used). False when it could not be saved.
    bool write_now(const std::vector<std::uint8_t>& batch);
    // Held until commit(): the records of one flush of every log go in one write.
    void stage(const std::vector<std::uint8_t>& batch);
    bool commit();

    // The journal is set aside at this many bytes (at least TREND_JOURNAL_MIN_LIMIT).
    void set_limit(std::uint64_t bytes);
    [[nodiscard]] bool full() const { return size_ >= limit_; }
    // Sets the journal aside and begins a fresh one.
    bool rotate();
    [[nodiscard]] bool has_previous() const { return has_prev_; }
    // Every log of the journal set aside has its base rewritten: it goes.
    void drop_previous();
    void close();

    [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }

private:
    bool open_for_append();
    bool fail(const std::string& path);

    std::string dir_ = ".";
    int fd_ = -1;
    std::uint64_t size_ = 0;                  // bytes of the current journal
    std::uint64_t limit_ = TREND_JOURNAL_MIN_LIMIT;
    std::uint64_t written_ = 0;
    bool has_prev_ = false;
    bool failed_ = false;                     // a save failure was reported
    std::vector<std::uint8_t> staged_;
    std::vector<std::uint8_t> loaded_[2];     // the old journal and the current one, while loading
    std::unordered_map<std::uint64_t, std::vector<Batch>> index_;
};

class trend_store {
public:
    trend_store() = default;
    trend_store(const trend_store&) = delete;
    trend_store& operator=(const trend_store&) = delete;

    // Reads the base at path and the journal's batches for this object into
    // buffer (rewriting the base when it does not fit the object). True when
    // records or a ceiling were recovered (the log was running before): the
    // caller marks the gap.
    bool open(trend_journal* journal, const std::string& path, std::uint16_t object_type, std::uint32_t instance,
              trend_buffer* buffer);
    // Before a record numbered `ordinal` is added: reserves `block` numbers
    // (at least TREND_STORE_RESERVE) when the ceiling would be passed (a small
    // journal write). False when it could not be saved.
    bool reserve(std::uint64_t ordinal, std::uint64_t block = TREND_STORE_RESERVE);
    // Stages the buffer's records not written yet for the journal's next commit.
    void flush(const trend_buffer& buffer);
    // An orderly stop: stages the records and the reservation given back to
    // `total`, so that the next start numbers on without a gap.
    void settle(const trend_buffer& buffer);
    // Replaces the base with exactly the buffer (compaction, purge, resize).
    bool rewrite(const trend_buffer& buffer);
    // The journal was set aside: this log's batches in it wait for a rewrite.
    void journal_rotated();
    [[nodiscard]] bool in_previous_journal() const { return in_prev_; }

    [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
    [[nodiscard]] std::uint64_t ceiling() const { return ceiling_; }

private:
    std::vector<std::uint8_t> batch(const trend_buffer* buffer, std::uint32_t first) const;

    trend_journal* journal_ = nullptr;
    std::string path_;
    std::uint16_t type_ = 0;
    std::uint32_t instance_ = 0;
    unsigned items_ = 1;
    std::uint64_t ceiling_ = 0;        // highest number that may have been used
    std::uint32_t serial_ = 0;         // of the last ceiling written
    std::uint64_t last_written_ = 0;   // ordinal of the last record in base or journal
    std::uint64_t written_ = 0;
    bool in_current_ = false;          // batches in the current journal
    bool in_prev_ = false;             // batches in the journal set aside
    bool failed_ = false;              // a base save failure was reported
};

// Record bytes in a base file for that many values.
[[nodiscard]] std::size_t trend_store_record_bytes(unsigned items);
// Record bytes in a journal batch for that many values.
[[nodiscard]] std::size_t trend_journal_record_bytes(unsigned items);
