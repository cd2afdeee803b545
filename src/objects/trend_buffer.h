#pragma once

// The record ring of a trend log (one value per record) or a trend log
// multiple (several values under one time stamp): fixed-size records, the
// oldest overwritten when full, numbered by the log's total record count,
// and the selection of records a ReadRange asks for (by position, sequence
// number or time). Pure data: no clock, no file, no lock.

#include <cstdint>
#include <vector>

// Sequence numbers run 1 .. 2^32-1 and then start again at 1 (0 is "none").
inline constexpr std::uint64_t TREND_SEQUENCE_SPAN = 0xFFFFFFFFull;
// Values one trend log multiple record holds at most.
inline constexpr unsigned TREND_MAX_ITEMS = 16;

// What a record carries.
enum class TrendKind : std::uint8_t { value, status, time_change };

// One logged value: the datum's type, and its content.
enum class TrendTag : std::uint8_t { null_value, boolean, real, enumerated, unsigned_int, signed_int, bitstring,
                                     failure };
struct TREND_ITEM {
    TrendTag tag;
    std::uint8_t aux;          // bit string: its length; failure: the error class
    std::uint16_t error_code;  // failure
    std::uint32_t value;       // float bits, unsigned, signed, enumerated, boolean or the bits
};
static_assert(sizeof(TREND_ITEM) == 8);

// BACnetLogStatus bits.
inline constexpr std::uint32_t TREND_LOG_DISABLED = 1u << 0;
inline constexpr std::uint32_t TREND_BUFFER_PURGED = 1u << 1;
inline constexpr std::uint32_t TREND_LOG_INTERRUPTED = 1u << 2;
// Status flags present in a value record.
inline constexpr std::uint8_t TREND_FLAGS_PRESENT = 0x80;

struct TREND_RECORD {
    std::uint64_t ordinal;   // records added before it + 1 (set by append); numbers may skip after a crash
    std::int64_t stamp_ms;   // local wall clock, Unix milliseconds
    TrendKind kind;
    std::uint8_t flags;      // status flags (bit 0 in-alarm .. bit 3 out-of-service) | TREND_FLAGS_PRESENT
    std::uint16_t reserved;
    std::uint32_t aux;       // status: the log-status bits; time change: the float bits of the seconds
};
static_assert(sizeof(TREND_RECORD) == 24);

// External sequence number of the n-th record ever added (n from 1).
[[nodiscard]] std::uint32_t trend_sequence_of(std::uint64_t n);

class trend_buffer {
public:
    // Empties the ring and gives it room for capacity records of items values each.
    void configure(std::uint32_t capacity, unsigned items);
    // Adds a record (items: items() values) numbered total() + 1, overwriting the oldest when full.
    void append(const TREND_RECORD& record, const TREND_ITEM* items);
    // Forgets every record; the total count (and so the numbering) goes on.
    void purge() { count_ = 0; }
    // Numbering restarts after `added` records (recovery, tests of the wrap).
    void set_total(std::uint64_t added) { total_ = added; }

    [[nodiscard]] std::uint32_t capacity() const { return capacity_; }
    [[nodiscard]] unsigned items() const { return items_; }
    [[nodiscard]] std::uint32_t count() const { return count_; }
    [[nodiscard]] bool full() const { return count_ == capacity_; }
    // Records ever added (never wraps).
    [[nodiscard]] std::uint64_t total() const { return total_; }
    // Total_Record_Count as the standard counts it (wraps to 1 after 2^32-1).
    [[nodiscard]] std::uint32_t total_record_count() const { return trend_sequence_of(total_); }

    // Record at position pos (0 = oldest) and its values; pos < count().
    [[nodiscard]] const TREND_RECORD& at(std::uint32_t pos) const;
    [[nodiscard]] const TREND_ITEM* items_at(std::uint32_t pos) const;
    [[nodiscard]] std::uint64_t ordinal_at(std::uint32_t pos) const { return at(pos).ordinal; }
    [[nodiscard]] std::uint32_t sequence_at(std::uint32_t pos) const { return trend_sequence_of(ordinal_at(pos)); }
    // First position whose ordinal is at least `ordinal` (count() when none).
    [[nodiscard]] std::uint32_t lower_bound(std::int64_t ordinal) const;

private:
    [[nodiscard]] std::uint32_t slot(std::uint32_t pos) const;

    std::vector<TREND_RECORD> records_;
    std::vector<TREND_ITEM> values_;
    std::uint32_t capacity_ = 0;
    unsigned items_ = 1;
    std::uint32_t head_ = 0;    // slot of the oldest record
    std::uint32_t count_ = 0;
    std::uint64_t total_ = 0;
};

// --- ReadRange selection ----------------------------------------------------------------

enum class TrendRangeBy : std::uint8_t { all, position, sequence, time };
struct TREND_RANGE_REQUEST {
    TrendRangeBy by;
    std::uint32_t reference;    // position (1 = oldest) or sequence number
    std::int64_t reference_ms;  // time, Unix milliseconds of the local clock
    std::int32_t count;         // not 0; negative: the records before the reference
};
// The records that match, positions [first, first + count), oldest first.
// forward false: a reply too short for them all keeps the ones nearest the end.
struct TREND_RANGE {
    std::uint32_t first;
    std::uint32_t count;
    bool forward;
};
[[nodiscard]] TREND_RANGE trend_select(const trend_buffer& buffer, const TREND_RANGE_REQUEST& request);
