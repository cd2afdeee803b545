/*
 * Keeps trend records in a fixed ring of slots, with a parallel array holding items_ values per
 * slot, and works out which positions a ReadRange request covers. append fills slot(count_) until
 * the ring is full, then overwrites the oldest slot and advances head_. Positions given to at and
 * items_at count from the oldest record, and slot maps them to storage. Ordinals rise by one per
 * append, so ordinals rise with position: lower_bound can binary-search them, and trend_select can
 * turn a request by position, sequence number or time into one contiguous run of positions.
 */
#include "objects/trend_buffer.h"

#include <algorithm>
#include <cstring>

std::uint32_t trend_sequence_of(std::uint64_t n)
{
    // Example: n 4294967295 gives 4294967295 and n 4294967296 gives 1, so the result is 0 only for
    // n 0.
    return n == 0 ? 0 : static_cast<std::uint32_t>((n - 1) % TREND_SEQUENCE_SPAN + 1);
}

void trend_buffer::configure(std::uint32_t capacity, unsigned items)
{
    // Zero is raised to one and items is clamped to 1..TREND_MAX_ITEMS, so slot's modulo never
    // divides by zero and every slot has room for at least one value.
    capacity_ = std::max<std::uint32_t>(capacity, 1);
    items_ = std::clamp<unsigned>(items, 1, TREND_MAX_ITEMS);
    records_.assign(capacity_, TREND_RECORD{});
    values_.assign(static_cast<std::size_t>(capacity_) * items_, TREND_ITEM{});
    head_ = 0;
    count_ = 0;
}

std::uint32_t trend_buffer::slot(std::uint32_t pos) const
{
    // Widened to 64 bits so head_ + pos cannot wrap before the modulo: with capacity 5, head 3 and
    // pos 4 give slot 2.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(head_) + pos) % capacity_);
}

void trend_buffer::append(const TREND_RECORD& record, const TREND_ITEM* items)
{
    // A buffer that was never configured has no slots, so nothing is stored.
    if (capacity_ == 0)
        return;
    std::uint32_t s;
    if (count_ < capacity_) {
        s = slot(count_);
        ++count_;
    } else {
        // When full, the oldest slot is reused and head_ moves on, so position 0 becomes the next
        // oldest record.
        s = head_;
        head_ = (head_ + 1) % capacity_;
    }
    records_[s] = record;
    // The caller's ordinal is replaced. total_ keeps counting across purges, so each number is
    // given once.
    records_[s].ordinal = ++total_;
    TREND_ITEM* out = &values_[static_cast<std::size_t>(s) * items_];
    // Null items leave the slot's values zeroed; status and time-change records are added this
    // way.
    if (items != nullptr)
        std::memcpy(out, items, sizeof(TREND_ITEM) * items_);
    else
        std::fill(out, out + items_, TREND_ITEM{});
}

std::uint32_t trend_buffer::lower_bound(std::int64_t ordinal) const
{
    std::uint32_t lo = 0;
    std::uint32_t hi = count_;
    // Binary search is valid because ordinals rise with position. An ordinal at or below the
    // oldest gives 0, and one above the newest gives count_.
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (static_cast<std::int64_t>(ordinal_at(mid)) < ordinal)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

const TREND_RECORD& trend_buffer::at(std::uint32_t pos) const { return records_[slot(pos)]; }

const TREND_ITEM* trend_buffer::items_at(std::uint32_t pos) const
{
    return &values_[static_cast<std::size_t>(slot(pos)) * items_];
}

namespace {

// [lo, hi] clipped to the buffer's positions, as a range.
TREND_RANGE clip(std::int64_t lo, std::int64_t hi, std::uint32_t count, bool forward)
{
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(count) - 1);
    if (hi < lo)
        return TREND_RANGE{0, 0, forward};
    return TREND_RANGE{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi - lo + 1), forward};
}

// Ordinal a sequence number stands for, across the wrap: the reading nearest
// the oldest record, so a number just before the buffer lies before it.
std::int64_t ordinal_of(const trend_buffer& b, std::uint32_t sequence)
{
    const std::int64_t span = static_cast<std::int64_t>(TREND_SEQUENCE_SPAN);
    // Example: with the oldest sequence 4294967290 at ordinal 4294967290, sequence 3 gives d 8 and
    // ordinal 4294967298, whose sequence is 3 again.
    std::int64_t d = (static_cast<std::int64_t>(sequence) - static_cast<std::int64_t>(b.sequence_at(0))) % span;
    if (d < 0)
        d += span;
    if (d > span / 2)
        d -= span;
    return static_cast<std::int64_t>(b.ordinal_at(0)) + d;
}

}  // namespace

TREND_RANGE trend_select(const trend_buffer& b, const TREND_RANGE_REQUEST& r)
{
    const std::uint32_t n = b.count();
    const bool forward = r.count >= 0;
    if (n == 0)
        return TREND_RANGE{0, 0, forward};
    const std::int64_t count = r.count;
    switch (r.by) {
    // All ignores count and always runs forward.
    case TrendRangeBy::all: return TREND_RANGE{0, n, true};
    case TrendRangeBy::position: {
        // A reference that names no record matches nothing.
        if (r.reference == 0 || r.reference > n)
            return TREND_RANGE{0, 0, forward};
        const std::int64_t ref = static_cast<std::int64_t>(r.reference) - 1;
        // Example with n 10 and reference 3: count 4 gives positions 2..5; count -4 clips -1..2 to
        // 0..2, which is three records.
        return forward ? clip(ref, ref + count - 1, n, true) : clip(ref + count + 1, ref, n, false);
    }
    case TrendRangeBy::sequence: {
        // Sequence numbers must be 1 .. 2^32-1; the records in the numbered span match, present or not.
        if (r.reference == 0)
            return TREND_RANGE{0, 0, forward};
        const std::int64_t ref = ordinal_of(b, r.reference);
        // Backward, count is negative, so the span ends at the reference: reference ordinal 50
        // with count -3 spans 48..50.
        const std::int64_t lo = forward ? ref : ref + count + 1;
        const std::int64_t hi = forward ? ref + count - 1 : ref;
        // Ordinals that are purged, overwritten or skipped are simply absent, so the run can be
        // shorter than the count or empty.
        const std::uint32_t first = b.lower_bound(lo);
        const std::uint32_t end = b.lower_bound(hi + 1);
        return TREND_RANGE{first, end > first ? end - first : 0, forward};
    }
    case TrendRangeBy::time: {
        if (forward) {
            // From the first record newer than the reference.
            for (std::uint32_t i = 0; i < n; ++i)
                if (b.at(i).stamp_ms > r.reference_ms)
                    return clip(i, static_cast<std::int64_t>(i) + count - 1, n, true);
            // No record is newer than the reference.
            return TREND_RANGE{0, 0, true};
        }
        // Back from the newest record older than the reference.
        for (std::uint32_t i = n; i-- > 0;)
            if (b.at(i).stamp_ms < r.reference_ms)
                return clip(static_cast<std::int64_t>(i) + count + 1, i, n, false);
        return TREND_RANGE{0, 0, false};
    }
    }
    return TREND_RANGE{0, 0, forward};
}
