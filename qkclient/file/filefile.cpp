/*
 * Reads go straight to the open file until inmemory loads a copy; from then on size, getdata,
 * getall and the pointer calls are answered by that copy until it is dropped. The copy hangs off
 * one heap cell, mem_, and whether that is null decides between the two modes, so it is tested
 * under the copy lock. The lock is recursive because getall calls size while holding it. The write
 * calls are only reported, in both modes.
 */
#include "file/filefile.h"

#include "base/debug.h"
#include "base/memman.h"
#include "file/filecheck.h"
#include "file/filemem.h"
#include "text/format.h"

namespace {

char g_filefile_dummy = 0;

// The heap cell that holds the memory copy's handle (tag "fileref").
fileref* new_cell() {
  void* p = safemalloc(sizeof(fileref), "fileref", false);
  if (!p) throw std::bad_alloc();
  return new (p) fileref();
}

void free_cell(fileref* cell) {
  if (!cell) return;
  // Placement new built the handle, so its destructor must be run by hand before the memory goes.
  cell->~fileref();
  safefree(cell, false);
}

}  // namespace

filefile::filefile(const file& fd) : fd_(fd) {}

filefile::~filefile() { free_cell(mem_); }

void filefile::graphlabel(ustring& out) const { out = format_string_std("file %d", size()); }

void filefile::graphcolor(ustring& out) const { out = "magenta"; }

int32_t filefile::size() const {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  if (mem_) return mem_->size();
  int64_t length = fd_.maxoff();
  FILE_REFUSE(length <= 2147483647, "fd.length() <= 2147483647", "filefile");
  return static_cast<int32_t>(length);
}

bool filefile::hasdirectdata() const {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  return mem_ && mem_->hasdirectdata();
}

const char* filefile::constdata() const {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  if (mem_) return mem_->constdata();
  FILE_ASSERT(false, "false", "filefile");
  return nullptr;
}

char* filefile::data() {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  if (mem_) return mem_->data();
  FILE_ASSERT(false, "false", "filefile");
  return nullptr;
}

// Without a copy the caller gets the address of one shared dummy byte rather than null, after the
// report.
char* filefile::dataat(int32_t offset) {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  if (mem_) return mem_->dataat(offset);
  FILE_ASSERT(false, "false", "filefile");
  return &g_filefile_dummy;
}

void filefile::getall(void* dst) {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  if (mem_) {
    mem_->getall(dst);
    return;
  }
  int64_t length = fd_.maxoff();
  FILE_REFUSE(length < 0xffffffffLL, "fd.length() < 0xffffffff", "filefile");
  int32_t size = this->size();
  // One read must deliver everything: a short count is refused here, while inmemory loops over
  // short reads.
  int32_t n = fd_.pread(size, 0, dst);
  FILE_REFUSE(n == size, "n == size", "filefile");
}

void filefile::getdata(int32_t offset, int32_t size, void* dst) {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  if (mem_) {
    // The sum is taken in 64 bits so a large offset cannot wrap. With a 10-byte copy, offset 8 and
    // size 4 give 12 and are refused.
    if (static_cast<int64_t>(offset) + size > mem_->size()) {
      debug::printf("offset(%d) + size(%d) > memsize(%d)", offset, size, mem_->size());
      FILE_REFUSE(false, "offset + size <= mem->size()", "filefile");
    }
    mem_->getdata(offset, size, dst);
    return;
  }
  int32_t n = fd_.pread(size, offset, dst);
  if (n != size) {
    debug::error("filefile::getslice offset=%d size=%d n=%d fd=%s", offset, size, n, fd_.describe().c_str());
    FILE_REFUSE(false, "n == size", "filefile");
  }
}

void filefile::setall(const void* src) { FILE_ASSERT(false, "false", "filefile"); }

void filefile::setdata(int32_t offset, int32_t n, const void* src) { FILE_ASSERT(false, "false", "filefile"); }

void filefile::zeroall() { FILE_ASSERT(false, "false", "filefile"); }

void filefile::zerodata(int32_t offset, int32_t n) { FILE_ASSERT(false, "false", "filefile"); }

void filefile::hashdata(lowhashimpl* hash) { FILE_ASSERT(false, "false", "filefile"); }

bool filefile::inmemory(bool load, bool map, int32_t reserved, uint32_t length) {
  std::lock_guard<std::recursive_mutex> hold(copy_lock_);
  if (!load) {
    // mem_ is cleared before the cell is freed. Dropping when nothing is loaded also succeeds.
    free_cell(std::exchange(mem_, nullptr));
    return true;
  }
  // A second load is refused: the old copy has to be dropped first.
  FILE_REFUSE(mem_ == nullptr, "mem == 0", "filefile");
  int64_t full = fd_.maxoff();
  FILE_REFUSE(full < 0xffffffffLL, "fd.length() < 0xffffffff", "filefile");
  int64_t len = full;
  // With a 100-byte file, length 10 copies 10 bytes, while 0 or 500 copies all 100.
  if (length != 0 && length < len) len = length;
  // Mapping a file object is not supported on this platform: the copy is always read.
  FILE_REFUSE(len <= 2147483647, "len <= 2147483647", "filefile");
  mem_ = new_cell();
  try {
    mem_->alloc_large(static_cast<int32_t>(len));
    if (len > 0 && !mem_->data()) {
      free_cell(std::exchange(mem_, nullptr));
      return false;
    }
    int64_t offset = 0;
    while (len > 0) {
      int32_t n = fd_.pread(static_cast<int32_t>(len), offset, mem_->data() + offset);
      // Zero means the file ended before the length measured above, for example after shrinking; a
      // partial copy is never kept.
      if (n <= 0) {
        free_cell(std::exchange(mem_, nullptr));
        return false;
      }
      if (n < len)
        debug::printf("filefile::inmemory failed n=%u len=%u offset=%u memmap=%d", static_cast<uint32_t>(n),
                      static_cast<uint32_t>(len), static_cast<uint32_t>(offset), map ? 1 : 0);
      // After 60 of 100 bytes the next round reads 40 at offset 60.
      offset += n;
      len -= n;
    }
  } catch (...) {
    free_cell(std::exchange(mem_, nullptr));
    throw;
  }
  return true;
}
