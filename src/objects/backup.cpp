/*
 * Runs one backup-or-restore session at a time in the file-local state g. A backup freezes a byte
 * snapshot of six controller files at its start and serves reads from it, while a restore collects
 * written bytes per file in the same buffers. Restore_End checks every buffer, writes only those
 * that differ from the current snapshot as "<name>.restore" beside the live file and marks the
 * restore pending. Backup_Restore_Commit later renames them over the live files and acts on
 * deletion markers. Retained memory and trend logs travel in packed formats with a tag,
 * little-endian lengths and a CRC-32, built by the snapshot functions and checked by the unpack
 * functions; an idle session ends lazily through expire().
 */
#include "objects/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "engine/retain_file.h"
#include "objects/trend_log.h"
#include "objects/trend_store.h"
#include "platform/bsp_time.h"
#include "platform/eeprom.h"
#include "platform/equipment.h"
#include "platform/file_atomic.h"
#include "platform/log.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "platform/module_state.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Last_Restore_Time before any restore: every field unspecified.
constexpr BACNET_DATE_TIME kNever{{2155, 255, 255, 255}, {255, 255, 255, 255}};

// Tags that open the packed retained image and the trend package; unpack_retained and
// unpack_trends refuse data that does not start with them.
constexpr char kRetainMagic[4] = {'K', 'L', 'X', 'R'};
constexpr char kTrendMagic[4] = {'K', 'L', 'X', 'T'};
constexpr const char* kStagedSuffix = ".restore";
// Bounds unpack_trends puts on the entry count and on each name's length before taking any bytes,
// so a bad header fails fast.
constexpr std::size_t kMaxTrendEntries = 256;
constexpr std::size_t kMaxNameLength = 64;

// In BackupFile order, so index i is both the File object instance BACKUP_FILE_FIRST_INSTANCE + i
// and the slot in files and written.
constexpr std::array<const char*, BACKUP_FILE_COUNT> kNames = {
    "configuration.json", "parameters.bin", "program.qpx", "retained.bin", "equipment.json", "trendlogs.bin"};

// state says whether files holds a backup snapshot or restore buffers; pending, staged and
// trend_names outlive the session until the commit or remove_staged clears them.
struct BackupState {
    BACNET_BACKUP_STATE state = BACKUP_STATE_IDLE;
    std::array<Bytes, BACKUP_FILE_COUNT> files{};   // snapshot or staged bytes
    std::array<bool, BACKUP_FILE_COUNT> written{};  // written in this restore
    std::uint32_t failure_timeout = BACKUP_DEFAULT_FAILURE_TIMEOUT;
    std::uint64_t last_activity_ms = 0;
    bool pending = false;                            // staged files wait for the restart
    // Besides live names, holds the markers "-" + BSP_EQUIP_FILE and "-trendlogs", which name no
    // staged file and tell the commit to delete instead.
    std::vector<std::string> staged;                 // live names whose "<name>.restore" is staged
    std::vector<std::string> trend_names;            // journals the restore brings
    BACNET_DATE_TIME last_restore = kNever;
    // Set by Backup_Set_Program_File; when empty, the program slot snapshots as empty and
    // Restore_End refuses a restore that carries a program.
    std::string program_file;
};
BackupState g;
KLX_MODULE_STATE(g, "objects/backup", Backup_Reset);

// Reflected CRC-32 with polynomial 0xEDB88320, with an initial value and final XOR of all ones; 0u
// - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
// applied without a branch.
std::uint32_t crc32(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends v little-endian: 0x01020304 becomes 04 03 02 01, the order Cursor::u32 reads back.
void put_u32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Bounded reader over a file's bytes.
struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    // Comparing n with bytes.size() - pos cannot overflow, since pos never exceeds the size; on
    // failure pos stays put and out is untouched.
    bool take(std::size_t n, std::span<const std::uint8_t>* out)
    {
        if (n > bytes.size() - pos)
            return false;
        if (out)
            *out = bytes.subspan(pos, n);
        pos += n;
        return true;
    }
    bool u32(std::uint32_t* v)
    {
        // Little-endian: the bytes 01 02 00 00 give 513.
        std::span<const std::uint8_t> b;
        if (!take(4, &b))
            return false;
        *v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return true;
    }
    bool u16(std::uint16_t* v)
    {
        std::span<const std::uint8_t> b;
        if (!take(2, &b))
            return false;
        *v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        return true;
    }
    // Consumes four bytes even on a mismatch; both callers then give up on the whole input, so the
    // advanced position does not matter.
    bool magic(const char (&m)[4])
    {
        std::span<const std::uint8_t> b;
        return take(4, &b) && std::memcmp(b.data(), m, 4) == 0;
    }
};

