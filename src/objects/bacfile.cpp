/*
 * Serves BACnet File objects as BAC_FILE records whose function pointers say where each file's
 * bytes live: external working RAM for the three downloads, the backup module for configuration
 * files, the SC file module for certificates, or the evtlog callbacks. Records sit in fixed arrays
 * inside one module state, each list ended by an entry with an empty filename. for_each_file walks
 * the mode's list, then the backup files, then the present SC files, and every lookup, count and
 * index goes through that walk. Atomic file reads and writes seek with bacfile_fseek and then call
 * the record's own read or write, which advances ptr; a finished or progressing download posts a
 * message to the application task.
 */
#include "objects/bacfile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "codec/bacapp.h"
#include "codec/bac_writer.h"
#include "engine/memory.h"
#include "objects/backup.h"
#include "objects/device_state.h"
#include "objects/iov_common.h"
#include "objects/sc_files.h"
#include "objects/tobj_common.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"
#include "platform/mailbox.h"
#include "platform/module_state.h"
#include "platform/limits.h"

namespace {

constexpr BACNET_PROPERTY_ID kPropArchive = static_cast<BACNET_PROPERTY_ID>(13);
// Returned by bacfile_index_to_instance when the index is past the last listed file.
constexpr std::uint32_t kNoInstance = 0x400000;
constexpr std::size_t kDescriptionMax = 32;

// The -1 at the end terminates the list for whoever walks it.
const int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_FILE_TYPE,
                         PROP_FILE_SIZE, PROP_MODIFICATION_DATE, kPropArchive, PROP_READ_ONLY,
                         PROP_FILE_ACCESS_METHOD, PROP_PROPERTY_LIST, -1};
const int kOptional[] = {PROP_DESCRIPTION, -1};
const int kProprietary[] = {-1};
// property-list leaves out the four every object has.
constexpr std::array<int, 8> kListed = {PROP_FILE_TYPE, PROP_FILE_SIZE, PROP_MODIFICATION_DATE, kPropArchive,
                                        PROP_READ_ONLY, PROP_FILE_ACCESS_METHOD, PROP_DESCRIPTION};
// Number of kListed entries that property-list encodes.
constexpr unsigned kListedCount = 7;

// --- Memory files: working RAM from its base, shared by the three downloads --------------------

std::uint32_t mem_fsize(BAC_FILE* f) { return static_cast<std::uint32_t>(f->ssize); }
std::uint32_t mem_maxsize(BAC_FILE*) { return BACFILE_MEM_MAX_SIZE; }
std::uint64_t mem_base(BAC_FILE*) { return 0; }

// Byte-by-byte copy from external RAM, clamped to the file size; ptr is used as a RAM address
// directly because mem_base is 0. Example: size 100, ptr 90, count 20 gives n = 10 and ptr 100,
// and the next call returns 0.
int mem_fread(BAC_FILE* f, std::uint8_t* buffer, std::uint32_t count)
{
    const std::uint64_t size = f->fsize(f);
    if (f->ptr >= size)
        return 0;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size - f->ptr));
    for (std::uint32_t i = 0; i < n; ++i)
        buffer[i] = IO_extRamRead(f->ptr + i);
    f->ptr += n;
    return static_cast<int>(n);
}

// Writes never grow a file: the limit is the size already set (further capped by the RAM area), so
// the size must be written before the data. A write with ptr at or past that limit returns 0.
int mem_fwrite(BAC_FILE* f, const std::uint8_t* buffer, std::uint32_t count)
{
    const std::uint64_t size = std::min<std::uint64_t>(f->fsize(f), BACFILE_MEM_AREA_BYTES);
    if (f->ptr >= size)
        return 0;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size - f->ptr));
    for (std::uint32_t i = 0; i < n; ++i)
        IO_extRamWrite(f->ptr + i, buffer[i]);
    f->ptr += n;
    return static_cast<int>(n);
}

std::uint64_t evtlog_base(BAC_FILE*) { return 0; }

// Modification date of every record until bacfile_update_time stamps a write.
constexpr BACNET_DATE_TIME kStartStamp{{2000, 1, 1, 1}, {0, 0, 0, 0}};

// What tells one kind of file from another: where its bytes come from.
struct FileKind {
    std::uint32_t (*fsize)(BAC_FILE*);
    std::uint32_t (*fmax_size)(BAC_FILE*);
    std::uint64_t (*fbase_saddr)(BAC_FILE*);
    int (*fread)(BAC_FILE*, std::uint8_t*, std::uint32_t);
    int (*fwrite)(BAC_FILE*, const std::uint8_t*, std::uint32_t);
    const char* type;
    bool read_only;
};

