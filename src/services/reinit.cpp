/*
 * Handles the ReinitializeDevice service and encodes its request for the client side. The handler
 * decodes the state and optional password and rejects unknown states. It checks the password
 * against the Device-Communication-Control one, then takes one of three paths: it activates
 * pending Network Port settings, passes the backup and restore states to the backup module, or
 * acknowledges and calls the installed restart function. That function lives in an atomic pointer
 * that reinit_set_restart_function sets and the module-state reset clears. While it is null, cold
 * start, warm start and end-restore are all answered as unsupported.
 */
#include "services/reinit.h"

#include <atomic>

#include "codec/bac_codec.h"
#include "objects/backup.h"
#include "objects/network_port.h"
#include "settings/configuration.h"
#include "services/apdu.h"
#include "services/dcc.h"
#include "platform/module_state.h"
#include "platform/model_lock.h"

namespace {

// Only loads and stores touch this pointer; null means no runtime can restart the device.
std::atomic<reinit_restart_function> restart_function{nullptr};
// The module-state reset clears the hook, so a restart function installed earlier does not survive
// the reset.
KLX_MODULE_STATE(restart_function, "services/reinit", [] { restart_function.store(nullptr); });

}  // namespace

int reinit_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint32_t* state,
                                  BACNET_CHARACTER_STRING* password)
{
    // A null argument fails like malformed data, and the handler answers that with an Abort.
    if (apdu == nullptr || state == nullptr || password == nullptr)
        return -1;
    // The state under context tag 0 is required; a decode result of zero or less is treated as a
    // missing or malformed tag.
    int len = decode_context_enumerated(apdu, apdu_len, 0, state);
    if (len <= 0)
        return -1;
    auto pos = static_cast<unsigned>(len);
    (void)characterstring_init_ansi(password, "");   // the empty string always fits
    // The password is optional, so tag 1 is decoded only when bytes remain after the state.
    if (pos < apdu_len) {
        len = decode_context_character_string(apdu + pos, apdu_len - pos, 1, password);
        if (len <= 0)
            return -1;
        pos += static_cast<unsigned>(len);
    }
    // Bytes left over after the password make the whole request invalid: with apdu_len 10 and pos
    // 8 the result is -1, not 8.
    return pos == apdu_len ? static_cast<int>(pos) : -1;
}

int reinit_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, BACNET_REINITIALIZED_STATE state,
                       const BACNET_CHARACTER_STRING* password)
{
    // No size check is made, so the caller's buffer must already hold the header, the state and
    // any password.
    int len = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE);
    len += encode_context_enumerated(apdu + len, 0, state);
    // A null or zero-length password writes no tag 1 at all, which the decoder above reads back as
    // the empty string.
    if (password != nullptr && password->length > 0)
        len += encode_context_character_string(apdu + len, 1, password);
    return len;
}

// Storing null turns off restarts and end-restore until a function is installed again.
void reinit_set_restart_function(reinit_restart_function fn) { restart_function.store(fn); }

namespace {

// The backup and restore states; an accepted end-restore restarts the device
// (warm: the restored retained values stay) into what was restored.
void backup_request(BACNET_ADDRESS* src, std::uint8_t invoke_id, BACNET_REINITIALIZED_STATE state,
                    reinit_restart_function restart)
{
    // This default is what an unlisted state gets; the handler only passes states 2 through 6
    // here.
    BACNET_ERROR_CODE result = ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED;
    {
        // The model lock covers only the backup module calls; the error or acknowledgement is sent
        // after it is released.
        ModelLock guard;
        switch (state) {
        case BACNET_REINIT_STARTBACKUP: result = Backup_Start(); break;
        case BACNET_REINIT_ENDBACKUP: result = Backup_End(); break;
        case BACNET_REINIT_STARTRESTORE: result = Restore_Start(); break;
        case BACNET_REINIT_ENDRESTORE:
            // Nothing could take the restored files in.
            result = restart != nullptr ? Restore_End() : ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED;
            break;
        case BACNET_REINIT_ABORTRESTORE: result = Restore_Abort(); break;
        default: break;
        }
    }
    // Every result other than BACKUP_OK goes to the requester unchanged as the error code in the
    // services class.
    if (result != BACKUP_OK) {
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE, ERROR_CLASS_SERVICES, result);
        return;
    }
    apdu_send_simple_ack(src, invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE);
    // restart is non-null here, because end-restore succeeds only when a restart function was
    // passed in; the restart comes after the acknowledgement is queued.
    if (state == BACNET_REINIT_ENDRESTORE)
        restart(false);
}

}  // namespace

void handler_reinitialize_device(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                 BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    // Without the service data there is no invoke ID to answer with, so nothing is sent.
    if (service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    std::uint32_t state = 0;
    BACNET_CHARACTER_STRING password{};
    // Bad encoding gets an Abort, while a well-formed but unknown state gets a Reject below.
    if (reinit_decode_service_request(service_request, service_len, &state, &password) < 0) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_OTHER);
        return;
    }
    // States of 8 and above are refused before the password is checked, so an out-of-range request
    // never reports a password failure.
    if (state >= MAX_BACNET_REINITIALIZED_STATE) {
        apdu_send_reject(src, invoke_id, REJECT_REASON_UNDEFINED_ENUMERATION);
        return;
    }
    // An absent password reaches this check as the empty string set by the decoder.
    if (!dcc_password_matches(&password)) {
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE, ERROR_CLASS_SECURITY,
                        ERROR_CODE_PASSWORD_FAILURE);
        return;
    }
    // The network-port extension switch is read once and used by both the activate-changes path
    // and the restart path.
    const bool ports = conf_getExtensions().network_port;
    // Activate-changes applies the Network Ports' pending settings and the device runs on.
    if (state == BACNET_REINIT_ACTIVATE_CHANGES && ports) {
        // The acknowledgement goes first, and the result of the activation is not reported to the
        // requester.
        apdu_send_simple_ack(src, invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE);
        (void)Network_Port_Activate_Changes();
        return;
    }
    // Loaded once, so the same pointer is passed to backup_request and checked below, even if the
    // hook changes in between.
    const reinit_restart_function restart = restart_function.load();
    // When Backup_Enabled is false, states 2 to 6 fall through and are refused as unsupported;
    // activate-changes without the network-port extension falls through the same way.
    if (state >= BACNET_REINIT_STARTBACKUP && state <= BACNET_REINIT_ABORTRESTORE && Backup_Enabled()) {
        backup_request(src, invoke_id, static_cast<BACNET_REINITIALIZED_STATE>(state), restart);
        return;
    }
    // Without the switch backup and restore are not offered; without a runtime there is nothing to restart.
    if ((state != BACNET_REINIT_COLDSTART && state != BACNET_REINIT_WARMSTART) || restart == nullptr) {
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE, ERROR_CLASS_SERVICES,
                        ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
        return;
    }
    // The acknowledgement is queued before anything stops.
    apdu_send_simple_ack(src, invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE);
    // A restart activates what the Network Ports hold pending.
    if (ports)
        (void)Network_Port_Activate_Changes();
    // Only state 0 restarts cold; the only other state that can reach this line is warm start.
    restart(state == BACNET_REINIT_COLDSTART);
}
