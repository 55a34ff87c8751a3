// fileref: the counted handle on a file block (filebase), or on none (the empty handle). Every
// block is passed between operations as a fileref; copying a handle shares the block, and the
// block goes when its last handle lets go. The factories replace what the handle held by a new
// block; the forwarding operations call the block's operation of the same name and answer
// something harmless on the empty handle. The stored block format (compress, ucompress and the
// cipher) is in file/blockformat.h.
//
// Thread safety: as refcounter: handles on one block may be used on different threads at once; one
// handle must not be assigned on one thread while another thread uses it. The block's data
// operations take no lock unless the kind has one (filelist).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "file/filebase.h"
#include "file/filecheck.h"

class fileref {
 public:
  fileref() noexcept = default;
  // A handle on a block that some handle already holds: the count must be above 1 afterwards.
  explicit fileref(filebase* src);
  fileref(const fileref& other) : fbase_(other.fbase_) {
    if (!fbase_) return;
    int32_t refcount = fbase_->addref();
    FILE_ASSERT(refcount > 1, "refcount > 1", "fileref");
  }
  // Hands the reference over; the source becomes empty.
  fileref(fileref&& other) noexcept : fbase_(std::exchange(other.fbase_, nullptr)) {}
  ~fileref() { release(); }

  fileref& operator=(const fileref& src);
  fileref& operator=(fileref&& src) noexcept;

  // Takes the first reference of a freshly made block (its count goes from 0 to 1). Nothing when
  // the handle holds that block already; a null pointer empties the handle.
  void attach(filebase* fresh);
  // Drops the held reference; the handle is empty afterwards.
  void release() noexcept {
    filebase* old = fbase_;
    if (!old) return;
    fbase_ = nullptr;
    old->delref();
  }

  filebase* get() const noexcept { return fbase_; }
  filebase* operator->() const noexcept { return fbase_; }
  bool isnull() const noexcept { return fbase_ == nullptr; }
  bool isset() const noexcept { return fbase_ != nullptr; }
  explicit operator bool() const noexcept { return fbase_ != nullptr; }

  // ---- Factories: each replaces the block the handle held ----
  // A filemem of n bytes, contents undefined.
  void alloc(int32_t n);
  // A filemem whose buffer may be missing (data() null) when the memory cannot be had.
  void alloc_large(int32_t n);
  void from_bytes(const void* p, int32_t n);
  // The string's bytes without a terminator.
  void from_ustring(const ustring& text);
  // The text with its terminator (strlen + 1 bytes); empty for a null text.
  void from_cstring(const char* text);
  // The text without its terminator.
  void from_text(const char* text);
  // A filemem copy of all of src's bytes.
  void copy_of(const fileref& src);
  // A fileslice32 of src (prepareslice first).
  void slice32(const fileref& src, int32_t offset, int32_t n);
  // A filelist holding a copy of the range.
  void slice_copy(const fileref& src, int32_t offset, int32_t n);
  // From an object with size() and copy(char*): a filemem of its size filled by copy; 0 bytes
  // when its size is 0 or less.
  template <class B>
  void from_sized(const B& object);

