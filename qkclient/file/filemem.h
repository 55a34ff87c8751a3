// The memory kinds of filebase. filembase keeps a length and a pointer to contiguous bytes and
// runs every data operation on them between lock and unlock; filemem owns its buffer, filememview
// borrows one, and filelist is a growable buffer with a lock of its own. cpbuffer is the plain
// copy buffer of the whole-file copy.
//
// Offsets are not checked: offset + n <= size is the caller's obligation (filelist grows on
// setdata instead). Thread safety: filemem and filememview take no lock, so concurrent writers
// coordinate outside; filelist serialises every operation on one list, the inherited ones
// included, through its list lock. A filelist's bytes move when it grows: pointers from data,
// constdata or dataat hold until the next growth.
#pragma once

#include <cstdint>
#include <mutex>

#include "file/filebase.h"

class filembase : public filebase {
 public:
  QK_ALLOC_TAG("filembase")

  bool hasdirectdata() const override { return true; }
  const char* constdata() const override { return bytes_; }
  char* data() override { return bytes_; }
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override;
  void zeroall() override;
  void getdata(int32_t offset, int32_t n, void* dst) override;
  void setdata(int32_t offset, int32_t n, const void* src) override;
  void zerodata(int32_t offset, int32_t n) override;
  char* dataat(int32_t offset) override { return bytes_ + offset; }
  // Every byte 0 (true for 0 bytes).
  bool iszero() override;

  // Entered and left around every operation on the bytes; nothing here, the list lock in filelist.
  virtual void lock() {}
  virtual void unlock() {}

 public:
  // Holds lock() for a scope, also when the scope is left by an exception (filembase_unlock_guard).
  class lock_scope {
   public:
    explicit lock_scope(filembase* owner) : owner_(owner) { owner_->lock(); }
    ~lock_scope() { owner_->unlock(); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;

   private:
    filembase* owner_;
  };

 protected:
  char* bytes_ = nullptr;
};

using filembase_unlock_guard = filembase::lock_scope;

class filemem : public filembase {
 public:
  QK_ALLOC_TAG("filemem")

  // n bytes, contents undefined.
  explicit filemem(int32_t n);
  // A copy of the text without its terminator.
  explicit filemem(const char* text);
  // A copy of the bytes.
  filemem(const void* p, int64_t n);
  // A copy of all the source's bytes (0 for an empty source).
  explicit filemem(const fileref& src);
  // n bytes whose allocation may fail: data() is then null and the caller gives up.
  struct large_buffer {};
  filemem(int32_t n, large_buffer);
  ~filemem() override;

  ustring describe() const override;
  void graphlabel(ustring& out) const override;
  void graphcolor(ustring& out) const override;

 private:
  void allocate(int64_t n);
};

class filememview : public filembase {
 public:
  QK_ALLOC_TAG("filememview")

  // The caller's bytes, neither copied nor freed: the caller keeps them alive as long as the view.
  filememview(const void* p, int32_t n);
  explicit filememview(const char* text);

  ustring describe() const override;
  void graphlabel(ustring& out) const override;
  void graphcolor(ustring& out) const override;
};

class filelist : public filembase {
 public:
  QK_ALLOC_TAG("filelist")

  // Room for capacity bytes (0 means 32768), allocated at once; size 0.
  explicit filelist(int32_t capacity);
  ~filelist() override;

  ustring describe() const override;
  // Grows to offset + n first when the range passes the end.
  void setdata(int32_t offset, int32_t n, const void* src) override;
  void append(const fileref& src) override;
  void appendbuf(const void* p, int32_t n) override;
  void appendint32(int32_t value) override;
  void appendbyte(uint8_t value) override;
  void lock() override { list_lock_.lock(); }
  void unlock() override { list_lock_.unlock(); }
  // size += n; a full buffer moves to one of (new size * 1.5) bytes. The caller holds the list
  // lock. A size past 2147483647 is reported and refused.
  virtual void grow(int32_t n);

  int32_t capacity() const { return capacity_; }

 private:
  int32_t capacity_;
  std::recursive_mutex list_lock_;
};

// The copy buffer of the whole-file copy: 65536 bytes, or the first of 32768 ... 4096 that can be
// had; no buffer when none can.
class cpbuffer {
 public:
  cpbuffer();
  ~cpbuffer();
  cpbuffer(const cpbuffer&) = delete;
  cpbuffer& operator=(const cpbuffer&) = delete;

  // True when the first zlen bytes are all 0 (0 bytes: true). A count past the buffer is reported
  // ("zlen <= len") and answered false: nothing beyond the buffer is read.
  bool iszero(int32_t zlen) const;

  uint32_t length = 0;
  char* buffer = nullptr;
};