// An empty file gives true with an empty out; false only when the file cannot be opened or the
// stream went bad while reading, and out may then hold part of the file.
bool read_file(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool json_object(std::span<const std::uint8_t> bytes)
{
    // With exceptions off, malformed input yields a discarded value instead of throwing, and
    // is_object rejects it; comments in the JSON are accepted.
    const nlohmann::ordered_json doc =
        nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false,
                                      /*ignore_comments=*/true);
    return doc.is_object();
}

// "trendlogs.json", the journals or "trendlog_<type>_<instance>.dat": nothing that leaves the directory.
bool trend_file_name(const std::string& name)
{
    if (name == TREND_LOG_FILE || name == TREND_JOURNAL_FILE || name == TREND_JOURNAL_PREV_FILE)
        return true;
    unsigned type = 0;
    unsigned instance = 0;
    int used = 0;
    // %n stores the number of characters consumed and does not count in the return value; if the
    // literal ".dat" does not match, it is never set and used stays 0.
    if (std::sscanf(name.c_str(), "trendlog_%5u_%7u.dat%n", &type, &instance, &used) != 2 ||
        static_cast<std::size_t>(used) != name.size())
        return false;
    // The rebuilt name rejects what sscanf tolerates but the snapshot never writes, such as
    // "trendlog_01_2.dat" (rebuilt as "trendlog_1_2.dat") or a sign or spaces before a number.
    return name == "trendlog_" + std::to_string(type) + "_" + std::to_string(instance) + ".dat";
}

struct TrendEntry {
    std::string name;
    std::span<const std::uint8_t> data;
};

// Layout: tag, u32 entry count, then for each entry a u16 name length, the name, a u32 size and
// the data, and last a CRC-32 of everything before it; 12 bytes is the smallest package, holding
// no entries. The data spans point into bytes, so entries are valid only while bytes lives.
bool unpack_trends(std::span<const std::uint8_t> bytes, std::vector<TrendEntry>* entries)
{
    if (bytes.size() < 12)
        return false;
    const std::span<const std::uint8_t> body = bytes.first(bytes.size() - 4);
    Cursor tail{bytes, bytes.size() - 4};
    std::uint32_t crc = 0;
    // The CRC is checked before anything in the body is trusted.
    if (!tail.u32(&crc) || crc != crc32(body))
        return false;
    Cursor c{body};
    std::uint32_t count = 0;
    if (!c.magic(kTrendMagic) || !c.u32(&count) || count > kMaxTrendEntries)
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t name_length = 0;
        std::uint32_t size = 0;
        std::span<const std::uint8_t> name;
        std::span<const std::uint8_t> data;
        if (!c.u16(&name_length) || name_length > kMaxNameLength || !c.take(name_length, &name) || !c.u32(&size) ||
            !c.take(size, &data))
            return false;
        TrendEntry e{std::string(name.begin(), name.end()), data};
        // Names must be trend files and unique, so no entry can stage outside the directory or
        // stage one file twice.
        if (!trend_file_name(e.name) || std::any_of(entries->begin(), entries->end(),
                                                    [&](const TrendEntry& o) { return o.name == e.name; }))
            return false;
        std::vector<TREND_LOG_CONFIG> configs;
        std::uint32_t flush_ms = 0;
        // The trend-log configuration must parse the way the start reads it; configs and flush_ms
        // are only scratch here.
        if (e.name == TREND_LOG_FILE &&
            !TrendLog_Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &configs,
                            &flush_ms))
            return false;
        entries->push_back(std::move(e));
    }
    // Bytes left between the last entry and the CRC make the package invalid.
    return c.pos == body.size();
}

