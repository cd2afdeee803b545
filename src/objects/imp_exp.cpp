/*
 * Runs Import/Export objects: each one finds a remote object by name through Who-Has, then either
 * reads that object's present value into a ticket (import) or writes a ticket value to it
 * (export). imp_exp_step drives one object per pass as a state machine, and acknowledgement
 * handlers find the object by invoke ID and release or fail it. When the building-controller
 * extension is on, reads are only marked due during the pass. The last object's run then sends
 * them per device, as Read-Property-Multiple or as Read-Property. Shared state g holds the object
 * list, the RPM switch and a ring of devices that refused RPM. Objects need IMP_EXP_Compile to
 * bind their addresses and IMP_EXP_Do_Init before IMP_EXP_Do_Run.
 */
#include "objects/imp_exp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/bacnet_memory_itfc.h"
#include "binding/registers.h"
#include "codec/bacapp.h"
#include "objects/common.h"
#include "objects/experiod.h"
#include "objects/iov_common.h"
#include "objects/object_services.h"
#include "objects/tobj_common.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "settings/configuration.h"

namespace {

// Devices remembered as refusing Read-Property-Multiple; the oldest goes first.
constexpr std::size_t kRpmRefusingPeers = 16;
// Largest result element of a present value in an RPM ACK (object, tags,
// property, value or error): how many reads one request may carry.
constexpr unsigned kRpmResultBytes = 20;
// Subtracted from the peer's max-APDU before dividing by kRpmResultBytes: with 480 bytes,
// (480-3)/20 gives 23 reads per request.
constexpr unsigned kRpmAckHeaderBytes = 3;
// Reads of one request at most, whatever the peer's max-APDU.
constexpr unsigned kRpmMaxRefs = 64;

struct ImpExpState {
    // List head; its pNext chain reaches every Import/Export object.
    _a_value_object tail{};
    bool rpm = false;   // extensions.building_controller, read at each object's start
    // A ring of refusing device instances. refusing_used counts the valid slots (at most 16), and
    // refusing_next is the slot overwritten next.
    std::array<std::uint32_t, kRpmRefusingPeers> refusing{};
    std::size_t refusing_used = 0;
    std::size_t refusing_next = 0;
};
ImpExpState g;
// The reset lambda puts the whole module state back to its defaults.
KLX_MODULE_STATE(g, "objects/imp_exp", [] { g = ImpExpState{}; });

constexpr std::uint32_t kType = OBJECT_IMPORT_EXPORT;
// Markers for "not found": no type, no instance, no property.
constexpr std::uint16_t kNoType = 65535;
constexpr std::uint32_t kNoInstance = 0xFFFFFFFFu;
constexpr std::uint32_t kNoProperty = 4194303;

_imp_exp_object_t* rec(_a_value_object* node)
{
    return node ? static_cast<_imp_exp_object_t*>(node->pSpecific) : nullptr;
}

// A real NaN marks "no value read". Reset and Create put it back, and an import writes it to its
// ticket until a read succeeds.
s_any_number nan_value()
{
    s_any_number v{};
    v.type = treal;
    v.value.vreal = std::numeric_limits<float>::quiet_NaN();
    return v;
}

// Each getter is true only when the memory interface returns 1.
bool get_bool(std::uint32_t address, bool* value) { return bacnet_mem_itfc_getBool(value, address, nullptr) == 1; }
bool get_u32(std::uint32_t address, std::uint32_t* value)
{
    return bacnet_mem_itfc_getUint32(value, address, nullptr) == 1;
}
bool get_i32(std::uint32_t address, std::int32_t* value)
{
    return bacnet_mem_itfc_getInt32(value, address, nullptr) == 1;
}
bool get_name(const _imp_exp_object_t* r, char (&name)[128])
{
    // The name is zeroed and read with one byte to spare, so it is always terminated.
    std::memset(name, 0, sizeof name);
    return bacnet_mem_itfc_getString(name, r->pForeignObjectName, sizeof name - 1) >= 0;
}

bool elapsed(std::uint64_t start, std::uint32_t interval) { return Time_elapsedTimer(start, interval) != 0; }

// True when another object waiting on an RPM holds the same invoke ID.
bool shares_invoke(const _imp_exp_object_t* r)
{
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext) {
        const _imp_exp_object_t* other = rec(n);
        if (other && other != r && other->rpmShared && other->invoke_id == r->invoke_id)
            return true;
    }
    return false;
}

