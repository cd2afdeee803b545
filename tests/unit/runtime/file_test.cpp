// File objects and the Atomic-Read/Write-File services: the file table by
// operating mode, downloads into working RAM with the size bound, progress and
// completion in the mailbox, and every refusal of the two services as it
// leaves on the wire.

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>

#include "services/atomic_file.h"
#include "engine/memory.h"
#include "objects/bacfile.h"
#include "objects/device.h"
#include "objects/sc_files.h"
#include "net/bsc_tls.h"
#include "settings/configuration.h"
#include "platform/mailbox.h"
#include "support/fake_clock.h"
#include "unit/runtime/services_fixture.h"

namespace {

using services_test::Bytes;

// Fixture for the File object tests: it runs on the Services harness, so each helper below builds
// a full confirmed request, passes it through receive and returns whatever reply() captured from
// the wire.
class FileTest : public services_test::Services {
protected:
    void SetUp() override
    {
        Services::SetUp();
        Object_Table_Set(nullptr);   // the real table: files come from bacfile_
        // Working RAM and the mailbox are cleared before every test, so the bytes read back come
        // from this test's writes and take_message sees only this test's messages.
        IO_MemoryInit();
        bactask_msg_init();
        // Mode 1 is the mode whose table holds instances 1, 2 and 3, the writable files used by
        // most tests.
        set_mode(1);
        // The records live for the whole process: start every test from the start state.
        for (std::uint32_t i = 1; i <= 3; ++i) {
            // Size 0 makes a write refused until set_size runs, and this timestamp is what
            // Properties expects to read as the modification date (year 2000, month 1, day 1,
            // weekday 1, time zero).
            bacfile_getFileStruct(i)->ssize = 0;
            bacfile_getFileStruct(i)->timestamp = BACNET_DATE_TIME{{2000, 1, 1, 1}, {0, 0, 0, 0}};
        }
    }
    void TearDown() override
    {
        // Returning to mode 0 and emptying the mailbox keeps another test's table and messages
        // from depending on where this one stopped.
        Objects_OpMode_Set(0);
        bactask_msg_init();
        Services::TearDown();
    }
    static void set_mode(std::uint8_t mode)
    {
        // The order matters: bacfile_Init rebuilds the file table from the operating mode, so the
        // mode has to be set first.
        Objects_OpMode_Set(mode);
        bacfile_Init();
    }

