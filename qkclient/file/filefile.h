// filefile: a file object presented as a block, read with positioned reads, optionally with an
// in-memory copy that inmemory loads and drops. Without the copy it has no contiguous bytes and
// refuses writes; with it, reads and contiguous access go to the copy.
//
// Thread safety: every operation takes the copy lock around its use of the memory copy; reading
// the file itself relies on the file object's own lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "file/file.h"
#include "file/filebase.h"
#include "file/fileref.h"

class filefile : public filebase {
 public:
  QK_ALLOC_TAG("filefile")

  explicit filefile(const file& fd);
  ~filefile() override;

  ustring describe() const override { return "filefile"; }
  void graphlabel(ustring& out) const override;
  void graphcolor(ustring& out) const override;
  // The copy's size, else the file's length.
  int32_t size() const override;
  fileoffset size64() const override { return size(); }
  bool hasdirectdata() const override;
  const char* constdata() const override;
  char* data() override;
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override;
  void zeroall() override;
  // A range past the copy, or a short read of the file, is reported and refused.
  void getdata(int32_t offset, int32_t n, void* dst) override;
  void setdata(int32_t offset, int32_t n, const void* src) override;
  void zerodata(int32_t offset, int32_t n) override;
  char* dataat(int32_t offset) override;
  // load true makes the copy of at most length bytes (0: all), load false drops it.
  bool inmemory(bool load, bool map, int32_t reserved, uint32_t length) override;

 private:
  file fd_;
  fileref* mem_ = nullptr;  // the memory copy, or none
  mutable std::recursive_mutex copy_lock_;
};
