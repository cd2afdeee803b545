/*
 * Maps port indexes 0 to UART_PORTS - 1 onto serial port objects and forwards each call to them.
 * One receive-notify function is kept per index and attached again whenever that port object is
 * created anew. Calls on an index with no created port return early without reaching the serial
 * layer.
 */
#include "net/uart.h"

#include <array>
#include <cstdio>

#include "net/serial.h"
#include "platform/module_state.h"
#include "settings/configuration.h"

namespace {

struct UartState {
    std::array<serial_t*, UART_PORTS> ports{};
    std::array<void (*)(void), UART_PORTS> rx_notify{};
};
UartState state;
// Open ports are closed (their receivers stopped) before the state is made anew.
KLX_MODULE_STATE(state, "net/uart", [] {
    for (serial_t* port : state.ports) serial_destroy(port);
    state = UartState{};
});

// Null for an index out of range or a port not yet created; serial_available accepts null and
// reports 0.
serial_t* port_of(int port) { return port >= 0 && port < UART_PORTS ? state.ports[port] : nullptr; }

}  // namespace

// The baud argument is ignored; the rate is given later to UartInit.
int UartCreate(int port, const char* name, int /*baud*/) {
    if (port < 0 || port >= UART_PORTS) return 0;
    char configured[UART_NAME_SIZE] = {};
    if (name == nullptr) {
        getExternalSerialMSTPName(configured);
        name = configured;
    }
    // A port created again (board bring-up, then the MS/TP link) takes the new name.
    if (state.ports[port] != nullptr) {
        serial_destroy(state.ports[port]);
        state.ports[port] = nullptr;
    }
    state.ports[port] = serial_create(name);
    if (state.ports[port] == nullptr) {
        printf("Error creating serial %d", port);
        return 0;
    }
    // Attaches the notify function stored for this index, which may have been set before the port
    // existed.
    state.ports[port]->rx_notify = state.rx_notify[port];
    return 1;
}

int UartDestroy(int port) {
    if (port < 0 || port >= UART_PORTS) return 0;
    serial_destroy(state.ports[port]);
    state.ports[port] = nullptr;
    return 1;
}

int UartInit(int port, int baud, int parity, int stop_bits, int data_bits) {
    serial_t* p = port_of(port);
    if (p == nullptr) return port >= UART_PORTS ? 0 : 1;
    serial_close(p);
    // The indexes are zeroed only after serial_close has joined the receiver, so no thread moves
    // end meanwhile.
    p->start = 0;
    p->end = 0;
    // Any serial_connect error (-1, -2 or -3) becomes 1.
    return serial_connect(p, baud, parity, stop_bits, data_bits) == 0 ? 0 : 1;
}

int UartSendBuffer(int port, const uint8_t* bytes, int count) {
    serial_t* p = port_of(port);
    if (p == nullptr) return port >= UART_PORTS ? 0 : -1;
    return serial_send(p, bytes, count);
}

int UartGetData(int port, uint8_t* byte) {
    serial_t* p = port_of(port);
    if (p == nullptr || byte == nullptr) return 0;
    return buffer_get(p, byte);
}

int UartAvailable(int port) { return serial_available(port_of(port)); }

int UartRxFlush(int port) {
    serial_t* p = port_of(port);
    if (p == nullptr) return 0;
    serial_clear(p);
    return 1;
}

int UartIsConnected(int port) {
    serial_t* p = port_of(port);
    return p != nullptr && p->state == 1 ? 1 : 0;
}

int UartSetRxNotify(int port, void (*notify)(void)) {
    if (port < 0 || port >= UART_PORTS) return 0;
    state.rx_notify[port] = notify;
    if (state.ports[port] != nullptr) state.ports[port]->rx_notify = notify;
    return 1;
}

int UartWriteData(int, uint8_t) { return 0; }
int UartTxFlush(int) { return 0; }
int UartSetTxEna(int, int) { return 0; }
int UartSetRxMode(int) { return 0; }
int UartSetTxMode(int) { return 0; }
int UartWaitEOT(int port) { return port >= UART_PORTS ? 0 : 1; }

void getExternalSerialMSTPName(char* name)
{
    if (!name)
        return;
    // snprintf truncates the name to UART_NAME_SIZE - 1 characters and terminates it.
    std::snprintf(name, UART_NAME_SIZE, "%s", conf_getBspConf().mstp_uart_name);
}
