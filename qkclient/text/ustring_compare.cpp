// Text kinds, comparison, case mapping and character classes of ustring.
#include <bit>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/indexhash.h"
#include "base/xflag.h"
#include "text/ustring.h"
#include "text/utfhelp.h"
#include "text/widechar.h"

namespace {

enum class tmode { bytes, wide, refused };

bool utf_aware() { return xflag_bit(18, 0x10000); }

// UTF-aware mode refuses text that is not UTF-8; the tolerance bit keeps the refusal quiet.
void report_refusal() { debug::assertfailed(xflag_bit(18, 0x8000), "(xflag[18] & 32768) != 0", "ustring", __LINE__); }

tmode pick_mode(int32_t kind) {
  if (kind == 1) return tmode::wide;
  if (kind == 2 && utf_aware()) {
    report_refusal();
    return tmode::refused;
  }
  return tmode::bytes;
}

// The UTF-16 units of valid UTF-8 text, one at a time, without building the wide string. Kind-1
// text is valid UTF-8, on which the built-in converter and the system converter agree, except that
// the built-in one keeps encoded surrogates as their own units, so distinct texts stay distinct.
class unit_reader {
 public:
  explicit unit_reader(const char* text) : p_(reinterpret_cast<const unsigned char*>(text)) {}
  // The next unit; 0 at the end of the text.
  char16_t next() {
    if (pending_) return std::exchange(pending_, 0);
    if (*p_ == 0) return 0;
    if (*p_ < 0x80) return *p_++;
    int advance = utfhelp::char_bytes(reinterpret_cast<const char*>(p_));
    uint32_t v = utfhelp::decode_char(reinterpret_cast<const char*>(p_), nullptr);
    while (advance-- > 0 && *p_) ++p_;
    if (v > 0x10FFFF) v = utfhelp::error_char;
    if (v >= 0x10000) {
      pending_ = static_cast<char16_t>(0xDC00 | (v & 0x3FF));
      return static_cast<char16_t>(0xD800 | (((v - 0x10000) >> 10) & 0x3FF));
    }
    return static_cast<char16_t>(v);
  }

 private:
  const unsigned char* p_;
  char16_t pending_ = 0;
};

// Unit-by-unit comparison as unsigned values, folded or not: negative, 0 or positive.
int compare_units(const char* a, const char* b, bool fold) {
  unit_reader ra(a), rb(b);
  for (;;) {
    int ua = ra.next(), ub = rb.next();
    if (fold) {
      ua = widechar::lower(static_cast<char16_t>(ua));
      ub = widechar::lower(static_cast<char16_t>(ub));
    }
    if (ua != ub || ua == 0) return ua - ub;
  }
}

template <class Map>
int32_t byte_compare(const ustring& a, const ustring& b, Map map) {
  int32_t na = a.bytelength(), nb = b.bytelength();
  if (na == 0) return nb != 0 ? -1 : 0;
  if (nb == 0) return 1;
  if (a.body() == b.body()) return 0;
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a.c_str());
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b.c_str());
  int32_t n = na < nb ? na : nb;
  for (int32_t i = 0; i < n; ++i) {
    int ca = map(pa[i]), cb = map(pb[i]);
    if (ca != cb) return ca - cb;
  }
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}

unsigned char same(unsigned char c) { return c; }
unsigned char fold(unsigned char c) { return bytechar::lower(c); }

// Per-unit case mapping of valid UTF-8 text, back to UTF-8.
template <class Map>
ustring map_wide(const ustring& s, Map map) {
  std::u16string units;
  unit_reader r(s.c_str());
  for (char16_t u = r.next(); u != 0; u = r.next()) units.push_back(map(u));
  int64_t need = utfhelp::utf8_length_of_utf16(units.c_str());
  QK_ASSERT(need < 2147483647, "ustring");
  if (need <= 0 || need >= 2147483647) return ustring();
  ustring out;
  char* d = out.getbuffer(static_cast<int32_t>(need));
  if (d) utfhelp::utf16_to_utf8(units.c_str(), d, need);
  return out;
}

