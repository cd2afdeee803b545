/*
 * Drives Linux sysfs GPIO pins by writing short text into files under a root folder. The root is
 * chosen lazily under a mutex: the value set by bsp_gpio_setRoot, else KLX_GPIO_ROOT, else the
 * default, always ending in '/'.
 */
#include "platform/gpio.h"

#include "platform/module_state.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex g_root_mutex;
struct GpioState {
    std::string root;  // empty: not chosen yet (the environment or the default then)
};
GpioState gpio;
// Resetting empties the root, so the next call re-reads the environment.
KLX_MODULE_STATE(gpio, "platform/gpio", [] {
    std::lock_guard lock(g_root_mutex);
    gpio = GpioState{};
});

std::string root()
{
    std::lock_guard lock(g_root_mutex);
    if (gpio.root.empty()) {
        const char* env = std::getenv("KLX_GPIO_ROOT");
        // KLX_GPIO_ROOT="/tmp/g" gives "/tmp/g/"; an empty variable counts as unset.
        gpio.root = (env != nullptr && env[0] != '\0') ? env : BSP_GPIO_DEFAULT_ROOT;
        if (gpio.root.back() != '/')
            gpio.root += '/';
    }
    return gpio.root;
}

int write_file(const char* path, const char* text)
{
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr)
        return 0;
    std::fputs(text, f);
    std::fflush(f);
    std::fclose(f);
    return 1;
}

int write_pin_file(int pin, const char* leaf, const char* text)
{
    char path[256];
    std::snprintf(path, sizeof path, "%s/gpio%d%s", root().c_str(), pin, leaf);
    return write_file(path, text);
}

}  // namespace

void bsp_gpio_setRoot(const char* new_root)
{
    std::lock_guard lock(g_root_mutex);
    // Null or "" empties the root, so the next root() call picks it again.
    gpio.root = new_root != nullptr ? new_root : "";
    if (!gpio.root.empty() && gpio.root.back() != '/')
        gpio.root += '/';
}

const char* bsp_gpio_getRoot()
{
    // Per-thread copy: the pointer stays valid until this thread calls again.
    static thread_local std::string copy;
    copy = root();
    return copy.c_str();
}

int bsp_gpio_export(int pin)
{
    char path[256];
    // With the default root this writes the pin number to "/sys/class/gpio/export".
    std::snprintf(path, sizeof path, "%sexport", root().c_str());
    char number[16];
    std::snprintf(number, sizeof number, "%d", pin);
    return write_file(path, number);
}

int bsp_gpio_direction(int pin, int output)
{
    return write_pin_file(pin, "/direction", output != 0 ? "out" : "in");
}

int bsp_gpio_write(int pin, int level)
{
    return write_pin_file(pin, "/value", level != 0 ? "1" : "0");
}
