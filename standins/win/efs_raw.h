// Stand-in for the raw interface of encrypted files (OpenEncryptedFileRaw, ReadEncryptedFileRaw,
// WriteEncryptedFileRaw, CloseEncryptedFileRaw) and the two file calls beside it (the file size
// and the hidden attribute). Files here have no encryption: a file's raw form is its bytes. A raw
// read hands them to the export callback in pieces of a settable size; a raw write asks the import
// callback for bytes until it answers a length of 0, writing them to the file (made empty first).
// Paths are this system's own (UTF-8, as the path layer maps them). The library binding, the
// hidden attribute (which this file system lacks) and the open and transfer errors are test hooks.
//
// Thread safety: the calls may run on any thread; the settings and the hidden set have one lock.
// A context belongs to one open file and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace efs_raw {

using DWORD = uint32_t;
using ULONG = uint32_t;
using PVOID = void*;

enum : ULONG { CREATE_FOR_EXPORT = 0, CREATE_FOR_IMPORT = 1, OVERWRITE_HIDDEN = 4 };
enum : DWORD {
  NO_ERROR = 0,
  ERR_FILE_NOT_FOUND = 2,
  ERR_ACCESS_DENIED = 5,
  ERR_INVALID_PARAMETER = 87,
  ERR_BAD_DEVICE = 1200,
};
enum : DWORD { FILE_ATTRIBUTE_HIDDEN = 0x2, FILE_ATTRIBUTE_NORMAL = 0x80, INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF };

using export_callback = DWORD (*)(const unsigned char* data, PVOID callback_context, ULONG length);
using import_callback = DWORD (*)(unsigned char* data, PVOID callback_context, ULONG* length);

// The entry points as the program binds them from the system libraries.
struct entry_points {
  DWORD (*open_raw)(const char* path, ULONG flags, PVOID* context);
  DWORD (*read_raw)(export_callback callback, PVOID callback_context, PVOID context);
  DWORD (*write_raw)(import_callback callback, PVOID callback_context, PVOID context);
  void (*close_raw)(PVOID context);
  // GetFileSizeEx of a file opened for reading: false when it cannot be opened (errno set).
  bool (*file_size)(const char* path, int64_t* size);
};

// Loads the libraries and takes the entry points; false (nothing bound) when a test says a
// library or an entry point is missing.
bool bind(entry_points& out);

// GetFileAttributesW / SetFileAttributesW: only the hidden bit is kept (in the stand-in's set).
DWORD get_file_attributes(const char* path);
bool set_file_attributes(const char* path, DWORD attributes);

// ---- Test hooks ----
struct settings {
  bool binding_fails = false;
  ULONG piece_size = 65536;  // bytes per export callback
  // Errors the next opens answer, one per open, in order (0 ends the list); the stand-in's own
  // rules apply once the list is used up.
  DWORD open_errors[4] = {};
  bool hidden_refuses_overwrite = false;  // OVERWRITE_HIDDEN does not help against the hidden bit
  DWORD transfer_error = 0;               // what a raw read or write answers after its transfer
};
settings current();
void set(const settings& s);
// The hidden bit of a file.
void set_hidden(const std::string& path, bool hidden);
// Back to the defaults, no hidden files.
void reset();
// Paths of every open in order, with their flags ("flags:path"), since the last reset.
std::string open_log();

}  // namespace efs_raw
