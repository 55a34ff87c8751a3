/*
 * Checks the three stored forms against byte vectors, both ways where a writer exists, and checks
 * that damaged or oversized input is refused. Most cases go through decode, which runs
 * fileref::ucompress on a fresh copy, so one stored string can serve several checks. Refusals are
 * recognised by the log lines they leave as well as by their result; loops over bad input call
 * forget() first so that a line belongs to its own row. The xflag words and the size limit outlive
 * a test, so whatever changes them puts them back.
 */
#include "file/blockformat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/xflag.h"
#include "file/checksum64.h"
#include "file/cipher_test_support.h"
#include "file/file_test_support.h"
#include "file/filecat.h"

namespace {

// Turns pairs of hex digits into bytes, so "dd71" gives 0xDD 0x71. A lone last digit would be
// dropped.
std::string hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Restores an xflag word when the test ends.
struct xflag_scope {
  // Saves the whole word before adding the bits. The destructor also runs when a fatal assertion
  // leaves the scope early, so later tests do not inherit the flag.
  xflag_scope(int word, uint32_t bits) : word(word), saved(xflag[word]) { xflag[word] |= bits; }
  ~xflag_scope() { xflag[word] = saved; }
  int word;
  uint32_t saved;
};

class blockformat_test : public file_test {
 protected:
  // ucompress of a copy of the bytes: the result, or "<failed>".
  static std::string decode(const std::string& stored, fileref key = fileref()) {
    fileref f = bytes(stored);
    return f.ucompress(std::move(key)) ? content(f) : "<failed>";
  }
  // Takes the low byte of each mt19937 output. The standard fixes that generator's sequence, so a
  // seed gives the same bytes on every run; they serve as data that does not compress.
  static std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }
};

// "hello" behind its header: format 1, size 5, no compression, no cipher, checksum64("hello").
const std::string kHelloHeaderForm = hex("0100050000000000"
                                         "6d656c6c6f000000") +
                                     "hello";
// 48 bytes of "abcd" as LZO1X-1 behind its header (checksum 0x30: the words cancel, the length stays).
const std::string kLzoForm =
    hex("0100300000000300"
        "3000000000000000"
        "056162636461626364321c0000026162636461626364616263646162636461626364110000");
// "secret payload!!" behind a mode-4 header, enciphered with the key 00 01 .. 1f and a zero IV.
const std::string kAesForm =
    hex("0100100000000004"
        "021c0f1d04100151"
        "cc44b4da49ad8cfeb2ae3d45e191ec724886a883157a37a102d08445b150ae21");

// n counts repetitions, not bytes: abcd(12) is 48 bytes long.
std::string abcd(int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b += "abcd";
  return b;
}

fileref aes_key() {
  std::string k;
  for (int i = 0; i < 32; ++i) k += static_cast<char>(i);
  fileref f;
  f.from_bytes(k.data(), 32);
  return f;
}

