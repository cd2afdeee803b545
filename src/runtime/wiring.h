#pragma once

// The composition root's one table: every hook through which a lower layer
// calls a higher one. wire() installs them all once at start, before the
// configuration is first loaded; unwire() puts every one back to its default,
// as the tests' reset does. Each member's default is what its layer does
// with nothing installed (a null member installs that default), so
// install(WIRING{}) and unwire() are the same.
//
// A new hook: a member here, its entry in kWiring (wiring.cpp) and one line
// in install(); the layer below keeps a null-means-default setter.

#include "binding/registers.h"
#include "engine/memory.h"
#include "net/npdu.h"
#include "objects/object_services.h"
#include "services/reinit.h"
#include "settings/configuration.h"
#include "settings/device_params.h"

struct WIRING {
    // engine -> binding: the register window's reads and writes.
    RegReadHook reg_read;
    RegWriteHook reg_write;
    // binding -> objects, runtime: object creation, sample time, fatal error, task state, present values.
    REG_SERVICES reg;
    // settings -> objects: the device name must not be another object's.
    device_name_taken_fn device_name_taken;
    // settings -> net: configuration.json's peers to and from the broadcast distribution table.
    conf_bdt_function bdt_load;
    conf_bdt_function bdt_store;
    // net -> services: APDUs addressed to this device.
    npdu_apdu_handler_fn apdu_handler;
    // objects -> services: address cache, APDU settings, transactions, client requests, event and COV
    // notifications.
    const OBJECT_SERVICES* object_services;
    // services -> runtime: ReinitializeDevice's warm or cold restart.
    reinit_restart_function restart;
};

// The production table (every member set).
const WIRING& wiring();
// Installs one table, every member (null: that hook's default).
void install(const WIRING& hooks);
// install(wiring()), once at start.
void wire();
// install(WIRING{}): every hook as before wire().
void unwire();
