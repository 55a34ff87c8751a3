// What the platform hands the reparse and volume code: a reparse data buffer (first byte 0) or
// lines of the mount table (any other first byte). Names are read only inside the bytes given, and
// a parsed table's look-ups answer entries of the table.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "winfs/linux_machine.h"
#include "winfs/reparse_buffer.h"

int fuzz_reparse_data(const uint8_t* data, size_t size) {
  fuzz_setup();
  if (size == 0) return 0;
  if (data[0] == 0) {
    reparse_buffer::contents c;
    ustring why;
    if (reparse_buffer::parse(data + 1, size - 1, c, &why)) {
      // Every name read came from inside the bytes: two bytes a unit, at most the whole buffer.
      FUZZ_CHECK(static_cast<size_t>(c.substitute_name.bytelength()) <= 3 * (size - 1));
      FUZZ_CHECK(static_cast<size_t>(c.print_name.bytelength()) <= 3 * (size - 1));
    } else {
      FUZZ_CHECK(why.bytelength() > 0);
    }
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const mount_table table = mount_table::parse(text);
  for (const mount_entry& e : table.entries()) {
    FUZZ_CHECK(!e.mount_point.empty() && e.mount_point[0] == '/');
    const mount_entry* held = table.holding(e.mount_point);
    FUZZ_CHECK(held != nullptr && held->mount_point.size() >= e.mount_point.size());
    FUZZ_CHECK(table.at(e.mount_point) != nullptr);
  }
  return 0;
}