// One stream-access file record; every list is made of these.
BAC_FILE file_record(unsigned long instance, const char* name, const char* description, const FileKind& kind)
{
    BAC_FILE f{};
    std::strncpy(f.filename, name, sizeof f.filename - 1);
    std::strncpy(f.description, description, sizeof f.description - 1);
    std::strncpy(f.FileType, kind.type, sizeof f.FileType - 1);
    f.fsize = kind.fsize;
    f.fmax_size = kind.fmax_size;
    f.is_readonly = kind.read_only ? 1 : 0;
    f.timestamp = kStartStamp;
    f.access_method = FILE_STREAM_ACCESS;
    f.instance = instance;
    f.fbase_saddr = kind.fbase_saddr;
    f.fseek = bacfile_fseek;
    f.fread = kind.fread;
    f.fwrite = kind.fwrite;
    return f;
}

constexpr FileKind kMemoryFile{mem_fsize, mem_maxsize, mem_base, mem_fread, mem_fwrite, "OCTET STREAM", false};

BAC_FILE memory_file(const char* name, const char* description, unsigned long instance)
{
    return file_record(instance, name, description, kMemoryFile);
}

// Read-only file at instance 4; its callbacks report size 0, read nothing and refuse writes.
BAC_FILE evtlog_file()
{
    constexpr FileKind kEvtlog{bacfile_evtlog_fsize, bacfile_evtlog_maxfsize, evtlog_base,
                               bacfile_evtlog_fread, bacfile_evtlog_fwrite, "OCTET STREAM", true};
    return file_record(4, "evtlog", "evtlog.bin", kEvtlog);
}

// The list depends on the current operating mode, so lookups can give different answers after a
// mode change.
BAC_FILE* current_list() { return bacfile_List(Objects_OpMode_Get()); }

// Terminator entries are zero-initialised BAC_FILE{} values, whose filename is empty.
bool is_end(const BAC_FILE& f) { return f.filename[0] == '\0'; }

// --- Configuration files of backup and restore (with the building-controller switch) ----------

unsigned backup_index(const BAC_FILE* f) { return static_cast<unsigned>(f->instance - BACKUP_FILE_FIRST_INSTANCE); }
std::uint32_t backup_fsize(BAC_FILE* f) { return Backup_File_Size(backup_index(f)); }
std::uint32_t backup_maxsize(BAC_FILE*) { return BACKUP_FILE_MAX_SIZE; }

// ptr is passed as the offset inside the backup file (base is 0) and moved on by the count read.
int backup_fread(BAC_FILE* f, std::uint8_t* buffer, std::uint32_t count)
{
    const std::uint32_t n = Backup_File_Read(backup_index(f), static_cast<std::uint32_t>(f->ptr), buffer, count);
    f->ptr += n;
    return static_cast<int>(n);
}

// A negative result leaves ptr unchanged and reaches bacfile_write_stream_data, which answers -1.
int backup_fwrite(BAC_FILE* f, const std::uint8_t* buffer, std::uint32_t count)
{
    const int n = Backup_File_Write(backup_index(f), static_cast<std::uint32_t>(f->ptr), buffer, count);
    if (n > 0)
        f->ptr += static_cast<std::uint32_t>(n);
    return n;
}

// The last entry stays zeroed as the terminator; the backup name serves as both filename and
// description.
std::array<BAC_FILE, BACKUP_FILE_COUNT + 1> make_backup_files()
{
    std::array<BAC_FILE, BACKUP_FILE_COUNT + 1> files{};
    constexpr FileKind kBackup{backup_fsize, backup_maxsize, mem_base, backup_fread, backup_fwrite, "OCTET STREAM",
                               false};
    for (unsigned i = 0; i < BACKUP_FILE_COUNT; ++i)
        files[i] = file_record(BACKUP_FILE_FIRST_INSTANCE + i, Backup_File_Name(i), Backup_File_Name(i), kBackup);
    return files;
}

// Recognised by the size callback, so only records built from kBackup match.
bool is_backup_file(const BAC_FILE* f) { return f->fsize == backup_fsize; }

// --- The SC port's certificates and CSR (read-only; present with the SC Network Port) --------

constexpr std::uint32_t kScFileMaxSize = 0x10000;