// Forgets the request without freeing its invoke ID (the transaction has
// ended or another object still waits on it).
void drop_invoke(_imp_exp_object_t* r)
{
    r->invoke_id = 0;
    r->rpmShared = false;
}

// Example: three objects share RPM invoke ID 7. The first two only forget it; the third, finding
// no other holder, frees it in the TSM.
void release_invoke(_imp_exp_object_t* r)
{
    // An RPM's transaction ends with the last object that waits on it.
    if (r->invoke_id != 0 && !(r->rpmShared && shares_invoke(r)))
        Object_Services().tsm_free_invoke_id(static_cast<std::uint8_t>(r->invoke_id));
    drop_invoke(r);
}

bool refuses_rpm(std::uint32_t device)
{
    for (std::size_t i = 0; i < g.refusing_used; ++i)
        if (g.refusing[i] == device)
            return true;
    return false;
}

void remember_refusing(std::uint32_t device)
{
    // A device already listed is not stored twice.
    if (refuses_rpm(device))
        return;
    // With all 16 slots used, the oldest entry is overwritten.
    g.refusing[g.refusing_next] = device;
    g.refusing_next = (g.refusing_next + 1) % g.refusing.size();
    g.refusing_used = std::min(g.refusing_used + 1, g.refusing.size());
}

void fail(_imp_exp_object_t* r)
{
    // The next pass resets the object and starts again. communicationError stays set until a read
    // or write succeeds or the object is disabled.
    r->phase = IMP_EXP_RESET;
    r->communicationError = true;
}

// Property and data type by the remote object's type; false for a type not shared.
bool select_property(_imp_exp_object_t* r)
{
    // Objects whose type has no family row cannot be accessed and fail.
    const object_type_row* row = Object_Family_Row(r->ext_object.type);
    if (!row)
        return false;
    // The expected application tag checks read ACKs and picks the type an export's value is
    // converted to.
    r->propertyToAccess = {PROP_PRESENT_VALUE, row->family().application_tag};
    return true;
}

bool in_range(std::int32_t v) { return v >= 0 && static_cast<std::uint32_t>(v) <= BACNET_MAX_INSTANCE; }

// Rediscovery is due when no device is known, the refresh interval has run
// out, or the program changed the name or the range.
bool isRefreshTimeoutElapsedOrRangeChanged(_imp_exp_object_t* r, bool is_export)
{
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    char name[128];
    // A field that cannot be read reports "not due", so the caller goes on with the device it has.
    if (!get_i32(r->pForeignDeviceIDMin, &lo) || !get_i32(r->pForeignDeviceIDMax, &hi) || !get_name(r, name))
        return false;
    bool due = r->ext_device.instance == kNoInstance ||
               elapsed(r->whohasRefreshTimer, is_export ? IMP_EXP_REFRESH_EXPORT_MS : IMP_EXP_REFRESH_IMPORT_MS);
    // A changed name or range forces rediscovery even inside the refresh interval, and is saved so
    // it triggers only once.
    if (lo != r->lastForeignDeviceIDMin || hi != r->lastForeignDeviceIDMax ||
        std::strncmp(name, r->lastForeignObjectName, sizeof name) != 0) {
        r->lastForeignDeviceIDMin = lo;
        r->lastForeignDeviceIDMax = hi;
        std::memcpy(r->lastForeignObjectName, name, sizeof name);
        due = true;
    }
    // The refresh timer restarts whenever rediscovery is due, so the next interval counts from
    // now.
    if (due)
        r->whohasRefreshTimer = Time_getTimer();
    return due;
}

// false when a field cannot be read (as for every step below).
bool discover(_imp_exp_object_t* r)
{
    // The found device and object are cleared first; IMP_EXP_WAIT_IHAVE waits for the I-Have
    // handler to set the device again.
    r->ext_device = {kNoType, kNoInstance};
    r->ext_object = {kNoType, kNoInstance};
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    char name[128];
    if (!get_i32(r->pForeignDeviceIDMin, &lo) || !get_i32(r->pForeignDeviceIDMax, &hi) || !get_name(r, name))
        return false;
    // Only when both limits are valid instances is the Who-Has bounded; otherwise (-1, -1
    // included) it goes to every device.
    if (in_range(lo) && in_range(hi))
        Object_Services().Send_WhoHas_Name(lo, hi, name);
    else
        Object_Services().Send_WhoHas_Name(-1, -1, name);
    // What this discovery looked for: a later change of either starts a new one.
    r->lastForeignDeviceIDMin = lo;
    r->lastForeignDeviceIDMax = hi;
    std::memcpy(r->lastForeignObjectName, name, sizeof name);
    r->whohasRefreshTimer = Time_getTimer();
    // The access time-out timer also bounds the wait for an I-Have.
    r->accessTimeoutTimer = Time_getTimer();
    r->phase = IMP_EXP_WAIT_IHAVE;
    return true;
}

