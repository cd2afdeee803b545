/*
 * Keeps a fixed-size list of device-object-property references for each schedule instance,
 * persists the lists as JSON and pushes the schedule's value to every target. Sched_Refs_Load
 * fills the shared table g from the file. Sched_Refs_Write decodes a Write-Property into a new
 * list, swaps it in and saves, putting the old list back when the save fails. Sched_Refs_Run is
 * called on every pass: when the value changed it marks each reference owed, then step advances
 * each reference. step writes local targets directly and sends remote ones through the client
 * transaction layer, whose answers return by invoke ID through Sched_Refs_Write_Ack and
 * Sched_Refs_Write_Failed. Sched_Refs_Reliability reads the per-reference failed flags.
 */
#include "objects/sched_refs.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bacreq.h"
#include "objects/iov_common.h"
#include "objects/object_services.h"
#include "objects/objects.h"
#include "objects/site_files.h"
#include "platform/bsp_time.h"
#include "platform/limits.h"
#include "platform/module_state.h"

namespace {

using json = nlohmann::ordered_json;

// A reference with this device type has no device part; remote() treats it as a property of this
// device.
constexpr std::uint16_t kNoDevice = BACNET_NO_DEVICE_TYPE;
// While another device is not bound, Who-Is again at most this often.
constexpr std::uint32_t kBindRetryMs = 1000;

struct Ref {
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE target;
    std::uint64_t sent_at;    // tick of the request or the last binding attempt
    std::uint64_t owed_since; // tick the value became owed
    std::uint8_t invoke_id;   // 0 when none outstanding
    bool owed;                // the current value is still to be written
    // Not cleared when the value changes: only a finished attempt (a local write, an answer or a
    // timeout) sets or clears it, so Reliability keeps showing the last outcome while a new write
    // is pending.
    bool failed;
    // Recorded at each attempt so that Reliability can tell a communication failure from a
    // configuration error.
    bool remote;              // of another device when last tried
};
static_assert(sizeof(Ref) <= LIMIT_SCHEDULE_REF_BYTES);

struct List {
    std::uint32_t schedule;
    std::size_t count;
    std::array<Ref, LIMIT_SCHEDULE_REFS> refs;
    // Compared by type and raw value bytes in Sched_Refs_Run to detect a change.
    s_any_number last;
    bool written_once;   // false until the first pass after a start or a change of the list
};

struct State {
    bool enabled = false;
    std::string path;
    // Lists at positions below used are live, in the order they were added; find() and save() look
    // at no others.
    std::size_t used = 0;
    std::array<List, LIMIT_SCHEDULE_REF_LISTS> lists{};
};

State g;
KLX_MODULE_STATE(g, "objects/sched_refs", Sched_Refs_Unload);

// Linear search over the live lists; null when the schedule has no list.
List* find(std::uint32_t schedule)
{
    for (std::size_t i = 0; i < g.used; ++i)
        if (g.lists[i].schedule == schedule) return &g.lists[i];
    return nullptr;
}

bool remote(const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE& t, std::uint32_t own)
{
    // A reference that names this device's own instance is written locally, like one without a
    // device part.
    return t.deviceIdentifier.type == OBJECT_DEVICE && t.deviceIdentifier.instance != own;
}

// Writes index only when it is not BACNET_ARRAY_ALL, and device only when one is present, so that
// ref_from_json restores the same defaults for the keys that are left out.
bool save()
{
    json lists = json::array();
    for (std::size_t i = 0; i < g.used; ++i) {
        const List& l = g.lists[i];
        json refs = json::array();
        for (std::size_t k = 0; k < l.count; ++k) {
            const auto& t = l.refs[k].target;
            json one = {{"object", {t.objectIdentifier.type, t.objectIdentifier.instance}},
                        {"property", t.propertyIdentifier}};
            if (t.arrayIndex != BACNET_ARRAY_ALL) one["index"] = t.arrayIndex;
            if (t.deviceIdentifier.type == OBJECT_DEVICE) one["device"] = t.deviceIdentifier.instance;
            refs.push_back(std::move(one));
        }
        lists.push_back({{"schedule", l.schedule}, {"references", std::move(refs)}});
    }
    json doc = json::object();
    doc["schedules"] = std::move(lists);
    return site_file_save(g.path, doc);
}

bool number(const json& j, std::uint32_t max, std::uint32_t* out)
{
    // Rejects negative numbers, floats and anything above max before the narrowing get, so -1, 3.5
    // or a value past max all fail.
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > max) return false;
    *out = j.get<std::uint32_t>();
    return true;
}

