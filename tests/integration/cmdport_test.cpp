// The TCP command port of the real controller over loopback, driven by the
// klxctl tool (and by raw sockets for malformed input): identify and program
// control, program/data/retained memory, clock, parameter record, watchdog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "klxctl.h"
#include "qilasm.h"
#include "settings/device_params.h"
#include "support/loopback_config.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;

// A program that runs its scan and leaves a retained value the test can see.
constexpr const char* kProgram = R"(
        PROGRAM
        LD      u8 7
        ST      u8 D[0x10000005]
        END_PROGRAM
)";

// Result of one klxctl run. The status stays -1 when the tool could not be started or reported no
// exit status, and out holds standard output followed by standard error, which is what the
// expected strings in the tests compare against.
struct ToolResult {
    int status = -1;
    std::string out;
};

// Every test gets its own controller in a fresh temporary directory, so files like flash.bin,
// log.txt and the r_tempfile_ ring start empty each time. The controller runs the one-line program
// below and is stopped with SIGTERM at the end, and a clean stop must give exit status 0.
class CmdPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string conf = loopback_configuration(100);
        // The port is read back from the same configuration the controller is given, so klxctl and
        // RawPeer connect to the port the controller actually binds.
        port_ = nlohmann::json::parse(conf)["il_conf"]["bsp_conf"]["IPPort"].get<uint16_t>();
        dir_.write("configuration.json", conf);
        // kProgram stores 7 at D[0x10000005], which is why a retained read from 0x10000000 later
        // shows 07 at offset 5.
        QilProgram program = qilasm_assemble(kProgram);
        ASSERT_TRUE(program.ok()) << qilasm_formatErrors(program, "test");
        dir_.write("prog.hex", qilasm_imageText(program));
        ASSERT_TRUE(start_controller(proc_, dir_, {"prog.hex"}));
        // Tests connect only after both startup lines have appeared; before the bind line, the
        // first klxctl run could find nothing listening.
        ASSERT_TRUE(proc_.wait_for_output("[TCPMAN] bind done")) << proc_.output();
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato")) << proc_.output();
    }
    void TearDown() override
    {
        // pid() > 0 skips a controller that never started in SetUp. exited_ skips one a test has
        // already reaped, since signalling and waiting again would fail the exit-status check.
        if (proc_.pid() > 0 && !exited_) {
            proc_.send_signal(SIGTERM);
            EXPECT_EQ(proc_.wait_exit(), 0) << proc_.output();
        }
    }

    // Runs the real klxctl against the controller.
    ToolResult klxctl(const std::vector<std::string>& args)
    {
        // --port comes first and the test's own arguments follow. The tool runs in dir_, so
        // relative names like image.bin or rec.bin are read and written in the test's directory.
        std::vector<std::string> all = {"--port", std::to_string(port_)};
        all.insert(all.end(), args.begin(), args.end());
        Process tool;
        ToolResult r;
        if (!tool.start(std::string(KLX_BINARY_DIR) + "/klxctl", all, dir_.path()))
            return r;
        r.status = tool.wait_exit().value_or(-1);
        r.out = tool.output() + tool.errors();
        return r;
    }

    // For tests that inspect files the controller writes only on shutdown. It sets exited_ so
    // TearDown does not stop the process a second time.
    void stop_controller()
    {
        proc_.send_signal(SIGTERM);
        EXPECT_EQ(proc_.wait_exit(), 0) << proc_.output();
        exited_ = true;
    }

    TempDir dir_;
    Process proc_;
    uint16_t port_ = 0;
    // Set once the process has been waited for.
    bool exited_ = false;
};

