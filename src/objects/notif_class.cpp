/*
 * Implements the BACnet Notification Class object type: a list of instances whose records bind
 * each property to a memory location, read and written through the typed CMMN helpers. nc_reporter
 * marks an rwError on the record when one of those accesses fails. ReadProperty encodes into a
 * scratch buffer through read_value, then checks the size and copies the result out. WriteProperty
 * decodes the first value and dispatches by property to the setters. The recipient list is kept as
 * text that lives in the NC_Recipients store when that is enabled, otherwise in the bound program
 * string; the list services edit that text with the ncp helpers and store it whole. An instance's
 * mode decides which proprietary properties exist and whether they can be written.
 */
#include "objects/notif_class.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "binding/bacnet_memory_itfc.h"
#include "binding/reg_tables.h"
#include "binding/registers.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bac_writer.h"
#include "codec/bacreq.h"
#include "objects/common.h"
#include "objects/device_state.h"
#include "objects/nc_recipients.h"
#include "objects/ncp.h"
#include "objects/tobj_common.h"
#include "platform/module_state.h"

namespace {

// Used both in encoded identifiers and as the type key given to CMMN_Reset and x_FreeAll.
constexpr std::uint32_t kType = OBJECT_NOTIFICATION_CLASS;
// Upper bound on any encoding here, and the capacity used when the caller gives no positive
// length.
constexpr std::size_t kMaxListBytes = 1475;

// The list of objects, and the empty description handed out for an unknown one.
struct NcState {
    // Each node's pSpecific points to an _an_nc_object; record_of and the accessors find instances
    // through this head.
    _a_value_object list{};
    // Held in module state so the pointer Notif_Class_Description returns for an unknown instance
    // stays valid after the call.
    char empty[1] = "";
};
NcState state{};
// CMMN_Reset runs on the old list before the whole state is reassigned; in the other order it
// would only see an empty head.
KLX_MODULE_STATE(state, "objects/notif_class", [] {
    CMMN_Reset(&state.list, kType);
    state = NcState{};
});

// Every table ends with -1, which property_list_count and callers of Notif_Class_Property_Lists
// rely on as the terminator.
constexpr int Properties_Required[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE,
                                       PROP_PROPERTY_LIST,     PROP_NOTIFICATION_CLASS, PROP_PRIORITY,
                                       PROP_ACK_REQUIRED,      PROP_RECIPIENT_LIST, -1};
constexpr int Properties_Optional[] = {PROP_DESCRIPTION, -1};
// The two proprietary tables differ only by PROP_PAR_INT3; proprietary_list picks one per
// instance.
constexpr int Properties_Proprietary[] = {PROP_PAR_INT1, PROP_PAR_INT2, -1};
constexpr int Properties_Proprietary_Mode3[] = {PROP_PAR_INT1, PROP_PAR_INT2, PROP_PAR_INT3, -1};

// Fault reporter of the typed helpers: records a failed memory access.
int nc_reporter(void* record, std::uint8_t event)
{
    // Only rwError events are recorded; any other event, or a null record, is ignored, and the
    // result is always 0.
    if (record != nullptr && event == cmmn_event_rwError)
        static_cast<_an_nc_object*>(record)->actual_event = nc_event_rwError;
    return 0;
}

// Returns null for an unknown instance; every accessor below treats that as failure or as a zero
// value.
_an_nc_object* record_of(std::uint32_t instance)
{
    _a_value_object* node = x_GetExistInstance(instance, &state.list);
    return node ? static_cast<_an_nc_object*>(node->pSpecific) : nullptr;
}

void set_error(BACNET_ERROR_CLASS* cls, BACNET_ERROR_CODE* code, BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e)
{
    *cls = c;
    *code = e;
}

// An unknown instance reads as mode 0, so it has no send filter and its retry parameters are not
// writable.
std::uint64_t mode_of(std::uint32_t instance)
{
    _a_value_object* node = x_GetExistInstance(instance, &state.list);
    return node ? node->mode : 0;
}

// Mode 3 adds the send filter; every other mode than 0 behaves as mode 1.
bool has_send_filter(std::uint32_t instance) { return mode_of(instance) == 3; }
// Any non-zero mode, for example 1, 2 or 3, allows writes to PAR_INT1 and PAR_INT2.
bool retry_params_writable(std::uint32_t instance) { return mode_of(instance) != 0; }

const int* proprietary_list(std::uint32_t instance)
{
    return has_send_filter(instance) ? Properties_Proprietary_Mode3 : Properties_Proprietary;
}

// property-list: every property but the four every object has.
unsigned property_list_count(std::uint32_t instance, int* out = nullptr, unsigned want = 0)
{
    // Serves as both counter and lookup: with out set, it stores the property at position want but
    // keeps counting, so the return is always the total. Four of the eight required entries are
    // skipped, so mode 1 gives 4 + 1 + 2 = 7 and mode 3 gives 8. Position 4 is PROP_DESCRIPTION.
    unsigned n = 0;
    for (const int* list : {static_cast<const int*>(Properties_Required), static_cast<const int*>(Properties_Optional),
                            proprietary_list(instance)})
        for (const int* p = list; *p != -1; ++p) {
            if (*p == PROP_OBJECT_IDENTIFIER || *p == PROP_OBJECT_NAME || *p == PROP_OBJECT_TYPE ||
                *p == PROP_PROPERTY_LIST)
                continue;
            if (out != nullptr && n == want) *out = *p;
            ++n;
        }
    return n;
}

// Wire values of the ack-required byte: BACnet bit i is byte bit i (bit 0
// to-offnormal, 1 to-fault, 2 to-normal), the same order the dispatch uses.
int encode_ack_required(std::uint8_t* apdu, std::uint8_t byte)
{
    // Only bits 0 to 2 of the stored byte are encoded; a byte of 0x05 sends to-offnormal and
    // to-normal as set.
    BACNET_BIT_STRING bits{};
    bitstring_init(&bits);
    for (std::uint8_t i = 0; i < 3; ++i) bitstring_set_bit(&bits, i, (byte >> i) & 1u);
    return encode_application_bitstring(apdu, &bits);
}

int encode_recipient_list(std::uint8_t* apdu, std::size_t capacity, const char* text)
{
    // An empty text encodes as zero bytes, which is an empty list.
    if (text[0] == '\0') return 0;   // an empty list
    const int count = ncp_getDestinationsNumber(text);
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
        recipient_class rc{};
        // One destination that fails to parse fails the whole read; read_value turns that into
        // INVALID_DATA_TYPE.
        if (!ncp_strRecipientToClass(text, i, &rc)) return OBJECT_ERROR;
        // Each destination is measured with a null buffer first, so nothing is written past
        // capacity. With capacity 100, 90 bytes used and a 14-byte destination, the read aborts
        // instead.
        const int len = ncp_EncodeDestination(nullptr, &rc);
        if (used + static_cast<std::size_t>(len) > capacity) return OBJECT_ABORT;
        used += static_cast<std::size_t>(ncp_EncodeDestination(apdu + used, &rc));
    }
    return static_cast<int>(used);
}

