// The enciphered header form: deciphering through OpenSSL's EVP interface, the refused
// enciphering, and the mode probe.
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "base/debug.h"
#include "base/xflag.h"
#include "file/blockformat.h"
#include "file/filecheck.h"
#include "file/fileslice.h"

namespace {

// Guards g_iv. Both the setter and the getter copy all 16 bytes under it, so a reader gets one
// whole vector and not a mix of two.
std::mutex g_iv_lock;
unsigned char g_iv[16] = {};

// The cipher of a mode; null for the modes whose cipher no peer has fixed yet.
const EVP_CIPHER* cipher_of(int32_t mode) {
  // Mode 0 maps to OpenSSL's null cipher, which copies its input. cipher_pass and cipher_stream
  // refuse mode 0 by their range check, so only fileref::decrypt can reach that case.
  switch (mode) {
    case encmode_none:
      return EVP_enc_null();
    case encmode_1:
      return EVP_aes_128_cbc();
    case encmode_aes_256_cbc:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Owns one OpenSSL context. EVP_CIPHER_CTX_free accepts null, so the destructor also holds when
// the allocation failed; users must test ctx themselves.
struct cipher_context {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~cipher_context() { EVP_CIPHER_CTX_free(ctx); }
};

// The thread's context for whole passes, kept from one to the next: making a context, looking up
// its cipher's implementation and freeing it again cost more than enciphering a small message.
// Each pass keys it afresh; a context that failed a pass, or served another cipher, starts over.
struct pass_context {
  cipher_context c;
  const EVP_CIPHER* cipher = nullptr;
};

// One per thread, so whole passes need no lock.
thread_local pass_context t_pass;

// The thread's context keyed for a pass, or null when it cannot be.
EVP_CIPHER_CTX* keyed_pass_context(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                                   bool encode) {
  if (!t_pass.c.ctx) return nullptr;
  // The cipher the context holds stays set: only the key, the vector and the direction change.
  const EVP_CIPHER* set = t_pass.cipher == cipher ? nullptr : cipher;
  // Forgotten before the call and remembered only after it succeeds: a failed init leaves null
  // here, and the next pass then hands OpenSSL the cipher again instead of relying on a half-set
  // context.
  t_pass.cipher = nullptr;
  if (EVP_CipherInit_ex(t_pass.c.ctx, set, nullptr, key, iv, encode ? 1 : 0) != 1) return nullptr;
  t_pass.cipher = cipher;
  return t_pass.c.ctx;
}

}  // namespace

void blockformat::set_cipher_iv(const unsigned char iv[16]) {
  std::lock_guard<std::mutex> hold(g_iv_lock);
  memcpy(g_iv, iv, 16);
}

void blockformat::cipher_iv(unsigned char out[16]) {
  std::lock_guard<std::mutex> hold(g_iv_lock);
  memcpy(out, g_iv, 16);
}

int32_t blockformat::cipher_pass(int32_t mode, bool encode, const unsigned char* key, int32_t keylen,
                                 const unsigned char iv[16], const unsigned char* in, int32_t n,
                                 unsigned char* out) {
  // The range test comes before enckeysize is indexed. The cap on n keeps n + 16, the most a pass
  // can produce, within the int that OpenSSL counts in.
  if (mode < encmode_1 || mode > encmode_aes_256_cbc || n < 0 || n > 2147483647 - 16) return -1;
  const EVP_CIPHER* cipher = cipher_of(mode);
  if (!cipher || keylen != enckeysize[mode]) return -1;
  EVP_CIPHER_CTX* ctx = keyed_pass_context(cipher, key, iv, encode);
  if (!ctx) return -1;
  int updated = 0, finished = 0;
  // The final step writes behind what the update produced. Encoding 16 bytes gives 16 and then 16
  // of padding, 32 in all; decoding those 32 gives 16, because the update holds the last block
  // back, and then 0 once the padding is stripped.
  if (EVP_CipherUpdate(ctx, out, &updated, in, n) != 1 || EVP_CipherFinal_ex(ctx, out + updated, &finished) != 1) {
    t_pass.cipher = nullptr;
    return -1;
  }
  return updated + finished;
}

// Every refusal leaves ctx_ null, which is what ok() reports and what makes update and finish
// return -1.
blockformat::cipher_stream::cipher_stream(int32_t mode, bool encode, const unsigned char* key, int32_t keylen,
                                          const unsigned char iv[16]) {
  if (mode < encmode_1 || mode > encmode_aes_256_cbc) return;
  const EVP_CIPHER* cipher = cipher_of(mode);
  if (!cipher || keylen != enckeysize[mode]) return;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encode ? 1 : 0) == 1)
    ctx_ = ctx;
  else
    EVP_CIPHER_CTX_free(ctx);
}