// The 13-byte row shows the tail rule: 0807060504030201 XOR 0d0c0b0a09 is 0807060808080808, and
// XOR with the length 13 turns the last byte into 05. In the row of 48 bytes, six equal words
// cancel and only 0x30 remains.
TEST_F(blockformat_test, checksum64_is_the_xor_of_little_endian_words_and_the_length) {
  struct row {
    std::string data;
    uint64_t sum;
  } rows[] = {
      {"", 0},
      {hex("0100000000000000"), 9},
      {hex("0102030405060708090a0b0c0d"), 0x807060808080805ULL},
      {"hello", 0x6f6c6c656dULL},
      {abcd(12), 0x30},
      {"secret payload!!", 0x510110041d0f1c02ULL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.data);
    // Shifts 0 to 7 put the data at each alignment within an 8-byte word; the sum has to stay the
    // same.
    for (size_t shift = 0; shift < 8; ++shift) {  // wherever the bytes sit in memory
      std::string padded = std::string(shift, '?') + r.data;
      EXPECT_EQ(checksum64(padded.data() + shift, static_cast<int64_t>(r.data.size())), r.sum);
    }
  }
  EXPECT_EQ(checksum64(nullptr, -3), 0u);

  // Every byte shifted by 8 times its position modulo 8, XORed into the length, at any length.
  std::string noise = random_bytes(300, 3);
  // A byte-by-byte reference, computed independently, for lengths 0 to 260, which covers whole
  // words and every length of tail.
  for (size_t n = 0; n <= 260; ++n) {
    uint64_t expect = n;
    for (size_t i = 0; i < n; ++i)
      expect ^= static_cast<uint64_t>(static_cast<unsigned char>(noise[i])) << (8 * (i % 8));
    ASSERT_EQ(checksum64(noise.data(), static_cast<int64_t>(n)), n ? expect : 0u) << n;
    // Sums the bytes where they lie, from offset 33 to 40 depending on n, and again in a string of
    // their own. The last byte read is below 296, inside the 300 bytes of noise.
    ASSERT_EQ(checksum64(noise.data() + 40 - n % 8, static_cast<int64_t>(n)),
              checksum64(std::string(noise, 40 - n % 8, n).data(), static_cast<int64_t>(n)));
  }
}

TEST_F(blockformat_test, zlib_form_vectors) {
  fileref f = bytes("hello hello hello hello");
  bool compressed = false;
  EXPECT_TRUE(f.compress(100, compressed, fileref()));
  EXPECT_TRUE(compressed);
  // The prefix 17 00 is the size 23, and 78 da starts the zlib stream. The whole form is 18 bytes,
  // so it pays at 100 percent.
  EXPECT_EQ(content(f), hex("170078dacb48cdc9c957c8402701680308b1"));
  EXPECT_EQ(decode(content(f)), "hello hello hello hello");
  // Bytes after the zlib stream are ignored; a 3-byte block of the zlib form reads as one.
  EXPECT_EQ(decode(content(f) + "tail"), "hello hello hello hello");
  // The writer makes no zlib form of a 3-byte block, but the reader has to accept one.
  EXPECT_EQ(decode(hex("030078da4b4c4a0600024d0127")), "abc");

  // The short prefix holds sizes up to 65533.
  for (int n : {65533, 65534}) {
    // 65533 is fd ff in the two-byte prefix. 65534 no longer fits there, so it becomes 00 00
    // followed by fe ff 00 00.
    SCOPED_TRACE(n);
    fileref big = bytes(std::string(static_cast<size_t>(n), 'a'));
    ASSERT_TRUE(big.compress(100, compressed, fileref()));
    ASSERT_TRUE(compressed);
    std::string form = content(big);
    if (n == 65533)
      EXPECT_EQ(form.substr(0, 4), hex("fdff78da"));
    else
      EXPECT_EQ(form.substr(0, 8), hex("0000feff000078da"));
    EXPECT_EQ(decode(form), std::string(static_cast<size_t>(n), 'a'));
  }
  // Successful round trips log nothing.
  EXPECT_TRUE(lines().empty());
}

TEST_F(blockformat_test, a_ten_byte_block_is_refused_by_the_writer) {
  fileref f = bytes("aaaaaaaaaa");
  // Starts as true so that the check below proves compress clears it even when it fails.
  bool compressed = true;
  // 1000 percent would allow 100 bytes of output, so the refusal comes from the 11-byte minimum
  // and not from compression that does not pay.
  EXPECT_FALSE(f.compress(1000, compressed, fileref()));
  EXPECT_FALSE(compressed);
  EXPECT_TRUE(saw("zlib_compress: srcsize=10, dstsize="));
  EXPECT_TRUE(saw("assert error (srcsize >= 11), fileref line"));
  EXPECT_TRUE(saw("assert error (res >= 0), fileref line"));
  EXPECT_TRUE(saw("ERROR: <0001> fileref::compress(1000,9,2,0) on 10 bytes failed with code -1"));
  EXPECT_EQ(content(f), "aaaaaaaaaa");
}