// A raw TCP peer for input the tool would never send.
class RawPeer {
public:
    // ok_ is true only when both the socket and the connect succeeded. Tests must check ok()
    // before sending.
    explicit RawPeer(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Each send its own segment.
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawPeer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    // Succeeds only if the whole buffer went out in one call. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would kill the test
    // process.
    bool send_bytes(const uint8_t* p, size_t n) { return send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
    // Everything that arrives until the line stays quiet for `quiet_ms`
    // (after one whole frame, only a short look for anything extra).
    std::vector<uint8_t> receive(int quiet_ms = 1000)
    {
        std::vector<uint8_t> got;
        std::array<uint8_t, 4096> buf{};
        // At most 100 reads. Before a whole frame has arrived, each wait lasts quiet_ms; after
        // that, only 20 ms. A single-frame reply therefore returns about 20 ms after it lands, not
        // a full second. A closed connection or a read error (n <= 0) ends the loop with what was
        // gathered.
        for (int i = 0; i < 100; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, got.size() >= KLX_FRAME_SIZE ? 20 : quiet_ms) != 1)
                break;
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return got;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(CmdPortTest, IdentifyReportsTheStopAndRunResumes)
{
    ToolResult id = klxctl({"identify"});
    EXPECT_EQ(id.status, 0) << id.out;
    // The last of the six identify values is 1 while the program runs. The loop below waits for it
    // to become 0.
    EXPECT_EQ(id.out, "193,160,1,1,0,1\nprogram: running\n");

    ASSERT_EQ(klxctl({"stop"}).status, 0);
    // The engine acknowledges on its next cycle.
    KlxClient c;
    ASSERT_EQ(c.connect("127.0.0.1", port_), 0) << c.error();
    bool acknowledged = false;
    std::array<uint8_t, 6> identity{};
    // Up to 200 identifies 5 ms apart, roughly one second, for the engine's next cycle to take the
    // stop.
    for (int i = 0; i < 200 && !acknowledged; ++i) {
        ASSERT_EQ(c.identify(&identity), 0) << c.error();
        acknowledged = identity[5] == 0;
        if (!acknowledged)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(acknowledged);
    c.close();
    EXPECT_EQ(klxctl({"run"}).status, 0);
    EXPECT_EQ(klxctl({"identify"}).status, 0);
}

TEST_F(CmdPortTest, ProgramMemoryRoundTripIsSavedToFlash)
{
    std::string image(1500, '\0');
    // i * 7 truncated to a byte gives a non-zero pattern that repeats every 256 bytes, so a
    // shifted or partial copy would not compare equal.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7);
    dir_.write("image.bin", image);
    ToolResult w = klxctl({"prog-write", "image.bin", "0x10000"});
    ASSERT_EQ(w.status, 0) << w.out;
    ToolResult r = klxctl({"prog-read", "0x10000", "1500", "back.bin"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir_.read("back.bin"), image);
    const std::string flash = dir_.read("flash.bin");
    // The flash image is 2097152 bytes (2 MiB), and the written bytes must sit at the same offset
    // 0x10000 in it.
    ASSERT_EQ(flash.size(), 2097152u);
    EXPECT_EQ(flash.substr(0x10000, image.size()), image);

    // Past the end of program memory: refused, nothing saved.
    ToolResult bad = klxctl({"prog-write", "image.bin", "2097152"});
    // The start address 2097152 equals the flash size, so even the first byte lies past the end.
    EXPECT_EQ(bad.status, 1) << bad.out;
}

TEST_F(CmdPortTest, TypedMemoryValuesAndARestartThatNeedsYes)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;   // standard output and error
    };
    // Values are little-endian. For example, s16 -2 and 300 are stored as fe ff 2c 01, so u16
    // reads 65534, and u32 reads 0x012CFFFE = 19726334. Three reals take 12 bytes, and 2000 and
    // 3000 are printed as 0x7d0 and 0xbb8. Usage errors give status 3 and a hint line; 70000 does
    // not fit in 65535.
    const Case cases[] = {
        {{"--type", "real", "mem-write", "2000", "21.5", "-3.25", "0.1"}, 0, "12 bytes written at 0x000007d0\n"},
        {{"--type", "real", "mem-read", "2000", "3"}, 0, "000007d0  21.5 -3.25 0.1\n"},
        {{"--type", "s16", "mem-write", "3000", "-2", "300"}, 0, "4 bytes written at 0x00000bb8\n"},
        {{"--type", "s16", "mem-read", "3000", "2"}, 0, "00000bb8  -2 300\n"},
        {{"--type", "u16", "mem-read", "3000", "2"}, 0, "00000bb8  65534 300\n"},
        {{"--type", "u32", "mem-read", "3000", "1"}, 0, "00000bb8  19726334\n"},
        {{"--type", "s32", "mem-read", "3000", "1"}, 0, "00000bb8  19726334\n"},
        {{"--type", "u8", "mem-read", "3000", "3"}, 0, "00000bb8  fe ff 2c\n"},
        {{"--type", "u16", "mem-write", "3000", "70000"}, 3, "klxctl: bad u16 value '70000'\nTry 'klxctl --help'.\n"},
        {{"--type", "u64", "mem-read", "3000", "1"}, 3,
         "klxctl: unknown type 'u64' (u8, u16, u32, s16, s32, real)\nTry 'klxctl --help'.\n"},
        {{"restart"}, 3, "klxctl: restart clears the retained memory; add --yes to go ahead\nTry 'klxctl --help'.\n"},
        {{"frobnicate"}, 3, "klxctl: unknown command 'frobnicate'\nTry 'klxctl --help'.\n"},
    };
    for (const Case& c : cases) {
        const ToolResult r = klxctl(c.args);
        std::string line;
        // The joined arguments only label a failing case in the message.
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out, c.out) << line;
    }
    // Help and version need no controller.
    Process help;
    // The tool is started directly because klxctl() would prepend the fixture's port. Port 1 has
    // no controller, so this succeeds only if --help never connects. rfind(..., 0) == 0 tests for
    // a prefix.
    ASSERT_TRUE(help.start(std::string(KLX_BINARY_DIR) + "/klxctl", {"--port", "1", "--help"}, dir_.path()));
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_EQ(help.output().rfind("Usage: klxctl", 0), 0u) << help.output();
    EXPECT_EQ(klxctl({"--version"}).out.rfind("klxctl 1.", 0), 0u);
}

TEST_F(CmdPortTest, DataAndRetainedMemoryWritesReachTheFiles)
{
    ASSERT_EQ(klxctl({"mem-write", "1000", "0102030405"}).status, 0);
    ToolResult ram = klxctl({"mem-read", "1000", "5"});
    // 1000 is 0x3e8 both in the tool's output and in the controller's write log line.
    EXPECT_EQ(ram.out, "000003e8  01 02 03 04 05\n");
    EXPECT_TRUE(proc_.wait_for_output("Write offset=000003E8 size=5\n")) << proc_.output();

    ASSERT_EQ(klxctl({"mem-write", "0x10000014", "cafe"}).status, 0);
    ToolResult ret = klxctl({"mem-read", "0x10000000", "22"});
    // 0x10000014 is offset 20 of the retained area. The 07 at offset 5 was left by the program's
    // scan.
    EXPECT_EQ(ret.out, "10000000  00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00\n10000010  00 00 00 00 ca fe\n");

    // Outside the areas: refused.
    EXPECT_EQ(klxctl({"mem-read", "2047990", "20"}).status, 1);
    // 0x100F9FFF is offset 1023999, the last byte of the 1024000-byte retained area, so a two-byte
    // write runs one byte past its end.
    EXPECT_EQ(klxctl({"mem-write", "0x100F9FFF", "0102"}).status, 1);

    stop_controller();
    bool found = false;
    // Any one of the four ring files is enough: it must hold the whole 1024000-byte area with ca
    // fe at offset 20.
    for (int i = 0; i < 4; ++i) {
        const std::string name = "r_tempfile_" + std::to_string(i);
        if (dir_.exists(name)) {
            const std::string image = dir_.read(name);
            found |= image.size() == 1024000 && image.substr(20, 2) == "\xca\xfe";
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(CmdPortTest, RetainedWriteThatCannotBeSavedIsRefusedAndReported)
{
    // No file of the ring can be replaced: a directory stands in each one's way.
    for (int i = 0; i < 4; ++i) {
        const std::filesystem::path name = dir_ / ("r_tempfile_" + std::to_string(i));
        // The file is removed first so that create_directory can take its name.
        std::filesystem::remove(name);
        std::filesystem::create_directory(name);
    }
    const ToolResult refused = klxctl({"mem-write", "0x10000014", "cafe"});
    // Only a non-zero status is required, and the read below shows the value was not kept.
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_TRUE(proc_.wait_for_output("ERROR: cannot save r_tempfile_")) << proc_.output();
    // Memory as before: the tool was told the value is not kept.
    EXPECT_EQ(klxctl({"mem-read", "0x10000014", "2"}).out, "10000014  00 00\n");
    // RAM writes do not depend on the files.
    EXPECT_EQ(klxctl({"mem-write", "1000", "01"}).status, 0);

    // The store works again: the next write is saved and answered.
    for (int i = 0; i < 4; ++i)
        std::filesystem::remove(dir_ / ("r_tempfile_" + std::to_string(i)));
    EXPECT_EQ(klxctl({"mem-write", "0x10000014", "cafe"}).status, 0);
    EXPECT_TRUE(proc_.wait_for_output("saved again")) << proc_.output();
    stop_controller();
    // The failure is kept in log.txt and not only on the console.
    EXPECT_NE(dir_.read("log.txt").find("ERROR: cannot save r_tempfile_"), std::string::npos);
}

TEST_F(CmdPortTest, ClockSetAndReadWithSundayAsSeven)
{
    // The date set is a Sunday, so the weekday field at the end of clock-get must read 7.
    ASSERT_EQ(klxctl({"clock-set", "2026-12-13", "10:30:00"}).status, 0);
    ToolResult t = klxctl({"clock-get"});
    ASSERT_EQ(t.status, 0);
    // Only up to the minutes is compared, since the seconds may have moved on by the time
    // clock-get runs.
    EXPECT_EQ(t.out.substr(0, 17), "2026-12-13 10:30:") << t.out;
    EXPECT_EQ(t.out.substr(t.out.size() - 3), " 7\n") << t.out;
}

TEST_F(CmdPortTest, ParameterRecordReadAndWrite)
{
    ASSERT_EQ(klxctl({"params-read", "rec.bin"}).status, 0);
    const std::string rec = dir_.read("rec.bin");
    // The record is round-tripped through the same decode and encode the controller's layout uses,
    // so only instance_number changes between read and write.
    ASSERT_EQ(rec.size(), GEN_DEFS_SIZE);
    _GEN_DEFS d{};
    dGenDefsDecode(reinterpret_cast<const uint8_t*>(rec.data()), &d);
    EXPECT_EQ(d.norflash_valid_code, BAC_VALIDITY);
    d.instance_number = 4321;
    std::array<uint8_t, GEN_DEFS_SIZE> changed{};
    dGenDefsEncode(&d, changed.data());
    dir_.write("new.bin", std::string(changed.begin(), changed.end()));
    ASSERT_EQ(klxctl({"params-write", "new.bin"}).status, 0);
    ToolResult shown = klxctl({"params-read"});
    EXPECT_NE(shown.out.find("instance=4321 "), std::string::npos) << shown.out;
    // A parameter write must also update configuration.json, not only the running values.
    EXPECT_NE(dir_.read("configuration.json").find("4321"), std::string::npos);
}

// A stop nobody asked for ended with status 0, and the service's
// Restart=on-failure left the controller down: status 2 now.
TEST_F(CmdPortTest, WatchdogNotFedStopsTheProcessInOrderWithStatus2)
{
    ASSERT_EQ(klxctl({"watchdog", "1"}).status, 0);
    // Up to 10 s for the watchdog to fire. exited_ then keeps TearDown from sending SIGTERM to a
    // reaped process.
    EXPECT_EQ(proc_.wait_exit(10s), 2) << proc_.output();
    exited_ = true;
    EXPECT_NE(proc_.output().find("ERROR: watchdog not fed in time, stopping (exit status 2)"), std::string::npos)
        << proc_.output();
    EXPECT_NE(proc_.output().find("Got term signal"), std::string::npos);
    // |3| is how the error level appears in log.txt lines.
    EXPECT_NE(dir_.read("log.txt").find("|3|ERROR: watchdog not fed in time"), std::string::npos);
}

TEST_F(CmdPortTest, UnknownCommandIsEchoedAndPrinted)
{
    ToolResult r = klxctl({"raw", "99", "12", "0x01020304"});
    EXPECT_EQ(r.status, 0);
    // The reply echoes the request fields unchanged: 0x01020304 is 16909060, and status 0 means
    // the frame was answered, even though the controller logs the command as unhandled.
    EXPECT_EQ(r.out, "command=99 status=0 size=12 address=16909060\n");
    EXPECT_TRUE(proc_.wait_for_output("Unhandled command")) << proc_.output();
    EXPECT_EQ(klxctl({"raw", "16"}).status, 1);
}

// Every command code without side effects on the run comes back as exactly one frame.
TEST_F(CmdPortTest, EveryReplyIsOneWholeFrame)
{
    RawPeer peer(port_);
    ASSERT_TRUE(peer.ok());
    for (int code = 0; code < 256; ++code) {
        // Clock set, program control and watchdog would change the clock, the run state or the
        // process lifetime, so they are not sent.
        if (code == KLX_CLOCK_SET || code == KLX_PROG_CONTROL || code == KLX_WATCHDOG)
            continue;
        const KlxFrame f = klxctl_frame(static_cast<uint8_t>(code), 0, 0);
        ASSERT_TRUE(peer.send_bytes(f.bytes.data(), f.bytes.size()));
        const std::vector<uint8_t> reply = peer.receive();
        ASSERT_EQ(reply.size(), static_cast<size_t>(KLX_FRAME_SIZE)) << "command " << code;
        EXPECT_EQ(reply[0], code);
    }
}

// A write whose data carries what looks like a frame header: a retained
// write of "EVIL" at 0x10000200, placed where a segment boundary falls.
KlxFrame write_hiding_a_frame(uint32_t address, size_t hidden_at)
{
    // The filler 0xEE and the hidden frame's header plus its four bytes are copied so that the
    // hidden header begins at byte hidden_at of the outer frame. That requires hidden_at >=
    // KLX_HEADER_SIZE. With 100, it begins exactly at a segment cut in the split test.
    std::vector<uint8_t> data(KLX_DATA_SIZE, 0xEE);
    const KlxFrame evil = klxctl_frame(KLX_MEM_WRITE, 4, 0x10000200, std::vector<uint8_t>{'E', 'V', 'I', 'L'});
    std::copy_n(evil.bytes.begin(), KLX_HEADER_SIZE + 4, data.begin() + static_cast<long>(hidden_at - KLX_HEADER_SIZE));
    return klxctl_frame(KLX_MEM_WRITE, KLX_DATA_SIZE, address, data);
}

// TCP may cut a frame anywhere: the pieces make one command, and nothing
// inside its data runs as a command of its own.
TEST_F(CmdPortTest, FrameSplitOverSegmentsIsOneCommand)
{
    const KlxFrame w = write_hiding_a_frame(4000, 100);
    RawPeer peer(port_);
    ASSERT_TRUE(peer.ok());
    size_t from = 0;
    // The segments are [0,1), [1,8), [8,100) and [100,end), each sent 100 ms apart so they arrive
    // separately. The last one starts with the hidden header.
    for (const size_t to : {size_t{1}, size_t{8}, size_t{100}, w.bytes.size()}) {
        ASSERT_TRUE(peer.send_bytes(w.bytes.data() + from, to - from));
        from = to;
        std::this_thread::sleep_for(100ms);
    }
    const std::vector<uint8_t> reply = peer.receive();
    ASSERT_EQ(reply.size(), static_cast<size_t>(KLX_FRAME_SIZE));
    EXPECT_EQ(reply[0], KLX_MEM_WRITE);
    EXPECT_EQ(reply[1], 0) << "the whole write is accepted";
    // No retained write happened: the EVIL bytes stayed inside the RAM data.
    EXPECT_EQ(klxctl({"mem-read", "0x10000200", "4"}).out, "10000200  00 00 00 00\n");
    EXPECT_EQ(klxctl({"mem-read", "4090", "4"}).out, "00000ffa  ee ee 24 00\n");
    // One logged write of all 1024 bytes at 4000 (0xFA0), and none at 0x10000200.
    EXPECT_TRUE(proc_.wait_for_output("Write offset=00000FA0 size=1024\n")) << proc_.output();
    EXPECT_EQ(proc_.output().find("Write offset=10000200"), std::string::npos) << proc_.output();
}

// Two frames in one segment are two commands, answered in order.
TEST_F(CmdPortTest, TwoFramesInOneSegmentAreTwoCommands)
{
    // hidden_at 8 puts the hidden header at the start of the write's data, inside the first 12
    // bytes the read asks back.
    const KlxFrame write = write_hiding_a_frame(5000, 8);
    const KlxFrame read = klxctl_frame(KLX_MEM_READ, 12, 5000);
    std::vector<uint8_t> both(write.bytes.begin(), write.bytes.end());
    both.insert(both.end(), read.bytes.begin(), read.bytes.end());
    RawPeer peer(port_);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send_bytes(both.data(), both.size()));
    std::vector<uint8_t> replies;
    // The two replies may arrive over several receive calls, so up to five are gathered.
    for (int i = 0; i < 5 && replies.size() < both.size(); ++i) {
        const std::vector<uint8_t> more = peer.receive();
        replies.insert(replies.end(), more.begin(), more.end());
    }
    ASSERT_EQ(replies.size(), 2u * KLX_FRAME_SIZE);
    EXPECT_EQ(replies[0], KLX_MEM_WRITE);
    EXPECT_EQ(replies[1], 0);
    EXPECT_EQ(replies[KLX_FRAME_SIZE], KLX_MEM_READ);
    EXPECT_EQ(replies[KLX_FRAME_SIZE + 1], 0);
    // The read sees the write's data, the hidden header bytes included.
    EXPECT_TRUE(std::equal(write.data(), write.data() + 12, replies.begin() + KLX_FRAME_SIZE + KLX_HEADER_SIZE));
    EXPECT_EQ(klxctl({"mem-read", "0x10000200", "4"}).out, "10000200  00 00 00 00\n");
}

TEST_F(CmdPortTest, MalformedInputLeavesThePortServing)
{
    {
        RawPeer peer(port_);
        ASSERT_TRUE(peer.ok());
        std::vector<uint8_t> reply;
        // Oversized size and top-of-space address.
        for (const auto& [cmd, size, address] : std::vector<std::tuple<uint8_t, uint16_t, uint32_t>>{
                 {36, 0xFFFF, 0}, {32, 0xFFFF, 0}, {36, 16, 0xFFFFFFF8}, {1, 0xFFFF, 0}, {2, 8, 0xFFFFFFFF}}) {
            const KlxFrame f = klxctl_frame(cmd, size, address);
            ASSERT_TRUE(peer.send_bytes(f.bytes.data(), f.bytes.size()));
            reply = peer.receive();
            ASSERT_EQ(reply.size(), static_cast<size_t>(KLX_FRAME_SIZE));
            EXPECT_EQ(reply[1], 0x10) << int(cmd);
        }
    }

    // Peers that connect and leave, some mid-frame, some right away.
    for (int i = 0; i < 50; ++i) {
        RawPeer peer(port_);
        ASSERT_TRUE(peer.ok()) << i;
        // Odd peers leave after 20 bytes of a frame. Even ones close at once when the destructor
        // runs.
        if (i % 2) {
            const KlxFrame f = klxctl_frame(KLX_MEM_READ, 1024, 0);
            peer.send_bytes(f.bytes.data(), 20);
        }
    }
    // The port still serves, and the program is still running.
    EXPECT_EQ(klxctl({"identify"}).out, "193,160,1,1,0,1\nprogram: running\n");
}

}  // namespace
