#include "comm/apdu.h"

// Placeholder until the application-layer services land: the APDU is ignored.
void apdu_handler(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len) {
    (void)src;
    (void)apdu;
    (void)apdu_len;
}