TEST_F(blockformat_test, stored_form_when_compression_does_not_pay) {
  fileref f = bytes("abc");
  filebase* source = f.get();
  bool compressed = true;
  EXPECT_TRUE(f.compress(100, compressed, fileref()));
  EXPECT_FALSE(compressed);
  EXPECT_EQ(content(f), hex("0200dd71") + "abc");
  // The marker and the source are two children; the source bytes are not copied behind the marker,
  // which the pointer comparison below confirms.
  EXPECT_EQ(f.numchildren(), 2);
  fileref back(f);
  EXPECT_EQ(fileref::ucompress_stored(back), 1);
  EXPECT_EQ(back.get(), source);  // the source block itself, no copy
  EXPECT_EQ(decode(content(f)), "abc");

  std::string noise = random_bytes(1000, 7);
  // At 100 percent the noise does not shrink, and a negative percentage leaves no room for any
  // output. Both fall back to the stored form and still count as success.
  for (int percent : {100, -5}) {
    SCOPED_TRACE(percent);
    fileref r = bytes(noise);
    EXPECT_TRUE(r.compress(percent, compressed, fileref()));
    EXPECT_FALSE(compressed);
    EXPECT_EQ(content(r), hex("0200dd71") + noise);
  }
  {
    // With this bit set there is no fallback: compression that does not pay makes compress return
    // false and leave the block alone.
    xflag_scope no_stored(10, 0x8000);
    fileref r = bytes(noise);
    EXPECT_FALSE(r.compress(100, compressed, fileref()));
    EXPECT_FALSE(compressed);
    EXPECT_EQ(content(r), noise);
  }
  // A source without contiguous bytes is copied once.
  fileref cat;
  cat.attach(new filecat(2));
  cat.append(bytes("hello hello "));
  cat.append(bytes("hello hello"));
  EXPECT_TRUE(cat.compress(100, compressed, fileref()));
  EXPECT_TRUE(compressed);
  EXPECT_EQ(content(cat), hex("170078dacb48cdc9c957c8402701680308b1"));

  // A stored form too short for its marker, or with a wrong one, is refused.
  EXPECT_EQ(decode(hex("0200")), "<failed>");
  EXPECT_EQ(decode(hex("0200dd")), "<failed>");
  EXPECT_FALSE(saw("assert error"));  // the length is checked before the marker
  // A full-length marker with a wrong last byte does log the assertion, so this case has to follow
  // the check that none was seen.
  EXPECT_EQ(decode(hex("0200dd72") + "abc"), "<failed>");
  EXPECT_TRUE(saw("assert error (header.b2 == 0x71), fileref line"));
  EXPECT_TRUE(saw("fileref::uncompress(0,0) failed with -1"));
}

TEST_F(blockformat_test, header_form_without_compression) {
  fileref h = bytes("hello");
  filebase* source = h.get();
  // The header is put in front of the source block itself, and decrypt_only hands that same block
  // back, as the pointer comparison shows.
  EXPECT_EQ(h.write_header_only(), 1);
  EXPECT_EQ(content(h), kHelloHeaderForm);
  fileref back(h);
  EXPECT_EQ(decrypt_only(back), 1);
  EXPECT_EQ(back.get(), source);
  EXPECT_EQ(decode(kHelloHeaderForm), "hello");

  std::string unchecked = kHelloHeaderForm;
  // Bytes 8 to 15 hold the checksum; 0 there means the payload is accepted unverified.
  unchecked.replace(8, 8, std::string(8, '\0'));
  EXPECT_EQ(decode(unchecked), "hello");
  EXPECT_TRUE(lines().empty());

  std::string damaged = kHelloHeaderForm;
  // Offset 20 is the last letter of "hello", 16 header bytes plus 4. Changing 6f to 4f alters just
  // the fifth byte of the checksum, as the expected log line shows.
  damaged[20] = 'O';
  fileref d = bytes(damaged);
  EXPECT_FALSE(d.ucompress(fileref()));
  EXPECT_TRUE(saw("decrypt_only: CHECKSUM mismatch! (0000004f6c6c656d != 0000006f6c6c656d)"));
  EXPECT_TRUE(saw("fileref::uncompress(0,0) failed with -1"));
  EXPECT_EQ(content(d), damaged);  // left as it was
  {
    // The bit works on both sides: the reader skips the comparison, and the writer stores 0 as the
    // checksum, which gives exactly the unchecked form above.
    xflag_scope off(10, 0x1000);
    EXPECT_EQ(decode(damaged), "hellO");
    fileref w = bytes("hello");
    w.write_header_only();
    EXPECT_EQ(content(w), unchecked);
  }
}

