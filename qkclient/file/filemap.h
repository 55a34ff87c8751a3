// Blocks between a block and the disk. filemap maps a disk file into memory (mmap), so the file is
// used like a memory block; filefilemap would map an open file object and is not supported here;
// filecache puts four 4096-byte pages in front of another block for many small reads and writes.
//
// A filemap whose opening or mapping failed stays a block of the requested size without a view:
// callers ask failed (and shortage, for a lack of a system resource) before using it. A file
// shorter than a read map is refused before mapping, so no access can fault past its end. A map
// shares its file with no other opener (a second one fails with EBUSY, the sharing violation).
// Thread safety: a filemap takes no lock; a filecache serialises its reads and writes through its
// cache lock, and the use counter of the pages is shared by all caches.
#pragma once

#include <cstdint>
#include <mutex>

#include "file/file.h"
#include "file/filemem.h"
#include "file/fileref.h"
#include "file/item_record.h"
#include "text/ustring.h"

class filemap : public filembase {
 public:
  QK_ALLOC_TAG("filemap")
  enum : int32_t { READ = 0, WRITE = 1 };

  // Maps length bytes of the file; mtime (seconds since 1970) only for writing, set when the map
  // goes. keep_existing opens an existing file instead of making it anew.
  filemap(const ustring& path, int32_t length, int32_t mode, int64_t mtime, bool keep_existing, bool dual_access,
          bool advice);
  // The restore form: the item's size (which must fit in 32 bits) and, for writing, its last-write
  // time; the file is made encrypted when the item asks for it, and a file the item's creation made
  // is written through its own descriptor. Once the file is mapped the item's
  // attributes are applied to it, unless the process-wide switch suppresses that; a failure there
  // fails the map.
  filemap(const ustring& path, item_record& item, int32_t mode, bool keep_existing);
  ~filemap() override;

  ustring describe() const override { return "filemap"; }
  bool failed(int32_t) override { return failed_; }
  bool condition() override { return condition_; }
  bool shortage() override { return shortage_; }
  // Flushes the view to the disk; true when there is a view and the flush worked.
  bool commit() override;
  int32_t readfile() override;
  int32_t writefile() override;

 private:
  // made: the descriptor of a file a restore made, written instead of the file at the path.
  void open(bool dual_access, bool advice, int made = -1);
  // The error line of a failed step, with the system code of errno; fd resources shortages noted.
  void fail(const char* format, int err);

  bool failed_ = false;
  bool condition_ = false;
  bool shortage_ = false;
  ustring path_;
  int32_t mode_ = READ;
  int64_t mtime_ = 0;
  bool keep_existing_ = false;
  bool counted_ = false;  // the view is in the debug log's mapping statistics
  int fd_ = -1;
};

class filefilemap : public filembase {
 public:
  QK_ALLOC_TAG("filefilemap")
  explicit filefilemap(const file& f);
  ustring describe() const override { return "filefilemap"; }
  bool failed(int32_t) override { return true; }

 private:
  file file_;
};

class filecache : public filebase {
 public:
  QK_ALLOC_TAG("filecache")
  static constexpr int32_t kPage = 4096;
  static constexpr int kPages = 4;

  // The source's size must be a multiple of 4096 (refused otherwise).
  explicit filecache(const fileref& source);
  // Writes every dirty page back to the source.
  ~filecache() override;

  ustring describe() const override { return "filecache"; }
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

  int32_t hits() const { return hits_; }
  int32_t misses() const { return misses_; }

 private:
  struct page {
    char* buffer = nullptr;
    int32_t offset = -1;  // -1: empty
    uint32_t stamp = 0;
    bool dirty = false;
  };
  char* lookup(int32_t offset, int32_t n, bool dirty);
  template <class Copy>
  void through_pages(int32_t offset, int32_t n, bool dirty, Copy copy);

  std::mutex cache_lock_;
  fileref source_;
  page pages_[kPages];
  int32_t hits_ = 0;
  int32_t misses_ = 0;
};