// Counts a time-out; true when the tolerated number is reached or the
// number cannot be read.
bool count_timeout(_imp_exp_object_t* r)
{
    // With 3 tolerated, the third time-out in a row returns true and the object fails; with 0, the
    // first does.
    std::uint32_t tolerated = 0;
    if (!get_u32(r->pRepeatTimesAfterAccessTimeout, &tolerated))
        return true;
    ++r->repeatTimesAfterAccessTimeoutCounter;
    return r->repeatTimesAfterAccessTimeoutCounter >= tolerated;
}

// 0 when it cannot be read.
std::uint8_t export_priority(_imp_exp_object_t* r)
{
    std::uint8_t priority = 0;
    if (bacnet_mem_itfc_getUint8(&priority, r->pWriteAccessPriority, nullptr) != 1)
        return 0;
    // Out-of-range priorities are written back as BACNET_MAX_PRIORITY, so the program sees the
    // priority actually used.
    if (priority == 0 || priority > BACNET_MAX_PRIORITY) {
        priority = BACNET_MAX_PRIORITY;
        bacnet_mem_itfc_writeUint8Val(r->pWriteAccessPriority, priority, 0);
    }
    return priority;
}

// send_read needs the single-read path, which is defined after it.
bool send_read_property(_imp_exp_object_t* r);

bool send_read(_imp_exp_object_t* r)
{
    if (!select_property(r))
        return false;
    // An earlier request still held is released before the new one.
    release_invoke(r);
    if (g.rpm && !refuses_rpm(r->ext_device.instance)) {
        // Sent at the end of the pass, with the other reads due from the device.
        r->rpmDue = true;
        return true;
    }
    return send_read_property(r);
}

bool send_read_property(_imp_exp_object_t* r)
{
    // An invoke ID of 0 means no request went out; the caller then fails the object.
    r->invoke_id = Object_Services().Send_Read_Property_Request(
        r->ext_device.instance, static_cast<BACNET_OBJECT_TYPE>(r->ext_object.type), r->ext_object.instance,
        static_cast<BACNET_PROPERTY_ID>(r->propertyToAccess.number), BACNET_ARRAY_ALL);
    if (r->invoke_id == 0)
        return false;
    r->accessTimeoutTimer = Time_getTimer();
    r->phase = IMP_EXP_WAIT_READ_ACK;
    return true;
}

bool send_write(_imp_exp_object_t* r)
{
    if (!select_property(r))
        return false;
    bool set_value = false;
    if (!get_bool(r->pSetWriteValue, &set_value))
        return false;
    // With set_value false the value stays NULL, which relinquishes the written priority.
    BACNET_APPLICATION_DATA_VALUE value{};
    value.tag = BACNET_APPLICATION_TAG_NULL;
    if (set_value) {
        e_any_type type = tnull;
        s_any_number converted{};
        // The present value is converted through float to the type of the remote property's tag;
        // any failed step fails the write.
        if (ApplicationTag2AnyValueType(static_cast<std::uint8_t>(r->propertyToAccess.dataType), &type) != 1 ||
            Float2AnyValue(AnyValue2Float(&r->presentValue, 0.0f), &converted, type) != 1 ||
            Anynum2BacnetApplicationDataValue(&converted, &value) != 1)
            return false;
    }
    const std::uint8_t priority = export_priority(r);
    if (priority == 0)
        return false;
    release_invoke(r);
    r->invoke_id = Object_Services().Send_Write_Property_Request(
        r->ext_device.instance, static_cast<BACNET_OBJECT_TYPE>(r->ext_object.type), r->ext_object.instance,
        static_cast<BACNET_PROPERTY_ID>(r->propertyToAccess.number), &value, priority, BACNET_ARRAY_ALL);
    if (r->invoke_id == 0)
        return false;
    r->accessTimeoutTimer = Time_getTimer();
    r->phase = IMP_EXP_WAIT_WRITE_ACK;
    // unsetPending remembers that this write was a relinquish, so its completion sets unsetDone.
    r->unsetPending = !set_value;
    if (!set_value)
        r->unsetDone = false;
    return true;
}