// The SC module is addressed by the object instance itself.
std::uint32_t sc_fsize(BAC_FILE* f) { return SC_File_Size(static_cast<std::uint32_t>(f->instance)); }
std::uint32_t sc_maxsize(BAC_FILE*) { return kScFileMaxSize; }

int sc_fread(BAC_FILE* f, std::uint8_t* buffer, std::uint32_t count)
{
    const std::uint32_t n = SC_File_Read(static_cast<std::uint32_t>(f->instance), static_cast<std::uint32_t>(f->ptr),
                                         buffer, count);
    f->ptr += n;
    return static_cast<int>(n);
}

// Never accepts data; the records are also marked read-only, so bacfile_write_stream_data refuses
// before getting here.
int sc_fwrite(BAC_FILE*, const std::uint8_t*, std::uint32_t) { return -1; }

// Description is the name plus ".pem", cut by snprintf to the description field's size.
std::array<BAC_FILE, SC_FILE_MAX + 1> make_sc_files()
{
    std::array<BAC_FILE, SC_FILE_MAX + 1> files{};
    constexpr FileKind kScFile{sc_fsize, sc_maxsize, mem_base, sc_fread, sc_fwrite, "PEM", true};
    for (unsigned i = 0; i < SC_FILE_MAX; ++i) {
        const std::uint32_t instance = SC_FILE_OPERATIONAL_INSTANCE + i;
        const char* name = SC_File_Name(instance);
        char description[sizeof BAC_FILE{}.description];
        std::snprintf(description, sizeof description, "%s.pem", name);
        files[i] = file_record(instance, name, description, kScFile);
    }
    return files;
}
// Every file record; each list ends with an empty entry.
struct BacfileState {
    // Instances 1 to 3 are memory files; every entry after them is zeroed, so the first of those
    // ends the list.
    std::array<BAC_FILE, LIMIT_SERVICE_FILES> service_files = {
        memory_file("firmware", "firmware.bwl", 1), memory_file("KVAD_TAVREKLib_app", "KVAD_TAVREKLib_app.bfx", 2),
        memory_file("BACnet_QIL_app", "BACnet_QIL_app.qpx", 3), BAC_FILE{}};
    std::array<BAC_FILE, LIMIT_RUN_FILES> run_files = {evtlog_file(), BAC_FILE{}};
    std::array<BAC_FILE, 1> no_files{};
    std::array<BAC_FILE, BACKUP_FILE_COUNT + 1> backup_files = make_backup_files();
    std::array<BAC_FILE, SC_FILE_MAX + 1> sc_files = make_sc_files();
};
BacfileState files;
// Assigning a fresh state rebuilds every record, dropping set sizes, file positions, written
// descriptions and timestamps.
void bacfile_reset() { files = BacfileState{}; }
KLX_MODULE_STATE(files, "objects/bacfile", bacfile_reset);

// The mode's files, the configuration files when backup is offered, then the SC port's.
template <typename Visit>
bool for_each_file(Visit visit)
{
    for (BAC_FILE* f = current_list(); !is_end(*f); ++f)
        if (visit(f))
            return true;
    // Backup files take part only while Backup_Enabled; SC files are filtered record by record
    // through SC_File_Present.
    if (Backup_Enabled())
        for (BAC_FILE* f = files.backup_files.data(); !is_end(*f); ++f)
            if (visit(f))
                return true;
    for (BAC_FILE* f = files.sc_files.data(); !is_end(*f); ++f)
        if (SC_File_Present(static_cast<std::uint32_t>(f->instance)) && visit(f))
            return true;
    return false;
}

int read_error(BACNET_READ_PROPERTY_DATA* data, BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e)
{
    return TOBJ_Read_Error(data, c, e);
}

// Copies up to kDescriptionMax bytes of the description, not the object name, into the zeroed
// message as the file name; the data block is the base of external memory.
void post(std::uint8_t request, std::uint32_t instance, const BAC_FILE* f, std::uint32_t offset, std::uint32_t size)
{
    ST_BAC_EXCHG_t msg{};
    msg.u8_Request = request;
    msg.u8_FileType = bacfile_get_fileType(instance);
    msg.pDataBlock = IO_extMemBaseAddress();
    msg.u32_Offset = offset;
    msg.u32_Size = size;
    std::memcpy(msg.asz_FileName, f->description, strnlen(f->description, kDescriptionMax));
    bactask_msg_push(BAC_MSG_FROM_FILE, &msg);
}

} // namespace

