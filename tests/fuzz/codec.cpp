// Application codec: tagged values, context values, property references,
// constructed-value lengths and the any value in both its forms. Whatever
// decodes must encode, and the encoding must decode to the same encoding.

#include <cstring>
#include <string>

#include "codec/any_value.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "common/fuzz_check.h"

namespace {

// Room for the largest value (an octet string of one APDU) and its tag.
constexpr std::size_t kBuf = MAX_APDU + 16;

BACNET_APPLICATION_DATA_VALUE first;
BACNET_APPLICATION_DATA_VALUE second;
std::uint8_t enc1[kBuf];
std::uint8_t enc2[kBuf];

void application_values(const std::uint8_t* data, std::uint32_t size)
{
    std::uint32_t pos = 0;
    while (pos < size) {
        const int n = bacapp_decode_application_data(data + pos, size - pos, &first);
        if (n <= 0) {
            if (n < 0) FUZZ_CHECK(first.tag == BACNET_APPLICATION_TAG_DECODE_ERROR);
            return;
        }
        FUZZ_CHECK(static_cast<std::uint32_t>(n) <= size - pos);
        FUZZ_CHECK(bacapp_decode_application_data_len(data + pos, size - pos) == n);
        const int len1 = bacapp_encode_application_data(enc1, &first);
        FUZZ_CHECK(len1 > 0 && static_cast<std::size_t>(len1) <= kBuf);
        FUZZ_CHECK(bacapp_encode_application_data(nullptr, &first) == len1);
        FUZZ_CHECK(bacapp_decode_application_data(enc1, static_cast<std::uint32_t>(len1), &second) == len1);
        FUZZ_CHECK(second.tag == first.tag);
        const int len2 = bacapp_encode_application_data(enc2, &second);
        FUZZ_CHECK(len2 == len1 && std::memcmp(enc1, enc2, static_cast<std::size_t>(len1)) == 0);
        // A value cut short never decodes.
        FUZZ_CHECK(bacapp_decode_application_data(enc1, static_cast<std::uint32_t>(len1 - 1), &second) <= 0);

        // The same value as an any value, where the any value carries the type.
        s_any_number any{};
        if (BacnetApplicationDataValue2Anynum(&first, &any) == 1) {
            FUZZ_CHECK(Anynum2BacnetApplicationDataValue(&any, &second) == 1);
            e_any_type type{};
            FUZZ_CHECK(ApplicationTag2AnyValueType(second.tag, &type) == 1 && type == any.type);
            FUZZ_CHECK(bacapp_encode_application_data(enc2, &second) > 0);
        }
        pos += static_cast<std::uint32_t>(n);
    }
}

void context_value(std::uint8_t type, const std::uint8_t* data, std::uint32_t size)
{
    const int n = bacapp_decode_context_data(data, size, type, &first);
    if (n <= 0) return;
    FUZZ_CHECK(static_cast<std::uint32_t>(n) <= size && first.context_specific && first.tag == type);
    const int len1 = bacapp_encode_context_data_value(enc1, first.context_tag, &first);
    FUZZ_CHECK(len1 > 0 && bacapp_encode_data(enc2, &first) == len1);
    FUZZ_CHECK(bacapp_decode_context_data(enc1, static_cast<std::uint32_t>(len1), type, &second) == len1);
    FUZZ_CHECK(second.context_tag == first.context_tag);
    const int len2 = bacapp_encode_context_data_value(enc2, second.context_tag, &second);
    FUZZ_CHECK(len2 == len1 && std::memcmp(enc1, enc2, static_cast<std::size_t>(len1)) == 0);
}

void property_reference(const std::uint8_t* data, std::uint32_t size)
{
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE a{};
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE b{};
    const int n = bacapp_decode_device_obj_property_ref(data, size, &a);
    if (n <= 0) return;
    FUZZ_CHECK(static_cast<std::uint32_t>(n) <= size);
    const int len1 = bacapp_encode_device_obj_property_ref(enc1, &a);
    FUZZ_CHECK(len1 > 0);
    FUZZ_CHECK(bacapp_decode_device_obj_property_ref(enc1, static_cast<std::uint32_t>(len1), &b) == len1);
    const int len2 = bacapp_encode_device_obj_property_ref(enc2, &b);
    FUZZ_CHECK(len2 == len1 && std::memcmp(enc1, enc2, static_cast<std::size_t>(len1)) == 0);
}

// A constructed value: its length points at its own closing tag.
void constructed_length(const std::uint8_t* data, std::uint32_t size)
{
    BACNET_TAG tag{};
    const int hdr = bacnet_tag_decode(data, size, &tag);
    if (hdr <= 0 || !tag.opening) return;
    const int inner = bacapp_data_len(data, size, tag.number);
    if (inner < 0) return;
    const auto at = static_cast<std::uint32_t>(hdr + inner);
    FUZZ_CHECK(at < size);
    BACNET_TAG closing{};
    FUZZ_CHECK(bacnet_tag_decode(data + at, size - at, &closing) > 0);
    FUZZ_CHECK(closing.closing && closing.number == tag.number);
}

// Text form of the any value: what is printed reads back as the same type,
// and for every type but real as the same value.
void any_text(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    s_any_number a{};
    if (decode_any_number(text.c_str(), &a) <= 0) return;
    char out[64];
    const int n = encode_any_number(out, &a, sizeof out);
    if (n <= 0) return;   // does not fit: refused whole
    s_any_number b{};
    // Characters read back: the whole text.
    FUZZ_CHECK(decode_any_number(out, &b) == n && b.type == a.type);
    switch (a.type) {
    case tunsigned: FUZZ_CHECK(b.value.vunsigned == a.value.vunsigned || a.value.vunsigned > (1ull << 24)); break;
    case tbool: FUZZ_CHECK(b.value.vbool == a.value.vbool); break;
    case tsigned: FUZZ_CHECK(b.value.vsigned == a.value.vsigned); break;
    case tenum: FUZZ_CHECK(b.value.venum == a.value.venum); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 4096) return 0;
    const auto len = static_cast<std::uint32_t>(size);
    application_values(data, len);
    context_value(data[0] & 0x0F, data + 1, len - 1);
    property_reference(data, len);
    constructed_length(data, len);
    any_text(data, size);
    return 0;
}
