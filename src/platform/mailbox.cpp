#include "platform/mailbox.h"

#include <cstring>

#include "platform/module_state.h"

namespace {
// One slot, written by the BACnet service handlers and the BACnet task and read
// by the BACnet task; a message posted while another is pending replaces it.
ST_BAC_MSG_t _BacMsg{};
KLX_MODULE_STATE(_BacMsg, "platform/mailbox", bactask_msg_init);
}  // namespace

void bactask_msg_init(void)
{
    _BacMsg = ST_BAC_MSG_t{};
}

int bactask_msg_push(uint8_t from, const ST_BAC_EXCHG_t* exchange)
{
    if (exchange != nullptr) {
        std::memcpy(&_BacMsg.st_Exchg, exchange, sizeof(ST_BAC_EXCHG_t));
    }
    _BacMsg.u8_messagefrom = from;
    return 1;
}

int bactask_msg_newmsg(uint8_t* from)
{
    const uint8_t src = _BacMsg.u8_messagefrom;
    if (from != nullptr) {
        *from = src;
    }
    return src != BAC_MSG_EMPTY ? 1 : 0;
}

ST_BAC_EXCHG_t* bactask_msg_pop(uint8_t* from)
{
    if (from != nullptr) {
        *from = _BacMsg.u8_messagefrom;
    }
    _BacMsg.u8_messagefrom = BAC_MSG_EMPTY;
    return &_BacMsg.st_Exchg;
}
