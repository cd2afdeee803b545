// The pcap writer of the MS/TP line: file format, the bounded ring that drops
// instead of waiting, rotation at the size limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "net/mstp_capture.h"
#include "support/process_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What read_pcap recovers from a capture: the link type from the file header and, for each record,
// its bytes and its time in microseconds. It stays empty when the file is missing, shorter than a
// header, or starts with another magic.
struct PcapFile {
    uint32_t linktype = 0;
    std::vector<Bytes> records;
    std::vector<int64_t> stamps_us;
};

// Reads the whole file as little-endian pcap: a 24-byte file header, then records that each have a
// 16-byte header of seconds, microseconds, stored length and original length. Parsing stops at a
// record that runs past the end, and the check at the end of the function then fails, so a
// half-written record is caught.
PcapFile read_pcap(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Builds a 32-bit value from four bytes, least significant first, so the writer must use
    // little-endian order. There is no bounds check; each caller keeps at + 4 within the file
    // size.
    const auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(all[at] | all[at + 1] << 8 | all[at + 2] << 16 | all[at + 3] << 24);
    };
    PcapFile p;
    // 0xA1B2C3D4 is the pcap magic when read in this byte order. A file written in the other byte
    // order also yields an empty result.
    if (all.size() < 24 || u32(0) != 0xA1B2C3D4) return p;
    // Offset 20 of the pcap file header holds the link type.
    p.linktype = u32(20);
    size_t at = 24;
    while (at + 16 <= all.size()) {
        const uint32_t len = u32(at + 8);
        // Both lengths must match, so a frame cut to MSTP_CAPTURE_RECORD_MAX also reports the cut
        // length as its original length.
        EXPECT_EQ(u32(at + 12), len);
        if (at + 16 + len > all.size()) break;
        // Seconds and microseconds are joined in 64 bits. For example, 1797171746123456 is stored
        // as 1797171746 s and 123456 µs, and is read back as the same number.
        p.stamps_us.push_back(int64_t{u32(at)} * 1000000 + u32(at + 4));
        p.records.emplace_back(all.begin() + static_cast<long>(at + 16), all.begin() + static_cast<long>(at + 16 + len));
        at += 16 + len;
    }
    // at reaches the file size only when the last record ends exactly at the end of the file.
    // Trailing bytes shorter than a record header, or a cut record, leave it behind.
    EXPECT_EQ(at, all.size()) << path;   // no torn record
    return p;
}

// size bytes of tag, with the first byte set to 0x55. Records then differ by tag, and a cut record
// can be compared with record(tag, MSTP_CAPTURE_RECORD_MAX).
Bytes record(uint8_t tag, size_t size)
{
    Bytes b(size, tag);
    b[0] = 0x55;
    return b;
}

class MstpCapture : public ::testing::Test {
protected:
    // Stopping here means a test that fails partway through does not leave the capture running
    // into the next test.
    void TearDown() override { mstp_capture_stop(); }
    std::filesystem::path file(const char* name) const { return dir_.path() / name; }
    klxtest::TempDir dir_;
};

TEST_F(MstpCapture, RecordsKeepTheirBytesAndMicrosecondStamps)
{
    // This test passes a limit of 0. The rotation test passes 1 and expects files of at most 1024
    // bytes.
    ASSERT_EQ(mstp_capture_start(file("a.pcap").c_str(), 0), 0);
    mstp_capture_record(record(1, 8).data(), 8, 1797171746123456);
    mstp_capture_record(record(2, 3000).data(), 3000, 1797171747000001);   // cut at the largest frame
    mstp_capture_stop();
    EXPECT_FALSE(mstp_capture_active());
    // Records after the stop are not written, yet the statistics still read 2 below, so they
    // survive the stop.
    mstp_capture_record(record(3, 8).data(), 8, 0);   // after the stop: not written

    const PcapFile p = read_pcap(file("a.pcap"));
    EXPECT_EQ(p.linktype, MSTP_CAPTURE_LINKTYPE);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[0], record(1, 8));
    EXPECT_EQ(p.records[1], record(2, MSTP_CAPTURE_RECORD_MAX));
    EXPECT_EQ(p.stamps_us, (std::vector<int64_t>{1797171746123456, 1797171747000001}));
    EXPECT_EQ(mstp_capture_stats().records, 2u);

    // A file that cannot be created is an error, not a silent capture.
    EXPECT_EQ(mstp_capture_start(file("missing/dir.pcap").c_str(), 0), -1);
    EXPECT_FALSE(mstp_capture_active());
}