blockformat::cipher_stream::~cipher_stream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// The length returned need not be n, since the cipher works in blocks of 16 and keeps the rest.
// Encoding 10 bytes and then 10 more returns 0 and then 16; finish adds the last 16, made of 4
// held bytes and 12 of padding.
int32_t blockformat::cipher_stream::update(const unsigned char* in, int32_t n, unsigned char* out) {
  int updated = 0;
  if (!ctx_ || n < 0 || n > 2147483647 - 16 ||
      EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out, &updated, in, n) != 1)
    return -1;
  return updated;
}

// Comes once, after the last update. On decode this is where the padding is checked, so output
// from earlier updates is confirmed only when this succeeds.
int32_t blockformat::cipher_stream::finish(unsigned char* out) {
  int finished = 0;
  if (!ctx_ || EVP_CipherFinal_ex(static_cast<EVP_CIPHER_CTX*>(ctx_), out, &finished) != 1) return -1;
  return finished;
}

// Deciphers src into dst, allocating dst when it is null. On success dst is cut to the clear
// bytes, while the return value is dst's size before the cut: 32 bytes in gives 48 returned and,
// with a full block of padding, a dst of 16. Negative results tell the failing step apart: -1
// room, -2 mode, key or setup, -3 update, -4 final step, -5 reset, -6 length.
int32_t fileref::decrypt(const fileref& src, fileref& dst, int32_t enc, fileref key) {
  bool known = enc >= 0 && enc <= encmode_aes_256_cbc;
  FILE_ASSERT(known, "enc >= 0 && enc <= encmode_aes_256_cbc", "fileref");
  // The mode has to be in range before the next lines use it as an index into enckeysize.
  if (!known) return -2;
  FILE_ASSERT(key.size() == enckeysize[enc], "key.size() == enckeysize[enc]", "fileref");
  if (key.size() != enckeysize[enc]) return -2;
  // Computed in 64 bits, so a source near the int32 limit is refused instead of wrapping to a
  // small size.
  int64_t needed = static_cast<int64_t>(src.size()) + 16;
  if (needed > 2147483647) return -1;
  if (dst.isnull()) dst.alloc(static_cast<int32_t>(needed));
  if (dst.size() < needed || !dst.hasdirectdata()) return -1;
  const EVP_CIPHER* cipher = cipher_of(enc);
  if (!cipher) {
    debug::error("fileref::decrypt: encryption mode %d is not supported: no peer has fixed its cipher", enc);
    return -2;
  }
  fileref in(src);
  in.flatten();
  key.flatten();
  unsigned char iv[16];
  blockformat::cipher_iv(iv);
  cipher_context c;
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.constdata()), iv) != 1)
    return -2;
  auto* out = reinterpret_cast<unsigned char*>(dst.data());
  int ebuflen = 0;
  if (EVP_DecryptUpdate(c.ctx, out, &ebuflen, reinterpret_cast<const unsigned char*>(in.constdata()), in.size()) != 1)
    return -3;
  FILE_ASSERT(ebuflen <= src.size() + 16, "ebuflen <= src.size()+16", "fileref");
  int finish_len = 0;
  if (EVP_DecryptFinal_ex(c.ctx, out + ebuflen, &finish_len) != 1) return -4;
  FILE_ASSERT(finish_len >= 0 && finish_len <= 16, "finish_len >= 0 && finish_len <= 16", "fileref");
  if (EVP_CIPHER_CTX_reset(c.ctx) != 1) return -5;
  int64_t total = static_cast<int64_t>(ebuflen) + finish_len;
  if (total > needed) {
    debug::error("fileref::decrypt TOT too large: SRC=%d bytes, DST=%d bytes, TOT=%lld, MIN=%lld", src.size(),
                 dst.size(), static_cast<long long>(total), static_cast<long long>(needed));
    return -6;
  }
  // Read before dst is replaced by its own shorter slice.
  int32_t before = dst.size();
  dst = dst.getslice(0, static_cast<int32_t>(total));
  return before;
}