int read_value(BACNET_READ_PROPERTY_DATA* data, _an_nc_object* r)
{
    std::uint8_t* apdu = data->application_data;
    // A positive caller length is capped at 1475; zero or a negative length means no limit was
    // given, so 1475 is used.
    const std::size_t capacity = data->application_data_len > 0
                                     ? std::min<std::size_t>(static_cast<std::size_t>(data->application_data_len),
                                                             kMaxListBytes)
                                     : kMaxListBytes;
    const std::uint32_t instance = data->object_instance;
    // Only PRIORITY and PROPERTY_LIST accept an array index; any other property with an index
    // fails before the switch.
    const bool is_array = data->object_property == PROP_PRIORITY || data->object_property == PROP_PROPERTY_LIST;
    if (!is_array && data->array_index != BACNET_ARRAY_ALL) {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        return OBJECT_ERROR;
    }
    switch (data->object_property) {
    case PROP_OBJECT_IDENTIFIER: return encode_application_object_id(apdu, kType, instance);
    case PROP_OBJECT_NAME: {
        // An instance without a name encodes an empty character string rather than failing.
        const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&state.list, instance, nc_reporter);
        BACNET_CHARACTER_STRING empty{};
        return encode_application_character_string(apdu, name ? name : &empty);
    }
    case PROP_OBJECT_TYPE: return encode_application_enumerated(apdu, kType);
    case PROP_DESCRIPTION: {
        BACNET_CHARACTER_STRING text{};
        (void)characterstring_init_ansi(&text, Notif_Class_Description(instance));   // an over-long text is sent empty
        return encode_application_character_string(apdu, &text);
    }
    case PROP_NOTIFICATION_CLASS: return encode_application_unsigned(apdu, Notif_Class_Number(instance));
    case PROP_PRIORITY:
        // Index 0 is the array size, always 3.
        if (data->array_index == 0) return encode_application_unsigned(apdu, 3);
        if (data->array_index == BACNET_ARRAY_ALL) {
            int len = 0;
            for (unsigned i = 0; i < 3; ++i)
                len += encode_application_unsigned(apdu + len, Notif_Class_Priority(instance, i));
            return len;
        }
        // Indexes 1 to 3 map to slots 0 to 2, so index 2 reads pPriority[1]. Index 0 has already
        // returned, so the subtraction below cannot wrap.
        if (data->array_index > 3) {
            set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
            return OBJECT_ERROR;
        }
        return encode_application_unsigned(apdu, Notif_Class_Priority(instance, data->array_index - 1));
    case PROP_ACK_REQUIRED: {
        // A failed access reads as 0, which encodes as no bits set.
        const std::uint8_t byte = CMMN_uint8Property_Get(r, r->pAckRequired, 0, nc_reporter);
        return encode_ack_required(apdu, byte);
    }
    case PROP_RECIPIENT_LIST: {
        char text[NCP_TEXT_MAX + 1];
        // A failed recipient read becomes -1. OBJECT_ABORT is tested first so it is not turned
        // into INVALID_DATA_TYPE by the negative check.
        const int len = Notif_Class_Recipient_Get(instance, text) ? encode_recipient_list(apdu, capacity, text) : -1;
        if (len == OBJECT_ABORT) {
            // Only the code is set for an abort; the error class is left as it was.
            data->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
            return OBJECT_ABORT;
        }
        if (len < 0) {
            set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
            return OBJECT_ERROR;
        }
        return len;
    }
    case PROP_PROPERTY_LIST: {
        const unsigned count = property_list_count(instance);
        bac_writer w(apdu, capacity);
        // Element i is found by walking the tables again with property_list_count.
        return bacnet_array_encode(data, w, count, count, [&](bac_writer& out, unsigned i) {
            int property = 0;
            property_list_count(instance, &property, i);
            return encode_application_enumerated(out, static_cast<std::uint32_t>(property));
        });
    }
    case PROP_PAR_INT1:
    case PROP_PAR_INT2:
        // The slot is the property's offset from PROP_PAR_INT1; Notif_Class_ParUint returns 0 for
        // any offset above 1.
        return encode_application_signed(
            apdu, static_cast<std::int32_t>(Notif_Class_ParUint(instance, data->object_property - PROP_PAR_INT1)));
    case PROP_PAR_INT3:
        if (has_send_filter(instance))
            return encode_application_signed(apdu, static_cast<std::int32_t>(Notif_Class_ParSend(instance)));
        // Outside mode 3, PAR_INT3 falls through to UNKNOWN_PROPERTY, matching its absence from
        // the property list.
        break;
    default: break;
    }
    set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    return OBJECT_ERROR;
}

