/*
 * Maps the typed, string and register-service accesses onto tickets. Each typed or string call
 * checks its pointers and refuses addresses below TICKET_FIRST with 255. It then runs one
 * open/access/close round through access(). quality() turns an OK access whose flags byte has bit
 * 0 or 1 set into 150, so the caller gets false while a read still delivers its value.
 * ticket_do_action sends addresses below TICKET_FIRST straight to ticket_rwAsInternalMemory, and
 * tickets through the interface, which itself ends in ticket_rwAsInternalMemory.
 */
#include "binding/ticket_itfc.h"

#include <cstring>
#include <type_traits>

#include "binding/bacnet_memory_itfc.h"

namespace {

// A null result pointer means the caller does not want the code; nothing is stored then.
void set_result(EN_TKAPI_RESULT_t* result, EN_TKAPI_RESULT_t value)
{
    if (result) *result = value;
}

EN_TKAPI_RESULT_t quality(EN_TKAPI_RESULT_t result, std::uint8_t flags)
{
    // Flags 0x02 with OK give 150, while 0x04 alone keeps OK because it lies outside the mask. A
    // failed access keeps its own code whatever the flags hold.
    if (result == TKAPI_RESULT_OK && (flags & TKAPI_FLAG_QUALITY_MASK)) return TKAPI_RESULT_BACNET_FLAGS_INV_SFAIL;
    return result;
}

// One open / access / close round.
EN_TKAPI_RESULT_t access(std::uint32_t ticket, void* value, std::uint8_t* flags, std::uint8_t format,
                         std::uint8_t mode, std::uint16_t param)
{
    ST_TKAPI_HANDLE_t handle{};
    EN_TKAPI_RESULT_t result = TKAPI_InterfaceOpen(&handle);
    // An open failure returns its code without a close.
    if (result != TKAPI_RESULT_OK) return result;
    ST_TKAPI_REQ_t request{ticket, value, flags, format, mode, param};
    result = TKAPI_InterfaceSingleAccess(&handle, &request);
    // Closed whatever the access returned, so no round leaves the handle open.
    TKAPI_InterfaceClose(&handle);
    return result;
}

// The reader stores at most 4 bytes into the scratch word, so a narrow
// destination is never written past its end.
template <typename T>
bool read_ticket(T* dest, std::uint8_t format, std::uint16_t param, const std::uint32_t* ticket,
                 std::uint8_t* flags, EN_TKAPI_RESULT_t* result)
{
    // Program-variable addresses are refused here; only ticket_do_action reaches them.
    if (!dest || !ticket || ticket_isQILVariable(*ticket)) {
        set_result(result, TKAPI_RESULT_INVALID);
        return false;
    }
    std::uint8_t f = 0;
    alignas(4) unsigned char scratch[4]{};
    // The scratch word starts as the current value, so a format the interface stores nothing for
    // (NATIVE on a REAL ticket, say) leaves dest unchanged.
    std::memcpy(scratch, dest, sizeof(T) < 4 ? sizeof(T) : 4);
    const EN_TKAPI_RESULT_t r = quality(access(*ticket, scratch, &f, format, TKAPI_MODE_READ, param), f);
    // A value read with bad quality (150) is still delivered, although the function returns false.
    if (r == TKAPI_RESULT_OK || r == TKAPI_RESULT_BACNET_FLAGS_INV_SFAIL) std::memcpy(dest, scratch, sizeof(T));
    // Flags are reported even when the access failed.
    if (flags) *flags = f;
    set_result(result, r);
    return r == TKAPI_RESULT_OK;
}

std::uint8_t write_mode(bool variantA, bool variantB)
{
    // B wins: both true gives mode 11, A alone 10, neither 1.
    if (variantB) return TKAPI_MODE_WRITE_B;
    if (variantA) return TKAPI_MODE_WRITE_A;
    return TKAPI_MODE_WRITE;
}

// The source sits at the start of a zeroed word: the interface takes the
// ticket kind's width from it, which may be wider than the source type.
template <typename T>
bool write_ticket(T source, std::uint8_t format, const std::uint32_t* ticket, bool variantA, bool variantB,
                  bool nullFlag, std::uint8_t* flags, EN_TKAPI_RESULT_t* result)
{
    if (!ticket || ticket_isQILVariable(*ticket)) {
        set_result(result, TKAPI_RESULT_INVALID);
        return false;
    }
    alignas(4) unsigned char scratch[4]{};
    // Every instantiated T is at most 4 bytes. Writing a uint8_t to a UINT32 ticket therefore
    // hands the interface the source byte plus three zero bytes.
    std::memcpy(scratch, &source, sizeof(T));
    std::uint8_t own = 0;
    // Without a caller byte the flags live in a local.
    std::uint8_t* f = flags ? flags : &own;
    // Only bit 1 is changed, and any other bits the caller set go into the access. Bit 1 is inside
    // the quality mask, so a successful null write reports 150 and returns false unless the access
    // clears it.
    if (nullFlag)
        *f |= TKAPI_FLAG_NULL;
    else
        *f &= static_cast<std::uint8_t>(~TKAPI_FLAG_NULL);
    const EN_TKAPI_RESULT_t r =
        quality(access(*ticket, scratch, f, format, write_mode(variantA, variantB), 0), *f);
    set_result(result, r);
    return r == TKAPI_RESULT_OK;
}

// Ticket format of each typed access (bool has its own paths).
template <typename T> constexpr std::uint8_t format_of = 0;
// Unlisted types fall to 0, the NATIVE format; bool takes TKAPI_FMT_BOOL on its own path instead.
template <> constexpr std::uint8_t format_of<std::uint8_t> = TKAPI_FMT_UINT8;
template <> constexpr std::uint8_t format_of<std::int8_t> = TKAPI_FMT_INT8;
template <> constexpr std::uint8_t format_of<std::uint16_t> = TKAPI_FMT_UINT16;
template <> constexpr std::uint8_t format_of<std::int16_t> = TKAPI_FMT_INT16;
template <> constexpr std::uint8_t format_of<std::uint32_t> = TKAPI_FMT_UINT32;
template <> constexpr std::uint8_t format_of<std::int32_t> = TKAPI_FMT_INT32;
template <> constexpr std::uint8_t format_of<float> = TKAPI_FMT_REAL;

bool is_null_float(std::uint32_t bits)
{
    // Compared as raw bits, because float comparison would never match the all-ones NaN pattern.
    return bits == NULL_FLOAT_PATTERN_A || bits == NULL_FLOAT_PATTERN_B;
}

}  // namespace

