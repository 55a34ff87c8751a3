// The identifiers of the control traffic that tables are keyed by: the work-order id widtype (a
// name and the sequence number of a sub work order), the plug-in id pidtype (a name and the
// plug-in number) and the client-id record id_record. Plain values: copying shares their texts,
// nothing is locked. The process-wide ids below are made by the start-up list and then only read.
#pragma once

#include <cstdint>

#include "base/indexhash.h"
#include "base/startup_slot.h"
#include "base/tablekeys.h"
#include "text/ustring.h"

class widtype {
 public:
  widtype() = default;
  widtype(const ustring& name, int32_t seq) : name(name), seq(seq) {}

  // "x#12" is (x, 12); text whose part after the last "#" is not all digits, or that has no "#",
  // is the name alone with sequence -1.
  static widtype parse(const ustring& text);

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

// Table keys: bucketed by their text forms (the folded text, so ids differing only in letter case
// meet), indexed by the folded name and the number, compared by the stored id's name equality and
// the numbers.
template <>
struct tassoc_key<widtype> {
  static uint32_t hash(const widtype& key) { return nocase_text_hash(key.image()); }
  static uint64_t index_hash(const widtype& key) {
    return indexhash::of_value(key.name.hash64_nocase() ^ static_cast<uint32_t>(key.seq));
  }
  static bool equal(const widtype& stored, const widtype& probe) {
    return stored.name.equals_nocase(probe.name) && stored.seq == probe.seq;
  }
};

template <>
struct tassoc_key<pidtype> {
  static uint32_t hash(const pidtype& key) { return nocase_text_hash(key.image_number_first()); }
  static uint64_t index_hash(const pidtype& key) {
    return indexhash::of_value(key.name.hash64_nocase() ^ static_cast<uint32_t>(key.number));
  }
  static bool equal(const pidtype& stored, const pidtype& probe) { return stored == probe; }
};

// The client id of a control message and the three texts that may go with it.
struct id_record {
  id_record() = default;
  explicit id_record(const ustring& client_id) : client_id(client_id) {}

  ustring client_id;
  ustring target_client_id;
  ustring vc_client_id;
  ustring target_uuid;
};

// Process-wide ids, in the order the start-up list makes them.
extern startup_slot<id_record> default_id_record;  // client id "0", the rest empty
extern startup_slot<pidtype> unset_pid;            // (-1, "")
extern startup_slot<pidtype> console_pid;          // the console program: 101 "scc"
extern startup_slot<pidtype> admin_server_pid;     // the administrator server: 102 "mcs"
extern startup_slot<pidtype> agent_pid;            // the client agent: 0 "agent"
extern startup_slot<widtype> no_wid;               // parsed from "0": no work order
extern startup_slot<widtype> browse_wid;           // parsed from "Browse": browse requests
