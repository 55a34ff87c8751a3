// Stand-in for the Windows registry: keys and values held in memory, filled by tests through the
// set_ calls or from a small text file, and read by the product through the Windows-shaped
// open/query/close calls. Every call takes the registry's one lock and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace win_registry {

// Status codes as the Windows registry answers them.
enum : long {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_INVALID_HANDLE = 6,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
};
enum : uint32_t { REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_DWORD = 4, REG_MULTI_SZ = 7 };
enum : uint32_t {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008
};

// An open key; 0 is no key.
using hkey = uint64_t;

// Opens root\subkey ("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Control\\minint"). Root names
// are the five predefined ones; names compare without regard to letter case.
long open_key(const char* root, const char* subkey, uint32_t access, hkey* out);
// Reads a value as the Windows call does: with data null only the size is answered; a buffer
// smaller than the value gives ERROR_MORE_DATA with the needed size. REG_SZ values are UTF-8 bytes
// with their terminating 0 included in the size.
long query_value(hkey key, const char* name, uint32_t* type, void* data, uint32_t* size);
long close_key(hkey key);
// The number of sub-keys of a key and the length of the longest name (in bytes, without a
// terminator), as RegQueryInfoKey answers them.
long query_info(hkey key, uint32_t* subkeys, uint32_t* max_subkey_length);
// The name of sub-key `index` (in name order, with the letter case it was created with);
// ERROR_NO_MORE_ITEMS past the last.
long enum_key(hkey key, uint32_t index, std::string* name);
// Stores a value of the open key as the Windows call does: the bytes as given (a REG_SZ value with
// its terminating 0 in the size).
long set_value(hkey key, const char* name, uint32_t type, const void* data, uint32_t size);

// Configuration. A full key path begins with its root name: "HKEY_LOCAL_MACHINE\\SOFTWARE\\X".
void create_key(const std::string& path);
void set_string(const std::string& path, const std::string& name, const std::string& value);
void set_dword(const std::string& path, const std::string& name, uint32_t value);
// A REG_MULTI_SZ value: each text with its terminator, and one more terminator at the end.
void set_multi_string(const std::string& path, const std::string& name, const std::vector<std::string>& texts);
// Removes the key with its values and every key below it.
void delete_key(const std::string& path);
void clear();
// Loads keys from a text file and adds them to what is held:
//   [HKEY_LOCAL_MACHINE\SOFTWARE\X]   a key (created even without values)
//   Name=text                         a string value ("@" names the default value)
//   Count=dword:0000002a              a 32-bit value in hex
// Blank lines and lines starting with '#' or ';' are skipped. False, with *error naming the file
// and line, when the file cannot be read or a line is not understood; nothing is added then.
bool load_file(const std::string& file, std::string* error);

// The values of a key held in memory (names in lower case, in name order); false when the key
// does not exist. For the wide-character calls of registry_w.h.
bool key_values(const std::string& path, std::vector<std::pair<std::string, std::string>>* out);

}  // namespace win_registry
