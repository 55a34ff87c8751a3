// The registry as the SQL Server version checks read it: HKEY_LOCAL_MACHINE keys in the 64-bit
// or 32-bit view, their value count and value names. Values come from the estate of the simulated
// SQL Server (hosts/<this host>/registry.tsv: view, key, value name, type, data) and, for keys
// the estate does not hold, from the in-memory registry of registry.h (both views). A view with
// no rows for a key answers ERROR_FILE_NOT_FOUND; a leading "\" of a key is ignored. The fault
// point "registry" (selector view=32|64) answers `missing` or `fail code=N`. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "standins/win/winapi.h"

struct HKEY__;
using HKEY = HKEY__*;

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;

LSTATUS RegOpenKeyExW(HKEY root, const char16_t* subkey, DWORD options, uint32_t sam, HKEY* result);
LSTATUS RegQueryInfoKeyW(HKEY key, char16_t* klass, DWORD* class_len, DWORD* reserved, DWORD* subkeys,
                         DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                         DWORD* max_value_len, DWORD* security_descriptor, void* last_write_time);
// name_len: in, the buffer's size in units with the terminator; out, the name's length without it.
LSTATUS RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* name_len, DWORD* reserved, DWORD* type,
                      uint8_t* data, DWORD* data_len);
LSTATUS RegCloseKey(HKEY key);

// Why the registry can hold no SQL Server rows on this machine, for the report of a check that
// found none: the estate is not set ($QKSQL_SIM_ROOT) or names no estate. Empty when an estate
// is in use.
std::string registry_estate_problem();