// Returns false on a failure, and imp_exp_FSM then resets the object with an error.
bool imp_exp_step(_imp_exp_object_t* r, bool is_export)
{
    // Bounded: every state either stops or moves forward; at most one
    // request is sent per call.
    for (int guard = 0; guard < 8; ++guard) {
        switch (r->phase) {
        // A disabled object clears its error and stays in reset, checking the enable flag again
        // each pass.
        case IMP_EXP_RESET: {
            r->presentValue = nan_value();
            r->rpmDue = false;
            r->repeatTimesAfterAccessTimeoutCounter = 0;
            release_invoke(r);
            bool enabled = false;
            if (get_bool(r->pEnableImportExport, &enabled) && enabled) {
                r->phase = IMP_EXP_DISCOVER;
                continue;
            }
            r->communicationError = false;
            return true;
        }
        // Discovery sends one Who-Has and ends the step.
        case IMP_EXP_DISCOVER: return discover(r);
        case IMP_EXP_WAIT_IHAVE: {
            std::uint32_t timeout = 0;
            // The I-Have handler has set the device, so the time-out counting starts again and the
            // access begins.
            if (r->ext_device.instance != kNoInstance) {
                r->repeatTimesAfterAccessTimeoutCounter = 0;
                r->phase = is_export ? IMP_EXP_WRITE : IMP_EXP_READ;
                continue;
            }
            if (!get_u32(r->pAccessTimeoutMs, &timeout))
                return false;
            // When the I-Have wait runs out without the limit reached, the next pass sends a new
            // Who-Has.
            if (elapsed(r->accessTimeoutTimer, timeout)) {
                if (count_timeout(r))
                    return false;
                r->phase = IMP_EXP_DISCOVER;
            }
            return true;
        }
        // A read already marked due waits for send_reads_due at the end of the pass.
        case IMP_EXP_READ: return r->rpmDue || send_read(r);
        case IMP_EXP_WRITE: return send_write(r);
        case IMP_EXP_WAIT_READ_ACK:
        case IMP_EXP_WAIT_WRITE_ACK: {
            // The ACK handlers release the ID on success and reset the object on failure, so an ID
            // of 0 here means the access succeeded.
            if (r->invoke_id == 0) {
                r->accessPollingTimer = Time_getTimer();
                if (r->unsetPending)
                    r->unsetDone = true;
                r->phase = IMP_EXP_IDLE;
                continue;
            }
            std::uint32_t timeout = 0;
            if (!get_u32(r->pAccessTimeoutMs, &timeout))
                return false;
            if (elapsed(r->accessTimeoutTimer, timeout)) {
                // A transaction still running is ended here; one that gave up
                // by itself may have handed its invoke ID on already.
                if (timeout < Object_Services_Answer_Ms())
                    release_invoke(r);
                else
                    drop_invoke(r);
                if (count_timeout(r))
                    return false;
                // The same kind of request is sent again on the next pass.
                r->phase = r->phase == IMP_EXP_WAIT_READ_ACK ? IMP_EXP_READ : IMP_EXP_WRITE;
            }
            return true;
        }
        case IMP_EXP_IDLE: {
            bool enabled = false;
            std::uint32_t polling = 0;
            if (!get_bool(r->pEnableImportExport, &enabled) || !get_u32(r->pAccessPollingTimeMs, &polling))
                return false;
            // Nothing happens while disabled or before the polling interval has run out.
            if (!enabled || !elapsed(r->accessPollingTimer, polling))
                return true;
            if (is_export) {
                bool set_value = false;
                if (!get_bool(r->pSetWriteValue, &set_value))
                    return false;
                // A relinquish is written once; nothing more until the program sets a value again.
                if (r->unsetDone && !set_value)
                    return true;
                r->repeatTimesAfterAccessTimeoutCounter = 0;
                // A due rediscovery comes first; otherwise the value is written again.
                r->phase = IMP_EXP_DISCOVER;
                if (!isRefreshTimeoutElapsedOrRangeChanged(r, true))
                    r->phase = IMP_EXP_WRITE;
                continue;
            }
            r->repeatTimesAfterAccessTimeoutCounter = 0;
            r->phase = isRefreshTimeoutElapsedOrRangeChanged(r, false) ? IMP_EXP_DISCOVER : IMP_EXP_READ;
            continue;
        }
        default: r->phase = IMP_EXP_RESET; continue;
        }
    }
    // After 8 moves without stopping, the step ends here and the next call goes on from the
    // current phase.
    return true;
}

