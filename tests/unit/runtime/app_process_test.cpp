// Application process steps, engine task slices and the mailbox, on the real
// engine, loader and parameter store, in a temporary working directory with a
// fake millisecond clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binding/registers.h"
#include "net/bacnet_msg_queue.h"
#include "runtime/bacnet_task.h"
#include "engine/engine.h"
#include "engine/memory.h"
#include "platform/bsp_time.h"
#include "runtime/bac_qil_app.h"
#include "settings/device_params.h"
#include "runtime/engine_task.h"
#include "runtime/wiring.h"
#include "platform/mailbox.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t REG_TREAL = 184;
constexpr uint64_t REG_TCYCLE = 188;

// Instruction encodings: opcode, descriptor, value bytes.
constexpr uint8_t OP_PROGRAM = 54;
constexpr uint8_t OP_END_PROGRAM = 53;
constexpr uint8_t OP_JMP = 39;
constexpr uint8_t OP_PUTC = 69;

// PROGRAM; PUTC 42; END_PROGRAM
const std::vector<uint8_t> kPrintProgram = {OP_PROGRAM, 0, 0, OP_PUTC, 1, 42, OP_END_PROGRAM, 0, 0};
// PROGRAM; loop: JMP loop
const std::vector<uint8_t> kLoopProgram = {OP_PROGRAM, 0, 0, OP_JMP, 0x83, 3, 0, 0, 0};

// Atomic: the MS/TP thread started by the normal run reads the clock too.
std::atomic<uint64_t> fake_tick{100000};
uint64_t fake_tick_ms(void*) { return fake_tick; }
int64_t fake_unix(void*) { return 1767225600; }
const BSP_TIME_SOURCE kFakeClock{fake_tick_ms, fake_unix, nullptr};

void put_program(const std::vector<uint8_t>& bytes)
{
    auto mem = IO_progMemory();
    std::fill(mem.begin(), mem.end(), PRG_FILL_BYTE);
    std::copy(bytes.begin(), bytes.end(), mem.begin());
}

std::string hex_image(const std::vector<uint8_t>& bytes)
{
    std::string text = "*0000ABCD\r\n";
    char line[8];
    for (uint8_t b : bytes) {
        std::snprintf(line, sizeof line, "0x%02X\r\n", b);
        text += line;
    }
    return text;
}

// Each test runs in a fresh working directory, since the steps write
// eeprom.bin, configuration.json and flash.bin there.
class AppProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("klx_app_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        // No BACnet/IP link in these tests: the interface does not exist.
        write_file("configuration.json",
                   R"({"il_conf": {"il_interval": 100}, "bacnet_conf": {"bip_conf": {"iface_name": "klx-none0"}}})");
        wire();   // what start() does first: the register window reaches the objects
        bsp_time_setSource(&kFakeClock);
        fake_tick += 10000;  // the clock never goes back, not even between tests
        appless_phase = error_phase = 0;
        bactask_msg_init();
        bac_qil_raiseError(0);
        Engine_Reset();
        put_program(kPrintProgram);
        std::memset(&stat_, 0, sizeof stat_);
    }

    void TearDown() override
    {
        fflush(stdout);
        bsp_time_setSource(nullptr);
        unwire();
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    void write_file(const char* name, const std::string& text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }

    // Advances the fake clock past one engine period and runs one slice.
    int slice(uint64_t ms = 150)
    {
        fake_tick += ms;
        return thread_engine();
    }

    ST_BACTASK_STAT_t stat_{};
    fs::path dir_;
    fs::path old_cwd_;
};

TEST_F(AppProcess, EveryStepRefusesANullStatusBlock)
{
    using Step = int (*)(ST_BACTASK_STAT_t*);
    for (Step step : {bac_qil_identify_enter, bac_qil_identify_cont, bac_qil_identify_main,
                      bac_qil_identify_exit, bac_qil_initialize_enter, bac_qil_initialize_init,
                      bac_qil_configuration_appload, bac_qil_normalrun_enter, bac_qil_normalrun_init,
                      bac_qil_normalrun_main, bac_qil_normalrun_main_export, bac_qil_appless,
                      bac_qil_stopping, bac_qil_error}) {
        EXPECT_EQ(step(nullptr), -1);
    }
    EXPECT_EQ(vBacnetTask(nullptr), -1);
}

