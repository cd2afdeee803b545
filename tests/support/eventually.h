#pragma once

// Waiting by polling with a deadline, never a fixed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace klxtest {

// Polls pred every 50 ms until it holds; false at the deadline.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace klxtest