TEST_F(blockformat_test, header_form_with_lzo) {
  EXPECT_EQ(decode(kLzoForm), abcd(12));
  fileref f = bytes(abcd(12));
  // At 200 percent the limit is 96 bytes, enough for the 53 of the header form.
  EXPECT_EQ(lzo_compress(f, 200), 1);
  EXPECT_EQ(content(f), kLzoForm);
  fileref small = bytes(abcd(12));
  EXPECT_EQ(lzo_compress(small, 100), 0);  // 53 bytes do not fit in 48
  EXPECT_EQ(lzo_compress(small, 33), 0);   // a limit of 16 bytes or less never pays
  EXPECT_EQ(content(small), abcd(12));
  for (int n : {0, 100, 70000}) {
    SCOPED_TRACE(n);
    std::string b = abcd(n);
    fileref r = bytes(b);
    if (n == 0) continue;
    ASSERT_EQ(lzo_compress(r, 100), 1);
    EXPECT_EQ(decode(content(r)), b);
  }
  EXPECT_TRUE(lines().empty());

  // A wrong checksum fails, leaving the block decompressed.
  std::string damaged = kLzoForm;
  // Offset 8 is the low byte of the checksum, so the payload still decompresses in full and only
  // the comparison fails.
  damaged[8] = 0x31;
  fileref d = bytes(damaged);
  EXPECT_FALSE(d.ucompress(fileref()));
  EXPECT_TRUE(saw("lzo_uncompress: CHECKSUM mismatch! (0000000000000030 != 0000000000000031)"));
  EXPECT_TRUE(saw("fileref::uncompress(0,3) failed with -3"));
  // Unlike a mismatch without compression, which keeps the damaged block, this one leaves the
  // decompressed bytes even though ucompress returned false.
  EXPECT_EQ(content(d), abcd(12));

  struct row {
    const char* name;
    std::string form;
    const char* line;
  } rows[] = {
      {"input after the end marker", kLzoForm + "x",
       "lzo_uncompress: uncompress failed! code=-8, srcsize=38, dstsize=48"},
      {"announced size short", hex("01002f00") + kLzoForm.substr(4), "lzo_uncompress: uncompress failed! code=-5"},
      {"announced size long", hex("01003100") + kLzoForm.substr(4), "lzo_uncompress: uncompress failed! code=0"},
      {"truncated", kLzoForm.substr(0, 40), "lzo_uncompress: uncompress failed! code=-4"},
      {"negative size", hex("0100ffffffff") + kLzoForm.substr(6), "lzo_uncompress: uncompressed size -1 out of range"},
      {"size past the limit", hex("0100ffffff7f") + kLzoForm.substr(6),
       "lzo_uncompress: uncompressed size 2147483647 out of range (at most 67505184)"},
  };
  // The rows damage one thing at a time. The payload really yields 48 bytes: announcing 47 (2f)
  // overruns the output, and announcing 49 (31) ends cleanly but short. The last row relies on the
  // default limit, 65412 * 1032 = 67505184.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    forget();
    EXPECT_EQ(decode(r.form), "<failed>");
    EXPECT_TRUE(saw(r.line));
    EXPECT_TRUE(saw("fileref::uncompress(0,3) failed with -2"));
  }
}

