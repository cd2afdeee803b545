#pragma once

// File objects (type 10) and the data behind the Atomic-Read-File /
// Atomic-Write-File services (their handlers are in services/atomic_file). The
// set of files is fixed and depends on the operating mode: the service mode (1) has the three download files, whose data live in working
// RAM from its base; modes 0, 4 and 99 only the read-only event log.
// Progress and completion of a download are posted to the mailbox.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacstr.h"
#include "codec/timestamp.h"
#include "codec/bacreq.h"

inline constexpr std::uint32_t BACFILE_MEM_MAX_SIZE = 0x500000;        // answered as the maximum size
inline constexpr std::uint32_t BACFILE_MEM_AREA_BYTES = 2048000;       // working RAM that holds the data
inline constexpr std::uint8_t BACFILE_MSG_PROGRESS = 7;
inline constexpr std::uint8_t BACFILE_MSG_COMPLETE = 8;
inline constexpr std::uint32_t BACFILE_PROGRESS_EVERY = 10;

struct _bac_file;
using BAC_FILE = _bac_file;

struct _bac_file {
    char filename[40];
    char description[40];
    char FileType[40];
    std::uint32_t (*fsize)(BAC_FILE* file);
    std::uint32_t (*fmax_size)(BAC_FILE* file);
    std::uint8_t is_readonly;
    BACNET_DATE_TIME timestamp;
    std::uint8_t is_archive;
    std::uint8_t access_method;
    unsigned long instance;
    std::uint64_t (*fbase_saddr)(BAC_FILE* file);   // offset of the storage in its area
    std::uint64_t ptr;                               // current position (offset)
    unsigned long ssize;
    unsigned long packet_num;
    // 0 / bytes on success, -1 on failure.
    int (*fseek)(BAC_FILE* file, std::uint32_t offset);
    int (*fread)(BAC_FILE* file, std::uint8_t* buffer, std::uint32_t count);
    int (*fwrite)(BAC_FILE* file, const std::uint8_t* buffer, std::uint32_t count);
};

// The file table of a mode (ends with an empty entry, filename[0] == 0).
[[nodiscard]] BAC_FILE* bacfile_List(std::uint8_t mode);

// Object-type table row (the table of the current operating mode).
void bacfile_Init();
unsigned bacfile_count();
std::uint32_t bacfile_index_to_instance(unsigned index);   // 0x400000 past the end
[[nodiscard]] bool bacfile_valid_instance(std::uint32_t instance);
[[nodiscard]] bool bacfile_object_name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
[[nodiscard]] int bacfile_read_property(BACNET_READ_PROPERTY_DATA* data);
[[nodiscard]] bool bacfile_write_property(BACNET_WRITE_PROPERTY_DATA* data);
void BACfile_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                            const int** proprietary);

[[nodiscard]] BAC_FILE* bacfile_getFileStruct(std::uint32_t instance);
std::uint8_t bacfile_get_fileType(std::uint32_t instance);
// 0 on success, -1 when the offset is at or past the maximum size.
[[nodiscard]] int bacfile_fseek(BAC_FILE* file, std::uint32_t offset);
[[nodiscard]] int bacfile_fread(BAC_FILE* file, std::uint8_t* buffer, std::uint32_t count);
[[nodiscard]] int bacfile_fwrite(BAC_FILE* file, const std::uint8_t* buffer, std::uint32_t count);
void bacfile_update_time(BAC_FILE* file);
[[nodiscard]] bool bacfile_Description_Set(std::uint32_t instance, const char* text);
// Size of a memory file (file-size write); false when refused.
[[nodiscard]] bool bacfile_Size_Set(std::uint32_t instance, std::uint32_t size);

// Reads into data->fileData from data->fileStartPosition; false when the seek
// fails. data->endOfFile is set.
[[nodiscard]] bool bacfile_read_data(BACNET_ATOMIC_FILE_DATA* data);
// Bytes written (0 none), -1 when the file refuses writes or the seek fails.
[[nodiscard]] int bacfile_write_stream_data(BACNET_ATOMIC_FILE_DATA* data);

// Event-log file: no data, no writes.
std::uint32_t bacfile_evtlog_fsize(BAC_FILE* file);
std::uint32_t bacfile_evtlog_maxfsize(BAC_FILE* file);
[[nodiscard]] int bacfile_evtlog_fread(BAC_FILE* file, std::uint8_t* buffer, std::uint32_t count);
[[nodiscard]] int bacfile_evtlog_fwrite(BAC_FILE* file, const std::uint8_t* buffer, std::uint32_t count);
