#include "comm/bacnet_task.h"

#include <cstdio>
#include <cstring>

#include "comm/bacnet_msg_queue.h"
#include "comm/router.h"
#include "comm/udp_manager.h"
#include "platform/model_lock.h"
#include "runtime/engine_task.h"
#include "runtime/mailbox.h"

// ---------------------------------------------------------------------------
// SEAM: object families, links, address cache, routing table, Device object
// and service handler table. Each family plugs its list functions into
// kFamilies below once its module exists; a family left empty is skipped.
namespace {

using NodeFn = BACNET_OBJ_FUNC;
using HeadFn = BACNET_OBJ_HEAD_FUNC;
using VoidFn = void (*)();

void mstp_link_init() {}
void mstp_link_exit() {}
void address_cache_init() {}
void device_and_handlers_init(uint8_t /*mode*/) {}

// ---------------------------------------------------------------------------

// One object family as the task sees it.
struct Family {
    const char* name;
    VoidFn init;      // empties the list at memory initialisation
    NodeFn do_init;
    NodeFn do_run;
    HeadFn head;      // sentinel node of the list
    VoidFn free_all;
    bool one_per_pass;
};

// Object families in the order of initialisation, do-init, do-run and release.
constexpr Family kFamilies[] = {
    {"ai", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"ao", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"av", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"bi", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"bo", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"bv", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"msi", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"mso", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"msv", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"cal", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"sched", nullptr, nullptr, nullptr, nullptr, nullptr, true},
    {"stgclim", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"enaalarm", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"nc", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"imp_exp", nullptr, nullptr, nullptr, nullptr, nullptr, false},
};
constexpr size_t kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

_BACNET_TASK_PARAMS bacnet_task_params{};
bool bac_task_inited = false;
// Round-robin cursors, one per family: the next object to run, or null.
_a_value_object* cursors[kFamilyCount] = {};

void vBacnetInitPointers()
{
    for (_a_value_object*& cursor : cursors) {
        cursor = nullptr;
    }
}

void bacnet_mem_init()
{
    bacnet_task_params.exit = false;
    bacnet_task_params.first_start = true;
    address_cache_init();
    Router_Entry_Init();
    bacnet_queue_init();
    vBacnetInitPointers();
    for (const Family& f : kFamilies) {
        if (f.init != nullptr) {
            f.init();
        }
    }
    // file objects (no list of their own in the task)
}

void vBacnetInitFuncs()
{
    for (const Family& f : kFamilies) {
        if (f.do_init == nullptr || f.head == nullptr) {
            continue;
        }
        ModelLock guard;
        _a_value_object* sentinel = f.head();
        for (_a_value_object* node = sentinel ? sentinel->pNext : nullptr; node != nullptr; node = node->pNext) {
            if (node->pSpecific != nullptr) {
                f.do_init(node);
            }
        }
    }
}

void vBacnetRunFuncs()
{
    for (size_t i = 0; i < kFamilyCount; ++i) {
        const Family& f = kFamilies[i];
        if (f.do_run == nullptr || f.head == nullptr) {
            continue;
        }
        // Schedules are the most expensive objects: one per pass.
        ModelLock guard;
        cursors[i] = object_do_cycle_run(cursors[i], f.one_per_pass ? 1u : UINT32_MAX, f.do_run, f.head);
    }
}

// Relays requests of the BACnet side to the supervisor and its replies back
// through the one-slot mailbox.
void relay_mailbox(ST_BACTASK_STAT_t* stat, ST_BACKTASK_PARS_t* pars)
{
    ST_BAC_EXCHG_t& exchg = stat->st_Exchg;
    uint8_t from = BAC_MSG_EMPTY;
    if (bactask_msg_newmsg(&from) == 0) {
        if (exchg.u8_Response != 0) {
            bactask_msg_push(BAC_MSG_FROM_BACTASK, &exchg);
            exchg.u8_Request = 0;
            exchg.u8_Response = 0;
        } else {
            exchg.u8_Request = 0;
        }
    } else if (from == BAC_MSG_FROM_BACTASK) {
        if (exchg.u8_Response != 0) {
            bactask_msg_push(BAC_MSG_FROM_BACTASK, &exchg);
            exchg.u8_Request = 0;
            exchg.u8_Response = 0;
        }
    } else {
        const ST_BAC_EXCHG_t* msg = bactask_msg_pop(&from);
        std::memcpy(&exchg, msg, sizeof(ST_BAC_EXCHG_t));
        pars->last_message_for_service = exchg.u8_Request;
    }
}

ST_BACKTASK_PARS_t* task_params(ST_BACTASK_STAT_t* stat)
{
    return stat != nullptr ? static_cast<ST_BACKTASK_PARS_t*>(stat->pVoidQilSpecific) : nullptr;
}

}  // namespace

_a_value_object* object_do_cycle_run(_a_value_object* cursor, uint32_t budget, BACNET_OBJ_FUNC run,
                                     BACNET_OBJ_HEAD_FUNC head)
{
    _a_value_object* node = cursor;
    while (node != nullptr && budget > 0) {
        --budget;
        if (node->pSpecific != nullptr) {
            run(node);
        }
        node = node->pNext;
    }
    if (node != nullptr) {
        return node;
    }
    _a_value_object* sentinel = head();
    return sentinel != nullptr ? sentinel->pNext : nullptr;
}

void vBacnetTaskInit(ST_BACTASK_STAT_t* stat)
{
    ST_BACKTASK_PARS_t* pars = task_params(stat);
    if (pars == nullptr) {
        return;
    }
    bac_task_inited = false;
    {
        ModelLock guard;
        bacnet_mem_init();
    }
    // A link that fails to start does not stop the other or the task.
    udp_manager_init();
    mstp_link_init();
    ModelLock guard;
    device_and_handlers_init(pars->mode);
}

int vBacnetTask(ST_BACTASK_STAT_t* stat)
{
    ST_BACKTASK_PARS_t* pars = task_params(stat);
    if (pars == nullptr) {
        return -1;
    }
    relay_mailbox(stat, pars);

    // In normal run the objects wait until the program's init section has ended.
    if (pars->mode == BACTASK_MODE_NORMALRUN && !vEngineProgExitInit()) {
        bacnet_task_params.first_start = true;
        return 0;
    }
    if (bacnet_task_params.first_start) {
        bacnet_task_params.first_start = false;
        vBacnetInitFuncs();
        std::printf("Task BACNET Inizializzato\n\r");
        bac_task_inited = true;
    }
    vBacnetRunFuncs();
    return 0;
}

void vBacnetTaskExit(void)
{
    // The UDP link lives for the whole process; only MS/TP is closed.
    mstp_link_exit();
    {
        ModelLock guard;
        for (const Family& f : kFamilies) {
            if (f.free_all != nullptr) {
                f.free_all();
            }
        }
        vBacnetInitPointers();
        bac_task_inited = false;
    }
    std::printf("Task BACNET Exit\n\r");
}

bool bacnet_isTaskInited(void)
{
    return bac_task_inited;
}

int bacnet_property_do_action(uint32_t object_type, uint32_t /*instance*/, uint32_t /*property*/,
                              void* /*value*/, uint8_t* error)
{
    // SEAM: present values by type come with the object families.
    switch (object_type) {
    case 15:   // notification class
    case 133:  // season
    case 134:  // alarm enable
        if (error != nullptr) {
            *error = 0;
        }
        return 1;
    default:
        if (error != nullptr) {
            *error = 1;
        }
        return 0;
    }
}
