/*
 * Encodes and decodes Atomic-Read-File and Atomic-Write-File service data, and answers both
 * requests from the file objects. The decoders walk the bytes with a Reader cursor that refuses
 * any step past the end and counts the bytes used, which is what they return. Each handler takes
 * the model lock and decodes into its own slot of the module state through take_request, which
 * sends the reply itself whenever it refuses a request. The handler then reads or writes the file
 * and replies with a Complex-ACK built by send_file_ack. Only stream access gets past the checks.
 */
#include "services/atomic_file.h"

#include <algorithm>

#include "codec/bac_codec.h"
#include "services/apdu.h"
#include "objects/bacfile.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

namespace {

// Cursor over the bytes of one request: every step checks what is left.
struct Reader {
    // p is the next unread byte, left counts the bytes after it, and used counts the bytes
    // consumed since the start.
    const std::uint8_t* p;
    unsigned left;
    unsigned used = 0;

    // Advances by the length a decode step returned. A zero or negative length (nothing found, or
    // a failure), or one longer than what is left, fails and leaves the cursor where it was.
    bool take(int n)
    {
        if (n <= 0 || static_cast<unsigned>(n) > left)
            return false;
        p += n;
        left -= static_cast<unsigned>(n);
        used += static_cast<unsigned>(n);
        return true;
    }
    // Consumes the one-octet tag only when it carries the given number. Otherwise nothing is
    // consumed, so access_choice can try [0] and then [1] at the same place.
    bool opening(std::uint8_t tag)
    {
        return decode_is_opening_tag_number(p, left, tag) && take(1);
    }
    bool closing(std::uint8_t tag)
    {
        return decode_is_closing_tag_number(p, left, tag) && take(1);
    }
    bool object_id(BACNET_ATOMIC_FILE_DATA* d)
    {
        std::uint16_t type = 0;
        if (!take(decode_application_object_id(p, left, &type, &d->object_instance)))
            return false;
        d->object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        return true;
    }
    bool app_signed(std::int32_t* v) { return take(decode_application_signed(p, left, v)); }
    bool app_unsigned(std::uint32_t* v) { return take(decode_application_unsigned(p, left, v)); }
    bool app_octets(BACNET_OCTET_STRING* v) { return take(decode_application_octet_string(p, left, v)); }
    bool app_boolean(bool* v) { return take(decode_application_boolean(p, left, v)); }
};

// [0] stream or [1] record; false for anything else.
bool access_choice(Reader& r, BACNET_ATOMIC_FILE_DATA* d)
{
    // The opening tag is consumed here; the callers decode the contents next and close with the
    // same tag number.
    if (r.opening(0)) {
        d->access = FILE_STREAM_ACCESS;
        return true;
    }
    if (r.opening(1)) {
        d->access = FILE_RECORD_ACCESS;
        return true;
    }
    return false;
}

int result(const Reader& r) { return static_cast<int>(r.used); }

} // namespace

int arf_encode_service_request(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data)
{
    // Stream access uses tag [0] and every other access uses [1]. Both carry a signed start and an
    // unsigned count in this order, which is the layout arf_decode_service_request reads.
    const std::uint8_t tag = data->access == FILE_STREAM_ACCESS ? 0 : 1;
    int len = encode_application_object_id(apdu, data->object_type, data->object_instance);
    len += encode_opening_tag(apdu + len, tag);
    len += encode_application_signed(apdu + len, data->fileStartPosition);
    len += encode_application_unsigned(apdu + len, data->requestedOctetCount);
    len += encode_closing_tag(apdu + len, tag);
    return len;
}

int arf_ack_encode_service_data(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data)
{
    // The read acknowledgement is written in stream form only: the end-of-file flag, then [0]
    // holding the start position and the octets.
    int len = encode_application_boolean(apdu, data->endOfFile);
    len += encode_opening_tag(apdu + len, 0);
    len += encode_application_signed(apdu + len, data->fileStartPosition);
    len += encode_application_octet_string(apdu + len, &data->fileData);
    len += encode_closing_tag(apdu + len, 0);
    return len;
}

int awf_encode_service_request(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data)
{
    int len = encode_application_object_id(apdu, data->object_type, data->object_instance);
    len += encode_opening_tag(apdu + len, 0);
    len += encode_application_signed(apdu + len, data->fileStartPosition);
    len += encode_application_octet_string(apdu + len, &data->fileData);
    len += encode_closing_tag(apdu + len, 0);
    return len;
}