void imp_exp_FSM(_imp_exp_object_t* r, bool is_export)
{
    if (!imp_exp_step(r, is_export))
        fail(r);
}

bool is_import(const _imp_exp_object_t* r)
{
    // A direction field that cannot be read does not count as an import.
    bool is_export = true;
    return get_bool(r->pReadOrWriteAccess, &is_export) && !is_export;
}

// An idle import of the device, at least half its polling interval since its
// last read, goes with the reads due: afterwards all of them fall due together.
bool may_join(_imp_exp_object_t* r, std::uint32_t device)
{
    // Example: with polling 10000 ms, an import may join 5000 ms after its last read, and its next
    // read then comes with the others.
    bool enabled = false;
    std::uint32_t polling = 0;
    if (r->phase != IMP_EXP_IDLE || r->ext_device.instance != device || r->invoke_id != 0 || !is_import(r) ||
        !get_bool(r->pEnableImportExport, &enabled) || !enabled || !get_u32(r->pAccessPollingTimeMs, &polling) ||
        !elapsed(r->accessPollingTimer, polling / 2))
        return false;
    r->repeatTimesAfterAccessTimeoutCounter = 0;
    // A changed name or range is looked for now, as its own poll would.
    if (isRefreshTimeoutElapsedOrRangeChanged(r, false)) {
        r->phase = IMP_EXP_DISCOVER;
        return false;
    }
    return select_property(r);
}

using rpm_members = std::array<_imp_exp_object_t*, kRpmMaxRefs>;

// The reads of device for one request: the due ones first, then those that may join.
unsigned collect_reads(std::uint32_t device, rpm_members& members, unsigned limit)
{
    // rpmDue is cleared as each read is taken, so repeated calls hand out the rest. Joiners are
    // added only when at least one read was due.
    unsigned count = 0;
    for (_a_value_object* n = g.tail.pNext; n && count < limit; n = n->pNext) {
        _imp_exp_object_t* r = rec(n);
        if (r && r->rpmDue && r->ext_device.instance == device) {
            r->rpmDue = false;
            members[count++] = r;
        }
    }
    if (count == 0)
        return 0;
    for (_a_value_object* n = g.tail.pNext; n && count < limit; n = n->pNext) {
        _imp_exp_object_t* r = rec(n);
        if (r && may_join(r, device))
            members[count++] = r;
    }
    return count;
}

void send_read_property_multiple(std::uint32_t device, const rpm_members& members, unsigned count)
{
    std::array<BACNET_READ_ACCESS_REF, kRpmMaxRefs> refs{};
    for (unsigned i = 0; i < count; ++i)
        refs[i] = {static_cast<BACNET_OBJECT_TYPE>(members[i]->ext_object.type), members[i]->ext_object.instance,
                   static_cast<BACNET_PROPERTY_ID>(members[i]->propertyToAccess.number), BACNET_ARRAY_ALL};
    const std::uint8_t invoke_id = Object_Services().Send_Read_Property_Multiple_Request(device, refs.data(), count);
    for (unsigned i = 0; i < count; ++i) {
        _imp_exp_object_t* r = members[i];
        // Without an invoke ID, every member of the request fails.
        if (invoke_id == 0) {
            fail(r);
            continue;
        }
        r->invoke_id = invoke_id;
        // rpmShared lets the element and end handlers match the object, and lets release_invoke
        // free the ID only with its last holder.
        r->rpmShared = true;
        r->accessTimeoutTimer = Time_getTimer();
        r->phase = IMP_EXP_WAIT_READ_ACK;
    }
}

// End of a pass: the reads due go out, one Read-Property-Multiple per device
// (more when they outgrow the peer's max-APDU); a lone read as Read-Property.
void send_reads_due()
{
    // The first due object picks the device; later due objects of the same device are already
    // cleared by collect_reads.
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext) {
        const _imp_exp_object_t* first = rec(n);
        if (!first || !first->rpmDue)
            continue;
        const std::uint32_t device = first->ext_device.instance;
        unsigned max_apdu = 0;
        BACNET_ADDRESS address{};
        // With an unknown address, max_apdu stays 0, the limit becomes 1 and each read goes out
        // alone as Read-Property.
        if (!Object_Services().address_get_by_device(device, &max_apdu, &address))
            max_apdu = 0;
        // 1476 bytes give (1476-3)/20 = 73, clamped to 64.
        const unsigned limit = std::clamp(
            max_apdu > kRpmAckHeaderBytes ? (max_apdu - kRpmAckHeaderBytes) / kRpmResultBytes : 1u, 1u, kRpmMaxRefs);
        rpm_members members{};
        // The loop runs until no read of the device is left, so more reads than the limit go out
        // as several requests.
        for (unsigned count; (count = collect_reads(device, members, limit)) > 0;) {
            if (count > 1)
                send_read_property_multiple(device, members, count);
            else if (!send_read_property(members[0]))
                fail(members[0]);
        }
    }
}

