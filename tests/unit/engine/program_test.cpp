// A whole program assembled by qilasm (tests/programs/engine_smoke.qil; the
// qilasm tests keep the checked-in image in step with its source) loaded by
// the real loader and run by the engine.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/ext_prog.h"
#include "engine_fixture.h"

namespace {

using ProgramTest = EngineTest;

TEST_F(ProgramTest, AssembledSmokeProgramRunsToEndProgram) {
    std::uint32_t firma = 0;
    ASSERT_EQ(ExtProgLoad(KLX_SOURCE_DIR "/tests/programs/engine_smoke.hex", &firma), 1u);
    EXPECT_EQ(firma, 0x51A70001u);

    testing::internal::CaptureStdout();
    const std::uint64_t steps = Scan();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "sum=500 4.500 FALSE");

    // Stores into every area.
    EXPECT_EQ(IO_ReadMem2Bytes(100), 500);
    float real = 0;
    const std::uint32_t bits = IO_ReadMem4Bytes(104);
    std::memcpy(&real, &bits, 4);
    EXPECT_EQ(real, 4.5f);
    EXPECT_EQ(IO_ReadMemByte(108), 0);
    EXPECT_EQ(IO_ReadMem4Bytes(RETAIN_MEM_OFFSET), 214u);
    EXPECT_EQ(IO_extRegRead(1000), 214);
    EXPECT_EQ(IO_ReadStackByte(8), 214);

    // It ended at END_PROGRAM: the next scan starts after PROGRAM and prints again.
    const std::uint64_t base = Prog_GetActualProg(0)->Base_Address;
    EXPECT_GT(base, 0u);
    EXPECT_EQ(Prog_GetActualPC(0), base);
    EXPECT_TRUE(prg_getInitPhaseDone());
    testing::internal::CaptureStdout();
    const std::uint64_t steps2 = Scan();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out);
    EXPECT_LT(steps2, steps);  // without the initialisation section
}

}  // namespace
