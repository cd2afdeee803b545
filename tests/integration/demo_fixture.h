#pragma once

// The demo as `make run` starts it (examples/demo/demo.qil assembled by the
// built qilasm, examples/demo/configuration.json moved to free ports), and
// helpers to read the answers of its objects.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "bacnet_client.h"
#include "codec/bacapp.h"
#include "services/rp.h"
#include "support/process_runner.h"

namespace klxtest {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the one occurrence of `from`; false when it is not there exactly once.
inline bool replace_once(std::string& text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        return false;
    text.replace(at, from.size(), to);
    return true;
}

// The encoded value of a Read-Property answer; empty for an error or no answer.
inline BacBytes application_data_of(const BacReply& reply)
{
    BACNET_READ_PROPERTY_DATA ack{};
    if (reply.kind != BacReply::ComplexAck ||
        rp_ack_decode_service_request(reply.service_data.data(),
                                      static_cast<unsigned>(reply.service_data.size()), &ack) <= 0)
        return {};
    return BacBytes(ack.application_data, ack.application_data + ack.application_data_len);
}

// Every value of a Read-Property answer; empty for an error or no answer.
inline std::vector<BACNET_APPLICATION_DATA_VALUE> values_of(const BacReply& reply)
{
    std::vector<BACNET_APPLICATION_DATA_VALUE> out;
    const BacBytes data = application_data_of(reply);
    for (std::size_t offset = 0; offset < data.size();) {
        BACNET_APPLICATION_DATA_VALUE v{};
        const int n = bacapp_decode_application_data(data.data() + offset,
                                                     static_cast<std::uint32_t>(data.size() - offset), &v);
        if (n <= 0)
            break;
        out.push_back(v);
        offset += static_cast<std::size_t>(n);
    }
    return out;
}

// The demo started as `make run` starts it, on free ports.
class Demo : public ::testing::Test {
protected:
    void SetUp() override
    {
        launch();
        wait_started();
    }
    void TearDown() override
    {
        if (!runs_.empty() && proc().pid() > 0 && proc().send_signal(SIGTERM)) {
            EXPECT_EQ(proc().wait_exit(20s), 0) << proc().output();
        }
    }

    // The controller of the current run.
    Process& proc() { return runs_.back(); }

    // A test's change to the demo's configuration, before the first start.
    virtual void edit_configuration(std::string& /*conf*/) {}

    // Writes the files and starts the controller, without waiting for it.
    void launch()
    {
        std::string conf = read_file(source_ + "configuration.json");
        port_ = free_port();
        tcp_port_ = free_port();
        ASSERT_TRUE(replace_once(conf, "\"bacnet_port\": 47808", "\"bacnet_port\": " + std::to_string(port_)));
        ASSERT_TRUE(replace_once(conf, "\"IPPort\": 10001", "\"IPPort\": " + std::to_string(tcp_port_)));
        edit_configuration(conf);
        dir_.write("configuration.json", conf);
        dir_.write("trendlogs.json", read_file(source_ + "trendlogs.json"));
        dir_.write("log/.keep", "");

        Process qilasm;
        ASSERT_TRUE(qilasm.start(std::string(KLX_BINARY_DIR) + "/qilasm",
                                 {"-o", (dir_ / "demo.hex").string(), source_ + "demo.qil"}, dir_.path()));
        ASSERT_EQ(qilasm.wait_exit(30s), 0) << qilasm.output() << qilasm.errors();
        ASSERT_TRUE(start_controller(runs_.emplace_back(), dir_, {"demo.hex"}));
    }
    // Waits for the objects and opens the client.
    void wait_started()
    {
        ASSERT_TRUE(proc().wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc().output() << proc().errors();
        ASSERT_TRUE(client_.open("127.0.0.1", port_));
    }
    // Stops the controller in order and starts it again in the same directory.
    void restart_process()
    {
        proc().send_signal(SIGTERM);
        ASSERT_EQ(proc().wait_exit(20s), 0) << proc().output();
        ASSERT_TRUE(start_controller(runs_.emplace_back(), dir_, {"demo.hex"}));
        ASSERT_TRUE(proc().wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc().output() << proc().errors();
    }

    // The encoded present value once it equals `expected` (an object takes a
    // written value on its next pass), or the last one read after 5 s.
    BacBytes present_value_when(BACNET_OBJECT_TYPE type, std::uint32_t instance, const BacBytes& expected)
    {
        return property_when(type, instance, PROP_PRESENT_VALUE, expected);
    }
    BacBytes property_when(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                           const BacBytes& expected)
    {
        BacBytes read;
        for (int i = 0; i < 100 && read != expected; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(50ms);
            read = application_data_of(client_.read_property(type, instance, property));
        }
        return read;
    }

    const std::string source_ = std::string(KLX_SOURCE_DIR) + "/examples/demo/";
    TempDir dir_;
    std::list<Process> runs_;   // one per start of the controller
    std::uint16_t port_ = 0;
    std::uint16_t tcp_port_ = 0;
    BacnetClient client_;
};

}  // namespace klxtest
