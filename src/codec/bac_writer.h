#pragma once

// Bounded writer for reply encoding: a buffer, a position and a sticky overflow
// flag. Every encoder of the codec has an overload taking a writer in place of
// the raw pointer; it measures the piece first and writes it only when it fits,
// so a reply that grows too long is cut off cleanly (nothing half written, no
// byte past the buffer) and the caller answers with an Abort instead.

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bacenum.h"
#include "codec/bacreq.h"
#include "codec/timestamp.h"

// Result of a read whose value does not fit: the caller aborts with
// segmentation-not-supported (ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED).
inline constexpr int BACNET_STATUS_ABORT = OBJECT_ABORT;

class bac_writer {
public:
    bac_writer(std::uint8_t* buffer, std::size_t size) : buf_(buffer), size_(buffer ? size : 0) {}
    explicit bac_writer(std::span<std::uint8_t> buffer) : bac_writer(buffer.data(), buffer.size()) {}

    // encode(p) writes one piece at p, or measures it when p is null, and
    // returns its length. The piece goes in whole or not at all; after the
    // first piece that did not fit nothing more is taken. Bytes written, 0 on
    // overflow; a negative result of the encoder is passed through.
    template <typename Encode>
    int put(Encode&& encode)
    {
        const int n = encode(static_cast<std::uint8_t*>(nullptr));
        if (n <= 0)
            return n;
        if (!reserve(static_cast<std::size_t>(n)))
            return 0;
        encode(buf_ + pos_);
        pos_ += static_cast<std::size_t>(n);
        return n;
    }
    // Raw bytes already encoded elsewhere.
    bool bytes(const std::uint8_t* data, std::size_t n);
    // Takes n bytes that a raw encoder wrote at data() + length() within
    // remaining(); false (overflow) when they could not have fitted.
    [[nodiscard]] bool advance(std::size_t n)
    {
        if (!reserve(n))
            return false;
        pos_ += n;
        return true;
    }

    std::size_t length() const { return pos_; }
    std::size_t size() const { return size_; }
    std::size_t remaining() const { return size_ - pos_; }
    bool overflow() const { return overflow_; }
    std::uint8_t* data() const { return buf_; }

private:
    bool reserve(std::size_t n)
    {
        if (overflow_ || n > size_ - pos_) {
            overflow_ = true;
            return false;
        }
        return true;
    }

