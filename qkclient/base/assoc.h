// assoc: a string table whose values may hold XML character entities. Its getters read values
// unescaped; it adds truth values. The XML element is built on it and replaces set with its own
// storing rule, so set, lookup and get are declared again here for subclasses to replace.
//
// Thread safety: as strassoc.
#pragma once

#include "base/strassoc.h"

class assoc : public strassoc {
 public:
  QK_ALLOC_TAG("assoc")

  assoc() = default;
  // A map whose buckets and placed entries come from memory (see tassoc).
  explicit assoc(arena* memory) : strassoc(memory) {}
  ~assoc() override = default;

  using strassoc::get;
  using strassoc::set;
  void set(const ustring& key, const ustring& value) override;
  bool lookup(const ustring& key, ustring& out) const override;
  ustring get(const ustring& key) const override;

  // Stores "true" or "false".
  void set_bool(const ustring& key, bool value);
  // The value with its entities replaced by their characters; empty for an absent key.
  ustring get_unescaped(const ustring& key) const;
  // The default for an absent or empty value. With default false only "yes", "true" or "1" read as
  // true, with default true only "no", "false" or "0" read as false (letter case ignored).
  bool get_bool(const ustring& key, bool fallback) const;
  // "IllegalValue" and unreadable texts give the invalid value, "NullValue" the null value; other
  // texts are read in UTC.
  datetime get_datetime(const ustring& key) const;
  // The invalid span (all bits set) for an empty or unreadable value.
  timespan get_timespan(const ustring& key) const;
};
