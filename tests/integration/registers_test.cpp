// The control program talks to the firmware through the register window: it
// prints through register 176, creates objects by reading register 0, and a
// type the firmware cannot create is refused with the creation-failure message.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "qilasm.h"
#include "support/loopback_config.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;

// Runs `source` until `until` shows on the console, then stops the controller
// and returns everything it printed.
std::string run_program(const char* source, const char* until)
{
    TempDir dir;
    dir.write("configuration.json", loopback_configuration());
    QilProgram program = qilasm_assemble(source);
    EXPECT_TRUE(program.ok()) << qilasm_formatErrors(program, "test");
    dir.write("prog.hex", qilasm_imageText(program));
    Process proc;
    EXPECT_TRUE(start_controller(proc, dir, {"prog.hex"}));
    EXPECT_TRUE(proc.wait_for_output(until, 20s)) << proc.output() << proc.errors();
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(20s), 0) << proc.output();
    return proc.output();
}

TEST(RegisterWindow, ProgramCreatesAnAnalogInputAndPrintsThroughRegister176)
{
    // The instance register 0 returns is printed after the creation: the
    // requested 0 becomes 1.
    const std::string out = run_program(R"(
.equ NAME   1000
.equ PV     2000
.equ INST   2100
        .string D[NAME] "Temperatura esterna"
        .create AI D[INST] name=D[NAME] pPresentValue=D[PV] instance=0
        LD      u8 'i'
        ST      u8 R[176]
        LD      u8 '='
        ST      u8 R[176]
        PUTC    u32 D[INST]
        LD      u8 10
        ST      u8 R[176]
        PROGRAM
        END_PROGRAM
)",
                                        "i=1\n");
    EXPECT_NE(out.find(" CREATO AI <Temperatura esterna> istanza = 1\n\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERRORE CREANDO"), std::string::npos) << out;
}

TEST(RegisterWindow, CreatingAnUnknownTypeIsRefused)
{
    // Output written before the refused creation still reaches the console;
    // the refusal is fatal for the scan, so nothing after it runs.
    const std::string out = run_program(R"(
.equ NAME   1000
        .string D[NAME] "Nessuno"
        LD      u8 'o'
        ST      u8 R[176]
        LD      u8 'k'
        ST      u8 R[176]
        LD      u8 10
        ST      u8 R[176]
        .set    u32 R[8] NAME
        .set    u32 R[4] 7
        .set    u32 R[12] 9
        .set    u32 R[0] 2
        LD      u32 R[0]
        PUTC    u16 4242
        PROGRAM
        END_PROGRAM
)",
                                        " ERRORE CREANDO BACobj :tipo= 7, istanza=9\r\n");
    EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("4242"), std::string::npos) << out;
    EXPECT_EQ(out.find(" CREATO "), std::string::npos) << out;
}

}  // namespace
