// The checks a restore makes of each configuration file before it accepts it.
//
// Input: one byte choosing the file (configuration, parameter record, program,
// retained memory, equipment, trend logs), then the file's bytes. The check
// must answer without reading past them; an accepted retained image or trend
// package is also unpacked the way the staging does.

#include <cstddef>
#include <cstdint>
#include <span>

#include "objects/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto file = static_cast<BackupFile>(data[0] % BACKUP_FILE_COUNT);
    (void)Backup_Check_File(file, std::span<const std::uint8_t>(data + 1, size - 1));
    return 0;
}
