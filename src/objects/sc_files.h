#pragma once

// The SC port's certificates as read-only File objects (with sc_conf and the
// network_port extension): the operational certificate, each CA certificate
// and the device's certificate signing request. They are taken from their
// files at the BACnet task's start and served as PEM re-encoded from what
// OpenSSL parsed, so nothing but certificates and the request ever leaves
// the device, even when a site keeps its key in the same file.
//
// Callers hold the object-model lock.

#include <cstdint>

inline constexpr std::uint32_t SC_FILE_OPERATIONAL_INSTANCE = 201;
inline constexpr std::uint32_t SC_FILE_CSR_INSTANCE = 202;
inline constexpr std::uint32_t SC_FILE_ISSUER_FIRST_INSTANCE = 203;
inline constexpr unsigned SC_FILE_ISSUER_MAX = 8;   // CA certificates served from the CA file
inline constexpr unsigned SC_FILE_MAX = 2 + SC_FILE_ISSUER_MAX;

// Reads the files sc_conf names (the CSR where the SC link keeps it); without
// sc_conf or the network_port extension there are none.
void SC_Files_Load();
// No files (process start, tests).
void SC_Files_Reset();

// Whether the File object exists now.
[[nodiscard]] bool SC_File_Present(std::uint32_t instance);
// CA certificate File objects present (instances from SC_FILE_ISSUER_FIRST_INSTANCE on).
[[nodiscard]] unsigned SC_File_Issuer_Count();
// Object name of a File object instance of this range (null outside it).
[[nodiscard]] const char* SC_File_Name(std::uint32_t instance);
std::uint32_t SC_File_Size(std::uint32_t instance);
// Bytes copied (0 at or past the end or for an absent file).
std::uint32_t SC_File_Read(std::uint32_t instance, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t count);
