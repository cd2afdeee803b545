// Import objects reading five values of one device (extensions.building_controller):
// against another controller, one ReadPropertyMultiple per polling cycle
// carries all five (counted in the tshark capture, no Read-Property among
// them); against a device that rejects ReadPropertyMultiple (a small peer in
// Python), the reads fall back to Read-Property and stay there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bacnet_client.h"
#include "klxctl.h"
#include "support/eventually.h"
#include "support/wireshark.h"
#include "two_controllers.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

// Instance numbers of the local and remote controllers; the Python peer in the second test is
// given the remote number too.
constexpr std::uint32_t kLocalDevice = 2201;
constexpr std::uint32_t kRemoteDevice = 2202;
constexpr std::uint16_t kCommandPort = 41716;
constexpr unsigned kImports = 5;
// Polling period of each import, also used to estimate how many cycles a time window spans.
constexpr unsigned kPollMs = 500;

// Import n (1..5) reads "Valore n" of any device into the real at value_at(n).
constexpr unsigned block(unsigned n) { return 3000 + 400 * n; }
// For example, import 1 occupies the block at 3400 and writes its value at 3500; import 5 occupies
// 5400 and writes at 5500.
constexpr unsigned value_at(unsigned n) { return block(n) + 100; }

std::string local_program()
{
    std::string p;
    for (unsigned n = 1; n <= kImports; ++n) {
        auto d = [&](unsigned offset) { return "D[" + std::to_string(block(n) + offset) + "]"; };
        // The object names sit 40 apart from 1040 up. The same addresses are used for the remote
        // analog values' names, each in its own controller.
        const std::string name = "D[" + std::to_string(1000 + 40 * n) + "]";
        p += "        .string " + name + " \"Import " + std::to_string(n) + "\"\n";
        p += "        .string " + d(200) + " \"Valore " + std::to_string(n) + "\"\n";
        // The ticket parameter points at d(0), whose u32 holds value_at(n). That address is where
        // importing() later reads the real.
        p += "        .set u32 " + d(0) + " " + std::to_string(value_at(n)) + "\n";
        // Both device-range bounds are -1, matching "any device" in the comment on block().
        p += "        .set s32 " + d(4) + " -1\n        .set s32 " + d(8) + " -1\n";
        // The polling time is 500 ms, the time-out 1000 ms and the repeat count after a time-out
        // 3.
        p += "        .set u32 " + d(12) + " " + std::to_string(kPollMs) + "\n        .set u32 " + d(16) +
             " 1000\n        .set u32 " + d(20) + " 3\n";
        p += "        .set bool " + d(24) + " false\n        .set bool " + d(26) + " true\n";
        // Parameter addresses d(25), d(27) and d(28) get no .set line. d(28) is the error flag
        // that importing() checks for 0.
        p += "        .create IMP_EXP " + d(32) + " name=" + name + " instance=" + std::to_string(n) +
             " pTicketToBeAccessed=" + d(0) + " pForeignObjectName=" + d(200) + " pForeignDeviceIDMin=" + d(4) +
             " pForeignDeviceIDMax=" + d(8) + " pAccessPollingTimeMs=" + d(12) + " pAccessTimeoutMs=" + d(16) +
             " pRepeatTimesAfterAccessTimeout=" + d(20) + " pReadOrWriteAccess=" + d(24) +
             " pWriteAccessPriority=" + d(25) + " pEnableImportExport=" + d(26) + " pSetWriteValue=" + d(27) +
             " pOUTError=" + d(28) + "\n";
    }
    return p + "        PROGRAM\n        END_PROGRAM\n";
}

std::string remote_program()
{
    std::string p;
    for (unsigned n = 1; n <= kImports; ++n)
        p += av_block(4000 + 500 * n, 1000 + 40 * n, n, "Valore " + std::to_string(n), 20.0f + n);
    return p + "        PROGRAM\n        END_PROGRAM\n";
}

class ImportMany : public TwoControllers {
protected:
    void SetUp() override
    {
        TwoControllers::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Only the local controller is configured here, with the building-controller extension on.
        // Each test chooses its own remote side.
        configure(local_dir_, 0, kLocalDevice, local_program(), kCommandPort, R"({"building_controller": true})");
    }

    bool start_local()
    {
        // On a failed start, the command port is not connected.
        if (!start(local_dir_, 0))
            return false;
        bool opened = false;
        // The connection is made from namespace 0, where the local controller listens on its
        // command port.
        net_->run_in(0, [&] { opened = klx_.connect("127.0.0.1", kCommandPort) == 0; });
        EXPECT_TRUE(opened) << klx_.error();
        return opened;
    }

    // Every import holds the value given for it, without an error.
    bool importing(const std::vector<float>& expected)
    {
        // Any failed memory read gives false rather than an error, so eventually() simply keeps
        // polling.
        for (unsigned n = 1; n <= kImports; ++n) {
            std::vector<std::uint8_t> bytes;
            float v = 0.0f;
            if (klx_.read_memory(value_at(n), 4, &bytes) != 0 || bytes.size() != 4)
                return false;
            std::memcpy(&v, bytes.data(), sizeof v);
            // The error byte is read into the same vector at block(n) + 28. Any nonzero value
            // there means the import reports an error.
            if (v != expected[n - 1] || klx_.read_memory(block(n) + 28, 1, &bytes) != 0 || bytes.at(0) != 0)
                return false;
        }
        return true;
    }

    void TearDown() override
    {
        klx_.close();
        TwoControllers::TearDown();
    }

    TempDir local_dir_, remote_dir_;
    KlxClient klx_;
};