// Signed or unsigned, not negative.
bool integer_of(const BACNET_APPLICATION_DATA_VALUE& v, std::uint32_t* out)
{
    // Accepts unsigned values, and signed values of zero or more; negative values and any other
    // tag are refused.
    if (v.tag == BACNET_APPLICATION_TAG_UNSIGNED_INT) {
        *out = v.type.Unsigned_Int;
        return true;
    }
    if (v.tag == BACNET_APPLICATION_TAG_SIGNED_INT && v.type.Signed_Int >= 0) {
        *out = static_cast<std::uint32_t>(v.type.Signed_Int);
        return true;
    }
    return false;
}

bool write_priority(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& first)
{
    const std::uint32_t instance = data->object_instance;
    // Index 0, the array size, is not writable; only 1 to 3 or ALL are accepted.
    if (data->array_index == 0 || (data->array_index > 3 && data->array_index != BACNET_ARRAY_ALL)) {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
        return false;
    }
    std::array<std::uint32_t, 3> values{};
    // ALL expects three consecutive unsigned values; a single index expects one.
    const unsigned count = data->array_index == BACNET_ARRAY_ALL ? 3 : 1;
    BACNET_APPLICATION_DATA_VALUE v = first;
    int offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        // The first value is decoded again at offset 0 only to learn its length, which is where
        // the second value starts.
        if (i > 0) {
            const int len = bacapp_decode_application_data(data->application_data + offset,
                                                           static_cast<std::uint32_t>(data->application_data_len - offset),
                                                           &v);
            // An ALL write carrying fewer than three values fails here with VALUE_OUT_OF_RANGE.
            if (len <= 0) {
                set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
                return false;
            }
            offset += len;
        } else {
            offset = bacapp_decode_application_data(data->application_data,
                                                    static_cast<std::uint32_t>(data->application_data_len), &v);
        }
        if (v.tag != BACNET_APPLICATION_TAG_UNSIGNED_INT) {
            set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
            return false;
        }
        // Priorities are bytes: a larger value would be stored cut.
        if (v.type.Unsigned_Int > 255) {
            set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            return false;
        }
        values[i] = v.type.Unsigned_Int;
    }
    // All values are checked before any is stored, so a bad third value leaves every slot
    // unchanged.
    bool ok = true;
    if (count == 1) {
        ok = Notif_Class_Priority_Set(instance, data->array_index - 1, static_cast<std::uint8_t>(values[0]));
    } else {
        for (unsigned i = 0; i < 3; ++i)
            ok = Notif_Class_Priority_Set(instance, i, static_cast<std::uint8_t>(values[i])) && ok;
    }
    if (!ok) set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    return ok;
}