template <class Map>
ustring map_bytes(const ustring& s, Map map) {
  int32_t n = s.bytelength();
  const char* src = s.c_str();
  int32_t i = 0;
  while (i < n && map(static_cast<unsigned char>(src[i])) == static_cast<unsigned char>(src[i])) ++i;
  if (i == n) return s;  // nothing changes: share the body
  ustring out;
  char* d = out.getbuffer(n);
  if (!d) return ustring();
  for (int32_t j = 0; j < n; ++j) d[j] = static_cast<char>(map(static_cast<unsigned char>(src[j])));
  return out;
}

// A 0 byte inside the counted length (a data block may leave one) fails every class test, as it
// does byte by byte; the per-unit walk would stop at it and judge only the text before it.
bool has_inner_zero(const ustring& s) { return memchr(s.c_str(), 0, static_cast<size_t>(s.bytelength())) != nullptr; }

template <class ByteTest, class UnitTest>
bool all_chars(const ustring& s, ByteTest byte_test, UnitTest unit_test) {
  if (s.isempty()) return false;
  switch (pick_mode(s.utf_kind())) {
    case tmode::refused:
      return false;
    case tmode::bytes: {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(s.c_str());
      for (int32_t i = 0; i < s.bytelength(); ++i)
        if (!byte_test(p[i])) return false;
      return true;
    }
    case tmode::wide:
      break;
  }
  if (has_inner_zero(s)) return false;
  unit_reader r(s.c_str());
  for (char16_t u = r.next(); u != 0; u = r.next())
    if (!unit_test(u)) return false;
  return true;
}