TEST_F(blockformat_test, mode_1_is_aes_128_cbc_with_the_shared_vector) {
  using namespace cipher_vectors;
  const std::string key = mode1_key();
  fileref k;
  k.from_bytes(key.data(), 16);
  // The header of kAesForm (same payload, same checksum) with mode 1.
  std::string form = kAesForm.substr(0, 16) + from_hex(mode1_cipher_hex);
  // Offset 7 is the encryption mode. The rest of the header can stay, because its checksum covers
  // the clear payload and not the cipher text.
  form[7] = 1;
  EXPECT_EQ(decode(form, k), mode1_plain);

  struct row {
    std::string plain, cipher;
  } rows[] = {{mode1_plain, from_hex(mode1_cipher_hex)}, {from_hex(fips197_plain_hex), from_hex(fips197_cipher_hex)}};
  const unsigned char zero_iv[16] = {};
  const auto* kp = reinterpret_cast<const unsigned char*>(key.data());
  for (const row& r : rows) {
    // cipher_pass needs n + 16 bytes of room, at most 48 here.
    unsigned char out[64];
    // 16 bytes fill a block exactly, so PKCS#7 adds a whole block of padding and the output is 32.
    int32_t n = blockformat::cipher_pass(encmode_1, true, kp, 16, zero_iv,
                                         reinterpret_cast<const unsigned char*>(r.plain.data()), 16, out);
    ASSERT_EQ(n, 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), r.cipher);
    n = blockformat::cipher_pass(encmode_1, false, kp, 16, zero_iv,
                                 reinterpret_cast<const unsigned char*>(r.cipher.data()), 32, out);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), r.plain);
  }
  // Refusals: a mode without a cipher, a key of another length, damaged or partial cipher text.
  unsigned char out[64];
  const std::string c = from_hex(mode1_cipher_hex);
  const auto* cp = reinterpret_cast<const unsigned char*>(c.data());
  EXPECT_EQ(blockformat::cipher_pass(encmode_2, false, kp, 16, zero_iv, cp, 32, out), -1);
  // The length is refused before the key is read, so announcing 32 for a 16-byte key is harmless
  // here.
  EXPECT_EQ(blockformat::cipher_pass(encmode_1, false, kp, 32, zero_iv, cp, 32, out), -1);
  EXPECT_EQ(blockformat::cipher_pass(encmode_1, false, kp, 16, zero_iv, cp, 31, out), -1);
  std::string damaged = c;
  // Changing the last cipher byte scrambles the whole final block on decode, and that block is all
  // padding, so the final step rejects it.
  damaged[31] ^= 1;
  EXPECT_EQ(blockformat::cipher_pass(encmode_1, false, kp, 16, zero_iv,
                                     reinterpret_cast<const unsigned char*>(damaged.data()), 32, out),
            -1);
  // A thread keeps its cipher state from pass to pass: after the refusals above and a pass of
  // another cipher, the known answer comes again, both ways.
  const std::string wide_key(32, '\x07');
  const auto* plain = reinterpret_cast<const unsigned char*>(mode1_plain.data());
  // A pass of mode 4 in between makes the thread's context change cipher, so the mode 1 passes
  // that follow have to set theirs again.
  unsigned char wide[64];
  ASSERT_EQ(blockformat::cipher_pass(encmode_aes_256_cbc, true, reinterpret_cast<const unsigned char*>(wide_key.data()),
                                     32, zero_iv, plain, 16, wide),
            32);
  EXPECT_NE(std::string(reinterpret_cast<char*>(wide), 32), c);
  ASSERT_EQ(blockformat::cipher_pass(encmode_1, true, kp, 16, zero_iv, plain, 16, out), 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), c);
  ASSERT_EQ(blockformat::cipher_pass(encmode_1, false, kp, 16, zero_iv, cp, 32, out), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), mode1_plain);
}

