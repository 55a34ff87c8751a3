// The control channel's frame reader on received bytes (size word removed): the header check,
// deciphering of versions 2 and 3 with a known body key, and parsing into a message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctl/ctl_keys.h"
#include "ctl/ctl_message_header.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"

namespace {

// The body key 00 01 .. 0f (the one the seed frames are enciphered with).
void load_keys() {
  static const bool done = (fuzz_load_keys("ctl_body_key=000102030405060708090a0b0c0d0e0f\n"), true);
  (void)done;
}

}  // namespace

int fuzz_ctl_frame(const uint8_t* data, size_t size) {
  fuzz_setup();
  load_keys();
  if (size > 1 << 20) return 0;
  const int32_t n = static_cast<int32_t>(size);
  fileref block;
  if (n > 0) block.from_bytes(data, n);

  fileref checked(block);
  const int32_t version = n > 0 ? ctl_message_header::checkheader(checked) : 0;
  FUZZ_CHECK(version >= 0 && version <= ctl_message_header::version_newest);
  if (version == 1) FUZZ_CHECK(checked.size() == n - ctl_message_header::SIZE);
  if (version >= 2) {
    // Deciphered: never longer than the cipher text, whole blocks of it, one NUL at the end.
    FUZZ_CHECK((n - ctl_message_header::SIZE) % 16 == 0);
    FUZZ_CHECK(checked.size() >= 1 && checked.size() <= n - ctl_message_header::SIZE);
    FUZZ_CHECK(checked.constdata()[checked.size() - 1] == 0);
  }

  ctl_messagep mess = ctl_frame_message(block);
  if (version == 0) FUZZ_CHECK(mess.isnull());
  if (!mess.isnull() && mess->element()->is_valid()) {
    // A parsed message sent again at each version reads back as the same text.
    const fileref text = mess->element()->write_to_file("", false);
    for (int32_t v = 1; v <= ctl_message_header::version_newest; ++v) {
      ctl_message_header h;
      fileref out;
      FUZZ_CHECK(ctl_message_header::build(text, h, out, v));
      std::string frame(reinterpret_cast<const char*>(h.bytes), ctl_message_header::SIZE);
      fileref flat(out);
      flat.flatten();
      if (flat.size() > 0) frame.append(flat.constdata(), static_cast<size_t>(flat.size()));
      fileref again;
      again.from_bytes(frame.data(), static_cast<int32_t>(frame.size()));
      FUZZ_CHECK(ctl_message_header::checkheader(again) == v);
      fileref plain(text);
      plain.flatten();
      FUZZ_CHECK(again.size() == plain.size() + (v >= 2 ? 1 : 0));
      FUZZ_CHECK(plain.size() == 0 ||
                 memcmp(again.constdata(), plain.constdata(), static_cast<size_t>(plain.size())) == 0);
    }
  }
  return 0;
}
