/*
 * Serves the device's JSON HTTP API. web_api_handle splits the request path into segments, takes
 * the first kRoutes entry whose pattern and method match, checks the session and its role, the
 * body size and, for JSON routes, the content type and body, then runs the handler and audits
 * writes and downloads. Handlers read the BACnet object model under ModelLock, read link, router
 * and BBMD state, and reach program memory, the parameter record and restarts through command-port
 * frames and services that web_api_set_services lends before the server runs. The property-write
 * scratch is shared under the model lock, and the BBMD tables under bbmd_mx.
 */
#include "web/web_api.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <sys/stat.h>

#include "cmdport/tcpman.h"
#include "codec/bacapp.h"
#include "codec/bacenum.h"
#include "codec/bacreq.h"
#include "codec/timestamp.h"
#include "engine/engine.h"
#include "services/alarm_ack.h"
#include "net/bac_presence.h"
#include "net/bvlc.h"
#include "net/link_port.h"
#include "net/link_drops.h"
#include "net/mstp_capture.h"
#include "net/mstp_line.h"
#include "net/router.h"
#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "objects/device.h"
#include "objects/objects.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "settings/device_params.h"
#include "web/web_audit.h"
#include "web/web_json.h"
#include "web/web_session.h"

namespace {

// ---- services -----------------------------------------------------------------

// Set once at start-up before the server thread runs; read by its workers.
struct WebApiState {
    // Zero until web_api_set_services copies the runtime's services in; every user checks
    // g_services_set before touching it.
    WEB_SERVICES g_services{};
    // Stored after g_services is copied, and loaded by readers before they read g_services, so a
    // reader that sees true sees the copied services.
    std::atomic<bool> g_services_set{false};
    // Scratch of a property write (1.5 kB), under the model lock only.
    BACNET_WRITE_PROPERTY_DATA wp{};
    // The BBMD tables as last shown, under bbmd_mx: shared by the workers.
    std::array<BBMD_TABLE_ENTRY, MAX_BBMD_ENTRIES> bdt{};
    // Both tables are overwritten by each bbmd() call while bbmd_mx is held, so two workers never
    // fill them at once.
    std::array<BVLC_FDT_VIEW, MAX_FD_ENTRIES> fdt{};
};
WebApiState api;
// Guards api.bdt and api.fdt only; the other fields rely on the model lock or on being set before
// the server starts.
std::mutex bbmd_mx;
// The reset takes the model lock before bbmd_mx. After it the services flag is false again, so
// port_run and restart answer 503 until services are lent anew.
KLX_MODULE_STATE(api, "web/web_api", [] {
    ModelLock guard;
    std::lock_guard lk(bbmd_mx);
    api.g_services = WEB_SERVICES{};
    api.g_services_set = false;
    api.wp = BACNET_WRITE_PROPERTY_DATA{};
    api.bdt = {};
    api.fdt = {};
});

// The command port's codes used here (its own table is private to it).
enum PortCommand : std::uint8_t {
    // Written to byte 0 of a frame by port_frame.
    PORT_PROG_READ = 1,
    PORT_PROG_WRITE = 2,
    PORT_PROG_CONTROL = 17,
    PORT_PARAMS_READ = 34,
    PORT_PARAMS_WRITE = 35,
};
// Carried in the address field of a PORT_PROG_CONTROL frame (its size is 0), as program_control
// builds it.
enum PortProgControl : std::uint8_t { PORT_STOP = 0, PORT_RESTART = 2, PORT_RUN = 3 };

using Frame = std::array<std::uint8_t, TCPMAN_FRAME_SIZE>;

// Builds a zeroed frame: byte 0 the command, byte 1 left for the port's status, bytes 2-3 the size
// and bytes 4-7 the address, both big-endian. For size 256 and address 0x00010200 this gives
// f[2]=1, f[3]=0 and f[4..7]=00 01 02 00.
Frame port_frame(std::uint8_t command, std::uint16_t size, std::uint32_t address)
{
    Frame f{};
    f[0] = command;
    f[2] = static_cast<std::uint8_t>(size >> 8);
    f[3] = static_cast<std::uint8_t>(size);
    // i=0 shifts by 24, so the most significant address byte comes first.
    for (int i = 0; i < 4; ++i)
        f[4 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    return f;
}

// The port's answer sits in the upper nibble of byte 1; every caller treats 0 as success.
int port_status(const Frame& f) { return f[1] >> 4; }
// The size the port leaves in bytes 2-3 after running; program_write compares it with the bytes it
// sent.
std::uint16_t port_size(const Frame& f) { return static_cast<std::uint16_t>(f[2] << 8 | f[3]); }

// Runs one frame through the command port; false when the runtime lent none.
bool port_run(Frame& f, int length)
{
    // Both the flag and a non-null command are needed; a false return becomes a 503 through
    // unavailable() in every caller.
    if (!api.g_services_set.load() || api.g_services.command == nullptr)
        return false;
    // The port rewrites the frame in place. length is how many bytes it reads: the header alone
    // for reads and control, header plus payload for writes.
    api.g_services.command(f.data(), length);
    return true;
}

// ---- requests and responses ----------------------------------------------------

struct Ctx {
    const WEB_REQUEST& req;
    const WEB_CONFIGURATION& conf;
    // Filled by web_session_find only on routes that need a role; on the others it stays default,
    // so the user is empty.
    WEB_SESSION session;
    // Taken from the request for every route, including login; logout ends the session this names.
    std::string token;
    // Stays null unless the route takes a JSON body, and is then always an object, as
    // web_api_handle refuses anything else.
    web_json body;   // parsed JSON body of routes that take one
};

using Args = std::vector<std::string>;

// Serialises the value and ends the body with a newline.
WEB_RESPONSE json_reply(int status, const web_json& value)
{
    WEB_RESPONSE r;
    r.status = status;
    r.body = web_json_text(value) + "\n";
    return r;
}

WEB_RESPONSE error_reply(int status, std::string_view message)
{
    return json_reply(status, web_json{{"error", std::string(message)}});
}

// The reply when the runtime has lent no command port or restart service.
WEB_RESPONSE unavailable() { return error_reply(503, "not available in this process"); }

// The first pair with that key wins; later duplicates are ignored.
std::optional<std::string_view> query(const WEB_REQUEST& req, std::string_view key)
{
    for (const auto& [k, v] : req.query)
        if (k == key)
            return v;
    return std::nullopt;
}

// The whole text must be decimal digits: "", "12a", " 7" and "4294967296" (out of range) all give
// nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text)
{
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

// Null both when obj is not an object and when the key is absent, so handlers need one check.
const web_json* member(const web_json& obj, const char* key)
{
    if (!obj.is_object())
        return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A member that exists but is not a string counts as missing.
std::optional<std::string> text_member(const web_json& obj, const char* key)
{
    const web_json* m = member(obj, key);
    if (!m || !m->is_string())
        return std::nullopt;
    return m->get<std::string>();
}

// The buffer starts empty and keeps 8 spare bytes; the conversion's result is ignored.
std::string stamp_text(std::uint64_t timestamp)
{
    char text[BSP_TIMESTAMP_TEXT_SIZE + 8] = "";
    (void)bsp_TimestampToString(timestamp, text);
    return text;
}

// ---- objects --------------------------------------------------------------------

constexpr int kValueBytes = 1476;

struct ObjectRef {
    BACNET_OBJECT_TYPE type;
    std::uint32_t instance;
};

// "analog-input/1" as two path segments; the type by word or number.
std::optional<ObjectRef> object_ref(std::string_view type, std::string_view instance)
{
    // The type may be a word or a number; an instance equal to BACNET_MAX_INSTANCE is still
    // accepted, one above it is not.
    const auto t = web_json_value(WebEnum::object_type, type);
    const auto i = parse_u32(instance);
    if (!t || !i || *t >= MAX_BACNET_OBJECT_TYPE || *i > BACNET_MAX_INSTANCE)
        return std::nullopt;
    return ObjectRef{static_cast<BACNET_OBJECT_TYPE>(*t), *i};
}

// "analog-input:1"
std::optional<ObjectRef> object_id(std::string_view text)
{
    // Splits at the first colon, so "analog-input:1:2" fails because "1:2" is not a number.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return object_ref(text.substr(0, colon), text.substr(colon + 1));
}

// Gives the "type:instance" form that object_id reads back.
std::string object_id_text(const ObjectRef& o)
{
    return web_json_name(WebEnum::object_type, o.type) + ":" + std::to_string(o.instance);
}

// The defaults read as an unknown object, so a result never filled in reports 404.
struct ReadResult {
    int length = -1;   // encoded bytes, negative on error
    BACNET_ERROR_CLASS error_class = ERROR_CLASS_OBJECT;
    BACNET_ERROR_CODE error_code = ERROR_CODE_UNKNOWN_OBJECT;
    std::array<std::uint8_t, kValueBytes> data{};
};

// Model lock held by the caller.
void read_property(const ObjectRef& o, BACNET_PROPERTY_ID property, std::uint32_t index, ReadResult* out)
{
    // The error fields are preset to unknown object, so a failed read that sets no error still
    // maps to a 404 in bacnet_error.
    BACNET_READ_PROPERTY_DATA rp{};
    rp.object_type = o.type;
    rp.object_instance = o.instance;
    rp.object_property = property;
    rp.array_index = index;
    rp.application_data = out->data.data();
    rp.application_data_len = static_cast<int>(out->data.size());
    rp.error_class = ERROR_CLASS_OBJECT;
    rp.error_code = ERROR_CODE_UNKNOWN_OBJECT;
    // A negative length means the read failed; error_class and error_code then say why.
    out->length = Objects_Read_Property(&rp);
    out->error_class = rp.error_class;
    out->error_code = rp.error_code;
}

// The value of a property, or nullopt when the object does not have it.
std::optional<web_json> property_json(const ObjectRef& o, BACNET_PROPERTY_ID property)
{
    // Any failed read, not only a missing property, gives nullopt, and object_summary then leaves
    // that key out.
    ReadResult r;
    read_property(o, property, BACNET_ARRAY_ALL, &r);
    if (r.length < 0)
        return std::nullopt;
    return web_json_from_application(r.data.data(), r.length);
}

// Names the four status-flag bits in their BACnet order; a value that is not an array of at least
// four is returned unchanged.
web_json status_flags_json(const web_json& bits)
{
    if (!bits.is_array() || bits.size() < 4)
        return bits;
    return {{"in_alarm", bits[0]}, {"fault", bits[1]}, {"overridden", bits[2]}, {"out_of_service", bits[3]}};
}

web_json named(WebEnum e, const web_json& v)
{
    // Only unsigned numbers become names; anything else (an error, a string) passes through as
    // read.
    return v.is_number_unsigned() ? web_json(web_json_name(e, v.get<std::uint32_t>())) : v;
}

// Model lock held by the caller.
web_json object_summary(const ObjectRef& o)
{
    // The id, type and instance are always present; each property key appears only when the object
    // has that property.
    web_json j = {{"id", object_id_text(o)},
                  {"type", web_json_name(WebEnum::object_type, o.type)},
                  {"instance", o.instance}};
    if (auto v = property_json(o, PROP_OBJECT_NAME))
        j["name"] = *v;
    if (auto v = property_json(o, PROP_PRESENT_VALUE))
        j["present_value"] = *v;
    if (auto v = property_json(o, PROP_STATUS_FLAGS))
        j["status_flags"] = status_flags_json(*v);
    if (auto v = property_json(o, PROP_EVENT_STATE))
        j["event_state"] = named(WebEnum::event_state, *v);
    if (auto v = property_json(o, PROP_UNITS))
        j["units"] = named(WebEnum::units, *v);
    return j;
}

template <typename Fn>
void for_each_object(Fn fn)
{
    // Object list indices run from 1 to count; an index whose identifier cannot be read is
    // skipped. The caller's model lock keeps the list from changing during the loop.
    const unsigned count = Objects_Object_List_Count();
    for (unsigned i = 1; i <= count; ++i) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (Objects_Object_List_Identifier(i, &type, &instance))
            fn(ObjectRef{static_cast<BACNET_OBJECT_TYPE>(type), instance});
    }
}

std::string error_words(BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e)
{
    return web_json_name(WebEnum::error_class, c) + " " + web_json_name(WebEnum::error_code, e);
}

WEB_RESPONSE bacnet_error(BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e)
{
    // Unknown object or property becomes 404; every other BACnet error is 422 with the class and
    // code as words.
    const bool missing = e == ERROR_CODE_UNKNOWN_OBJECT || e == ERROR_CODE_UNKNOWN_PROPERTY;
    return json_reply(missing ? 404 : 422, {{"error", error_words(c, e)}});
}

// ---- time stamps and alarms ---------------------------------------------------------

web_json timestamp_json(const BACNET_TIMESTAMP& t)
{
    // Time gives "hh:mm:ss", sequence the number, date-time "yyyy-mm-dd hh:mm:ss". A date with
    // month or day 255 or month 0 gives null, as does any other tag.
    char text[40];
    switch (t.tag) {
    case TIME_STAMP_TIME:
        std::snprintf(text, sizeof text, "%02u:%02u:%02u", t.value.time.hour, t.value.time.min, t.value.time.sec);
        return text;
    case TIME_STAMP_SEQUENCE:
        return t.value.sequenceNum;
    case TIME_STAMP_DATETIME: {
        const BACNET_DATE& d = t.value.dateTime.date;
        const BACNET_TIME& h = t.value.dateTime.time;
        if (d.month == 255 || d.day == 255 || d.month == 0)
            return nullptr;
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, h.hour, h.min,
                      h.sec);
        return text;
    }
    }
    return nullptr;
}

// The three event time stamps (to-offnormal, to-fault, to-normal); false
// when the object has none. Model lock held.
bool event_time_stamps(const ObjectRef& o, std::array<BACNET_TIMESTAMP, 3>* out)
{
    // The three stamps are decoded one after another from a single read; each decode consumes n
    // bytes, and any failure makes the whole result false.
    ReadResult r;
    read_property(o, PROP_EVENT_TIME_STAMPS, BACNET_ARRAY_ALL, &r);
    if (r.length < 0)
        return false;
    unsigned pos = 0;
    for (BACNET_TIMESTAMP& t : *out) {
        // The remaining length shrinks by the bytes already consumed, so the decoder never reads
        // past the encoded value.
        const int n = bacapp_decode_timestamp(r.data.data() + pos, static_cast<unsigned>(r.length) - pos, &t);
        if (n <= 0)
            return false;
        pos += static_cast<unsigned>(n);
    }
    return true;
}

// The transition an acknowledgement of that event state covers.
int transition_of(std::uint32_t event_state)
{
    // Used as an index into the three stamps; every state other than normal and fault (high-limit,
    // low-limit and so on) picks the to-offnormal one.
    if (event_state == EVENT_STATE_NORMAL)
        return TRANSITION_TO_NORMAL;
    if (event_state == EVENT_STATE_FAULT)
        return TRANSITION_TO_FAULT;
    return TRANSITION_TO_OFFNORMAL;
}

// ---- handlers ---------------------------------------------------------------------

WEB_RESPONSE login(Ctx& c, const Args&)
{
    // Both members must be strings; a number or a missing one gives 400.
    const auto user = text_member(c.body, "user");
    const auto password = text_member(c.body, "password");
    if (!user || !password)
        return error_reply(400, "user and password are needed");
    // The lockout is checked before the password, so attempts during a lockout are audited but
    // never reach web_users_check. The seconds left become Retry-After.
    if (const std::uint32_t left = web_login_locked(*user, c.req.peer)) {
        web_audit(c.req.peer, *user, "login", "locked");
        WEB_RESPONSE r = error_reply(429, "too many failed logins; try again later");
        r.headers.emplace_back("Retry-After", std::to_string(left));
        return r;
    }
    const WebRole role = web_users_check(c.conf.users, *user, *password);
    if (role == WebRole::none) {
        // The failure is counted with the configured attempt limit and lockout length before the
        // 401 is returned.
        web_login_failed(*user, c.req.peer, c.conf.login_attempts, c.conf.lockout_seconds);
        web_audit(c.req.peer, *user, "login", "failed");
        return error_reply(401, "wrong user or password");
    }
    web_login_succeeded(*user, c.req.peer);
    const std::string token = web_session_create(*user, role, c.conf.session_timeout);
    // An empty token is how web_session_create reports that no session was made.
    if (token.empty())
        return error_reply(500, "no session could be made");
    web_audit(c.req.peer, *user, "login", "ok");
    WEB_RESPONSE r = json_reply(200, {{"user", *user},
                                      {"role", web_role_name(role)},
                                      {"token", token},
                                      {"expires_in", c.conf.session_timeout}});
    // The cookie carries the same token as the JSON reply; its Max-Age is WEB_SESSION_MAX_S, while
    // the session's own validity is what web_session_find decides with session_timeout.
    r.headers.emplace_back("Set-Cookie", std::string(WEB_SESSION_COOKIE) + "=" + token +
                                             "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" +
                                             std::to_string(WEB_SESSION_MAX_S));
    return r;
}

WEB_RESPONSE logout(Ctx& c, const Args&)
{
    // The session is ended first; the cookie is then overwritten with an empty value and
    // Max-Age=0.
    web_session_end(c.token);
    WEB_RESPONSE r = json_reply(200, {{"user", c.session.user}, {"logged_out", true}});
    r.headers.emplace_back("Set-Cookie", std::string(WEB_SESSION_COOKIE) +
                                             "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    return r;
}

WEB_RESPONSE session(Ctx& c, const Args&)
{
    return json_reply(200, {{"user", c.session.user},
                            {"role", web_role_name(c.session.role)},
                            {"expires_in", c.conf.session_timeout}});
}

// The Device properties are read under one model lock, released before the program state and clock
// are read.
web_json device_json()
{
    web_json j = web_json::object();
    {
        ModelLock guard;
        // The Device object is addressed by its current instance number, read under the same lock
        // as its properties.
        const ObjectRef dev{OBJECT_DEVICE, Device_Instance_Number_Get()};
        j["instance"] = dev.instance;
        constexpr std::pair<const char*, BACNET_PROPERTY_ID> kProps[] = {
            {"name", PROP_OBJECT_NAME},
            {"vendor", PROP_VENDOR_NAME},
            {"model", PROP_MODEL_NAME},
            {"firmware", PROP_FIRMWARE_REVISION},
            {"application_software", PROP_APPLICATION_SOFTWARE_VERSION},
            {"system_status", PROP_SYSTEM_STATUS},
            {"description", PROP_DESCRIPTION},
        };
        for (const auto& [key, prop] : kProps)
            if (auto v = property_json(dev, prop))
                j[key] = *v;
    }
    // Without services there is no start time, so the uptime reads 0; with start_ms 5000 and a
    // timer of 65000 it reads 60.
    const bool have = api.g_services_set.load();
    j["program"] = prg_programStateName(prg_getProgramState());
    j["uptime_s"] = have ? (Time_getTimer() - api.g_services.start_ms) / 1000 : 0;
    j["clock"] = stamp_text(bsp_getTimestamp());
    // The immediately run lambda scopes a second short model lock to the object count alone.
    j["objects"] = [] {
        ModelLock guard;
        return Objects_Object_List_Count();
    }();
    return j;
}

// One lock covers the whole walk, so the list is a single consistent view of the model.
web_json objects_json()
{
    web_json list = web_json::array();
    ModelLock guard;
    for_each_object([&](const ObjectRef& o) { list.push_back(object_summary(o)); });
    return list;
}

// A malformed type or instance gives 400; a well-formed one that names no object gives 404.
WEB_RESPONSE object(Ctx&, const Args& a)
{
    const auto o = object_ref(a[0], a[1]);
    if (!o)
        return error_reply(400, "an object is type/instance, e.g. analog-input/1");
    ModelLock guard;
    if (!Objects_Valid_Object_Id(o->type, o->instance))
        return bacnet_error(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    return json_reply(200, object_summary(*o));
}

struct PropertyRef {
    ObjectRef object;
    BACNET_PROPERTY_ID property;
    std::uint32_t index;
};

// a holds type, instance and property. The optional index must be a whole number other than
// BACNET_ARRAY_ALL, since that value already means the whole property; index=0 is passed on.
std::optional<PropertyRef> property_ref(const Ctx& c, const Args& a, std::string* why)
{
    const auto o = object_ref(a[0], a[1]);
    const auto p = web_json_value(WebEnum::property, a[2]);
    if (!o || !p) {
        *why = "a property is type/instance/property, e.g. analog-value/1/present-value";
        return std::nullopt;
    }
    std::uint32_t index = BACNET_ARRAY_ALL;
    if (const auto q = query(c.req, "index")) {
        const auto i = parse_u32(*q);
        if (!i || *i == BACNET_ARRAY_ALL) {
            *why = "index is a whole number";
            return std::nullopt;
        }
        index = *i;
    }
    return PropertyRef{*o, static_cast<BACNET_PROPERTY_ID>(*p), index};
}

// The lock covers only the read; the JSON is built from the copied bytes after it is released.
WEB_RESPONSE property_read(Ctx& c, const Args& a)
{
    std::string why;
    const auto p = property_ref(c, a, &why);
    if (!p)
        return error_reply(400, why);
    ReadResult r;
    {
        ModelLock guard;
        read_property(p->object, p->property, p->index, &r);
    }
    if (r.length < 0)
        return bacnet_error(r.error_class, r.error_code);
    web_json j = {{"object", object_id_text(p->object)},
                  {"property", web_json_name(WebEnum::property, p->property)},
                  {"value", web_json_from_application(r.data.data(), r.length)}};
    if (p->index != BACNET_ARRAY_ALL)
        j["index"] = p->index;
    return json_reply(200, j);
}

// Writes one property from {"value", "priority", "type"}; the priority defaults to
// BACNET_MAX_PRIORITY, the top of the 1-16 range the error text gives.
WEB_RESPONSE property_write(Ctx& c, const Args& a)
{
    std::string why;
    const auto p = property_ref(c, a, &why);
    if (!p)
        return error_reply(400, why);
    const web_json* value = member(c.body, "value");
    if (!value)
        return error_reply(400, "the body is {\"value\": ...} with an optional priority (1-16) and type");
    std::uint8_t priority = BACNET_MAX_PRIORITY;
    if (const web_json* pr = member(c.body, "priority")) {
        // Negative numbers, fractions and non-numbers fail is_number_unsigned and are refused with
        // the out-of-range ones.
        if (!pr->is_number_unsigned() || pr->get<std::uint64_t>() < BACNET_MIN_PRIORITY ||
            pr->get<std::uint64_t>() > BACNET_MAX_PRIORITY)
            return error_reply(400, "priority is 1 to 16");
        priority = static_cast<std::uint8_t>(pr->get<std::uint64_t>());
    }
    std::optional<std::uint8_t> tag;
    if (const web_json* t = member(c.body, "type")) {
        // The type must be a string naming a tag; a JSON null or any other non-string type member
        // is refused.
        tag = t->is_string() ? web_json_tag(t->get_ref<const std::string&>()) : std::nullopt;
        if (!tag)
            return error_reply(400, "type is null, boolean, unsigned, signed, real, double, string or enumerated");
    }
    // The reference is taken before the lock, but wp is first touched only after the lock below is
    // held.
    BACNET_WRITE_PROPERTY_DATA& wp = api.wp;
    ModelLock guard;
    wp = BACNET_WRITE_PROPERTY_DATA{};
    wp.object_type = p->object.type;
    wp.object_instance = p->object.instance;
    wp.object_property = p->property;
    wp.array_index = p->index;
    wp.priority = priority;
    // Example: a present-value that now holds a real makes {"value": 21} encode as a real.
    if (!tag) {
        // Without a type the value takes the one the property holds now.
        ReadResult r;
        read_property(p->object, p->property, p->index, &r);
        if (r.length < 0)
            return bacnet_error(r.error_class, r.error_code);
        BACNET_APPLICATION_DATA_VALUE now{};
        // Only the first application value of the current encoding is decoded; its tag is all that
        // is used.
        if (bacapp_decode_application_data(r.data.data(), static_cast<std::uint32_t>(r.length), &now) <= 0)
            return error_reply(400, "this property needs a type");
        tag = now.tag;
    }
    // Encodes into wp's own buffer; a negative length means the JSON value cannot be expressed in
    // that tag or does not fit.
    wp.application_data_len =
        web_json_to_application(*value, *tag, wp.application_data, static_cast<int>(sizeof wp.application_data));
    if (wp.application_data_len < 0)
        return error_reply(400, "the value does not fit the property's type");
    // On refusal the object has set wp's error class and code, which bacnet_error turns into 404
    // or 422.
    if (!Objects_Write_Property(&wp))
        return bacnet_error(wp.error_class, wp.error_code);
    return json_reply(200, {{"object", object_id_text(p->object)},
                            {"property", web_json_name(WebEnum::property, p->property)},
                            {"written", *value},
                            {"priority", priority}});
}

// Lists every object not in the normal state with all three transitions acknowledged; objects
// lacking event state or acknowledged transitions are left out. A normal object with an
// unacknowledged to-fault still appears.
web_json alarms_json()
{
    web_json list = web_json::array();
    ModelLock guard;
    for_each_object([&](const ObjectRef& o) {
        const auto state = property_json(o, PROP_EVENT_STATE);
        const auto acked = property_json(o, PROP_ACKED_TRANSITIONS);
        if (!state || !state->is_number_unsigned() || !acked || !acked->is_array() || acked->size() < 3)
            return;
        // Compared with true, so a bit that is not a JSON boolean counts as unacknowledged.
        const bool all_acked = (*acked)[0] == true && (*acked)[1] == true && (*acked)[2] == true;
        if (state->get<std::uint32_t>() == EVENT_STATE_NORMAL && all_acked)
            return;
        web_json j = object_summary(o);
        j["acked"] = {{"to_offnormal", (*acked)[0]}, {"to_fault", (*acked)[1]}, {"to_normal", (*acked)[2]}};
        std::array<BACNET_TIMESTAMP, 3> stamps{};
        // When the stamps cannot be read, event_times is left out rather than failing the list.
        if (event_time_stamps(o, &stamps))
            j["event_times"] = {{"to_offnormal", timestamp_json(stamps[0])},
                                {"to_fault", timestamp_json(stamps[1])},
                                {"to_normal", timestamp_json(stamps[2])}};
        list.push_back(j);
    });
    return list;
}

// Acknowledges one alarm on behalf of the logged-in user; both body members must be strings, and
// the state must name a value of at most 0xFF.
WEB_RESPONSE alarm_ack(Ctx& c, const Args&)
{
    const auto id = text_member(c.body, "object");
    const auto o = id ? object_id(*id) : std::nullopt;
    const auto state_word = text_member(c.body, "state");
    const auto state = state_word ? web_json_value(WebEnum::event_state, *state_word) : std::nullopt;
    if (!o || !state || *state > 0xFF)
        return error_reply(400, "the body is {\"object\": \"analog-input:1\", \"state\": \"high-limit\"}");
    BACNET_ALARM_ACK_DATA ack{};
    ack.ackProcessIdentifier = 0;
    ack.eventObjectIdentifier = {static_cast<std::uint16_t>(o->type), o->instance};
    ack.eventStateAcked = static_cast<BACNET_EVENT_STATE>(*state);
    // The source is "web:" plus the user name; a name the character string cannot hold gives 400.
    if (!characterstring_init_ansi(&ack.ackSource, ("web:" + c.session.user).c_str()))
        return error_reply(400, "user name too long");
    const tm_s* now = bsp_getClock();
    ack.ackTimeStamp.tag = TIME_STAMP_DATETIME;
    // The date comes from the local clock: tm_year is since 1900, tm_mon counts from 0, and Sunday
    // (tm_wday 0) becomes 7.
    ack.ackTimeStamp.value.dateTime.date = {static_cast<std::uint16_t>(now->tm_year + 1900),
                                            static_cast<std::uint8_t>(now->tm_mon + 1),
                                            static_cast<std::uint8_t>(now->tm_mday),
                                            static_cast<std::uint8_t>(now->tm_wday == 0 ? 7 : now->tm_wday)};
    // Hour, minute and second from the clock; the hundredths field is always 0.
    ack.ackTimeStamp.value.dateTime.time = {static_cast<std::uint8_t>(now->tm_hour),
                                            static_cast<std::uint8_t>(now->tm_min),
                                            static_cast<std::uint8_t>(now->tm_sec), 0};
    // The lock is held from here to the return, so the check, the stamp read and the
    // acknowledgement see the same model.
    ModelLock guard;
    // The acknowledgement names the time stamp of the transition, as a BACnet client would.
    std::array<BACNET_TIMESTAMP, 3> stamps{};
    if (!Objects_Valid_Object_Id(o->type, o->instance))
        return bacnet_error(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    if (!event_time_stamps(*o, &stamps))
        return bacnet_error(ERROR_CLASS_OBJECT, ERROR_CODE_NO_ALARM_CONFIGURED);
    // Example: state "high-limit" maps to the to-offnormal transition, so that stamp is the one
    // acknowledged.
    ack.eventTimeStamp = stamps[static_cast<std::size_t>(transition_of(*state))];
    BACNET_ERROR_CLASS error_class = ERROR_CLASS_OBJECT;
    BACNET_ERROR_CODE error_code = ERROR_CODE_OTHER;
    // -1 means a BACnet error with class and code set, 1 success; any other result is answered
    // with 500.
    const int result = alarm_ack_apply(&ack, &error_class, &error_code);
    if (result == -1)
        return bacnet_error(error_class, error_code);
    if (result != 1)
        return error_reply(500, "the acknowledgement failed");
    return json_reply(200, {{"object", object_id_text(*o)}, {"acknowledged", *state_word}});
}

std::string address_text(const std::uint8_t* mac, std::uint8_t len)
{
    char text[32];
    if (len == 6) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", mac[0], mac[1], mac[2], mac[3], mac[4] << 8 | mac[5]);
        return text;
    }
    return web_json_hex(mac, std::min<std::size_t>(len, MAX_MAC_LEN));
}

// An entry learnt on no known port was heard on BACnet/IP.
const char* port_name(std::uint8_t port)
{
    // A port number with no row falls back to link_port_default's name.
    const LINK_PORT* row = link_port(port);
    return (row != nullptr ? *row : link_port_default()).name;
}

// Ports with a non-zero network are listed as direct; router table slots follow, and empty slots
// (null from Router_Get) are skipped.
web_json routing_json()
{
    web_json nets = web_json::array();
    for (const LINK_PORT& row : link_ports())
        if (const std::uint16_t n = row.network())
            nets.push_back({{"network", n}, {"port", row.name}, {"direct", true}});
    for (int i = 0; i < MAX_ROUTER_ENTRIES; ++i) {
        std::uint64_t seen = 0;
        const BACNET_ADDRESS* a = Router_Get(i, &seen);
        if (!a)
            continue;
        nets.push_back({{"network", a->net},
                        {"port", port_name(a->source_net)},
                        {"direct", false},
                        {"router", address_text(a->mac, a->mac_len)},
                        {"last_seen", stamp_text(seen)}});
    }
    return {{"networks", nets}};
}

// If inet_ntop fails, the text stays empty.
std::string ipv4_text(in_addr a)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The tables are filled and read under bbmd_mx. Each count is clamped to its table size, so a
// negative return lists nothing and a large one never reads past the array.
WEB_RESPONSE bbmd(Ctx&, const Args&)
{
    auto& bdt = api.bdt;
    auto& fdt = api.fdt;
    std::lock_guard lk(bbmd_mx);
    const int nb = std::clamp(bvlc_get_bdt_local(bdt.data()), 0, MAX_BBMD_ENTRIES);
    web_json b = web_json::array();
    for (int i = 0; i < nb; ++i)
        b.push_back({{"address", ipv4_text(bdt[i].dest_address) + ":" + std::to_string(ntohs(bdt[i].dest_port))},
                     {"mask", ipv4_text(bdt[i].broadcast_mask)},
                     {"from_configuration", bdt[i].keep_present}});
    const int nf = std::clamp(bvlc_get_fdt_local(fdt.data()), 0, MAX_FD_ENTRIES);
    web_json f = web_json::array();
    for (int i = 0; i < nf; ++i)
        f.push_back({{"address", ipv4_text(fdt[i].address) + ":" + std::to_string(fdt[i].port)},
                     {"ttl_s", fdt[i].time_to_live},
                     {"remaining_s", fdt[i].remaining}});
    return json_reply(200, {{"bdt", b}, {"fdt", f}});
}

web_json capture_json()
{
    const MSTP_CAPTURE_STATS s = mstp_capture_stats();
    return {{"active", s.active}, {"records", s.records}, {"dropped", s.dropped}, {"rotations", s.rotations}};
}

// Stations are listed up to the first slot bac_presence_get cannot fill.
web_json mstp_json()
{
    web_json stations = web_json::array();
    for (int i = 0; i < BAC_PRESENCE_SIZE; ++i) {
        S_BACPRESENCE_STATS s{};
        if (!bac_presence_get(i, &s))
            break;
        // Only the low byte of the presence MAC is shown and passed to mstp_line_station.
        web_json j = {{"mac", s.mac_addr & 0xFF}, {"last_seen", stamp_text(s.timestamp)}};
        MSTP_STATION_STATS l{};
        // Line counters are added only for stations the line layer knows.
        if (mstp_line_station(static_cast<std::uint8_t>(s.mac_addr), &l))
            j["line"] = {{"rx_frames", l.rx_frames},       {"rx_octets", l.rx_octets},
                         {"header_crc_errors", l.header_crc_errors}, {"data_crc_errors", l.data_crc_errors},
                         {"tokens_to", l.tokens_to},       {"tokens_from", l.tokens_from},
                         {"pfm_replies", l.pfm_replies},   {"reply_timeouts", l.reply_timeouts}};
        stations.push_back(j);
    }
    // Last row first: mstp, ip, as the API has always listed them.
    web_json packets = web_json::object();
    // Walked in reverse so the packet keys come out in the order the comment above gives.
    const auto ports = link_ports();
    for (auto row = ports.rbegin(); row != ports.rend(); ++row) {
        const S_BACNET_STATS s = link_port_stats(row->port);
        packets[row->stats_key] = {{"rx", s.packet_rx}, {"tx", s.packet_tx}, {"errors", s.packet_invalid}, {"repeat", s.packet_repeat}};
    }
    const MSTP_LINE_STATS line = mstp_line_stats();
    return {{"stations", stations},
              {"packets", packets},
              {"line", {{"noise_octets", line.noise_octets}, {"duplicate_mac_frames", line.duplicate_mac_frames}}},
              {"capture", capture_json()}};
}

WEB_RESPONSE device(Ctx&, const Args&) { return json_reply(200, device_json()); }
WEB_RESPONSE objects(Ctx&, const Args&) { return json_reply(200, objects_json()); }
WEB_RESPONSE alarms(Ctx&, const Args&) { return json_reply(200, alarms_json()); }
WEB_RESPONSE routing(Ctx&, const Args&) { return json_reply(200, routing_json()); }
WEB_RESPONSE mstp(Ctx&, const Args&) { return json_reply(200, mstp_json()); }

// All the status page shows, in one request per refresh: one connection (and
// one worker) per open page instead of five.
WEB_RESPONSE status(Ctx&, const Args&)
{
    // Each part takes its own locks, so the parts are read one after another, not as one snapshot.
    return json_reply(200, {{"device", device_json()},
                            {"objects", objects_json()},
                            {"alarms", alarms_json()},
                            {"routing", routing_json()},
                            {"mstp", mstp_json()}});
}

WEB_RESPONSE drops(Ctx&, const Args&)
{
    web_json j = web_json::object();
    // Every path gets an object; inside it only the reasons link_drops_applies allows appear.
    for (int p = 0; p < DROP_PATH_COUNT; ++p) {
        const auto path = static_cast<LINK_DROP_PATH>(p);
        web_json& row = j[link_drops_path_name(path)] = web_json::object();
        for (int r = 0; r < DROP_REASON_COUNT; ++r) {
            const auto reason = static_cast<LINK_DROP_REASON>(r);
            if (link_drops_applies(path, reason))
                row[link_drops_reason_name(reason)] = link_drops_get(path, reason);
        }
    }
    return json_reply(200, j);
}

// Only a regular file is served. The body is left empty and file_path set for the server to send;
// a name adds an attachment header.
WEB_RESPONSE file_reply(const std::string& path, const char* type, const char* name)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return error_reply(404, "no such file yet: " + path);
    WEB_RESPONSE r;
    r.content_type = type;
    r.file_path = path;
    if (name)
        r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
    return r;
}

std::string log_dir()
{
    return std::string(conf_get().default_log_path);
}

// The statistics file is served from the configured log directory, read anew at each request.
WEB_RESPONSE stats(Ctx&, const Args&) { return file_reply(log_dir() + "/stats.txt", "application/json", nullptr); }

// Returns the last lines (1 to 1000, default 100) of the log. Only the last 256 KiB are read, so a
// request for more lines than that window holds returns the whole window, whose first line may be
// partial.
WEB_RESPONSE log_tail(Ctx& c, const Args&)
{
    std::uint32_t lines = 100;
    if (const auto q = query(c.req, "lines")) {
        const auto n = parse_u32(*q);
        if (!n || *n == 0 || *n > 1000)
            return error_reply(400, "lines is 1 to 1000");
        lines = *n;
    }
    constexpr std::streamoff kTail = 256 * 1024;
    std::ifstream in(log_get_file(), std::ios::binary);
    if (!in)
        return error_reply(404, "no log file yet");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(std::max<std::streamoff>(0, size - kTail));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = text.size();
    // A final newline is skipped, so it does not count as an empty last line.
    if (pos > 0 && text[pos - 1] == '\n')
        --pos;
    for (std::uint32_t n = 0; n < lines && pos != std::string::npos && pos > 0;) {
        pos = text.rfind('\n', pos - 1);
        if (pos != std::string::npos)
            ++n;
    }
    WEB_RESPONSE r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = pos == std::string::npos ? text : text.substr(pos + 1);
    return r;
}

// The configured capture file, or CONF_MSTP_CAPTURE_FILE when none is configured.
std::string capture_file()
{
    const BOARD_CONFIGURATION conf = conf_get();
    const char* f = conf.mstp_capture_file;
    return f[0] ? std::string(f) : std::string(CONF_MSTP_CAPTURE_FILE);
}

WEB_RESPONSE capture_status(Ctx&, const Args&)
{
    web_json j = capture_json();
    j["file"] = capture_file();
    return json_reply(200, j);
}

// A missing or non-string action compares unequal to both words and gets 400; the reply is the
// capture status after the change.
WEB_RESPONSE capture_control(Ctx& c, const Args&)
{
    const auto action = text_member(c.body, "action");
    if (action == "start") {
        if (mstp_capture_start_configured(true) != 0)
            return error_reply(500, "the capture file cannot be created");
    } else if (action == "stop") {
        mstp_capture_stop();
    } else {
        return error_reply(400, "action is start or stop");
    }
    return capture_status(c, {});
}

WEB_RESPONSE capture_download(Ctx&, const Args&)
{
    return file_reply(capture_file(), "application/vnd.tcpdump.pcap", "mstp.pcap");
}

// Reads all of program memory in TCPMAN_DATA_SIZE blocks with header-only frames; each block's
// bytes come back after the header.
WEB_RESPONSE program_read(Ctx&, const Args&)
{
    std::string image;
    image.reserve(64 * 1024);
    for (std::uint32_t address = 0; address < MAX_PRGSPACE; address += TCPMAN_DATA_SIZE) {
        Frame f = port_frame(PORT_PROG_READ, TCPMAN_DATA_SIZE, address);
        if (!port_run(f, TCPMAN_HEADER_SIZE))
            return unavailable();
        if (port_status(f) != 0)
            return error_reply(500, "program memory cannot be read");
        image.append(reinterpret_cast<const char*>(f.data() + TCPMAN_HEADER_SIZE), TCPMAN_DATA_SIZE);
    }
    // Program memory past the program holds END_PROGRAM: one such byte ends it.
    const std::size_t end = image.find_last_not_of(static_cast<char>(PRG_FILL_BYTE));
    // Trailing fill bytes are cut but one is kept: if the last program byte is at 99, the image
    // becomes 101 bytes. All fill gives 1 byte, and min keeps the size when the last byte is not
    // fill.
    image.resize(end == std::string::npos ? 1 : std::min(image.size(), end + 2));
    WEB_RESPONSE r;
    r.content_type = "application/octet-stream";
    r.body = std::move(image);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"program.bin\"");
    return r;
}

// The image parser's callback: gaps before an address are filled with PRG_FILL_BYTE, and a later
// byte at the same address overwrites the earlier one.
void image_byte(void* context, std::uint64_t address, std::uint8_t value)
{
    auto* image = static_cast<std::string*>(context);
    if (address >= image->size())
        image->resize(address + 1, static_cast<char>(PRG_FILL_BYTE));
    (*image)[address] = static_cast<char>(value);
}

// A body starting with '*' is parsed as assembler text; any other body is written as raw program
// memory with no fill byte added.
WEB_RESPONSE program_write(Ctx& c, const Args&)
{
    const std::string& body = c.req.body;
    if (body.empty())
        return error_reply(400, "the body is a program image (text from the assembler) or raw program memory");
    std::string image;
    if (body[0] == '*') {
        // The parser is given MAX_PRGSPACE as its limit; a failure in feed or finish gives 400.
        ProgImageParser parser(image_byte, &image, MAX_PRGSPACE);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        if (parser.feed(bytes) != ProgImageParser::Status::Ok || parser.finish() != ProgImageParser::Status::Ok)
            return error_reply(400, "not a program image");
        // As the command-port tool writes an image: one END_PROGRAM after it.
        if (image.size() < MAX_PRGSPACE)
            image += static_cast<char>(PRG_FILL_BYTE);
    } else {
        image = body;
    }
    if (image.size() > MAX_PRGSPACE)
        return error_reply(413, "larger than program memory");
    // Written in blocks of at most TCPMAN_DATA_SIZE at increasing addresses. On a failed block the
    // reply gives how many bytes were already written; those blocks stay written.
    std::size_t written = 0;
    while (written < image.size()) {
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(TCPMAN_DATA_SIZE, image.size() - written));
        Frame f = port_frame(PORT_PROG_WRITE, n, static_cast<std::uint32_t>(written));
        std::memcpy(f.data() + TCPMAN_HEADER_SIZE, image.data() + written, n);
        if (!port_run(f, TCPMAN_HEADER_SIZE + n))
            return unavailable();
        // The port must answer status 0 and echo the block size back.
        if (port_status(f) != 0 || port_size(f) != n)
            return json_reply(500, {{"error", "program memory or flash.bin could not be written"},
                                    {"written", written}});
        written += n;
    }
    return json_reply(200, {{"written", written}, {"saved", PRG_FLASH_FILE}});
}

WEB_RESPONSE program_control(Ctx& c, const Args&)
{
    const auto action = text_member(c.body, "action");
    std::uint8_t sub = 0;
    if (action == "stop")
        sub = PORT_STOP;
    else if (action == "run")
        sub = PORT_RUN;
    else if (action == "restart")
        sub = PORT_RESTART;
    else
        return error_reply(400, "action is stop, run or restart (restart clears retained memory)");
    // The sub-command travels in the address field, with size 0.
    Frame f = port_frame(PORT_PROG_CONTROL, 0, sub);
    if (!port_run(f, TCPMAN_HEADER_SIZE))
        return unavailable();
    return json_reply(200, {{"program", *action}});
}

// The parameter record's fields as the API names them.
struct ParamField {
    const char* key;
    std::uint64_t _GEN_DEFS::*wide;
    std::uint8_t _GEN_DEFS::*byte;
    std::uint16_t _GEN_DEFS::*half;
};
// Each row sets exactly one of the three member pointers; field_get, field_max and field_set
// choose by which is non-null.
constexpr ParamField kParamFields[] = {
    {"instance", &_GEN_DEFS::instance_number, nullptr, nullptr},
    {"mstp_baud", &_GEN_DEFS::baudrate, nullptr, nullptr},
    {"mstp_mac", nullptr, &_GEN_DEFS::bacnet_mac, nullptr},
    {"mstp_max_info_frames", nullptr, &_GEN_DEFS::max_info_frames, nullptr},
    {"mstp_max_masters", nullptr, &_GEN_DEFS::max_masters, nullptr},
    {"apdu_retries", nullptr, &_GEN_DEFS::numberOfAPDURetries, nullptr},
    {"apdu_timeout_ms", nullptr, nullptr, &_GEN_DEFS::APDUtimeout_ms},
    {"led_activity", nullptr, nullptr, &_GEN_DEFS::led_activity},
    {"led_polarity", nullptr, nullptr, &_GEN_DEFS::led_polarity},
    {"mstp_net", nullptr, nullptr, &_GEN_DEFS::mstp_net},
    {"ip_net", nullptr, nullptr, &_GEN_DEFS::ip_net},
    {"bacnet_port", nullptr, nullptr, &_GEN_DEFS::bacnet_port},
};

std::uint64_t field_get(const _GEN_DEFS& r, const ParamField& f)
{
    // Every width is widened to 64 bits for the JSON reply.
    return f.wide ? r.*f.wide : f.byte ? r.*f.byte : r.*f.half;
}

// 64-bit fields are capped at UINT32_MAX here even though they store more.
std::uint64_t field_max(const ParamField& f) { return f.wide ? UINT32_MAX : f.byte ? 0xFF : 0xFFFF; }

void field_set(_GEN_DEFS& r, const ParamField& f, std::uint64_t v)
{
    if (f.wide)
        r.*f.wide = v;
    else if (f.byte)
        r.*f.byte = static_cast<std::uint8_t>(v);
    else
        r.*f.half = static_cast<std::uint16_t>(v);
}

// Header-only read; the record is decoded from the GEN_DEFS_SIZE bytes after the header.
bool params_fetch(_GEN_DEFS* rec)
{
    Frame f = port_frame(PORT_PARAMS_READ, 0, 0);
    if (!port_run(f, TCPMAN_HEADER_SIZE))
        return false;
    dGenDefsDecode(f.data() + TCPMAN_HEADER_SIZE, rec);
    return true;
}

web_json params_json(const _GEN_DEFS& rec)
{
    // The name is cut at its first NUL within the 32-byte field, so a full field without one still
    // stays in bounds.
    web_json j = {{"device_name", std::string(rec.dev_object_name, strnlen(rec.dev_object_name, sizeof rec.dev_object_name))}};
    for (const ParamField& f : kParamFields)
        j[f.key] = field_get(rec, f);
    return j;
}

WEB_RESPONSE params_read(Ctx&, const Args&)
{
    _GEN_DEFS rec{};
    if (!params_fetch(&rec))
        return unavailable();
    return json_reply(200, params_json(rec));
}

// Read, modify, write: the current record is fetched, each body key applied in order, and the
// whole record sent back. A bad key returns before anything is sent, so a partly valid body
// changes nothing.
WEB_RESPONSE params_write(Ctx& c, const Args&)
{
    _GEN_DEFS rec{};
    if (!params_fetch(&rec))
        return unavailable();
    for (const auto& item : c.body.items()) {
        const std::string& key = item.key();
        const web_json& value = item.value();
        if (key == "device_name") {
            // At most 31 bytes so a terminating NUL always fits; the memset clears the tail of a
            // longer old name.
            if (!value.is_string() || value.get_ref<const std::string&>().size() >= sizeof rec.dev_object_name)
                return error_reply(400, "device_name is a text of at most 31 bytes");
            std::memset(rec.dev_object_name, 0, sizeof rec.dev_object_name);
            const std::string& name = value.get_ref<const std::string&>();
            std::memcpy(rec.dev_object_name, name.data(), name.size());
            continue;
        }
        const auto f = std::find_if(std::begin(kParamFields), std::end(kParamFields),
                                    [&](const ParamField& p) { return key == p.key; });
        if (f == std::end(kParamFields))
            return error_reply(400, "unknown field " + key);
        // Example: {"mstp_mac": 300} is refused, since a byte field's maximum is 255.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > field_max(*f))
            return error_reply(400, key + " is a whole number up to " + std::to_string(field_max(*f)));
        field_set(rec, *f, value.get<std::uint64_t>());
    }
    // The full encoded record travels as the payload, so the whole frame is sent.
    Frame f = port_frame(PORT_PARAMS_WRITE, static_cast<std::uint16_t>(GEN_DEFS_SIZE), 0);
    dGenDefsEncode(&rec, f.data() + TCPMAN_HEADER_SIZE);
    if (!port_run(f, TCPMAN_FRAME_SIZE))
        return unavailable();
    if (port_status(f) != 0)
        return error_reply(422, "the record was refused or could not be saved; the old one stays");
    _GEN_DEFS now{};
    (void)params_fetch(&now);
    return json_reply(200, params_json(now));
}

WEB_RESPONSE restart(Ctx& c, const Args&)
{
    const auto kind = text_member(c.body, "kind");
    // A missing kind compares unequal to both words and is refused.
    if (kind != "warm" && kind != "cold")
        return error_reply(400, "kind is warm or cold");
    if (!api.g_services_set.load() || api.g_services.restart == nullptr)
        return unavailable();
    // The reply is built only after the restart service has been called with cold as true or
    // false.
    api.g_services.restart(*kind == "cold");
    return json_reply(202, {{"restart", *kind}});
}

// ---- routes -----------------------------------------------------------------------

enum class Audit : std::uint8_t { none, write, download };

struct Route {
    const char* method;
    const char* pattern;   // '*' matches one path segment
    WebRole role;          // none: no login needed
    bool json_body;
    Audit audit;
    WEB_RESPONSE (*handler)(Ctx&, const Args&);
};

// Order matters: web_api_handle takes the first row whose pattern and method both match, and rows
// sharing a pattern (GET and PUT on a property) differ only by method.
constexpr Route kRoutes[] = {
    {"POST", "/api/login", WebRole::none, true, Audit::none, login},
    {"POST", "/api/logout", WebRole::viewer, false, Audit::none, logout},
    {"GET", "/api/session", WebRole::viewer, false, Audit::none, session},
    {"GET", "/api/status", WebRole::viewer, false, Audit::none, status},
    {"GET", "/api/device", WebRole::viewer, false, Audit::none, device},
    {"GET", "/api/objects", WebRole::viewer, false, Audit::none, objects},
    {"GET", "/api/objects/*/*", WebRole::viewer, false, Audit::none, object},
    {"GET", "/api/objects/*/*/*", WebRole::viewer, false, Audit::none, property_read},
    {"PUT", "/api/objects/*/*/*", WebRole::operator_, true, Audit::write, property_write},
    {"GET", "/api/alarms", WebRole::viewer, false, Audit::none, alarms},
    {"POST", "/api/alarms/ack", WebRole::operator_, true, Audit::write, alarm_ack},
    {"GET", "/api/routing", WebRole::viewer, false, Audit::none, routing},
    {"GET", "/api/bbmd", WebRole::viewer, false, Audit::none, bbmd},
    {"GET", "/api/mstp", WebRole::viewer, false, Audit::none, mstp},
    {"GET", "/api/drops", WebRole::viewer, false, Audit::none, drops},
    {"GET", "/api/stats", WebRole::viewer, false, Audit::download, stats},
    {"GET", "/api/log", WebRole::operator_, false, Audit::download, log_tail},
    {"GET", "/api/capture", WebRole::admin, false, Audit::none, capture_status},
    {"POST", "/api/capture", WebRole::admin, true, Audit::write, capture_control},
    {"GET", "/api/capture/file", WebRole::admin, false, Audit::download, capture_download},
    {"GET", "/api/program", WebRole::admin, false, Audit::download, program_read},
    {"PUT", "/api/program", WebRole::admin, false, Audit::write, program_write},
    {"POST", "/api/program/control", WebRole::admin, true, Audit::write, program_control},
    {"GET", "/api/params", WebRole::admin, false, Audit::none, params_read},
    {"PUT", "/api/params", WebRole::admin, true, Audit::write, params_write},
    {"POST", "/api/restart", WebRole::admin, true, Audit::write, restart},
};

// Empty segments from repeated or trailing slashes are dropped: "/api//objects/x/" gives api,
// objects, x. At most nine segments are kept; no pattern has that many.
std::vector<std::string_view> segments(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty() && out.size() <= 8) {
        if (path[0] == '/') {
            path.remove_prefix(1);
            continue;
        }
        const std::size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash);
    }
    return out;
}