// Unlike the trend package, the CRC covers only the image, not the tag and header, and image
// points into bytes. Example: a 10-byte image needs exactly a 22-byte input; one byte more or less
// fails.
bool unpack_retained(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t>* image)
{
    Cursor c{bytes};
    std::uint32_t length = 0;
    std::uint32_t crc = 0;
    if (!c.magic(kRetainMagic) || !c.u32(&length) || !c.u32(&crc) || length > MAX_RETAINSPACE ||
        !c.take(length, image))
        return false;
    return c.pos == bytes.size() && crc32(*image) == crc;
}

// Discards what the program parser emits, so the check only validates the image.
void no_sink(void*, std::uint64_t, std::uint8_t) {}

// --- Snapshot: what a backup reads -----------------------------------------------------------

Bytes snapshot_parameters()
{
    // The current parameter record encoded to its fixed GEN_DEFS_SIZE bytes, the form
    // Backup_Check_File decodes.
    Bytes out(GEN_DEFS_SIZE);
    const _GEN_DEFS rec = dGetGeneralData();
    dGenDefsEncode(&rec, out.data());
    return out;
}

Bytes snapshot_retained()
{
    const auto mem = IO_retainMemory();
    // Trailing zero bytes are dropped: if the last non-zero byte is at index 9, used is 10 and the
    // output is 12 header bytes plus 10; stage_retained pads the zeros back.
    std::size_t used = mem.size();
    while (used > 0 && mem[used - 1] == 0)
        --used;
    Bytes out(kRetainMagic, kRetainMagic + 4);
    put_u32(out, static_cast<std::uint32_t>(used));
    put_u32(out, crc32(mem.first(used)));
    out.insert(out.end(), mem.begin(), mem.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

std::vector<std::string> trend_files_on_disk()
{
    std::vector<std::string> names;
    // Lists the working directory; the prefix test skips most names before the full check.
    if (DIR* dir = opendir(".")) {
        while (const dirent* e = readdir(dir))
            if (std::strncmp(e->d_name, "trendlog_", 9) == 0 && trend_file_name(e->d_name))
                names.emplace_back(e->d_name);
        closedir(dir);
    }
    // readdir order is unspecified; sorting makes two snapshots of the same files byte-identical,
    // which the comparison in stage_all relies on.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes snapshot_trends()
{
    std::vector<std::string> names;
    // The trend-log file, when present, goes first, followed by the sorted per-log files.
    if (access(TREND_LOG_FILE, F_OK) == 0)
        names.emplace_back(TREND_LOG_FILE);
    for (std::string& n : trend_files_on_disk())
        names.push_back(std::move(n));
    Bytes out(kTrendMagic, kTrendMagic + 4);
    // Placeholder for the entry count, patched once the readable files are counted; a file that
    // cannot be read is skipped and not counted.
    put_u32(out, 0);
    std::uint32_t count = 0;
    for (const std::string& name : names) {
        Bytes data;
        if (!read_file(name, &data))
            continue;
        ++count;
        // u16 little-endian name length, matching Cursor::u16.
        out.push_back(static_cast<std::uint8_t>(name.size()));
        out.push_back(static_cast<std::uint8_t>(name.size() >> 8));
        out.insert(out.end(), name.begin(), name.end());
        put_u32(out, static_cast<std::uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    // CRC over tag, count and all entries, as unpack_trends checks it.
    put_u32(out, crc32(out));
    return out;
}

Bytes snapshot(BackupFile file)
{
    Bytes out;
    switch (file) {
    // A missing configuration or equipment file snapshots as empty; the read result is ignored.
    case BackupFile::configuration: (void)read_file(CONFIGURATION_FILE, &out); break;
    case BackupFile::parameters: out = snapshot_parameters(); break;
    case BackupFile::program:
        if (!g.program_file.empty())
            (void)read_file(g.program_file, &out);
        break;
    case BackupFile::retained: out = snapshot_retained(); break;
    case BackupFile::equipment: (void)read_file(BSP_EQUIP_FILE, &out); break;
    case BackupFile::trend_logs: out = snapshot_trends(); break;
    case BackupFile::count: break;
    }
    return out;
}

// --- Staging: the checked files beside the live ones ------------------------------------------

std::string staged_name(const std::string& live) { return live + kStagedSuffix; }

// Marker entries have no "<name>.restore" file, so their remove just fails; pending is cleared
// too, dropping any restore waiting for the restart.
void remove_staged()
{
    for (const std::string& live : g.staged)
        (void)std::remove(staged_name(live).c_str());
    g.staged.clear();
    g.trend_names.clear();
    g.pending = false;
}

// Only a successful write is recorded, so remove_staged and the commit act only on staged files
// that were written.
bool stage(const std::string& live, std::span<const std::uint8_t> bytes)
{
    if (!file_atomic_replace(staged_name(live).c_str(), bytes.data(), bytes.size())) {
        file_atomic_report(staged_name(live).c_str());
        return false;
    }
    g.staged.push_back(live);
    return true;
}

struct RecordFill {
    const std::uint8_t* data;
};

// Callback for file_atomic_write: writes the GEN_DEFS_SIZE-byte record at GEN_DEFS_EEPROM_OFFSET
// of the open staged file.
bool fill_record(int fd, void* context)
{
    const auto* r = static_cast<const RecordFill*>(context);
    return file_atomic_pwrite(fd, r->data, GEN_DEFS_SIZE, GEN_DEFS_EEPROM_OFFSET);
}

// The parameter record is staged as the EEPROM file's "<name>.restore" and recorded under
// BSP_EEPROM_FILE.
bool stage_record(std::span<const std::uint8_t> bytes)
{
    RecordFill fill{bytes.data()};
    const std::string path = staged_name(BSP_EEPROM_FILE);
    if (!file_atomic_write(path.c_str(), fill_record, &fill)) {
        file_atomic_report(path.c_str());
        return false;
    }
    g.staged.push_back(BSP_EEPROM_FILE);
    return true;
}

// The retained image as the ring's files hold it (the whole area).
bool stage_retained(std::span<const std::uint8_t> bytes)
{
    std::span<const std::uint8_t> image;
    if (!unpack_retained(bytes, &image))
        return false;
    // The whole area is written, so the zeros trimmed by snapshot_retained come back after the
    // image.
    Bytes whole(MAX_RETAINSPACE, 0);
    std::copy(image.begin(), image.end(), whole.begin());
    char name[128];
    // Staged under the name of the ring file rf_getActualFile points at now; the commit refreshes
    // its modification time after the rename.
    rf_getFileName(name, rf_getActualFile());
    return stage(name, whole);
}

bool stage_trends(std::span<const std::uint8_t> bytes)
{
    std::vector<TrendEntry> entries;
    if (!unpack_trends(bytes, &entries))
        return false;
    for (const TrendEntry& e : entries) {
        if (!stage(e.name, e.data))
            return false;
        // Recorded so the commit keeps these names when it deletes other trend files.
        g.trend_names.push_back(e.name);
    }
    return true;
}

// Each file that differs from the controller's own is staged.
bool stage_all()
{
    for (unsigned i = 0; i < BACKUP_FILE_COUNT; ++i) {
        const auto file = static_cast<BackupFile>(i);
        const Bytes& bytes = g.files[i];
        // A file equal to what the controller holds now needs no change; each snapshot is taken
        // again here, rereading the files.
        if (bytes == snapshot(file))
            continue;
        bool ok = false;
        switch (file) {
        case BackupFile::configuration: ok = stage(CONFIGURATION_FILE, bytes); break;
        case BackupFile::parameters: ok = stage_record(bytes); break;
        // An empty program means none and is accepted without staging, which leaves the live
        // program file in place.
        case BackupFile::program: ok = bytes.empty() || (!g.program_file.empty() && stage(g.program_file, bytes)); break;
        case BackupFile::retained: ok = stage_retained(bytes); break;
        case BackupFile::equipment: ok = bytes.empty() || stage(BSP_EQUIP_FILE, bytes); break;
        case BackupFile::trend_logs: ok = stage_trends(bytes); break;
        case BackupFile::count: break;
        }
        // Files staged before a failure stay listed in staged, so the caller's remove_staged
        // deletes them.
        if (!ok)
            return false;
        // An empty equipment file is "none": the live one goes at the commit.
        if (file == BackupFile::equipment && bytes.empty())
            g.staged.push_back(std::string("-") + BSP_EQUIP_FILE);
        // The trend marker is added after the entries, so at commit the brought files are renamed
        // before the others are deleted.
        if (file == BackupFile::trend_logs)
            g.staged.push_back("-trendlogs");
    }
    return true;
}

void end_session()
{
    g.state = BACKUP_STATE_IDLE;
    // Swapping with an empty vector releases the memory, which clear() would keep.
    for (Bytes& b : g.files)
        Bytes().swap(b);
    g.written.fill(false);
}

// A session nobody touched for the failure timeout ends by itself.
void expire()
{
    if (g.state == BACKUP_STATE_IDLE || g.failure_timeout == 0)
        return;
    // Example: with the default 300 s, a session idle for more than 300000 ms ends at the next
    // call; expiry happens only inside calls, with no timer.
    if (bsp_time_ms() - g.last_activity_ms > static_cast<std::uint64_t>(g.failure_timeout) * 1000u)
        end_session();
}

void touch() { g.last_activity_ms = bsp_time_ms(); }

void sync_directory()
{
    // Syncing the directory makes the renames and removals just done durable.
    const int fd = open(".", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

} // namespace

bool Backup_Enabled() { return conf_getExtensions().building_controller; }

void Backup_Set_Program_File(const char* path) { g.program_file = path ? path : ""; }

BACNET_ERROR_CODE Backup_Start()
{
    expire();
    // A new start during a backup takes a fresh snapshot; a restore in progress refuses it.
    if (g.state != BACKUP_STATE_IDLE && g.state != BACKUP_STATE_PERFORMING_A_BACKUP)
        return ERROR_CODE_CONFIGURATION_IN_PROGRESS;
    // The trend logs' records still in memory go into their journals first.
    TrendLog_Flush();
    // The snapshots are taken once here; reads during the session see them even if the live files
    // change.
    for (unsigned i = 0; i < BACKUP_FILE_COUNT; ++i)
        g.files[i] = snapshot(static_cast<BackupFile>(i));
    g.state = BACKUP_STATE_PERFORMING_A_BACKUP;
    touch();
    log_func(log_info, "Backup started");
    return BACKUP_OK;
}

BACNET_ERROR_CODE Backup_End()
{
    expire();
    if (g.state != BACKUP_STATE_PERFORMING_A_BACKUP)
        return ERROR_CODE_SERVICE_REQUEST_DENIED;
    end_session();
    return BACKUP_OK;
}

BACNET_ERROR_CODE Restore_Start()
{
    expire();
    // Refused while a staged restore waits for the restart; a second start during a restore drops
    // everything written so far.
    if (g.pending || (g.state != BACKUP_STATE_IDLE && g.state != BACKUP_STATE_PERFORMING_A_RESTORE))
        return ERROR_CODE_CONFIGURATION_IN_PROGRESS;
    end_session();
    g.state = BACKUP_STATE_PERFORMING_A_RESTORE;
    touch();
    log_func(log_info, "Restore started");
    return BACKUP_OK;
}

BACNET_ERROR_CODE Restore_End()
{
    expire();
    if (g.state != BACKUP_STATE_PERFORMING_A_RESTORE)
        return ERROR_CODE_SERVICE_REQUEST_DENIED;
    bool ok = true;
    // Stops at the first invalid file and logs its name.
    for (unsigned i = 0; i < BACKUP_FILE_COUNT && ok; ++i) {
        ok = Backup_Check_File(static_cast<BackupFile>(i), g.files[i]);
        if (!ok)
            log_func(log_error, "Restore refused: %s is not valid", kNames[i]);
    }
    if (ok && !g.files[static_cast<unsigned>(BackupFile::program)].empty() && g.program_file.empty()) {
        log_func(log_error, "Restore refused: a program but no program file to hold it");
        ok = false;
    }
    if (ok && !stage_all()) {
        log_func(log_error, "Restore refused: the files could not be written");
        ok = false;
    }
    // The session ends whatever the outcome, releasing the buffers after stage_all has written
    // from them.
    end_session();
    if (!ok) {
        std::printf("WARNING: restore refused, nothing changed\n\r");
        remove_staged();
        return ERROR_CODE_INVALID_CONFIGURATION_DATA;
    }
    // Nothing live changes yet; the commit at the restart applies the staged files.
    g.pending = true;
    log_func(log_info, "Restore checked, the device restarts into it");
    return BACKUP_OK;
}

BACNET_ERROR_CODE Restore_Abort()
{
    expire();
    if (g.state != BACKUP_STATE_PERFORMING_A_RESTORE)
        return ERROR_CODE_SERVICE_REQUEST_DENIED;
    // A restore stages nothing before Restore_End, so ending the session discards all written
    // bytes.
    end_session();
    return BACKUP_OK;
}

bool Backup_Restore_Pending() { return g.pending; }

void Backup_Restore_Commit()
{
    if (!g.pending)
        return;
    // Whether the restored package contained name; names it did not bring are deleted.
    const auto brings = [](const std::string& name) {
        return std::find(g.trend_names.begin(), g.trend_names.end(), name) != g.trend_names.end();
    };
    // Entries are handled in staging order; a failed rename is logged and the rest are still
    // applied.
    for (const std::string& live : g.staged) {
        if (live == std::string("-") + BSP_EQUIP_FILE) {
            (void)std::remove(BSP_EQUIP_FILE);
        } else if (live == "-trendlogs") {
            // Journals and the trend-log file the backup did not have go.
            for (const std::string& name : trend_files_on_disk())
                if (!brings(name))
                    (void)std::remove(name.c_str());
            if (!brings(TREND_LOG_FILE))
                (void)std::remove(TREND_LOG_FILE);
        } else if (std::rename(staged_name(live).c_str(), live.c_str()) != 0) {
            log_func(log_error, "Restore: %s could not be replaced", live.c_str());
        } else if (live.compare(0, 11, "r_tempfile_") == 0) {
            // The newest image of the ring is the one the start reads.
            (void)utimensat(AT_FDCWD, live.c_str(), nullptr, 0);
        }
    }
    sync_directory();
    g.staged.clear();
    g.trend_names.clear();
    g.pending = false;
    // Without a clock, the last restore time keeps its previous value.
    const tm_s* now = bsp_getClock();
    if (now) {
        g.last_restore.date = {static_cast<std::uint16_t>(now->tm_year + 1900),
                               static_cast<std::uint8_t>(now->tm_mon + 1), static_cast<std::uint8_t>(now->tm_mday),
                               static_cast<std::uint8_t>(now->tm_wday == 0 ? 7 : now->tm_wday)};
        g.last_restore.time = {static_cast<std::uint8_t>(now->tm_hour), static_cast<std::uint8_t>(now->tm_min),
                               static_cast<std::uint8_t>(now->tm_sec), 0};
    }
    std::printf("INFO: restore written, the device starts from it\n\r");
    log_func(log_info, "Restore written");
}

BACNET_BACKUP_STATE Backup_State_Get()
{
    expire();
    return g.state;
}

std::uint32_t Backup_Failure_Timeout_Get() { return g.failure_timeout; }

bool Backup_Failure_Timeout_Set(std::uint32_t seconds)
{
    // Capped at 65535 seconds; 0 turns expiry off in expire().
    if (seconds > 65535)
        return false;
    g.failure_timeout = seconds;
    return true;
}

BACNET_DATE_TIME Backup_Last_Restore_Time() { return g.last_restore; }

int Backup_File_Index(std::uint32_t instance)
{
    // Example: instance 103 gives index 2, the program; 100 and 107 give -1.
    if (instance < BACKUP_FILE_FIRST_INSTANCE || instance >= BACKUP_FILE_FIRST_INSTANCE + BACKUP_FILE_COUNT)
        return -1;
    return static_cast<int>(instance - BACKUP_FILE_FIRST_INSTANCE);
}

const char* Backup_File_Name(unsigned index) { return index < BACKUP_FILE_COUNT ? kNames[index] : ""; }

std::uint32_t Backup_File_Size(unsigned index)
{
    expire();
    // Outside a session every file reads as empty, so reads return nothing.
    if (index >= BACKUP_FILE_COUNT || g.state == BACKUP_STATE_IDLE)
        return 0;
    return static_cast<std::uint32_t>(g.files[index].size());
}

std::uint32_t Backup_File_Read(unsigned index, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t count)
{
    const std::uint32_t size = Backup_File_Size(index);
    if (offset >= size || buffer == nullptr)
        return 0;
    touch();
    // Example: size 10, offset 8, count 5 copies 2 bytes. Only a read that returns data refreshes
    // the activity time.
    const std::uint32_t n = std::min(count, size - offset);
    std::memcpy(buffer, g.files[index].data() + offset, n);
    return n;
}

int Backup_File_Write(unsigned index, std::uint32_t offset, const std::uint8_t* data, std::uint32_t count)
{
    expire();
    // A null pointer is allowed only with count 0, which at offset 0 empties the file; an empty
    // equipment or program file means none.
    if (index >= BACKUP_FILE_COUNT || g.state != BACKUP_STATE_PERFORMING_A_RESTORE || (data == nullptr && count))
        return -1;
    Bytes& file = g.files[index];
    // Offset 0 starts the file again, so a resend from the start replaces earlier data.
    if (offset == 0)
        file.clear();
    // Writes must continue at or before the end: on a 100-byte file, offset 100 with count 50
    // gives 150 bytes, while offset 120 is refused. The first test keeps offset within
    // BACKUP_FILE_MAX_SIZE, so the subtraction cannot wrap.
    if (offset > file.size() || count > BACKUP_FILE_MAX_SIZE - offset)
        return -1;
    touch();
    if (file.size() < offset + count)
        file.resize(offset + count);
    std::copy(data, data + count, file.begin() + offset);
    g.written[index] = true;
    return static_cast<int>(count);
}

bool Backup_Check_File(BackupFile file, std::span<const std::uint8_t> bytes)
{
    switch (file) {
    case BackupFile::configuration: {
        // Must be a JSON object with objects under il_conf and bacnet_conf; it is parsed a second
        // time to look at the keys.
        if (!json_object(bytes))
            return false;
        const auto doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false, true);
        return doc.contains("il_conf") && doc["il_conf"].is_object() && doc.contains("bacnet_conf") &&
               doc["bacnet_conf"].is_object();
    }
    case BackupFile::parameters: {
        if (bytes.size() != GEN_DEFS_SIZE)
            return false;
        _GEN_DEFS rec{};
        dGenDefsDecode(bytes.data(), &rec);
        // Passes only with the validity code set and CheckRecord returning 0 for the decoded
        // record.
        return rec.norflash_valid_code == BAC_VALIDITY && !CheckRecord(&rec);
    }
    case BackupFile::program: {
        if (bytes.empty())
            return true;
        // Parses the whole image against MAX_PRGSPACE with the output discarded; both feed and
        // finish must report Ok.
        ProgImageParser parser(no_sink, nullptr, MAX_PRGSPACE);
        return parser.feed(bytes) == ProgImageParser::Status::Ok &&
               parser.finish() == ProgImageParser::Status::Ok;
    }
    case BackupFile::retained: {
        std::span<const std::uint8_t> image;
        return unpack_retained(bytes, &image);
    }
    case BackupFile::equipment: return bytes.empty() || json_object(bytes);
    case BackupFile::trend_logs: {
        std::vector<TrendEntry> entries;
        return unpack_trends(bytes, &entries);
    }
    case BackupFile::count: break;
    }
    return false;
}

void Backup_Reset()
{
    // Staged files are deleted first, while staged still lists them; program_file is kept.
    remove_staged();
    end_session();
    g.failure_timeout = BACKUP_DEFAULT_FAILURE_TIMEOUT;
    g.last_activity_ms = 0;
    g.last_restore = kNever;
}