    std::uint8_t* buf_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

// --- The codec's encoders, bounded --------------------------------------------------------
// Their length may be dropped: the overflow flag is sticky, so a reply checks
// overflow() once after its last piece (these and put/bytes are not nodiscard).
int encode_tag(bac_writer& w, std::uint8_t tag_number, bool context_specific, std::uint32_t len_value_type);
int encode_opening_tag(bac_writer& w, std::uint8_t tag_number);
int encode_closing_tag(bac_writer& w, std::uint8_t tag_number);

int encode_application_null(bac_writer& w);
int encode_application_boolean(bac_writer& w, bool value);
int encode_application_unsigned(bac_writer& w, std::uint32_t value);
int encode_application_signed(bac_writer& w, std::int32_t value);
int encode_application_real(bac_writer& w, float value);
int encode_application_double(bac_writer& w, double value);
int encode_application_octet_string(bac_writer& w, const BACNET_OCTET_STRING* value);
int encode_application_character_string(bac_writer& w, const BACNET_CHARACTER_STRING* value);
int encode_application_bitstring(bac_writer& w, const BACNET_BIT_STRING* value);
int encode_application_enumerated(bac_writer& w, std::uint32_t value);
int encode_application_date(bac_writer& w, const BACNET_DATE* value);
int encode_application_time(bac_writer& w, const BACNET_TIME* value);
int encode_application_object_id(bac_writer& w, std::uint16_t object_type, std::uint32_t instance);

int encode_context_null(bac_writer& w, std::uint8_t tag_number);
int encode_context_boolean(bac_writer& w, std::uint8_t tag_number, bool value);
int encode_context_unsigned(bac_writer& w, std::uint8_t tag_number, std::uint32_t value);
int encode_context_signed(bac_writer& w, std::uint8_t tag_number, std::int32_t value);
int encode_context_real(bac_writer& w, std::uint8_t tag_number, float value);
int encode_context_double(bac_writer& w, std::uint8_t tag_number, double value);
int encode_context_octet_string(bac_writer& w, std::uint8_t tag_number, const BACNET_OCTET_STRING* value);
int encode_context_character_string(bac_writer& w, std::uint8_t tag_number, const BACNET_CHARACTER_STRING* value);
int encode_context_bitstring(bac_writer& w, std::uint8_t tag_number, const BACNET_BIT_STRING* value);
int encode_context_enumerated(bac_writer& w, std::uint8_t tag_number, std::uint32_t value);
int encode_context_date(bac_writer& w, std::uint8_t tag_number, const BACNET_DATE* value);
int encode_context_time(bac_writer& w, std::uint8_t tag_number, const BACNET_TIME* value);
int encode_context_object_id(bac_writer& w, std::uint8_t tag_number, std::uint16_t object_type,
                             std::uint32_t instance);

[[nodiscard]] int bacapp_encode_device_obj_property_ref(bac_writer& w, const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value);
[[nodiscard]] int bacapp_encode_context_device_obj_property_ref(bac_writer& w, std::uint8_t tag_number,
                                                  const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value);
[[nodiscard]] int bacapp_encode_application_data(bac_writer& w, const BACNET_APPLICATION_DATA_VALUE* value);
[[nodiscard]] int bacapp_encode_context_data_value(bac_writer& w, std::uint8_t context_tag,
                                     const BACNET_APPLICATION_DATA_VALUE* value);
[[nodiscard]] int bacapp_encode_data(bac_writer& w, const BACNET_APPLICATION_DATA_VALUE* value);
[[nodiscard]] int bacapp_encode_timestamp(bac_writer& w, const BACNET_TIMESTAMP* value);
[[nodiscard]] int bacapp_encode_context_timestamp(bac_writer& w, std::uint8_t tag_number, const BACNET_TIMESTAMP* value);

// --- Reads through a writer ---------------------------------------------------------------------
// The outcome of a property read encoded into w: a negative status as it is,
// the abort for a value that did not fit (error set), else the bytes written
// since `start` (w.length() before the value).
[[nodiscard]] int bacnet_read_result(BACNET_READ_PROPERTY_DATA* data, const bac_writer& w, std::size_t start, int status);

// An array property read: index 0 gives `capacity` (normally the size), 1..size
// one element, BACNET_ARRAY_ALL all of them; another index is property /
// invalid-array-index. element(w, i) encodes element i (0-based) into w and
// returns its length, negative when the element cannot be named (device /
// operational-problem). An answer that does not fit in w is the abort above.
template <typename Element>
[[nodiscard]] int bacnet_array_encode(BACNET_READ_PROPERTY_DATA* data, bac_writer& w, unsigned size, unsigned capacity,
                        Element element)
{
    const std::size_t start = w.length();
    int status = 0;
    if (data->array_index == 0) {
        encode_application_unsigned(w, capacity);
    } else if (data->array_index == BACNET_ARRAY_ALL) {
        for (unsigned i = 0; i < size && status >= 0 && !w.overflow(); ++i)
            status = element(w, i);
    } else if (data->array_index > size) {
        data->error_class = ERROR_CLASS_PROPERTY;
        data->error_code = ERROR_CODE_INVALID_ARRAY_INDEX;
        return BACNET_STATUS_ERROR;
    } else {
        status = element(w, data->array_index - 1);
    }
    if (status < 0 && !w.overflow()) {
        data->error_class = ERROR_CLASS_DEVICE;
        data->error_code = ERROR_CODE_OPERATIONAL_PROBLEM;
    }
    return bacnet_read_result(data, w, start, status < 0 ? BACNET_STATUS_ERROR : 0);
}
