#pragma once

// An RS-485 line in memory for the MS/TP fuzz target, installed as the port
// table of net/rs485.h. Bytes put on the line with line_feed wait for the
// receiver; frames the node sends are kept for the target to check. There is
// no serial port, receiver thread or turnaround sleep.

#include <cstdint>
#include <span>
#include <vector>

#include "net/rs485.h"

namespace fuzz {

struct FakeLine {
    std::vector<std::uint8_t> rx;    // waiting for the node
    std::size_t rx_pos = 0;
    std::vector<std::vector<std::uint8_t>> sent;
};

inline FakeLine& line()
{
    static FakeLine l;
    return l;
}

inline void line_feed(std::span<const std::uint8_t> bytes)
{
    FakeLine& l = line();
    l.rx.erase(l.rx.begin(), l.rx.begin() + static_cast<std::ptrdiff_t>(l.rx_pos));
    l.rx_pos = 0;
    l.rx.insert(l.rx.end(), bytes.begin(), bytes.end());
}

inline const RS485_PORT_OPS* fake_line_port()
{
    static constexpr RS485_PORT_OPS ops = {
        [](std::uint32_t) { line() = FakeLine{}; },
        [](std::uint32_t) { return true; },
        [] {},
        [](const std::uint8_t* buffer, std::uint16_t count) {
            line().sent.emplace_back(buffer, buffer + count);
            return true;
        },
        [](std::uint8_t* data) {
            FakeLine& l = line();
            if (l.rx_pos >= l.rx.size()) return false;
            *data = l.rx[l.rx_pos++];
            return true;
        },
        [] { return static_cast<int>(line().rx.size() - line().rx_pos); },
        [] {
            line().rx.clear();
            line().rx_pos = 0;
        },
        [] { return true; },   // the fuzzed line is always plugged in
        [](void (*)(void)) {},
        [](std::uint32_t) {},
    };
    return &ops;
}

}  // namespace fuzz
