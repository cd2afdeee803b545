// Two controllers in two network namespaces joined by a veth pair, so that
// their broadcasts reach each other. The local one imports the present value
// of an analog value of the remote one, which it knows only by name (Who-Has,
// I-Have, then Read-Property), and exports a setpoint to another at priority
// 8, relinquished when its program flag goes false. When the remote
// controller stops, the local one reports a communication error to its
// program after the tolerated time-outs, and recovers when it returns. The
// program's variables are read and written through the TCP command port; the
// traffic between the two is captured with tshark and checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bacnet_client.h"
#include "codec/bacapp.h"
#include "services/rp.h"
#include "klxctl.h"
#include "qilasm.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/process_runner.h"
#include "two_controllers.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

constexpr std::uint32_t kLocalDevice = 2001;
constexpr std::uint32_t kRemoteDevice = 2002;
constexpr std::uint16_t kCommandPort = 41714;

// Variables of tests/programs/imp_exp_local.qil.
constexpr std::uint32_t kImportValue = 3100;   // real
constexpr std::uint32_t kImportError = 3028;   // bool
constexpr std::uint32_t kExportSet = 3427;     // bool

std::string source_of(const std::string& name)
{
    std::ifstream in(std::string(KLX_SOURCE_DIR) + "/tests/programs/" + name);
    std::stringstream source;
    source << in.rdbuf();
    return source.str();
}

class ImportExport : public TwoControllers {
protected:
    void SetUp() override
    {
        TwoControllers::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        configure(local_dir_, 0, kLocalDevice, source_of("imp_exp_local.qil"), kCommandPort);
        configure(remote_dir_, 1, kRemoteDevice, source_of("imp_exp_remote.qil"), kCommandPort);
        ASSERT_NE(remote_ = start(remote_dir_, 1), nullptr);
        ASSERT_NE(local_ = start(local_dir_, 0), nullptr);

        bool opened = false;
        net_->run_in(0, [&] { opened = klx_.connect("127.0.0.1", kCommandPort) == 0; });
        ASSERT_TRUE(opened) << klx_.error();
        net_->run_in(1, [&] { opened = client_.open(net_->address(1), 47808); });
        ASSERT_TRUE(opened);
    }

    void TearDown() override
    {
        klx_.close();
        TwoControllers::TearDown();
        if (!capturing_)
            return;
        // Every frame between the two controllers decodes cleanly and the
        // discovery and both accesses were on the wire.
        const auto report = capture_.check();
        if (report.available) {
            EXPECT_TRUE(report.ok) << report.problems;
            // The export looks in its device range, the import in any device.
            for (const char* text : {"who-Has", "i-Have", "readProperty", "writeProperty",
                                     "Object Name: Temperatura remota", "Object Name: Setpoint remoto",
                                     "device Instance Low Limit: (Unsigned) 2000",
                                     "device Instance High Limit: (Unsigned) 2100"})
                EXPECT_NE(report.decode.find(text), std::string::npos) << text << "\n" << report.decode;
        }
    }

    // Program variables of the local controller.
    std::optional<float> local_real(std::uint32_t address)
    {
        std::vector<std::uint8_t> bytes;
        if (klx_.read_memory(address, 4, &bytes) != 0 || bytes.size() != 4)
            return std::nullopt;
        float v = 0.0f;
        std::memcpy(&v, bytes.data(), sizeof v);
        return v;
    }
    std::optional<bool> local_flag(std::uint32_t address)
    {
        std::vector<std::uint8_t> bytes;
        if (klx_.read_memory(address, 1, &bytes) != 0 || bytes.size() != 1)
            return std::nullopt;
        return bytes[0] != 0;
    }
    bool importing(float expected)
    {
        return local_real(kImportValue) == expected && local_flag(kImportError) == false;
    }

    // A property of the remote controller's analog value `instance`: the real, or nullopt for null.
    std::optional<float> remote_real(std::uint32_t instance, BACNET_PROPERTY_ID property,
                                     std::uint32_t index = 0xFFFFFFFFu)
    {
        const BacReply r = client_.read_property(OBJECT_ANALOG_VALUE, instance, property, index);
        BACNET_READ_PROPERTY_DATA data{};
        BacBytes ack = r.service_data;
        BACNET_APPLICATION_DATA_VALUE value{};
        if (r.kind != BacReply::ComplexAck ||
            rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) <= 0 ||
            bacapp_decode_application_data(data.application_data, static_cast<std::uint32_t>(data.application_data_len),
                                           &value) <= 0 ||
            value.tag != BACNET_APPLICATION_TAG_REAL)
            return std::nullopt;
        return value.type.Real;
    }

    TempDir local_dir_, remote_dir_;
    Process* local_ = nullptr;
    Process* remote_ = nullptr;
    KlxClient klx_;
    BacnetClient client_;
};

TEST_F(ImportExport, SharesValuesByNameAndReportsALostPeer)
{
    // Import: found by name, read, and followed when a client writes the remote value.
    ASSERT_TRUE(eventually([&] { return importing(21.0f); }, 20s)) << local_->output();
    BacBytes value;
    ASSERT_TRUE(bacnet_parse_value("r:33.5", &value));
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, value).kind, BacReply::SimpleAck);
    EXPECT_TRUE(eventually([&] { return importing(33.5f); }, 10s));

    // Export: commands the remote setpoint at priority 8, then relinquishes it.
    ASSERT_TRUE(eventually([&] { return remote_real(2, PROP_PRIORITY_ARRAY, 8) == 42.5f; }, 20s));
    EXPECT_TRUE(eventually([&] { return remote_real(2, PROP_PRESENT_VALUE) == 42.5f; }, 5s));
    for (std::uint32_t other : {7u, 9u})
        EXPECT_EQ(remote_real(2, PROP_PRIORITY_ARRAY, other), std::nullopt) << "slot " << other;
    const std::uint8_t off = 0;
    ASSERT_EQ(klx_.write_memory(kExportSet, std::span<const std::uint8_t>(&off, 1)), 0) << klx_.error();
    EXPECT_TRUE(eventually([&] { return remote_real(2, PROP_PRIORITY_ARRAY, 8) == std::nullopt; }, 10s));
    // The object follows its priority array in its next cycle: back to the
    // program's start value, which sits in the base-priority slot.
    EXPECT_TRUE(eventually([&] { return remote_real(2, PROP_PRESENT_VALUE) == 18.0f; }, 5s));

    // The remote controller goes away: after its tolerated time-outs the
    // import reports the error to the program.
    EXPECT_EQ(local_flag(kImportError), false);
    remote_->send_signal(SIGTERM);
    ASSERT_EQ(remote_->wait_exit(20s), 0);
    EXPECT_TRUE(eventually([&] { return local_flag(kImportError) == true; }, 15s));

    // It comes back (its program starts again from 21.0): the import finds it
    // again, reads it and clears the error.
    ASSERT_NE(start(remote_dir_, 1), nullptr);
    EXPECT_TRUE(eventually([&] { return importing(21.0f); }, 20s)) << local_->output();
}

}  // namespace
