#include "platform/led.h"

#include "platform/gpio.h"
#include "runtime/device_params.h"

void BSP_LED_Init()
{
    const _GEN_DEFS* params = dGetGeneralData();
    if (params == nullptr || params->led_activity == 0)
        return;
    bsp_gpio_export(params->led_activity);
    bsp_gpio_direction(params->led_activity, 1);
    // Off: the inverted pin sits high.
    bsp_gpio_write(params->led_activity, params->led_polarity != 0 ? 1 : 0);
}

void BSP_LED_Set(int, int on)
{
    const _GEN_DEFS* params = dGetGeneralData();
    if (params == nullptr || params->led_activity == 0)
        return;
    const int lit = on != 0 ? 1 : 0;
    bsp_gpio_write(params->led_activity, params->led_polarity != 0 ? !lit : lit);
}
