// stringlist: the ordered list of ustring that every split and tokenize returns. Storage is made
// only when the first element arrives, so an empty list costs nothing. A list is not shared:
// copying it copies its storage (the elements share their string bodies).
//
// Thread safety: none of its own; one list object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <iterator>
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
  // A list built or assigned from another always has storage, even from an empty list without
  // any; moving hands the storage over.
  stringlist(const stringlist& other);
  stringlist(stringlist&& other) noexcept;
  stringlist& operator=(const stringlist& other);
  stringlist& operator=(stringlist&& other);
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
  // The text of each path of a sequence, with "\\" as separator: any type with image(char), as
  // the path class gives it.
  template <class Paths>
  static stringlist from_paths(const Paths& paths);

  const ustring* begin() const { return impl ? impl->items.data() : nullptr; }
  const ustring* end() const { return impl ? impl->items.data() + impl->items.size() : nullptr; }

  stringlistimpl* impl = nullptr;

 private:
  void make_storage();
};

template <class Paths>
stringlist stringlist::from_paths(const Paths& paths) {
  stringlist out;
  out.reserve(static_cast<int32_t>(std::size(paths)));
  for (const auto& path : paths) out.push_back(path.image('\\'));
  return out;
}
