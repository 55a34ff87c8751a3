// The stream transfers, hex texts and zero scans of filebase.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "file/filebase.h"
#include "file/filebuffer.h"
#include "file/filecheck.h"
#include "text/format.h"

// Copies through one reused chunk, so memory use does not grow with the block: 40000 bytes go out
// as 16384, 16384 and 7232. An empty block writes nothing.
void filebase::writeto(FILE* stream) {
  int32_t total = size();
  if (total <= 0) return;
  tagged_buffer chunk(FILE_CHUNK, "filebasedata");
  int32_t done = 0;
  while (done < total) {
    int32_t n = total - done > FILE_CHUNK ? FILE_CHUNK : total - done;
    getdata(done, n, chunk.get());
    // A stream that takes fewer bytes (a full disk, a closed pipe) must not pass for a copy.
    errno = 0;
    if (fwrite(chunk.get(), 1, static_cast<size_t>(n), stream) != static_cast<size_t>(n)) {
      // A short write need not set errno; EIO stands in then, so the exception does not carry 0.
      int err = errno != 0 ? errno : EIO;
      debug::printf("filebase::writeto wrote short at %d of %d bytes, errno=%d", done, total, err);
      throw unix_exception(err);
    }
    done += n;
  }
}

// The block's size decides how much is read: bytes beyond it stay in the stream, and a stream that
// ends early leaves the rest of the block with its former content.
void filebase::readfrom(FILE* stream) {
  int32_t total = size();
  if (total <= 0) return;
  tagged_buffer chunk(FILE_CHUNK, "filebasedata");
  int32_t done = 0;
  while (done < total) {
    int32_t want = total - done > FILE_CHUNK ? FILE_CHUNK : total - done;
    auto got = static_cast<int32_t>(fread(chunk.get(), 1, static_cast<size_t>(want), stream));
    if (got > 0) setdata(done, got, chunk.get());
    if (got < want) return;  // the stream ended: what came is stored
    done += got;
  }
}

namespace {

// Limits the text column to 7-bit characters, so bytes from 0x80 up become dots whatever isprint
// would say of them in the current locale.
bool printable7(unsigned char c) { return c > 0 && c < 0x80 && isprint(c); }

}  // namespace

