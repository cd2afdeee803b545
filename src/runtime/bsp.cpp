#include "runtime/bsp.h"

#include "net/uart.h"
#include "engine/heap.h"
#include "engine/retain_file.h"
#include "platform/module_state.h"
#include "settings/configuration.h"

#include <cstdio>

namespace {

bsp_struct bsp_state{};
KLX_MODULE_STATE(bsp_state, "runtime/bsp", [] { bsp_state = bsp_struct{}; });

// Serial port objects of the driver (port 0 is the MS/TP line).
int create_port(int port, const char* name) { return UartCreate(port, name, 0); }
// closing a port that is not open is harmless
void destroy_port(int port) { (void)UartDestroy(port); }

}  // namespace

int bsp_init(const bsp_struct* config)
{
    if (config == nullptr)
        return 0;
    for (int port = 0; port < BSP_COM_PORTS; ++port) {
        std::snprintf(bsp_state.com_name[port], BSP_COM_NAME_SIZE, "%.*s",
                      static_cast<int>(BSP_COM_NAME_SIZE - 1), config->com_name[port]);
        if (create_port(port, bsp_state.com_name[port]) == 0) {
            std::printf("Error creating serial %d", port);
            return 0;
        }
    }
    rf_Init();
    xMemInit();
    return 1;
}

int bsp_destroy()
{
    for (int port = 0; port < BSP_COM_PORTS; ++port)
        destroy_port(port);
    return 1;
}

int bsp_runtime()
{
    const uint64_t every = conf_get().retain_write_ms;
    if (every == 0) {
        // Without the setting: an attempt every 11th period, a write at most every 5 s.
        rf_setWriteInterval(RETAIN_FILE_MIN_INTERVAL_MS);
        rf_Check(10);
    } else {
        // With it: a comparison each period once that much time has passed, so a
        // change reaches the disk within the setting plus one period.
        rf_setWriteInterval(every);
        rf_Check(0);
    }
    return 1;
}

const char* bsp_getComName(int port)
{
    if (port < 0 || port >= BSP_COM_PORTS)
        return "";
    return bsp_state.com_name[port];
}