// Builds the recipient text of a whole BACnetDestination list.
bool write_recipient_list(BACNET_WRITE_PROPERTY_DATA* data)
{
    _an_nc_object* r = record_of(data->object_instance);
    // A null record is possible here, because Notif_Class_Write_Property lets RECIPIENT_LIST
    // through without one.
    if (r == nullptr || r->pRecipient == 0 || r->pRecipient == REG_BINDING_NONE) {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY,
                  ERROR_CODE_INVALID_CONFIGURATION_DATA);
        return false;
    }
    // A program-memory list is built in a 255-character buffer, as it always was.
    const std::size_t work = NC_Recipients_Enabled() ? NCP_TEXT_MAX : 255;
    char text[NCP_TEXT_MAX + 1] = {};
    int offset = 0;
    bool overflow = false;
    while (offset < data->application_data_len) {
        // Checked before each decode, and only once the text is non-empty: the loop stops when
        // fewer than NCP_DESTINATION_MAX characters remain below work.
        if (text[0] != '\0' && std::strlen(text) > work - NCP_DESTINATION_MAX) {
            std::printf("Recipient exceed length!\n\r");
            overflow = true;
            break;
        }
        recipient_class rc{};
        int used = 0;
        const NcpDecode result = ncp_DecodeDestination(data->application_data + offset,
                                                       static_cast<std::uint32_t>(data->application_data_len - offset),
                                                       &rc, &used);
        // NoDays ends the list quietly and keeps the destinations read so far; BadShape refuses
        // the whole write.
        if (result == NcpDecode::NoDays) break;
        if (result == NcpDecode::BadShape) {
            set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
            return false;
        }
        offset += used;
        char one[NCP_DESTINATION_MAX];
        // A destination that cannot be turned into text or appended counts as overflow, so the
        // write is refused.
        if (ncp_ClassToString(one, &rc) <= 0 || !ncp_AddRecpientString(text, one, work)) {
            overflow = true;
            break;
        }
    }
    std::printf("String is %s\n\r", text);
    // A cut text would no longer parse: refuse the list instead of storing part of it.
    if (overflow || std::strlen(text) > NC_Recipients_Limit()) {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_RESOURCES,
                  ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
        return false;
    }
    if (!Notif_Class_Recipient_Set(data->object_instance, text)) {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Decodes the one destination of a list-element request.
bool list_request_destination(NC_LIST_ELEMENT_REQUEST* req, recipient_class* rc)
{
    int used = 0;
    // Any result other than Ok, including NoDays, counts as a bad element.
    if (ncp_DecodeDestination(req->application_data, static_cast<std::uint32_t>(req->application_data_len), rc,
                              &used, 3) != NcpDecode::Ok) {
        set_error(&req->error_class, &req->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        return false;
    }
    return true;
}

// Common checks of both list services; the recipient text when they pass.
bool list_request_prepare(NC_LIST_ELEMENT_REQUEST* req, char* text)
{
    // Every failure reports the request's array index as the first failed element.
    auto fail = [&](BACNET_ERROR_CODE code) {
        set_error(&req->error_class, &req->error_code, ERROR_CLASS_PROPERTY, code);
        req->first_failed_element_number = req->array_index;
        return false;
    };
    // Only the recipient list supports the list services.
    if (req->object_property != PROP_RECIPIENT_LIST) return fail(ERROR_CODE_PROPERTY_IS_NOT_A_LIST);
    BACNET_APPLICATION_DATA_VALUE first{};
    // At least one decodable value must be present, otherwise VALUE_OUT_OF_RANGE.
    if (req->application_data == nullptr ||
        bacapp_decode_application_data(req->application_data, static_cast<std::uint32_t>(req->application_data_len),
                                       &first) <= 0)
        return fail(ERROR_CODE_VALUE_OUT_OF_RANGE);
    _an_nc_object* r = record_of(req->object_instance);
    // On success, text holds the current recipient text; an unbound list or a failed read reports
    // INVALID_DATA_TYPE.
    if (r == nullptr || r->pRecipient == 0 || r->pRecipient == REG_BINDING_NONE ||
        !Notif_Class_Recipient_Get(req->object_instance, text))
        return fail(ERROR_CODE_INVALID_DATA_TYPE);
    return true;
}

// Same effect as the lambda in list_request_prepare, but returns OBJECT_ERROR for the
// int-returning services.
int list_fail(NC_LIST_ELEMENT_REQUEST* req, BACNET_ERROR_CLASS cls, BACNET_ERROR_CODE code)
{
    set_error(&req->error_class, &req->error_code, cls, code);
    req->first_failed_element_number = req->array_index;
    return OBJECT_ERROR;
}

}  // namespace

// --- Object-type table row ------------------------------------------------------------

void Notif_Class_Init() { CMMN_Init(&state.list); }
unsigned Notif_Class_Count() { return CMMN_Count(&state.list); }
std::uint32_t Notif_Class_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&state.list, index); }
bool Notif_Class_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&state.list, instance); }
bool Notif_Class_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&state.list, instance, name);
}

