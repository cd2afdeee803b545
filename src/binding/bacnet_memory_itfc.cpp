#include "binding/bacnet_memory_itfc.h"

#include <bit>
#include <cstring>

#include "binding/ticket_itfc.h"
#include "engine/memory.h"

namespace {

// Split of the direct range: 0x0FFFFFFF is RAM, 0x10000000 up to 0x1FFFFFFF is retain, and
// anything with one of the top three bits set (0x20000000 and above) is a ticket.
constexpr std::uint32_t kRetainFirst = 0x10000000u;

bool is_ticket(std::uint32_t address)
{
    return bacnet_mem_itfc_getMemType(address) == BACNET_MEM_TICKET;
}

// Callers may pass a null flags pointer when they do not want the flags.
void set_flags(std::uint8_t* flags, std::uint8_t value)
{
    if (flags) *flags = value;
}

// Reads through a ticket with the typed reader, or directly with 'direct'.
template <typename T, typename TicketRead, typename Direct>
int get_value(T* dest, std::uint32_t address, std::uint8_t* flags, TicketRead ticket_read, Direct direct)
{
    if (!dest) return 0;
    // The ticket reader's result code is thrown away; only its boolean return decides the 1 or 0.
    // Flags are still copied out when the read fails.
    if (is_ticket(address)) {
        std::uint8_t f = 0;
        EN_TKAPI_RESULT_t result = TKAPI_RESULT_OK;
        const bool ok = ticket_read(dest, &address, &f, &result);
        set_flags(flags, f);
        return ok ? 1 : 0;
    }
    *dest = direct(address);
    set_flags(flags, 0);
    return 1;
}

template <typename T, typename TicketWrite, typename Direct>
int write_value(std::uint32_t address, T value, std::uint8_t mode, TicketWrite ticket_write, Direct direct)
{
    if (is_ticket(address)) {
        EN_TKAPI_RESULT_t result = TKAPI_RESULT_OK;
        // The three mode bits become the ticket writer's A, B and NULL arguments, in that order.
        return ticket_write(value, &address, (mode & BACNET_MEM_WMODE_A) != 0, (mode & BACNET_MEM_WMODE_B) != 0,
                            (mode & BACNET_MEM_WMODE_NULL) != 0, &result)
                   ? 1
                   : 0;
    }
    // On the direct path the mode is ignored and the write always reports success.
    direct(address, value);
    return 1;
}

std::uint8_t rd8(std::uint32_t a) { return IO_ReadMem1Byte(a); }
std::uint16_t rd16(std::uint32_t a) { return IO_ReadMem2Bytes(a); }
std::uint32_t rd32(std::uint32_t a) { return IO_ReadMem4Bytes(a); }

}  // namespace

int bacnet_mem_itfc_getMemType(std::uint32_t address)
{
    if (address & 0xE0000000u) return BACNET_MEM_TICKET;
    return address < kRetainFirst ? BACNET_MEM_RAM : BACNET_MEM_RETAIN;
}

int bacnet_mem_itfc_getBool(bool* dest, std::uint32_t address, std::uint8_t* flags)
{
    // Any nonzero byte reads as true.
    return get_value(dest, address, flags, ticket_ReadToBool, [](std::uint32_t a) { return rd8(a) != 0; });
}

int bacnet_mem_itfc_getUint8(std::uint8_t* dest, std::uint32_t address, std::uint8_t* flags)
{
    return get_value(dest, address, flags, ticket_ReadToUint8, rd8);
}

int bacnet_mem_itfc_getInt8(std::int8_t* dest, std::uint32_t address, std::uint8_t* flags)
{
    return get_value(dest, address, flags, ticket_ReadToInt8,
                     [](std::uint32_t a) { return static_cast<std::int8_t>(rd8(a)); });
}

int bacnet_mem_itfc_getUint16(std::uint16_t* dest, std::uint32_t address, std::uint8_t* flags)
{
    return get_value(dest, address, flags, ticket_ReadToUint16, rd16);
}

int bacnet_mem_itfc_getInt16(std::int16_t* dest, std::uint32_t address, std::uint8_t* flags)
{
    return get_value(dest, address, flags, ticket_ReadToInt16,
                     [](std::uint32_t a) { return static_cast<std::int16_t>(rd16(a)); });
}

int bacnet_mem_itfc_getUint32(std::uint32_t* dest, std::uint32_t address, std::uint8_t* flags)
{
    return get_value(dest, address, flags, ticket_ReadToUint32, rd32);
}

int bacnet_mem_itfc_getInt32(std::int32_t* dest, std::uint32_t address, std::uint8_t* flags)
{
    return get_value(dest, address, flags, ticket_ReadToInt32,
                     [](std::uint32_t a) { return static_cast<std::int32_t>(rd32(a)); });
}

int bacnet_mem_itfc_getFloat(float* dest, std::uint32_t address, std::uint8_t* flags)
{
    // The stored 32 bits are reinterpreted as a float, not converted from an integer.
    return get_value(dest, address, flags, ticket_ReadToFloat,
                     [](std::uint32_t a) { return std::bit_cast<float>(rd32(a)); });
}

