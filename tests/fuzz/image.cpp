// Program image loader, the engine on the program it loads, and the retained
// memory restore.
//
// Input, by its first byte:
//   '*'  the text of a program image file: ExtProgLoad from a file in the cwd;
//   'R'  a retained memory file: the next byte picks r_tempfile_0..3, the rest
//        is its content, restored with rf_file2memory;
//   else the raw program memory (like flash.bin) from the second byte on.
// A loaded program runs as after a start: engine initialisation with the
// register services bound, one scan (bounded in instructions), then two
// BACnet task passes over the objects the scan created (do-init, do-run).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "binding/registers.h"
#include "comm/address.h"
#include "comm/bacnet_msg_queue.h"
#include "comm/bacenum.h"
#include "comm/tsm.h"
#include "common/app_harness.h"
#include "engine/alu.h"
#include "engine/engine.h"
#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "engine/retain_file.h"
#include "objects/objects.h"
#include "runtime/bac_qil_app.h"
#include "runtime/engine_task.h"

namespace {

// Far above what a real start-up scan needs, low enough that a program stuck
// in a loop costs milliseconds.
constexpr std::uint64_t kScanSteps = 20'000;
constexpr const char* kImageFile = "program.hex";

// Program memory past this address holds the fill byte.
std::uint64_t g_prog_end = MAX_PRGSPACE;

struct Family {
    std::uint32_t type;
    void (*do_init)(_a_value_object*);
    void (*do_run)(_a_value_object*);
};

// In the BACnet task's order.
constexpr Family kFamilies[] = {
    {OBJECT_ANALOG_INPUT, AI_Do_Init, AI_Do_Run},
    {OBJECT_ANALOG_OUTPUT, AO_Do_Init, AO_Do_Run},
    {OBJECT_ANALOG_VALUE, AV_Do_Init, AV_Do_Run},
    {OBJECT_BINARY_INPUT, BI_Do_Init, BI_Do_Run},
    {OBJECT_BINARY_OUTPUT, BO_Do_Init, BO_Do_Run},
    {OBJECT_BINARY_VALUE, BV_Do_Init, BV_Do_Run},
    {OBJECT_MULTI_STATE_INPUT, MSI_Do_Init, MSI_Do_Run},
    {OBJECT_MULTI_STATE_OUTPUT, MSO_Do_Init, MSO_Do_Run},
    {OBJECT_MULTI_STATE_VALUE, MSV_Do_Init, MSV_Do_Run},
    {OBJECT_CALENDAR, Calendar_Do_Init, Calendar_Do_Run},
    {OBJECT_SCHEDULE, Schedule_Do_Init, Schedule_Do_Run},
    {OBJECT_SEASON, Prop_StagClim_Do_Init, Prop_StagClim_Do_Run},
    {OBJECT_ALARM_ENABLE, Prop_EnaAlarm_Do_Init, Prop_EnaAlarm_Do_Run},
    {OBJECT_NOTIFICATION_CLASS, Notif_Class_Do_Init, Notif_Class_Do_Run},
    {OBJECT_IMPORT_EXPORT, IMP_EXP_Do_Init, IMP_EXP_Do_Run},
};

// Notifications are counted as sent; nothing reaches a network.
int quiet_sender(const BACNET_EVENT_NOTIFICATION_DATA*, BACNET_ADDRESS*, bool confirmed)
{
    return confirmed ? 1 : 10;
}

bool scan_must_stop() { return prg_getRequestToStop() || bac_qil_IsFatalError(); }

void for_each_object(void (*step)(_a_value_object*), std::uint32_t type)
{
    _a_value_object* head = Objects_List_Head(type);
    for (_a_value_object* node = head ? head->pNext : nullptr; node; node = node->pNext)
        if (node->pSpecific)
            step(node);
}

void reset()
{
    app_harness::free_all_objects();
    app_harness::reset_clock();
    IO_RetainMemoryInit();
    IO_RegMemoryInit();
    IO_extRetainSetWriteableFlag(false);
    IO_ClearRetainModified();
    prg_setInitPhaseDone(false);
    prg_setRequestToStop(false);
    prg_setAckStopFlag(false);
    Alu_SetAccumultor(var{});
    bac_qil_raiseError(0);
    tsm_init();
    address_init();
    bacnet_queue_init();
}

void run_program()
{
    vEngineTaskInit();
    Engine_RunScan(kScanSteps, scan_must_stop);
    if (bac_qil_IsFatalError())
        return;   // the process goes to its error mode and runs no object
    for (const Family& f : kFamilies)
        for_each_object(f.do_init, f.type);
    for (int pass = 0; pass < 2; ++pass) {
        for (const Family& f : kFamilies)
            for_each_object(f.do_run, f.type);
        app_harness::fake_clock().advance_ms(1000);
    }
}

void restore_retained(app_harness::Reader in)
{
    const std::uint8_t index = in.byte() % RETAIN_FILE_COUNT;
    const std::string_view content = in.rest();
    char name[128];
    rf_getFileName(name, index);
    app_harness::write_file(name, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    bsp_rf_getMostRecentFileIndex();
    rf_file2memory(index);
    std::remove(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    app_harness::init({PRG_FLASH_FILE});
    nc_Set_Sender(quiet_sender);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    reset();
    app_harness::Reader in{data, size};
    const std::uint8_t kind = size > 0 ? data[0] : 0;
    if (kind == 'R') {
        in.byte();
        restore_retained(in);
        return 0;
    }
    if (kind == '*') {
        app_harness::write_file(kImageFile, data, size);
        std::uint32_t signature = 0;
        const std::uint32_t loaded = ExtProgLoad(kImageFile, &signature);
        g_prog_end = MAX_PRGSPACE;   // where the loader stored is not tracked
        std::remove(kImageFile);
        if (loaded != 1)
            return 0;
    } else {
        in.byte();
        // The engine never writes program memory: only what an earlier input
        // put there needs the fill again, not all 2 MB.
        auto mem = IO_progMemory();
        std::fill(mem.begin(), mem.begin() + static_cast<std::ptrdiff_t>(g_prog_end), PRG_FILL_BYTE);
        const std::string_view raw = in.take(MAX_PRGSPACE);
        std::memcpy(mem.data(), raw.data(), raw.size());
        g_prog_end = raw.size();
    }
    run_program();
    app_harness::free_all_objects();
    return 0;
}
