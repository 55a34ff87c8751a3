#include "path/path_elements.h"

#include <cstring>

#include "text/stringlist.h"

path_tokens::path_tokens(const ustring& text, std::string_view separators) {
  const int32_t n = text.bytelength();
  if (n == 0) return;
  const char* s = text.c_str();
  auto is_separator = [&](char c) { return c != 0 && separators.find(c) != std::string_view::npos; };
  int32_t count = 1;
  for (int32_t i = 0; i < n; ++i)
    if (is_separator(s[i])) ++count;
  make_room(count);
  int32_t start = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (is_separator(s[i])) {
      tokens_[count_++] = {&text, start, i - start};
      start = i + 1;
    }
  }
  tokens_[count_++] = {&text, start, n - start};
}

path_tokens::path_tokens(const stringlist& list) {
  make_room(list.size());
  for (const ustring& item : list) tokens_[count_++] = {&item, 0, item.bytelength()};
}

void path_tokens::make_room(int32_t n) {
  if (n <= kInline) return;
  heap_.resize(static_cast<size_t>(n));
  tokens_ = heap_.data();
}

ustring path_elements::text(int32_t i) const {
  const slot& s = slots_[static_cast<size_t>(i)];
  if (s.offset == 0 && s.length == s.body.bytelength()) return s.body;
  return path_text(view(i));
}

void path_elements::push_back(const ustring& text) { slots_.push_back({text, 0, text.bytelength()}); }

void path_elements::push_back(const path_token& token) { slots_.push_back({*token.body, token.offset, token.length}); }

ustring path_text(std::string_view bytes) {
  ustring s;
  if (bytes.empty()) return s;
  char* p = s.getbuffer(static_cast<int32_t>(bytes.size()));
  if (p) memcpy(p, bytes.data(), bytes.size());
  return s;
}

namespace {

bool seven_bit(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool path_text_is(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (fold(text[i]) != fold(word[i])) return false;
  return true;
}

bool path_element_equal(std::string_view a, std::string_view b, bool nocase) {
  // 7-bit text compares byte by byte in every text mode of ustring; anything else takes the
  // string's own rules (UTF-16 units for UTF-8, text kinds that must agree).
  if (seven_bit(a) && seven_bit(b) && memchr(a.data(), 0, a.size()) == nullptr &&
      memchr(b.data(), 0, b.size()) == nullptr) {
    if (a.size() != b.size()) return false;
    return nocase ? path_text_is(a, b) : a == b;
  }
  ustring x = path_text(a), y = path_text(b);
  return nocase ? x.equals_nocase(y) : x.equals(y);
}
