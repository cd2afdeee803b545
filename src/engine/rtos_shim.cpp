/*
 * Backs the task delay with a thread sleep and the critical section with one shared mutex.
 */
#include "engine/rtos_shim.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {
std::mutex critical_mutex;
}

void vTaskDelay(std::uint32_t ms) {
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Not recursive: a thread must exit before entering again.
void taskENTER_CRITICAL() { critical_mutex.lock(); }

void taskEXIT_CRITICAL() { critical_mutex.unlock(); }
