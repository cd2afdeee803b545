#pragma once

// Two controllers (or a controller and a test peer) in two network namespaces
// joined by a veth pair, so that their broadcasts reach each other. Side 0's
// traffic is captured with tshark when it is installed. Each controller gets
// a generated configuration and a program assembled from source.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "qilasm.h"
#include "support/netns.h"
#include "support/process_runner.h"

namespace klxtest {

// An analog value block of a test program at D[base..]: its present value
// (start value `value`) at base, units at +4, the relinquish default at +44,
// the 16 priority slots from +300; its name is the text at D[name].
inline std::string av_block(unsigned base, unsigned name, unsigned instance, const std::string& text,
                            float value = 18.0f)
{
    auto d = [&](unsigned offset) { return "D[" + std::to_string(base + offset) + "]"; };
    std::string p = "        .string D[" + std::to_string(name) + "] \"" + text + "\"\n";
    p += "        .set real " + d(0) + " " + std::to_string(value) + "\n        .set u16 " + d(4) +
         " 62\n        .set real " + d(44) + " " + std::to_string(value) + "\n";
    p += "        .create AV " + d(400) + " name=D[" + std::to_string(name) + "] instance=" + std::to_string(instance) +
         " pPresentValue=" + d(0) + " pUnit=" + d(4) + " pOutOfService=" + d(21) + " pInAlarm=" + d(22) +
         " pFault=" + d(23) + " pOverridden=" + d(24) + " pFirstStart=" + d(25) + " pBasePriority=" + d(26) +
         " pRelinquishDefault=" + d(44) + " pDescription=" + d(100);
    for (int i = 0; i < 16; ++i)
        p += " pPriorityArray[" + std::to_string(i) + "]=" + d(300 + 4 * i);
    return p + "\n";
}

class TwoControllers : public ::testing::Test {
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
            ASSERT_TRUE(capture_.start(*net_, 0, capture_file())) << "tshark did not start";
        }
    }

    void TearDown() override
    {
        for (Process& p : procs_)
            if (p.pid() > 0 && p.send_signal(SIGTERM)) {
                EXPECT_EQ(p.wait_exit(20s), 0) << p.output();
            }
        if (capturing_)
            capture_.stop();
    }

    // configuration.json (command port `command_port`, BACnet/IP on the side's
    // interface, `extensions` the text of bacnet_conf.extensions or empty) and
    // prog.hex assembled from `source`.
    void configure(const TempDir& dir, int side, std::uint32_t instance, const std::string& source,
                   std::uint16_t command_port, const std::string& extensions = "")
    {
        const QilProgram image = qilasm_assemble(source);
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "two controllers");
        dir.write("configuration.json",
                  R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                      "bsp_conf": {"IPPort": )" + std::to_string(command_port) +
                      R"(}}, "bacnet_conf": {"device_instance": )" + std::to_string(instance) +
                      R"(, "bip_conf": {"iface_name": ")" + net_->iface(side) + R"(", "bacnet_port": 47808})" +
                      (extensions.empty() ? "" : R"(, "extensions": )" + extensions) + "}}");
        dir.write("prog.hex", qilasm_imageText(image));
    }

    // A controller of dir on its side, once its BACnet task runs; stopped at the end.
    Process* start(const TempDir& dir, int side)
    {
        Process& proc = procs_.emplace_back();
        const bool ok = net_->start(proc, side, klx714_path(), {"prog.hex"}, dir.path(),
                                    {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (dir / "gpio").string()}}) &&
                        proc.wait_for_output("Task BACNET Inizializzato\n\r", 20s);
        EXPECT_TRUE(ok) << proc.output() << proc.errors();
        return ok ? &proc : nullptr;
    }

    // Any other program on a side (a test peer); stopped at the end.
    Process* start_program(int side, const std::string& program, const std::vector<std::string>& args,
                           std::string_view ready)
    {
        Process& proc = procs_.emplace_back();
        const bool ok = net_->start(proc, side, program, args, capture_dir_.path()) && proc.wait_for_output(ready, 20s);
        EXPECT_TRUE(ok) << proc.output() << proc.errors();
        return ok ? &proc : nullptr;
    }

    std::filesystem::path capture_file() const { return capture_dir_ / "two.pcap"; }

    std::unique_ptr<NetnsPair> net_;
    TempDir capture_dir_;
    NetnsCapture capture_;
    bool capturing_ = false;
    std::list<Process> procs_;   // stable addresses
};

}  // namespace klxtest
