#pragma once

// General-purpose pins through Linux sysfs GPIO. All return 1, or 0 when the
// sysfs file cannot be opened.

#include <cstdint>

constexpr const char* BSP_GPIO_DEFAULT_ROOT = "/sys/class/gpio/";

int bsp_gpio_export(int pin);
int bsp_gpio_direction(int pin, int output);
int bsp_gpio_write(int pin, int level);

// The sysfs root. Default "/sys/class/gpio/", or the environment variable
// KLX_GPIO_ROOT when set; tests point it at a temporary folder. Null restores
// that default.
void bsp_gpio_setRoot(const char* root);
const char* bsp_gpio_getRoot();