std::size_t count_lines(const std::string& text, const std::string& line)
{
    std::size_t n = 0;
    std::istringstream in(text);
    // Counts only whole lines equal to `line`; a line that merely contains it does not count.
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

TEST_F(ImportMany, FiveValuesOfOneDeviceComeInOneReadPropertyMultiplePerCycle)
{
    configure(remote_dir_, 1, kRemoteDevice, remote_program(), kCommandPort);
    ASSERT_NE(start(remote_dir_, 1), nullptr);
    ASSERT_TRUE(start_local());
    ASSERT_TRUE(eventually([&] { return importing({21, 22, 23, 24, 25}); }, 20s)) << procs_.back().output();

    // A window of several cycles in which the imports follow remote changes.
    BacnetClient client;
    bool opened = false;
    net_->run_in(1, [&] { opened = client.open(net_->address(1), 47808); });
    ASSERT_TRUE(opened);
    const auto from = std::chrono::system_clock::now();
    std::vector<float> expected{21, 22, 23, 24, 25};
    // Each write changes only analog value 5. Every step must then show all five imports current,
    // which holds the capture window open over several polling cycles.
    for (const float v : {30.0f, 31.0f, 32.0f, 33.0f, 34.0f, 35.0f}) {
        BacBytes value;
        ASSERT_TRUE(bacnet_parse_value("r:" + std::to_string(v), &value));
        ASSERT_EQ(client.write_property(OBJECT_ANALOG_VALUE, 5, PROP_PRESENT_VALUE, value).kind, BacReply::SimpleAck);
        expected[4] = v;
        ASSERT_TRUE(eventually([&] { return importing(expected); }, 10s)) << v;
    }
    const auto to = std::chrono::system_clock::now();
    // Without a capture there is nothing to count, so the test is skipped after its value checks
    // instead of failing.
    if (!capturing_)
        GTEST_SKIP() << "tshark not installed: the requests are not counted";
    capture_.stop();
    const auto report = capture_.check();
    ASSERT_TRUE(report.available);
    EXPECT_TRUE(report.ok) << report.problems;

    // The local controller's confirmed requests: time, service, property references.
    const auto fields = klx::test::wireshark_tshark(
        {"-n", "-r", capture_file().string(), "-Y", "ip.src == " + net_->address(0) + " && bacapp.type == 0", "-T",
         "fields", "-e", "frame.time_epoch", "-e", "bacapp.confirmed_service", "-e", "bacapp.property_identifier"});
    ASSERT_TRUE(fields);
    const double start = std::chrono::duration<double>(from.time_since_epoch()).count();
    const double end = std::chrono::duration<double>(to.time_since_epoch()).count();
    unsigned rpm = 0;
    unsigned rp = 0;
    std::istringstream lines(*fields);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cols(line);
        double at = 0;
        int service = -1;
        std::string properties;
        // The property identifiers of one frame arrive as a single comma-separated field.
        cols >> at >> service >> properties;
        // Only frames inside the window between the first write and the last check are counted.
        if (at < start || at > end)
            continue;
        rp += service == SERVICE_CONFIRMED_READ_PROPERTY;
        if (service == SERVICE_CONFIRMED_READ_PROP_MULTIPLE) {
            ++rpm;
            // Five properties give four commas, so every ReadPropertyMultiple must carry all five
            // imports.
            EXPECT_EQ(std::count(properties.begin(), properties.end(), ',') + 1, 5) << line;
        }
    }
    EXPECT_EQ(rp, 0u) << *fields;
    // For example, a 6 s window at 500 ms gives 12 cycles. Up to 14 requests are accepted, since
    // the window's ends may cut partial cycles.
    const double cycles = (end - start) * 1000.0 / kPollMs;
    RecordProperty("rpm_requests", static_cast<int>(rpm));
    RecordProperty("polling_cycles", static_cast<int>(cycles));
    EXPECT_GE(rpm, 2u) << *fields;
    EXPECT_LE(rpm, static_cast<unsigned>(cycles) + 2) << "cycles " << cycles << "\n" << *fields;
}

TEST_F(ImportMany, ADeviceRejectingReadPropertyMultipleIsReadPropertyByProperty)
{
    // The peer runs in namespace 1 with the remote device number and the import count. It is
    // started once it prints "ready".
    Process* peer = start_program(1, "/usr/bin/python3",
                                  {std::string(KLX_SOURCE_DIR) + "/tests/integration/rpm_refusing_peer.py",
                                   std::to_string(kRemoteDevice), std::to_string(kImports)},
                                  "ready\n");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(start_local());
    ASSERT_TRUE(eventually([&] { return importing({21, 22, 23, 24, 25}); }, 20s))
        << procs_.back().output() << peer->output();
    // Refused once (one pass may have sent two before the Reject came back);
    // after that, reads by property only, cycle after cycle.
    const std::size_t refused = count_lines(peer->output(), "RPM");
    // Either one or two "RPM" lines are accepted, since one pass may send two requests before the
    // Reject returns.
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 2u);
    // The count of "RP 5" lines at this moment is the baseline; three more must follow within 10
    // s.
    const std::size_t reads = count_lines(peer->output(), "RP 5");
    ASSERT_TRUE(eventually([&] { return count_lines(peer->output(), "RP 5") >= reads + 3; }, 10s)) << peer->output();
    // No "RPM" line may appear after the first refusals, so the imports never retry
    // ReadPropertyMultiple.
    EXPECT_EQ(count_lines(peer->output(), "RPM"), refused) << peer->output();
    EXPECT_TRUE(importing({21, 22, 23, 24, 25}));
}

}  // namespace
