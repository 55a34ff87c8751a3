/*
 * Makes shared UTF-16 bodies and reads them back through handles. Narrow text is converted in two
 * passes, one that measures and one that fills a body of exactly that size, and a failure leaves
 * the handle null. Readers go through c_str(), which yields a terminated string even for a null
 * handle, so their loops can simply stop at unit 0. Code that makes new text takes a body from
 * getbuffer() and fills it before the handle is copied, because copies share the body. The list at
 * the end keeps such handles in a vector it owns.
 */
#include "text/uwstring.h"

#include <cerrno>
#include <cstring>

#include "base/debug.h"
#include "base/output.h"
#include "text/codepage.h"
#include "text/ustring.h"
#include "text/utfhelp.h"
#include "text/widechar.h"

namespace {

const char16_t kEmpty[1] = {0};

// Counts 16-bit units, not characters: U+1F600 counts as 2. The pointer must not be null.
int64_t units_of(const char16_t* text) {
  int64_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

wstringbase::wstringbase(const char16_t* text) : length(text ? units_of(text) : 0) {
  // One extra unit holds the terminator, at two bytes a unit: "abc" takes (3 + 1) * 2 = 8 bytes.
  data = static_cast<char16_t*>(safemalloc(static_cast<uint64_t>(length + 1) * 2, "wstringbasedata", true));
  if (!data) {
    length = 0;
    return;
  }
  if (length) memcpy(data, text, static_cast<size_t>(length) * 2);
  data[length] = 0;
}

wstringbase::wstringbase(int64_t n) : length(n < 0 ? 0 : n) {
  data = static_cast<char16_t*>(safemalloc(static_cast<uint64_t>(length + 1) * 2, "wstringbasedata", true));
  if (!data) {
    length = 0;
    return;
  }
  // Zeroing the whole block sets the terminator and keeps a partly filled body readable as shorter
  // text.
  memset(data, 0, static_cast<size_t>(length + 1) * 2);
}

wstringbase::~wstringbase() { safefree(data, true); }

uwstring::uwstring(const ustring& text) : uwstring(CP_UTF8_PAGE, text) {}

uwstring::uwstring(const char16_t* text) {
  if (!text || !*text) return;
  base_ = new wstringbase(text);
}

uwstring::uwstring(int32_t codepage, const ustring& text) {
  // No body, or no text before its first 0 byte: the empty text, and nothing to report.
  if (text.isempty() || text.c_str()[0] == 0) return;
  const char* s = text.c_str();
  int32_t page = resolve_codepage(codepage);
  bool builtin = UseVelmoraConverter(page);
  int64_t len = -1;
  if (builtin) {
    bool bad = false;
    len = utfhelp::utf16_length_of_utf8(s, &bad);
    if (bad) {
      // The built-in decoder is used only for text that passed its own check; anything else is
      // measured again by the system converter.
      debug::printf("uwstring: text is not valid UTF-8, converting with the system converter");
      builtin = false;
    }
  }
  // The system count includes the terminating 0, hence the minus one. A failed call returns 0, so
  // len becomes -1 and is reported below.
  if (!builtin) len = system_to_utf16(page, s, nullptr, 0) - 1;
  if (len < 1 || len > 2147483647) {
    output::msg(output::ERROR, "Unable to allocate wide string of length %d.", static_cast<int>(len));
    return;
  }
  char16_t* data = getbuffer(len);
  // A failed allocation leaves a body of length 0, so the handle is cleared to read as null.
  if (!data || base_->length != len) {
    base_.clear();
    output::msg(output::ERROR, "Unable to allocate wide string of length %d.", static_cast<int>(len));
    return;
  }
  int64_t translate;
  if (builtin) {
    // The added one counts the terminator, so both branches hand the final check the same kind of
    // number.
    translate = utfhelp::utf8_to_utf16(s, data, len, nullptr) + 1;
    data[len] = 0;
  } else {
    translate = system_to_utf16(page, s, data, len + 1);
    if (translate == 0) {
      // errno is read before anything else runs, since clearing and logging may change it.
      int err = errno;
      base_.clear();
      output::msg(output::ERROR, "An encoding (%d) translation returned %s.", page, strerror(err));
      return;
    }
  }
  debug::assertfailed(translate == len + 1, "translate == len + 1", "uwstring", __LINE__);
}

const char16_t* uwstring::c_str() const {
  const wstringbase* b = base_.get();
  return b && b->data ? b->data : kEmpty;
}

int uwstring::compare(const uwstring& other) const {
  const char16_t* a = c_str();
  const char16_t* b = other.c_str();
  for (;; ++a, ++b) {
    // The terminator takes part in the comparison, so a prefix sorts first: for "a" and "ab" the
    // second step compares 0 with 'b' and gives -1.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int uwstring::compare_nocase(const uwstring& other) const { return widechar::compare_nocase(c_str(), other.c_str()); }

uwstring uwstring::upper() const {
  uwstring out;
  if (isempty()) return out;
  int64_t n = length();
  char16_t* d = out.getbuffer(n);
  const char16_t* s = c_str();
  // Mapping goes unit by unit, so the length never changes. A null d, after a failed allocation,
  // skips the loop.
  for (int64_t i = 0; d && i < n; ++i) d[i] = widechar::upper(s[i]);
  return out;
}

uwstring uwstring::lower() const {
  uwstring out;
  if (isempty()) return out;
  int64_t n = length();
  char16_t* d = out.getbuffer(n);
  const char16_t* s = c_str();
  for (int64_t i = 0; d && i < n; ++i) d[i] = widechar::lower(s[i]);
  return out;
}

// Replaces this handle's body and leaves the old one untouched for other handles that share it. A
// count out of range gives a body of length 0, which a caller can detect by comparing lengths.
char16_t* uwstring::getbuffer(int64_t n) {
  QK_ASSERT(n >= 0 && n <= 2147483647, "uwstring");
  if (n < 0 || n > 2147483647) n = 0;
  base_ = new wstringbase(n);
  return base_->data;
}

void uwstring::split(uwstring& before, uwstring& after, bool from_end, char16_t u) const {
  uwstring hold(*this);  // before or after may be this very string
  const char16_t* s = hold.c_str();
  int64_t n = hold.length();
  int64_t k = -1;
  if (from_end) {
    for (int64_t i = n - 1; i >= 0 && k < 0; --i)
      if (s[i] == u) k = i;
  } else {
    for (int64_t i = 0; i < n && k < 0; ++i)
      if (s[i] == u) k = i;
  }
  // Without a match the whole text goes to before, and after becomes null.
  if (k < 0) {
    after = uwstring();
    before = n ? uwstring(s) : uwstring();
    return;
  }
  after = k + 1 < n ? uwstring(s + k + 1) : uwstring();
  // The head is copied by count because s has no terminator at k. With k = 0, as in "=x", before
  // gets a body of length 0 rather than a null handle.
  uwstring head;
  char16_t* d = head.getbuffer(k);
  if (d && k) memcpy(d, s, static_cast<size_t>(k) * 2);
  before = head;
}

template <class Test>
bool uwstring::all_units(Test test) const {
  if (length() == 0) return false;
  for (const char16_t* p = c_str(); *p; ++p)
    if (!test(*p)) return false;
  return true;
}

bool uwstring::isprint() const { return all_units(widechar::isprint); }
bool uwstring::isalpha() const { return all_units(widechar::isalpha); }
bool uwstring::isdigits() const { return all_units(widechar::isdigit); }
bool uwstring::ishexdigits() const { return all_units(widechar::isxdigit); }

bool uwstring::isdecimal() const {
  if (length() == 0) return false;
  const char16_t* p = c_str();
  if (*p == '-' || *p == '+') ++p;
  if (!*p) return false;
  bool point = false;
  for (; *p; ++p) {
    // Only the first point is skipped; a second one falls through to the digit test and fails, as
    // in "1.2.3".
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    if (!widechar::isdigit(*p)) return false;
  }
  return true;
}

bool uwstring::ishexnumber() const {
  if (length() == 0) return false;
  const char16_t* p = c_str();
  if (*p == '-' || *p == '+') ++p;
  if (!*p) return false;
  for (int i = 0; p[i]; ++i) {
    // Positions count from after the sign, so an x is accepted only as the second unit behind a 0:
    // "-0x1F" passes, "1x2" does not.
    if (i == 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) continue;
    if (!widechar::isxdigit(p[i])) return false;
  }
  return true;
}

// ---- wstringlist

namespace {
const uwstring& static_empty(int which) {
  static const uwstring empties[3];
  return empties[which];
}
}  // namespace

wstringlist::wstringlist(const wstringlist& other) { *this = other; }

wstringlist& wstringlist::operator=(const wstringlist& other) {
  // Without this test, self-assignment would delete the vector it is about to copy.
  if (this == &other) return *this;
  delete impl_;
  impl_ = other.impl_ ? new std::vector<uwstring>(*other.impl_) : new std::vector<uwstring>;
  return *this;
}

wstringlist::~wstringlist() { delete impl_; }

void wstringlist::push_back(const uwstring& s) {
  if (!impl_) {
    impl_ = new std::vector<uwstring>;
    impl_->reserve(1);
  }
  impl_->push_back(s);
}

// An empty list yields a reference to a static null handle, so the result can be read without
// checking the size first.
const uwstring& wstringlist::front() const { return impl_ && !impl_->empty() ? impl_->front() : static_empty(0); }
const uwstring& wstringlist::back() const { return impl_ && !impl_->empty() ? impl_->back() : static_empty(1); }

const uwstring& wstringlist::at(int64_t index) const {
  if (!impl_ || index < 0 || index >= size()) return static_empty(2);
  return (*impl_)[static_cast<size_t>(index)];
}

void wstringlist::pop_back() {
  if (impl_ && !impl_->empty()) impl_->pop_back();
}

void wstringlist::clear() {
  if (impl_) impl_->clear();
}

bool wstringlist::contains_nocase(const uwstring& value) const {
  if (!impl_) return false;
  for (const uwstring& s : *impl_)
    if (s.compare_nocase(value) == 0) return true;
  return false;
}

ustring wstringlist::join(char sep) const {
  ustring out;
  if (!impl_) return out;
  for (size_t i = 0; i < impl_->size(); ++i) {
    ustring piece(CP_UTF8_PAGE, (*impl_)[i].c_str(), -1);
    // The separator follows every element but the last: "a", "B" gives "a,B".
    out = i + 1 < impl_->size() ? out + piece + sep : out + piece;
  }
  return out;
}
