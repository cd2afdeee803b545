#pragma once

// Every fixed table of the controller, sized in one place so the memory budget
// can be read off. The modules that own the tables name their sizes from here;
// runtime/limits_check.cpp adds up count x sizeof(element) of the big tables
// and holds the total under LIMIT_STATIC_BUDGET at compile time.
//
// Where a table's element is private to its module, an element ceiling
// (*_ENTRY_BYTES) stands here; the module checks its element against it.

#include <cstddef>

// --- Engine memory areas (bytes) ---
inline constexpr std::size_t LIMIT_PROGRAM_BYTES = 2u * 1024u * 1024u;   // largest program image the loader takes
inline constexpr std::size_t LIMIT_RAM_BYTES = 1024u * 1000u * 2u;       // working memory of the control program
inline constexpr std::size_t LIMIT_RETAIN_BYTES = 1024u * 1000u;         // retained memory; a second copy detects changes
inline constexpr std::size_t LIMIT_STACK_BYTES = 1024u * 500u;           // call frames and expression stack
inline constexpr std::size_t LIMIT_REGISTER_BYTES = 1024u * 2u;          // register window the program creates objects through
inline constexpr std::size_t LIMIT_ALU_STACK = 128;                      // operands of one expression
inline constexpr std::size_t LIMIT_RETAIN_FILES = 4;                     // r_tempfile_0..3, written in turn

// --- Object registry ---
inline constexpr std::size_t LIMIT_OBJECTS = 1000;          // name table: objects one program may create
inline constexpr std::size_t LIMIT_OBJECT_NAME_BYTES = 128; // 127 characters + terminator, a BACnet string
inline constexpr std::size_t LIMIT_NAME_BUCKETS = 1024;     // name hash: a power of two above LIMIT_OBJECTS
inline constexpr std::size_t LIMIT_ID_SLOTS = 2048;         // (type, instance) index kept at most half full
inline constexpr std::size_t LIMIT_ID_SLOT_BYTES = 24;      // two pointers and the id
inline constexpr std::size_t LIMIT_COUNTED_LISTS = 32;      // per-type lists whose length is cached
inline constexpr std::size_t LIMIT_COV_SUBSCRIPTIONS = 1024; // change-of-value subscriptions of the device (pages touched only as used)
inline constexpr std::size_t LIMIT_COV_ENTRY_BYTES = 256;   // one subscription with its last values
inline constexpr std::size_t LIMIT_NC_QUEUE_SLOTS = 16;     // per notification class; one stays free
// Recipient lists kept beside the program's text (extensions.building_controller):
// lists held, and the characters of one: 16 destinations of the longest form
// (63 characters) with their separators.
inline constexpr std::size_t LIMIT_NC_RECIPIENT_LISTS = 64;
inline constexpr std::size_t LIMIT_NC_RECIPIENTS = 16;
inline constexpr std::size_t LIMIT_NC_RECIPIENT_TEXT = LIMIT_NC_RECIPIENTS * 64;
// Schedules that write their value to object properties (the same switch):
// schedules with a list and the references of one.
inline constexpr std::size_t LIMIT_SCHEDULE_REF_LISTS = 32;
inline constexpr std::size_t LIMIT_SCHEDULE_REFS = 16;
inline constexpr std::size_t LIMIT_SCHEDULE_REF_BYTES = 48;   // one reference with its write state
inline constexpr std::size_t LIMIT_SERVICE_FILES = 4;       // three service files + the end entry
inline constexpr std::size_t LIMIT_RUN_FILES = 2;           // the event log + the end entry

