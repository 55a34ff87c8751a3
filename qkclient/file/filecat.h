// filecat: a concatenation of blocks without copying them. The pieces are kept in order with the
// offset of each one's first byte; a piece that has pieces of its own is appended piece by piece,
// so a lookup is one binary search over one level, and empty pieces are never stored. A
// concatenation has no contiguous bytes: contiguous access is reported as a failed assertion.
//
// Thread safety: no lock; appends and concurrent readers coordinate outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "base/memman.h"
#include "file/filebase.h"
#include "file/fileref.h"

// The storage of the piece list, from the tagged allocator ("vectelem<>").
template <class T>
struct vectelem_allocator {
  using value_type = T;
  vectelem_allocator() = default;
  template <class U>
  vectelem_allocator(const vectelem_allocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    void* p = safemalloc(n * sizeof(T), "vectelem<>", true);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { safefree(p, true); }
  friend bool operator==(const vectelem_allocator&, const vectelem_allocator&) { return true; }
};

class filecat : public filebase {
 public:
  QK_ALLOC_TAG("filecat")

  // An empty list with room for capacity pieces.
  explicit filecat(int32_t capacity);

  ustring describe() const override;
  void graphlabel(ustring& out) const override;
  void graphcolor(ustring& out) const override;
  bool hasdirectdata() const override { return false; }
  const char* constdata() const override;
  char* data() override;
  void hashdata(lowhashimpl* hash) override;
  void getall(void* dst) override;
  void setall(const void* src) override;
  void zeroall() override;
  // The ranged operations work piece by piece; a range outside the concatenation is reported and
  // refused.
  void getdata(int32_t offset, int32_t n, void* dst) override;
  void setdata(int32_t offset, int32_t n, const void* src) override;
  void zerodata(int32_t offset, int32_t n) override;
  char* dataat(int32_t offset) override;
  int32_t directlen(int32_t offset) override;
  bool iszero() override { return false; }
  // The one piece holding the range, a slice of it, or a new concatenation of the pieces and
  // edge slices that cover the range; the empty handle for n 0.
  fileref getslice(int32_t offset, int32_t n) override;
  void append(const fileref& src) override;
  // A filemem copy of the bytes, appended.
  void appendbuf(const void* p, int32_t n) override;
  int32_t numchildren() override;
  int32_t npieces() override;
  // A new handle on piece index; the empty handle when there is none.
  fileref getchild(int32_t index) override;
  void gatheriov(iovector& vector) override;
  bool alldirect() override;

 private:
  struct piece {
    fileref block;
    int32_t start;
  };

  // The index of the piece holding the offset, or -1 (reported) when none does.
  int32_t find(int64_t offset) const;
  enum class ranged { get, set, zero };
  void range_op(ranged op, int32_t offset, int32_t n, char* buffer);

  std::vector<piece, vectelem_allocator<piece>> pieces_;
};