// The number tests walk units of either width the same way.
template <class Unit, class Digit>
bool decimal_rule(const Unit* p, size_t n, Digit digit) {
  size_t i = 0;
  if (n && (p[0] == '-' || p[0] == '+')) ++i;
  if (i == n) return false;
  bool point = false;
  for (; i < n; ++i) {
    if (p[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (!digit(p[i])) return false;
  }
  return true;
}

template <class Unit, class Xdigit>
bool hexnumber_rule(const Unit* p, size_t n, Xdigit xdigit) {
  size_t i = 0;
  if (n && (p[0] == '-' || p[0] == '+')) ++i;
  if (i == n) return false;
  const Unit* q = p + i;
  size_t m = n - i;
  for (size_t k = 0; k < m; ++k) {
    if (k == 1 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) continue;
    if (!xdigit(q[k])) return false;
  }
  return true;
}

template <class ByteRule, class UnitRule>
bool number_test(const ustring& s, ByteRule byte_rule, UnitRule unit_rule) {
  if (s.isempty()) return false;
  switch (pick_mode(s.utf_kind())) {
    case tmode::refused:
      return false;
    case tmode::bytes:
      return byte_rule(reinterpret_cast<const unsigned char*>(s.c_str()), static_cast<size_t>(s.bytelength()));
    case tmode::wide:
      break;
  }
  if (has_inner_zero(s)) return false;
  std::u16string units;
  unit_reader r(s.c_str());
  for (char16_t u = r.next(); u != 0; u = r.next()) units.push_back(u);
  return unit_rule(units.data(), units.size());
}

}  // namespace

int32_t ustring::utf_kind() const {
  if (xflag_bit(21, 0x400)) return 0;
  stringbase* b = body();
  if (!b) return 0;
  uint32_t flags = b->flags.load(std::memory_order_relaxed);
  if ((flags & utfhelp::flags_check_performed_mask) == 0) {
    flags = utfhelp::check_flags(b->str, b->length);
    QK_ASSERT((flags & utfhelp::flags_check_performed_mask) != 0, "ustring");
    b->flags.store(flags, std::memory_order_relaxed);
  }
  if (flags & utfhelp::flags_utf8) return 1;
  if (flags & utfhelp::flags_not_utf8) return 2;
  return 0;
}

int32_t ustring::compare(const ustring& other) const { return byte_compare(*this, other, same); }

int32_t ustring::compare_nocase(const ustring& other) const { return byte_compare(*this, other, fold); }

namespace {

// Whether n bytes are equal. Most keys a table compares are given in the case in which they were
// stored, so the bytes are first compared as they stand; only then are they folded, a word at a
// time.
bool bytes_equal(const unsigned char* p, const unsigned char* q, size_t n, bool nocase) {
  if (memcmp(p, q, n) == 0) return true;
  if (!nocase) return false;
  auto alike = [](uint64_t a, uint64_t b) { return a == b || bytechar::lower_word(a) == bytechar::lower_word(b); };
  if (n < 8) return n == 0 || alike(indexhash::short_at(p, n), indexhash::short_at(q, n));
  const size_t last = n - 8;
  for (size_t i = 0; i < last; i += 8)
    if (!alike(indexhash::word_at(p + i), indexhash::word_at(q + i))) return false;
  return alike(indexhash::word_at(p + last), indexhash::word_at(q + last));
}

bool equal_by_kind(const ustring& a, const ustring& b, bool nocase) {
  int32_t kind = a.utf_kind();
  if (kind != b.utf_kind()) return false;
  switch (pick_mode(kind)) {
    case tmode::refused:
      return false;
    case tmode::bytes:
      // Byte-wise folding keeps lengths, so texts of different lengths never meet: the common
      // miss of a table lookup ends here.
      if (a.bytelength() != b.bytelength()) return false;
      if (a.body() == b.body() || a.bytelength() == 0) return true;
      return bytes_equal(reinterpret_cast<const unsigned char*>(a.body()->str),
                         reinterpret_cast<const unsigned char*>(b.body()->str), static_cast<size_t>(a.bytelength()),
                         nocase);
    case tmode::wide:
      break;
  }
  if (a.body() == b.body()) return true;
  return compare_units(a.c_str(), b.c_str(), nocase) == 0;
}

bool less_by_kind(const ustring& a, const ustring& b, bool nocase) {
  int32_t kind = a.utf_kind();
  tmode mode;
  if (kind != b.utf_kind()) {
    if (utf_aware()) {
      report_refusal();
      return false;
    }
    mode = tmode::bytes;
  } else {
    mode = pick_mode(kind);
  }
  switch (mode) {
    case tmode::refused:
      return false;
    case tmode::bytes:
      return (nocase ? a.compare_nocase(b) : a.compare(b)) < 0;
    case tmode::wide:
      break;
  }
  return compare_units(a.c_str(), b.c_str(), nocase) < 0;
}

}  // namespace

namespace {

// The hash of what equal_by_kind compares: the folded or exact UTF-16 units up to the first 0 for
// UTF-8 text (kind 1), else every byte of the counted length. Text that UTF-aware mode refuses is
// equal to nothing, so it may hash as bytes without raising the refusal. 7-bit text (most keys)
// is hashed as bytes without asking for its kind.
uint64_t hash_units(const ustring& s, bool nocase) {
  uint64_t word = 0, units = 0;
  indexhash::stream h(1);
  unit_reader r(s.c_str());
  for (char16_t u = r.next(); u != 0; u = r.next()) {
    word = word << 16 | (nocase ? widechar::lower(u) : u);
    if (++units % 4 == 0) h.add(word);
  }
  if (units % 4) h.add(word);
  h.add(units);
  return h.value();
}

uint64_t hash_by_kind(const ustring& s, bool nocase) {
  const size_t n = static_cast<size_t>(s.bytelength());
  if (n == 0) return indexhash::of_bytes(nullptr, 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.body()->str);
  uint64_t high = 0;  // the top bits of the bytes
  auto hash = [&](auto map) {
    return indexhash::of_bytes(p, n, [&](uint64_t w) {
      high |= w;
      return map(w);
    });
  };
  // Case-insensitive hashing clears the case bit (0x20) of every byte: that folds more than
  // lower_word does ('[' meets '{'), which costs at most a comparison, in one step per word. Where
  // bytes above 0x7F take part, only 7-bit bytes may fold, so 8-bit text is hashed again.
  constexpr uint64_t highs = 0x8080808080808080ull;
  if (!nocase) {
    const uint64_t h = hash([](uint64_t w) { return w; });
    if ((high & highs) == 0 || s.utf_kind() != 1) return h;
  } else {
    const uint64_t h = hash([](uint64_t w) { return w & ~0x2020202020202020ull; });
    if ((high & highs) == 0) return h;
    if (s.utf_kind() != 1) return hash([](uint64_t w) { return w & ~((~w & highs) >> 2); });
  }
  return hash_units(s, nocase);
}

// The words of 7-bit text (case bits cleared when nocase) each rotated into one word and mixed
// once at the end. 7-bit text only ever equals 7-bit text of its own length, whose folded bytes
// are its own; other text goes to hash_by_kind.
uint32_t list_hash_by_kind(const ustring& s, bool nocase) {
  const size_t n = static_cast<size_t>(s.bytelength());
  if (n == 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.body()->str);
  const uint64_t keep = nocase ? ~0x2020202020202020ull : ~0ull;
  uint64_t h = n, high = 0;
  auto take = [&](uint64_t w) {
    high |= w;
    h = std::rotl(h, 29) ^ (w & keep);
  };
  if (n < 8) {
    take(indexhash::short_at(p, n));
  } else {
    for (size_t i = 8; i < n; i += 8) take(indexhash::word_at(p + i - 8));
    take(indexhash::word_at(p + n - 8));  // the last 8 bytes, overlapping the word before them
  }
  if (high & 0x8080808080808080ull) {
    const uint64_t x = hash_by_kind(s, nocase);
    return static_cast<uint32_t>(x ^ (x >> 32)) | 0x80000000u;
  }
  return static_cast<uint32_t>((h * indexhash::stream::kMul) >> 33);
}

}  // namespace

uint64_t ustring::hash64() const { return hash_by_kind(*this, false); }
uint64_t ustring::hash64_nocase() const { return hash_by_kind(*this, true); }
uint32_t ustring::list_hash() const { return list_hash_by_kind(*this, false); }
uint32_t ustring::list_hash_nocase() const { return list_hash_by_kind(*this, true); }

bool ustring::equals(const ustring& other) const { return equal_by_kind(*this, other, false); }
bool ustring::equals_nocase(const ustring& other) const { return equal_by_kind(*this, other, true); }
bool ustring::less(const ustring& other) const { return less_by_kind(*this, other, false); }
bool ustring::less_nocase(const ustring& other) const { return less_by_kind(*this, other, true); }

ustring ustring::upper() const {
  if (isempty()) return *this;
  switch (pick_mode(utf_kind())) {
    case tmode::refused:
      return *this;
    case tmode::bytes:
      return map_bytes(*this, bytechar::upper);
    case tmode::wide:
      break;
  }
  return map_wide(*this, widechar::upper);
}

ustring ustring::lower() const {
  if (isempty()) return *this;
  switch (pick_mode(utf_kind())) {
    case tmode::refused:
      return *this;
    case tmode::bytes:
      return map_bytes(*this, bytechar::lower);
    case tmode::wide:
      break;
  }
  return map_wide(*this, widechar::lower);
}

bool ustring::isprint() const { return all_chars(*this, bytechar::isprint, widechar::isprint); }
bool ustring::isalpha() const { return all_chars(*this, bytechar::isalpha, widechar::isalpha); }
bool ustring::isnumber() const { return all_chars(*this, bytechar::isdigit, widechar::isdigit); }
bool ustring::ishexstring() const { return all_chars(*this, bytechar::isxdigit, widechar::isxdigit); }

bool ustring::isdecimal() const {
  return number_test(
      *this, [](const unsigned char* p, size_t n) { return decimal_rule(p, n, bytechar::isdigit); },
      [](const char16_t* p, size_t n) { return decimal_rule(p, n, widechar::isdigit); });
}

bool ustring::ishexnumber() const {
  return number_test(
      *this, [](const unsigned char* p, size_t n) { return hexnumber_rule(p, n, bytechar::isxdigit); },
      [](const char16_t* p, size_t n) { return hexnumber_rule(p, n, widechar::isxdigit); });
}
