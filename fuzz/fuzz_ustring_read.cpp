// The two stream forms of a string read from outside bytes: the text-stream form (decimal length,
// a separator, the bytes) and the data-block form (4-byte little-endian length, the bytes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "base/exceptions.h"
#include "fuzz_support.h"
#include "text/ustring.h"

namespace {

// A data-block reader over the input that answers what it delivered: at the end of the input it
// comes back short, which the string refuses.
struct block_reader {
  const uint8_t* data;
  size_t size;
  size_t offset = 0;
  int32_t read(void* p, int32_t n) {
    size_t give = n < 0 ? 0 : std::min(static_cast<size_t>(n), size - offset);
    if (give) memcpy(p, data + offset, give);
    offset += give;
    return static_cast<int32_t>(give);
  }
};

struct block_writer {
  std::string bytes;
  void write(const void* p, int32_t n) { bytes.append(static_cast<const char*>(p), static_cast<size_t>(n)); }
};

}  // namespace

int fuzz_ustring_read(const uint8_t* data, size_t size) {
  fuzz_setup();
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Text-stream form: a string that reads back writes a form that reads back to the same bytes.
  {
    std::istringstream in(input);
    ustring s("previous");
    bool ok = false;
    try {
      ok = s.read(in);
    } catch (const server_exception&) {
      // A length outside the form is an assertion that throws: the caller sees a bad stream.
    }
    if (!ok) {
      FUZZ_CHECK(s.isempty());
    } else {
      std::ostringstream out;
      s.write(out);
      std::istringstream again(out.str());
      ustring back;
      FUZZ_CHECK(back.read(again));
      FUZZ_CHECK(back.bytelength() == s.bytelength());
      FUZZ_CHECK(memcmp(back.c_str(), s.c_str(), static_cast<size_t>(s.bytelength())) == 0);
    }
  }

  // Data-block form: consecutive strings until the block ends; each writes back to its own bytes.
  block_reader reader{data, size};
  try {
    for (int i = 0; i < 64 && reader.offset < size; ++i) {
      size_t start = reader.offset;
      ustring s(reader);
      block_writer w;
      s.write_stream(w);
      size_t used = reader.offset - start;
      // A length of 0 reads as the empty string: its 4 bytes are all it used.
      FUZZ_CHECK(w.bytes.size() == static_cast<size_t>(s.stream_length()));
      if (s.bytelength() > 0)
        FUZZ_CHECK(w.bytes == input.substr(start, used));
      else
        FUZZ_CHECK(used == 4);
    }
  } catch (const server_exception&) {
    // The block ended inside a string.
  }
  return 0;
}
