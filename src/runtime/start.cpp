#include "runtime/start.h"

#include <cstdio>
#include <cstring>

std::atomic<uint8_t> exit_sig{0};
std::atomic<uint8_t> quit_sig{0};
std::mutex mx_tcpman;

int start(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%d.%d.%d\n", 1, 1, 0);
        return 0;
    }
    return 0;
}

void sig_handler(int) {}
int tcp_incoming_data(uint8_t*, int) { return 0; }
int running_func(void*) { return 0; }
void BACnetMSTP_LED_soleMaster() {}
void getExternalSerialMSTPName(char* name) { if (name) name[0] = 0; }