TEST_F(AppProcess, LoadResultsAndTheStopRequestTheyLeave)
{
    write_file("good.hex", hex_image(kPrintProgram));
    write_file("bad.hex", "*00GG\r\n0x36\r\n");
    struct Case {
        const char* file;
        int result;
        bool stop_request_left;
        uint32_t signature;
    };
    const Case cases[] = {
        {"good.hex", 0, false, 0xABCD},
        {"missing.hex", -1, true, 0},  // not readable: error mode
        {"bad.hex", -1, true, 0},      // bad header: no half-loaded program runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        prg_setRequestToStop(false);
        prg_setRetainWriteableFlag(false);
        std::memset(&stat_, 0, sizeof stat_);
        std::strcpy(stat_.ach_AppName, c.file);
        stat_.bit2_AppTyp = 2;
        EXPECT_EQ(bac_qil_configuration_appload(&stat_), c.result);
        EXPECT_EQ(prg_getRequestToStop(), c.stop_request_left);
        EXPECT_EQ(prg_getRetainWritebleFlag(), c.result == 0);
        EXPECT_EQ(stat_.u32_AppSignature, c.signature);
    }
}

TEST_F(AppProcess, LoadWithoutNameErasesTheProgram)
{
    stat_.bit2_AppTyp = 2;
    appless_phase = error_phase = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bac_qil_configuration_appload(&stat_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cancello programma qil, result=0\n\r");
    EXPECT_EQ(appless_phase, 0u);
    EXPECT_EQ(error_phase, 0u);
    EXPECT_EQ(IO_progMemory()[0], PRG_ERASED_FIRST_BYTE);
    EXPECT_EQ(fs::file_size("flash.bin"), MAX_PRGSPACE);

    // Nothing to load at all.
    stat_.bit2_AppTyp = 0;
    appless_phase = 5;
    EXPECT_EQ(bac_qil_configuration_appload(&stat_), 0);
    EXPECT_EQ(appless_phase, 0u);
}

TEST_F(AppProcess, NormalRunRunsTheScanOnceAndStartsTheObjects)
{
    write_file("prog.hex", hex_image(kPrintProgram));
    std::strcpy(stat_.ach_AppName, "prog.hex");
    stat_.bit2_AppTyp = 2;
    ASSERT_EQ(bac_qil_configuration_appload(&stat_), 0);
    ASSERT_EQ(bac_qil_normalrun_enter(&stat_), 0);
    EXPECT_EQ(stat_.bit_AppRcv, 1);
    EXPECT_TRUE(BACnet_QIL_starting);

    testing::internal::CaptureStdout();
    ASSERT_EQ(bac_qil_normalrun_init(&stat_), 0);
    ASSERT_EQ(stat_.pVoidQilSpecific, bac_qil_getParams());
    EXPECT_EQ(bac_qil_getParams()->mode, BACTASK_MODE_NORMALRUN);
    fake_tick += 150;
    // The objects wait for the end of the init section; they start right
    // after the scan, in the same step, before any request can see them.
    EXPECT_FALSE(bacnet_isTaskInited());
    EXPECT_EQ(bac_qil_normalrun_main(&stat_), 0);
    EXPECT_TRUE(bacnet_isTaskInited());
    fake_tick += 150;
    EXPECT_EQ(bac_qil_normalrun_main(&stat_), 0);
    fake_tick += 150;
    EXPECT_EQ(bac_qil_normalrun_main(&stat_), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("[vEngineTaskInit] SM Inizializzata\n\r"), std::string::npos);
    // The cyclic section printed once: only one scan per initialisation.
    EXPECT_NE(out.find("42"), std::string::npos);
    EXPECT_EQ(out.find("42"), out.rfind("42"));
    EXPECT_NE(out.find("Task BACNET Inizializzato\n\r"), std::string::npos);
    EXPECT_TRUE(bacnet_isTaskInited());
    EXPECT_FALSE(BACnet_QIL_starting);

    testing::internal::CaptureStdout();
    EXPECT_EQ(bac_qil_stopping(&stat_), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Task BACNET Exit\n\r"), std::string::npos);
    EXPECT_FALSE(prg_getRequestToStop());  // cleared again by the re-initialisation
}

TEST_F(AppProcess, ApplessSubStepsEraseInitAndRun)
{
    put_program(kLoopProgram);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bac_qil_appless(&stat_), 0);
    const std::string erase = testing::internal::GetCapturedStdout();
    EXPECT_EQ(erase, "Enter QIL AppLess -> Cancello programma qil, result=0\n\r");
    EXPECT_TRUE(fs::exists("flash.bin"));
    EXPECT_EQ(bac_qil_getParams()->mode, BACTASK_MODE_APPLESS);
    EXPECT_EQ(stat_.pVoidQilSpecific, bac_qil_getParams());

    testing::internal::CaptureStdout();
    EXPECT_EQ(bac_qil_appless(&stat_), 0);  // parameters reloaded
    EXPECT_EQ(appless_phase, 2u);
    EXPECT_EQ(bac_qil_appless(&stat_), 0);  // engine and BACnet task initialised
    EXPECT_EQ(appless_phase, 3u);
    fake_tick += 150;
    EXPECT_EQ(bac_qil_appless(&stat_), 0);  // erased program: empty scan, objects run
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Task BACNET Inizializzato\n\r"), std::string::npos);
    EXPECT_EQ(engine_task_getExecutions(), 1);
    EXPECT_EQ(bac_qil_stopping(&stat_), 0);
}

// The BACnet/IP link runs on across a restart of the BACnet task: emptying its
// queues there lost the requests it had taken in and the answers not yet sent.
TEST_F(AppProcess, TaskRestartKeepsTheBacnetIpQueues)
{
    testing::internal::CaptureStdout();
    for (uint32_t expected_phase : {1u, 2u, 3u}) {   // up to the BACnet task's initialisation
        EXPECT_EQ(bac_qil_error(&stat_), 0);
        EXPECT_EQ(error_phase, expected_phase);
    }
    static _bcnet_queue_msg msg{};
    msg.len = 1;
    for (int queue : {QUEUE_BIP_RX, QUEUE_BIP_TX}) {
        bacnet_queue_reset(queue);
        ASSERT_EQ(bacnet_queue_InsertInQueue(queue, &msg), 1);
    }
    EXPECT_EQ(bac_qil_stopping(&stat_), 0);
    error_phase = 2;
    EXPECT_EQ(bac_qil_error(&stat_), 0);   // the task initialised again
    (void)testing::internal::GetCapturedStdout();
    for (int queue : {QUEUE_BIP_RX, QUEUE_BIP_TX}) {
        EXPECT_EQ(bacnet_queue_ActualSize(queue), 1) << "queue " << queue;
        bacnet_queue_reset(queue);
    }
    bac_qil_stopping(&stat_);
}

TEST_F(AppProcess, ErrorModeInitialisesTheBacnetTaskWithoutTheEngine)
{
    testing::internal::CaptureStdout();
    const uint64_t steps_before = engine_task_getParams()->ProgramSteps;
    for (uint32_t expected_phase : {1u, 2u, 3u, 3u, 3u}) {
        EXPECT_EQ(bac_qil_error(&stat_), 0);
        EXPECT_EQ(error_phase, expected_phase);
        EXPECT_EQ(bac_qil_getParams()->mode, BACTASK_MODE_ERROR);
        fake_tick += 150;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Task BACNET Inizializzato\n\r"), std::string::npos);
    EXPECT_EQ(out.find("[vEngineTaskInit]"), std::string::npos);
    EXPECT_EQ(engine_task_getParams()->ProgramSteps, steps_before);
    bac_qil_stopping(&stat_);
}

TEST_F(AppProcess, BacReloadIsConsumedOnNormalRunEntry)
{
    ASSERT_TRUE(LoadConfig());
    (void)dSetGeneralDataField(&_GEN_DEFS::bac_reload, 1, ParamsSave::none);   // set-up; the test checks behaviour
    ASSERT_TRUE(SaveConfig());
    prg_setRetainWriteableFlag(false);

    ASSERT_EQ(bac_qil_normalrun_enter(&stat_), 0);
    EXPECT_EQ(dGetGeneralData().bac_reload, 0);
    EXPECT_TRUE(prg_getRetainWritebleFlag());
    ASSERT_TRUE(LoadConfig());
    EXPECT_EQ(dGetGeneralData().bac_reload, 0);  // saved, not only cleared in memory

    // Without the request the enable is left as it was.
    prg_setRetainWriteableFlag(false);
    ASSERT_EQ(bac_qil_normalrun_enter(&stat_), 0);
    EXPECT_FALSE(prg_getRetainWritebleFlag());
}

TEST_F(AppProcess, SampleTimeIsLimitedAndRemembered)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{50, 100}, {100, 100}, {500, 500}, {5000, 5000}, {9000, 5000}};
    for (auto [set, expected] : cases) {
        SetEngineSampleTime(set);
        EXPECT_EQ(reg_readLong(REG_TCYCLE), expected) << set;
        EXPECT_EQ(GetEngineSampleTime(), expected) << set;
    }
}

