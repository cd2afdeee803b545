/*
 * Serves one ticket request against engine memory. The top three ticket bits pick a kind, giving
 * width and type code, from kKinds; the low 29 bits are the engine address. The variable is always
 * moved with the kind's own type code through ticket_rwAsInternalMemory. Writes take kind-width
 * bytes from the request buffer unchanged, while reads fetch the raw word and then convert it into
 * the requested format.
 */
#include "binding/tkapi_interface.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "binding/ticket_itfc.h"

namespace {

struct Kind {
    std::uint8_t width;      // bytes of the variable
    std::uint8_t type_code;  // ticket_rwAsInternalMemory format
};

// Kinds 1 BOOL, 2 UINT8, 3 UINT16, 4 UINT32, 5 REAL; 0, 6, 7 invalid.
constexpr std::array<Kind, 8> kKinds{{
    {0, 0}, {1, TKAPI_FMT_BOOL}, {1, TKAPI_FMT_UINT8}, {2, TKAPI_FMT_UINT16},
    {4, TKAPI_FMT_UINT32}, {4, TKAPI_FMT_REAL}, {0, 0}, {0, 0},
}};
// Only kind 5 holds float bits; reads of it convert by value.
constexpr std::uint32_t kKindReal = 5;

// Truncation toward zero to unsigned; negative and NaN give 0, too large saturates.
std::uint32_t float_to_unsigned(float f)
{
    // -2.5 and NaN give 0.
    if (std::isnan(f) || f <= 0.0f) return 0;
    // 2^32 and above saturate, and 3.7 truncates to 3.
    if (f >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(f);
}

// Widths other than 1, 2 or 4 store nothing.
void store(void* dest, std::uint32_t value, std::uint8_t bytes)
{
    switch (bytes) {
    case 1: { const auto v = static_cast<std::uint8_t>(value); std::memcpy(dest, &v, 1); break; }
    case 2: { const auto v = static_cast<std::uint16_t>(value); std::memcpy(dest, &v, 2); break; }
    case 4: std::memcpy(dest, &value, 4); break;
    default: break;
    }
}

std::uint32_t load(const void* src, std::uint8_t bytes)
{
    switch (bytes) {
    case 1: { std::uint8_t v; std::memcpy(&v, src, 1); return v; }
    case 2: { std::uint16_t v; std::memcpy(&v, src, 2); return v; }
    case 4: { std::uint32_t v; std::memcpy(&v, src, 4); return v; }
    default: return 0;
    }
}

std::uint8_t format_width(std::uint8_t format)
{
    switch (format) {
    case TKAPI_FMT_BOOL: case TKAPI_FMT_UINT8: case TKAPI_FMT_INT8: return 1;
    case TKAPI_FMT_UINT16: case TKAPI_FMT_INT16: return 2;
    case TKAPI_FMT_UINT32: case TKAPI_FMT_INT32: case TKAPI_FMT_REAL: return 4;
    default: return 0;
    }
}

}  // namespace

EN_TKAPI_RESULT_t TKAPI_InterfaceOpen(ST_TKAPI_HANDLE_t* handle)
{
    if (handle) handle->open = true;
    return TKAPI_RESULT_OK;
}

void TKAPI_InterfaceClose(ST_TKAPI_HANDLE_t* handle)
{
    if (handle) handle->open = false;
}

EN_TKAPI_RESULT_t TKAPI_InterfaceSingleAccess(ST_TKAPI_HANDLE_t* /*handle*/, ST_TKAPI_REQ_t* request)
{
    if (!request || !request->Val) return TKAPI_RESULT_INVALID;
    // 0xA0000004 gives kind 5 (REAL) and, after the mask, address 4.
    const std::uint32_t kind_no = request->u32_Index >> 29;
    const Kind kind = kKinds[kind_no];
    // Kinds 0, 6 and 7 are refused with 255.
    if (kind.width == 0) return TKAPI_RESULT_INVALID;
    std::uint32_t address = request->u32_Index & 0x1FFFFFFFu;
    std::uint32_t type_code = kind.type_code;

    if (request->u8_Mode != TKAPI_MODE_READ) {
        // No strings through tickets in this build; the source may be shorter than the kind.
        if (request->u8_Format == TKAPI_FMT_STRING) return TKAPI_RESULT_OK;
        // The source buffer must hold the kind's full width, 4 bytes for UINT32 or REAL, whatever
        // the request format says.
        std::uint32_t value = load(request->Val, kind.width);
        std::uint32_t operation = request->u8_Mode;
        return ticket_rwAsInternalMemory(&address, &value, &operation, &type_code) ? TKAPI_RESULT_OK
                                                                                 : TKAPI_RESULT_INVALID;
    }

    std::uint32_t raw = 0;
    std::uint32_t operation = TKAPI_MODE_READ;
    // The read uses the kind's type code, not the request format; conversion follows.
    if (!ticket_rwAsInternalMemory(&address, &raw, &operation, &type_code)) return TKAPI_RESULT_INVALID;

    const bool is_real = kind_no == kKindReal;
    const float real = std::bit_cast<float>(raw);
    const std::uint8_t format = request->u8_Format;
    switch (format) {
    case TKAPI_FMT_NATIVE:
        // NATIVE on a REAL ticket stores nothing.
        if (!is_real) store(request->Val, raw, kind.width);
        break;
    case TKAPI_FMT_BOOL:
        // 1.0 reads as 0, 2.0 as 1, any other float as 255. Integer kinds give their low byte:
        // 0x0102 gives 0x02.
        if (is_real)
            store(request->Val, real == 1.0f ? 0u : real == 2.0f ? 1u : 255u, 1);
        else
            store(request->Val, raw, 1);
        break;
    case TKAPI_FMT_UINT8: case TKAPI_FMT_INT8:
    case TKAPI_FMT_UINT16: case TKAPI_FMT_INT16:
    case TKAPI_FMT_UINT32: case TKAPI_FMT_INT32:
        // Signed and unsigned formats store the same bytes. A UINT32 value of 70000 read as UINT16
        // gives 4464 (low 16 bits), and 0xFF read as INT8 is -1.
        store(request->Val, is_real ? float_to_unsigned(real) : raw, format_width(format));
        break;
    case TKAPI_FMT_REAL: {
        // An integer kind read as REAL gives the integer's value, not its bit pattern.
        const float f = is_real ? real : static_cast<float>(raw);
        std::memcpy(request->Val, &f, sizeof f);
        break;
    }
    // Other formats, such as 21, store nothing yet return OK.
    default:
        break;
    }
    return TKAPI_RESULT_OK;
}