// Mode 1 gives the service files and modes 0, 4 and 99 the run files; any other mode gets a list
// holding only a terminator.
BAC_FILE* bacfile_List(std::uint8_t mode)
{
    switch (mode) {
    case 1: return files.service_files.data();
    case 0:
    case 4:
    case 99: return files.run_files.data();
    default: return files.no_files.data();
    }
}

// Rewinds only the current mode's records; backup and SC records keep their positions.
void bacfile_Init()
{
    for (BAC_FILE* f = current_list(); !is_end(*f); ++f)
        f->ptr = f->fbase_saddr(f);
}

// Depends on the mode, Backup_Enabled and which SC files are present, like every walk.
unsigned bacfile_count()
{
    unsigned n = 0;
    (void)for_each_file([&](BAC_FILE*) { ++n; return false; });
    return n;
}

// Zero-based index in walk order. Example: mode 1, backup off and no SC file present give index 0
// → 1, 2 → 3 and 3 → kNoInstance.
std::uint32_t bacfile_index_to_instance(unsigned index)
{
    std::uint32_t instance = kNoInstance;
    unsigned i = 0;
    (void)for_each_file([&](BAC_FILE* f) {
        if (i++ != index)
            return false;
        instance = static_cast<std::uint32_t>(f->instance);
        return true;
    });
    return instance;
}

// Null when no listed file has the instance; the pointer refers into the module state.
BAC_FILE* bacfile_getFileStruct(std::uint32_t instance)
{
    BAC_FILE* found = nullptr;
    (void)for_each_file([&](BAC_FILE* f) {
        if (f->instance != instance)
            return false;
        found = f;
        return true;
    });
    return found;
}

bool bacfile_valid_instance(std::uint32_t instance) { return bacfile_getFileStruct(instance) != nullptr; }

// False for an unknown instance or a null name; otherwise the result of the string init.
bool bacfile_object_name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    const BAC_FILE* f = bacfile_getFileStruct(instance);
    return f && name && characterstring_init_ansi(name, f->filename);
}

// Instances 1 to 3 (the service memory files) keep their number as file type; every other instance
// gives 0.
std::uint8_t bacfile_get_fileType(std::uint32_t instance) { return instance >= 1 && instance <= 3 ? instance : 0; }

// The instance is ignored: all files share the same lists.
void BACfile_Property_Lists(std::uint32_t /*instance*/, const int** required, const int** optional,
                            const int** proprietary)
{
    if (required)
        *required = kRequired;
    if (optional)
        *optional = kOptional;
    if (proprietary)
        *proprietary = kProprietary;
}

// The bound is the maximum size, not the current size, so a seek past the data but below the
// maximum succeeds. The evtlog maximum is 0, so every seek on it fails.
int bacfile_fseek(BAC_FILE* file, std::uint32_t offset)
{
    if (!file || offset >= file->fmax_size(file))
        return -1;
    file->ptr = file->fbase_saddr(file) + offset;
    return 0;
}

// -1 for a null file or buffer, otherwise whatever the record's own read returns.
int bacfile_fread(BAC_FILE* file, std::uint8_t* buffer, std::uint32_t count)
{
    return file && buffer ? file->fread(file, buffer, count) : -1;
}

int bacfile_fwrite(BAC_FILE* file, const std::uint8_t* buffer, std::uint32_t count)
{
    return file && buffer ? file->fwrite(file, buffer, count) : -1;
}

// Converts tm-style fields (year counted from 1900, month from 0); the weekday is a fixed value,
// not computed, and hundredths are 0. With no clock the timestamp stays unchanged.
void bacfile_update_time(BAC_FILE* file)
{
    const tm_s* now = bsp_getClock();
    if (!file || !now)
        return;
    file->timestamp.date = {static_cast<std::uint16_t>(now->tm_year + 1900), static_cast<std::uint8_t>(now->tm_mon + 1),
                            static_cast<std::uint8_t>(now->tm_mday), 7};
    file->timestamp.time = {static_cast<std::uint8_t>(now->tm_hour), static_cast<std::uint8_t>(now->tm_min),
                            static_cast<std::uint8_t>(now->tm_sec), 0};
}

bool bacfile_Description_Set(std::uint32_t instance, const char* text)
{
    BAC_FILE* f = bacfile_getFileStruct(instance);
    if (!f || !text)
        return false;
    std::memset(f->description, 0, sizeof f->description);
    // The field is cleared first, and text longer than kDescriptionMax is cut.
    std::memcpy(f->description, text, strnlen(text, kDescriptionMax));
    return true;
}

