#include "comm/bacnet_task.h"

namespace {
bool bac_task_inited = false;
}  // namespace

void vBacnetTaskInit(ST_BACTASK_STAT_t* stat) { (void)stat; }  // TODO
int vBacnetTask(ST_BACTASK_STAT_t* stat) { return (stat && stat->pVoidQilSpecific) ? 0 : -1; }
void vBacnetTaskExit(void) {}
bool bacnet_isTaskInited(void) { return bac_task_inited; }
int bacnet_property_do_action(uint32_t, uint32_t, uint32_t, void*, uint8_t* error)
{
    if (error) *error = 1;
    return 0;
}
