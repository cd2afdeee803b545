/*
 * Feeds command frames to TCPMan_Cmd and checks the replies it writes back into the same buffer. A
 * frame holds the command in byte 0, a status in byte 1 (0 accepted, 0x10 refused), a big-endian
 * size in bytes 2 and 3, a big-endian address in bytes 4 to 7, and data from TCPMAN_HEADER_SIZE
 * on. The length passed to run is the number of bytes received. Each test runs in its own
 * temporary working directory, which holds the files the commands save, over a reset engine and a
 * fake clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "cmdport/tcpman.h"
#include "net/link_drops.h"
#include "net/mstp_capture.h"
#include "net/mstp_line.h"
#include "engine/engine.h"
#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "platform/bsp_time.h"
#include "platform/watchdog.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "support/fake_clock.h"
#include "support/full_fs.h"
#include "support/process_runner.h"

namespace {

using Buffer = std::array<uint8_t, TCPMAN_FRAME_SIZE>;

// Only command, size and address are set, and every other byte is zero, including the status.
Buffer frame(uint8_t cmd, uint16_t size, uint32_t address)
{
    Buffer b{};
    b[0] = cmd;
    b[2] = static_cast<uint8_t>(size >> 8);
    b[3] = static_cast<uint8_t>(size);
    b[4] = static_cast<uint8_t>(address >> 24);
    b[5] = static_cast<uint8_t>(address >> 16);
    b[6] = static_cast<uint8_t>(address >> 8);
    b[7] = static_cast<uint8_t>(address);
    return b;
}

uint8_t* data(Buffer& b) { return b.data() + TCPMAN_HEADER_SIZE; }
// Reads the size field back, since a reply may rewrite it to what was actually done.
uint16_t size_of(const Buffer& b) { return static_cast<uint16_t>(b[2] << 8 | b[3]); }

int run(Buffer& b, int length = TCPMAN_FRAME_SIZE) { return TCPMan_Cmd(b.data(), length); }

// Fresh working directory (flash.bin, eeprom.bin) and engine state per test.
class TcpmanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = std::filesystem::current_path();
        // Changing into the temporary directory makes the files the commands save, such as
        // flash.bin and eeprom.bin, land there.
        std::filesystem::current_path(dir_.path());
        Engine_Reset();
        IO_extRetainSetWriteableFlag(true);
        // The watchdog is reset before and after each test so one that arms it cannot trip
        // another.
        bsp_watchDogReset();
    }
    void TearDown() override
    {
        bsp_watchDogReset();
        // TearDown restores the old directory, and it runs before members such as dir_ are
        // destroyed.
        std::filesystem::current_path(old_cwd_);
    }

    klxtest::TempDir dir_;
    FakeClock clock_;

private:
    std::filesystem::path old_cwd_;
};

TEST_F(TcpmanTest, IdentifyReportsTheStopAcknowledgement)
{
    Buffer b = frame(0, 0, 0);
    prg_setProgramState(PRG_STATE_RUNNING);
    EXPECT_EQ(run(b), TCPMAN_HEADER_SIZE + 7);
    EXPECT_EQ((std::array<uint8_t, 7>{data(b)[0], data(b)[1], data(b)[2], data(b)[3], data(b)[4], data(b)[5],
                                      data(b)[6]}),
              (std::array<uint8_t, 7>{193, 160, 1, 1, 0, 1, PRG_STATE_RUNNING}));

    Buffer stop = frame(17, 0, 0);
    // Command 17 with address 0 asks the program to stop and also clears the retained-writeable
    // flag.
    run(stop);
    EXPECT_TRUE(prg_getRequestToStop());
    EXPECT_FALSE(IO_extRetainGetWritebleFlag());
    prg_setAckStopFlag(true);   // what the engine does on its next cycle
    b = frame(0, 0, 0);
    run(b);
    // Byte 5 of the identify reply is 1 while running and drops to 0 once the stop is
    // acknowledged.
    EXPECT_EQ(data(b)[5], 0);

    // Address 3 resumes the program, clearing both the stop request and its acknowledgement.
    Buffer go = frame(17, 0, 3);
    run(go);
    EXPECT_FALSE(prg_getRequestToStop());
    EXPECT_FALSE(prg_getAckStopFlag());   // run resumes a stopped program too
}

// The supervisor restarts the program (retained memory cleared, objects created
// anew); the command only asks for it.
TEST_F(TcpmanTest, RestartIsHandedToTheSupervisor)
{
    IO_retainMemory()[10] = 0x55;
    // Address 2 asks for a restart. The first take consumes the request, and the command itself
    // leaves retained memory as it was.
    Buffer b = frame(17, 0, 2);
    run(b);
    EXPECT_TRUE(prg_takeRequestRestart());
    EXPECT_FALSE(prg_takeRequestRestart());   // taken once
    EXPECT_EQ(IO_retainMemory()[10], 0x55);
}

TEST_F(TcpmanTest, DataMemoryReadAndWriteInBothAreas)
{
    IO_retainMemory()[10] = 0xA5;
    // Retained memory is reached at RETAIN_MEM_OFFSET plus its index, and command 32 reads size
    // bytes from there into the frame.
    Buffer r = frame(32, 1, static_cast<uint32_t>(RETAIN_MEM_OFFSET + 10));
    run(r);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(data(r)[0], 0xA5);

    // Last bytes of each area are reachable.
    for (const uint64_t address : {MAX_MEMSPACE - 4, RETAIN_MEM_OFFSET + MAX_RETAINSPACE - 4}) {
        // Command 36 writes four bytes ending exactly on each area's last byte and prints one line
        // naming the offset and size.
        Buffer w = frame(36, 4, static_cast<uint32_t>(address));
        std::memcpy(data(w), "\x01\x02\x03\x04", 4);
        testing::internal::CaptureStdout();
        run(w);
        char expected[64];
        std::snprintf(expected, sizeof expected, "Write offset=%08X size=4\n", static_cast<unsigned>(address));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
        EXPECT_EQ(w[1], 0);
        Buffer rd = frame(32, 4, static_cast<uint32_t>(address));
        run(rd);
        EXPECT_EQ(std::memcmp(data(rd), "\x01\x02\x03\x04", 4), 0) << address;
    }
    EXPECT_GT(IO_GetRetainModified(), 0u);   // the retained file writer will pick it up
}

struct Refused {
    const char* name;
    uint8_t cmd;
    uint16_t size;
    uint64_t address;
    int length;   // received bytes
};

// Requests that would reach past an area or the frame: status 1, nothing moved,
// nothing reported as done.
TEST_F(TcpmanTest, OutOfRangeRequestsAreRefused)
{
    // Each request would end past an area, past the frame data or past the bytes received. A read
    // of 16 at 0xFFFFFFFF wraps past 32 bits. The write of 100 bytes has only 50 behind its
    // header. The clock set gets three of its seven bytes. The parameter record stops after 100
    // bytes.
    const Refused cases[] = {
        {"read size over the frame", 32, 1025, 0, TCPMAN_FRAME_SIZE},
        {"write size over the frame", 36, 0xFFFF, 0, TCPMAN_FRAME_SIZE},
        {"read past the RAM", 32, 8, MAX_MEMSPACE - 4, TCPMAN_FRAME_SIZE},
        {"write past the RAM", 36, 8, MAX_MEMSPACE - 4, TCPMAN_FRAME_SIZE},
        {"write between the areas", 36, 1, MAX_MEMSPACE + 100, TCPMAN_FRAME_SIZE},
        {"write past the retained area", 36, 8, RETAIN_MEM_OFFSET + MAX_RETAINSPACE - 4, TCPMAN_FRAME_SIZE},
        {"read at the top address", 32, 16, 0xFFFFFFFF, TCPMAN_FRAME_SIZE},
        {"write whose data did not arrive", 36, 100, 0, TCPMAN_HEADER_SIZE + 50},
        {"program write past program memory", 2, 1, MAX_PRGSPACE, TCPMAN_FRAME_SIZE},
        {"program write size over the frame", 2, 1025, 0, TCPMAN_FRAME_SIZE},
        {"program read size over the frame", 1, 2000, 0, TCPMAN_FRAME_SIZE},
        {"clock without its data", 3, 0, 0, TCPMAN_HEADER_SIZE + 3},
        {"parameter record cut short", 35, 0, 0, TCPMAN_HEADER_SIZE + 100},
    };
    const uint8_t prog0 = IO_progMemory()[0];
    for (const Refused& c : cases) {
        Buffer b = frame(c.cmd, c.size, static_cast<uint32_t>(c.address));
        // The data area is filled with 0x77 so any byte read into it would show.
        std::memset(data(b), 0x77, TCPMAN_DATA_SIZE);
        testing::internal::CaptureStdout();
        run(b, c.length);
        // A refused write must not report itself as written.
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("Write offset="), std::string::npos) << c.name;
        EXPECT_EQ(b[1], 0x10) << c.name;
        EXPECT_EQ(data(b)[0], 0x77) << c.name;   // nothing read into the frame
    }
    // The edge bytes of each area and program byte 0 are unchanged, and no flash file was created.
    EXPECT_EQ(IO_ReadMemByte(MAX_MEMSPACE - 1), 0);
    EXPECT_EQ(IO_ReadMemByte(0), 0);
    EXPECT_EQ(IO_retainMemory()[MAX_RETAINSPACE - 1], 0);
    EXPECT_EQ(IO_progMemory()[0], prog0);
    EXPECT_FALSE(dir_.exists(PRG_FLASH_FILE));
}

TEST_F(TcpmanTest, ProgramWriteSavesFlashOnlyWhenComplete)
{
    // Command 2 writes program memory and then saves all MAX_PRGSPACE bytes of it as flash.bin.
    Buffer w = frame(2, 3, 100);
    std::memcpy(data(w), "\x0A\x0B\x0C", 3);
    run(w);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(size_of(w), 3);
    ASSERT_TRUE(dir_.exists(PRG_FLASH_FILE));
    const std::string flash = dir_.read(PRG_FLASH_FILE);
    ASSERT_EQ(flash.size(), MAX_PRGSPACE);
    EXPECT_EQ(flash.substr(100, 3), "\x0A\x0B\x0C");

    Buffer r = frame(1, 3, 100);
    run(r);
    EXPECT_EQ(std::memcmp(data(r), "\x0A\x0B\x0C", 3), 0);

    // Runs off the end: two bytes written, size says so, no save.
    std::filesystem::remove(dir_ / PRG_FLASH_FILE);
    // Program writes are cut at the end of program memory instead of refused: four bytes at
    // MAX_PRGSPACE - 2 store two and the reply size says 2. Only a write that starts at
    // MAX_PRGSPACE itself is refused.
    Buffer tail = frame(2, 4, static_cast<uint32_t>(MAX_PRGSPACE - 2));
    std::memcpy(data(tail), "\x01\x02\x03\x04", 4);
    run(tail);
    EXPECT_EQ(size_of(tail), 2);
    EXPECT_EQ(IO_progMemory()[MAX_PRGSPACE - 1], 2);
    EXPECT_FALSE(dir_.exists(PRG_FLASH_FILE));
}

TEST_F(TcpmanTest, ClockRoundTripGivesSundayAsSeven)
{
    Buffer set = frame(3, 7, 0);
    // Command 3 takes seven bytes, and the fourth, 7, is the day-of-week byte the test name refers
    // to.
    const uint8_t sunday[7] = {26, 11, 13, 7, 10, 30, 15};   // 2026-12-13 10:30:15
    std::memcpy(data(set), sunday, 7);
    run(set);
    EXPECT_EQ(set[1], 0);
    Buffer get = frame(4, 0, 0);
    run(get);
    EXPECT_EQ(std::memcmp(data(get), sunday, 6), 0);
    // The first six bytes come back exactly, and the last may read at most one above the 15 that
    // was set.
    EXPECT_LE(data(get)[6] - 15, 1);
}

TEST_F(TcpmanTest, ParameterRecordReadAndWrite)
{
    // A zero record followed by SaveDefaultConfig leaves a record whose read-back through command
    // 34 carries BAC_VALIDITY.
    dReplaceGeneralData(_GEN_DEFS{});
    SaveDefaultConfig();
    Buffer rd = frame(34, 0, 0);
    run(rd);
    _GEN_DEFS rec{};
    dGenDefsDecode(data(rd), &rec);
    EXPECT_EQ(rec.norflash_valid_code, BAC_VALIDITY);

    const auto write_record = [](const _GEN_DEFS& r) {
        // Command 35 takes the record encoded into the data area, sent with size 256.
        Buffer b = frame(35, 256, 0);
        dGenDefsEncode(&r, data(b));
        run(b);
        return b;
    };
    rec.instance_number = 4321;
    const Buffer wr = write_record(rec);
    EXPECT_EQ(wr[1], 0);
    EXPECT_EQ(dGetGeneralData().instance_number, 4321u);
    // An accepted record is saved to eeprom.bin.
    EXPECT_TRUE(dir_.exists("eeprom.bin"));

    // A record without the validity code is not taken.
    rec.norflash_valid_code = 0;
    rec.instance_number = 77;
    const Buffer bad = write_record(rec);
    EXPECT_EQ(bad[1], 0x10);
    EXPECT_EQ(dGetGeneralData().instance_number, 4321u);
}

// A parameter record that could not be saved used to be answered as written
// and stayed in use, while the next start read the old one.
TEST_F(TcpmanTest, ParameterRecordThatCannotBeSavedIsRefusedAndTheOldOneKept)
{
    // A configuration as a start leaves it (every number in its range), so
    // that reading the file back changes nothing.
    conf_change([](BOARD_CONFIGURATION& c) { set_default_configuration(&c); });
    dReplaceGeneralData(_GEN_DEFS{});
    SaveDefaultConfig();
    const auto bytes = [](const _GEN_DEFS& r) {
        std::string b(GEN_DEFS_SIZE, '\0');
        dGenDefsEncode(&r, reinterpret_cast<uint8_t*>(b.data()));
        return b;
    };
    // old is the encoded record before any write. After every refused write, command 34,
    // configuration.json and a reload from disk must still give these bytes.
    const std::string old = bytes(dGetGeneralData());
    _GEN_DEFS rec = dGetGeneralData();
    rec.instance_number = 4321;
    rec.APDUtimeout_ms = 5000;
    rec.bacnet_mac = 20;
    const auto write_record = [&] {
        Buffer b = frame(35, 256, 0);
        dGenDefsEncode(&rec, data(b));
        run(b);
        return b;
    };
    // Each refusal is checked three ways: status 0x10 with an error line, the record read back
    // through command 34, and a fresh LoadConfig after the record in memory is zeroed.
    const auto refused = [&](const std::string& reason) {
        const std::string json = dir_.read("configuration.json");
        testing::internal::CaptureStdout();
        const Buffer b = write_record();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ERROR: cannot save " + reason), std::string::npos) << out;
        EXPECT_EQ(b[1], 0x10);
        Buffer rd = frame(34, 0, 0);
        run(rd);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data(rd)), GEN_DEFS_SIZE), old);
        EXPECT_EQ(dir_.read("configuration.json"), json);
        // Nor at the next start.
        dReplaceGeneralData(_GEN_DEFS{});
        ASSERT_TRUE(LoadConfig());
        EXPECT_EQ(bytes(dGetGeneralData()), old);
    };
    // A directory where a save puts its temporary file makes that save fail.
    for (const char* blocked : {"configuration.json.tmp", "eeprom.bin.tmp"}) {
        SCOPED_TRACE(blocked);
        std::filesystem::create_directory(dir_ / blocked);
        // An empty reason accepts any text after the error prefix.
        refused("");
        std::filesystem::remove(dir_ / blocked);
    }
    std::string why;
    // The block runs on a 64 KiB tmpfs at the test directory when one can be had, and ran and why
    // report whether it could. The files are saved onto it first, then it is filled so the next
    // save runs out of space.
    const bool ran = klxtest::run_on_tmpfs(dir_.path(), 64 * 1024, [&] {
        ASSERT_TRUE(SaveConfig());   // the files on the new file system
        klxtest::fill_file_system(".");
        refused("configuration.json: No space left on device");
        // The filler is removed so the write below has room again.
        std::filesystem::remove("filler");
    }, &why);
    // With room again the same record is taken.
    EXPECT_EQ(write_record()[1], 0);
    EXPECT_EQ(dGetGeneralData().instance_number, 4321u);
    if (!ran)
        GTEST_SKIP() << "no tmpfs of our own (" << why << "): the full file system case did not run";
}

// A program write whose flash.bin could not be saved used to be answered as
// written, and the program in memory no longer matched the file.
TEST_F(TcpmanTest, ProgramWriteThatCannotBeSavedIsRefusedAndUndone)
{
    Buffer first = frame(2, 3, 100);
    std::memcpy(data(first), "\x0A\x0B\x0C", 3);
    run(first);
    ASSERT_EQ(first[1], 0);
    const std::string flash = dir_.read(PRG_FLASH_FILE);

    // A directory at flash.bin.tmp makes the save of flash.bin fail.
    std::filesystem::create_directory(dir_ / (std::string(PRG_FLASH_FILE) + ".tmp"));
    Buffer w = frame(2, 3, 100);
    std::memcpy(data(w), "\x01\x02\x03", 3);
    testing::internal::CaptureStdout();
    run(w);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("ERROR: cannot save ") + PRG_FLASH_FILE + ": "), std::string::npos) << out;
    EXPECT_EQ(w[1], 0x10);
    // A failed save answers with size 0 and undoes the write: program memory reads the earlier
    // bytes again and the file is unchanged.
    EXPECT_EQ(size_of(w), 0);
    Buffer r = frame(1, 3, 100);
    run(r);
    EXPECT_EQ(std::memcmp(data(r), "\x0A\x0B\x0C", 3), 0);
    EXPECT_EQ(dir_.read(PRG_FLASH_FILE), flash);
}

TEST_F(TcpmanTest, FixedRepliesAndUnknownCommands)
{
    struct Case {
        uint8_t cmd;
        uint8_t status;
        const char* printed;
    };
    // Commands 5, 7, 24 and 33 answer status 0 and 16 answers 0x10. Unknown commands print a line
    // but keep status 0. In every case command and size stay as sent, and only 33 clears the first
    // data byte.
    const Case cases[] = {{5, 0, ""}, {7, 0, ""}, {16, 0x10, ""}, {24, 0, ""}, {33, 0, ""},
                          {99, 0, "Unhandled command\n"}, {255, 0, "Unhandled command\n"}};
    for (const Case& c : cases) {
        Buffer b = frame(c.cmd, 4, 0x01020304);
        std::memset(data(b), 0x33, 8);
        testing::internal::CaptureStdout();
        run(b);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << int(c.cmd);
        EXPECT_EQ(b[0], c.cmd);
        EXPECT_EQ(b[1], c.status) << int(c.cmd);
        EXPECT_EQ(size_of(b), 4);
        EXPECT_EQ(data(b)[0], c.cmd == 33 ? 0 : 0x33) << int(c.cmd);
    }
}

TEST_F(TcpmanTest, WatchdogCommandArmsIt)
{
    // Command 21 with address 2 arms the watchdog. It has not elapsed at once, and it has after
    // 2001 ms on the fake clock.
    Buffer b = frame(21, 0, 2);
    run(b);
    EXPECT_EQ(bsp_watchDogElapsed(), 0);
    clock_.advance_ms(2001);
    EXPECT_EQ(bsp_watchDogElapsed(), 1);
}

uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]); }

TEST_F(TcpmanTest, MstpLineCommandsOnlyWithTheExtension)
{
    // With the line-stats extension off, commands 48 and 49 are unknown and the frame header stays
    // as sent.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.mstp_line_stats = false; });
    for (uint8_t cmd : {48, 49}) {
        Buffer b = frame(cmd, 4, 1);
        testing::internal::CaptureStdout();
        run(b);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unhandled command\n");
        EXPECT_EQ(size_of(b), 4);
        EXPECT_EQ(b[7], 1);
    }
    EXPECT_FALSE(mstp_capture_active());

    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.mstp_line_stats = true; });
    struct Step {
        uint8_t sub;
        uint8_t status;
        bool active;
    };
    // Start (no file configured: the default name), status, stop, unknown.
    for (const Step& st : {Step{1, 0, true}, Step{0, 0, true}, Step{2, 0, false}, Step{9, 0x10, false}}) {
        Buffer b = frame(48, 0, st.sub);
        run(b);
        EXPECT_EQ(b[1], st.status) << int(st.sub);
        EXPECT_EQ(mstp_capture_active(), st.active) << int(st.sub);
        if (st.status == 0) {
            EXPECT_EQ(size_of(b), 41);
            EXPECT_EQ(data(b)[0], st.active ? 1 : 0);
        }
    }
    // Starting with no file configured created the capture file under CONF_MSTP_CAPTURE_FILE.
    EXPECT_TRUE(std::filesystem::exists(CONF_MSTP_CAPTURE_FILE));

    // 30 stations take two pages; the reply names where to go on.
    mstp_line_init();
    // Each station from 0 to 29 gets one reply timeout, and station 5 gets a second.
    for (uint8_t mac = 0; mac < 30; ++mac) mstp_line_reply_timeout(mac);
    mstp_line_reply_timeout(5);
    Buffer first = frame(49, 0, 0);
    run(first);
    // A page holds 27 records of 37 bytes: a station number followed by 32-bit big-endian
    // counters, the eighth of which, at offset 1 + 4 * 7, counts reply timeouts. The reply's
    // address field gives 27, where the next request starts.
    ASSERT_EQ(size_of(first), 27 * 37);
    EXPECT_EQ(be32(first.data() + 4), 27u);
    EXPECT_EQ(data(first)[5 * 37], 5);
    EXPECT_EQ(be32(data(first) + 5 * 37 + 1 + 4 * 7), 2u);   // reply timeouts
    Buffer second = frame(49, 0, 27);
    run(second);
    EXPECT_EQ(size_of(second), 3 * 37);
    // The last page gives 256 as its next start, one past any one-byte station number.
    EXPECT_EQ(be32(second.data() + 4), 256u);
    // The extension is switched off and the statistics cleared so later tests start without them.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.mstp_line_stats = false; });
    mstp_line_init();
}

TEST_F(TcpmanTest, DropCountersOnlyWithTheExtension)
{
    link_drops_init();
    link_drops_inc(DROP_PATH_BVLC, DROP_BAD_LENGTH);
    link_drops_inc(DROP_PATH_MSTP, DROP_BAD_CRC);
    link_drops_inc(DROP_PATH_MSTP, DROP_BAD_CRC);

    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.drop_counters = false; });
    Buffer off = frame(50, 4, 1);
    testing::internal::CaptureStdout();
    run(off);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unhandled command\n");
    EXPECT_EQ(size_of(off), 4);

    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.drop_counters = true; });
    // Each record is 10 bytes: path, reason, then a 64-bit count sent as two big-endian halves,
    // high half first.
    Buffer b = frame(50, 0, 0);
    run(b);
    EXPECT_EQ(b[1], 0);
    ASSERT_EQ(size_of(b) % 10, 0);
    std::map<std::pair<int, int>, uint64_t> got;
    for (int at = 0; at < size_of(b); at += 10) {
        const uint8_t* r = data(b) + at;
        got[{r[0], r[1]}] = uint64_t{be32(r + 2)} << 32 | be32(r + 6);
    }
    // Every counter a path keeps is listed, and only those.
    size_t kept = 0;
    // The records listed must match the pairs link_drops_applies accepts. The size is compared
    // before the lookups below because operator[] would add a missing pair with count 0.
    for (int p = 0; p < DROP_PATH_COUNT; ++p)
        for (int r = 0; r < DROP_REASON_COUNT; ++r)
            kept += link_drops_applies(static_cast<LINK_DROP_PATH>(p), static_cast<LINK_DROP_REASON>(r)) ? 1 : 0;
    EXPECT_EQ(got.size(), kept);
    EXPECT_EQ((got[{DROP_PATH_BVLC, DROP_BAD_LENGTH}]), 1u);
    EXPECT_EQ((got[{DROP_PATH_MSTP, DROP_BAD_CRC}]), 2u);
    EXPECT_EQ((got[{DROP_PATH_NPDU, DROP_HOP_COUNT}]), 0u);
    // The extension is switched off and the counters reset so no later test sees them.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.drop_counters = false; });
    link_drops_init();
}

}  // namespace
