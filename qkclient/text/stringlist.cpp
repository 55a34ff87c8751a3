/*
 * Keeps strings in order in a heap object that a default-constructed list does without. Methods
 * that add elements call make_storage before touching impl, while the readers take a null impl as
 * an empty list. Copying duplicates the vector; moving passes the pointer on and leaves the source
 * null, as an empty list that can be filled again. Reads that find no element return a reference
 * to a static empty string.
 */
#include "text/stringlist.h"

#include <cstring>

#include "base/debug.h"

namespace {

// Function-local statics: thread-safe one-time construction, destroyed at exit.
const ustring& missing_element(int which) {
  // One slot each for operator[], front and back (0, 1, 2); they return references, so the empty
  // string must outlive the call.
  static const ustring empties[3];
  return empties[which];
}

}  // namespace

void stringlist::make_storage() {
  if (impl) return;
  impl = new stringlistimpl;
  impl->items.reserve(1);
}

stringlist::stringlist(const stringlist& other) {
  impl = new stringlistimpl;
  if (other.impl)
    impl->items = other.impl->items;
  else
    impl->items.reserve(1);
}

stringlist& stringlist::operator=(const stringlist& other) {
  if (this == &other) return *this;
  delete impl;
  // Cleared before the allocation: if new throws, the destructor would otherwise delete the old
  // storage a second time.
  impl = nullptr;
  impl = new stringlistimpl;
  if (other.impl)
    impl->items = other.impl->items;
  else
    impl->items.reserve(1);
  return *this;
}

// A list moved from one without storage makes its own. The move stays noexcept, so that the
// standard containers move lists; a failed allocation here ends the process.
stringlist::stringlist(stringlist&& other) noexcept : impl(other.impl) {
  other.impl = nullptr;
  make_storage();
}

stringlist& stringlist::operator=(stringlist&& other) {
  if (this != &other) {
    delete impl;
    impl = other.impl;
    other.impl = nullptr;
    make_storage();
  }
  return *this;
}

stringlist::~stringlist() { delete impl; }

int32_t stringlist::size() const {
  if (!impl) return 0;
  size_t retval = impl->items.size();
  QK_ASSERT(retval <= 2147483647, "ustring");
  return static_cast<int32_t>(retval);
}

const ustring& stringlist::operator[](uint64_t index) const {
  if (!impl) return missing_element(0);
  uint64_t mysize = impl->items.size();
  // A negative argument arrives as a huge unsigned value and fails this test too: -1 becomes 2^64
  // - 1, which the trace shows as -1 again.
  if (index >= mysize) {
    debug::printf("stringlist::[] index %lld >= this->size() %lld", static_cast<long long>(index),
                  static_cast<long long>(mysize));
    QK_ASSERT(index < mysize, "ustring");
    return missing_element(0);
  }
  return impl->items[index];
}

const ustring& stringlist::front() const { return isempty() ? missing_element(1) : impl->items.front(); }
const ustring& stringlist::back() const { return isempty() ? missing_element(2) : impl->items.back(); }

void stringlist::push_back(const ustring& s) {
  make_storage();
  impl->items.push_back(s);
}

void stringlist::reserve(int32_t count) {
  make_storage();
  // A negative count cast to size_t would be a huge request. Storage is made even for 0, so
  // from_vector of no items yields a list with storage.
  if (count > 0) impl->items.reserve(static_cast<size_t>(count));
}

void stringlist::insert(int32_t index, const ustring& s) {
  make_storage();
  QK_ASSERT(index >= 0 && index <= size(), "ustring");
  if (index < 0 || index > size()) index = size();
  impl->items.insert(impl->items.begin() + index, s);
}

void stringlist::append(const stringlist& other) {
  if (other.isempty()) return;
  make_storage();
  // vector::insert may not take a range from the vector it grows, so a self-append goes through a
  // copy.
  if (&other == this) {
    std::vector<ustring> copy = other.impl->items;
    impl->items.insert(impl->items.end(), copy.begin(), copy.end());
    return;
  }
  impl->items.insert(impl->items.end(), other.impl->items.begin(), other.impl->items.end());
}

void stringlist::clear() {
  if (impl) impl->items.clear();
}

bool stringlist::contains(const ustring& s) const {
  if (!impl) return false;
  for (const ustring& item : impl->items)
    if (item.equals_nocase(s)) return true;
  return false;
}

ustring stringlist::join(char sep) const {
  if (isempty()) return ustring();
  int64_t total = 0;
  // Each element counts one separator, and the surplus one comes off afterwards: "a", "", "b" give
  // 2 + 1 + 2 - 1 = 4, the length of "a,,b".
  for (const ustring& item : impl->items) total += item.bytelength() + 1;
  total -= 1;
  QK_ASSERT(total < 2147483647, "ustring");
  if (total <= 0 || total >= 2147483647) return ustring();
  ustring out;
  char* d = out.getbuffer(static_cast<int32_t>(total));
  if (!d) return ustring();
  size_t n = impl->items.size();
  for (size_t i = 0; i < n; ++i) {
    const ustring& item = impl->items[i];
    memcpy(d, item.c_str(), static_cast<size_t>(item.bytelength()));
    d += item.bytelength();
    if (i + 1 < n) *d++ = sep;
  }
  return out;
}

void stringlist::dump(const char* title) const {
  debug::printf("-- dumping %s stringlist --", title ? title : "");
  for (const ustring& item : *this) debug::printf("   '%s'", item.c_str());
}

stringlist stringlist::from_vector(const std::vector<ustring>& items) {
  stringlist out;
  out.reserve(static_cast<int32_t>(items.size()));
  for (const ustring& item : items) out.push_back(item);
  return out;
}
