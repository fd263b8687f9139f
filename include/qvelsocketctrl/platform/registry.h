// HKEY_LOCAL_MACHINE with the Win32 registry functions, kept in one SQLite file under QVEL_HOME
// ($QVEL_HOME/registry.db): keys open, create, read, write, enumerate and close.
// Every function is safe to call from any thread and from several processes at once; a key handle
// may be shared between threads. Every write is one transaction: nothing is ever half-written.
//
// Names are UTF-8; key paths use "\" between names and compare without regard to (ASCII) case.
// A value keeps its type and raw bytes as written: a REG_SZ is the writer's UTF-16LE code units
// (normally without terminator), a REG_DWORD four bytes. Write access follows the store file's
// permissions (and its folder's): a writer without rights gets ERROR_ACCESS_DENIED. Reading never
// creates anything; the first write creates QVEL_HOME and the store when they are missing.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstdint>
#include <string_view>

#include <qvelsocketctrl/platform/types.h>

struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;  // opaque; a handle value is never reused while the process runs
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = std::int32_t;
using BYTE = std::uint8_t;

// What the store's SQLite file carries as its PRAGMA application_id ("QVRG").
inline constexpr std::int32_t kRegistryStoreFileId = 0x51565247;

// The predefined root key, as Win32 spells it. Closing it does nothing.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Results.
constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;  // no such key or value (or no store yet)
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;   // no right to write the store, or a read-only handle
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_DISK_FULL = 112;
constexpr LSTATUS ERROR_BUSY = 170;  // another process held the store longer than the busy wait
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_BADDB = 1009;  // the store file is not a registry store (or is damaged)
constexpr LSTATUS ERROR_REGISTRY_IO_FAILED = 1016;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;  // exactly 4 bytes, little-endian
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;  // exactly 8 bytes, little-endian

// Access rights. A handle may write when it was opened with KEY_SET_VALUE or KEY_CREATE_SUB_KEY.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx options and dispositions. Only non-volatile keys exist here.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits: a key name (between backslashes) up to 255 bytes, a value name up to 16383 bytes,
// value data up to 1 MiB.

namespace qv {

// Opens an existing key below `key` (an empty or null `subKey` opens `key` itself again).
QVEL_EXPORT LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM desired,
                                 PHKEY result);

// Opens `subKey`, creating it and its missing parents. `keyClass` and `security` must be null
// (they have no meaning here); `disposition` (may be null) tells whether the key was created.
QVEL_EXPORT LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* keyClass,
                                   DWORD options, REGSAM desired, const void* security,
                                   PHKEY result, DWORD* disposition);

// Reads a value (null or "" names the key's default value). With a null `data`, only the type
// and the length are returned. When the value is longer than *dataLength, the result is
// ERROR_MORE_DATA and *dataLength is set to the length needed.
QVEL_EXPORT LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type,
                                    BYTE* data, DWORD* dataLength);

// Writes a value with its type and raw bytes, replacing any value of that name.
QVEL_EXPORT LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD dataLength);
// RegSetValueEx of a REG_SZ: the UTF-8 text's UTF-16LE code units, without terminator.
QVEL_EXPORT LSTATUS RegSetTextValue(HKEY key, const char* valueName, std::string_view text);
// RegSetValueEx of a REG_DWORD: four bytes, little-endian.
QVEL_EXPORT LSTATUS RegSetDwordValue(HKEY key, const char* valueName, DWORD value);

// Removes a value. ERROR_FILE_NOT_FOUND when there is none.
QVEL_EXPORT LSTATUS RegDeleteValue(HKEY key, const char* valueName);

// The index-th subkey name of `key` (in name order). *nameLength: in, the buffer size in bytes
// with room for the terminator; out, the name's length without it (also on ERROR_MORE_DATA).
// ERROR_NO_MORE_ITEMS past the last one. The remaining arguments must be null.
QVEL_EXPORT LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLength,
                                 DWORD* reserved, char* keyClass, DWORD* classLength,
                                 void* lastWriteTime);

// The index-th value of `key` (in name order): name as for RegEnumKeyEx, type and data as for
// RegQueryValueEx (`type`, `data` and `dataLength` may be null).
QVEL_EXPORT LSTATUS RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameLength,
                                 DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataLength);

// Releases the handle. ERROR_INVALID_HANDLE for a handle that is not open.
QVEL_EXPORT LSTATUS RegCloseKey(HKEY key);

// Fuzzing and benchmarks only: from now on this process's HKEY_LOCAL_MACHINE is a store in
// memory, empty at first, that no file backs and no other process sees (QVEL_HOME no longer
// matters to it). Calls then take turns on one connection. Call it before any other registry
// call and before other threads start; later calls do nothing.
void UseInMemoryRegistryStoreForTesting();

}  // namespace qv