bool ticket_isQILVariable(std::uint32_t address)
{
    // 0x1FFFFFFF is a program variable, 0x20000000 the first ticket.
    return address < TICKET_FIRST;
}

bool ticket_isAddressATicketMarkedAsReadOnly(std::uint32_t address)
{
    // 0x30000010 is a read-only ticket; 0x10000010 has bit 28 but is a program variable, so the
    // answer is false.
    return !ticket_isQILVariable(address) && (address & TICKET_READONLY_BIT) != 0;
}

template <typename T>
bool ticket_Typed<T>::read(T* dest, const std::uint32_t* ticket, std::uint8_t* flags, EN_TKAPI_RESULT_t* result)
{
    if constexpr (std::is_same_v<T, bool>) {
        // Read as a byte: a REAL ticket can answer 255, which is no valid bool.
        EN_TKAPI_RESULT_t r = TKAPI_RESULT_INVALID;
        if (!dest) {
            set_result(result, r);
            return false;
        }
        // Preloaded from dest, so a format that stores nothing leaves the bool as it was.
        std::uint8_t byte = *dest ? 1 : 0;
        const bool ok = read_ticket(&byte, TKAPI_FMT_BOOL, 0, ticket, flags, &r);
        // Any nonzero byte, including 255 from a REAL ticket, becomes true.
        if (r == TKAPI_RESULT_OK || r == TKAPI_RESULT_BACNET_FLAGS_INV_SFAIL) *dest = byte != 0;
        set_result(result, r);
        return ok;
    } else {
        return read_ticket(dest, format_of<T>, 0, ticket, flags, result);
    }
}

