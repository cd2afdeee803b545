#pragma once

// RS-485 glue of the MS/TP link. The MS/TP code reaches the line through a
// small table of functions; the default one drives serial port 0, tests and
// fuzz targets install a line of their own.

#include <cstdint>

// How often the MS/TP link tries a port that is not open.
inline constexpr uint32_t RS485_REOPEN_INTERVAL_MS = 5000;

struct RS485_PORT_OPS {
    void (*create)(uint32_t baud);               // port object, not yet open
    bool (*open)(uint32_t baud);                 // 8N1 at baud; true when connected
    void (*close)(void);
    bool (*write)(const uint8_t* buffer, uint16_t count);   // true when the whole frame went out
    bool (*read)(uint8_t* data);                 // true and the byte when one was waiting
    int (*waiting)(void);                        // bytes waiting, without taking them
    void (*flush_rx)(void);
    bool (*connected)(void);
    void (*set_rx_notify)(void (*notify)(void));
    void (*delay_us)(uint32_t us);               // the rest of the line turnaround
};

// Installs the line (null: serial port 0). Call before the MS/TP link starts.
void RS485_Set_Port(const RS485_PORT_OPS* ops);
// The serial port 0 table, for tests that wrap it.
[[nodiscard]] const RS485_PORT_OPS* RS485_Serial_Port(void);

// Creates port 0 with the configured device name; the device opens with the baud rate.
void RS485_Initialize(void);
// Opens port 0 at the baud rate, 8 data bits, no parity, one stop bit; true when connected.
[[nodiscard]] bool RS485_Set_Baud_Rate(uint32_t baud);
uint32_t RS485_Get_Baud_Rate(void);
// True when the frame was written to the open port.
bool RS485_Send_Data(const uint8_t* buffer, uint16_t count);
// true and the byte when one was waiting.
[[nodiscard]] bool RS485_DataAvailable(uint8_t* data);
// Bytes waiting, without taking them.
[[nodiscard]] int RS485_BytesWaiting(void);
void RS485_FlushRx(void);
void RS485_FlushTx(void);
[[nodiscard]] bool RS485_ReceiveError(void);
// Line turnaround before a frame: what is left of 40 bit times since the line's
// last activity (bytes received, a frame sent).
void RS485_Turnaround_Delay(void);
// The last us of the turnaround are spun on the clock instead of slept
// (bacnet_conf.mstp_conf.mstp_turnaround_spin_us; 0: all of it is slept): a
// wake-up from the sleep that comes up to that late still sends on time.
void RS485_Set_Turnaround_Spin(uint32_t us);
// 40 bit times in microseconds, rounded up.
uint32_t RS485_Turnaround_Us(uint32_t baud);
// Called once by the thread that waits out the turnaround, when it starts: its
// sleeps and timed waits get 1 us of timer slack instead of the default 50 us,
// a fifth of the turnaround at 115200.
void RS485_Prepare_Waiting_Thread(void);
void RS485_Transmitter_Enable(bool enable);
// Releases port 0.
void RS485_Cleanup(void);
// true while port 0 is open and its receiver runs: the MS/TP link can send.
[[nodiscard]] bool RS485_Is_Connected(void);
// Opens port 0 again when it is not open (adapter missing at start or
// unplugged since); true when it is open afterwards. The first failure after
// the port was open (or at start) is reported once at error level, the
// return of the port once at info level.
bool RS485_Reopen(void);
// Function called from the serial receiver when bytes arrive or the line goes (null: none).
void RS485_Set_Rx_Notify(void (*notify)(void));