int Notif_Class_Read_Property(BACNET_READ_PROPERTY_DATA* data)
{
    // Without a buffer there is nothing to report into, so no error class is set.
    if (data == nullptr || data->application_data == nullptr) return OBJECT_ERROR;
    _an_nc_object* r = record_of(data->object_instance);
    if (r == nullptr) {
        // An unknown instance also flags the system status as non-operational.
        Objects_System_Status_Set(STATUS_NON_OPERATIONAL, true);
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        return OBJECT_ERROR;
    }
    // Encode into a scratch buffer first: the list properties are measured before they are copied.
    std::array<std::uint8_t, MAX_APDU> scratch{};
    // The caller's request is copied and pointed at scratch, so the caller's buffer is untouched
    // until the size is known.
    BACNET_READ_PROPERTY_DATA local = *data;
    local.application_data = scratch.data();
    local.application_data_len = data->application_data_len > 0
                                     ? std::min<int>(data->application_data_len, static_cast<int>(kMaxListBytes))
                                     : static_cast<int>(kMaxListBytes);
    const int len = read_value(&local, r);
    // Error fields are copied back whatever the result; they only matter when len is negative.
    data->error_class = local.error_class;
    data->error_code = local.error_code;
    if (len < 0) return len;
    // A result larger than the caller's space copies nothing. PROPERTY_LIST aborts for lack of
    // segmentation; any other property returns NO_SPACE_FOR_OBJECT. Example: 60 bytes encoded for
    // a 50-byte buffer.
    if (data->application_data_len > 0 && len > data->application_data_len) {
        if (data->object_property == PROP_PROPERTY_LIST) {
            data->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
            return OBJECT_ABORT;
        }
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_SERVICES, ERROR_CODE_NO_SPACE_FOR_OBJECT);
        return OBJECT_ERROR;
    }
    std::memcpy(data->application_data, scratch.data(), static_cast<std::size_t>(len));
    return len;
}

