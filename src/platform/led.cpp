#include "platform/led.h"

#include <mutex>

#include "platform/gpio.h"
#include "settings/configuration.h"
#include "settings/device_params.h"

namespace {

// Last level written (main thread only), so that the supervisor's tick does
// not rewrite the pin's value file while nothing changes.
int last_pin = -1;
int last_level = -1;

void write_level(int pin, int level)
{
    bsp_gpio_write(pin, level);
    last_pin = pin;
    last_level = level;
}

}  // namespace

void BSP_LED_Init()
{
    const _GEN_DEFS* params = dGetGeneralData();
    if (params == nullptr || params->led_activity == 0)
        return;
    bsp_gpio_export(params->led_activity);
    bsp_gpio_direction(params->led_activity, 1);
    // Off: the inverted pin sits high.
    write_level(params->led_activity, params->led_polarity != 0 ? 1 : 0);
}

void BSP_LED_Set(int, int on)
{
    int pin = 0;
    int polarity = 0;
    {
        // The command port and the links rewrite the record from their threads.
        std::lock_guard<std::recursive_mutex> lk(conf_lock());
        const _GEN_DEFS* params = dGetGeneralData();
        if (params != nullptr) {
            pin = params->led_activity;
            polarity = params->led_polarity;
        }
    }
    if (pin == 0)
        return;
    const int lit = on != 0 ? 1 : 0;
    const int level = polarity != 0 ? !lit : lit;
    if (pin == last_pin && level == last_level)
        return;
    write_level(pin, level);
}