TEST_F(AppProcess, EngineRunsOneScanPerInitialisationAndKeepsMeasuring)
{
    ASSERT_EQ(thread_engine_init(), 1);
    EXPECT_EQ(reg_readLong(REG_TCYCLE), 100u);
    EXPECT_EQ(reg_readLong(REG_TREAL), 100u);
    EXPECT_FALSE(vEngineProgExitInit());

    testing::internal::CaptureStdout();
    slice(150);
    const uint64_t steps = engine_task_getParams()->ProgramSteps;
    EXPECT_EQ(steps, 3u);  // PROGRAM, PUTC, END_PROGRAM
    EXPECT_TRUE(vEngineProgExitInit());
    slice(50);  // within the period: nothing, not even REG_TREAL
    slice(250);
    EXPECT_EQ(reg_readLong(REG_TREAL), 300u);  // measured since the last run
    slice(120);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "42");
    EXPECT_EQ(engine_task_getParams()->ProgramSteps, steps);
    EXPECT_EQ(reg_readLong(REG_TREAL), 120u);
}

// A stop leaves the program where it stood: nothing re-initialises the memory
// under the objects or runs the creation scan again; run goes on from there.
TEST_F(AppProcess, StopRequestIsAcknowledgedAndRunResumesWithoutAnotherScan)
{
    ASSERT_EQ(thread_engine_init(), 1);
    testing::internal::CaptureStdout();
    slice();
    ASSERT_EQ(engine_task_getExecutions(), 1);
    prg_setProgramState(PRG_STATE_RUNNING);
    IO_WriteMemByte(100, 7);   // a program variable an object shows

    prg_setRequestToStop(true);  // as the TCP port does from its thread
    EXPECT_EQ(slice(), 1);
    EXPECT_TRUE(prg_getAckStopFlag());
    EXPECT_FALSE(prg_getRequestToStop());
    EXPECT_EQ(engine_task_getParams()->phase, vengine_phase_stopped);
    EXPECT_EQ(prg_getProgramState(), PRG_STATE_STOPPED);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(slice(), 1);   // still a live engine for the BACnet task
    EXPECT_TRUE(prg_getAckStopFlag());
    EXPECT_EQ(IO_ReadMemByte(100), 7);
    EXPECT_EQ(engine_task_getExecutions(), 1);

    prg_setRequestToStop(false);  // run
    prg_setAckStopFlag(false);
    EXPECT_EQ(slice(), 1);
    EXPECT_EQ(engine_task_getParams()->phase, vengine_phase_running);
    EXPECT_EQ(prg_getProgramState(), PRG_STATE_RUNNING);
    slice();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Resetto memoria"), std::string::npos);
    EXPECT_NE(out.find("Program state: stopped"), std::string::npos);
    EXPECT_NE(out.find("Program state: running (resumed"), std::string::npos);
    EXPECT_EQ(IO_ReadMemByte(100), 7);
    EXPECT_EQ(engine_task_getExecutions(), 1);
    EXPECT_EQ(out.find("42"), out.rfind("42")) << "the scan ran once: " << out;
}

