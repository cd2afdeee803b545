#pragma once

// Cooperative-task shims kept from the firmware's RTOS days.

#include <cstdint>

// Flushes standard output and sleeps.
void vTaskDelay(std::uint32_t ms);

// Critical section of the message queues: one process-wide plain mutex shared
// by all threads. Never call out of the object model while holding it.
void taskENTER_CRITICAL();
void taskEXIT_CRITICAL();
