#pragma once

// MS/TP link manager: the MS/TP thread (state machines, received NPDUs to the
// network layer, transaction timers) and the periodic announcements of the
// MS/TP side.

#include <cstdint>

// dlmstp_init, the link parameters from the device record (the baud rate opens
// the port), then the MS/TP thread. 0, or -1 when the thread cannot be created.
int mstp_manager_init(void);
// Stops the thread cooperatively and releases the serial port.
void mstp_manager_exit(void);
// While set the thread neither receives nor sends nor steps.
void mstp_ignore_traffic_on_serial_port(bool ignore);
// Wakes the MS/TP thread: bytes came in, something was queued for sending.
void mstp_manager_wakeup(void);
// One pass: transaction timers, one received NPDU, announcements.
void mstp_manager_step(void);
// Tick of the last received data frame (the 60 s silence rule).
void mstp_manager_frame_received(void);