// Wildcard segments are collected in order; args is replaced only on a full match.
bool matches(const Route& r, const std::vector<std::string_view>& path, Args* args)
{
    const std::vector<std::string_view> want = segments(r.pattern);
    if (want.size() != path.size())
        return false;
    Args found;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "*")
            found.emplace_back(path[i]);
        else if (want[i] != path[i])
            return false;
    }
    *args = std::move(found);
    return true;
}

// The token of an "Authorization: Bearer" header, else of the session cookie.
std::string token_of(const WEB_REQUEST& req)
{
    // A Bearer header wins over the cookie; with neither, the token is empty and any role check
    // fails.
    constexpr std::string_view kBearer = "Bearer ";
    if (req.authorization.starts_with(kBearer))
        return req.authorization.substr(kBearer.size());
    std::string_view cookies = req.cookie;
    const std::string name = std::string(WEB_SESSION_COOKIE) + "=";
    // Cookies are split at ';' and leading spaces removed; the first one with the session cookie's
    // name gives the token.
    while (!cookies.empty()) {
        const std::size_t semi = cookies.find(';');
        std::string_view one = cookies.substr(0, semi);
        while (one.starts_with(' '))
            one.remove_prefix(1);
        if (one.starts_with(name))
            return std::string(one.substr(name.size()));
        if (semi == std::string_view::npos)
            break;
        cookies.remove_prefix(semi + 1);
    }
    return {};
}

