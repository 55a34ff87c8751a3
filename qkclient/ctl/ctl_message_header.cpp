/*
 * Turns control message text into framed, ciphered bytes and back. On the way out build() or
 * seal() ciphers the text from version 2 on, put_header() fills in magic, version and checksum,
 * and wire_bytes() puts a size word in front. On the way in ctl_frame_message() gives a block
 * without that size word to checkheader(), which verifies the header and leaves the plain text in
 * the block, and then parses it. The header holds no readable length: the data size goes into the
 * checksum, so both ends must arrive at the same size.
 */
#include "ctl/ctl_message_header.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <cstring>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_keys.h"
#include "file/blockformat.h"
#include "file/filemem.h"

namespace {

// Frame trace lines: bit 0x1 of the control channel's trace word; header and cipher lines 0x20.
bool frame_trace() { return ctl_tracing(0x1); }
bool header_trace() { return ctl_tracing(0x20); }

// Stores the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The casts come before the shifts because a top byte of 0x80 or more, shifted by 24 as a plain
// int, would run into the sign bit.
uint32_t get_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Covers the header bytes alone. Callers first put the data size into the checksum's own field, so
// the body counts through its length.
uint32_t ctl_message_header::crc_of(const unsigned char header[SIZE]) {
  return static_cast<uint32_t>(crc32(0L, header, SIZE));
}

// Ciphers from one buffer into a new one. Other key kinds and null or empty input pass through
// unchanged and count as success. On false, out has already been released. The two references must
// not name the same object, because out is released before in is read.
bool ctl_message_header::obfuscate(const fileref& in, fileref& out, int32_t direction, int32_t keykind,
                                   bool appendnull) {
  const bool decoding = direction == decode;
  if (header_trace())
    debug::printf("ctl_message_header::obfuscate decode:%d, appendnull:%d", decoding ? 1 : 0, appendnull ? 1 : 0);
  if ((keykind != ctl_keys::kind_ctl_body && keykind != ctl_keys::kind_agent_capsule) || in.isnull() ||
      in.size() == 0) {
    if (in.isnull())
      out.release();
    else
      out = in;
    return true;
  }
  out.release();
  unsigned char key[ctl_keys::KEY_SIZE];
  if (!ctl_keys::get(keykind, key)) {
    if (header_trace()) debug::printf("ctl_message_header::obfuscate no key of kind %d is loaded", keykind);
    return false;
  }
  fileref src(in);
  src.flatten();
  const int32_t n = src.size();
  // Keeps n + 17, for 16 bytes of padding and one NUL, from overflowing int32_t in the allocation
  // below.
  if (n > 2147483647 - 17) {
    OPENSSL_cleanse(key, sizeof key);
    return false;
  }
  // The NUL is added when decoding only. Input passed through above gets none, so an empty body
  // stays empty.
  const bool with_nul = appendnull && decoding;
  fileref buffer;
  buffer.alloc(n + 16 + (with_nul ? 1 : 0));
  static const unsigned char zero_iv[16] = {};
  const int32_t length =
      blockformat::cipher_pass(encmode_1, !decoding, key, ctl_keys::KEY_SIZE, zero_iv,
                               reinterpret_cast<const unsigned char*>(src.constdata()), n,
                               reinterpret_cast<unsigned char*>(buffer.data()));
  // Wiped before the result is checked, so that the failure path leaves no key on the stack
  // either.
  OPENSSL_cleanse(key, sizeof key);
  if (length < 0) {
    if (header_trace()) debug::printf("ctl_message_header::obfuscate the data does not decipher");
    return false;
  }
  if (with_nul) buffer.data()[length] = 0;
  // Cuts the worst-case buffer to what was produced. If 32 bytes decode to 20, the slice has 20
  // bytes, or 21 with the NUL, which counts in the size.
  out = buffer.getslice(0, length + (with_nul ? 1 : 0));
  return true;
}

namespace {

// A version outside the range selects the newest one instead of failing. Going through this one
// function keeps the size forecast and the header in step.
int32_t clamped_version(int32_t version) {
  return version <= ctl_message_header::version_nul || version > ctl_message_header::version_newest
             ? ctl_message_header::version_newest
             : version;
}

// The order matters: the size fills the field, the checksum is taken over the header in that
// state, and then it overwrites the size. checkheader() repeats these steps with the length it
// received.
void put_header(ctl_message_header& header, int32_t version, int32_t data_size) {
  header.bytes[0] = ctl_message_header::MAGIC;
  header.bytes[1] = static_cast<unsigned char>(version);
  put_le32(header.bytes + 2, static_cast<uint32_t>(data_size));
  put_le32(header.bytes + 2, ctl_message_header::crc_of(header.bytes));
}

// The body cipher over n bytes at p, written back over them: the buffer holds n + 16 bytes. The
// length of the result, or -1 when the key is not loaded or the data does not decipher.
int32_t cipher_in_place(unsigned char* p, int32_t n, bool encoding) {
  unsigned char key[ctl_keys::KEY_SIZE];
  if (!ctl_keys::get(ctl_keys::kind_ctl_body, key)) return -1;
  static const unsigned char zero_iv[16] = {};
  const int32_t length = blockformat::cipher_pass(encmode_1, encoding, key, ctl_keys::KEY_SIZE, zero_iv, p, n, p);
  OPENSSL_cleanse(key, sizeof key);
  return length;
}

}  // namespace

// Here data_size is the size after ciphering, as data_size_for() gives it; the plain length would
// make the receiver's checksum differ.
void ctl_message_header::put(ctl_message_header& header, int32_t version, int32_t data_size) {
  put_header(header, clamped_version(version), data_size);
}

int64_t ctl_message_header::data_size_for(int32_t version, int64_t text_length) {
  if (clamped_version(version) == 1 || text_length <= 0) return text_length < 0 ? 0 : text_length;
  return (text_length / 16 + 1) * 16;
}

// An encoding stream with the same mode and key kind as cipher_in_place(). The result is null if
// the key is not loaded or the stream is not ready, so callers must test it.
std::unique_ptr<blockformat::cipher_stream> ctl_message_header::body_cipher() {
  unsigned char key[ctl_keys::KEY_SIZE];
  if (!ctl_keys::get(ctl_keys::kind_ctl_body, key)) return nullptr;
  static const unsigned char zero_iv[16] = {};
  auto stream = std::make_unique<blockformat::cipher_stream>(encmode_1, true, key, ctl_keys::KEY_SIZE, zero_iv);
  OPENSSL_cleanse(key, sizeof key);
  if (!stream->ok()) stream.reset();
  return stream;
}

// The header comes last because its checksum needs the final data size. On failure the header is
// untouched and data is released.
bool ctl_message_header::build(const fileref& text, ctl_message_header& header, fileref& data, int32_t version) {
  version = clamped_version(version);
  if (version == 1) {
    if (text.isnull())
      data.release();
    else
      data = text;
  } else if (!obfuscate(text, data, encode, ctl_keys::kind_ctl_body, false)) {
    return false;
  }
  put_header(header, version, data.size());
  return true;
}

// The size word counts header and data but not itself, lowest byte first: 32 data bytes give SIZE
// + 32.
std::string ctl_message_header::wire_bytes(const ctl_message_header& header, const char* data, size_t size) {
  const uint32_t word = static_cast<uint32_t>(SIZE + size);
  std::string out(SIZE_WORD, '\0');
  for (int i = 0; i < SIZE_WORD; ++i) out[static_cast<size_t>(i)] = static_cast<char>(word >> (8 * i));
  out.append(reinterpret_cast<const char*>(header.bytes), SIZE);
  if (size > 0) out.append(data, size);
  return out;
}

// An empty string means failure; a successful frame has at least the size word and the header,
// even for empty text.
std::string ctl_message_header::wire_frame(const std::string& text, int32_t version) {
  fileref in;
  in.from_bytes(text.data(), static_cast<int32_t>(text.size()));
  ctl_message_header header;
  fileref data;
  if (!build(in, header, data, version)) return {};
  data.flatten();
  return wire_bytes(header, data.size() > 0 ? reinterpret_cast<const char*>(data.constdata()) : "",
                    static_cast<size_t>(data.size()));
}

// Replaces text with its wire data, in the same buffer where possible. Otherwise it goes through
// build() and swaps in the new buffer once that has succeeded.
bool ctl_message_header::seal(fileref& text, ctl_message_header& header, int32_t version) {
  version = clamped_version(version);
  auto* list = dynamic_cast<filelist*>(text.get());
  const int32_t n = text.isnull() ? 0 : text.size();
  // Padding can write up to 16 bytes past the text, hence the check for spare capacity. A refcount
  // of 1 makes sure no other holder sees its text turn into ciphered bytes.
  if (version == 1 || n == 0 || !list || list->capacity() - n < 16 || list->refcount() != 1) {
    fileref data;
    if (!build(text, header, data, version)) return false;
    text = std::move(data);
    return true;
  }
  const int32_t length = cipher_in_place(reinterpret_cast<unsigned char*>(text.data()), n, true);
  if (length < 0) {
    if (header_trace()) debug::printf("ctl_message_header::seal no body key is loaded");
    return false;
  }
  list->lock();
  // Takes the padding into the list's size: 12 more bytes when 20 became 32.
  list->grow(length - n);
  list->unlock();
  put_header(header, version, length);
  return true;
}

// Returns the version with block reduced to its data, or 0 if refused. foreign_key becomes true
// only when the header was accepted but the body could not be deciphered, which includes the case
// of no loaded key.
int32_t ctl_message_header::checkheader(fileref& block, bool in_place, bool* foreign_key) {
  if (foreign_key) *foreign_key = false;
  if (block.size() < SIZE) {
    if (header_trace()) debug::printf("ctl_message_header::checkheader() block too short (%d)", block.size());
    return 0;
  }
  block.flatten();
  // Works on a copy, since recalculating the checksum overwrites its field with the size.
  unsigned char h[SIZE];
  memcpy(h, block.constdata(), SIZE);
  if (h[0] != MAGIC) {
    if (header_trace()) debug::printf("ctl_message_header::checkheader() magic mismatch 0x%x", h[0]);
    return 0;
  }
  const int32_t version = h[1];
  if (version < 1 || version > version_newest) {
    if (header_trace()) debug::printf("ctl_message_header::checkheader() version unknown 0x%x", h[1]);
    return 0;
  }
  const uint32_t stored = get_le32(h + 2);
  // The size comes from what arrived, so a block that was cut short or has extra bytes fails the
  // comparison.
  put_le32(h + 2, static_cast<uint32_t>(block.size() - SIZE));
  const uint32_t calc = crc_of(h);
  if (stored != calc) {
    if (header_trace())
      debug::printf("ctl_message_header::checkheader() crc mismatch mess 0x%lx, calc 0x%lx",
                    static_cast<unsigned long>(stored), static_cast<unsigned long>(calc));
    return 0;
  }
  // This path overwrites the block's own memory, so in_place suits callers whose received bytes
  // nobody else still needs. An empty body goes to the general path below.
  if (version >= 2 && in_place && block.size() > SIZE) {
    // Padding takes at least one byte, so the NUL after the plain text stays inside the block.
    const int32_t length =
        cipher_in_place(reinterpret_cast<unsigned char*>(block.data()) + SIZE, block.size() - SIZE, false);
    if (length < 0) {
      if (header_trace()) debug::printf("ctl_message_header::checkheader() the data does not decipher");
      if (foreign_key) *foreign_key = true;
      return 0;
    }
    block.data()[SIZE + length] = 0;
    // The slice includes the NUL: 32 bytes deciphered to 20 leave a block of 21.
    block = block.getslice(SIZE, length + 1);
    return version;
  }
  if (version == 1 && in_place && block.size() > SIZE) {
    // The plain text moves one byte down over the checked header, making room for the NUL its
    // parse reads up to: no copy into a new block.
    const int32_t length = block.size() - SIZE;
    char* bytes = block.data();
    // Needs memmove, as source and target overlap once the text is longer than one byte.
    memmove(bytes + SIZE - 1, bytes + SIZE, static_cast<size_t>(length));
    bytes[SIZE - 1 + length] = 0;
    block = block.getslice(SIZE - 1, length + 1);
    return version;
  }
  // Reached without in_place or with an empty body. Version 1 data leaves here as a slice without
  // a NUL.
  fileref data = block.getslice(SIZE, block.size() - SIZE);
  if (version >= 2) {
    fileref plain;
    if (!obfuscate(data, plain, decode, ctl_keys::kind_ctl_body, true)) {
      if (foreign_key) *foreign_key = true;
      return 0;
    }
    data = plain;
  }
  block = data;
  return version;
}

// Before version 3 the value is ignored. From 3 on, zero or less selects the default and a
// positive value is returned as given.
int32_t ctl_message_header::max_size_for(int32_t version, int32_t value) {
  if (version < 3) return MAXSIZE_V1;
  if (value <= 0) {
    if (debug::tracing())
      debug::printf("ctl_connection::set_mess_maxsize using default maxsize for version %d", version);
    return MAXSIZE_V3;
  }
  if (value != MAXSIZE_V3 && debug::tracing()) debug::printf("ctl_connection::set_mess_maxsize maxsize non-default");
  return value;
}

// Null means the block was dropped. Text that starts with '<' but does not parse still yields a
// message, after a warning, so callers must check that its element is valid.
ctl_messagep ctl_frame_message(fileref block, bool in_place, bool* foreign_key, const ustring& sender) {
  const char* from = sender.isempty() ? "an unnamed peer" : sender.c_str();
  // Cleared here as well, because an empty block returns before checkheader() could do it.
  if (foreign_key) *foreign_key = false;
  if (block.isnull() || block.size() == 0) {
    if (frame_trace()) debug::printf("ctl_connection::lowdata() Received no data!");
    return ctl_messagep();
  }
  const int32_t version = ctl_message_header::checkheader(block, in_place, foreign_key);
  if (version < 1 || version > ctl_message_header::version_newest) {
    if (frame_trace()) debug::printf("ctl_connection::lowdata() Unknown ctl message version %d, ignoring message", version);
    return ctl_messagep();
  }
  block.flatten();
  // Tests the first byte before any parsing, so text with leading white space is dropped too.
  if (block.size() == 0 || block.constdata()[0] != '<') {
    output::msg(output::MSG_WARNING, "<8479>INTERNAL: Invalid CTL message. Missing '<' (sent by %s; dropped)", from);
    return ctl_messagep();
  }
  ctl_messagep mess(new ctl_message(block, true));
  if (mess->element()->is_valid()) {
    if (debug::tracing()) {
      ustring image;
      mess->log_image(image, "\n");
      // Up to 32768 bytes are logged whole; a longer image is cut to its beginning unless the flag
      // bit is set.
      if (image.bytelength() <= 0x8000 || xflag_bit(15, 0x10000)) {
        debug::printf("ctl_connection::lowdata:\nrecv:%s", image.c_str());
      } else {
        debug::printf("ctl_connection::lowdata: large message (%d bytes), truncated message in this logging.\nrecv:%s",
                      image.bytelength(), image.substr(0, 255).c_str());
      }
    }
  } else {
    ustring image;
    mess->log_image(image, "\n");
    output::msg(output::MSG_WARNING, "<6669>INTERNAL: Invalid CTL message. '%s' (sent by %s)", image.c_str(), from);
    if (debug::tracing()) debug::printf("Invalid message '%s'", image.c_str());
  }
  return mess;
}
