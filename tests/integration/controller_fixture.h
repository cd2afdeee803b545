#pragma once

// A controller on loopback running a control program, with members added to
// "bacnet_conf" (e.g. the opt-in switches), and a BACnet/IP client for it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bacnet_client.h"
#include "services/rp.h"
#include "qilasm.h"
#include "support/process_runner.h"

namespace klxtest {

inline constexpr const char* kBacnetStarted = "Task BACNET Inizializzato\n\r";

// Source of tests/programs/<name>.
inline std::string test_program(const std::string& name)
{
    std::ifstream in(std::string(KLX_SOURCE_DIR) + "/tests/programs/" + name);
    std::stringstream source;
    source << in.rdbuf();
    return source.str();
}

class ControllerProcess : public ::testing::Test {
protected:
    // bacnet_members: JSON members ending with ", " or empty.
    void start(const std::string& bacnet_members, const std::string& program_source)
    {
        using namespace std::chrono_literals;
        launch(bacnet_members, program_source);
        ASSERT_TRUE(proc_.wait_for_output(kBacnetStarted, 20s)) << proc_.output() << proc_.errors();
        ASSERT_TRUE(client_.open("127.0.0.1", port_));
    }

    // Writes the files and starts the process; its BACnet/IP port is port_.
    void launch(const std::string& bacnet_members, const std::string& program_source)
    {
        port_ = free_port();
        dir_.write("configuration.json",
                   R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                       "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                       R"(}}, "bacnet_conf": {)" + bacnet_members +
                       R"("bip_conf": {"iface_name": "lo", "bacnet_port": )" + std::to_string(port_) + "}}}");
        QilProgram image = qilasm_assemble(program_source);
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "program");
        dir_.write("prog.hex", qilasm_imageText(image));
        ASSERT_TRUE(start_controller(proc_, dir_, {"prog.hex"}));
    }
    void TearDown() override
    {
        using namespace std::chrono_literals;
        proc_.send_signal(SIGTERM);
        EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
    }

    // Value of a property as the client prints it, or the reply's text when it is no value.
    std::string read_text(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                          std::uint32_t index = BACNET_ARRAY_ALL)
    {
        const BacReply reply = client_.read_property(type, instance, property, index);
        BacBytes ack = reply.service_data;
        BACNET_READ_PROPERTY_DATA data{};
        if (reply.kind != BacReply::ComplexAck ||
            rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) <= 0)
            return bacnet_reply_text(reply);
        return bacnet_value_text(data.application_data, static_cast<unsigned>(data.application_data_len));
    }

    // Polls until the property reads as expected (values follow writes and the
    // clock on the next pass of the BACnet task).
    ::testing::AssertionResult becomes(BACNET_OBJECT_TYPE type, std::uint32_t instance,
                                       BACNET_PROPERTY_ID property, const std::string& expected)
    {
        std::string last;
        for (int i = 0; i < 50; ++i) {
            last = read_text(type, instance, property);
            if (last == expected)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ::testing::AssertionFailure() << "read " << last << ", expected " << expected;
    }

    TempDir dir_;
    Process proc_;
    BacnetClient client_;
    std::uint16_t port_ = 0;
};

}  // namespace klxtest
