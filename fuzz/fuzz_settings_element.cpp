// A settings element from outside (an encodings setting inline or from a file): any bytes either
// give an element or nothing, and the pages read from it are whatever numbers it holds.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/encodings_settings.h"

namespace {
struct fuzz_file {
  std::string bytes;
  bool isnull() const { return false; }
  int32_t size() const { return static_cast<int32_t>(bytes.size()); }
  void read(int32_t offset, int32_t count, char* out) const { memcpy(out, bytes.data() + offset, count); }
};
}  // namespace

int fuzz_settings_element(const uint8_t* data, size_t size) {
  fuzz_setup();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<element_shape> e = parse_setting_element(bytes);
  if (e) {
    for (const auto& [name, value] : e->attributes) FUZZ_CHECK(e->get(name) != nullptr);
  }
  int32_t page = 0;
  read_codepage_setting("names", page, fuzz_file{bytes});
  return 0;
}