// The value of a read acknowledgement when it has the expected data type.
bool decode_read_value(const _imp_exp_object_t* r, const std::uint8_t* value, int value_len, s_any_number* any)
{
    BACNET_APPLICATION_DATA_VALUE decoded{};
    // The decoded tag must equal the expected data type; any other type counts as a failed read.
    return value && value_len > 0 &&
           bacapp_decode_application_data(value, static_cast<std::uint32_t>(value_len), &decoded) > 0 &&
           decoded.tag == r->propertyToAccess.dataType && BacnetApplicationDataValue2Anynum(&decoded, any) == 1;
}

bool same_name(const _imp_exp_object_t* r, const BACNET_CHARACTER_STRING* name)
{
    char own[128];
    std::memset(own, 0, sizeof own);
    if (bacnet_mem_itfc_getString(own, r->pForeignObjectName, sizeof own - 1) < 0)
        return false;
    const std::size_t len = std::strlen(own);
    // Names must match exactly in length and bytes.
    return name->length == len && len <= sizeof own && std::memcmp(own, name->value, len) == 0;
}

} // namespace

void IMP_EXP_Init() { CMMN_Init(&g.tail); }

_a_value_object* IMP_EXP_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    // TOBJ_Create allocates the record with the size of _imp_exp_object_t.
    _a_value_object* node = TOBJ_Create(&g.tail, kType, name_address, instance, mode,
                                        sizeof(_imp_exp_object_t));
    if (!node)
        return nullptr;
    auto* r = rec(node);
    *r = _imp_exp_object_t{};
    r->presentValue = nan_value();
    // Every program-memory address starts unbound until CompileBacnet_IMP_EXP_Object binds it.
    for (std::uint32_t* field : {&r->pTicketToBeAccessed, &r->pForeignObjectName, &r->pForeignDeviceIDMin,
                                 &r->pForeignDeviceIDMax, &r->pAccessPollingTimeMs, &r->pAccessTimeoutMs,
                                 &r->pRepeatTimesAfterAccessTimeout, &r->pReadOrWriteAccess,
                                 &r->pWriteAccessPriority, &r->pEnableImportExport, &r->pSetWriteValue,
                                 &r->pOUTError})
        *field = EXPERIOD_NOT_BOUND;
    const std::uint64_t now = Time_getTimer();
    r->accessPollingTimer = now;
    r->accessTimeoutTimer = now;
    r->whohasRefreshTimer = now;
    // -2 differs from any configured limit, -1 included, so the first check sees a change.
    r->lastForeignDeviceIDMin = -2;
    r->lastForeignDeviceIDMax = -2;
    r->ext_device = {kNoType, kNoInstance};
    r->ext_object = {kNoType, kNoInstance};
    r->propertyToAccess = {kNoProperty, 0};
    return node;
}

bool CompileBacnet_IMP_EXP_Object(_imp_exp_object_t* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_imp_exp_fields;
    // Each address field is bound to the register of the same name in reg_imp_exp_fields.
    reg_bind(r->pTicketToBeAccessed, reg_of(F, "pTicketToBeAccessed"));
    reg_bind(r->pForeignObjectName, reg_of(F, "pForeignObjectName"));
    reg_bind(r->pForeignDeviceIDMin, reg_of(F, "pForeignDeviceIDMin"));
    reg_bind(r->pForeignDeviceIDMax, reg_of(F, "pForeignDeviceIDMax"));
    reg_bind(r->pAccessPollingTimeMs, reg_of(F, "pAccessPollingTimeMs"));
    reg_bind(r->pAccessTimeoutMs, reg_of(F, "pAccessTimeoutMs"));
    reg_bind(r->pRepeatTimesAfterAccessTimeout, reg_of(F, "pRepeatTimesAfterAccessTimeout"));
    reg_bind(r->pReadOrWriteAccess, reg_of(F, "pReadOrWriteAccess"));
    reg_bind(r->pWriteAccessPriority, reg_of(F, "pWriteAccessPriority"));
    reg_bind(r->pEnableImportExport, reg_of(F, "pEnableImportExport"));
    reg_bind(r->pSetWriteValue, reg_of(F, "pSetWriteValue"));
    reg_bind(r->pOUTError, reg_of(F, "pOUTError"));
    return true;
}

