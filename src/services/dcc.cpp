/*
 * Holds the device's communication-control state (enabled, disabled, or initiation disabled), with
 * an optional time limit, together with the codec and handler of the Device-Communication-Control
 * service. The handler decodes a request, checks the enumeration range and then the password,
 * acknowledges, and only then stores the new state through dcc_set_status_duration. Every reader
 * goes through dcc_enable_status or dcc_duration_seconds, which take the model lock and first let
 * a timed disable lapse, so expiry happens on the next query. The state is module state that
 * dcc_init resets to enabled with no duration.
 */
#include "services/dcc.h"

#include <cstring>

#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "settings/configuration.h"

namespace {

struct DccState {
    BACNET_COMMUNICATION_ENABLE_DISABLE enable_disable = COMMUNICATION_ENABLE;
    std::uint32_t duration_seconds = 0;
    // Elapsed time is measured from this tick, so each new request restarts the count.
    std::uint64_t started_ms = 0;   // tick of the request that set the duration
};
DccState state;
KLX_MODULE_STATE(state, "services/dcc", dcc_init);

// A timed disable ends by itself once its duration has run out; checked on
// every use so that no thread has to drive a timer for it.
void expire_if_due()
{
    // Callers hold the model lock. A disable with duration 0 has no limit and never lapses here.
    // Example: a 5-minute disable stores 300 s and turns back to enabled on the first query at or
    // after 300000 ms elapsed.
    if (state.enable_disable != COMMUNICATION_ENABLE && state.duration_seconds != 0 &&
        Time_getElapsed(state.started_ms) >= static_cast<std::uint64_t>(state.duration_seconds) * 1000) {
        state.enable_disable = COMMUNICATION_ENABLE;
        state.duration_seconds = 0;
    }
}

}  // namespace

void dcc_init()
{
    ModelLock guard;
    state = DccState{};
}

bool dcc_password_matches(const BACNET_CHARACTER_STRING* given)
{
    if (given == nullptr)
        return false;
    const BACNET_CONFIGURATION conf = conf_getBacnetConf();
    const char* expected = conf.dcc_password;
    // strnlen bounds the scan at CONF_DCC_PASSWORD_SIZE, so a setting that fills its array without
    // a terminator is still measured within it.
    const std::size_t len = strnlen(expected, CONF_DCC_PASSWORD_SIZE);
    // The lengths must match first, so "abc" configured and "abcd" given fail before any bytes are
    // compared.
    return given->length == len && std::memcmp(given->value, expected, len) == 0;
}

BACNET_COMMUNICATION_ENABLE_DISABLE dcc_enable_status()
{
    ModelLock guard;
    expire_if_due();
    return state.enable_disable;
}

bool dcc_communication_enabled() { return dcc_enable_status() == COMMUNICATION_ENABLE; }
bool dcc_communication_disabled() { return dcc_enable_status() == COMMUNICATION_DISABLE; }
bool dcc_communication_initiation_disabled()
{
    return dcc_enable_status() == COMMUNICATION_DISABLE_INITIATION;
}

std::uint32_t dcc_duration_seconds()
{
    ModelLock guard;
    expire_if_due();
    if (state.duration_seconds == 0)
        return 0;
    // Whole seconds, rounded down. Example: a 300 s duration with 125.9 s elapsed gives 125 and
    // then 175 left. The comparison covers time that passed after expire_if_due ran.
    const std::uint64_t elapsed_s = Time_getElapsed(state.started_ms) / 1000;
    return elapsed_s >= state.duration_seconds ? 0
                                                  : state.duration_seconds - static_cast<std::uint32_t>(elapsed_s);
}

bool dcc_set_status_duration(BACNET_COMMUNICATION_ENABLE_DISABLE status, std::uint16_t minutes)
{
    if (status >= MAX_BACNET_COMMUNICATION_ENABLE_DISABLE)
        return false;
    ModelLock guard;
    state.enable_disable = status;
    // The largest value, 65535 * 60 = 3932100, fits in 32 bits. Enabling always clears the
    // duration, so nothing is left to expire.
    state.duration_seconds = status == COMMUNICATION_ENABLE ? 0 : static_cast<std::uint32_t>(minutes) * 60;
    state.started_ms = Time_getTimer();
    return true;
}

int dcc_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint16_t* minutes,
                               std::uint32_t* enable_disable, BACNET_CHARACTER_STRING* password)
{
    if (apdu == nullptr || minutes == nullptr || enable_disable == nullptr || password == nullptr)
        return -1;
    unsigned pos = 0;
    std::uint32_t duration = 0;
    int len = decode_context_unsigned(apdu, apdu_len, 0, &duration);
    // A duration above 0xFFFF is refused because it cannot be stored as 16-bit minutes.
    if (len < 0 || duration > 0xFFFF)
        return -1;
    pos += static_cast<unsigned>(len);
    *minutes = static_cast<std::uint16_t>(duration);
    len = decode_context_enumerated(apdu + pos, apdu_len - pos, 1, enable_disable);
    if (len <= 0)
        return -1;
    pos += static_cast<unsigned>(len);
    (void)characterstring_init_ansi(password, "");   // the empty string always fits
    if (pos < apdu_len) {
        len = decode_context_character_string(apdu + pos, apdu_len - pos, 2, password);
        if (len <= 0)
            return -1;
        pos += static_cast<unsigned>(len);
    }
    // Bytes left after the last field make the whole request count as undecodable.
    return pos == apdu_len ? static_cast<int>(pos) : -1;
}

int dcc_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint16_t minutes,
                    BACNET_COMMUNICATION_ENABLE_DISABLE status, const BACNET_CHARACTER_STRING* password)
{
    // Each encode call adds its length to len, which doubles as the write offset. The caller's
    // buffer must hold the whole request.
    int len = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL);
    if (minutes != 0)
        len += encode_context_unsigned(apdu + len, 0, minutes);
    len += encode_context_enumerated(apdu + len, 1, status);
    if (password != nullptr && password->length > 0)
        len += encode_context_character_string(apdu + len, 2, password);
    return len;
}

void handler_device_communication_control(std::uint8_t* service_request, std::uint16_t service_len,
                                          BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    std::uint16_t minutes = 0;
    // This local holds the decoded enumeration and hides the module's state object inside this
    // function.
    std::uint32_t state = 0;
    BACNET_CHARACTER_STRING password{};
    // Checks run in this order: undecodable gives an abort, an out-of-range enumeration gives a
    // reject, and a wrong password gives an error. The state is left unchanged in all three cases.
    if (dcc_decode_service_request(service_request, service_len, &minutes, &state, &password) < 0) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_OTHER);
        return;
    }
    if (state >= MAX_BACNET_COMMUNICATION_ENABLE_DISABLE) {
        apdu_send_reject(src, invoke_id, REJECT_REASON_UNDEFINED_ENUMERATION);
        return;
    }
    if (!dcc_password_matches(&password)) {
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, ERROR_CLASS_SECURITY,
                        ERROR_CODE_PASSWORD_FAILURE);
        return;
    }
    // The acknowledgement leaves before the new state can silence anything.
    apdu_send_simple_ack(src, invoke_id, SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL);
    // state checked by the decode above
    (void)dcc_set_status_duration(static_cast<BACNET_COMMUNICATION_ENABLE_DISABLE>(state), minutes);
}
