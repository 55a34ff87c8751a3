// servlog_history_entry: one file of the server log's history (a rotated log), known by its folder,
// its name and the number text in its name; entries order by that number, and an entry whose
// number is below the limit counts as older (due for removal).
// A plain value: any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

struct servlog_history_entry {
  // The number is the number text read as "%d" (0 when it holds none); older when that number,
  // taken as unsigned 64-bit, is below the limit (a negative number never is).
  servlog_history_entry(const ustring& folder, const ustring& name, const ustring& number_text, uint32_t limit);

  // By number, taken as unsigned 64-bit.
  bool operator<(const servlog_history_entry& other) const {
    return static_cast<uint64_t>(number) < static_cast<uint64_t>(other.number);
  }

  ustring folder;
  ustring name;
  ustring number_text;
  int64_t number;
  bool older;
};