bool IMP_EXP_Compile(void* record) { return CompileBacnet_IMP_EXP_Object(static_cast<_imp_exp_object_t*>(record)); }

const char* IMP_EXP_Name_Read(std::uint32_t instance)
{
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&g.tail, instance, nullptr);
    return name ? name->value : nullptr;
}

void IMP_EXP_FreeAll()
{
    // Held invoke IDs are released before the records are freed.
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext)
        if (auto* r = rec(n))
            release_invoke(r);
    x_FreeAll(&g.tail, kType);
    // The next run learns again which devices refuse RPM.
    g.refusing_used = 0;
    g.refusing_next = 0;
}

_a_value_object* IMP_EXP_QueueHead_Get() { return &g.tail; }

_imp_exp_object_t* IMP_EXP_Record(std::uint32_t instance)
{
    // Null when no object has that instance.
    return static_cast<_imp_exp_object_t*>(CMMN_pSpecific_Get(&g.tail, instance));
}

bool IMP_EXP_PresentValue_Read(std::uint32_t instance, s_any_number* value)
{
    const _imp_exp_object_t* r = IMP_EXP_Record(instance);
    if (!r || !value)
        return false;
    *value = r->presentValue;
    return true;
}

namespace {

void imp_exp_run(_a_value_object* node)
{
    auto* r = rec(node);
    bool is_export = false;
    // The direction is read again each pass; an object whose direction cannot be read does not
    // run.
    if (!r || !get_bool(r->pReadOrWriteAccess, &is_export))
        return;
    std::uint32_t ticket = 0;
    if (is_export) {
        float value = 0.0f;
        // The ticket float is converted into the type presentValue already holds, a real at first.
        // The error output is written only after a successful read of the ticket.
        e_any_type type = r->presentValue.type;
        if (get_u32(r->pTicketToBeAccessed, &ticket) && bacnet_mem_itfc_getFloat(&value, ticket, nullptr) == 1 &&
            Float2AnyValue(value, &r->presentValue, type) == 1)
            bacnet_mem_itfc_writeBoolVal(r->pOUTError, r->communicationError ? 1 : 0, 0);
    }
    imp_exp_FSM(r, is_export);
    if (!is_export) {
        // An import writes its value to the ticket each pass, with a non-zero status argument
        // while communicationError is set.
        if (get_u32(r->pTicketToBeAccessed, &ticket))
            bacnet_mem_itfc_writeFloatVal(ticket, AnyValue2Float(&r->presentValue, 0.0f),
                                          r->communicationError ? 4 : 0);
        bacnet_mem_itfc_writeBoolVal(r->pOUTError, r->communicationError ? 1 : 0, 0);
    }
}

}  // namespace

void IMP_EXP_Do_Init(_a_value_object* node)
{
    auto* r = rec(node);
    if (!r)
        return;
    // Do_Init resets the object's state and event, reads the RPM switch, and checks an export's
    // priority before the first write.
    r->actual_state = 0;
    r->actual_event = 0;
    g.rpm = conf_getExtensions().building_controller;
    bool is_export = false;
    if (get_bool(r->pReadOrWriteAccess, &is_export) && is_export)
        export_priority(r);
}

void IMP_EXP_Do_Run(_a_value_object* node)
{
    // Every object runs in each pass; the last one in the list then sends the reads that were
    // marked due.
    imp_exp_run(node);
    // Every object runs in each pass, in list order: the last one ends it.
    if (node && node->pNext == nullptr)
        send_reads_due();
}

// --- Acknowledgements from the application layer ------------------------------------------------