// dest must have room for maximum + 1 bytes, because both paths may write a terminator at
// dest[maximum]. Returns the string length, or -1 when a ticket read fails.
int bacnet_mem_itfc_getString(char* dest, std::uint32_t address, std::uint32_t maximum)
{
    if (!dest) return 0;
    if (is_ticket(address)) {
        // Tickets carry no strings in this build: the destination must not be
        // left holding whatever the caller had in it, and the count follows it.
        std::memset(dest, 0, static_cast<std::size_t>(maximum) + 1);
        // The ticket API takes a 16-bit length, so a maximum of 70000 is passed as 65535.
        const auto max16 = static_cast<std::uint16_t>(maximum > 0xFFFFu ? 0xFFFFu : maximum);
        std::uint8_t flags = 0;
        EN_TKAPI_RESULT_t result = TKAPI_RESULT_OK;
        if (!ticket_ReadToString(dest, max16, &address, &flags, &result)) return -1;
        dest[maximum] = '\0';
        return static_cast<int>(strnlen(dest, maximum));
    }
    // Copies until a zero byte or until maximum bytes are taken. With maximum 8 and eight nonzero
    // bytes, dest[8] gets the terminator and 8 is returned.
    std::uint32_t n = 0;
    for (; n < maximum; ++n) {
        const std::uint8_t c = IO_ReadMem1Byte(static_cast<std::uint64_t>(address) + n);
        if (c == 0) break;
        dest[n] = static_cast<char>(c);
    }
    dest[n] = '\0';
    // An empty direct string comes back as "A" with length 1; with maximum 0, dest stays "" and 0
    // is returned.
    if (n == 0) {
        // Object names and texts must not be empty.
        if (maximum == 0) return 0;
        dest[0] = 'A';
        dest[1] = '\0';
        return 1;
    }
    return static_cast<int>(n);
}

int bacnet_mem_itfc_writeBoolVal(std::uint32_t address, std::uint8_t value, std::uint8_t mode)
{
    // Any nonzero value is stored as exactly 1.
    return write_value(address, static_cast<bool>(value != 0), mode, ticket_WriteFromBool,
                       [](std::uint32_t a, bool v) { IO_WriteMem1Byte(a, v ? 1 : 0); });
}

int bacnet_mem_itfc_writeBool(std::uint32_t address, const bool* value, std::uint8_t mode)
{
    if (!value) return 0;
    return bacnet_mem_itfc_writeBoolVal(address, *value ? 1 : 0, mode);
}

int bacnet_mem_itfc_writeUint8Val(std::uint32_t address, std::uint8_t value, std::uint8_t mode)
{
    return write_value(address, value, mode, ticket_WriteFromUint8, IO_WriteMem1Byte);
}

int bacnet_mem_itfc_writeInt8Val(std::uint32_t address, std::int8_t value, std::uint8_t mode)
{
    return write_value(address, value, mode, ticket_WriteFromInt8,
                       [](std::uint32_t a, std::int8_t v) { IO_WriteMem1Byte(a, static_cast<std::uint8_t>(v)); });
}

int bacnet_mem_itfc_writeUint16Val(std::uint32_t address, std::uint16_t value, std::uint8_t mode)
{
    return write_value(address, value, mode, ticket_WriteFromUint16, IO_WriteMem2Bytes);
}

int bacnet_mem_itfc_writeInt16Val(std::uint32_t address, std::int16_t value, std::uint8_t mode)
{
    return write_value(address, value, mode, ticket_WriteFromInt16,
                       [](std::uint32_t a, std::int16_t v) { IO_WriteMem2Bytes(a, static_cast<std::uint16_t>(v)); });
}

int bacnet_mem_itfc_writeUint32Val(std::uint32_t address, std::uint32_t value, std::uint8_t mode)
{
    return write_value(address, value, mode, ticket_WriteFromUint32, IO_WriteMem4Bytes);
}

int bacnet_mem_itfc_writeInt32Val(std::uint32_t address, std::int32_t value, std::uint8_t mode)
{
    return write_value(address, value, mode, ticket_WriteFromInt32,
                       [](std::uint32_t a, std::int32_t v) { IO_WriteMem4Bytes(a, static_cast<std::uint32_t>(v)); });
}

int bacnet_mem_itfc_writeFloatVal(std::uint32_t address, float value, std::uint8_t mode)
{
    return write_value(address, value, mode, ticket_WriteFromFloat,
                       [](std::uint32_t a, float v) { IO_WriteMem4Bytes(a, std::bit_cast<std::uint32_t>(v)); });
}

int bacnet_mem_itfc_setString(std::uint32_t address, char* source, std::uint32_t maximum)
{
    if (!source) return 0;
    // Unlike the direct path, the ticket path returns the ticket API's result code, not a length.
    if (is_ticket(address)) {
        std::size_t len = strnlen(source, maximum);
        // Truncation writes a terminator into the caller's buffer. With maximum 5, "abcdef"
        // becomes "abcd" and length 4 is sent.
        if (len >= maximum && maximum > 0) {
            len = maximum - 1;
            source[len] = '\0';
        }
        EN_TKAPI_RESULT_t result = TKAPI_RESULT_OK;
        ticket_WriteFromString(source, static_cast<std::uint16_t>(len > 0xFFFFu ? 0xFFFFu : len), &address, false,
                               false, false, &result);
        return result;
    }
    // With maximum 4, "abc" writes a, b, c and a zero byte and returns 3.
    std::uint32_t n = 0;
    for (; n < maximum && source[n] != '\0'; ++n)
        IO_WriteMem1Byte(static_cast<std::uint64_t>(address) + n, static_cast<std::uint8_t>(source[n]));
    if (n == maximum) return static_cast<int>(maximum);   // cut: no room left for the terminator
    IO_WriteMem1Byte(static_cast<std::uint64_t>(address) + n, 0);
    return static_cast<int>(n);
}
