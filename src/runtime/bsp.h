#pragma once

// Board bring-up and tear-down: serial ports, retained memory, engine heap.

#include <cstddef>

#include "platform/limits.h"

constexpr int BSP_COM_PORTS = LIMIT_SERIAL_PORTS;
constexpr std::size_t BSP_COM_NAME_SIZE = 64;

// Serial-port names in port order; port 0 is the MS/TP port.
struct bsp_struct {
    char com_name[BSP_COM_PORTS][BSP_COM_NAME_SIZE];
};

// 1 success; 0 without a configuration or when a port cannot be created.
int bsp_init(const bsp_struct* config);
int bsp_destroy();
// Periodic board work of the normal run (retained-memory check); 1.
int bsp_runtime();

// Name given to bsp_init for a port ("" when unset or out of range).
const char* bsp_getComName(int port);