void verifyReceivedDataFromIHave(const BACnet_I_Have_Data* data)
{
    if (!data)
        return;
    // Every object with the same name and a device in range takes the found device and object, not
    // only those waiting in IMP_EXP_WAIT_IHAVE.
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext) {
        _imp_exp_object_t* r = rec(n);
        if (!r || !same_name(r, &data->object_name))
            continue;
        std::int32_t lo = 0;
        std::int32_t hi = 0;
        if (!get_i32(r->pForeignDeviceIDMin, &lo) || !get_i32(r->pForeignDeviceIDMax, &hi))
            continue;
        // Limits of -1 and -1 accept any device.
        if (!(lo == -1 && hi == -1)) {
            const std::uint32_t id = data->device_id.instance;
            if (id < static_cast<std::uint32_t>(lo) || id > static_cast<std::uint32_t>(hi))
                continue;
        }
        r->ext_device = data->device_id;
        r->ext_object = data->object_id;
        unsigned max_apdu = 0;
        BACNET_ADDRESS address{};
        const OBJECT_SERVICES& svc = Object_Services();
        // An unknown address is learned through Who-Is, which send_reads_due needs for the peer's
        // max-APDU.
        if (!svc.address_get_by_device(data->device_id.instance, &max_apdu, &address))
            svc.Send_WhoIs(static_cast<std::int32_t>(data->device_id.instance),
                       static_cast<std::int32_t>(data->device_id.instance));
    }
}

void verifyReceivedDataFromReadAck(std::uint8_t invoke_id, const BACNET_OBJECT_ID* object, std::uint32_t property,
                                   const std::uint8_t* value, int value_len)
{
    if (invoke_id == 0 || !object)
        return;
    // Only the first object holding the invoke ID is handled.
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext) {
        _imp_exp_object_t* r = rec(n);
        if (!r || r->invoke_id != invoke_id)
            continue;
        s_any_number any{};
        // The object, the property and the data type must all match what was asked for; otherwise
        // the object fails.
        const bool ok = object->type == r->ext_object.type && object->instance == r->ext_object.instance &&
                        property == r->propertyToAccess.number && decode_read_value(r, value, value_len, &any);
        if (ok) {
            r->presentValue = any;
            r->communicationError = false;
            release_invoke(r);
        } else {
            release_invoke(r);
            fail(r);
        }
        return;
    }
}

void verifyReceivedDataFromWriteAck(std::uint8_t invoke_id)
{
    if (invoke_id == 0)
        return;
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext) {
        _imp_exp_object_t* r = rec(n);
        // A write ACK only clears the error and the ID; the waiting state then sees ID 0 and goes
        // idle.
        if (r && r->invoke_id == invoke_id) {
            r->communicationError = false;
            release_invoke(r);
            return;
        }
    }
}

void verifyReceivedDataFromReadMultipleElement(std::uint8_t invoke_id, const BACNET_OBJECT_ID* object,
                                               std::uint32_t property, bool is_error, const std::uint8_t* value,
                                               int value_len)
{
    if (invoke_id == 0 || !object)
        return;
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext) {
        _imp_exp_object_t* r = rec(n);
        // Several objects share one RPM invoke ID, so the object and property decide which one
        // this result belongs to.
        if (!r || !r->rpmShared || r->invoke_id != invoke_id || object->type != r->ext_object.type ||
            object->instance != r->ext_object.instance || property != r->propertyToAccess.number)
            continue;
        // The transaction ends with the whole ACK, not with one result.
        drop_invoke(r);
        s_any_number any{};
        // An error for this property is its own failure; the others go on.
        if (!is_error && decode_read_value(r, value, value_len, &any)) {
            r->presentValue = any;
            r->communicationError = false;
        } else {
            fail(r);
        }
        return;
    }
}

// A read the ACK left out has failed, as if the request had ended in an Error.
void verifyReceivedDataFromReadMultipleEnd(std::uint8_t invoke_id) { (void)IMP_EXP_Request_Failed(invoke_id, false); }

bool IMP_EXP_Request_Failed(std::uint8_t invoke_id, bool refused)
{
    // Only objects waiting on an RPM are handled; for any other ID the result is false.
    if (invoke_id == 0)
        return false;
    bool found = false;
    for (_a_value_object* n = g.tail.pNext; n; n = n->pNext) {
        _imp_exp_object_t* r = rec(n);
        if (!r || !r->rpmShared || r->invoke_id != invoke_id)
            continue;
        found = true;
        drop_invoke(r);
        // A refusing device is remembered, so the next pass's send_read sends single Read-Property
        // requests.
        if (refused) {
            // Read again at once, property by property.
            remember_refusing(r->ext_device.instance);
            r->phase = IMP_EXP_READ;
        } else {
            fail(r);
        }
    }
    return found;
}
