#include "platform/eeprom.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <unistd.h>

#include "platform/file_atomic.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Record {
    uint32_t offset;
    const uint8_t* data;
    uint32_t length;
};

}  // namespace

int BSP_EEPROM_Create(uint8_t* buffer, uint32_t length)
{
    if (buffer != nullptr)
        std::memset(buffer, 0, length);
    Record zeros{0, nullptr, length};
    const bool ok = file_atomic_write(
        BSP_EEPROM_FILE,
        [](int fd, void* ctx) {
            return ftruncate(fd, static_cast<off_t>(static_cast<Record*>(ctx)->length)) == 0;
        },
        &zeros);
    return ok ? 1 : 0;
}

int BSP_EEPROM_Read(uint32_t offset, uint8_t* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return 0;
    if (length == 0)
        return 1;  // nothing asked: leave the image alone
    std::size_t got = 0;
    {
        File f(std::fopen(BSP_EEPROM_FILE, "rb"));
        if (f && std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) == 0)
            got = std::fread(buffer, 1, length, f.get());
    }
    if (got > 0) {
        if (got == length)
            return 1;
        std::memset(buffer + got, 0, length - got);
        return 0;
    }
    // No image, or nothing at that offset: start over with a zero record.
    (void)BSP_EEPROM_Create(buffer, length);   // the zero record is in the buffer whether or not the file was made
    return 1;
}

namespace {

// The image already is what a write would make of it: the record at `offset`
// holds these bytes and nothing follows it.
bool image_holds(uint32_t offset, const uint8_t* buffer, uint32_t length)
{
    File f(std::fopen(BSP_EEPROM_FILE, "rb"));
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0 || std::ftell(f.get()) != static_cast<long>(offset) + length ||
        std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> stored(length);
    return std::fread(stored.data(), 1, length, f.get()) == length &&
           std::memcmp(stored.data(), buffer, length) == 0;
}

}  // namespace

int BSP_EEPROM_Write(uint32_t offset, const uint8_t* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return 0;
    // Rewriting the same record would only wear the flash (every start saves it).
    if (image_holds(offset, buffer, length))
        return 1;
    Record record{offset, buffer, length};
    // Writing past the end leaves a zero-filled gap before the record.
    const bool ok = file_atomic_write(
        BSP_EEPROM_FILE,
        [](int fd, void* ctx) {
            const auto* r = static_cast<const Record*>(ctx);
            return file_atomic_pwrite(fd, r->data, r->length, r->offset);
        },
        &record);
    return ok ? 1 : 0;
}