void filebase::hexdump(bool compact, const ustring& title) {
  int32_t total = size();
  debug::printf("filebase::hexdump (%s) %d bytes", title.c_str(), total);
  // A block of this kind is described in one line instead of being read row by row.
  if (isfilezero()) {
    debug::printf("  filezero instance with %d zeros", total);
    return;
  }
  int32_t zeros = 0;
  int32_t lines = 0;
  int32_t offset = 0;
  unsigned char bytes[16];
  for (; offset < total; offset += 16) {
    // Rows are counted before the skip test, so hidden rows use up the limit too: 200 zero bytes
    // in compact mode give "{80 zeros}" and then 120 bytes remaining.
    if (compact && lines == 5) break;
    ++lines;
    int32_t n = total - offset > 16 ? 16 : total - offset;
    getdata(offset, n, bytes);
    if (compact) {
      bool all_zero = true;
      // A short last row of spaces is not treated as blank and is printed, whereas a short row of
      // zeros is skipped.
      bool all_blank = n == 16;
      for (int32_t i = 0; i < n; ++i) {
        all_zero = all_zero && bytes[i] == 0;
        all_blank = all_blank && bytes[i] == ' ';
      }
      if (all_zero || all_blank) {
        zeros += n;
        continue;
      }
    }
    // The pending run has to be printed before this row to keep the output in offset order.
    if (zeros) {
      debug::printf("{%d zeros}", zeros);
      zeros = 0;
    }
    // The longest row needs 81 bytes: 14 for a ten-digit offset and its marks, 48 for hex, 2
    // spaces, 16 characters and the terminator.
    char line[128];
    int at = snprintf(line, sizeof line, "{%5d}: ", offset);
    for (int32_t i = 0; i < 16; ++i) {
      // Missing bytes are padded with three spaces so the text column of a short row lines up with
      // the others.
      if (i < n)
        at += snprintf(line + at, sizeof line - static_cast<size_t>(at), "%02x ", bytes[i]);
      else
        at += snprintf(line + at, sizeof line - static_cast<size_t>(at), "   ");
    }
    line[at++] = ' ';
    line[at++] = ' ';
    for (int32_t i = 0; i < n; ++i) line[at++] = printable7(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
    line[at] = 0;
    // Passed through "%s" because the text column can contain a percent sign.
    debug::printf("%s", line);
  }
  if (zeros) debug::printf("{%d zeros}", zeros);
  // After the early break, offset is the first byte not examined; when the loop ran to its end it
  // is at or past total and nothing is printed.
  if (offset < total) debug::printf("hexdump truncated with %d bytes remaining", total - offset);
}

namespace {

// "%02x" of each byte joined by ".".
std::string hex_joined(const unsigned char* bytes, int32_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(n) * 3);
  for (int32_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

ustring filebase::hexprefix(int32_t n) {
  int32_t count = n < size() ? n : size();
  // A negative or zero n gives the empty text without touching the block.
  if (count <= 0) return ustring();
  tagged_buffer bytes(static_cast<uint64_t>(count), "filebasedata");
  getdata(0, count, bytes.get());
  return ustring(hex_joined(reinterpret_cast<unsigned char*>(bytes.get()), count));
}

ustring filebase::hexrange(int32_t n, int32_t start) {
  int32_t total = size();
  // The start is clamped first because the limit on n is measured from it.
  if (start > total) start = total;
  if (start < 0) start = 0;
  if (n > total - start) n = total - start;
  if (n < 0) n = 0;
  std::string out = format_string_std("(%d from %d)", n, start).to_std();
  if (n > 0) {
    tagged_buffer bytes(static_cast<uint64_t>(n), "filebasedata");
    getdata(start, n, bytes.get());
    out += hex_joined(reinterpret_cast<unsigned char*>(bytes.get()), n);
  }
  return ustring(out);
}

// A run as long as the buffer means no other byte was met. For a null pointer the run is 0, so the
// answer is false unless n is 0 too.
bool filebase::allzero(const void* p, int64_t n) { return zerorun(p, n, true) == n; }

// Long buffers are scanned in three phases: bytes up to an 8-byte boundary, whole words while they
// are zero, then bytes again to find the exact end of the run. With aligned data and a first set
// byte at 37, words reach 32 and bytes finish at 37.
int64_t filebase::zerorun(const void* p, int64_t n, bool from_start) {
  if (n <= 0 || !p) return 0;
  const auto* b = static_cast<const unsigned char*>(p);
  int64_t zeros = 0;
  if (from_start) {
    int64_t i = 0;
    if (n > 16) {
      while (i < n && (reinterpret_cast<uintptr_t>(b + i) & 7) != 0 && b[i] == 0) ++i;
      // The byte loop also stops at a set byte, perhaps before the boundary; word steps start just
      // when alignment was reached.
      if (i < n && (reinterpret_cast<uintptr_t>(b + i) & 7) == 0) {
        uint64_t w;
        while (i + 8 <= n && (memcpy(&w, b + i, 8), w == 0)) i += 8;
      }
    }
    while (i < n && b[i] == 0) ++i;
    zeros = i;
  } else {
    int64_t end = n;  // bytes [end, n) are zero
    if (n > 16) {
      while (end > 0 && (reinterpret_cast<uintptr_t>(b + end) & 7) != 0 && b[end - 1] == 0) --end;
      // The same phases run backwards from the end: with aligned data, n 100 and the last set byte
      // at 80, end moves from 100 to 96 by bytes, to 88 by a word and to 81 by bytes, giving 19.
      if (end > 0 && (reinterpret_cast<uintptr_t>(b + end) & 7) == 0) {
        uint64_t w;
        while (end >= 8 && (memcpy(&w, b + end - 8, 8), w == 0)) end -= 8;
      }
    }
    while (end > 0 && b[end - 1] == 0) --end;
    zeros = n - end;
  }
  FILE_ASSERT(zeros >= 0 && zeros <= n, "zeros >= 0 && zeros <= bufsize", "filebase");
  return zeros;
}
