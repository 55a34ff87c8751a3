// The estate journal (journal.log): one line per entry-point call, statement or fault firing,
// appended with one write each so lines of concurrent writers never interleave. Tests read it
// back from a line number. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct journal_line {
  uint64_t number = 0;  // 1 = first line after the header
  std::string time;
  int64_t pid = 0;
  std::string kind;
  std::string text;
};

void journal_append(const std::string& root, std::string_view kind, std::string_view text);
// Lines after line `since` (a partial last line is left out).
std::vector<journal_line> journal_read(const std::string& root, uint64_t since);

}  // namespace sim
