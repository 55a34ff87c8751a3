// The slices: windows on a range of another block (the parent), which they keep alive through
// their handle. fileslice32 has an int32 offset and size, fileslice64 a 64-bit offset and an int32
// size, fileslice6464 a 64-bit offset and size. Reads and writes go to the parent at the offset;
// a slice of a slice is made on the first parent, so views never chain. The window lies inside the
// parent: the makers of slices keep to that, no operation verifies it.
//
// Thread safety: a slice takes no lock; its parent's kind decides (filelist locks).
#pragma once

#include <cstdint>
#include <utility>

#include "file/filebase.h"
#include "file/fileref.h"

class fileslice : public filebase {
 public:
  QK_ALLOC_TAG("fileslice")

  fileoffset offset64() const override { return start_; }
  fileoffset absoffset64() const override;
  bool hasdirectdata() const override { return parent_->hasdirectdata(); }
  const char* constdata() const override;
  char* data() override;
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override;
  void zeroall() override;
  void getdata(int32_t offset, int32_t n, void* dst) override { getdata64(offset, n, dst); }
  void setdata(int32_t offset, int32_t n, const void* src) override { setdata64(offset, n, src); }
  void zerodata(int32_t offset, int32_t n) override;
  void getdata64(fileoffset offset, int32_t n, void* dst) override;
  void setfile64(fileoffset offset, const fileref& src) override;
  void setdata64(fileoffset offset, int32_t n, const void* src) override;
  void signalNtfsSourceToNonNtfsTarget(bool on) override;
  void signalMacOSXSourceToNonMacOSXTarget(bool on) override;
  char* dataat(int32_t offset) override;
  bool iszero() override;
  // A slice of the parent.
  fileref getslice(int32_t offset, int32_t n) override;
  fileref getslice64(fileoffset offset, fileoffset n) override;
  void graphlabel(ustring& out) const override;
  void graphcolor(ustring& out) const override;

  // The window's start in the parent as an int32 offset.
  virtual int32_t offset() const = 0;

  const fileref& parent() const { return parent_; }

 protected:
  fileslice(fileref parent, int64_t start, int32_t n);
  ~fileslice() override;

  fileref parent_;
  int64_t start_;
};

class fileslice32 final : public fileslice {
 public:
  QK_ALLOC_TAG("fileslice32")

  fileslice32(fileref parent, int32_t offset, int32_t n) : fileslice(std::move(parent), offset, n) {}

  ustring describe() const override;
  bool getsource(fileref& parent, int32_t& offset) override;
  int32_t offset() const override { return static_cast<int32_t>(start_); }
};

class fileslice64 final : public fileslice {
 public:
  QK_ALLOC_TAG("fileslice64")

  fileslice64(fileref parent, fileoffset offset, int32_t n) : fileslice(std::move(parent), offset, n) {}

  ustring describe() const override;
  // The offset converted with the fileoffset check (refused past 2147483647).
  int32_t offset() const override;
};

class fileslice6464 final : public fileslice {
 public:
  QK_ALLOC_TAG("fileslice6464")

  fileslice6464(fileref parent, fileoffset offset, fileoffset n);

  ustring describe() const override;
  // The 64-bit size converted with the fileoffset check.
  int32_t size() const override;
  fileoffset size64() const override { return size64_; }
  int32_t offset() const override;

 private:
  int64_t size64_;
};