int32_t fileref::encrypt(const fileref& src, fileref& dst, fileref key) {
  debug::error("fileref::encrypt refused: blocks are not enciphered with a fixed initialisation vector");
  return -1;
}

// Reads the encryption mode from the first bytes without deciphering. Errors are -1 for a block
// without contiguous bytes, -2 too short, -3 unknown first word, -4 mode above the last known one.
// A zlib form starts with its size, so one of 23 bytes ends in -3.
int32_t fileref::is_encrypted(const fileref& block) {
  if (!block.hasdirectdata()) return -1;
  int32_t n = block.size();
  const auto* p = reinterpret_cast<const unsigned char*>(block.constdata());
  if (n < 2) return -2;
  uint32_t word = p[0] | (p[1] << 8);
  int32_t mode;
  if (word == blockformat::FORMAT_HEADER) {
    if (n < blockformat::HEADER_SIZE) return -2;
    mode = p[7];
  } else if (word == blockformat::FORMAT_STORED) {
    mode = encmode_none;
  } else if (word == 3) {
    if (n < 4) return -2;
    mode = p[3];
  } else {
    debug::printf("Unknown format in is_encrypted: %lu", static_cast<unsigned long>(word));
    return -3;
  }
  return mode > encmode_aes_256_cbc ? -4 : mode;
}

// Replaces an enciphered header-form block by the same header followed by the clear payload, in
// one contiguous buffer. The block needs at least 16 contiguous bytes on entry. It is assigned
// only at the end, so a failure leaves it in place. The copied header still names the encryption
// mode.
bool fileref::decipher(int32_t mode, fileref key) {
  FILE_ASSERT(numchildren() == 0, "src.numchildren() == 0", "fileref");
  int32_t total = size();
  if (static_cast<int64_t>(total) + 48 > 2147483647) return false;
  fileref buffer;
  buffer.alloc(total + 48);
  memcpy(buffer.data(), constdata(), blockformat::HEADER_SIZE);
  fileref input = getslice(blockformat::HEADER_SIZE, total - blockformat::HEADER_SIZE);
  // An empty payload passes this test, as 0 is a multiple of 16, and fails later in the final step
  // with -4.
  if (input.size() % 16 != 0) {
    FILE_ASSERT(false, "(data.size()%16) == 0", "fileref");
    return false;
  }
  // The output slice starts right behind the copied header, so no second copy is needed to join
  // them. A 48-byte block gets a 96-byte buffer and an 80-byte slice; its 32 payload bytes need 48
  // of those.
  buffer->prepareslice(blockformat::HEADER_SIZE, total + 32);
  fileref output;
  output.attach(new fileslice32(buffer, blockformat::HEADER_SIZE, total + 32));
  bool trace = xflag_bit(11, 0x40000);
  // The dump bit has no effect unless the trace bit is set as well.
  bool dump = trace && xflag_bit(11, 0x80000);
  if (trace) {
    debug::printf("key IN");
    debug::printf("decrypt IN, mode=%d, size=%d, h=%s", mode, input.size(), input.lowhash().to_hex().c_str());
    if (dump) input.hexdump(false, "decrypt IN");
  }
  int32_t res = decrypt(input, output, mode, std::move(key));
  if (res < 0) {
    debug::printf("fileref::uncompress(format=%d, encmode=%d, size=%d, headersize=%d) failed decryption with res=%d", 1,
                  mode, total, blockformat::HEADER_SIZE, res);
    return false;
  }
  if (trace) {
    debug::printf("Decrypt OUT, size=%d, h=%s", output.size(), output.lowhash().to_hex().c_str());
    if (dump) output.hexdump(false, "Decrypt OUT");
  }
  *this = buffer.getslice(0, blockformat::HEADER_SIZE + output.size());
  return true;
}
