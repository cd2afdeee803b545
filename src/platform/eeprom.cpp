#include "platform/eeprom.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Builds the new image in a temp file beside the old one and renames it over,
// so a crash mid-write leaves either the old or the new image, never half.
// `fill` writes the contents; false means the image could not be written.
std::mutex g_image_mutex;  // one temp file name: one rewrite at a time

template <typename Fill>
bool replace_image(Fill&& fill)
{
    std::lock_guard lock(g_image_mutex);
    const std::string tmp = std::string(BSP_EEPROM_FILE) + ".tmp";
    File f(std::fopen(tmp.c_str(), "wb"));
    if (!f)
        return false;
    bool ok = fill(f.get());
    ok = std::fflush(f.get()) == 0 && ok;
    ok = fsync(fileno(f.get())) == 0 && ok;
    ok = std::fclose(f.release()) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), BSP_EEPROM_FILE) != 0)
        ok = false;
    if (!ok)
        std::remove(tmp.c_str());
    return ok;
}

}  // namespace

int BSP_EEPROM_Create(uint8_t* buffer, uint32_t length)
{
    if (buffer != nullptr)
        std::memset(buffer, 0, length);
    const bool ok = replace_image([length](std::FILE* f) {
        return ftruncate(fileno(f), static_cast<off_t>(length)) == 0;
    });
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
    BSP_EEPROM_Create(buffer, length);
    return 1;
}

int BSP_EEPROM_Write(uint32_t offset, const uint8_t* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return 0;
    const bool ok = replace_image([&](std::FILE* f) {
        // Seeking past the end leaves a zero-filled gap before the record.
        if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0)
            return false;
        return std::fwrite(buffer, 1, length, f) == length;
    });
    return ok ? 1 : 0;
}
