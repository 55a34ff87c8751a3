// The stored block format: a block turned into a self-describing form and back, told apart by
// its first 16-bit word (all integers little-endian):
//
//   1   header form: a 16-byte header, then the payload (plain, or LZO1X-compressed), optionally
//       enciphered from offset 16 on (a multiple of 16 bytes):
//         0 u16 format (1) | 2 i32 uncompressed size | 6 u8 compress mode (0 none, 3 LZO1X)
//         7 u8 encryption mode (0-4) | 8 u64 checksum64 of the clear payload, 0 = not verified
//   2   stored form: 02 00 DD 71, then the source bytes unchanged
//   any other: zlib form: u16 uncompressed size when it is 65533 or less, else u16 0 and i32
//       size; then an RFC 1950 zlib stream. The writer never makes one of fewer than 11 bytes.
//
// fileref::compress writes the zlib or the stored form and fileref::ucompress reads all three
// (file/fileref.h); the functions below are their steps. Decoders never trust a size they read:
// an uncompressed size above max_uncompressed_size() is refused before anything is allocated.
//
// Encryption: mode 1 is AES-128-CBC and mode 4 AES-256-CBC, both with PKCS#7 padding and the
// fixed initialisation vector of the settings; the ciphers of modes 2 and 3 are not fixed by any
// peer yet, so those modes are refused. Mode 1's cipher also enciphers the control channel's
// message bodies (cipher_pass). Nothing new is enciphered. Thread safety: the settings are atomics or locked; the
// functions work on the handles they are given.
#pragma once

#include <cstdint>

#include "file/fileref.h"

namespace blockformat {

constexpr int32_t HEADER_SIZE = 16;
constexpr uint16_t FORMAT_HEADER = 1;
constexpr uint16_t FORMAT_STORED = 2;
constexpr unsigned char STORED_MARKER[4] = {0x02, 0x00, 0xDD, 0x71};
constexpr int32_t SHORT_PREFIX_MAX = 65533;
enum : uint8_t { COMPMODE_NONE = 0, COMPMODE_ZLIB = 2, COMPMODE_LZO = 3 };

// The largest data block of the storage protocol (65412 bytes) at deflate's largest ratio
// (1032:1): the largest body a received block can legitimately stand for.
constexpr int32_t DEFAULT_MAX_UNCOMPRESSED = 65412 * 1032;
int32_t max_uncompressed_size();
void set_max_uncompressed_size(int32_t n);

// The initialisation vector of every enciphered block (16 zero bytes until a peer fixes it).
void set_cipher_iv(const unsigned char iv[16]);
void cipher_iv(unsigned char out[16]);

// One pass of an encryption mode's cipher over n bytes: one update and one final step, standard
// padding. out must hold n + 16 bytes. Returns the output length, or -1 when the mode has no
// cipher, the key is not the mode's length, or a step fails (on decode: bad padding, a wrong key,
// a length that is not a multiple of 16); then no output is to be used.
int32_t cipher_pass(int32_t mode, bool encode, const unsigned char* key, int32_t keylen, const unsigned char iv[16],
                    const unsigned char* in, int32_t n, unsigned char* out);

// The same pass over bytes that come in pieces (a message written as it is sent): the pieces'
// outputs, in order, are the bytes cipher_pass gives for the whole.
class cipher_stream {
 public:
  cipher_stream(int32_t mode, bool encode, const unsigned char* key, int32_t keylen, const unsigned char iv[16]);
  ~cipher_stream();
  cipher_stream(const cipher_stream&) = delete;
  cipher_stream& operator=(const cipher_stream&) = delete;
  // False when the mode has no cipher or the key is not the mode's length.
  bool ok() const { return ctx_ != nullptr; }
  // The output of n more bytes at out, which holds n + 16: its length, or -1.
  int32_t update(const unsigned char* in, int32_t n, unsigned char* out);
  // The last of the output (the padding) at out, which holds 16: its length, or -1.
  int32_t finish(unsigned char* out);

 private:
  void* ctx_ = nullptr;
};

}  // namespace blockformat

// The encryption modes and their key lengths in bytes.
enum : int32_t { encmode_none = 0, encmode_1 = 1, encmode_2 = 2, encmode_3 = 3, encmode_aes_256_cbc = 4 };
extern const int32_t enckeysize[encmode_aes_256_cbc + 1];

// The 16-byte header of the header form.
struct block_header {
  uint16_t format = 0;
  int32_t size = 0;
  uint8_t compmode = 0;
  uint8_t emode = 0;
  uint64_t checksum = 0;

  static block_header read(const void* bytes16);
  void write(void* bytes16) const;
};

// The zlib form of a contiguous block at level, bounded by percent of its size: 1 written, 0 when
// it does not pay, -1 for a block of fewer than 11 bytes.
int32_t zlib_compress(fileref& block, int32_t percent, int32_t level);
int32_t zlib_uncompress(fileref& block);
// The header form with LZO1X-1: 1 written, 0 when it does not pay, -1/-2 compressor failures,
// -4 no memory.
int32_t lzo_compress(fileref& block, int32_t percent);
// 1, or -1 (not mode 3), -2 (bad data or size), -3 (checksum mismatch: the block is the output).
int32_t lzo_uncompress(fileref& block);
// The header form with compress mode 0: 1, or -1 (short or checksum mismatch).
int32_t decrypt_only(fileref& block);