    static Bytes packet(std::size_t n, std::uint8_t seed)
    {
        Bytes b(n);
        // The bytes run seed, seed+1, … and wrap at 256. For example, packet(150, 1) has 100 at
        // index 99, which is what the size-bound test reads back.
        std::iota(b.begin(), b.end(), seed);
        return b;
    }
    static Bytes awf_body(std::uint16_t type, std::uint32_t instance, std::int32_t start, const Bytes& bytes)
    {
        // d is static, so every call shares it and resets it first. The returned Bytes is built
        // from the encoded range, so a later call does not change an earlier result.
        static BACNET_ATOMIC_FILE_DATA d;
        d = BACNET_ATOMIC_FILE_DATA{};
        d.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        d.object_instance = instance;
        d.access = FILE_STREAM_ACCESS;
        d.fileStartPosition = start;
        (void)octetstring_init(&d.fileData, bytes.data(), bytes.size());   // test data fits
        std::uint8_t b[MAX_APDU + 32];
        return Bytes(b, b + awf_encode_service_request(b, &d));
    }
    static Bytes arf_body(std::uint16_t type, std::uint32_t instance, std::int32_t start, std::uint32_t count,
                          BACNET_FILE_ACCESS_METHOD access = FILE_STREAM_ACCESS)
    {
        BACNET_ATOMIC_FILE_DATA d{};
        d.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        d.object_instance = instance;
        d.access = access;
        d.fileStartPosition = start;
        // The octet count is used only by reads, and it is what the service checks against its
        // limit ("count too large").
        d.requestedOctetCount = count;
        std::uint8_t b[64];
        return Bytes(b, b + arf_encode_service_request(b, &d));
    }
    static Bytes write_file(std::uint32_t instance, std::int32_t start, const Bytes& bytes)
    {
        // The reply comes back as raw APDU bytes, so a caller compares it with write_ack or
        // error() byte for byte.
        receive(confirmed(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, awf_body(OBJECT_FILE, instance, start, bytes)));
        return reply();
    }
    static Bytes read_file(std::uint32_t instance, std::int32_t start, std::uint32_t count)
    {
        receive(confirmed(SERVICE_CONFIRMED_ATOMIC_READ_FILE, arf_body(OBJECT_FILE, instance, start, count)));
        return reply();
    }
    // The read acknowledgement decoded; false when the reply is not one.
    static bool read_ack(const Bytes& apdu, BACNET_ATOMIC_FILE_DATA* d)
    {
        // Byte 1, the invoke id, is skipped. Byte 2 must be the Atomic-Read-File choice, and
        // decoding starts at offset 3. An error or abort reply is shorter or carries another PDU
        // type, so this returns false.
        return apdu.size() > 3 && apdu[0] == PDU_TYPE_COMPLEX_ACK &&
               apdu[2] == SERVICE_CONFIRMED_ATOMIC_READ_FILE &&
               arf_ack_decode_service_request(apdu.data() + 3, static_cast<unsigned>(apdu.size() - 3), d) > 0;
    }
    static Bytes write_ack(std::int32_t start)
    {
        std::uint8_t b[8];
        // The expected acknowledgement carries invoke id 7 and the service choice, followed by the
        // start position as context tag 0. This test compares it with the real reply, so the two
        // must match exactly.
        Bytes out = {PDU_TYPE_COMPLEX_ACK, 7, SERVICE_CONFIRMED_ATOMIC_WRITE_FILE};
        const int n = encode_context_signed(b, 0, start);
        out.insert(out.end(), b, b + n);
        return out;
    }
    // The pending mailbox message, taken out; request 0 when none.
    static ST_BAC_EXCHG_t take_message()
    {
        std::uint8_t from = 0;
        // With no message waiting, the zero-initialised struct gives u8_Request 0, which callers
        // treat as "nothing sent".
        if (!bactask_msg_newmsg(&from))
            return ST_BAC_EXCHG_t{};
        EXPECT_EQ(from, BAC_MSG_FROM_FILE);
        // Every message from this module must come from the file sender. The popped message is
        // copied out, so the caller's copy stays valid after the mailbox changes.
        return *bactask_msg_pop(&from);
    }
    bool set_size(std::uint32_t instance, std::uint32_t size)
    {
        // The size is set through Objects_Write_Property, the same path a client's WriteProperty
        // takes, so the range check on the size is exercised as well.
        BACNET_WRITE_PROPERTY_DATA wp{};
        wp.object_type = OBJECT_FILE;
        wp.object_instance = instance;
        wp.object_property = PROP_FILE_SIZE;
        wp.array_index = BACNET_ARRAY_ALL;
        wp.application_data_len = encode_application_unsigned(wp.application_data, size);
        // ERROR_CODE_OTHER is preset so that last_error_ always reflects this write. It is
        // replaced by the code the write left in wp.
        last_error_ = ERROR_CODE_OTHER;
        const bool ok = Objects_Write_Property(&wp);
        last_error_ = wp.error_code;
        return ok;
    }
    BACNET_ERROR_CODE last_error_ = ERROR_CODE_OTHER;
    // The clock is fixed at these values, and the download test reads the modification date back
    // against them.
    FakeClock clock{2026, 3, 14, 9, 30, 15};
};

// Mode 1 gives instances 1 to 3. Modes 0, 4 and an unlisted 99 give only instance 4, and mode 2
// gives none.
TEST_F(FileTest, TableFollowsTheOperatingMode)
{
    struct Case {
        std::uint8_t mode;
        std::vector<std::uint32_t> instances;
    };
    for (const Case& c : {Case{1, {1, 2, 3}}, Case{0, {4}}, Case{4, {4}}, Case{99, {4}}, Case{2, {}}}) {
        set_mode(c.mode);
        ASSERT_EQ(bacfile_count(), c.instances.size()) << int(c.mode);
        for (unsigned i = 0; i < c.instances.size(); ++i)
            EXPECT_EQ(bacfile_index_to_instance(i), c.instances[i]);
        // An index one past the table's end maps to 0x400000, one above the largest BACnet
        // instance number.
        EXPECT_EQ(bacfile_index_to_instance(static_cast<unsigned>(c.instances.size())), 0x400000u);
        EXPECT_EQ(bacfile_valid_instance(4), c.mode != 1 && c.mode != 2) << int(c.mode);
    }
    // Back in mode 1, instance 4 is absent, so its file type reads as 0.
    set_mode(1);
    BACNET_CHARACTER_STRING name{};
    ASSERT_TRUE(bacfile_object_name(3, &name));
    EXPECT_EQ(std::string(name.value, name.length), "BACnet_QIL_app");
    EXPECT_EQ(bacfile_get_fileType(2), 2);
    EXPECT_EQ(bacfile_get_fileType(4), 0);
}

TEST_F(FileTest, DownloadOfTwentyFivePacketsReportsProgressAndCompletion)
{
    // 25 packets of 400 bytes make a 10000-byte file. The size has to be set first, because a
    // write to a file of size 0 is refused.
    constexpr std::uint32_t kPacket = 400;
    ASSERT_TRUE(set_size(3, 25 * kPacket));
    std::vector<std::pair<std::uint8_t, std::uint32_t>> messages;   // request, offset
    for (std::uint32_t p = 0; p < 25; ++p) {
        const auto start = static_cast<std::int32_t>(p * kPacket);
        ASSERT_EQ(write_file(3, start, packet(kPacket, static_cast<std::uint8_t>(p))), write_ack(start)) << p;
        // Most packets send no message, and those are skipped.
        const ST_BAC_EXCHG_t m = take_message();
        if (m.u8_Request == 0)
            continue;
        messages.emplace_back(m.u8_Request, m.u32_Offset);
        EXPECT_EQ(m.u8_FileType, 3);
        EXPECT_STREQ(m.asz_FileName, "BACnet_QIL_app.qpx");
        // The data block points at the start of working RAM, because a write at start position 0
        // lands at offset 0 there.
        EXPECT_EQ(m.pDataBlock, IO_extMemBaseAddress());
        EXPECT_EQ(m.u32_Size, 25 * kPacket);   // progress: the file size; completion: bytes up to the end
    }
    // Progress is reported at packets 0, 10 and 20 (offsets 0, 4000 and 8000). Completion follows
    // with the packet at 9600 that reaches the size, and it carries offset 0.
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> expected = {
        {BACFILE_MSG_PROGRESS, 0}, {BACFILE_MSG_PROGRESS, 10 * kPacket}, {BACFILE_MSG_PROGRESS, 20 * kPacket},
        {BACFILE_MSG_COMPLETE, 0}};
    EXPECT_EQ(messages, expected);

    // Read back in the same packets; only the last one ends the file.
    for (std::uint32_t p = 0; p < 25; ++p) {
        BACNET_ATOMIC_FILE_DATA d{};
        // Even the last packet, a read from 9600 of 400 bytes that ends exactly at 10000, is not
        // end of file. Only a request that reaches past the end sets it.
        ASSERT_TRUE(read_ack(read_file(3, static_cast<std::int32_t>(p * kPacket), kPacket), &d)) << p;
        EXPECT_EQ(Bytes(d.fileData.value, d.fileData.value + d.fileData.length),
                  packet(kPacket, static_cast<std::uint8_t>(p)));
        EXPECT_EQ(d.endOfFile, false);
    }
    BACNET_ATOMIC_FILE_DATA tail{};
    // Asking for 401 bytes from 9600 returns the 400 that remain and sets end of file.
    ASSERT_TRUE(read_ack(read_file(3, 24 * kPacket, kPacket + 1), &tail));
    EXPECT_EQ(tail.fileData.length, kPacket);
    EXPECT_TRUE(tail.endOfFile);

    // The write stamped the modification date: local time now, Sunday, no hundredths.
    const BAC_FILE* f = bacfile_getFileStruct(3);
    EXPECT_EQ(f->timestamp.date.year, 2026);
    EXPECT_EQ(f->timestamp.date.month, 3);
    EXPECT_EQ(f->timestamp.date.day, 14);
    EXPECT_EQ(f->timestamp.date.wday, 7);
    EXPECT_EQ(f->timestamp.time.hour, 9);
    EXPECT_EQ(f->timestamp.time.sec, 15);
}

TEST_F(FileTest, WritesStayInsideTheSizeAndTheWorkingRam)
{
    // No size yet: nothing is written.
    EXPECT_EQ(write_file(3, 0, packet(1000, 1)), error(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, 1, 0));
    EXPECT_EQ(take_message().u8_Request, 0);

    // A write past the size is cut at the size and completes the file.
    ASSERT_TRUE(set_size(3, 100));
    // 150 bytes at 0 with a size of 100: the ack still names start 0, only 100 bytes are stored,
    // and completion reports 100.
    EXPECT_EQ(write_file(3, 0, packet(150, 1)), write_ack(0));
    const ST_BAC_EXCHG_t done = take_message();
    EXPECT_EQ(done.u8_Request, BACFILE_MSG_COMPLETE);
    EXPECT_EQ(done.u32_Size, 100u);
    // Index 99 of packet(150, 1) is 1 + 99 = 100. Offset 100 keeps the 0 left by IO_MemoryInit.
    EXPECT_EQ(IO_extRamRead(99), 100);
    EXPECT_EQ(IO_extRamRead(100), 0);

    // Start -1 appends at the end: nothing fits.
    EXPECT_EQ(write_file(3, -1, packet(10, 1)), error(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, 1, 0));

    // The size is bounded by the working RAM that holds the data.
    EXPECT_FALSE(set_size(1, BACFILE_MEM_AREA_BYTES + 1));
    EXPECT_EQ(last_error_, ERROR_CODE_VALUE_OUT_OF_RANGE);
    ASSERT_TRUE(set_size(1, BACFILE_MEM_AREA_BYTES));
    // Only 10 of the 100 bytes fit before the end of the area. The last stored byte is 1 + 9 = 10.
    EXPECT_EQ(write_file(1, BACFILE_MEM_AREA_BYTES - 10, packet(100, 1)), write_ack(BACFILE_MEM_AREA_BYTES - 10));
    EXPECT_EQ(IO_extRamRead(BACFILE_MEM_AREA_BYTES - 1), 10);
    // At or past the maximum size the seek fails: nothing written.
    EXPECT_EQ(write_file(1, BACFILE_MEM_MAX_SIZE, packet(10, 1)), error(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, 1, 0));
}

TEST_F(FileTest, ReadsAreCutAtTheEndOfTheFile)
{
    ASSERT_TRUE(set_size(2, 100));
    ASSERT_EQ(write_file(2, 0, packet(100, 0)), write_ack(0));
    struct Case {
        std::int32_t start;
        std::uint32_t count;
        std::size_t returned;
        bool eof;
    };
    // The file holds bytes 0 to 99. A read ending exactly at 100 is not end of file. A start at or
    // past 100 returns nothing with end of file, and a count of 0 returns nothing without it.
    for (const Case& c : {Case{90, 50, 10, true}, Case{0, 100, 100, false}, Case{0, 99, 99, false},
                          Case{100, 10, 0, true}, Case{150, 10, 0, true}, Case{0, 0, 0, false}}) {
        BACNET_ATOMIC_FILE_DATA d{};
        ASSERT_TRUE(read_ack(read_file(2, c.start, c.count), &d)) << c.start << "+" << c.count;
        EXPECT_EQ(d.fileStartPosition, c.start);
        EXPECT_EQ(d.fileData.length, c.returned) << c.start << "+" << c.count;
        EXPECT_EQ(d.endOfFile, c.eof) << c.start << "+" << c.count;
        if (c.returned > 0) {
            // The data was written with seed 0, so the first byte returned equals the start
            // position for every start below 256.
            EXPECT_EQ(d.fileData.value[0], static_cast<std::uint8_t>(c.start));
        }
    }
}

TEST_F(FileTest, ServiceRefusals)
{
    using S = services_test::Services;
    constexpr std::uint8_t R = SERVICE_CONFIRMED_ATOMIC_READ_FILE;
    constexpr std::uint8_t W = SERVICE_CONFIRMED_ATOMIC_WRITE_FILE;
    ASSERT_TRUE(set_size(3, 100));
    const Bytes ok_read = arf_body(OBJECT_FILE, 3, 0, 10);
    Bytes truncated = ok_read;
    truncated.pop_back();
    Bytes segmented = confirmed(R, ok_read);
    // Setting bit 0x08 of the first header octet marks the confirmed request as segmented. The
    // expected answer is an abort, not an error.
    segmented[0] |= 0x08;
    struct Case {
        const char* what;
        Bytes request;
        Bytes answer;
    };
    const Case cases[] = {
        {"analog input", confirmed(R, arf_body(OBJECT_ANALOG_INPUT, 1, 0, 10)), S::error(R, 5, 130)},
        {"unknown file", confirmed(R, arf_body(OBJECT_FILE, 9, 0, 10)), S::error(R, 1, 31)},
        {"record access", confirmed(R, arf_body(OBJECT_FILE, 3, 0, 1, FILE_RECORD_ACCESS)), S::error(R, 5, 10)},
        {"count too large", confirmed(R, arf_body(OBJECT_FILE, 3, 0, 1476)), S::abort_reply(4)},
        {"start past maximum", confirmed(R, arf_body(OBJECT_FILE, 3, BACFILE_MEM_MAX_SIZE, 1)), S::error(R, 1, 56)},
        {"negative start", confirmed(R, arf_body(OBJECT_FILE, 3, -1, 1)), S::error(R, 1, 56)},
        {"truncated", confirmed(R, truncated), S::abort_reply(0)},
        {"segmented", segmented, S::abort_reply(4)},
        {"write to analog input", confirmed(W, awf_body(OBJECT_ANALOG_INPUT, 1, 0, packet(4, 0))), S::error(W, 5, 130)},
        {"write unknown file", confirmed(W, awf_body(OBJECT_FILE, 4, 0, packet(4, 0))), S::error(W, 1, 31)},
        {"write empty", Bytes{0x00, 0x05, 7, W}, S::abort_reply(0)},
    };
    for (const Case& c : cases) {
        receive(c.request);
        EXPECT_EQ(reply(), c.answer) << c.what;
    }

    // The read-only event log of the run modes: writes are denied, not "busy"
    // (a client retries busy), and a read of the empty file is an empty
    // end-of-file acknowledgement; only a start past its end is refused.
    set_mode(0);
    for (const std::int32_t start : {0, -1, 10})
        EXPECT_EQ(write_file(4, start, packet(4, 0)), error(W, 1, 5)) << start;
    BACNET_ATOMIC_FILE_DATA d{};
    ASSERT_TRUE(read_ack(read_file(4, 0, 10), &d));
    EXPECT_EQ(d.fileStartPosition, 0);
    EXPECT_EQ(d.fileData.length, 0u);
    EXPECT_TRUE(d.endOfFile);
    // A start one byte past the empty file's end gets the same code as a start past the maximum in
    // the cases above.
    EXPECT_EQ(read_file(4, 1, 10), error(R, 1, 56));
}

TEST_F(FileTest, Properties)
{
    ASSERT_TRUE(set_size(1, 300));
    // A failed read returns 0xEE followed by the error code, so the failure and its code are
    // compared in the same byte form as a successful encoding.
    const auto read = [](std::uint32_t instance, BACNET_PROPERTY_ID property, std::uint32_t index = BACNET_ARRAY_ALL) {
        std::uint8_t buffer[MAX_APDU];
        BACNET_READ_PROPERTY_DATA rp{};
        rp.object_type = OBJECT_FILE;
        rp.object_instance = instance;
        rp.object_property = property;
        rp.array_index = index;
        rp.application_data = buffer;
        rp.application_data_len = sizeof buffer;
        const int len = Objects_Read_Property(&rp);
        return len > 0 ? Bytes(buffer, buffer + len) : Bytes{0xEE, static_cast<std::uint8_t>(rp.error_code)};
    };
    const auto u = [](std::uint32_t v) {
        std::uint8_t b[8];
        return Bytes(b, b + encode_application_unsigned(b, v));
    };
    EXPECT_EQ(read(1, PROP_FILE_SIZE), u(300));
    // 0x10 is an application-tagged boolean false, and 0x11 below is true.
    EXPECT_EQ(read(1, PROP_READ_ONLY), (Bytes{0x10}));
    EXPECT_EQ(read(1, static_cast<BACNET_PROPERTY_ID>(13)), (Bytes{0x11}));   // archive
    EXPECT_EQ(read(1, PROP_FILE_ACCESS_METHOD), (Bytes{0x91, 0x01}));
    // This is the SetUp timestamp: a date tag with year 100 (2000 − 1900), month 1, day 1, weekday
    // 1, then a time tag with four zeros.
    EXPECT_EQ(read(1, PROP_MODIFICATION_DATE), (Bytes{0xA4, 100, 1, 1, 1, 0xB4, 0, 0, 0, 0}));
    // Index 0 of the property list reads its length, here 7.
    EXPECT_EQ(read(1, PROP_PROPERTY_LIST, 0), u(7));
    EXPECT_EQ(read(1, PROP_FILE_SIZE, 1), (Bytes{0xEE, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY}));
    EXPECT_EQ(read(1, PROP_PRESENT_VALUE), (Bytes{0xEE, ERROR_CODE_UNKNOWN_PROPERTY}));

    // Description keeps 32 characters; read-only properties refuse writes.
    BACNET_WRITE_PROPERTY_DATA wp{};
    wp.object_type = OBJECT_FILE;
    wp.object_instance = 1;
    wp.object_property = PROP_DESCRIPTION;
    wp.array_index = BACNET_ARRAY_ALL;
    BACNET_CHARACTER_STRING text{};
    (void)characterstring_init_ansi(&text, std::string(40, 'x').c_str());   // test text fits
    wp.application_data_len = encode_application_character_string(wp.application_data, &text);
    ASSERT_TRUE(Objects_Write_Property(&wp));
    // The 40-character string is accepted and stored cut to 32 characters, not refused.
    EXPECT_EQ(std::string(bacfile_getFileStruct(1)->description), std::string(32, 'x'));
    wp.object_property = PROP_READ_ONLY;
    wp.application_data_len = encode_application_boolean(wp.application_data, true);
    EXPECT_FALSE(Objects_Write_Property(&wp));
    EXPECT_EQ(wp.error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    // wp still carries the boolean from the previous write. The property is unknown to File
    // objects, so the write fails before the value matters.
    wp.object_property = PROP_PRESENT_VALUE;
    EXPECT_FALSE(Objects_Write_Property(&wp));
    EXPECT_EQ(wp.error_code, ERROR_CODE_UNKNOWN_PROPERTY);
}

// Each encoder and decoder pair is checked both ways. The full encoding must decode to exactly n
// bytes with the start position intact, and every shorter length must give a negative result,
// including 0.
TEST(AtomicFileCodec, EveryTruncationIsRefused)
{
    BACNET_ATOMIC_FILE_DATA d{};
    d.object_type = OBJECT_FILE;
    d.object_instance = 3;
    d.access = FILE_STREAM_ACCESS;
    // 70000 needs more than two octets as a signed value, so the cut points also fall inside a
    // multi-octet field.
    d.fileStartPosition = 70000;
    d.requestedOctetCount = 480;
    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    (void)octetstring_init(&d.fileData, bytes, sizeof bytes);   // test data fits
    d.endOfFile = true;
    using Decode = int (*)(const std::uint8_t*, unsigned, BACNET_ATOMIC_FILE_DATA*);
    using Encode = int (*)(std::uint8_t*, const BACNET_ATOMIC_FILE_DATA*);
    const std::pair<Encode, Decode> pairs[] = {{arf_encode_service_request, arf_decode_service_request},
                                               {arf_ack_encode_service_data, arf_ack_decode_service_request},
                                               {awf_encode_service_request, awf_decode_service_request},
                                               {awf_ack_encode_service_data, awf_ack_decode_service_request}};
    for (const auto& [encode, decode] : pairs) {
        std::uint8_t b[64];
        const int n = encode(b, &d);
        static BACNET_ATOMIC_FILE_DATA back;
        back = BACNET_ATOMIC_FILE_DATA{};
        ASSERT_EQ(decode(b, static_cast<unsigned>(n), &back), n);
        EXPECT_EQ(back.fileStartPosition, 70000);
        for (int cut = 0; cut < n; ++cut)
            EXPECT_LT(decode(b, static_cast<unsigned>(cut), &back), 0) << cut << " of " << n;
    }
}

}  // namespace

namespace {

// The SC port's certificates: File objects only with sc_conf and the Network
// Port objects, read-only, and no key in them even when the certificate's file
// holds one.
TEST_F(FileTest, ScCertificateFilesOnlyWithTheScPortObjectAndNeverTheKey)
{
    // The openssl command line makes a self-signed P-256 certificate and an unencrypted key, so
    // openssl must be on the path. dir_ then reads the files it wrote.
    ASSERT_EQ(std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout op.key"
                          " -out op.pem -days 1 -subj /CN=t >/dev/null 2>&1"),
              0);
    const std::string cert = dir_.read("op.pem"), key = dir_.read("op.key");
    // both.pem holds the certificate followed by its private key, so the file-serving path must
    // drop the key. cas.pem holds the certificate twice.
    dir_.write("both.pem", cert + key);
    dir_.write("cas.pem", cert + cert);
    ASSERT_EQ(bsc_tls_make_csr("op.key", "op.csr", "t", false), 0);
    // Mode 0 leaves instance 4 as the only ordinary file, so any count above 1 comes from the SC
    // files.
    set_mode(0);
    const auto configure = [](bool sc, bool network_port) {
        conf_change([&](BOARD_CONFIGURATION& c) {
            c.sc_conf.present = sc;
            std::snprintf(c.sc_conf.certificate, sizeof c.sc_conf.certificate, "both.pem");
            std::snprintf(c.sc_conf.private_key, sizeof c.sc_conf.private_key, "op.key");
            std::snprintf(c.sc_conf.ca_certificates, sizeof c.sc_conf.ca_certificates, "cas.pem");
            c.bacnet_conf.extensions.network_port = network_port;
        });
        // The SC file objects are rebuilt only when SC_Files_Load runs, so each configuration
        // change is followed by a load.
        SC_Files_Load();
    };
    // With only one of SC configuration and Network Port enabled, no SC file object appears.
    for (const auto& [sc, np] : {std::pair{false, true}, std::pair{true, false}}) {
        configure(sc, np);
        EXPECT_EQ(bacfile_count(), 1u) << sc << np;   // the event log alone, as without SC
        EXPECT_FALSE(bacfile_valid_instance(SC_FILE_OPERATIONAL_INSTANCE));
    }
    configure(true, true);
    ASSERT_EQ(bacfile_count(), 5u);
    const std::uint32_t want[] = {4, 201, 202, 203, 204};
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(bacfile_index_to_instance(i), want[i]);
    EXPECT_FALSE(bacfile_valid_instance(205));
    BACNET_CHARACTER_STRING name{};
    ASSERT_TRUE(bacfile_object_name(202, &name));
    EXPECT_EQ(std::string(name.value, name.length), "sc_certificate_signing_request");

