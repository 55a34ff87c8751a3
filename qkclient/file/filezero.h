// filezero stands for a run of zero bytes and filenull for a run of bytes nobody keeps; both hold
// only their size, so any size costs no memory. A filezero reads as zeros and refuses writes; a
// filenull drops writes and has nothing to read. Both are plain values after construction: any
// thread.
#pragma once

#include <cstdint>

#include "file/filebase.h"

class filezero : public filebase {
 public:
  QK_ALLOC_TAG("filezero")

  explicit filezero(int32_t n);

  ustring describe() const override;
  void graphlabel(ustring& out) const override;
  void graphcolor(ustring& out) const override;
  bool hasdirectdata() const override { return false; }
  const char* constdata() const override;
  char* data() override;
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override;
  void zeroall() override {}
  void getdata(int32_t offset, int32_t n, void* dst) override;
  void setdata(int32_t offset, int32_t n, const void* src) override;
  void zerodata(int32_t offset, int32_t n) override {}
  // One shared zero byte.
  char* dataat(int32_t offset) override;
  bool iszero() override { return true; }
  bool isfilezero() const override { return true; }
  // A new filezero of n bytes.
  fileref getslice(int32_t offset, int32_t n) override;
};

class filenull : public filebase {
 public:
  QK_ALLOC_TAG("filenull")

  explicit filenull(int32_t n);

  ustring describe() const override { return "filenull"; }
  bool hasdirectdata() const override { return false; }
  const char* constdata() const override;
  char* data() override;
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override {}
  void zeroall() override;
  void getdata(int32_t offset, int32_t n, void* dst) override;
  void setdata(int32_t offset, int32_t n, const void* src) override {}
  void zerodata(int32_t offset, int32_t n) override;
  void setdata64(fileoffset offset, int32_t n, const void* src) override {}
  char* dataat(int32_t offset) override;
  bool isfilenull() const override { return true; }
};
