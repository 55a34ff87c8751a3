#include "spawn/child_end.h"

#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "text/format.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string last_error_line(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    while (end > 0 && blank(text[end - 1])) --end;
    if (end == 0) break;
    const size_t newline = text.rfind('\n', end - 1);
    size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    while (begin < end && blank(text[begin])) ++begin;
    if (begin < end) {
      size_t size = end - begin;
      if (size > kChildLineMax) {
        // Not inside a character: back to the start of the one the limit falls in.
        size = kChildLineMax;
        while (size > 0 && (static_cast<unsigned char>(text[begin + size]) & 0xC0) == 0x80) --size;
      }
      return std::string(text.substr(begin, size));
    }
    end = newline == std::string_view::npos ? 0 : newline;
  }
  return std::string();
}

ustring child_end_text(const ustring& program, int32_t status, const std::string& error_line) {
  const std::string said = error_line.empty() ? std::string("nothing on its standard error") : error_line;
  const auto code = static_cast<uint32_t>(status);
  // A child ended by a signal did not end on its own words: its last line is whatever it was
  // doing then.
  if (status == EXIT_FATALSIGNAL) return format_string_std("%s was ended by a signal", program.c_str());
  if ((code & 0xFFFFFF00u) == 0x20000000u && (code & 0xFFu) != 0)
    return format_string_std("%s exited %u (%s)", program.c_str(), code & 0xFFu, said.c_str());
  return format_string_std("%s could not be run (%s)", program.c_str(),
                           platerror(status, platerror::SOURCE_SYSTEM).describe().c_str());
}