template <typename T>
bool ticket_Typed<T>::write(T source, const std::uint32_t* ticket, bool variantA, bool variantB, bool nullFlag,
                            EN_TKAPI_RESULT_t* result)
{
    if constexpr (std::is_same_v<T, bool>)
        return write_ticket(static_cast<std::uint8_t>(source ? 1 : 0), TKAPI_FMT_BOOL, ticket, variantA, variantB,
                            nullFlag, nullptr, result);
    else
        return write_ticket(source, format_of<T>, ticket, variantA, variantB, nullFlag, nullptr, result);
}

// The member definitions exist only in this file, so these eight instantiations are what the
// header's aliases link against.
template struct ticket_Typed<bool>;
template struct ticket_Typed<std::uint8_t>;
template struct ticket_Typed<std::int8_t>;
template struct ticket_Typed<std::uint16_t>;
template struct ticket_Typed<std::int16_t>;
template struct ticket_Typed<std::uint32_t>;
template struct ticket_Typed<std::int32_t>;
template struct ticket_Typed<float>;

bool ticket_ReadToString(char* dest, std::uint16_t maximum, const std::uint32_t* ticket, std::uint8_t* flags,
                         EN_TKAPI_RESULT_t* result)
{
    if (!dest || !ticket || ticket_isQILVariable(*ticket)) {
        set_result(result, TKAPI_RESULT_INVALID);
        return false;
    }
    std::uint8_t f = 0;
    // maximum goes to the interface as u16_Param.
    const EN_TKAPI_RESULT_t r = quality(access(*ticket, dest, &f, TKAPI_FMT_STRING, TKAPI_MODE_READ, maximum), f);
    if (flags) *flags = f;
    set_result(result, r);
    return r == TKAPI_RESULT_OK;
}

bool ticket_WriteFromFloatWithUnderlyingFlags(float source, const std::uint32_t* ticket, bool variantA,
                                              bool variantB, bool nullFlag, std::uint8_t* flags,
                                              EN_TKAPI_RESULT_t* result)
{
    // The caller's byte is used in place: its other bits go into the access and it holds the
    // access's flags afterwards.
    return write_ticket(source, TKAPI_FMT_REAL, ticket, variantA, variantB, nullFlag, flags, result);
}

bool ticket_WriteFromString(const char* source, std::uint16_t length, const std::uint32_t* ticket, bool variantA,
                            bool variantB, bool nullFlag, EN_TKAPI_RESULT_t* result)
{
    if (!source || !ticket || ticket_isQILVariable(*ticket)) {
        set_result(result, TKAPI_RESULT_INVALID);
        return false;
    }
    // Flags start with bit 1 alone, following nullFlag; the caller has no way to add bits here.
    std::uint8_t f = nullFlag ? TKAPI_FLAG_NULL : 0;
    // The request's Val is non-const; in write mode it is only the source.
    const EN_TKAPI_RESULT_t r = quality(access(*ticket, const_cast<char*>(source), &f, TKAPI_FMT_STRING,
                                               write_mode(variantA, variantB), length),
                                        f);
    set_result(result, r);
    return r == TKAPI_RESULT_OK;
}

bool ticket_do_action(std::uint32_t* address, std::uint32_t* value, std::uint32_t* operation, std::uint32_t* format)
{
    if (!address || !value || !operation || !format) return false;
    if (ticket_isQILVariable(*address)) {
        const bool ok = ticket_rwAsInternalMemory(address, value, operation, format);
        *operation = ok ? TKAPI_RESULT_OK : TKAPI_RESULT_INVALID;
        return ok;
    }
    const auto fmt = static_cast<std::uint8_t>(*format);
    const auto mode = static_cast<std::uint8_t>(*operation);
    if (*operation != TKAPI_MODE_READ) {
        // A read first: the variable's owner can ask for the write to be skipped.
        std::uint32_t scratch = 0;
        std::uint8_t scratch_flags = 0;
        if (access(*address, &scratch, &scratch_flags, fmt, TKAPI_MODE_READ, 0) != TKAPI_RESULT_OK) {
            *operation = TKAPI_RESULT_INVALID;
            return false;
        }
        // Bit 7 in the read's flags skips the write and still reports OK.
        if (scratch_flags & TKAPI_FLAG_SKIP_WRITE) {
            *operation = TKAPI_RESULT_OK;
            return true;
        }
    }
    std::uint8_t flags = 0;
    if (fmt == TKAPI_FMT_REAL && *operation != TKAPI_MODE_READ && is_null_float(*value)) {
        // 0x20FF0800 is in the reserved range and gets flag 0x04, so the write reports OK.
        // 0x20000010 gets 0x02, and quality() makes a successful write 150.
        const bool reserved = *address >= TICKET_RESERVED_FIRST && *address < TICKET_RESERVED_END;
        flags |= reserved ? TKAPI_FLAG_NULL_RESERVED : TKAPI_FLAG_NULL;
    }
    const EN_TKAPI_RESULT_t r = quality(access(*address, value, &flags, fmt, mode, 0), flags);
    *operation = r;
    return r == TKAPI_RESULT_OK;
}