bool bacfile_Size_Set(std::uint32_t instance, std::uint32_t size)
{
    BAC_FILE* f = bacfile_getFileStruct(instance);
    // Only the memory files have a settable size, bounded by the RAM that holds their data.
    if (!f || f->fsize != mem_fsize || size > BACFILE_MEM_AREA_BYTES)
        return false;
    // mem_fsize reports this value, and mem_fwrite uses it as its bound.
    f->ssize = size;
    return true;
}

std::uint32_t bacfile_evtlog_fsize(BAC_FILE*) { return 0; }
std::uint32_t bacfile_evtlog_maxfsize(BAC_FILE*) { return 0; }
int bacfile_evtlog_fread(BAC_FILE*, std::uint8_t*, std::uint32_t) { return 0; }
int bacfile_evtlog_fwrite(BAC_FILE*, const std::uint8_t*, std::uint32_t) { return -1; }

bool bacfile_read_data(BACNET_ATOMIC_FILE_DATA* data)
{
    BAC_FILE* f = data ? bacfile_getFileStruct(data->object_instance) : nullptr;
    if (!f)
        return false;
    // End-of-file and empty data are set before the checks, so every failing path leaves them that
    // way.
    data->endOfFile = true;
    (void)octetstring_init(&data->fileData, nullptr, 0);   // an empty string always fits
    if (data->fileStartPosition < 0)
        return false;
    // A read at the end of the file (an empty file's start 0 included) is the
    // ordinary last request of a client's download: empty data, end-of-file.
    if (static_cast<std::uint64_t>(data->fileStartPosition) == f->fsize(f))
        return true;
    if (bacfile_fseek(f, static_cast<std::uint32_t>(data->fileStartPosition)) != 0)
        return false;
    // Example: size 1000, start 900, request 200 reads 100 bytes, and 100 < 200 sets end-of-file.
    // A start past the data but below the maximum reads 0 bytes and also sets end-of-file.
    const std::uint32_t count = std::min<std::uint32_t>(data->requestedOctetCount,
                                                        static_cast<std::uint32_t>(MAX_OCTET_STRING_BYTES));
    const int n = bacfile_fread(f, data->fileData.value, count);
    const std::uint32_t got = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    data->fileData.length = got;
    data->endOfFile = got < data->requestedOctetCount;
    return true;
}

// Returns -1 for an unknown or read-only file or a failed write, 0 for a bad offset or nothing
// written, otherwise the bytes written.
int bacfile_write_stream_data(BACNET_ATOMIC_FILE_DATA* data)
{
    BAC_FILE* f = data ? bacfile_getFileStruct(data->object_instance) : nullptr;
    if (!f || f->is_readonly)
        return -1;
    // The timestamp changes before the seek, so it moves even when nothing is written afterwards.
    bacfile_update_time(f);
    std::int64_t offset = data->fileStartPosition;
    // Start -1 means append at the current size.
    if (offset == -1)
        offset = f->fsize(f);
    if (offset < 0 || bacfile_fseek(f, static_cast<std::uint32_t>(offset)) != 0)
        return 0;
    const int n = bacfile_fwrite(f, data->fileData.value, static_cast<std::uint32_t>(octetstring_length(&data->fileData)));
    if (n < 0)
        return -1;
    // A write at offset 0 starts a new download count; any later write, even one of 0 bytes,
    // counts one more packet.
    f->packet_num = offset == 0 ? 0 : f->packet_num + 1;
    if (n == 0)
        return 0;
    const auto end = static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(n);
    const auto instance = static_cast<std::uint32_t>(f->instance);
    if (is_backup_file(f))
        return n;   // a restore is not a download for the application process
    // Complete once the written end reaches the file size (sent with offset 0 and the end as
    // size); otherwise a progress message every BACFILE_PROGRESS_EVERY packets, the first packet
    // at offset 0 included.
    if (end >= f->fsize(f))
        post(BACFILE_MSG_COMPLETE, instance, f, 0, end);
    else if (f->packet_num % BACFILE_PROGRESS_EVERY == 0)
        post(BACFILE_MSG_PROGRESS, instance, f, static_cast<std::uint32_t>(offset), f->fsize(f));
    return n;
}

// --- Properties -------------------------------------------------------------------------------