int awf_ack_encode_service_data(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data)
{
    // The write acknowledgement is only the start position under context tag [0], the stream form
    // that awf_ack_decode_service_request tries first.
    return encode_context_signed(apdu, 0, data->fileStartPosition);
}

int arf_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data)
{
    if (!apdu || !data)
        return -1;
    Reader r{apdu, apdu_len};
    if (!r.object_id(data) || !access_choice(r, data))
        return -1;
    // The closing tag must match the one access_choice opened, for example [1] ... [1] for record
    // access.
    const std::uint8_t tag = data->access == FILE_STREAM_ACCESS ? 0 : 1;
    if (!r.app_signed(&data->fileStartPosition) || !r.app_unsigned(&data->requestedOctetCount) || !r.closing(tag))
        return -1;
    return result(r);
}

int arf_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data)
{
    if (!apdu || !data)
        return -1;
    Reader r{apdu, apdu_len};
    // Only the stream form [0] is accepted; a record-form acknowledgement fails at opening(0) and
    // returns -1.
    if (!r.app_boolean(&data->endOfFile) || !r.opening(0))
        return -1;
    data->access = FILE_STREAM_ACCESS;
    if (!r.app_signed(&data->fileStartPosition) || !r.app_octets(&data->fileData) || !r.closing(0))
        return -1;
    return result(r);
}

int awf_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data)
{
    if (!apdu || !data)
        return -1;
    Reader r{apdu, apdu_len};
    if (!r.object_id(data) || !access_choice(r, data) || !r.app_signed(&data->fileStartPosition))
        return -1;
    // Record access is refused by the service; its records are not decoded.
    if (data->access == FILE_RECORD_ACCESS)
        return result(r);
    if (!r.app_octets(&data->fileData) || !r.closing(0))
        return -1;
    return result(r);
}

int awf_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data)
{
    if (!apdu || !data)
        return -1;
    // Context tag [0] means stream access. If it is absent or malformed, tag [1] is tried for
    // record access, and when both fail the result is -1.
    const int len = decode_context_signed(apdu, apdu_len, 0, &data->fileStartPosition);
    if (len > 0) {
        data->access = FILE_STREAM_ACCESS;
        return len;
    }
    const int rec = decode_context_signed(apdu, apdu_len, 1, &data->fileStartPosition);
    if (rec <= 0)
        return -1;
    data->access = FILE_RECORD_ACCESS;
    return rec;
}

// --- Handlers ------------------------------------------------------------------------------

