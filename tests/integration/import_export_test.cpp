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

std::string image_of(const std::string& name)
{
    std::ifstream in(std::string(KLX_SOURCE_DIR) + "/tests/programs/" + name);
    std::stringstream source;
    source << in.rdbuf();
    const QilProgram image = qilasm_assemble(source.str());
    return image.ok() ? qilasm_imageText(image) : std::string{};
}

class ImportExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to create network namespaces";
        net_ = std::make_unique<NetnsPair>();
        if (!net_->ok())
            GTEST_SKIP() << "cannot create network namespaces: " << net_->error();
        capturing_ = klx::test::wireshark_available();
        if (capturing_) {
            ASSERT_TRUE(capture_.start(*net_, 0, capture_dir_ / "imp_exp.pcap")) << "tshark did not start";
        }

        const std::string local = image_of("imp_exp_local.qil");
        const std::string remote = image_of("imp_exp_remote.qil");
        ASSERT_FALSE(local.empty());
        ASSERT_FALSE(remote.empty());
        configure(local_dir_, 0, kLocalDevice, local);
        configure(remote_dir_, 1, kRemoteDevice, remote);
        ASSERT_TRUE(start(remote_, remote_dir_, 1)) << remote_.output() << remote_.errors();
        ASSERT_TRUE(start(local_, local_dir_, 0)) << local_.output() << local_.errors();

        bool opened = false;
        net_->run_in(0, [&] { opened = klx_.connect("127.0.0.1", kCommandPort) == 0; });
        ASSERT_TRUE(opened) << klx_.error();
        net_->run_in(1, [&] { opened = client_.open(net_->address(1), 47808); });
        ASSERT_TRUE(opened);
    }

    void TearDown() override
    {
        klx_.close();
        for (Process* p : {&local_, &remote_, &remote_again_}) {
            if (p->pid() > 0 && p->send_signal(SIGTERM)) {
                EXPECT_EQ(p->wait_exit(20s), 0) << p->output();
            }
        }
        if (!capturing_)
            return;
        capture_.stop();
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

    void configure(const TempDir& dir, int side, std::uint32_t instance, const std::string& image)
    {
        dir.write("configuration.json",
                  R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                      "bsp_conf": {"IPPort": )" + std::to_string(kCommandPort) +
                      R"(}}, "bacnet_conf": {"device_instance": )" + std::to_string(instance) +
                      R"(, "bip_conf": {"iface_name": ")" + net_->iface(side) + R"(", "bacnet_port": 47808}}})");
        dir.write("prog.hex", image);
    }

    bool start(Process& proc, const TempDir& dir, int side)
    {
        return net_->start(proc, side, klx714_path(), {"prog.hex"}, dir.path(),
                           {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (dir / "gpio").string()}}) &&
               proc.wait_for_output("Task BACNET Inizializzato\n\r", 20s);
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

    std::unique_ptr<NetnsPair> net_;
    TempDir capture_dir_;
    NetnsCapture capture_;
    bool capturing_ = false;
    TempDir local_dir_, remote_dir_;
    Process local_, remote_, remote_again_;
    KlxClient klx_;
    BacnetClient client_;
};

TEST_F(ImportExport, SharesValuesByNameAndReportsALostPeer)
{
    // Import: found by name, read, and followed when a client writes the remote value.
    ASSERT_TRUE(eventually([&] { return importing(21.0f); }, 20s)) << local_.output();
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
    remote_.send_signal(SIGTERM);
    ASSERT_EQ(remote_.wait_exit(20s), 0);
    EXPECT_TRUE(eventually([&] { return local_flag(kImportError) == true; }, 15s));

    // It comes back (its program starts again from 21.0): the import finds it
    // again, reads it and clears the error.
    ASSERT_TRUE(start(remote_again_, remote_dir_, 1)) << remote_again_.output();
    EXPECT_TRUE(eventually([&] { return importing(21.0f); }, 20s)) << local_.output();
}

}  // namespace