bool ticket_rwAsInternalMemory(std::uint32_t* address, std::uint32_t* value, std::uint32_t* operation,
                               std::uint32_t* format)
{
    if (!address || !value || !operation || !format) return false;
    // 0x20000010 gives engine address 0x10.
    const std::uint32_t addr = *address % TICKET_FIRST;
    const std::uint32_t op = *operation;
    // Any other nonzero operation is answered with CASE_UNMANAGED (11).
    const bool write = op == 1 || op == 2 || op == 3 || op == 10 || op == 11;
    if (op != 0 && !write) {
        *operation = TKAPI_RESULT_CASE_UNMANAGED;
        return false;
    }
    const auto mode = static_cast<std::uint8_t>(op);
    const std::uint32_t v = *value;
    // Only the low part changes: *value 0x12345678 with a byte read of 0xAB becomes 0x123456AB. A
    // failed get still stores its initial 0 here.
    auto replace = [&](std::uint32_t low, std::uint32_t mask) { *value = (*value & ~mask) | (low & mask); };
    int ok = 0;
    switch (*format) {
    // Touches no memory: the value becomes 0 and the call succeeds.
    case TKAPI_FMT_NATIVE:
        *value = 0;
        *operation = TKAPI_RESULT_OK;
        return true;
    case TKAPI_FMT_BOOL:
        if (write) {
            ok = bacnet_mem_itfc_writeBoolVal(addr, static_cast<std::uint8_t>(v), mode);
        } else {
            bool b = false;
            ok = bacnet_mem_itfc_getBool(&b, addr, nullptr);
            replace(b ? 1 : 0, 0xFFu);
        }
        break;
    case TKAPI_FMT_UINT8:
    case TKAPI_FMT_INT8:
        if (write) {
            ok = bacnet_mem_itfc_writeUint8Val(addr, static_cast<std::uint8_t>(v), mode);
        } else {
            std::uint8_t b = 0;
            ok = bacnet_mem_itfc_getUint8(&b, addr, nullptr);
            replace(b, 0xFFu);
        }
        break;
    case TKAPI_FMT_UINT16:
    case TKAPI_FMT_INT16:
        if (write) {
            ok = bacnet_mem_itfc_writeUint16Val(addr, static_cast<std::uint16_t>(v), mode);
        } else {
            std::uint16_t w = 0;
            ok = bacnet_mem_itfc_getUint16(&w, addr, nullptr);
            replace(w, 0xFFFFu);
        }
        break;
    case TKAPI_FMT_UINT32:
    case TKAPI_FMT_INT32:
    case TKAPI_FMT_REAL:
        // REAL moves the float's bit pattern: same 4 bytes.
        if (write) {
            ok = bacnet_mem_itfc_writeUint32Val(addr, v, mode);
        } else {
            std::uint32_t d = 0;
            ok = bacnet_mem_itfc_getUint32(&d, addr, nullptr);
            *value = d;
        }
        break;
    default:
        *operation = TKAPI_RESULT_CASE_UNMANAGED;
        return false;
    }
    // The memory calls report success as nonzero. On failure operation is left holding the
    // requested operation.
    return ok != 0;
}