// Starts from the defaults (whole property, no device), so {"object":[2,5],"property":85} alone
// reads as property 85 of object type 2, instance 5, on this device.
bool ref_from_json(const json& j, BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* t)
{
    *t = BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE{};
    t->arrayIndex = BACNET_ARRAY_ALL;
    t->deviceIdentifier.type = kNoDevice;
    std::uint32_t type = 0;
    if (!j.is_object() || !j.contains("object") || !j["object"].is_array() || j["object"].size() != 2 ||
        !number(j["object"][0], BACNET_MAX_OBJECT, &type) ||
        !number(j["object"][1], BACNET_MAX_INSTANCE, &t->objectIdentifier.instance) || !j.contains("property") ||
        !number(j["property"], 4194303u, &t->propertyIdentifier))
        return false;
    t->objectIdentifier.type = static_cast<std::uint16_t>(type);
    if (j.contains("index") && !number(j["index"], 0xFFFFFFFEu, &t->arrayIndex)) return false;
    if (j.contains("device")) {
        if (!number(j["device"], BACNET_MAX_INSTANCE, &t->deviceIdentifier.instance)) return false;
        t->deviceIdentifier.type = OBJECT_DEVICE;
    }
    return true;
}

// The value as the referenced property takes it: the type of its object's
// present value for the families, real otherwise; null relinquishes.
bool value_for(const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE& t, const s_any_number& value,
               BACNET_APPLICATION_DATA_VALUE* out)
{
    *out = BACNET_APPLICATION_DATA_VALUE{};
    // A null value passes through as a NULL tag, so it relinquishes the target's command slot at
    // the priority given.
    if (value.type == tnull) {
        out->tag = BACNET_APPLICATION_TAG_NULL;
        return true;
    }
    std::uint8_t tag = BACNET_APPLICATION_TAG_REAL;
    const object_type_row* row = Object_Family_Row(t.objectIdentifier.type);
    // Only Present_Value of a known object family takes the family's tag; every other property is
    // sent as a real.
    if (row != nullptr && t.propertyIdentifier == PROP_PRESENT_VALUE) tag = row->family().application_tag;
    e_any_type type = tnull;
    s_any_number converted{};
    // The value goes through float into the target type, so a conversion failure at any of the
    // three steps returns false and the reference is marked failed.
    return ApplicationTag2AnyValueType(tag, &type) == 1 &&
           Float2AnyValue(AnyValue2Float(&value, 0.0f), &converted, type) == 1 &&
           Anynum2BacnetApplicationDataValue(&converted, out) == 1;
}

bool write_local(const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE& t, const BACNET_APPLICATION_DATA_VALUE& value,
                 std::uint8_t priority)
{
    BACNET_WRITE_PROPERTY_DATA wp{};
    wp.object_type = static_cast<BACNET_OBJECT_TYPE>(t.objectIdentifier.type);
    wp.object_instance = t.objectIdentifier.instance;
    wp.object_property = static_cast<BACNET_PROPERTY_ID>(t.propertyIdentifier);
    wp.array_index = t.arrayIndex;
    wp.priority = priority;
    wp.application_data_len = bacapp_encode_application_data(wp.application_data, &value);
    // A write that encodes to zero bytes fails without calling Objects_Write_Property.
    return wp.application_data_len > 0 && Objects_Write_Property(&wp);
}

std::uint64_t answer_ms() { return Object_Services_Answer_Ms(); }

