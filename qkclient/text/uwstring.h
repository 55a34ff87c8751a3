// uwstring: the UTF-16 text handed to operating-system style calls and used for the per-character
// work on UTF-8 text (case, comparison, number tests). A handle on a shared, counted, immutable body
// like ustring; the null handle is the empty text. wstringlist: an ordered list of them.
//
// Thread safety: bodies never change once made and may be read on any thread; one handle or list
// object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"

class ustring;

class wstringbase : public countptr {
 public:
  QK_ALLOC_TAG("wstringbase")

  // A copy of NUL-terminated text.
  explicit wstringbase(const char16_t* text);
  // n units for the maker to fill; unit n is 0.
  explicit wstringbase(int64_t n);
  ~wstringbase() override;
  wstringbase(const wstringbase&) = delete;
  wstringbase& operator=(const wstringbase&) = delete;

  char16_t* data = nullptr;
  int64_t length = 0;
};

class uwstring {
 public:
  QK_ALLOC_TAG("uwstring")

  uwstring() noexcept = default;
  // Narrow text through a code page (see text/codepage.h for the numbers).
  uwstring(int32_t codepage, const ustring& text);
  explicit uwstring(const ustring& text);
  explicit uwstring(const char16_t* text);
  uwstring(const uwstring&) noexcept = default;
  uwstring(uwstring&&) noexcept = default;
  uwstring& operator=(const uwstring&) noexcept = default;
  uwstring& operator=(uwstring&&) noexcept = default;
  ~uwstring() = default;

  const char16_t* c_str() const;
  int64_t length() const { return base_.isnull() ? 0 : base_->length; }
  // True only for the null handle: a body of length 0 reads as empty text but is not null.
  bool isempty() const { return base_.isnull(); }

  // -1, 0 or 1 by unsigned units.
  int compare(const uwstring& other) const;
  int compare_nocase(const uwstring& other) const;
  bool equals_nocase(const uwstring& other) const { return compare_nocase(other) == 0; }
  uwstring upper() const;
  uwstring lower() const;

  // A fresh body of n units (0 to 2147483647) for the caller to fill at once.
  char16_t* getbuffer(int64_t n);
  // Cuts at the first (or last) unit u; before or after may be this string itself.
  void split(uwstring& before, uwstring& after, bool from_end, char16_t u) const;

  bool isprint() const;
  bool isalpha() const;
  bool isdigits() const;
  bool ishexdigits() const;
  // An optional sign, then digits with at most one '.'.
  bool isdecimal() const;
  // An optional sign, then hex digits; "0x" or "0X" may open them.
  bool ishexnumber() const;

  wstringbase* body() const { return base_.get(); }

 private:
  template <class Test>
  bool all_units(Test test) const;
  refcounter<wstringbase> base_;
};

class wstringlist {
 public:
  wstringlist() = default;
  wstringlist(const wstringlist& other);
  wstringlist& operator=(const wstringlist& other);
  ~wstringlist();

  void push_back(const uwstring& s);
  int64_t size() const { return impl_ ? static_cast<int64_t>(impl_->size()) : 0; }
  bool isempty() const { return size() == 0; }
  const uwstring& front() const;
  const uwstring& back() const;
  const uwstring& at(int64_t index) const;
  void pop_back();
  void clear();
  bool contains_nocase(const uwstring& value) const;
  // The elements as UTF-8 with the separator byte between neighbours.
  ustring join(char sep) const;

 private:
  std::vector<uwstring>* impl_ = nullptr;
};
