// key=value lists from flag files and peers expanded into a string table: malformed items are
// skipped, and the table's own list expands back into the same table.
#include <cstdint>
#include <vector>

#include "base/strassoc.h"
#include "fuzz_support.h"
#include "text/ustring.h"

int fuzz_strassoc(const uint8_t* data, size_t size) {
  fuzz_setup();
  if (size < 1) return 0;
  // The first byte picks one of the separators the callers use.
  static const char kSeparators[] = {';', ',', '\n', '&', ' ', '|'};
  const char sep = kSeparators[data[0] % sizeof kSeparators];
  const ustring text = fuzz_text(data + 1, size - 1);

  strassoc table;
  table.expand(text, sep);
  for (const ustring& key : table.keys()) {
    FUZZ_CHECK(!key.isempty());
    (void)table.get_int(key);
    (void)table.get_uint(key);
    (void)table.get_double(key);
  }

  strassoc copy;
  copy.expand(table.filelist_text(sep), sep);
  // "k==" stores an empty value, which the list writes as "k=" and expand skips: every other
  // entry comes back.
  for (const ustring& key : table.keys()) {
    if (!table.get(key).isempty()) FUZZ_CHECK(copy.get(key).equals(table.get(key)));
  }
  FUZZ_CHECK(copy.size() <= table.size());
  (void)strassoc::to_int(text);
  (void)strassoc::to_uint(text);
  (void)strassoc::to_double(text);
  return 0;
}
