#include "path/path_elements.h"

#include <cstring>

#include "text/stringlist.h"

namespace {

// A separator set of more than two bytes, as a table.
struct separator_table {
  explicit separator_table(std::string_view separators) {
    for (char c : separators)
      if (c != 0) is[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(char c) const { return is[static_cast<unsigned char>(c)]; }
  bool is[256] = {};
};

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the word equals the byte the pattern repeats.
bool has_byte(uint64_t word, uint64_t pattern) {
  const uint64_t v = word ^ pattern;
  return ((v - kOnes) & ~v & kHighs) != 0;
}

}  // namespace

template <class IsSeparator>
void path_tokens::split(const ustring& text, IsSeparator is_separator, char a, char b) {
  const int32_t n = text.bytelength();
  const char* s = text.c_str();
  // The loop keeps its state in locals: stores into the tokens could otherwise alias this object.
  path_token* out = tokens_;
  int32_t count = count_;
  int32_t start = 0;
  auto emit = [&](int32_t end) {
    if (count == capacity_) {
      count_ = count;
      grow();
      out = tokens_;
    }
    out[count++] = {&text, start, end - start};
  };
  int32_t i = 0;
  if (a != 0 && b != 0) {
    // Eight bytes at a time past the stretches that hold neither separator.
    const uint64_t pa = kOnes * static_cast<unsigned char>(a);
    const uint64_t pb = kOnes * static_cast<unsigned char>(b);
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      memcpy(&word, s + i, 8);
      if (!has_byte(word, pa) && !has_byte(word, pb)) continue;
      for (int32_t j = i; j < i + 8; ++j) {
        if (s[j] == a || s[j] == b) {
          emit(j);
          start = j + 1;
        }
      }
    }
  }
  for (; i < n; ++i) {
    if (is_separator(s[i])) {
      emit(i);
      start = i + 1;
    }
  }
  emit(n);
  count_ = count;
}

path_tokens::path_tokens(const ustring& text, std::string_view separators) {
  if (text.bytelength() == 0) return;
  if (separators.size() <= 2) {
    // The path kinds' sets ("\\/" and "/"), compared directly.
    const char a = separators.empty() ? 0 : separators[0];
    const char b = separators.size() == 2 ? separators[1] : a;
    split(
        text, [a, b](char c) { return c != 0 && (c == a || c == b); }, a, b);
    return;
  }
  split(text, separator_table(separators), 0, 0);
}

path_tokens::path_tokens(const stringlist& list) {
  for (const ustring& item : list) add(&item, 0, item.bytelength());
}

void path_tokens::grow() {
  if (tokens_ == inline_) heap_.assign(inline_, inline_ + count_);
  heap_.resize(static_cast<size_t>(capacity_) * 2);
  tokens_ = heap_.data();
  capacity_ *= 2;
}

int32_t path_elements::body_index(const ustring& text) {
  if (bodies_ > 0 && body(bodies_ - 1).body() == text.body()) return bodies_ - 1;
  if (bodies_ == 0)
    first_body_ = text;
  else
    more_bodies_.push_back(text);
  return bodies_++;
}

ustring path_elements::text(int32_t i) const {
  const slot& s = slots_[static_cast<size_t>(i)];
  const ustring& whole = body(s.body);
  if (s.offset == 0 && s.length == whole.bytelength()) return whole;
  return path_text(view(i));
}

void path_elements::push_back(const ustring& text) { slots_.push_back({body_index(text), 0, text.bytelength()}); }

void path_elements::push_back(const path_token& token) {
  slots_.push_back({body_index(*token.body), token.offset, token.length});
}

void path_elements::push_back(const path_elements& other, int32_t i) {
  const slot& s = other.slots_[static_cast<size_t>(i)];
  slots_.push_back({body_index(other.body(s.body)), s.offset, s.length});
}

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
