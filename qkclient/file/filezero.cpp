/*
 * Answers reads of a filezero from its size alone, by filling or hashing zeros, and keeps no block
 * of memory per object. Operations that a filezero or filenull cannot serve report a failed
 * assertion; those that must return a pointer then give null or a static byte.
 */
#include "file/filezero.h"

#include <cstring>

#include "file/filebuffer.h"
#include "file/filecheck.h"
#include "file/fileref.h"
#include "text/format.h"

namespace {

// Shared by every filezero through a writable pointer, so callers must not write to it: a changed
// byte would show up in all of them.
char g_zero_byte = 0;
char g_null_dummy = 0;
const char g_zero_chunk[FILE_CHUNK] = {};

}  // namespace

// ---- filezero ----

filezero::filezero(int32_t n) {
  FILE_REFUSE(n >= 0, "size >= 0", "filezero");
  size_ = n;
}

ustring filezero::describe() const { return format_string_std("filezero(%d)", size_); }

void filezero::graphlabel(ustring& out) const { out = format_string_std("zero %d", size_); }

void filezero::graphcolor(ustring& out) const { out = "green"; }

const char* filezero::constdata() const {
  FILE_ASSERT(false, "false", "filezero");
  return nullptr;
}

char* filezero::data() {
  FILE_ASSERT(false, "false", "filezero");
  return nullptr;
}

// The last piece is cut to what remains, so exactly size_ zeros are hashed; a size of 0 adds
// nothing.
void filezero::hashdata(lowhashimpl* hash) {
  // The same digest as feeding the zeros one by one, in fewer calls.
  for (int32_t done = 0; done < size_;) {
    int32_t n = size_ - done > FILE_CHUNK ? FILE_CHUNK : size_ - done;
    hash->add(g_zero_chunk, n);
    done += n;
  }
}

void filezero::getall(void* dst) {
  if (size_ > 0) memset(dst, 0, static_cast<size_t>(size_));
}

void filezero::setall(const void* src) { FILE_ASSERT(false, "false", "filezero"); }

// The offset plays no part, and the range is not checked against size_: the caller must keep n
// within dst.
void filezero::getdata(int32_t offset, int32_t n, void* dst) {
  if (n > 0) memset(dst, 0, static_cast<size_t>(n));
}

void filezero::setdata(int32_t offset, int32_t n, const void* src) { FILE_ASSERT(false, "false", "filezero"); }

char* filezero::dataat(int32_t offset) { return &g_zero_byte; }

// All the bytes are equal, so a slice needs only its length and shares nothing with this object.
fileref filezero::getslice(int32_t offset, int32_t n) {
  fileref slice;
  slice.attach(new filezero(n));
  return slice;
}

// ---- filenull ----

filenull::filenull(int32_t n) {
  FILE_REFUSE(n >= 0, "size >= 0", "filenull");
  size_ = n;
}

const char* filenull::constdata() const {
  FILE_ASSERT(false, "false", "filenull");
  return nullptr;
}

char* filenull::data() {
  FILE_ASSERT(false, "false", "filenull");
  return nullptr;
}

void filenull::hashdata(lowhashimpl* hash) { FILE_ASSERT(false, "false", "filenull"); }

void filenull::getall(void* dst) { FILE_ASSERT(false, "false", "filenull"); }

void filenull::zeroall() { FILE_ASSERT(false, "false", "filenull"); }

void filenull::getdata(int32_t offset, int32_t n, void* dst) { FILE_ASSERT(false, "false", "filenull"); }

void filenull::zerodata(int32_t offset, int32_t n) { FILE_ASSERT(false, "false", "filenull"); }

// After the report the caller still gets a valid address, though its content means nothing.
char* filenull::dataat(int32_t offset) {
  FILE_ASSERT(false, "false", "filenull");
  return &g_null_dummy;
}