// --- Network layer and application layer ---
inline constexpr std::size_t LIMIT_NPDU_BYTES = 1506;       // largest NPDU an MS/TP or BACnet/IP frame carries
inline constexpr std::size_t LIMIT_QUEUES = 7;              // MS/TP tx/rx, (unused) BBMD, BACnet/IP tx/rx, SC tx/rx
inline constexpr std::size_t LIMIT_QUEUE_SLOTS = 64;        // per queue; one stays free: 63 messages
inline constexpr std::size_t LIMIT_BIP_SEND_BATCH = 32;     // datagrams the UDP thread hands over in one sendmmsg
inline constexpr std::size_t LIMIT_BIP_FRAME_BYTES = 1536;  // a held datagram: the largest BVLC frame fits
inline constexpr std::size_t LIMIT_ADDRESS_CACHE = 255;     // device -> address bindings from I-Am
inline constexpr std::size_t LIMIT_TSM_TRANSACTIONS = 102;  // confirmed requests this device has open
inline constexpr std::size_t LIMIT_ROUTER_ENTRIES = 32;     // networks reachable through other routers
inline constexpr std::size_t LIMIT_ROUTER_NETS = 32;        // networks listed per router: 31 + the -1 end
inline constexpr std::size_t LIMIT_BDT_ENTRIES = 128;       // broadcast distribution table peers
inline constexpr std::size_t LIMIT_FDT_ENTRIES = 128;       // registered foreign devices
inline constexpr std::size_t LIMIT_FDT_ENTRY_BYTES = 24;    // address, port, TTL, registration tick
// Segmented confirmed requests being reassembled at once, the bytes of one
// (its service data), and the segments one may have (Max_Segments_Accepted).
inline constexpr std::size_t LIMIT_SEGMENT_REQUESTS = 2;
inline constexpr std::size_t LIMIT_SEGMENT_REQUEST_BYTES = 16384;
inline constexpr std::size_t LIMIT_SEGMENTS_ACCEPTED = 32;
// Segmented replies in flight at once and the service data of one (16 full APDUs).
inline constexpr std::size_t LIMIT_SEGMENT_REPLIES = 4;
inline constexpr std::size_t LIMIT_SEGMENT_REPLY_BYTES = 16 * 1476;

// --- Secure Connect link ---
inline constexpr std::size_t LIMIT_SC_CONNECTIONS = 32;     // hub connector, hub-accepted nodes and direct connections
inline constexpr std::size_t LIMIT_SC_RX_BYTES = 4096;      // received bytes of one connection not yet framed
inline constexpr std::size_t LIMIT_SC_TX_BYTES = 8192;      // framed bytes of one connection not yet sent
inline constexpr std::size_t LIMIT_SC_TX_SLOTS = 64;        // NPDUs queued for the link by other threads
inline constexpr std::size_t LIMIT_SC_RESOLUTIONS = 16;     // peers whose direct-connect URIs are known
inline constexpr std::size_t LIMIT_SC_STATUS_RECORDS = 8;   // per SC status list of the port object (nodes, direct, failed)

// --- MS/TP and serial lines ---
inline constexpr std::size_t LIMIT_MSTP_FRAME_BYTES = 1506;    // largest frame data accepted
inline constexpr std::size_t LIMIT_MSTP_STATIONS = 256;        // line statistics: one row per MAC
inline constexpr std::size_t LIMIT_MSTP_STATION_BYTES = 80;    // one row of counters
inline constexpr std::size_t LIMIT_PRESENCE_ENTRIES = 128;     // masters seen on the line (MACs 0..127)
inline constexpr std::size_t LIMIT_PRESENCE_ENTRY_BYTES = 48;  // one station's record
inline constexpr std::size_t LIMIT_CAPTURE_SLOTS = 256;        // frames the capture ring holds between writes
inline constexpr std::size_t LIMIT_CAPTURE_RECORD_BYTES = 1516; // preamble, header, 1505 data bytes, data CRC
inline constexpr std::size_t LIMIT_CAPTURE_SLOT_BYTES = 1528;  // a record with its time and length
inline constexpr std::size_t LIMIT_SERIAL_PORTS = 3;           // fixed pool of serial port objects
inline constexpr std::size_t LIMIT_SERIAL_RX_BYTES = 2048;     // receive ring of one port (2047 usable)
inline constexpr std::size_t LIMIT_SERIAL_PORT_BYTES = 2200;   // one port object with its ring

// --- Command port, log ---
inline constexpr std::size_t LIMIT_CMDPORT_FRAME_BYTES = 1032;  // 8-byte header + 1024 data bytes
inline constexpr std::size_t LIMIT_CMDPORT_CONNECTIONS = 32;    // clients held and served in turn
inline constexpr std::size_t LIMIT_CMDPORT_BACKLOG = 256;       // more wait in the kernel's queue
inline constexpr std::size_t LIMIT_HELD_LOG_LINES = 8;          // lines logged before the log file is known
inline constexpr std::size_t LIMIT_HELD_LOG_LINE_BYTES = 320;

// Static footprint ceiling of the tables above: their sum is about 8.93 MB
// (1,024 COV subscriptions, seven queues, the site's recipient lists), which
// leaves ~5% for growth before someone has to decide on purpose.
inline constexpr std::size_t LIMIT_STATIC_BUDGET = 9u * 1024u * 1024u;