TEST_F(MstpCapture, FullRingDropsAndCountsInsteadOfWaiting)
{
    ASSERT_EQ(mstp_capture_start(file("b.pcap").c_str(), 0), 0);
    const Bytes big = record(7, MSTP_CAPTURE_RECORD_MAX);
    // Four times the ring's slots are pushed from one thread without pause, so the writer cannot
    // keep up. Each record is either written or dropped, which is why records plus dropped equals
    // kPushed.
    constexpr int kPushed = 4 * MSTP_CAPTURE_SLOTS;
    for (int i = 0; i < kPushed; ++i) mstp_capture_record(big.data(), MSTP_CAPTURE_RECORD_MAX, i);
    mstp_capture_stop();
    const MSTP_CAPTURE_STATS s = mstp_capture_stats();
    EXPECT_GT(s.dropped, 0u);
    EXPECT_EQ(s.records + s.dropped, static_cast<uint64_t>(kPushed));
    const PcapFile p = read_pcap(file("b.pcap"));
    EXPECT_EQ(p.records.size(), s.records);
    // What was kept stays in order.
    for (size_t i = 1; i < p.stamps_us.size(); ++i) EXPECT_LT(p.stamps_us[i - 1], p.stamps_us[i]);
}

TEST_F(MstpCapture, RotatesAtTheLimitKeepingThePreviousFile)
{
    {
        std::ofstream old(file("c.pcap"));
        old << "an older capture";
    }
    // c.pcap already exists, so starting with limit 1 moves its content to c.pcap.1 before the new
    // file begins.
    ASSERT_EQ(mstp_capture_start(file("c.pcap").c_str(), 1), 0);
    EXPECT_TRUE(std::filesystem::exists(file("c.pcap.1")));   // a start keeps the old file too
    // 116 bytes per record: 8 fit in 1 KB with the file header.
    for (int i = 0; i < 50; ++i) mstp_capture_record(record(static_cast<uint8_t>(i), 100).data(), 100, i);
    mstp_capture_stop();
    const MSTP_CAPTURE_STATS s = mstp_capture_stats();
    EXPECT_EQ(s.records, 50u);
    EXPECT_EQ(s.dropped, 0u);
    // Each record takes 116 bytes: a 16-byte header plus 100 bytes of data. The 24-byte file
    // header plus 8 records is 952 bytes, while a ninth would make 1068, more than 1024. So 50
    // records give 6 full files (6 × 8 = 48) and 2 left over: 6 rotations, stamps 40 to 47 in
    // c.pcap.1, and 48 and 49 in c.pcap.
    EXPECT_EQ(s.rotations, 6u);
    const PcapFile previous = read_pcap(file("c.pcap.1"));
    const PcapFile current = read_pcap(file("c.pcap"));
    // Rotation happens before a record that would exceed the limit, so neither file grows past
    // 1024 bytes.
    EXPECT_LE(std::filesystem::file_size(file("c.pcap")), 1024u);
    EXPECT_LE(std::filesystem::file_size(file("c.pcap.1")), 1024u);
    ASSERT_EQ(previous.records.size(), 8u);
    ASSERT_EQ(current.records.size(), 2u);
    EXPECT_EQ(previous.stamps_us.front(), 40);
    EXPECT_EQ(current.stamps_us.back(), 49);
}

}  // namespace
