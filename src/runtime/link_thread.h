#pragma once

// One skeleton for the link threads of the ports (BACnet/IP, MS/TP): start and
// cooperative stop, the loop (wait for work, one pass), and the announcements
// every port makes on its own network. A link gives what differs as its ops.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/link_common.h"

struct LINK_THREAD_OPS {
    uint8_t port;                     // its row in the port table (net/link_port.h)
    const char* thread_name;          // null: the process's name
    uint32_t (*next_wait_ms)(void);   // how long the thread may wait before its next pass
    void (*wait)(uint32_t ms);        // until woken, input arrives or ms passed
    void (*wakeup)(void);             // ends a wait early; installed as the port's wake-up
    void (*pass)(void);               // one pass: input, queues, step
    void (*thread_start)(void) = nullptr;   // null: none; first thing the thread does
};

// One link thread. start_mutex serialises its start and stop.
struct LinkThread {
    explicit LinkThread(const LINK_THREAD_OPS* link_ops) : ops(link_ops) {}
    const LINK_THREAD_OPS* ops;
    std::mutex start_mutex;
    bool started = false;             // under start_mutex
    pthread_t thread{};
    std::atomic<bool> stop{false};
};

// Installs the port's wake-up. start_mutex held.
void link_thread_install(LinkThread& t);
// Starts the thread; false when it cannot be created. start_mutex held.
[[nodiscard]] bool link_thread_start(LinkThread& t);
// Stops the started thread and waits for it to end. start_mutex held.
void link_thread_stop(LinkThread& t);
// true on t's own thread (a wake-up from there is not needed: it looks at its
// queues before it waits).
[[nodiscard]] bool link_thread_is_current(const LinkThread& t);

// The announcements of a port: I-Am on the eleventh pass, then Who-Is every
// 30 min, I-Am-Router-To-Network and Who-Is-Router-To-Network every hour.
inline constexpr uint32_t LINK_I_AM_PASS = 11;
inline constexpr uint64_t LINK_ROUTER_PERIOD_MS = 3600000;

struct LINK_ANNOUNCE_OPS {
    uint8_t port;
    uint64_t i_am_router_first_ms;   // after the first pass; 0: one period from tick 0
    uint8_t (*mac)(void);            // own MAC: the first Who-Is waits (MAC + 1) x 500 ms
    void (*send_i_am)(void);
    void (*send_who_is)(void);
    bool (*silent)(void);            // null: never; a silent line announces nothing and starts again
};

// I-Am of this device and a global Who-Is, each as an unconfirmed request to
// the local broadcast of `port` (nothing while communication is disabled).
void link_send_i_am(uint8_t port);
void link_send_who_is(uint8_t port);

struct LinkAnnouncer {
    uint32_t pass = 0;
    LinkTimer who_is{};
    LinkTimer i_am_router{};
    LinkTimer who_is_router{};

    void reset(const LINK_ANNOUNCE_OPS& ops);
    // Counts a pass; true on the first, which only starts the timers.
    bool begin(const LINK_ANNOUNCE_OPS& ops);
    // From the eleventh pass on: the I-Am once, then at most one periodic
    // announcement per pass.
    void announce(const LINK_ANNOUNCE_OPS& ops);
    [[nodiscard]] bool starting() const { return pass < LINK_I_AM_PASS; }
    // Before the first pass, whose input waits in the queues for the second.
    [[nodiscard]] bool first_pass_pending() const { return pass == 0; }
    // ms until the next periodic announcement is due.
    [[nodiscard]] uint64_t wait() const;
};
