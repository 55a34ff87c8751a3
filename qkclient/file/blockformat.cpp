// Writing and reading the stored block format: compress, ucompress, the zlib and stored forms and
// the plain header form.
#include "file/blockformat.h"

#include <zlib.h>

#include <atomic>
#include <cstring>

#include "base/debug.h"
#include "base/xflag.h"
#include "file/checksum64.h"
#include "file/filecat.h"
#include "file/filecheck.h"
#include "file/filemem.h"

namespace {

// Relaxed access is enough because the limit stands alone: no other data is published through it.
std::atomic<int32_t> g_max_uncompressed{blockformat::DEFAULT_MAX_UNCOMPRESSED};

// Reads the low byte first, one byte at a time, so neither alignment nor the host's byte order
// matters: 34 12 gives 0x1234.
uint16_t read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t read32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void write16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void write32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool checksums_off() { return xflag_bit(10, 0x1000); }

// checksum64 of a block's bytes, copied out first when they are not contiguous.
uint64_t checksum_of(const fileref& block) {
  // An empty block gets 0, the value decrypt_only takes as "no checksum to compare".
  if (block.size() <= 0) return 0;
  if (block.hasdirectdata()) return checksum64(block.constdata(), block.size());
  fileref flat(block);
  flat.flatten();
  return checksum64(flat.constdata(), flat.size());
}

// Replaces the block by a two-piece concatenation of a header and the block itself.
void prefix_block(fileref& block, const void* header, int32_t length) {
  fileref head;
  head.from_bytes(header, length);
  auto* cat = new filecat(2);
  fileref joined;
  joined.attach(cat);
  cat->append(head);
  cat->append(block);
  // The old content is already a piece of the concatenation, so the block can be overwritten here.
  block = std::move(joined);
}

// The block without its first n bytes: the second piece of a two-piece concatenation whose first
// piece is the n-byte header (no copy), else a slice.
fileref without_prefix(const fileref& block, int32_t n) {
  // The size test matters because a block may consist of two pieces for other reasons. With n = 16
  // and a first piece of 4 bytes, the slice is taken instead.
  if (block.numchildren() == 2 && block.getchild(0).size() == n) return block.getchild(1);
  return block.getslice(n, block.size() - n);
}

}  // namespace

// Key length in bytes, indexed by encryption mode. The index must be range-checked first, as
// ucompress does.
const int32_t enckeysize[encmode_aes_256_cbc + 1] = {0, 16, 16, 32, 32};

int32_t blockformat::max_uncompressed_size() { return g_max_uncompressed.load(std::memory_order_relaxed); }