// Offset 6 of the header is the compress mode and offset 7 the encryption mode; most rows change
// one of these or the key and expect the message of the check that catches it.
TEST_F(blockformat_test, modes_and_keys_of_the_header_form) {
  EXPECT_EQ(decode(kAesForm, aes_key()), "secret payload!!");

  std::string zlib_mode = kHelloHeaderForm;
  zlib_mode[6] = 2;
  std::string unknown_mode = kHelloHeaderForm;
  unknown_mode[6] = 5;
  std::string mode5 = kAesForm;
  mode5[7] = 5;
  std::string mode2 = kAesForm;
  mode2[7] = 2;
  // Leaves 31 bytes of cipher text, which is refused before any deciphering.
  std::string odd = kAesForm.substr(0, kAesForm.size() - 1);
  // Only the header remains. Zero bytes pass the multiple-of-16 test, so this one is caught by the
  // final step instead.
  std::string empty = kAesForm.substr(0, 16);
  fileref short_key;
  short_key.from_bytes("0123456789abcdef", 16);
  fileref wrong = aes_key();
  // Changes the first key byte from 0 to '!'. The length stays right, so the failure shows up only
  // as bad padding, result -4.
  wrong.setdata(0, 1, "!");
  struct row {
    const char* name;
    std::string form;
    fileref key;
    const char* line;
  } rows[] = {
      {"zlib is not a header mode", zlib_mode, fileref(), "uncompress error: new format cannot be zlib"},
      {"unknown compress mode", unknown_mode, fileref(), "uncompress: unknown compressmode: 5"},
      {"unknown encryption mode", mode5, aes_key(), "uncompress: unknown encryption mode 5"},
      {"no key", kAesForm, fileref(), "fileref::ucompress: encryption mode=4, yet no decrypt key provided"},
      {"key of the wrong length", kAesForm, short_key,
       "fileref::ucompress: encryption mode=4, decryption key length = 16 bytes, not 32"},
      {"a mode whose cipher no peer fixed", mode2, short_key,
       "ERROR: <0001> fileref::decrypt: encryption mode 2 is not supported: no peer has fixed its cipher"},
      {"wrong key", kAesForm, wrong,
       "fileref::uncompress(format=1, encmode=4, size=48, headersize=16) failed decryption with res=-4"},
      {"not whole cipher blocks", odd, aes_key(), "assert error ((data.size()%16) == 0), fileref line"},
      {"empty enciphered payload", empty, aes_key(), "failed decryption with res=-4"},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    forget();
    EXPECT_EQ(decode(r.form, r.key), "<failed>");
    EXPECT_TRUE(saw(r.line));
  }
  forget();
  // The same block as in the table, this time for the assertion line that is logged besides the
  // message.
  EXPECT_EQ(decode(mode5, aes_key()), "<failed>");
  EXPECT_TRUE(saw("assert error (emode >= 0 && emode <= encmode_aes_256_cbc), fileref line"));

  fileref none;
  fileref src = bytes(kAesForm.substr(16));
  fileref small;
  small.alloc(8);
  // 32 bytes of cipher text need a destination of 48, so an existing one of 8 is refused and not
  // enlarged.
  EXPECT_EQ(fileref::decrypt(src, small, 4, aes_key()), -1);
  fileref out;
  // A null destination is allocated with 48 bytes. That size is the return value, while the
  // destination itself ends up holding 16.
  EXPECT_EQ(fileref::decrypt(src, out, 4, aes_key()), 48);
  EXPECT_EQ(content(out), "secret payload!!");
  forget();
  EXPECT_EQ(fileref::encrypt(src, none, aes_key()), -1);
  EXPECT_TRUE(saw("fileref::encrypt refused"));
}

