// Trend buffer (ring, numbering, ReadRange selection), its journal, and the
// trend log objects' own rules (stop-when-full, purge, file entries).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "objects/trend_buffer.h"
#include "objects/trend_log.h"
#include "objects/trend_store.h"
#include "objects_fixture.h"

namespace {

// Builds a record whose only set field is its time stamp in milliseconds; every other field is
// value-initialised to zero.
TREND_RECORD at_ms(std::int64_t ms)
{
    TREND_RECORD r{};
    r.stamp_ms = ms;
    return r;
}

// A buffer of `capacity` records after `added` appends, numbering starting after `skip`.
trend_buffer filled(std::uint32_t capacity, unsigned added, std::uint64_t skip = 0)
{
    trend_buffer b;
    b.configure(capacity, 1);
    // set_total(skip) makes the first append take number skip + 1, so a skip of 0xFFFFFFFD starts
    // at 0xFFFFFFFE and reaches the wrap within a few appends.
    b.set_total(skip);
    for (unsigned i = 1; i <= added; ++i) {
        // Record i carries value i and is stamped i seconds, so the value and time checks can name
        // a record by its number: the fifth is stamped 5000 ms.
        const TREND_ITEM item{TrendTag::unsigned_int, 0, 0, i};
        b.append(at_ms(1000 * i), &item);
    }
    return b;
}

// Lists sequence numbers in buffer position order from position 0; the cases show that this runs
// from oldest to newest.
std::vector<std::uint32_t> sequences(const trend_buffer& b)
{
    std::vector<std::uint32_t> s;
    for (std::uint32_t i = 0; i < b.count(); ++i)
        s.push_back(b.sequence_at(i));
    return s;
}

TEST(TrendBuffer, RingNumbersRecordsAndWrapsAsTheStandardCounts)
{
    struct Case {
        const char* what;
        std::uint32_t capacity;
        unsigned added;
        std::uint64_t skip;
        std::vector<std::uint32_t> sequences;
        std::uint32_t total_record_count;
    };
    // In the wrap case the skip hands out 0xFFFFFFFE and 0xFFFFFFFF, then 1 and 2 with 0 left out,
    // and the total record count wraps along with them to 2.
    const Case cases[] = {
        {"not full", 5, 3, 0, {1, 2, 3}, 3},
        {"full: the oldest are overwritten", 3, 5, 0, {3, 4, 5}, 5},
        {"sequence numbers skip 0 after 2^32-1", 4, 4, 0xFFFFFFFDull, {0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, 2},
        {"capacity 1 keeps the newest", 1, 3, 0, {3}, 3},
    };
    for (const Case& c : cases) {
        const trend_buffer b = filled(c.capacity, c.added, c.skip);
        EXPECT_EQ(sequences(b), c.sequences) << c.what;
        EXPECT_EQ(b.total_record_count(), c.total_record_count) << c.what;
        // The values follow their records through the wrap.
        EXPECT_EQ(b.items_at(b.count() - 1)->value, c.added) << c.what;
    }
}

TEST(TrendBuffer, PurgeEmptiesButNumberingGoesOn)
{
    trend_buffer b = filled(4, 6);
    // Six appends into four slots leave records 3..6; purging drops them but keeps the total of 6,
    // so the next append, with no items, is numbered 7.
    b.purge();
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(b.total_record_count(), 6u);
    b.append(at_ms(0), nullptr);
    EXPECT_EQ(sequences(b), (std::vector<std::uint32_t>{7}));
}

// One ReadRange case. reference is a 1-based position or a sequence number, and reference_ms is
// the time reference. A negative count reads backwards. first is the 0-based buffer index of the
// lowest selected record, and n is how many are selected.
struct SelectCase {
    const char* what;
    TrendRangeBy by;
    std::uint32_t reference;
    std::int64_t reference_ms;
    std::int32_t count;
    std::uint32_t first;
    std::uint32_t n;
};

void expect_selects(const trend_buffer& b, const std::vector<SelectCase>& cases)
{
    for (const SelectCase& c : cases) {
        const TREND_RANGE r = trend_select(b, TREND_RANGE_REQUEST{c.by, c.reference, c.reference_ms, c.count});
        EXPECT_EQ(r.count, c.n) << c.what;
        // With nothing selected the first index carries no meaning, so it is checked only when n
        // is non-zero.
        if (c.n != 0) {
            EXPECT_EQ(r.first, c.first) << c.what;
        }
        // The direction follows the sign of the requested count alone, even when nothing is
        // selected; a count of 0 would count as forward.
        EXPECT_EQ(r.forward, c.count >= 0) << c.what;
    }
}

// The sequence case with reference 4294967290 and count 8 spans 4294967290..4294967295 and then 1
// and 2, skipping 0. So only records 1 and 2, from index 0, fall inside it.
TEST(TrendBuffer, SelectionOfEachReadRangeFormAtTheEdges)
{
    // Ten records numbered 1..10, stamped 1 s .. 10 s.
    const trend_buffer b = filled(10, 10);
    using B = TrendRangeBy;
    // Position 8 with count 5 asks for 8..12, clipped to 8..10: index 7, three records. Time 5000
    // ms with count 2 takes the records stamped 6 s and 7 s at indices 5 and 6. With count -2 it
    // takes 3 s and 4 s, reported from index 2.
    expect_selects(b, {
        {"all", B::all, 0, 0, 1, 0, 10},
        {"position: the first", B::position, 1, 0, 1, 0, 1},
        {"position: past the end is clipped", B::position, 8, 0, 5, 7, 3},
        {"position: back from the last", B::position, 10, 0, -3, 7, 3},
        {"position: back past the start is clipped", B::position, 2, 0, -5, 0, 2},
        {"position 0 names no record", B::position, 0, 0, 3, 0, 0},
        {"position past the count names no record", B::position, 11, 0, -3, 0, 0},
        {"sequence: from a number", B::sequence, 5, 0, 2, 4, 2},
        {"sequence: after the newest", B::sequence, 11, 0, 10, 0, 0},
        {"sequence: back from the newest", B::sequence, 10, 0, -100, 0, 10},
        {"sequence: a span that began before the oldest", B::sequence, 4294967290u, 0, 8, 0, 2},
        {"sequence 0 is no number", B::sequence, 0, 0, 5, 0, 0},
        {"time: strictly newer than the reference", B::time, 0, 5000, 2, 5, 2},
        {"time: strictly older, the newest first", B::time, 0, 5000, -2, 2, 2},
        {"time: before every record", B::time, 0, 0, -1, 0, 0},
        {"time: after every record", B::time, 0, 10000, 1, 0, 0},
        {"time: from before the oldest", B::time, 0, 0, 100, 0, 10},
    });
}

TEST(TrendBuffer, SelectionBySequenceAcrossTheWrapAndGaps)
{
    // Numbers 0xFFFFFFFE, 0xFFFFFFFF, 1, 2, 3.
    const trend_buffer wrapped = filled(5, 5, 0xFFFFFFFDull);
    using B = TrendRangeBy;
    // Indices 0..4 hold 0xFFFFFFFE, 0xFFFFFFFF, 1, 2, 3. Forward from 0xFFFFFFFF by 3 takes
    // 0xFFFFFFFF, 1, 2 starting at index 1. Back from 2 by 3 takes the same three.
    expect_selects(wrapped, {
        {"forward over the wrap", B::sequence, 0xFFFFFFFF, 0, 3, 1, 3},
        {"back over the wrap", B::sequence, 2, 0, -3, 1, 3},
        {"from the oldest", B::sequence, 0xFFFFFFFE, 0, 100, 0, 5},
    });
    // A kill skipped the reserved numbers 4..1026: the records on both sides are found.
    trend_buffer gap = filled(10, 3);
    // Raising the total to 1026 numbers the next append 1027, leaving records 1, 2, 3 at indices
    // 0..2 and 1027 at index 3.
    gap.set_total(1026);
    gap.append(at_ms(9000), nullptr);
    // By sequence, the count bounds a span of numbers, not of records. 1020 with count 10 covers
    // 1020..1029 and finds only 1027. 4 with count 5 covers 4..8 and finds nothing, even though
    // 1027 lies beyond.
    expect_selects(gap, {
        {"into the numbers after the gap", B::sequence, 1020, 0, 10, 3, 1},
        {"across the gap", B::sequence, 2, 0, 2000, 1, 3},
        {"back from inside the gap", B::sequence, 500, 0, -600, 0, 3},
        {"inside the gap only", B::sequence, 4, 0, 5, 0, 0},
    });
}

// --- Journal -------------------------------------------------------------------------------------

class TrendStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array;
        // each test gets its own directory, which TearDown removes.
        char pattern[] = "/tmp/klx_trend_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "log.dat").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Records as the trend log adds them: numbers reserved first.
    static void add(trend_store& s, trend_buffer& b, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            // The number is reserved in the store before the buffer hands it out, so a restart can
            // skip every number given out, flushed or not.
            ASSERT_TRUE(s.reserve(b.total() + 1));
            // Each value is offset by the running total, so records can be told apart after a
            // reload.
            const TREND_ITEM item{TrendTag::real, 0, 0, 0x3F800000u + static_cast<std::uint32_t>(b.total())};
            b.append(at_ms(static_cast<std::int64_t>(b.total()) * 1000), &item);
        }
    }
    // A flush as the trend log does it: staged, then one write.
    static void flush(trend_journal& j, trend_store& s, const trend_buffer& b)
    {
        s.flush(b);
        ASSERT_TRUE(j.commit());
    }
    // What a start finds: the journal read, the log opened from base and journal.
    bool reopen(trend_journal& j, trend_store& s, trend_buffer& b, std::uint32_t instance = 7,
                unsigned capacity = 100)
    {
        // The buffer is configured before the store opens because the store loads recovered
        // records into it. done_loading follows the opening of the stores, as open_all also does
        // for several stores sharing one journal.
        b.configure(capacity, 1);
        j.open(dir_.string());
        // open reports whether anything was recovered for this object: false for a new journal and
        // for another instance's records.
        const bool recovered = s.open(&j, path_, OBJECT_TRENDLOG, instance, &b);
        j.done_loading();
        return recovered;
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(TrendStoreTest, RecordsComeBackAndNumbersNeverRepeatAfterAKill)
{
    // Declared outside the inner scope so the records written before the simulated kill can be
    // compared with what comes back.
    trend_buffer b;
    {
        trend_journal j;
        trend_store s;
        EXPECT_FALSE(reopen(j, s, b)) << "a new journal holds nothing";
        add(s, b, 30);
        flush(j, s, b);
        add(s, b, 5);   // not flushed: lost with the process
    }
    trend_buffer after;
    trend_journal j;
    trend_store s;
    // Only the 30 flushed records return. The 5 unflushed ones are gone, but their numbers 31..35
    // were reserved and are not given again.
    EXPECT_TRUE(reopen(j, s, after));
    ASSERT_EQ(after.count(), 30u);
    EXPECT_EQ(after.sequence_at(29), 30u);
    EXPECT_EQ(after.items_at(29)->value, b.items_at(29)->value);
    // The next number is past every one handed out before, flushed or not.
    EXPECT_GT(after.total() + 1, 35u);
    // Numbering resumes at the store's ceiling, the reserved bound, rather than at the last
    // recovered record's number.
    EXPECT_EQ(after.total(), s.ceiling());
}

TEST_F(TrendStoreTest, AnOrderlyStopHandsBackTheReservation)
{
    trend_buffer b;
    {
        trend_journal j;
        trend_store s;
        (void)reopen(j, s, b);
        add(s, b, 3);
        // settle writes out what is left and hands back the unused reservation, so unlike the kill
        // case the reopened total is exactly the 3 records.
        s.settle(b);
        ASSERT_TRUE(j.commit());
    }
    trend_buffer after;
    trend_journal j;
    trend_store s;
    (void)reopen(j, s, after);
    EXPECT_EQ(after.count(), 3u);
    EXPECT_EQ(after.total(), 3u) << "no gap after a stop that wrote everything";
}

TEST_F(TrendStoreTest, TornTailAndForeignFilesAreRefusedWithoutLosingTheRest)
{
    const std::filesystem::path journal = dir_ / TREND_JOURNAL_FILE;
    trend_buffer b;
    {
        trend_journal j;
        trend_store s;
        (void)reopen(j, s, b, 1, 10);
        add(s, b, 3);
        flush(j, s, b);
        add(s, b, 1);
        flush(j, s, b);
    }
    // Cutting the last 3 bytes tears the second batch, the single record, while the first batch of
    // 3 stays whole.
    std::filesystem::resize_file(journal, std::filesystem::file_size(journal) - 3);
    trend_buffer torn;
    {
        trend_journal j;
        trend_store s;
        EXPECT_TRUE(reopen(j, s, torn, 1, 10));
        EXPECT_EQ(torn.count(), 3u) << "the torn batch goes, the others stay";
        // A batch written after the torn tail must be found on the next start, giving 3 + 1 = 4
        // records.
        add(s, torn, 1);
        flush(j, s, torn);
    }
    trend_buffer again;
    {
        trend_journal j;
        trend_store s;
        (void)reopen(j, s, again, 1, 10);
        EXPECT_EQ(again.count(), 4u) << "batches appended after a torn tail are readable";
    }
    // Another object's records are not taken.
    trend_buffer other;
    trend_journal j;
    trend_store t;
    // Instance 2 shares the directory and journal but must get none of instance 1's records.
    EXPECT_FALSE(reopen(j, t, other, 2, 10));
    EXPECT_EQ(other.count(), 0u);
    // Nor a foreign journal.
    j.close();
    {
        // Overwrites the closed journal with text long enough to hold a header, so only its
        // content marks it as foreign.
        std::FILE* f = std::fopen(journal.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a journal at all, but long enough to have a header", f);
        std::fclose(f);
    }
    trend_buffer foreign;
    {
        trend_journal k;
        trend_store u;
        (void)reopen(k, u, foreign, 1, 10);
        EXPECT_EQ(foreign.count(), 0u) << "a foreign file is not taken for records";
        // The store must begin a new journal over the foreign file, so the two records flushed
        // here are the only ones found next time.
        add(u, foreign, 2);
        flush(k, u, foreign);
    }
    trend_buffer begun;
    trend_journal k;
    trend_store u;
    (void)reopen(k, u, begun, 1, 10);
    EXPECT_EQ(begun.count(), 2u) << "the journal is begun again in its place";
}

TEST_F(TrendStoreTest, BytesWrittenStayNearTheRecordsOwnSize)
{
    trend_buffer b;
    trend_journal j;
    trend_store s;
    (void)reopen(j, s, b, 1, 50);
    const std::uint64_t start = s.bytes_written();
    for (int round = 0; round < 100; ++round) {
        add(s, b, 10);
        flush(j, s, b);
    }
    // The budget is twice the raw size of the 1000 records written; rewriting the whole 50-record
    // buffer on each of the 100 flushes would write 5000 records' worth and fail.
    const double own = 1000.0 * static_cast<double>(trend_store_record_bytes(1));
    EXPECT_LE(static_cast<double>(s.bytes_written() - start), 2.0 * own);
}

// Many logs share the journal; it is set aside and compacted into the bases
// while they go on, and a kill at any point of that loses nothing flushed.
TEST_F(TrendStoreTest, TheJournalIsCompactedIntoTheBasesWithoutLosingRecords)
{
    constexpr unsigned kLogs = 3;
    // Each log gets its own base file, log0.dat to log2.dat, while all of them share the one
    // journal in dir_.
    const auto base = [&](unsigned n) { return (dir_ / ("log" + std::to_string(n) + ".dat")).string(); };
    const auto open_all = [&](trend_journal& j, trend_store (&s)[kLogs], trend_buffer (&b)[kLogs]) {
        j.open(dir_.string());
        for (unsigned n = 0; n < kLogs; ++n) {
            // Buffers hold 40 records, so the 1500-plus records per log wrap many times and only
            // the newest 40 can return.
            b[n].configure(40, 1);
            (void)s[n].open(&j, base(n), OBJECT_TRENDLOG, n + 1, &b[n]);
        }
        j.done_loading();
    };
    std::uint64_t journal_bytes = 0;
    std::uint64_t store_bytes = 0;
    std::uint64_t flushed = 0;
    {
        trend_journal j;
        trend_store s[kLogs];
        trend_buffer b[kLogs];
        open_all(j, s, b);
        j.set_limit(0);   // the smallest journal: set aside often
        // Several compactions, then a kill right after the journal was set aside
        // and one base of three rewritten.
        for (int round = 0;; ++round) {
            for (unsigned n = 0; n < kLogs; ++n) {
                add(s[n], b[n], 5);
                // All logs stage their flushes before one commit writes them together.
                s[n].flush(b[n]);
            }
            ASSERT_TRUE(j.commit());
            // A rotation happens only when no previous journal remains and the current one is
            // full. Every store is then told, and from then on it reports whether it still has
            // records in the set-aside file.
            const bool rotated = !j.has_previous() && j.full() && j.rotate();
            if (rotated)
                for (auto& one : s)
                    one.journal_rotated();
            if (!j.has_previous())
                continue;
            for (auto& one : s)
                if (one.in_previous_journal()) {
                    // Only one base is rewritten per round, so compaction stretches over several
                    // rounds while logging goes on.
                    ASSERT_TRUE(one.rewrite(b[&one - s]));
                    break;
                }
            // Leaving right after a rotation and its first rewrite stops with the previous journal
            // still present and one base of three rewritten. The closing checks must recover from
            // that state.
            if (rotated && round >= 300)
                break;
            // The previous journal is dropped only once no store reports records still in it.
            if (std::none_of(std::begin(s), std::end(s), [](const trend_store& x) { return x.in_previous_journal(); }))
                j.drop_previous();
        }
        EXPECT_LE(j.size(), TREND_JOURNAL_MIN_LIMIT + 2000) << "the journal does not grow without bound";
        journal_bytes = j.bytes_written();
        for (const auto& one : s)
            store_bytes += one.bytes_written();
        EXPECT_TRUE(std::filesystem::exists(dir_ / TREND_JOURNAL_PREV_FILE)) << "killed while compacting";
        // Each round adds 5 records to every log, so all three share this total. Leaving at round
        // 300 or later means at least 301 rounds, and 5 × 301 = 1505.
        flushed = b[0].total();
        ASSERT_GT(flushed, 1500u);
        for (unsigned n = 0; n < kLogs; ++n)
            add(s[n], b[n], 2);   // numbered, never flushed
    }
    // The budgets compare bytes written with the raw size of every flushed record of all three
    // logs: the journal may reach 1.5 times that, the bases twice.
    const double own = kLogs * static_cast<double>(flushed * trend_store_record_bytes(1));
    EXPECT_LE(static_cast<double>(journal_bytes), 1.5 * own);
    EXPECT_LE(static_cast<double>(store_bytes), 2.0 * own);
    trend_journal j;
    trend_store s[kLogs];
    trend_buffer b[kLogs];
    open_all(j, s, b);
    for (unsigned n = 0; n < kLogs; ++n) {
        // Each buffer is full at 40, and its newest record is the last one flushed. The two
        // unflushed records are lost, but their numbers stay used.
        ASSERT_EQ(b[n].count(), 40u) << n;
        EXPECT_EQ(b[n].ordinal_at(39), flushed) << "every flushed record is back";
        for (std::uint32_t pos = 1; pos < 40; ++pos)
            ASSERT_EQ(b[n].ordinal_at(pos), b[n].ordinal_at(pos - 1) + 1) << "in order, none twice";
        EXPECT_GE(b[n].total(), flushed + 2) << "numbers handed out are never given again";
    }
}

// --- Objects ------------------------------------------------------------------------------------

class TrendLogTest : public ObjectsTest {
protected:
    void TearDown() override
    {
        // Trend logs are unloaded before the shared teardown, so no loaded log carries over into
        // the next test.
        TrendLog_Unload();
        ObjectsTest::TearDown();
    }
    static TREND_LOG_CONFIG config(std::uint32_t buffer_size, bool stop_when_full)
    {
        TREND_LOG_CONFIG c{};
        c.object_type = OBJECT_TRENDLOG;
        c.instance = 1;
        c.name = "TL1";
        c.enable = false;   // sampled by hand
        c.start = c.stop = BACNET_DATE_TIME{{2155, 255, 255, 255}, {255, 255, 255, 255}};
        // The only source is this device's own Database_Revision property.
        c.sources[0] = TREND_SOURCE{OBJECT_DEVICE, Device_Instance_Number_Get(), PROP_DATABASE_REVISION,
                                    BACNET_ARRAY_ALL};
        c.source_count = 1;
        c.log_interval = 100;
        c.buffer_size = buffer_size;
        c.stop_when_full = stop_when_full;
        return c;
    }
    static bool enabled()
    {
        std::uint8_t out[8];
        BACNET_READ_PROPERTY_DATA rp{OBJECT_TRENDLOG, 1, PROP_ENABLE, BACNET_ARRAY_ALL, out, sizeof out, {}, {}};
        // 0x11 is the one-byte application-tagged Boolean TRUE, so any other reply or length
        // counts as not enabled.
        return Objects_Read_Property(&rp) == 1 && out[0] == 0x11;
    }
};

TEST_F(TrendLogTest, StopWhenFullEndsWithALogDisabledRecord)
{
    for (const bool stop : {true, false}) {
        TREND_LOG_CONFIG c = config(4, stop);
        c.enable = true;
        // Each pass loads one enabled log with four slots and then takes ten samples by hand.
        TrendLog_Load_Configs({c}, ".", TREND_FLUSH_DEFAULT_MS);
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(TrendLog_Sample_Now(OBJECT_TRENDLOG, 1));
        const trend_buffer* b = TrendLog_Buffer(OBJECT_TRENDLOG, 1);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->count(), 4u);
        // With stop-when-full, the fourth slot holds a log-disabled status record instead of a
        // value, and no more records are added.
        if (stop) {
            EXPECT_EQ(b->at(3).kind, TrendKind::status);
            EXPECT_EQ(b->at(3).aux, TREND_LOG_DISABLED);
            EXPECT_EQ(b->total_record_count(), 4u) << "nothing is added once stopped";
            EXPECT_FALSE(enabled());
        } else {
            EXPECT_EQ(b->total_record_count(), 10u);
            EXPECT_EQ(b->at(3).kind, TrendKind::value);
            EXPECT_TRUE(enabled());
        }
        TrendLog_Unload();
        // The base file and the journal are removed so the second pass does not recover the first
        // pass's records.
        std::filesystem::remove("trendlog_20_1.dat");
        std::filesystem::remove(TREND_JOURNAL_FILE);
    }
}

TEST_F(TrendLogTest, WritingRecordCountZeroPurgesAndSaysSo)
{
    TrendLog_Load_Configs({config(10, false)}, ".", TREND_FLUSH_DEFAULT_MS);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(TrendLog_Sample_Now(OBJECT_TRENDLOG, 1));
    BACNET_WRITE_PROPERTY_DATA wp{};
    wp.object_type = OBJECT_TRENDLOG;
    wp.object_instance = 1;
    wp.object_property = PROP_RECORD_COUNT;
    wp.array_index = BACNET_ARRAY_ALL;
    wp.application_data_len = encode_application_unsigned(wp.application_data, 3);
    // Record_Count accepts only 0; writing 3 is refused as out of range.
    EXPECT_FALSE(Objects_Write_Property(&wp)) << "only 0 may be written";
    EXPECT_EQ(wp.error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);
    wp.application_data_len = encode_application_unsigned(wp.application_data, 0);
    ASSERT_TRUE(Objects_Write_Property(&wp));
    const trend_buffer* b = TrendLog_Buffer(OBJECT_TRENDLOG, 1);
    // The purge leaves a single buffer-purged status record, numbered 6 after the five samples.
    ASSERT_EQ(b->count(), 1u);
    EXPECT_EQ(b->at(0).kind, TrendKind::status);
    EXPECT_EQ(b->at(0).aux, TREND_BUFFER_PURGED);
    EXPECT_EQ(b->sequence_at(0), 6u);
    // Log_Buffer is read only through ReadRange.
    std::uint8_t out[64];
    BACNET_READ_PROPERTY_DATA rp{OBJECT_TRENDLOG, 1, PROP_LOG_BUFFER, BACNET_ARRAY_ALL, out, sizeof out, {}, {}};
    EXPECT_EQ(Objects_Read_Property(&rp), -1);
    EXPECT_EQ(rp.error_code, ERROR_CODE_READ_ACCESS_DENIED);
}

TEST_F(TrendLogTest, RestartsAndClockChangesAreRecords)
{
    TrendLog_Load_Configs({config(100, false)}, ".", TREND_FLUSH_DEFAULT_MS);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(TrendLog_Sample_Now(OBJECT_TRENDLOG, 1));
    // A TimeSynchronization moved the clock an hour ahead; one of 0.2 s is no change.
    TrendLog_Time_Changed(1000000, 1000000 + 3600000000LL);
    // Read as microseconds, the first call's 1000000 gives the stamp of 1000 ms and its step of
    // 3600000000 the 3600.0 s stored. This second step, 200000, adds no record.
    TrendLog_Time_Changed(5000000, 5200000);
    const trend_buffer* b = TrendLog_Buffer(OBJECT_TRENDLOG, 1);
    ASSERT_EQ(b->count(), 4u);
    EXPECT_EQ(b->at(3).kind, TrendKind::time_change);
    float change = 0;
    // The time-change amount is a float carried in the aux field, so it is copied out bit for bit.
    std::memcpy(&change, &b->at(3).aux, sizeof change);
    EXPECT_FLOAT_EQ(change, 3600.0f);
    EXPECT_EQ(b->at(3).stamp_ms, 1000);
    // An orderly stop and start: the records come back, a log-interrupted
    // record marks the gap, and the numbering goes on without a jump.
    TrendLog_Unload();
    TrendLog_Load_Configs({config(100, false)}, ".", TREND_FLUSH_DEFAULT_MS);
    b = TrendLog_Buffer(OBJECT_TRENDLOG, 1);
    // Reloading brings back the four records and appends a log-interrupted record numbered 5.
    ASSERT_EQ(b->count(), 5u);
    EXPECT_EQ(b->at(4).kind, TrendKind::status);
    EXPECT_EQ(b->at(4).aux, TREND_LOG_INTERRUPTED);
    EXPECT_EQ(b->sequence_at(4), 5u);
}

TEST(TrendLogFile, EntriesAreRefusedOneByOne)
{
    // Entries are counted from 1 in the messages. Instance 6 is still free for entry 8 because
    // entry 7 was refused. Entry 4 is refused for reusing the name ok, even with a new instance.
    const char* text = R"({
        "flush_interval_ms": 5000,
        // comments are allowed, as in configuration.json
        "trend_logs": [
            {"instance": 1, "name": "ok", "source": {"object": "analog-value:1", "property": "present-value"}},
            {"instance": 2, "name": "no source"},
            {"instance": 1, "name": "same instance", "source": {"object": "analog-value:1"}},
            {"instance": 3, "name": "ok", "source": {"object": "analog-value:1"}},
            {"instance": 4, "name": "bad object", "source": {"object": "analog-vlaue:1"}},
            {"instance": 5, "name": "bad size", "source": {"object": "analog-value:1"}, "buffer_size": 0},
            {"instance": 6, "name": "cov multiple", "type": "trend-log-multiple", "logging_type": "cov",
             "sources": [{"object": "analog-value:1"}]},
            {"instance": 6, "name": "multiple", "type": "trend-log-multiple",
             "sources": [{"object": "analog-value:1"}, {"object": "binary-value:2", "property": 85}]},
            {"instance": 7, "name": "window", "source": {"object": "device:1", "property": "database-revision"},
             "logging_type": "cov", "start_time": "2026-01-01T00:00:00", "stop_time": "soon"},
            "not an object"
        ]
    })";
    std::vector<TREND_LOG_CONFIG> configs;
    std::uint32_t flush = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(TrendLog_Parse(text, &configs, &flush));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(flush, 5000u);
    // Only entries 1 and 8 survive; each refused entry is reported on stdout and skipped without
    // failing the whole parse.
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].sources[0].object_type, OBJECT_ANALOG_VALUE);
    EXPECT_EQ(configs[1].object_type, OBJECT_TREND_LOG_MULTIPLE);
    EXPECT_EQ(configs[1].source_count, 2u);
    EXPECT_EQ(configs[1].sources[1].object_type, OBJECT_BINARY_VALUE);
    for (const char* why : {"entry 2 refused: no \"source\"", "entry 3 refused: instance 1 is already used",
                            "entry 4 refused: name \"ok\" is already used", "entry 5 refused: unknown source object",
                            "entry 6 refused: \"buffer_size\"", "entry 7 refused: \"logging_type\"",
                            "entry 9 refused: \"stop_time\"", "entry 10 refused: not an object"})
        EXPECT_NE(out.find(why), std::string::npos) << why << "\n" << out;
    // A document whose top level is an array, or one that does not parse, fails as a whole, and
    // the configs from the earlier parse are not kept.
    EXPECT_FALSE(TrendLog_Parse("[1, 2]", &configs, &flush));
    EXPECT_FALSE(TrendLog_Parse("{", &configs, &flush));
    EXPECT_TRUE(configs.empty());
}

}  // namespace