void blockformat::set_max_uncompressed_size(int32_t n) {
  // A negative limit is stored as 0, which lets zlib_uncompress accept only a stated size of 0.
  g_max_uncompressed.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

// Layout: format at offset 0, size at 2, compmode at 6, emode at 7, and the checksum at 8 with its
// low half first. Fields are read one by one, so struct padding plays no part. Any change must be
// mirrored in write.
block_header block_header::read(const void* bytes16) {
  const auto* p = static_cast<const unsigned char*>(bytes16);
  block_header h;
  h.format = read16(p);
  h.size = static_cast<int32_t>(read32(p + 2));
  h.compmode = p[6];
  h.emode = p[7];
  h.checksum = static_cast<uint64_t>(read32(p + 8)) | static_cast<uint64_t>(read32(p + 12)) << 32;
  return h;
}

void block_header::write(void* bytes16) const {
  auto* p = static_cast<unsigned char*>(bytes16);
  write16(p, format);
  write32(p + 2, static_cast<uint32_t>(size));
  p[6] = compmode;
  p[7] = emode;
  write32(p + 8, static_cast<uint32_t>(checksum));
  write32(p + 12, static_cast<uint32_t>(checksum >> 32));
}

// ---- Writing ----

void fileref::write_block_header(void* header, const void* data, int32_t length, int32_t compmode) {
  block_header h;
  h.format = blockformat::FORMAT_HEADER;
  h.size = length;
  h.compmode = static_cast<uint8_t>(compmode);
  h.emode = encmode_none;
  // The checksum covers the bytes as passed in. With checksums switched off, 0 is written and
  // decrypt_only skips the comparison.
  h.checksum = checksums_off() ? 0 : checksum64(data, length);
  h.write(header);
}

// Puts the 4-byte marker in front of the unchanged data, so the block grows by 4 bytes.
// ucompress_stored checks and strips the marker.
int32_t fileref::compress_tweak() {
  prefix_block(*this, blockformat::STORED_MARKER, 4);
  return 1;
}

int32_t fileref::write_header_only() {
  block_header h;
  h.format = blockformat::FORMAT_HEADER;
  // Size and checksum describe the payload alone, so both are taken before the header is put in
  // front.
  h.size = size();
  h.compmode = blockformat::COMPMODE_NONE;
  h.emode = encmode_none;
  h.checksum = checksums_off() ? 0 : checksum_of(*this);
  unsigned char header[blockformat::HEADER_SIZE];
  h.write(header);
  prefix_block(*this, header, blockformat::HEADER_SIZE);
  return 1;
}

// Returns 1 when the block has been replaced by its compressed form, 0 when the result does not
// fit the allowance or zlib fails, and -1 when the input is refused. The block changes only with
// 1.
int32_t zlib_compress(fileref& block, int32_t percent, int32_t level) {
  int32_t size = block.size();
  if (size > 0 && !block.hasdirectdata()) return -1;
  // Short blocks carry their size in two bytes. Longer ones carry a zero word and then four size
  // bytes, and the zero tells the reader which prefix it has.
  int32_t width = size <= blockformat::SHORT_PREFIX_MAX ? 2 : 6;
  // The allowance includes the prefix: 1000 bytes at 90 percent with a 2-byte prefix give 1002 *
  // 90 / 100 = 901, of which zlib may fill 899. The 64-bit product cannot overflow.
  int64_t capacity = (static_cast<int64_t>(width) + size) * percent / 100;
  if (capacity <= width) return 0;
  // zlib never needs more than its bound, whatever percent allows.
  auto most = static_cast<int64_t>(compressBound(static_cast<uLong>(size))) + width;
  if (capacity > most) capacity = most;
  if (capacity > 2147483647) capacity = 2147483647;
  fileref out;
  out.alloc(static_cast<int32_t>(capacity));
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (width == 2) {
    write16(dst, static_cast<uint16_t>(size));
  } else {
    write16(dst, 0);
    write32(dst + 2, static_cast<uint32_t>(size));
  }
  auto written = static_cast<uLongf>(capacity - width);
  int z = compress2(dst + width, &written, reinterpret_cast<const Bytef*>(block.constdata()), static_cast<uLong>(size),
                    level);
  // Output that outgrows the buffer also ends here. That is the usual sign of data that does not
  // shrink enough, and compress then falls back to the stored form.
  if (z != Z_OK) return 0;
  if (size <= 20)
    debug::printf("zlib_compress: srcsize=%d, dstsize=%d, srcwidth=%d", size, static_cast<int32_t>(written), width);
  // The size prefix sits where ucompress looks for the format word. A size of 2, for one, would
  // equal the word that ucompress_stored requires.
  if (size < 11) {
    FILE_ASSERT(false, "srcsize >= 11", "fileref");
    return -1;
  }
  block = out.getslice(0, width + static_cast<int32_t>(written));
  return 1;
}

// The result is true for the stored form as well; only the compressed flag tells that zlib was
// used. The key plays no part in writing and is dropped at once.
bool fileref::compress(int32_t percent, bool& compressed, fileref key) {
  key.release();
  compressed = false;
  if (xflag_bit(21, 0x1)) {
    flatten();
  } else if (fbase_ && !fbase_->hasdirectdata()) {
    // One copy into a buffer rounded up past the next 64 KiB.
    int64_t room = (static_cast<int64_t>(size()) / 65536 + 1) * 65536;
    // zlib_compress refuses data that is not contiguous, hence the copy. A size of 130000 gives (1
    // + 1) * 65536 = 131072, and an exact 65536 gives 131072 too, so the room exceeds the size
    // unless the int32 cap applies.
    auto* list = new filelist(static_cast<int32_t>(room < 2147483647 ? room : 2147483647));
    fileref copy;
    copy.attach(list);
    list->append(*this);
    *this = std::move(copy);
  }
  int32_t res = zlib_compress(*this, percent, 9);
  if (res == 1) {
    compressed = true;
    return true;
  }
  if (res == 0) {
    // With this flag bit set, a block that does not shrink enough gets no marker and the call
    // returns false.
    if (xflag_bit(10, 0x8000)) return false;
    compress_tweak();
    return true;
  }
  FILE_ASSERT(res >= 0, "res >= 0", "fileref");
  debug::error("fileref::compress(%d,%d,%d,%d) on %d bytes failed with code %d", percent, 9, 2, 0, size(), res);
  return false;
}

// ---- Reading ----

int32_t fileref::ucompress_stored(fileref& block) {
  if (block.size() < 4) return -1;
  unsigned char mark[4];
  block.getdata(0, 4, mark);
  uint16_t two = read16(mark);
  FILE_ASSERT(two == 2, "header.two == 2", "fileref");
  FILE_ASSERT(mark[2] == 0xdd, "header.b1 == 0xdd", "fileref");
  FILE_ASSERT(mark[3] == 0x71, "header.b2 == 0x71", "fileref");
  // Repeats the asserted conditions, so a wrong marker is refused even where an assertion lets
  // execution go on.
  if (two != 2 || mark[2] != 0xdd || mark[3] != 0x71) return -1;
  block = without_prefix(block, 4);
  return 1;
}

int32_t zlib_uncompress(fileref& block) {
  int32_t size = block.size();
  const auto* p = reinterpret_cast<const unsigned char*>(block.constdata());
  // A null pointer means there are no contiguous bytes to read, so callers flatten first.
  if (size < 2 || !p) return -1;
  int32_t width = 2;
  int64_t want = read16(p);
  if (want == 0) {
    width = 6;
    if (size < 6) {
      debug::printf("zlib_uncompress: %d bytes hold no 6-byte size prefix", size);
      return -1;
    }
    // A stated size of 2^31 or more turns negative here and is refused by the range check below.
    want = static_cast<int32_t>(read32(p + 2));
  }
  // Checked before the allocation, so a damaged size prefix cannot ask for more memory than the
  // limit.
  if (want < 0 || want > blockformat::max_uncompressed_size()) {
    debug::printf("zlib_uncompress: uncompressed size %lld out of range (at most %d)", static_cast<long long>(want),
                  blockformat::max_uncompressed_size());
    return -1;
  }
  fileref out;
  out.alloc(static_cast<int32_t>(want));
  unsigned char spare = 0;
  // zlib gets a valid address even when the stated size is 0 and there is no output buffer to
  // point into.
  auto* dst = want > 0 ? reinterpret_cast<unsigned char*>(out.data()) : &spare;
  auto got = static_cast<uLongf>(want);
  int z = uncompress(dst, &got, p + width, static_cast<uLong>(size - width));
  // zlib also reports success when the data ends early: with 100 bytes stated and 90 produced, the
  // length comparison is what refuses the block.
  if (z != Z_OK || static_cast<int64_t>(got) != want) {
    debug::printf("zlib_uncompress: uncompress failed: %d, dstsize=%ld, savesize=%ld", z, static_cast<long>(got),
                  static_cast<long>(want));
    return -1;
  }
  block = std::move(out);
  return 1;
}

// Strips the plain header and verifies the payload. No deciphering happens here; ucompress has
// done it by this point.
int32_t decrypt_only(fileref& block) {
  // Zero-filled, so a block too short for a header still gives defined fields, and the size test
  // refuses it.
  unsigned char raw[blockformat::HEADER_SIZE] = {};
  bool whole = block.size() >= blockformat::HEADER_SIZE;
  if (whole) block.getdata(0, blockformat::HEADER_SIZE, raw);
  block_header h = block_header::read(raw);
  FILE_ASSERT(h.compmode == 0, "header.compmode == 0", "fileref");
  FILE_ASSERT(whole, "src.size() >= (int)sizeof(header)", "fileref");
  if (!whole || h.compmode != 0) return -1;
  fileref payload = without_prefix(block, blockformat::HEADER_SIZE);
  // A stored 0 means the writer made no checksum, so there is nothing to compare.
  if (h.checksum != 0 && !checksums_off()) {
    uint64_t cur = checksum_of(payload);
    if (cur != h.checksum) {
      debug::printf("decrypt_only: CHECKSUM mismatch! (%016llx != %016llx)", static_cast<unsigned long long>(cur),
                    static_cast<unsigned long long>(h.checksum));
      return -1;
    }
  }
  block = std::move(payload);
  return 1;
}

// Undoes compress and write_header_only. The first word picks the form: a header, the stored
// marker, or otherwise the size prefix of zlib data. Flattening comes first because the bytes are
// read through one pointer.
bool fileref::ucompress(fileref key) {
  flatten();
  if (!fbase_ || size() < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(constdata());
  uint16_t word = read16(p);
  int32_t emode = 0;
  int32_t cmode = 0;
  if (word == blockformat::FORMAT_HEADER) {
    if (size() < blockformat::HEADER_SIZE) {
      debug::printf("uncompress error: src size too small: %d < %d", size(), blockformat::HEADER_SIZE);
      return false;
    }
    block_header h = block_header::read(p);
    // Zlib data has its own form, told by the size prefix, so a header that names zlib is refused.
    if (h.compmode == blockformat::COMPMODE_ZLIB) {
      debug::printf("uncompress error: new format cannot be zlib");
      return false;
    }
    emode = h.emode;
    cmode = h.compmode;
    if (emode > encmode_aes_256_cbc) {
      // A mode from the received bytes that no table has: refused before any look-up.
      FILE_ASSERT(false, "emode >= 0 && emode <= encmode_aes_256_cbc", "fileref");
      debug::printf("uncompress: unknown encryption mode %d", emode);
      return false;
    }
    if (emode != encmode_none) {
      if (key.size() == 0) {
        debug::printf("fileref::ucompress: encryption mode=%d, yet no decrypt key provided", emode);
        return false;
      }
      // An exact match is required: a mode whose table entry is 32 refuses a 16-byte key.
      if (key.size() != enckeysize[emode]) {
        debug::printf("fileref::ucompress: encryption mode=%d, decryption key length = %d bytes, not %d", emode,
                      key.size(), enckeysize[emode]);
        return false;
      }
      // decrypt_only reads the header again from the block, so one must still be in front after
      // deciphering.
      if (!decipher(emode, std::move(key))) return false;
    }
  }
  int32_t res;
  if (word == blockformat::FORMAT_HEADER) {
    if (cmode == blockformat::COMPMODE_NONE) {
      res = decrypt_only(*this);
    } else if (cmode == blockformat::COMPMODE_LZO) {
      res = lzo_uncompress(*this);
    } else {
      debug::printf("uncompress: unknown compressmode: %d", cmode);
      return false;
    }
  } else if (word == blockformat::FORMAT_STORED) {
    res = ucompress_stored(*this);
  } else {
    res = zlib_uncompress(*this);
  }
  // Both modes print as 0 for the two forms without a header.
  if (res < 0) debug::printf("fileref::uncompress(%d,%d) failed with %d", emode, cmode, res);
  return res == 1;
}