// Advances one reference by at most one step per pass: wait for an answer, skip when nothing is
// owed, write locally at once, or send remotely with a retry delay.
void step(Ref& r, const s_any_number& value, std::uint8_t priority, std::uint32_t own)
{
    const std::uint64_t now = Time_getTimer();
    if (r.invoke_id != 0) {
        // A request stays outstanding for answer_ms after sent_at before it is counted as lost.
        if (now - r.sent_at < answer_ms()) return;
        // The transaction gave up by now and its invoke ID may serve another
        // request: only this reference lets go of it.
        r.invoke_id = 0;
        r.failed = true;
        r.owed = false;   // tried again at the next change
        return;
    }
    if (!r.owed) return;
    BACNET_APPLICATION_DATA_VALUE v{};
    // A value the target type cannot take is not retried until the schedule's value changes again.
    if (!value_for(r.target, value, &v)) {
        r.failed = true;
        r.owed = false;
        return;
    }
    r.remote = remote(r.target, own);
    if (!r.remote) {
        // A local write finishes within the pass, so failed reflects its result at once.
        r.failed = !write_local(r.target, v, priority);
        r.owed = false;
        return;
    }
    // Sched_Refs_Run sets sent_at to 0 on a change, so the first attempt goes out at once; later
    // tries wait kBindRetryMs, e.g. after a try at 5000 the next is at 6000 or later.
    if (r.sent_at != 0 && now - r.sent_at < kBindRetryMs) return;
    r.sent_at = now;
    r.invoke_id = Object_Services().Send_Write_Property_Request(
        r.target.deviceIdentifier.instance, static_cast<BACNET_OBJECT_TYPE>(r.target.objectIdentifier.type),
        r.target.objectIdentifier.instance, static_cast<BACNET_PROPERTY_ID>(r.target.propertyIdentifier), &v,
        priority, r.target.arrayIndex);
    if (r.invoke_id != 0) return;
    // Not bound yet (a Who-Is went out) or no transaction free: again later,
    // failed once the device stays silent as long as an answer may take.
    if (now - r.owed_since >= answer_ms()) r.failed = true;
}

Ref* by_invoke(std::uint8_t invoke_id)
{
    // Invoke ID 0 means none is outstanding, so it never matches a reference.
    if (invoke_id == 0) return nullptr;
    for (std::size_t i = 0; i < g.used; ++i)
        for (std::size_t k = 0; k < g.lists[i].count; ++k)
            if (g.lists[i].refs[k].invoke_id == invoke_id) return &g.lists[i].refs[k];
    return nullptr;
}

// The answer to a reference's request: written, or failed until the next change.
bool settle(std::uint8_t invoke_id, bool failed)
{
    Ref* r = by_invoke(invoke_id);
    if (r == nullptr) return false;
    r->invoke_id = 0;
    r->owed = false;
    r->failed = failed;
    return true;
}

}  // namespace

void Sched_Refs_Load(const char* dir)
{
    // Resets the table first, so loading again drops the earlier lists; enabled is set even when
    // the file is missing or broken.
    g = State{};
    g.enabled = true;
    g.path = std::string(dir != nullptr ? dir : ".") + "/" + SCHED_REFS_FILE;
    json doc;
    // Only a failed read that leaves doc null counts as no file; any other result goes on to the
    // shape check below.
    if (!site_file_read(g.path, &doc) && doc.is_null()) return;   // no file: no references yet
    if (!doc.is_object() || !doc.contains("schedules") || !doc["schedules"].is_array()) {
        std::printf("WARNING: %s unreadable, schedules write no objects\n", SCHED_REFS_FILE);
        return;
    }
    for (const json& item : doc["schedules"]) {
        std::uint32_t schedule = 0;
        // A duplicate schedule, too many references, a full table or a malformed schedule number
        // skips the whole entry.
        bool ok = item.is_object() && item.contains("schedule") && number(item["schedule"], BACNET_MAX_INSTANCE, &schedule) &&
                  item.contains("references") && item["references"].is_array() &&
                  item["references"].size() <= LIMIT_SCHEDULE_REFS && g.used < g.lists.size() &&
                  find(schedule) == nullptr;
        List l{};
        l.schedule = schedule;
        // The first bad reference stops decoding and skips the schedule, so a list is never loaded
        // in part.
        for (std::size_t k = 0; ok && k < item["references"].size(); ++k)
            ok = ref_from_json(item["references"][k], &l.refs[k].target);
        if (!ok) {
            std::printf("WARNING: %s: a schedule's references skipped\n", SCHED_REFS_FILE);
            continue;
        }
        // count is set only after every reference decoded; fields other than target stay zeroed,
        // so the first pass writes at once.
        l.count = item["references"].size();
        g.lists[g.used++] = l;
    }
}

void Sched_Refs_Unload() { g = State{}; }

bool Sched_Refs_Enabled() { return g.enabled; }

