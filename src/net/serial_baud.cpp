/*
 * Sets a tty to any numeric rate: it reads the kernel's termios2, replaces the CBAUD bits with
 * BOTHER and writes the rate into both speed fields.
 */
#include "net/serial_baud.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// From <sys/ioctl.h>, which cannot sit beside <asm/termbits.h>.
extern "C" int ioctl(int fd, unsigned long request, ...);

bool serial_baud_set_custom(int fd, int baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    return ioctl(fd, TCSETS2, &tio) == 0;
}
