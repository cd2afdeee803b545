#pragma once

// Backup and restore of the controller (ReinitializeDevice start-backup,
// end-backup, start-restore, end-restore, abort-restore), with
// extensions.building_controller. The Device's Configuration_Files names one
// File object per file a restore needs; a backup reads them from a snapshot
// taken at start-backup, a restore writes them into staging buffers. At
// end-restore every file is checked the way the start reads it and written
// beside its live file ("<name>.restore"); only when all of them are there is
// the restore accepted, and the restart that follows renames them over the
// live files after the program and the BACnet task stopped. Any failure
// before that leaves the controller and its files as they were.
//
// Callers hold the object-model lock.

#include <cstdint>
#include <span>

#include "codec/bacenum.h"
#include "codec/timestamp.h"

enum BACNET_BACKUP_STATE : std::uint8_t {
    BACKUP_STATE_IDLE = 0,
    BACKUP_STATE_PREPARING_FOR_BACKUP = 1,
    BACKUP_STATE_PREPARING_FOR_RESTORE = 2,
    BACKUP_STATE_PERFORMING_A_BACKUP = 3,
    BACKUP_STATE_PERFORMING_A_RESTORE = 4,
    BACKUP_STATE_BACKUP_FAILURE = 5,
    BACKUP_STATE_RESTORE_FAILURE = 6,
};

enum class BackupFile : unsigned {
    configuration,   // configuration.json as stored
    parameters,      // the 256-byte device parameter record
    program,         // the control program file named on the command line (empty without one)
    retained,        // retained memory: "KLXR", length, CRC-32, the image up to its last non-zero byte
    equipment,       // equipment.json (empty when there is none)
    trend_logs,      // trendlogs.json and the trend-log journals, packed: "KLXT", entries, CRC-32
    count
};
inline constexpr unsigned BACKUP_FILE_COUNT = static_cast<unsigned>(BackupFile::count);
// File object instances of the configuration files, in BackupFile order.
inline constexpr std::uint32_t BACKUP_FILE_FIRST_INSTANCE = 101;
// Largest file a restore accepts (the retained image with its header is the largest).
inline constexpr std::uint32_t BACKUP_FILE_MAX_SIZE = 4u * 1024u * 1024u;
inline constexpr std::uint32_t BACKUP_DEFAULT_FAILURE_TIMEOUT = 300;   // s without a request ends a session

// Whether backup and restore are offered (the switch).
[[nodiscard]] bool Backup_Enabled();
// The program file the start loads (null or empty: none); set by the runtime.
void Backup_Set_Program_File(const char* path);

// ReinitializeDevice states; 0 on success, else the error code (class services).
[[nodiscard]] BACNET_ERROR_CODE Backup_Start();
[[nodiscard]] BACNET_ERROR_CODE Backup_End();
[[nodiscard]] BACNET_ERROR_CODE Restore_Start();
// Checks and stages every file; on success a restore is pending for the restart.
[[nodiscard]] BACNET_ERROR_CODE Restore_End();
[[nodiscard]] BACNET_ERROR_CODE Restore_Abort();
inline constexpr BACNET_ERROR_CODE BACKUP_OK = static_cast<BACNET_ERROR_CODE>(0);

// A staged restore waits for the restart; Commit renames the staged files over
// the live ones (called by the runtime after the stop, before the start).
[[nodiscard]] bool Backup_Restore_Pending();
void Backup_Restore_Commit();

BACNET_BACKUP_STATE Backup_State_Get();
std::uint32_t Backup_Failure_Timeout_Get();
bool Backup_Failure_Timeout_Set(std::uint32_t seconds);
BACNET_DATE_TIME Backup_Last_Restore_Time();

// File objects: index from an instance (-1 when not a configuration file).
[[nodiscard]] int Backup_File_Index(std::uint32_t instance);
const char* Backup_File_Name(unsigned index);
// Size of what a read or write sees now (the snapshot in a backup, the
// staged bytes in a restore, 0 otherwise).
std::uint32_t Backup_File_Size(unsigned index);
// Bytes copied (0 at or past the end).
std::uint32_t Backup_File_Read(unsigned index, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t count);
// Only in a restore: a write at 0 starts the file again, a write past its end
// is refused. Bytes written, -1 refused.
[[nodiscard]] int Backup_File_Write(unsigned index, std::uint32_t offset, const std::uint8_t* data,
                                    std::uint32_t count);

// The check a restore makes of one file (also the fuzz target's entry).
[[nodiscard]] bool Backup_Check_File(BackupFile file, std::span<const std::uint8_t> bytes);

// As at process start (tests), staged files removed.
void Backup_Reset();
