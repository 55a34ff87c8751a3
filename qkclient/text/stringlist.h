// stringlist: the ordered list of ustring that every split and tokenize returns. Storage is made
// only when the first element arrives, so an empty list costs nothing. A list is not shared:
// copying it copies its storage (the elements share their string bodies).
//
// Thread safety: none of its own; one list object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "text/ustring.h"

class stringlistimpl {
 public:
  QK_ALLOC_TAG("stringlistimpl")
  std::vector<ustring> items;
};

class stringlist {
 public:
  stringlist() = default;
  stringlist(const stringlist& other);
  stringlist(stringlist&& other) noexcept : impl(other.impl) { other.impl = nullptr; }
  // After assignment the list always has storage, even from an empty list.
  stringlist& operator=(const stringlist& other);
  stringlist& operator=(stringlist&& other) noexcept;
  ~stringlist();

  int32_t size() const;
  bool isempty() const { return size() == 0; }
  // The element, or a shared empty string for an index out of range (traced and asserted when the
  // list has storage). The shared empty strings must not be assigned to.
  const ustring& operator[](uint64_t index) const;
  const ustring& front() const;
  const ustring& back() const;
  void push_back(const ustring& s);
  void reserve(int32_t count);
  // Before the element at index (0 to size()).
  void insert(int32_t index, const ustring& s);
  void append(const stringlist& other);
  void clear();
  // By each element's virtual equality (case-insensitive for ustring).
  bool contains(const ustring& s) const;
  ustring join(char sep) const;
  // "-- dumping %s stringlist --" and one "   '%s'" line per element to the developer trace.
  void dump(const char* title) const;

  static stringlist from_vector(const std::vector<ustring>& items);

  const ustring* begin() const { return impl ? impl->items.data() : nullptr; }
  const ustring* end() const { return impl ? impl->items.data() + impl->items.size() : nullptr; }

  stringlistimpl* impl = nullptr;

 private:
  void make_storage();
};
