// filedisk: the file block whose bytes live in a file on disk. It keeps an open descriptor, a
// 64-bit logical size and the file's name, and answers the block operations with positioned reads
// and writes (sysfile). Reads past the end of the file give zeros; read and write errors throw
// unix_exception (a short or failed write: 12, as callers classify it). A whole-file writer (the
// view and metadata files) starts the file empty and leaves it exactly its logical size; when one
// of its writes failed the file is left empty rather than looking complete. commit flushes the
// bytes to the disk.
//
// Thread safety: every data operation holds the object's lock for its whole run, so operations of
// different threads on one filedisk never interleave.
#pragma once

#include <cstdint>
#include <mutex>

#include "file/filebase.h"
#include "file/item_record.h"
#include "text/ustring.h"

class filedisk : public filebase {
 public:
  QK_ALLOC_TAG("filedisk")

  // Opens an existing file for reading; the logical size is the file's size. A file that cannot
  // be opened leaves the block failed (size 0).
  explicit filedisk(const ustring& path);
  // Opens or creates a file for writing with the given logical size. In place (whole_file false)
  // the file's bytes are kept and neither cut nor extended; a whole-file writer empties it first
  // and cuts it to the logical size when committed or closed.
  filedisk(const ustring& path, int64_t size, bool whole_file = false);
  // The restore form, for the item being restored: its size is the logical size and its last-write
  // time is set when the object goes. Mode 1 writes (keep: an existing file's bytes are kept, else
  // the file starts empty) and makes the file the item's length at once, unless debug flag word 27
  // bit 0x1000 defers that for a new file; other modes read. A file the item's creation made is
  // written through its own descriptor (take_restored_handle). The item's attributes are applied to
  // the new file unless the process-wide no-security switch is on; a failure leaves the block failed.
  filedisk(const ustring& path, item_record& item, int32_t mode, bool keep);
  ~filedisk() override;

  ustring describe() const override;
  int32_t size() const override;
  fileoffset size64() const override;
  bool hasdirectdata() const override { return false; }
  const char* constdata() const override;
  char* data() override;
  char* dataat(int32_t offset) override;
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override;
  void zeroall() override;
  void getdata(int32_t offset, int32_t n, void* dst) override;
  void setdata(int32_t offset, int32_t n, const void* src) override;
  void zerodata(int32_t offset, int32_t n) override;
  void getdata64(fileoffset offset, int32_t n, void* dst) override;
  void setdata64(fileoffset offset, int32_t n, const void* src) override;
  void append(const fileref& src) override;
  void appendbuf(const void* p, int32_t n) override;
  int32_t readfilenext(int32_t n, void* dst) override;
  bool failed(int32_t severity) override;
  bool condition() override { return false; }
  bool shortage() override { return false; }
  bool commit() override;
  bool isfiledisk() const override { return true; }
  fileoffset seek64(fileoffset offset) override;

  // A last-write time (seconds since 1970) the file takes when the object goes; 0 leaves it.
  void set_mtime(int64_t seconds) { mtime_ = seconds; }
  const ustring& path() const { return path_; }

 private:
  void doopen(int64_t size, int32_t flags);
  void doclose();
  // Reads n bytes at the offset; the bytes past the end of the file are zeros. A read error throws.
  void read_range(int64_t offset, int32_t n, void* dst);
  void write_range(int64_t offset, int32_t n, const void* src, const char* what);

  ustring path_;
  bool failed_ = false;
  bool whole_file_ = false;
  bool write_failed_ = false;
  [[maybe_unused]] int32_t mode_ = 0;  // 1: opened for writing
  int64_t mtime_ = 0;
  int32_t handle_ = -1;
  int64_t size64_ = 0;
  int64_t position_ = 0;  // where the next sequential read starts
  std::recursive_mutex lock_;
};
