// Stand-in for the Windows backup interface (BackupRead, BackupWrite) and the volume facts the
// restore diagnostics ask for. A file's backup stream here is one BACKUP_DATA stream: the 20-byte
// stream header (stream id, attributes, 64-bit size, name size; little-endian) and the file's
// bytes. BackupWrite accepts BACKUP_DATA streams and refuses any other stream id with a settable
// Windows error, so the callers' diagnostics can be driven. The calls answer as the Windows calls
// do: true, or false with the thread's last error set (winapi.h).
//
// Thread safety: a context belongs to one file and one thread; the settings have one lock.
#pragma once

#include <cstdint>
#include <string>

namespace backup_stream {

enum : uint32_t {
  BACKUP_DATA = 1,
  BACKUP_EA_DATA = 2,
  BACKUP_SECURITY_DATA = 3,
  BACKUP_ALTERNATE_DATA = 4,
  BACKUP_LINK = 5,
  BACKUP_PROPERTY_DATA = 6,
  BACKUP_OBJECT_ID = 7,
  BACKUP_REPARSE_DATA = 8,
  BACKUP_SPARSE_BLOCK = 9,
};
constexpr uint32_t HEADER_SIZE = 20;
constexpr uint32_t FILE_NAMED_STREAMS = 0x40000;

// Reads the next n bytes of the file's backup stream (the handle is a descriptor at the file's
// start when the context is null). abort releases the context. *read 0: the stream has ended.
bool BackupRead(int fd, unsigned char* buffer, uint32_t n, uint32_t* read, bool abort, bool process_security,
                void** context);
// Takes the next n bytes of a backup stream and writes the data of its BACKUP_DATA streams to the
// file. abort releases the context.
bool BackupWrite(int fd, const unsigned char* buffer, uint32_t n, uint32_t* written, bool abort, bool process_security,
                 void** context);

// The volume under a path: the file system's name and flags.
struct volume {
  std::string fs_name = "NTFS";
  uint32_t flags = 0x3 | FILE_NAMED_STREAMS;
};
volume volume_of(const std::string& path);

// ---- Test hooks ----
struct settings {
  uint32_t foreign_stream_error = 13;  // ERROR_INVALID_DATA: what a stream id other than 1 answers
  uint32_t read_error = 0;             // BackupRead fails with it (0: never)
  // BackupWrite call number write_fail_call (1 = the first of a context, 0 = never) fails with
  // write_error after writing write_fail_bytes of its bytes.
  uint32_t write_error = 0;
  uint32_t write_fail_call = 0;
  uint32_t write_fail_bytes = 0;
  volume target;  // what volume_of answers
};
settings current();
void set(const settings& s);
void reset();
// The header of one stream.
std::string stream_header(uint32_t id, uint64_t size);

}  // namespace backup_stream
