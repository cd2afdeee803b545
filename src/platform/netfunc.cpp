/*
 * Reads the numeric IPv4 address of a named network interface through getifaddrs and getnameinfo,
 * and parses dotted-decimal text into four address bytes.
 */
#include "platform/netfunc.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

int bsp_net_getHostAddressByItfcName(const char* itfc_name, char* host)
{
    if (itfc_name == nullptr || host == nullptr)
        return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1)
        return 0;
    int result = 0;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        if (std::strcmp(ifa->ifa_name, itfc_name) != 0)
            continue;
        // Only AF_INET entries get here, so sizeof(sockaddr_in) fits the address; NI_NUMERICHOST
        // gives digits, not a name. The first matching entry decides: a failure does not try later
        // entries.
        const int rc = getnameinfo(ifa->ifa_addr, sizeof(sockaddr_in), host, BSP_NET_HOST_TEXT_SIZE,
                                   nullptr, 0, NI_NUMERICHOST);
        if (rc != 0)
            std::printf("getnameinfo() failed: %s\n", gai_strerror(rc));
        else
            result = 1;
        break;
    }
    freeifaddrs(list);
    return result;
}

int bsp_net_host_to_addr(const char* text, uint8_t* addr)
{
    if (text == nullptr || addr == nullptr)
        return 0;
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        // Fewer than four fields: the missing bytes stay 0.
        if (*p == '\0') {
            addr[i] = 0;
            continue;
        }
        char field[9] = {};
        std::size_t n = 0;
        while (*p != '\0' && *p != '.') {
            // Fields over eight characters keep their first eight. Example: "192.168.300" gives
            // 192, 168, 44 (300 & 0xFF), 0.
            if (n < sizeof field - 1)
                field[n++] = *p;
            ++p;
        }
        addr[i] = static_cast<uint8_t>(std::atoi(field) & 0xFF);
        if (*p == '.')
            ++p;
    }
    return 1;
}
