#pragma once

// Line speeds termios has no constant for (76800 on Linux): set through the
// kernel's own rate field. Apart from serial.cpp because its structure clashes
// with the C library's termios.

// Sets the open tty's input and output speed to baud; false when the driver refuses.
[[nodiscard]] bool serial_baud_set_custom(int fd, int baud);