// Parameters after ';' are ignored, so "application/json; charset=utf-8" passes; the type itself
// must match exactly.
bool is_json_type(std::string_view type)
{
    const std::size_t semi = type.find(';');
    return type.substr(0, semi) == "application/json";
}

}  // namespace

// The copy is made before the flag is raised, the order the readers' checks rely on.
void web_api_set_services(const WEB_SERVICES& services)
{
    api.g_services = services;
    api.g_services_set = true;
}

WEB_RESPONSE web_api_handle(const WEB_REQUEST& req, const WEB_CONFIGURATION& conf)
{
    const std::vector<std::string_view> path = segments(req.path);
    const Route* route = nullptr;
    // Set when any route's pattern matches, so a known path with the wrong method gets 405 rather
    // than 404.
    bool path_known = false;
    Args args;
    for (const Route& r : kRoutes) {
        if (!matches(r, path, &args))
            continue;
        path_known = true;
        if (req.method == r.method) {
            route = &r;
            break;
        }
    }
    if (!route) {
        WEB_RESPONSE r = error_reply(path_known ? 405 : 404, path_known ? "method not allowed" : "no such API");
        return r;
    }
    // The session stays default until web_session_find fills it below.
    Ctx c{req, conf, {}, token_of(req), {}};
    const std::string action = req.method + " " + req.path;
    if (route->role != WebRole::none) {
        if (!web_session_find(c.token, conf.session_timeout, &c.session)) {
            web_audit(req.peer, "-", action, "401 not logged in");
            WEB_RESPONSE r = error_reply(401, "login required (or the session has expired)");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
        // Roles are compared by their order in WebRole, so a higher role passes any route that
        // needs a lower one.
        if (c.session.role < route->role) {
            web_audit(req.peer, c.session.user, action, "403 needs " + std::string(web_role_name(route->role)));
            return error_reply(403, std::string("this needs the role ") + web_role_name(route->role));
        }
    }
    // program_write has its own larger limit; the size is checked only after login and role,
    // before any parsing.
    const std::size_t limit = route->handler == program_write ? WEB_PROGRAM_BODY_MAX : WEB_JSON_BODY_MAX;
    if (req.body.size() > limit)
        return error_reply(413, "request body too large");
    if (route->json_body) {
        if (!is_json_type(req.content_type))
            return error_reply(415, "the body is JSON (Content-Type: application/json)");
        // Anything that does not come out as a JSON object is refused with 400.
        c.body = web_json::parse(req.body, nullptr, false);
        if (!c.body.is_object())
            return error_reply(400, "the body is not a JSON object");
    }
    WEB_RESPONSE r = route->handler(c, args);
    // Audited after the handler, so the log records the status returned; downloads log "download"
    // plus the path instead of the method.
    if (route->audit != Audit::none) {
        const std::string what = route->audit == Audit::download ? "download " + req.path : action;
        web_audit(req.peer, c.session.user, what, std::to_string(r.status));
    }
    return r;
}
