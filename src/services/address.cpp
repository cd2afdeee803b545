/*
 * Maps device instances to network addresses and maximum APDU sizes, kept in a fixed array guarded
 * by the model lock. address_add refreshes a known device or stores a new one.
 * address_bind_request reserves a pending-bind entry for an unknown device, and a later
 * address_add completes it. Lookups and address_list_encode skip pending entries. An entry is free
 * exactly when its in-use flag is clear, and this device's own instance is never stored.
 */
#include "services/address.h"

#include <algorithm>
#include <array>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

namespace {

// Entries below this index are never replaced.
constexpr std::size_t kTopProtectedEntry = 0;
// One past the largest valid instance, so no range-checked device_id can match it before
// address_own_device_id_set runs.
constexpr std::uint32_t kNoOwnDevice = BACNET_MAX_INSTANCE + 1;

// Everything the cache holds; address_init() starts it over.
struct AddressState {
    std::array<Address_Cache_Entry, MAX_ADDRESS_CACHE> entries{};
    std::uint32_t own_device_id = kNoOwnDevice;   // none until the task sets it
};
AddressState state;
KLX_MODULE_STATE(state, "services/address", address_init);

bool in_use(const Address_Cache_Entry& e) { return (e.Flags & BAC_ADDR_IN_USE) != 0; }

Address_Cache_Entry* find_device(std::uint32_t device_id)
{
    for (auto& e : state.entries) {
        if (in_use(e) && e.device_id == device_id)
            return &e;
    }
    return nullptr;
}

Address_Cache_Entry* find_unused()
{
    for (auto& e : state.entries) {
        if (!in_use(e))
            return &e;
    }
    return nullptr;
}

// The replaceable entry with the smallest time-to-live (the last of equals)
// among those whose flags, masked by mask, equal want.
Address_Cache_Entry* smallest_ttl(std::uint8_t mask, std::uint8_t want)
{
    Address_Cache_Entry* victim = nullptr;
    // Starting at kTopProtectedEntry skips that many leading entries; at zero every entry is a
    // candidate.
    for (std::size_t i = kTopProtectedEntry; i < state.entries.size(); ++i) {
        Address_Cache_Entry& e = state.entries[i];
        if (!in_use(e) || (e.Flags & mask) != want)
            continue;
        // Using <= lets a later equal entry win: learnt TTLs 3600, 60, 60 at indices 0..2 pick
        // index 2.
        if (victim == nullptr || e.TimeToLive <= victim->TimeToLive)
            victim = &e;
    }
    return victim;
}

// A full cache gives up a learnt entry first, then a pending bind request.
Address_Cache_Entry* replacement_entry()
{
    // The first pass uses mask BIND_REQ|STATIC with want 0, so it takes only learnt, non-static
    // entries. The second pass wants exactly BIND_REQ. Neither pass can choose a static entry.
    Address_Cache_Entry* victim = smallest_ttl(BAC_ADDR_BIND_REQ | BAC_ADDR_STATIC, 0);
    if (victim == nullptr)
        victim = smallest_ttl(BAC_ADDR_BIND_REQ | BAC_ADDR_STATIC, BAC_ADDR_BIND_REQ);
    return victim;
}

Address_Cache_Entry* new_entry()
{
    Address_Cache_Entry* e = find_unused();
    return e != nullptr ? e : replacement_entry();
}

}  // namespace

void address_init()
{
    ModelLock guard;
    state.entries.fill(Address_Cache_Entry{});
    state.own_device_id = kNoOwnDevice;
}

void address_own_device_id_set(std::uint32_t device_id)
{
    ModelLock guard;
    state.own_device_id = device_id;
}

