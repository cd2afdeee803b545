#pragma once

// Secure Connect port manager: with "bacnet_conf"."sc_conf" in the
// configuration, the SC link (its own thread, net/bsc_link) and the SC port's
// thread of the port table: received NPDUs to the network layer, queued PDUs
// to the link, the port's announcements. Without sc_conf nothing starts and
// the port table has no SC row.

// Starts both threads once; later calls (a BACnet task restart) keep them. 0
// also when no SC port is configured, -1 when the link cannot start (the
// reason printed and logged).
int sc_manager_init(void);
// Orderly disconnect of every SC peer, then both threads end.
void sc_manager_exit(void);