    // The whole file is read 400 bytes at a time, each read starting at the length read so far,
    // until end of file. A reply that is not an acknowledgement stops the loop so it cannot run
    // forever.
    const auto whole = [&](std::uint32_t instance) {
        std::string text;
        for (bool eof = false; !eof;) {
            BACNET_ATOMIC_FILE_DATA d{};
            if (!read_ack(read_file(instance, static_cast<std::int32_t>(text.size()), 400), &d)) {
                ADD_FAILURE() << "no read ack for " << instance;
                break;
            }
            text.append(reinterpret_cast<const char*>(d.fileData.value), d.fileData.length);
            eof = d.endOfFile;
        }
        return text;
    };
    EXPECT_EQ(whole(201), cert);   // the key beside it in the file stays behind
    EXPECT_EQ(whole(202), dir_.read("op.csr"));
    // Instances 203 and 204 each read back as one copy of the certificate, although cas.pem holds
    // two.
    EXPECT_EQ(whole(203), cert);
    EXPECT_EQ(whole(204), cert);
    for (std::uint32_t instance : {201u, 202u, 203u, 204u})
        EXPECT_EQ(whole(instance).find("PRIVATE KEY"), std::string::npos) << instance;
    // Read-only: no write, no size.
    EXPECT_NE(write_file(201, 0, packet(10, 0)), write_ack(0));
    EXPECT_FALSE(set_size(201, 10));
    EXPECT_EQ(dir_.read("both.pem"), cert + key);
    // After reset the table drops back to the event log alone.
    SC_Files_Reset();
    EXPECT_EQ(bacfile_count(), 1u);
}

}  // namespace