void address_add(std::uint32_t device_id, unsigned max_apdu, const BACNET_ADDRESS* src)
{
    if (src == nullptr || device_id > BACNET_MAX_INSTANCE)
        return;
    ModelLock guard;
    if (device_id == state.own_device_id)
        return;
    if (Address_Cache_Entry* e = find_device(device_id)) {
        e->address = *src;
        e->max_apdu = max_apdu;
        // A pending bind that is now answered becomes a normal learnt entry with the long
        // lifetime. Otherwise the flags choose the refresh: static entries never expire, short-TTL
        // entries get the short time and the rest get the long one.
        if (e->Flags & BAC_ADDR_BIND_REQ) {
            e->Flags &= static_cast<std::uint8_t>(~BAC_ADDR_BIND_REQ);
            e->TimeToLive = BAC_ADDR_LONG_TIME;
        } else if (e->Flags & BAC_ADDR_STATIC) {
            e->TimeToLive = BAC_ADDR_FOREVER;
        } else if (e->Flags & BAC_ADDR_SHORT_TTL) {
            e->TimeToLive = BAC_ADDR_SHORT_TIME;
        } else {
            e->TimeToLive = BAC_ADDR_LONG_TIME;
        }
        return;
    }
    // A new device is stored with only the in-use flag and the short lifetime. The entry may be a
    // reused one, whose old contents are wholly overwritten.
    Address_Cache_Entry* e = new_entry();
    if (e == nullptr)
        return;
    *e = Address_Cache_Entry{BAC_ADDR_IN_USE, device_id, max_apdu, *src, BAC_ADDR_SHORT_TIME};
}

bool address_get_by_device(std::uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* src)
{
    ModelLock guard;
    const Address_Cache_Entry* e = find_device(device_id);
    if (e == nullptr || (e->Flags & BAC_ADDR_BIND_REQ))
        return false;
    if (max_apdu != nullptr)
        *max_apdu = e->max_apdu;
    if (src != nullptr)
        *src = e->address;
    return true;
}

bool address_bind_request(std::uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* src)
{
    ModelLock guard;
    if (address_get_by_device(device_id, max_apdu, src))
        return true;
    // An entry still found here must be a pending bind already reserved, so a repeated request
    // adds nothing.
    if (device_id > BACNET_MAX_INSTANCE || device_id == state.own_device_id || find_device(device_id) != nullptr)
        return false;
    // Only a free entry: a pending request never pushes out a known device.
    if (Address_Cache_Entry* e = find_unused())
        *e = Address_Cache_Entry{static_cast<std::uint8_t>(BAC_ADDR_IN_USE | BAC_ADDR_BIND_REQ), device_id, 0,
                                 BACNET_ADDRESS{}, BAC_ADDR_SHORT_TIME};
    return false;
}

void address_remove_device(std::uint32_t device_id)
{
    ModelLock guard;
    if (Address_Cache_Entry* e = find_device(device_id))
        *e = Address_Cache_Entry{};
}

bool address_get_entry(int index, Address_Cache_Entry* entry)
{
    if (index < 0 || index >= MAX_ADDRESS_CACHE || entry == nullptr)
        return false;
    ModelLock guard;
    *entry = state.entries[static_cast<std::size_t>(index)];
    return true;
}

int address_list_encode(std::uint8_t* apdu, unsigned apdu_size)
{
    if (apdu == nullptr)
        return 0;
    ModelLock guard;
    unsigned len = 0;
    // Each binding is encoded into item first and copied into apdu only once its full length is
    // known to fit.
    std::uint8_t item[32];
    for (const auto& e : state.entries) {
        if (!in_use(e) || (e.Flags & BAC_ADDR_BIND_REQ))
            continue;
        int n = encode_application_object_id(item, OBJECT_DEVICE, e.device_id);
        n += encode_application_unsigned(item + n, e.address.net);
        BACNET_OCTET_STRING mac{};
        // A non-zero len means the binding carries adr, which is reported; otherwise mac is.
        if (e.address.len != 0)
            // address lengths are bounded by BACNET_ADDRESS
            (void)octetstring_init(&mac, e.address.adr, e.address.len);
        else
            // address lengths are bounded by BACNET_ADDRESS
            (void)octetstring_init(&mac, e.address.mac, e.address.mac_len);
        n += encode_application_octet_string(item + n, &mac);
        // Example: with apdu_size 20, 12 bytes already written and a 10-byte binding, 22 > 20
        // gives -1 instead of a shortened list.
        if (len + static_cast<unsigned>(n) > apdu_size)
            return -1;
        std::copy(item, item + n, apdu + len);
        len += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int address_count()
{
    ModelLock guard;
    return static_cast<int>(std::count_if(state.entries.begin(), state.entries.end(), in_use));
}