TEST_F(AppProcess, LoopingProgramIsCutByTheStepBound)
{
    put_program(kLoopProgram);
    ASSERT_EQ(thread_engine_init(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(slice(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine_task_getParams()->ProgramSteps, ENGINE_MAX_SCAN_STEPS);
    EXPECT_NE(out.find("Scansione interrotta"), std::string::npos);
    EXPECT_EQ(engine_task_getExecutions(), 1);
    // Later slices execute nothing, so the supervisor loop keeps its pace.
    slice();
    EXPECT_EQ(engine_task_getParams()->ProgramSteps, ENGINE_MAX_SCAN_STEPS);
}

TEST_F(AppProcess, FatalErrorEndsTheScanEarly)
{
    put_program(kLoopProgram);
    ASSERT_EQ(thread_engine_init(), 1);
    bac_qil_raiseError(BACNET_FATAL_ERROR);
    EXPECT_TRUE(bac_qil_IsFatalError());
    slice();
    EXPECT_LT(engine_task_getParams()->ProgramSteps, 10u);
    bac_qil_raiseError(0);
    EXPECT_FALSE(bac_qil_IsFatalError());
}

TEST(Mailbox, OneSlotLastMessageWins)
{
    bactask_msg_init();
    uint8_t from = 9;
    EXPECT_EQ(bactask_msg_newmsg(&from), 0);
    EXPECT_EQ(from, 0);

    ST_BAC_EXCHG_t first{};
    first.u8_Request = 1;
    std::strcpy(first.asz_FileName, "first");
    ST_BAC_EXCHG_t second{};
    second.u8_Request = 2;
    second.u32_Size = 1234;
    std::strcpy(second.asz_FileName, "second");
    EXPECT_EQ(bactask_msg_push(BAC_MSG_FROM_FILE, &first), 1);
    EXPECT_EQ(bactask_msg_push(BAC_MSG_FROM_DEVICE, &second), 1);

    EXPECT_EQ(bactask_msg_newmsg(&from), 1);
    EXPECT_EQ(from, BAC_MSG_FROM_DEVICE);
    const ST_BAC_EXCHG_t* got = bactask_msg_pop(&from);
    EXPECT_EQ(from, BAC_MSG_FROM_DEVICE);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->u8_Request, 2);
    EXPECT_EQ(got->u32_Size, 1234u);
    EXPECT_STREQ(got->asz_FileName, "second");
    EXPECT_EQ(bactask_msg_newmsg(&from), 0);
}

// The BACnet task relays a request into the status block and posts the
// supervisor's reply back, keeping it posted until the BACnet side takes it.
TEST(Mailbox, BacnetTaskRelaysRequestAndReply)
{
    bactask_msg_init();
    ST_BACKTASK_PARS_t pars{BACTASK_MODE_APPLESS, 0};
    ST_BACTASK_STAT_t stat{};
    stat.pVoidQilSpecific = &pars;

    ST_BAC_EXCHG_t request{};
    request.u8_Request = 5;
    std::strcpy(request.asz_FileName, "trend.csv");
    bactask_msg_push(BAC_MSG_FROM_FILE, &request);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vBacnetTask(&stat), 0);
    EXPECT_EQ(pars.last_message_for_service, 5);
    EXPECT_STREQ(stat.st_Exchg.asz_FileName, "trend.csv");
    uint8_t from = 0;
    EXPECT_EQ(bactask_msg_newmsg(&from), 0);

    stat.st_Exchg.u8_Response = 1;  // the supervisor answered
    EXPECT_EQ(vBacnetTask(&stat), 0);
    EXPECT_EQ(bactask_msg_newmsg(&from), 1);
    EXPECT_EQ(from, BAC_MSG_FROM_BACTASK);
    EXPECT_EQ(stat.st_Exchg.u8_Request, 0);
    EXPECT_EQ(stat.st_Exchg.u8_Response, 0);

    // An unanswered reply stays; a pass without a new response leaves it alone.
    EXPECT_EQ(vBacnetTask(&stat), 0);
    EXPECT_EQ(bactask_msg_newmsg(&from), 1);
    ST_BAC_EXCHG_t* reply = bactask_msg_pop(&from);
    EXPECT_EQ(reply->u8_Response, 1);
    EXPECT_STREQ(reply->asz_FileName, "trend.csv");
    testing::internal::GetCapturedStdout();
    bactask_msg_init();
}

}  // namespace
