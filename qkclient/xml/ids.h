// The identifiers of the control traffic that tables are keyed by: the work-order id widtype (a
// name and the sequence number of a sub work order) and the plug-in id pidtype (a name and the
// plug-in number). Plain values: copying shares their texts, nothing is locked.
#pragma once

#include <cstdint>

#include "base/tablekeys.h"
#include "text/ustring.h"

class widtype {
 public:
  widtype() = default;
  widtype(const ustring& name, int32_t seq) : name(name), seq(seq) {}

  // The name, then "#" and the sequence number when that is 0 or more (with_number true).
  ustring image(bool with_number = true) const;
  // Names equal without regard to letter case, and equal sequence numbers.
  bool operator==(const widtype& other) const;

  ustring name;
  int32_t seq = -1;  // -1: no sub work order
};

class pidtype {
 public:
  pidtype() = default;
  pidtype(const ustring& name, int32_t number) : name(name), number(number) {}

  // "%d-%s": the number, then the name.
  ustring image_number_first() const;
  // Names equal without regard to letter case, and equal numbers.
  bool operator==(const pidtype& other) const;

  ustring name;
  int32_t number = -1;  // -1: not set
};

// Table keys: hashed on their text forms (the folded text, so ids differing only in letter case
// meet), compared by the stored id's name equality and the numbers.
template <>
struct tassoc_key<widtype> {
  static uint32_t hash(const widtype& key) { return nocase_text_hash(key.image()); }
  static bool equal(const widtype& stored, const widtype& probe) {
    return stored.name.equals_nocase(probe.name) && stored.seq == probe.seq;
  }
};

template <>
struct tassoc_key<pidtype> {
  static uint32_t hash(const pidtype& key) { return nocase_text_hash(key.image_number_first()); }
  static bool equal(const pidtype& stored, const pidtype& probe) { return stored == probe; }
};
