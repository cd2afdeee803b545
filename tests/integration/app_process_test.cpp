// The controller loads an assembled control program, runs its single scan in
// normal run and stops in order on SIGTERM, also when the program never ends
// its scan; an unloadable program leaves it in error mode with the BACnet task.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "qilasm.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;

// Short process period so that several periods pass within the test.
std::string configuration()
{
    return R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                "bsp_conf": {"IPPort": )" +
           std::to_string(free_port()) + R"(}},
               "bacnet_conf": {"bip_conf": {"iface_name": "lo", "bacnet_port": )" +
           std::to_string(free_port()) + "}}}";
}

void write_program(const TempDir& dir, const char* source)
{
    QilProgram program = qilasm_assemble(source);
    ASSERT_TRUE(program.ok()) << qilasm_formatErrors(program, "test");
    dir.write("prog.hex", qilasm_imageText(program));
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(AppProcess, ProgramRunsItsScanOnceInNormalRunAndStopsOnSigterm)
{
    TempDir dir;
    dir.write("configuration.json", configuration());
    write_program(dir, R"(
        PUTC    u16 1111        ; initialisation section
        PROGRAM
        PUTC    u16 4242        ; cyclic section
        END_PROGRAM
)");
    Process proc;
    ASSERT_TRUE(start_controller(proc, dir, {"prog.hex"}));
    ASSERT_TRUE(proc.wait_for_output("11114242")) << proc.output();
    // The objects start one period after the scan; that period's engine slice
    // and the stop's re-initialisation execute nothing.
    ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato\n\r")) << proc.output();
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(), 0) << proc.output();
    const std::string out = proc.output();
    EXPECT_EQ(count_of(out, "4242"), 1u) << out;
    EXPECT_NE(out.find("Task BACNET Exit\n\r"), std::string::npos) << out;
}

TEST(AppProcess, ProgramLoopingForeverIsCutAndTheProcessStillStops)
{
    TempDir dir;
    dir.write("configuration.json", configuration());
    write_program(dir, R"(
        PUTC    u16 77
        PROGRAM
loop:   JMP     loop
        END_PROGRAM
)");
    Process proc;
    ASSERT_TRUE(start_controller(proc, dir, {"prog.hex"}));
    ASSERT_TRUE(proc.wait_for_output("Scansione interrotta", 120s)) << proc.output();
    // The init section ended, so the objects start although the scan never did.
    ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato\n\r")) << proc.output();
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(), 0) << proc.output();
    EXPECT_EQ(count_of(proc.output(), "Scansione interrotta"), 1u) << proc.output();
}

TEST(AppProcess, MissingProgramLeavesTheDeviceRunningInErrorMode)
{
    TempDir dir;
    dir.write("configuration.json", configuration());
    Process proc;
    ASSERT_TRUE(start_controller(proc, dir, {"missing.hex"}));
    ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato\n\r")) << proc.output();
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(), 0) << proc.output();
    // The engine does not run in error mode; only the stop re-initialises it.
    EXPECT_EQ(count_of(proc.output(), "[vEngineTaskInit] SM Inizializzata"), 1u) << proc.output();
}

}  // namespace
