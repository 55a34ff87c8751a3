#include "platform/writer_mark.h"

#include <cstdint>

#include "platform/proccntl.h"

namespace {

constexpr size_t kRandomChars = 6;

// The decimal number text[from, to) as a 64-bit value; false for anything else (no digits, a
// sign, a value past 64 bits).
bool number_at(const std::string& text, size_t from, size_t to, uint64_t& value) {
  if (from >= to) return false;
  value = 0;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool letter_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string writer_mark::of_self() {
  const uint32_t self = proccntl::current_process_id();
  return "-p" + std::to_string(self) + "." + std::to_string(proccntl::running_since(self)) + "-";
}

bool writer_mark::read(const std::string& name, const std::string& tail, uint32_t& pid, uint64_t& since) {
  // ...-p<pid>.<since>-XXXXXX<tail>: read from the end, where the form is fixed; the stem before it
  // may hold anything, "-p" included.
  if (name.size() < tail.size() + kRandomChars + 6 || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const size_t random_at = name.size() - tail.size() - kRandomChars;
  for (size_t i = random_at; i < random_at + kRandomChars; ++i)
    if (!letter_or_digit(name[i])) return false;
  const size_t mark_end = random_at - 1;  // the '-' after the time
  if (name[mark_end] != '-') return false;
  const size_t dot = name.rfind('.', mark_end);
  // The "-p" before the time's dot: the random characters after it may begin with 'p' too.
  const size_t p = dot == std::string::npos ? std::string::npos : name.rfind("-p", dot);
  if (dot == std::string::npos || p == std::string::npos || p + 2 >= dot) return false;
  uint64_t id = 0, time = 0;
  if (!number_at(name, p + 2, dot, id) || !number_at(name, dot + 1, mark_end, time)) return false;
  if (id == 0 || id > UINT32_MAX) return false;
  pid = static_cast<uint32_t>(id);
  since = time;
  return true;
}

bool writer_mark::writer_gone(const std::string& name, const std::string& tail) {
  uint32_t pid = 0;
  uint64_t since = 0;
  return read(name, tail, pid, since) && proccntl::running_since(pid) != since;
}