namespace {

// Error code sent when the object identifier is not a file object; the number is used as it
// stands.
constexpr BACNET_ERROR_CODE kErrorInconsistentObjectType = static_cast<BACNET_ERROR_CODE>(130);
// Complex-ACK header plus end-of-file, the stream tags, the start and the octet-string header.
constexpr int kReadAckOverhead = 3 + 1 + 2 + 5 + 5;

// Decodes a request of either service into data and makes the checks common to
// both; sends the answer and returns false when the request is refused.
bool take_request(std::uint8_t* request, std::uint16_t request_len, BACNET_ADDRESS* src,
                  BACNET_CONFIRMED_SERVICE_DATA* sd, std::uint8_t service,
                  int (*decode)(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ATOMIC_FILE_DATA* data),
                  BACNET_ATOMIC_FILE_DATA& data)
{
    // data is reset first, so fields left in state by an earlier request cannot carry over into
    // this one.
    data = BACNET_ATOMIC_FILE_DATA{};
    const int decoded = request ? decode(request, request_len, &data) : -1;
    // Segmentation is checked before the decode result, so a segmented request gets the
    // segmentation abort even when it does not decode.
    if (sd->segmented_message) {
        apdu_send_abort(src, sd->invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return false;
    }
    if (decoded < 0) {
        apdu_send_abort(src, sd->invoke_id, ABORT_REASON_OTHER);
        return false;
    }
    // The checks run in the order type, instance, access, and the first one that fails decides the
    // single reply. For example, a record-access write to an existing file gets
    // invalid-file-access-method.
    if (data.object_type != OBJECT_FILE) {
        apdu_send_error(src, sd->invoke_id, service, ERROR_CLASS_SERVICES, kErrorInconsistentObjectType);
        return false;
    }
    if (!bacfile_valid_instance(data.object_instance)) {
        apdu_send_error(src, sd->invoke_id, service, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        return false;
    }
    if (data.access != FILE_STREAM_ACCESS) {
        apdu_send_error(src, sd->invoke_id, service, ERROR_CLASS_SERVICES, ERROR_CODE_INVALID_FILE_ACCESS_METHOD);
        return false;
    }
    return true;
}


// The Complex-ACK of a file service.
void send_file_ack(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t service,
                   const BACNET_ATOMIC_FILE_DATA& data,
                   int (*encode)(std::uint8_t* apdu, const BACNET_ATOMIC_FILE_DATA* data))
{
    // The lambda writes the three-octet Complex-ACK header (PDU type, invoke ID, service) with the
    // encoded service data after it; its length is header plus data.
    apdu_send_encoded_reply(src, [&](std::uint8_t* apdu) {
        apdu[0] = PDU_TYPE_COMPLEX_ACK;
        apdu[1] = invoke_id;
        apdu[2] = service;
        return 3 + encode(apdu + 3, &data);
    });
}


// The requests being answered, one at a time under the model lock.
struct AtomicFileState {
    // Each handler decodes into its own slot and uses it only while it holds the model lock.
    BACNET_ATOMIC_FILE_DATA read;
    BACNET_ATOMIC_FILE_DATA write;
};
AtomicFileState state{};
// The lambda given to the macro restores both slots to their empty value.
KLX_MODULE_STATE(state, "services/atomic_file", [] { state = AtomicFileState{}; });

}  // namespace

void handler_atomic_read_file(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                              BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (!src || !service_data)
        return;
    ModelLock guard;
    BACNET_ATOMIC_FILE_DATA& data = state.read;
    if (!take_request(service_request, service_len, src, service_data, SERVICE_CONFIRMED_ATOMIC_READ_FILE,
                      arf_decode_service_request, data))
        return;
    // Room for file octets in one unsegmented acknowledgement: the smaller of the requester's
    // limit and MAX_APDU, less 16 octets of overhead. With max_resp 206 and MAX_APDU no smaller,
    // capacity is 190, so a request for 189 octets goes on and one for 190 is aborted.
    const int capacity = std::min<int>(service_data->max_resp, static_cast<int>(MAX_APDU)) - kReadAckOverhead;
    // Widening to 64 bits keeps the comparison signed. A negative capacity (max_resp below 16)
    // then aborts every request instead of becoming a huge unsigned limit.
    if (static_cast<std::int64_t>(data.requestedOctetCount) >= capacity) {
        apdu_send_abort(src, service_data->invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    if (!bacfile_read_data(&data)) {
        apdu_send_error(src, service_data->invoke_id, SERVICE_CONFIRMED_ATOMIC_READ_FILE, ERROR_CLASS_OBJECT,
                        ERROR_CODE_ABORT_OTHER);
        return;
    }
    // The acknowledgement carries whatever bacfile_read_data left in data: end-of-file, the start
    // and the octets.
    send_file_ack(src, service_data->invoke_id, SERVICE_CONFIRMED_ATOMIC_READ_FILE, data, arf_ack_encode_service_data);
}

void handler_atomic_write_file(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                               BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (!src || !service_data)
        return;
    ModelLock guard;
    BACNET_ATOMIC_FILE_DATA& data = state.write;
    if (!take_request(service_request, service_len, src, service_data, SERVICE_CONFIRMED_ATOMIC_WRITE_FILE,
                      awf_decode_service_request, data))
        return;
    // A negative, zero or positive result of the stream write chooses the reply below: access
    // denied, other error, or the acknowledgement.
    const int written = bacfile_write_stream_data(&data);
    if (written < 0) {
        // A read-only file: busy would have the client retry for ever.
        apdu_send_error(src, service_data->invoke_id, SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, ERROR_CLASS_OBJECT,
                        ERROR_CODE_FILE_ACCESS_DENIED);
        return;
    }
    if (written == 0) {
        apdu_send_error(src, service_data->invoke_id, SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, ERROR_CLASS_OBJECT,
                        ERROR_CODE_OTHER);
        return;
    }
    // The acknowledgement echoes data.fileStartPosition as it stands after the write call.
    send_file_ack(src, service_data->invoke_id, SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, data, awf_ack_encode_service_data);
}
