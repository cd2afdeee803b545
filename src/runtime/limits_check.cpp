// Compile-time check of the static footprint of the fixed tables: count x
// element size, elements measured from the real structs where they are public
// and from the ceilings their modules check where they are private.

#include <cstddef>
#include <cstdint>

#include "cmdport/tcpman.h"
#include "services/address.h"
#include "net/bacnet_msg_queue.h"
#include "net/bvlc.h"
#include "net/router.h"
#include "services/tsm.h"
#include "engine/alu.h"
#include "engine/memory.h"
#include "objects/bacnet_objects.h"
#include "platform/limits.h"
#include "runtime/router_table.h"

namespace {

struct Table {
    std::size_t count;
    std::size_t element;
};

constexpr Table kTables[] = {
    {LIMIT_PROGRAM_BYTES, 1},
    {LIMIT_RAM_BYTES, 1},
    {LIMIT_RETAIN_BYTES, 2},   // live area + the copy that detects changes
    {LIMIT_STACK_BYTES, 1},
    {LIMIT_REGISTER_BYTES, 1},
    {LIMIT_ALU_STACK, sizeof(var) + 1},   // operand + its operator
    {LIMIT_OBJECTS, sizeof(BACNET_OBJECT_LIST)},
    {LIMIT_OBJECTS, 2 * sizeof(std::int16_t)},   // name chains
    {LIMIT_NAME_BUCKETS, sizeof(std::int16_t)},
    {LIMIT_ID_SLOTS, 2 * LIMIT_ID_SLOT_BYTES},   // index + the copy kept while a list is dropped
    {LIMIT_COV_SUBSCRIPTIONS, LIMIT_COV_ENTRY_BYTES},
    {LIMIT_NC_RECIPIENT_LISTS, LIMIT_NC_RECIPIENT_TEXT + 1 + sizeof(std::uint32_t)},
    {LIMIT_SCHEDULE_REF_LISTS * LIMIT_SCHEDULE_REFS, LIMIT_SCHEDULE_REF_BYTES},
    {LIMIT_QUEUES * LIMIT_QUEUE_SLOTS, sizeof(_bcnet_queue_msg)},
    {LIMIT_QUEUE_SLOTS - 1, sizeof(_bcnet_queue_msg)},   // the UDP thread's receive batch
    {LIMIT_BIP_SEND_BATCH, LIMIT_BIP_FRAME_BYTES},        // and its send batch
    {LIMIT_ADDRESS_CACHE, sizeof(Address_Cache_Entry)},
    {LIMIT_TSM_TRANSACTIONS, sizeof(BACNET_TSM_DATA)},
    {LIMIT_ROUTER_ENTRIES, sizeof(BACNET_ADDRESS) + 2 * sizeof(std::uint64_t)},
    {LIMIT_ROUTER_ENTRIES, sizeof(_My_ROUTER_TABLE)},
    {LIMIT_BDT_ENTRIES, sizeof(BBMD_TABLE_ENTRY)},
    {LIMIT_FDT_ENTRIES, LIMIT_FDT_ENTRY_BYTES},
    {LIMIT_SEGMENT_REPLIES + 1, LIMIT_SEGMENT_REPLY_BYTES},   // the slots + the work buffer
    {LIMIT_SEGMENT_REQUESTS, LIMIT_SEGMENT_REQUEST_BYTES},
    {LIMIT_MSTP_STATIONS, LIMIT_MSTP_STATION_BYTES},
    {LIMIT_PRESENCE_ENTRIES, LIMIT_PRESENCE_ENTRY_BYTES},
    {LIMIT_CAPTURE_SLOTS, LIMIT_CAPTURE_SLOT_BYTES},
    {LIMIT_SERIAL_PORTS, LIMIT_SERIAL_PORT_BYTES},
    {LIMIT_CMDPORT_CONNECTIONS, LIMIT_CMDPORT_FRAME_BYTES},
    {LIMIT_HELD_LOG_LINES, LIMIT_HELD_LOG_LINE_BYTES},
};

constexpr std::size_t static_footprint()
{
    std::size_t total = 0;
    for (const Table& t : kTables) total += t.count * t.element;
    return total;
}

static_assert(static_footprint() <= LIMIT_STATIC_BUDGET,
              "fixed tables exceed the static memory budget: shrink a table or raise the budget on purpose");

}  // namespace