bool Notif_Class_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (data == nullptr) return false;
    const std::uint32_t instance = data->object_instance;
    _an_nc_object* r = record_of(instance);
    BACNET_APPLICATION_DATA_VALUE value{};
    // The value is decoded before the property is checked, so empty data fails with
    // VALUE_OUT_OF_RANGE even for a read-only property.
    const int len = bacapp_decode_application_data(data->application_data,
                                                   static_cast<std::uint32_t>(data->application_data_len), &value);
    if (len <= 0) {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        return false;
    }
    // RECIPIENT_LIST is let through with a null record because write_recipient_list makes its own
    // check and gives its own error.
    if (r == nullptr && data->object_property != PROP_RECIPIENT_LIST) {
        Objects_System_Status_Set(STATUS_NON_OPERATIONAL, true);
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        return false;
    }
    auto denied = [&] {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return false;
    };
    auto wrong_type = [&] {
        set_error(&data->error_class, &data->error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        return false;
    };
    std::uint32_t number = 0;
    switch (data->object_property) {
    case PROP_DESCRIPTION:
        if (value.tag != BACNET_APPLICATION_TAG_CHARACTER_STRING) return wrong_type();
        return Notif_Class_Description_Set(instance, characterstring_value(&value.type.Character_String)) ||
               denied();
    case PROP_PRIORITY: return write_priority(data, value);
    case PROP_ACK_REQUIRED: {
        if (value.tag != BACNET_APPLICATION_TAG_BIT_STRING) return wrong_type();
        const BACNET_BIT_STRING& bits = value.type.Bit_String;
        // Bits 3 to 7 of the stored byte are kept; bits 0 to 2 come from the bit string, and bits
        // past bits_used count as clear. Stored 0xF2 written with 1,0,1 gives 0xF5.
        std::uint8_t byte = CMMN_uint8Property_Get(r, r->pAckRequired, 0, nc_reporter) & ~0x07u;
        for (std::uint8_t i = 0; i < 3 && i < bits.bits_used; ++i)
            if (bitstring_bit(&bits, i)) byte = static_cast<std::uint8_t>(byte | (1u << i));
        return Notif_Class_Ack_Required_Set(instance, byte) || denied();
    }
    case PROP_RECIPIENT_LIST: return write_recipient_list(data);
    case PROP_PAR_INT1:
    case PROP_PAR_INT2:
        // Mode 0 refuses the write before the value's type is checked.
        if (!retry_params_writable(instance)) return denied();
        if (!integer_of(value, &number)) return wrong_type();
        return Notif_Class_ParUint_Set(instance, data->object_property - PROP_PAR_INT1, number) || denied();
    case PROP_PAR_INT3:
        if (!has_send_filter(instance)) return denied();
        if (!integer_of(value, &number)) return wrong_type();
        return Notif_Class_ParSend_Set(instance, number) || denied();
    // Every other property, including identifier, name, type and notification-class, is refused.
    default: return denied();
    }
}

// A null out-pointer is skipped, so callers can ask for one table only.
void Notif_Class_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                const int** proprietary)
{
    if (required) *required = Properties_Required;
    if (optional) *optional = Properties_Optional;
    if (proprietary) *proprietary = proprietary_list(instance);
}