  // ---- Forwarding operations ----
  int32_t size() const { return fbase_ ? fbase_->size() : 0; }
  fileoffset size64() const { return fbase_ ? fbase_->size64() : fileoffset(); }
  bool hasdirectdata() const { return fbase_ && fbase_->hasdirectdata(); }
  const char* constdata() const { return fbase_ ? fbase_->constdata() : nullptr; }
  char* data() const { return fbase_ ? fbase_->data() : nullptr; }
  // A pointer to the byte at the offset; on the empty handle a reported failure and a dummy byte.
  char* dataat(int32_t offset);
  const char* dataat(int32_t offset) const;
  void getdata(int32_t offset, int32_t n, void* dst) const {
    if (fbase_) fbase_->getdata(offset, n, dst);
  }
  void getall(void* dst) const {
    if (fbase_) fbase_->getall(dst);
  }
  void setdata(int32_t offset, int32_t n, const void* src) const {
    if (fbase_) fbase_->setdata(offset, n, src);
  }
  void setall(const void* src) const {
    if (fbase_) fbase_->setall(src);
  }
  void zeroall() const {
    if (fbase_) fbase_->zeroall();
  }
  void zerodata(int32_t offset, int32_t n) const {
    if (fbase_) fbase_->zerodata(offset, n);
  }
  void getdata64(fileoffset offset, int32_t n, void* dst) const {
    if (fbase_) fbase_->getdata64(offset, n, dst);
  }
  void setdata64(fileoffset offset, int32_t n, const void* src) const {
    if (fbase_) fbase_->setdata64(offset, n, src);
  }
  void setfile64(fileoffset offset, const fileref& src) const {
    if (fbase_) fbase_->setfile64(offset, src);
  }
  void hashdata(lowhashimpl* hash) const {
    if (fbase_) fbase_->hashdata(hash);
  }
  void xorrange(int32_t offset, const void* src, int32_t bytes) const {
    if (fbase_) fbase_->xorrange(offset, src, bytes);
  }
  void hexdump(bool compact, const ustring& title) const {
    if (fbase_) fbase_->hexdump(compact, title);
  }
  void signalNtfsSourceToNonNtfsTarget(bool on) const {
    if (fbase_) fbase_->signalNtfsSourceToNonNtfsTarget(on);
  }
  void signalMacOSXSourceToNonMacOSXTarget(bool on) const {
    if (fbase_) fbase_->signalMacOSXSourceToNonMacOSXTarget(on);
  }
  // "<null>" for the empty handle.
  ustring describe() const;
  void append(const fileref& src) const;
  void append_string(const ustring& text) const;
  void append(const char* text) const;
  void appendbuf(const void* p, int32_t n) const;
  void appendint32(int32_t value) const;
  void appendbyte(uint8_t value) const;
  fileref getslice(int32_t offset, int32_t n) const;
  fileref getsliceat(fileoffset offset, fileoffset n) const;
  fileref getslice64(fileoffset offset, fileoffset n) const;
  fileref getchild(int32_t index) const;
  int32_t numchildren() const { return fbase_ ? fbase_->numchildren() : 0; }
  int32_t npieces() const { return fbase_ ? fbase_->npieces() : 0; }
  int32_t directlen(int32_t offset) const { return fbase_ ? fbase_->directlen(offset) : 0; }
  bool isfilenull() const { return fbase_ && fbase_->isfilenull(); }
  bool iszero() const { return !fbase_ || fbase_->iszero(); }
  // Twenty zero bytes for the empty handle.
  hashcode lowhash() const;
  fileoffset absoffset64() const { return fbase_ ? fbase_->absoffset64() : fileoffset(); }

  // ---- Other operations ----
  // Writes data's bytes at the offset; a range past the end is reported and refused.
  void setdata_at(int32_t offset, const fileref& data) const;
  // n bytes from the offset into the string (empty for n 0).
  void read_into_ustring(int32_t offset, int32_t n, ustring& out) const;
  ustring to_ustring() const;
  std::vector<char> to_vector() const;
  // Replaces a block without direct data by a filemem copy.
  void flatten();
  // An empty handle counts as 0 bytes; otherwise equal sizes and equal bytes.
  friend bool operator==(const fileref& a, const fileref& b);
  // Shorter first; equal sizes compare their bytes unsigned.
  friend bool operator<(const fileref& a, const fileref& b);
  // XORs a source of the same size into the block (both are flattened first); sizes that differ
  // are reported and refused.
  fileref& operator^=(const fileref& src);
  // The range [offset, offset + length) as 32-bit words in the debug log; length 0 means all.
  void worddump(int32_t length, int32_t offset) const;
  // True when the path can be opened for reading.
  static bool probe_path(const ustring& path);
  static void destroy_range(fileref* first, fileref* last);

  // ---- The stored block format (file/blockformat.cpp) ----
  // Replaces the block by its zlib form, or by its stored form when that does not pay; false
  // when neither was written. compressed is true for the zlib form. The key is not used.
  bool compress(int32_t percent, bool& compressed, fileref key);
  // Replaces a block in any stored form by the bytes it stands for; the key is needed only for
  // an enciphered header form.
  bool ucompress(fileref key);
  // A 16-byte header form header: format 1, the length, the compress mode, no encryption and the
  // checksum of the data (0 when checksums are switched off).
  static void write_block_header(void* header, const void* data, int32_t length, int32_t compmode);
  // The stored form: 02 00 DD 71 before the block, without a copy. Answers 1.
  int32_t compress_tweak();
  // The header form with compress mode 0 before the block, without a copy. Answers 1.
  int32_t write_header_only();
  static int32_t ucompress_stored(fileref& block);
  // Deciphers src into dst (made when empty) with the mode's cipher; the key must have the mode's
  // length. Answers dst's size before it is cut to the output (0 or more), or -1 to -6.
  static int32_t decrypt(const fileref& src, fileref& dst, int32_t mode, fileref key);
  // Refused: nothing new is enciphered with a fixed initialisation vector. Answers -1.
  static int32_t encrypt(const fileref& src, fileref& dst, fileref key);
  // The encryption mode of a stored block without touching it, or -1 to -4.
  static int32_t is_encrypted(const fileref& block);

 private:
  // Deciphers the payload of a header-form block in place (the header stays in front).
  bool decipher(int32_t mode, fileref key);

  filebase* fbase_ = nullptr;
};

template <class B>
void fileref::from_sized(const B& object) {
  auto n = object.size();
  if (n <= 0) {
    alloc(0);
    return;
  }
  alloc(static_cast<int32_t>(n));
  object.copy(data());
}