int Sched_Refs_Encode(std::uint32_t schedule, std::uint8_t* apdu, std::size_t capacity)
{
    const List* l = g.enabled ? find(schedule) : nullptr;
    // A disabled module or a schedule with no list encodes as an empty list of 0 bytes.
    if (l == nullptr) return 0;
    std::size_t used = 0;
    for (std::size_t k = 0; k < l->count; ++k) {
        // Each reference is sized first with a null buffer, so the function returns -1 before
        // writing anything past capacity.
        const int len = bacapp_encode_device_obj_property_ref(nullptr, &l->refs[k].target);
        if (len <= 0 || used + static_cast<std::size_t>(len) > capacity) return -1;
        used += static_cast<std::size_t>(bacapp_encode_device_obj_property_ref(apdu + used, &l->refs[k].target));
    }
    return static_cast<int>(used);
}

bool Sched_Refs_Write(std::uint32_t schedule, const std::uint8_t* data, int len, BACNET_ERROR_CLASS* error_class,
                      BACNET_ERROR_CODE* error_code)
{
    auto fail = [&](BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e) {
        *error_class = c;
        *error_code = e;
        return false;
    };
    // Built in a local list, so a bad element leaves the stored list untouched; null data or len 0
    // gives an empty list, which is then stored.
    List next{};
    next.schedule = schedule;
    for (int offset = 0; data != nullptr && offset < len;) {
        if (next.count == LIMIT_SCHEDULE_REFS)
            return fail(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
        BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE t{};
        const int used = bacapp_decode_device_obj_property_ref(data + offset, static_cast<std::uint32_t>(len - offset), &t);
        // The device part must be absent or name a device object; other decoded shapes are
        // refused.
        if (used <= 0 || (t.deviceIdentifier.type != kNoDevice && t.deviceIdentifier.type != OBJECT_DEVICE))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        next.refs[next.count++].target = t;
        offset += used;
    }
    List* l = find(schedule);
    const bool added = l == nullptr;
    if (added) {
        if (g.used == g.lists.size()) return fail(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
        l = &g.lists[g.used++];
    }
    // Copied so that the old list can be put back when the save fails.
    const List before = *l;
    // Requests still out for the old list are dropped with it.
    for (std::size_t k = 0; k < before.count; ++k)
        if (before.refs[k].invoke_id != 0) Object_Services().tsm_free_invoke_id(before.refs[k].invoke_id);
    *l = next;
    if (save()) return true;
    // A schedule added by this write gives its slot back; an existing one gets its old list again.
    if (added)
        --g.used;
    else
        *l = before;
    return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
}

void Sched_Refs_Run(std::uint32_t schedule, const s_any_number& value, std::uint8_t priority, std::uint32_t own_device)
{
    List* l = g.enabled ? find(schedule) : nullptr;
    if (l == nullptr) return;
    const bool changed = !l->written_once || l->last.type != value.type ||
                         std::memcmp(&l->last.value, &value.value, sizeof value.value) != 0;
    if (changed) {
        l->last = value;
        l->written_once = true;
        const std::uint64_t now = Time_getTimer();
        for (std::size_t k = 0; k < l->count; ++k) {
            Ref& r = l->refs[k];
            // Outstanding requests carry the old value, so their invoke IDs are freed and any late
            // answer matches no reference.
            if (r.invoke_id != 0) Object_Services().tsm_free_invoke_id(r.invoke_id);
            r.invoke_id = 0;
            r.owed = true;
            r.owed_since = now;
            r.sent_at = 0;
        }
    }
    // Runs on every pass, not only on a change, so that pending answers, timeouts and binding
    // retries make progress.
    for (std::size_t k = 0; k < l->count; ++k) step(l->refs[k], value, priority, own_device);
}

bool Sched_Refs_Write_Ack(std::uint8_t invoke_id) { return settle(invoke_id, false); }

bool Sched_Refs_Write_Failed(std::uint8_t invoke_id) { return settle(invoke_id, true); }

bool Sched_Refs_Reliability(std::uint32_t schedule, std::uint8_t* reliability)
{
    const List* l = g.enabled ? find(schedule) : nullptr;
    if (l == nullptr) return false;
    bool config = false;
    bool comm = false;
    for (std::size_t k = 0; k < l->count; ++k) {
        if (!l->refs[k].failed) continue;
        (l->refs[k].remote ? comm : config) = true;
    }
    if (!comm && !config) return false;
    *reliability = comm ? RELIABILITY_COMMUNICATION_FAILURE : RELIABILITY_CONFIGURATION_ERROR;
    return true;
}