int Notif_Class_Add_List_Element_Request(NC_LIST_ELEMENT_REQUEST* req)
{
    if (req == nullptr) return OBJECT_ERROR;
    char text[NCP_TEXT_MAX + 1] = {};
    if (!list_request_prepare(req, text)) return OBJECT_ERROR;
    recipient_class rc{};
    // list_request_destination sets the error; the failed element number is added here.
    if (!list_request_destination(req, &rc)) {
        req->first_failed_element_number = req->array_index;
        return OBJECT_ERROR;
    }
    // A destination already in the list counts as success, and nothing is stored.
    if (ncp_isRecipientInList(&rc, text) >= 0) return 1;
    char one[NCP_DESTINATION_MAX];
    // With the NC_Recipients store enabled its limit applies; otherwise one character less than
    // the stored maximum.
    const std::size_t limit = NC_Recipients_Enabled() ? NC_Recipients_Limit() : NCP_STORED_MAX - 1;
    if (ncp_ClassToString(one, &rc) <= 0 || !ncp_AddRecpientString(text, one, limit))
        return list_fail(req, ERROR_CLASS_PROPERTY, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    if (!Notif_Class_Recipient_Set(req->object_instance, text))
        return list_fail(req, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    return 1;
}

int Notif_Class_Remove_List_Element_Request(NC_LIST_ELEMENT_REQUEST* req)
{
    if (req == nullptr) return OBJECT_ERROR;
    char text[NCP_TEXT_MAX + 1] = {};
    if (!list_request_prepare(req, text)) return OBJECT_ERROR;
    int index = -1;
    // A non-zero index other than ALL removes by 1-based position; the clamp keeps the int
    // conversion from wrapping. Index 2 removes the second destination. Otherwise the destination
    // is decoded and removed by match.
    if (req->array_index != 0 && req->array_index != BACNET_ARRAY_ALL) {
        index = static_cast<int>(std::min<std::uint32_t>(req->array_index, 0x7FFFFFFF)) - 1;
        if (text[0] == '\0' || index >= ncp_getDestinationsNumber(text))
            return list_fail(req, ERROR_CLASS_PROPERTY, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    } else {
        recipient_class rc{};
        if (!list_request_destination(req, &rc)) {
            req->first_failed_element_number = req->array_index;
            return OBJECT_ERROR;
        }
        index = ncp_isRecipientInList(&rc, text);
        // A destination not in the list is a success with no change.
        if (index < 0) return 1;
    }
    if (!ncp_RemoveRecipientAtIndex(text, index))
        return list_fail(req, ERROR_CLASS_PROPERTY, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    if (!Notif_Class_Recipient_Set(req->object_instance, text))
        return list_fail(req, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    return 1;
}

// --- Creation and passes ------------------------------------------------------------------

_a_value_object* Notif_Class_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    // Allocates a record the size of _an_nc_object; returns null when creation fails.
    _a_value_object* node = TOBJ_Create(&state.list, kType, name_address, instance, mode, sizeof(_an_nc_object));
    if (node == nullptr) return nullptr;
    auto* record = static_cast<_an_nc_object*>(node->pSpecific);
    *record = _an_nc_object{};
    record->pQILEvent = REG_BINDING_NONE;
    // These hooks are what Notif_Class_Do_Init and Notif_Class_Do_Run call through TOBJ_Pass.
    record->init = Notif_Class_RT_Init;
    record->run = Notif_Class_RT_Run;
    return node;
}

const char* Notif_Class_Name_Read(std::uint32_t instance) { return Notif_Class_Name(instance); }
void Notif_Class_FreeAll() { x_FreeAll(&state.list, kType); }
_a_value_object* GetNotifClassQUeueHead() { return &state.list; }

void Notif_Class_Do_Init(_a_value_object* node) { TOBJ_Pass(node, &_an_nc_object::init); }
void Notif_Class_Do_Run(_a_value_object* node) { TOBJ_Pass(node, &_an_nc_object::run); }

void Notif_Class_RT_Init(_a_value_object* node)
{
    auto* r = node ? static_cast<_an_nc_object*>(node->pSpecific) : nullptr;
    if (r == nullptr) return;
    // Clears the event, the state and the message queue; a null node or record is ignored.
    r->actual_event = nc_event_none;
    r->actual_state = 0;
    nc_queue_init(&r->msgQueue);
}

// --- Accessors -----------------------------------------------------------------------

const char* Notif_Class_Name(std::uint32_t instance)
{
    // Null when the instance or its name is unknown.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&state.list, instance, nc_reporter);
    return name ? name->value : nullptr;
}

const char* Notif_Class_Description(std::uint32_t instance)
{
    // Unknown instances and failed reads both give the empty text from module state.
    char* const empty = state.empty;
    _an_nc_object* r = record_of(instance);
    return r ? CMMN_stringProperty_Get(r, r->pDescription, empty, nc_reporter) : empty;
}

bool Notif_Class_Description_Set(std::uint32_t instance, const char* text)
{
    _an_nc_object* r = record_of(instance);
    // Like every setter here, success means the helper returned exactly 1.
    return r && CMMN_stringProperty_Set(r, r->pDescription, text, nc_reporter) == 1;
}

std::uint32_t Notif_Class_Number(std::uint32_t instance)
{
    _an_nc_object* r = record_of(instance);
    return r ? CMMN_uint32Property_Get(r, r->pNotif_Class, 0, nc_reporter) : 0;
}

std::uint8_t Notif_Class_Priority(std::uint32_t instance, unsigned i)
{
    _an_nc_object* r = record_of(instance);
    // An unknown instance or a slot of 3 or more reads 0, the same as a stored 0.
    return r && i < 3 ? CMMN_uint8Property_Get(r, r->pPriority[i], 0, nc_reporter) : 0;
}

bool Notif_Class_Priority_Set(std::uint32_t instance, unsigned i, std::uint8_t value)
{
    _an_nc_object* r = record_of(instance);
    return r && i < 3 && CMMN_uint8Property_Set(r, r->pPriority[i], value, nc_reporter) == 1;
}

bool Notif_Class_Ack_Required(std::uint32_t instance, unsigned i)
{
    _an_nc_object* r = record_of(instance);
    // Any bit 0 to 7 can be read, though BACnet writes only change bits 0 to 2.
    return r && i < 8 && ((CMMN_uint8Property_Get(r, r->pAckRequired, 0, nc_reporter) >> i) & 1u);
}

bool Notif_Class_Ack_Required_Set(std::uint32_t instance, std::uint8_t byte)
{
    _an_nc_object* r = record_of(instance);
    return r && CMMN_uint8Property_Set(r, r->pAckRequired, byte, nc_reporter) == 1;
}

std::uint32_t Notif_Class_ParUint(std::uint32_t instance, unsigned i)
{
    _an_nc_object* r = record_of(instance);
    return r && i < 2 ? CMMN_uint32Property_Get(r, r->pParUint[i], 0, nc_reporter) : 0;
}

bool Notif_Class_ParUint_Set(std::uint32_t instance, unsigned i, std::uint32_t value)
{
    _an_nc_object* r = record_of(instance);
    return r && i < 2 && CMMN_uint32Property_Set(r, r->pParUint[i], value, nc_reporter) == 1;
}

std::uint32_t Notif_Class_ParSend(std::uint32_t instance)
{
    _an_nc_object* r = record_of(instance);
    return r ? CMMN_uint32Property_Get(r, r->pParSend, 0, nc_reporter) : 0;
}

bool Notif_Class_ParSend_Set(std::uint32_t instance, std::uint32_t value)
{
    _an_nc_object* r = record_of(instance);
    return r && CMMN_uint32Property_Set(r, r->pParSend, value, nc_reporter) == 1;
}

std::uint64_t Notif_Class_Mode(std::uint32_t instance) { return mode_of(instance); }

bool Notif_Class_Recipient_Get(std::uint32_t instance, char* text)
{
    if (text == nullptr) return false;
    // Cleared first, so the caller sees an empty text on every failure. The buffer must hold
    // NCP_TEXT_MAX + 1 bytes, as the memset below writes that many.
    text[0] = '\0';
    _a_value_object* node = x_GetExistInstance(instance, &state.list);
    auto* r = node ? static_cast<_an_nc_object*>(node->pSpecific) : nullptr;
    if (r == nullptr) return false;
    // An unbound recipient field also flags the system status as non-operational.
    if (r->pRecipient == 0 || r->pRecipient == REG_BINDING_NONE) {
        Objects_System_Status_Set(STATUS_NON_OPERATIONAL, true);
        return false;
    }
    std::memset(text, 0, NCP_TEXT_MAX + 1);
    // The NC_Recipients store is tried first; the bound program string is read only when it has no
    // text.
    if (NC_Recipients_Get(instance, text)) return true;
    // A failed read marks rwError on the record, as nc_reporter does for the typed helpers.
    if (bacnet_mem_itfc_getString(text, r->pRecipient, NCP_STORED_MAX) < 0) {
        r->actual_event = nc_event_rwError;
        text[0] = '\0';
        return false;
    }
    // The string access hands out "A" for an empty program string; it is no destination.
    if (std::strcmp(text, "A") == 0) text[0] = '\0';
    return true;
}

bool Notif_Class_Recipient_Set(std::uint32_t instance, const char* text)
{
    _an_nc_object* r = record_of(instance);
    if (r == nullptr || text == nullptr) return false;
    // With the store enabled, the text goes there alone and the bound string is not updated.
    if (NC_Recipients_Enabled()) return NC_Recipients_Set(instance, text);
    if (std::strlen(text) > NCP_STORED_MAX) return false;
    return CMMN_stringProperty_Set(r, r->pRecipient, text, nc_reporter) == 1;
}

namespace {

// Copies the request fields in and calls the service; errors are copied back only when the result
// is below 1.
int list_adapter(BACNET_LIST_ELEMENT_DATA* data, int (*service)(NC_LIST_ELEMENT_REQUEST*))
{
    if (data == nullptr) return OBJECT_ERROR;
    NC_LIST_ELEMENT_REQUEST req{};
    req.object_instance = data->object_instance;
    req.object_property = data->object_property;
    req.array_index = data->array_index;
    req.application_data = data->application_data;
    req.application_data_len = data->application_data_len;
    const int result = service(&req);
    if (result < 1) {
        data->error_class = req.error_class;
        data->error_code = req.error_code;
        data->first_failed_element_number = req.first_failed_element_number;
    }
    return result;
}

}  // namespace

int Notif_Class_Add_List_Element(BACNET_LIST_ELEMENT_DATA* data)
{
    return list_adapter(data, Notif_Class_Add_List_Element_Request);
}

int Notif_Class_Remove_List_Element(BACNET_LIST_ELEMENT_DATA* data)
{
    return list_adapter(data, Notif_Class_Remove_List_Element_Request);
}

// Binds each field of the record to its entry in reg_nc_fields by name; the array fields pPriority
// and pParUint bind as whole arrays.
bool CompileBacnet_NC_Object(_an_nc_object* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_nc_fields;
    reg_bind(r->pDescription, reg_of(F, "pDescription"));
    reg_bind(r->pAckRequired, reg_of(F, "pAckRequired"));
    reg_bind(r->pNotif_Class, reg_of(F, "pNotif_Class"));
    reg_bind(r->pRecipient, reg_of(F, "pRecipient"));
    reg_bind(r->pParSend, reg_of(F, "pParSend"));
    reg_bind(r->pPriority, F, "pPriority");
    reg_bind(r->pParUint, F, "pParUint");
    return true;
}

// Untyped entry point that forwards the record to CompileBacnet_NC_Object.
bool Notif_Class_Compile(void* record) { return CompileBacnet_NC_Object(static_cast<_an_nc_object*>(record)); }