int bacfile_read_property(BACNET_READ_PROPERTY_DATA* data)
{
    // 0, with no error encoded, when there is no buffer to write into.
    if (!data || !data->application_data || data->application_data_len <= 0)
        return 0;
    BAC_FILE* f = bacfile_getFileStruct(data->object_instance);
    if (!f)
        return read_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    const int property = static_cast<int>(data->object_property);
    // Property-list is the only array, so only it may carry an array index.
    if (data->array_index != BACNET_ARRAY_ALL && property != PROP_PROPERTY_LIST)
        return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    // Encoded into a local buffer; IOV_Read_Property_Reply takes the length that was built.
    std::array<std::uint8_t, MAX_APDU + 64> buffer{};
    std::uint8_t* apdu = buffer.data();
    int len = 0;
    switch (property) {
    case PROP_OBJECT_IDENTIFIER: len = encode_application_object_id(apdu, OBJECT_FILE, data->object_instance); break;
    case PROP_OBJECT_NAME: len = TOBJ_Encode_Text(apdu, f->filename); break;
    case PROP_OBJECT_TYPE: len = encode_application_enumerated(apdu, OBJECT_FILE); break;
    case PROP_DESCRIPTION: len = TOBJ_Encode_Text(apdu, f->description); break;
    case PROP_FILE_TYPE: len = TOBJ_Encode_Text(apdu, f->FileType); break;
    case PROP_FILE_SIZE: len = encode_application_unsigned(apdu, f->fsize(f)); break;
    // Date and time are encoded back to back as two application values.
    case PROP_MODIFICATION_DATE:
        len = encode_application_date(apdu, &f->timestamp.date);
        len += encode_application_time(apdu + len, &f->timestamp.time);
        break;
    case kPropArchive: len = encode_application_boolean(apdu, true); break;
    case PROP_READ_ONLY: len = encode_application_boolean(apdu, f->is_readonly != 0); break;
    case PROP_FILE_ACCESS_METHOD: len = encode_application_enumerated(apdu, f->access_method); break;
    case PROP_PROPERTY_LIST: {
        bac_writer w = IOV_Reply_Writer(data, apdu);
        // The helper encodes either the element count or one or all elements, depending on the
        // request's array index.
        len = bacnet_array_encode(data, w, kListedCount, kListedCount, [](bac_writer& out, unsigned i) {
            return encode_application_enumerated(out, static_cast<std::uint32_t>(kListed[i]));
        });
        break;
    }
    default: return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    return IOV_Read_Property_Reply(data, apdu, len);
}

bool bacfile_write_property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (!data)
        return false;
    if (!bacfile_getFileStruct(data->object_instance))
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    if (data->array_index != BACNET_ARRAY_ALL)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    BACNET_APPLICATION_DATA_VALUE value{};
    // Each value is decoded once, here, before the property is looked at; an empty, oversized or
    // undecodable value counts as out of range.
    if (data->application_data_len <= 0 || data->application_data_len > WRITE_PROPERTY_VALUE_BYTES ||
        bacapp_decode_application_data(data->application_data,
                                       static_cast<std::uint32_t>(data->application_data_len), &value) <= 0)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    const std::uint32_t instance = data->object_instance;
    switch (static_cast<int>(data->object_property)) {
    case PROP_OBJECT_IDENTIFIER:
    case PROP_OBJECT_NAME:
    case PROP_OBJECT_TYPE:
    case PROP_FILE_TYPE:
    case PROP_MODIFICATION_DATE:
    case PROP_READ_ONLY:
    case PROP_FILE_ACCESS_METHOD:
    case PROP_PROPERTY_LIST: return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    case PROP_DESCRIPTION: {
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_CHARACTER_STRING))
            return false;
        // The zeroed buffer one byte longer than the cap keeps the cut text terminated.
        char text[kDescriptionMax + 1] = {};
        const std::size_t n = std::min(characterstring_length(&value.type.Character_String), kDescriptionMax);
        std::memcpy(text, characterstring_value(&value.type.Character_String), n);
        return bacfile_Description_Set(instance, text);
    }
    case PROP_FILE_SIZE:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return false;
        // Refused for anything but memory files and for sizes beyond the RAM area.
        if (!bacfile_Size_Set(instance, value.type.Unsigned_Int))
            return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        return true;
    // Accepted when tagged boolean, but the value is not kept; reads keep answering true.
    case kPropArchive: return IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_BOOLEAN);
    default: return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}
