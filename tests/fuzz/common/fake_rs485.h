#pragma once

// An RS-485 line in memory for the MS/TP fuzz target: this program defines
// every function of comm/rs485.h, so the linker never takes the real glue
// (serial port, receiver thread, turnaround sleep) from the library. Bytes
// put on the line with line_feed wait for the receiver; frames the node
// sends are kept for the target to check. A function added to rs485.h must
// be added here too, or the link fails with duplicate symbols. Include in
// one fuzz target only.

#include <cstdint>
#include <span>
#include <vector>

#include "comm/rs485.h"

namespace fuzz {

struct FakeLine {
    std::vector<std::uint8_t> rx;    // waiting for the node
    std::size_t rx_pos = 0;
    std::vector<std::vector<std::uint8_t>> sent;
    std::uint32_t baud = 38400;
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

}  // namespace fuzz

void RS485_Initialize(void) { fuzz::line() = fuzz::FakeLine{}; }
bool RS485_Set_Baud_Rate(uint32_t baud)
{
    fuzz::line().baud = baud;
    return true;
}
uint32_t RS485_Get_Baud_Rate(void) { return fuzz::line().baud; }
void RS485_Send_Data(const uint8_t* buffer, uint16_t count) { fuzz::line().sent.emplace_back(buffer, buffer + count); }
bool RS485_DataAvailable(uint8_t* data)
{
    fuzz::FakeLine& l = fuzz::line();
    if (l.rx_pos >= l.rx.size()) return false;
    *data = l.rx[l.rx_pos++];
    return true;
}
int RS485_BytesWaiting(void) { return static_cast<int>(fuzz::line().rx.size() - fuzz::line().rx_pos); }
void RS485_FlushRx(void)
{
    fuzz::line().rx.clear();
    fuzz::line().rx_pos = 0;
}
void RS485_FlushTx(void) {}
bool RS485_ReceiveError(void) { return false; }
void RS485_Turnaround_Delay(void) {}
uint32_t RS485_Turnaround_Ms(uint32_t baud) { return baud == 0 ? 1 : 40000 / baud + 1; }
void RS485_Transmitter_Enable(bool) {}
void RS485_Cleanup(void) {}
void RS485_Set_Rx_Notify(void (*)(void)) {}
bool RS485_Is_Connected(void) { return true; }   // the fuzzed line is always plugged in