TEST_F(blockformat_test, short_and_unknown_blocks) {
  for (int n = 0; n < 16; ++n) {
    SCOPED_TRACE(n);
    forget();
    // A prefix of a format 1 block. The filler would read as mode 4 at offset 7, so -2 for 8 to 15
    // bytes shows that the length is checked before the mode is read.
    std::string b = (hex("0100") + std::string(14, '\x04')).substr(0, static_cast<size_t>(n));
    EXPECT_EQ(decode(b), "<failed>");
    EXPECT_EQ(fileref::is_encrypted(bytes(b)), -2);
    if (n >= 2) {
      EXPECT_TRUE(saw("uncompress error: src size too small: " + std::to_string(n) + " < 16"));
    }
  }
  // The block inside is a valid enciphered one, so the -1 expected below comes only from the
  // container having no contiguous bytes.
  fileref cat;
  cat.attach(new filecat(1));
  cat.append(bytes(kAesForm));
  struct row {
    std::string form;
    int32_t mode;
  } rows[] = {
      {kAesForm, 4},        {kHelloHeaderForm, 0}, {hex("0200dd71"), 0},
      {hex("03000002"), 2}, {hex("030000"), -2},   {hex("0100000000000007") + std::string(8, '\0'), -4},
      {hex("0900"), -3},
  };
  // For a first word of 3 the mode sits at offset 3, so four bytes are enough and three give -2.
  // For format 1 it sits at offset 7, and 7 is above the last mode, hence -4.
  for (const row& r : rows) EXPECT_EQ(fileref::is_encrypted(bytes(r.form)), r.mode);
  EXPECT_TRUE(saw("Unknown format in is_encrypted: 9"));
  EXPECT_EQ(fileref::is_encrypted(cat), -1);

  // zlib forms whose sizes cannot be trusted are refused before anything is allocated.
  struct bad {
    const char* name;
    std::string form;
    const char* line;
  } bads[] = {
      {"no long prefix", hex("000001"), "zlib_uncompress: 3 bytes hold no 6-byte size prefix"},
      {"negative size", hex("0000ffffffff78da"), "zlib_uncompress: uncompressed size -1 out of range"},
      {"past the limit", hex("0000ffffff7f78da"), "zlib_uncompress: uncompressed size 2147483647 out of range"},
      {"corrupt stream", hex("0500") + "garbage", "zlib_uncompress: uncompress failed: -3, dstsize=0, savesize=5"},
      {"size longer than the data", hex("0500") + hex("78da4b4c4a0600024d0127"),
       "zlib_uncompress: uncompress failed: 0, dstsize=3, savesize=5"},
  };
  // A first word of 0 announces the long prefix, so three bytes cannot hold it. The last row
  // carries a sound stream of 3 bytes under a size of 5: zlib reports 0, and the length comparison
  // refuses it.
  for (const bad& b : bads) {
    SCOPED_TRACE(b.name);
    forget();
    EXPECT_EQ(decode(b.form), "<failed>");
    EXPECT_TRUE(saw(b.line));
    EXPECT_TRUE(saw("fileref::uncompress(0,0) failed with -1"));
  }
  EXPECT_EQ(decode(""), "<failed>");
  fileref none;
  EXPECT_FALSE(none.ucompress(fileref()));
}

// 5000 bytes are one more than the limit of 4999. The limit is shared by the whole process, so the
// default is set again before the last check, which also shows that the same stored bytes decode
// once more.
TEST_F(blockformat_test, the_size_limit_is_a_setting) {
  fileref f = bytes(std::string(5000, 'z'));
  bool compressed = false;
  ASSERT_TRUE(f.compress(100, compressed, fileref()));
  std::string form = content(f);
  blockformat::set_max_uncompressed_size(4999);
  EXPECT_EQ(decode(form), "<failed>");
  EXPECT_TRUE(saw("uncompressed size 5000 out of range (at most 4999)"));
  blockformat::set_max_uncompressed_size(blockformat::DEFAULT_MAX_UNCOMPRESSED);
  EXPECT_EQ(decode(form), std::string(5000, 'z'));
}

}  // namespace
