#pragma once

#include <cstdint>

#include "runtime/bac_qil_app.h"

struct _BACNET_TASK_PARAMS {
    bool exit;
    volatile bool first_start;  // the objects' do-init pass is still to be run
};

// Start of an application run: memory, data links, Device object, service handlers.
// Does nothing when stat or its parameters are null.
void vBacnetTaskInit(ST_BACTASK_STAT_t* stat);
// One pass: mailbox relay, do-init once, do-run. -1 for null stat/parameters, else 0.
int vBacnetTask(ST_BACTASK_STAT_t* stat);
// End of an application run: MS/TP link closed, objects freed.
void vBacnetTaskExit(void);

bool bacnet_isTaskInited(void);

// Present value of an object by BACnet type and instance, written to value
// (float, byte or 64-bit by type). 1 and error 0 on success; 0 and error 1 for a
// type not served. property is not used.
int bacnet_property_do_action(uint32_t object_type, uint32_t instance, uint32_t property,
                              void* value, uint8_t* error);
