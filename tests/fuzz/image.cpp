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
#include "services/address.h"
#include "net/bacnet_msg_queue.h"
#include "services/event.h"
#include "codec/bacenum.h"
#include "services/tsm.h"
#include "common/app_harness.h"
#include "common/object_passes.h"
#include "engine/alu.h"
#include "engine/engine.h"
#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "engine/retain_file.h"
#include "objects/nc.h"
#include "objects/object_services.h"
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

// Notifications are counted as sent; nothing reaches a network.
OBJECT_SERVICES quiet_services{};
int quiet_unconfirmed(std::uint8_t*, const BACNET_EVENT_NOTIFICATION_DATA*, BACNET_ADDRESS*) { return 10; }
std::uint8_t quiet_confirmed(std::uint8_t*, const BACNET_EVENT_NOTIFICATION_DATA*, BACNET_ADDRESS*) { return 1; }

bool scan_must_stop() { return prg_getRequestToStop() || bac_qil_IsFatalError(); }

void reset()
{
    fuzz_objects::free_all();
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
    fuzz_objects::run_objects(true);
    for (int pass = 0; pass < 2; ++pass) {
        fuzz_objects::run_objects(false);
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
    (void)bsp_rf_getMostRecentFileIndex();   // only the scan of the files is exercised
    (void)rf_file2memory(index);   // the fuzz target only looks for crashes
    std::remove(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    app_harness::init({PRG_FLASH_FILE});
    quiet_services = Object_Services();
    quiet_services.Send_UEvent_Notify = quiet_unconfirmed;
    quiet_services.Send_CEvent_Notify_My = quiet_confirmed;
    Object_Services_Set(&quiet_services);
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
    fuzz_objects::free_all();
    return 0;
}
