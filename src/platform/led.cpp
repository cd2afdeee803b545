#include "platform/led.h"

#include "platform/gpio.h"
#include "platform/module_state.h"

namespace {

// Last level written (main thread only), so that the supervisor's tick does
// not rewrite the pin's value file while nothing changes.
struct LedState {
    int last_pin = -1;
    int last_level = -1;
};
LedState led;
KLX_MODULE_STATE(led, "platform/led", [] { led = LedState{}; });

void write_level(int pin, int level)
{
    bsp_gpio_write(pin, level);
    led.last_pin = pin;
    led.last_level = level;
}

}  // namespace

void BSP_LED_Init(int pin, int polarity)
{
    if (pin == 0)
        return;
    bsp_gpio_export(pin);
    bsp_gpio_direction(pin, 1);
    // Off: the inverted pin sits high.
    write_level(pin, polarity != 0 ? 1 : 0);
}

void BSP_LED_Set(int, int on, int pin, int polarity)
{
    if (pin == 0)
        return;
    const int lit = on != 0 ? 1 : 0;
    const int level = polarity != 0 ? !lit : lit;
    if (pin == led.last_pin && level == led.last_level)
        return;
    write_level(pin, level);
}
