// filebase: the abstract file block behind every fileref, a sized sequence of bytes with one fixed
// set of virtual operations. The operations are declared in their contract order (kinds override
// them by name); the defaults here are what every kind inherits. Sizes and offsets are int32 in the
// plain operations and fileoffset in the ...64 ones; a kind that cannot do an operation writes
// "filebase::<operation> error desc=%s size=%d" and answers -1, false or the empty handle.
//
// Thread safety: a block is shared between threads through its handles; the count is atomic
// (countptr). The data operations take no lock here; the kinds that need one take their own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/countptr.h"
#include "base/hashcode.h"
#include "file/fileoffset.h"
#include "text/ustring.h"

class fileref;
class iovector;

class filebase : public countptr {
 public:
  QK_ALLOC_TAG("filebase")

  filebase() = default;
  filebase(const filebase&) = delete;
  filebase& operator=(const filebase&) = delete;
  ~filebase() override;

  virtual ustring describe() const = 0;
  virtual int32_t size() const;
  virtual fileoffset size64() const;
  virtual bool hasdirectdata() const = 0;
  virtual const char* constdata() const = 0;
  virtual char* data() = 0;
  // Offset of this block inside the block it views, and inside the outermost viewed block.
  virtual fileoffset offset64() const;
  virtual fileoffset absoffset64() const;
  // Feeds every byte to the hash.
  virtual void hashdata(lowhashimpl* hash) = 0;
  // SHA-1 of the content.
  virtual hashcode lowhash();
  // Computes lowhash and compares it with the expected value. A difference is reported
  // ("memcmp(&cur, &res, sizeof(hashcode))==0") and answered false: the block is not verified.
  virtual bool verifyhash(const hashcode& expected);
  virtual void getall(void* dst) = 0;
  virtual void setall(const void* src) = 0;
  virtual void zeroall() = 0;
  virtual void getdata(int32_t offset, int32_t n, void* dst) = 0;
  virtual void setdata(int32_t offset, int32_t n, const void* src) = 0;
  virtual void zerodata(int32_t offset, int32_t n) = 0;
  // The 64-bit forms convert the offset to an int32 offset (refused when it does not fit).
  virtual void getdata64(fileoffset offset, int32_t n, void* dst);
  // Writes the source's bytes at the offset; a filenull source writes nothing.
  virtual void setfile64(fileoffset offset, const fileref& src);
  virtual void setdata64(fileoffset offset, int32_t n, const void* src);
  virtual void signalNtfsSourceToNonNtfsTarget(bool on);
  virtual void signalMacOSXSourceToNonMacOSXTarget(bool on);
  virtual char* dataat(int32_t offset) = 0;
  // Contiguous bytes from the offset on: size - offset for a block with direct data, else 0.
  virtual int32_t directlen(int32_t offset);
  virtual fileoffset nulloffset() const;
  virtual bool iszero();
  virtual bool isfilezero() const;
  virtual bool getsource(fileref& parent, int32_t& offset);
  virtual bool isfilenull() const;
  // The block itself for its whole range, otherwise a slice of it.
  virtual fileref getslice(int32_t offset, int32_t n);
  virtual fileref getsliceat(fileoffset offset, fileoffset n);
  virtual fileref getslice64(fileoffset offset, fileoffset n);
  virtual void append(const fileref& src);
  // The four bytes of the value, least significant first.
  virtual void appendint32(int32_t value);
  virtual void appendbuf(const void* p, int32_t n);
  virtual void appendbyte(uint8_t value);
  virtual int32_t readfile();
  virtual int32_t readfilenext(int32_t n, void* dst);
  virtual int32_t writefile();
  virtual int32_t writefilenext(const fileref& src);
  virtual bool getdatarange(int64_t& begin, int64_t& end);
  virtual void hook();
  virtual int32_t numchildren();
  virtual int32_t npieces();
  virtual fileref getchild(int32_t index);
  virtual bool inmemory(bool load, bool map, int32_t reserved, uint32_t length);
  virtual void gatheriov(iovector& vector);
  virtual bool alldirect();
  // The content to a stream, in chunks of 16384 bytes.
  virtual void writeto(FILE* stream);
  // A hex dump into the debug log; compact mode skips zero and blank lines and stops after five.
  virtual void hexdump(bool compact, const ustring& title);
  // "%02x" of the first n bytes joined by ".".
  virtual ustring hexprefix(int32_t n);
  // "(%d from %d)" and the "%02x" of n bytes from start joined by ".".
  virtual ustring hexrange(int32_t n, int32_t start);
  // Fills the content from a stream, in chunks of 16384 bytes.
  virtual void readfrom(FILE* stream);
  // XORs the bytes at offset with the source bytes; a range past the end is reported and refused.
  virtual void xorrange(int32_t offset, const void* src, int32_t bytes);
  // XORs the whole block with a source of the same size (refused otherwise); nothing for a
  // source without direct data that reads as zeros.
  virtual void xorfile(const fileref& src);
  virtual bool failed(int32_t severity);
  virtual bool condition();
  virtual bool shortage();
  virtual bool commit();
  // Called on a block before a slice of it is made.
  virtual void prepareslice(int32_t offset, int32_t n);
  virtual int64_t auxcount();
  virtual int64_t auxvalue();
  virtual bool auxflaga();
  virtual bool isfiledisk() const;
  virtual fileoffset seek64(fileoffset offset);
  virtual bool auxflagb();
  virtual bool auxflagc();
  virtual void auxhook();
  virtual bool auxflagd();

  // A slice of src from offset with an int32 size: a fileslice64 when the offset passes
  // 0x7FFFFFFE, else a fileslice32. prepareslice runs on src first.
  static fileref make_slice(const fileref& src, fileoffset offset, int32_t n);
  // A slice with a 64-bit size: a fileslice6464 when the offset or the size passes 0x7FFFFFFE,
  // else a fileslice32.
  static fileref make_slice64(const fileref& src, fileoffset offset, fileoffset n);

  // Buffer helpers. True when every byte is 0.
  static bool allzero(const void* p, int64_t n);
  // The number of consecutive zero bytes at the start of the buffer (or at its end).
  static int64_t zerorun(const void* p, int64_t n, bool from_start);

 protected:
  // The "filebase::<operation> error desc=%s size=%d" report of an unsupported operation.
  void unsupported(const char* what) const;
  // Reads n bytes of a block at the offset through its getdata64, in chunks, into the hash.
  static void hash_range(filebase* from, lowhashimpl* hash, fileoffset offset, int64_t n);

  int32_t size_ = 0;
};
