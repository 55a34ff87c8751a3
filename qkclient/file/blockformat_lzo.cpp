// The header form with LZO1X compression (compress mode 3).
#include <lzo/lzo1x.h>

#include <cstring>
#include <mutex>

#include "base/debug.h"
#include "base/xflag.h"
#include "file/blockformat.h"
#include "file/checksum64.h"
#include "file/filebuffer.h"

namespace {

// The compressor's work area: at least the 131072 bytes of the 64-bit build.
constexpr int64_t LZO_WORK = LZO1X_1_MEM_COMPRESS > 131072 ? LZO1X_1_MEM_COMPRESS : 131072;

// LZO requires lzo_init before other calls. call_once lets several threads arrive together, and
// the later ones wait until the first has finished.
void lzo_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (lzo_init() != LZO_E_OK) debug::fatal("lzo_init failed");
  });
}

}  // namespace

// Builds the header form in a new buffer and replaces block only on success, so results of 0 or
// less leave the source as it was. The limit includes the header: 48 bytes at 200 percent may take
// 96.
int32_t lzo_compress(fileref& block, int32_t percent) {
  int32_t size = block.size();
  int64_t limit = static_cast<int64_t>(percent) * size / 100;
  if (limit <= blockformat::HEADER_SIZE) return 0;
  lzo_ready();
  // LZO1X's worst-case growth, size / 16 + 67, plus the 16 header bytes. The compressor is not
  // given a limit it would stop at, so this room is what keeps its output inside the buffer. For
  // 48 bytes it is 134.
  int64_t room = static_cast<int64_t>(size) + size / 16 + 83;
  // Unless the flag is set, goes up to the next multiple of 65536, and a full step further when
  // already on one: 134 becomes 65536, and 65536 becomes 131072.
  if (!xflag_bit(21, 0x1)) room = (room / 65536 + 1) * 65536;
  const char* src = block.hasdirectdata() ? block.constdata() : nullptr;
  fileref out;
  char* dst = nullptr;
  // A larger room does not fit alloc_large's int32 size; dst then stays null and the call ends in
  // -4.
  if (room <= 2147483647) {
    out.alloc_large(static_cast<int32_t>(room));
    dst = out.data();
  }
  if (!src || !dst) {
    debug::printf("lzo_compress: allocate failed: srcp %p, dstp %p", static_cast<const void*>(src),
                  static_cast<void*>(dst));
    return -4;
  }
  tagged_buffer work(LZO_WORK, "lzo_context");
  memset(work.get(), 0, LZO_WORK);
  auto written = static_cast<lzo_uint>(room - blockformat::HEADER_SIZE);
  int r = lzo1x_1_compress(reinterpret_cast<const unsigned char*>(src), static_cast<lzo_uint>(size),
                           reinterpret_cast<unsigned char*>(dst) + blockformat::HEADER_SIZE, &written, work.get());
  if (xflag_bit(11, 0x4))
    debug::printf("fileref::lzo_compress srcsize=%d, dstsize=%ld, headersize=%d, maxdstsize=%llu", size,
                  static_cast<long>(written), blockformat::HEADER_SIZE, static_cast<unsigned long long>(limit));
  if (r != LZO_E_OK) {
    debug::printf("lzo_compress: compress failed: %d", r);
    return -1;
  }
  if (static_cast<int64_t>(written) > room - blockformat::HEADER_SIZE) {
    debug::printf("lzo_compress: compress overran dst buffer!");
    return -2;
  }
  // 48 bytes of "abcd" compress to 37, and 37 + 16 = 53 exceeds a limit of 48, so at 100 percent
  // the answer is 0.
  if (static_cast<int64_t>(written) + blockformat::HEADER_SIZE > limit) return 0;
  fileref::write_block_header(dst, src, size, blockformat::COMPMODE_LZO);
  block = out.getslice(0, static_cast<int32_t>(written) + blockformat::HEADER_SIZE);
  return 1;
}

// Decompresses into a separate buffer, because p points into block until the end. The encryption
// byte of the header is not looked at, so an enciphered payload has to be deciphered first.
int32_t lzo_uncompress(fileref& block) {
  int32_t size = block.size();
  const auto* p = reinterpret_cast<const unsigned char*>(block.constdata());
  if (size < blockformat::HEADER_SIZE || !p) return -1;
  block_header h = block_header::read(p);
  if (h.compmode != blockformat::COMPMODE_LZO) return -1;
  if (h.size < 0 || h.size > blockformat::max_uncompressed_size()) {
    debug::printf("lzo_uncompress: uncompressed size %d out of range (at most %d)", h.size,
                  blockformat::max_uncompressed_size());
    return -2;
  }
  lzo_ready();
  fileref out;
  out.alloc(h.size);
  unsigned char spare = 0;
  // Gives the decompressor a real address when the announced size is 0, whatever data() returns
  // for an empty buffer.
  auto* dst = h.size > 0 ? reinterpret_cast<unsigned char*>(out.data()) : &spare;
  auto got = static_cast<lzo_uint>(h.size);
  // The safe decompressor never writes past the announced size; input left after the end
  // marker is an error too.
  int r = lzo1x_decompress_safe(p + blockformat::HEADER_SIZE, static_cast<lzo_uint>(size - blockformat::HEADER_SIZE),
                                dst, &got, nullptr);
  // A stream that ends early still returns LZO_E_OK, so the produced length is compared too: 48
  // bytes under a header that says 49 fail here with code 0.
  if (r != LZO_E_OK || static_cast<int64_t>(got) != h.size) {
    debug::printf("lzo_uncompress: uncompress failed! code=%d, srcsize=%ld, dstsize=%ld, lzo_dstsize=%ld", r,
                  static_cast<long>(size - blockformat::HEADER_SIZE), static_cast<long>(h.size),
                  static_cast<long>(got));
    return -2;
  }
  if (h.checksum != 0 && !xflag_bit(10, 0x1000)) {
    uint64_t cur = checksum64(out.constdata(), h.size);
    if (cur != h.checksum) {
      debug::printf("lzo_uncompress: CHECKSUM mismatch! (%016llx != %016llx)", static_cast<unsigned long long>(cur),
                    static_cast<unsigned long long>(h.checksum));
      // Here alone a failure changes block: the caller gets the decompressed bytes along with -3,
      // while -1 and -2 leave the stored form.
      block = std::move(out);
      return -3;
    }
  }
  block = std::move(out);
  return 1;
}
